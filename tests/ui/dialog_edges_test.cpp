// The main dialog's rough edges, with real keys and pointer moves through the X server: the
// maximised window after a restart, Tab from the host box, the count box refusing a letter,
// tooltips only where they belong, and the status list's focus row, keys, menu and cue.
#include <chrono>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/eventfilter.h>
#include <wx/menu.h>
#include <wx/spinbutt.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <dlfcn.h>

#include "stdafx.h"
#include "tests/ui/ui_harness.h"

extern "C"
{
    // GTK's own view of its tooltip window, declared here rather than pulling in its headers.
    struct GListNode
    {
        void* data;
        GListNode* next;
        GListNode* prev;
    };
    GListNode* gtk_window_list_toplevels();
    const char* g_type_name_from_instance(void* instance);
    int gtk_widget_get_mapped(void* widget);
    int g_type_check_instance_is_a(void* instance, unsigned long type);
    unsigned long gtk_container_get_type();
    void gtk_container_forall(void* container, void (*callback)(void*, void*), void* data);
    const char* gtk_label_get_text(void* label);
}

namespace
{
void CollectLabels(void* widget, void* texts)
{
    const std::string type = g_type_name_from_instance(widget);
    if (type == "GtkLabel")
        static_cast<std::string*>(texts)->append(gtk_label_get_text(widget));
    else if (g_type_check_instance_is_a(widget, gtk_container_get_type()))
        gtk_container_forall(widget, CollectLabels, texts);
}

// The text of the tooltip on the screen now; "" when none shows.
std::string ShownTooltip()
{
    std::string text;
    GListNode* windows = gtk_window_list_toplevels();
    for (GListNode* node = windows; node != nullptr; node = node->next)
    {
        if (std::string(g_type_name_from_instance(node->data)) == "GtkTooltipWindow" &&
            gtk_widget_get_mapped(node->data))
            CollectLabels(node->data, &text);
    }
    // GLib's, loaded with GTK.
    using FreeList = void (*)(GListNode*);
    static const auto freeList = reinterpret_cast<FreeList>(dlsym(RTLD_DEFAULT, "g_list_free"));
    if (freeList != nullptr)
        freeList(windows);
    return text;
}

// Moves the pointer to point (client coordinates of window) through the X server.
void PointAt(wxWindow* window, const wxPoint& point)
{
    wxUIActionSimulator().MouseMove(window->ClientToScreen(point));
    wxYield();
}

void Pause(std::chrono::milliseconds time)
{
    WaitFor([] { return false; }, time);
}

long FocusedLine(wxListCtrl* list)
{
    return list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
}

class WindowState : public FreshProfileTest
{
};
class TabOrder : public FreshProfileTest
{
};
class CountBoxKeys : public FreshProfileTest
{
};
class Tooltips : public FreshProfileTest
{
};
class StatusListKeys : public FreshProfileTest
{
};
} // namespace

TEST_F(WindowState, AMaximisedWindowComesBackMaximisedAndRestoresToItsNormalSize)
{
    wxSize normal;
    {
        CProbeDlgView dlg;
        RunModal(
            dlg,
            [&]
            {
                wxDialog* window = dlg.Window();
                window->SetClientSize(window->GetClientSize() + wxSize(90, 60));
                ASSERT_TRUE(
                    WaitFor([&] { return window->GetClientSize() != window->GetMinClientSize(); }));
                normal = window->GetClientSize();
                window->Maximize();
                ASSERT_TRUE(WaitFor(
                    [&] { return window->IsMaximized() && window->GetClientSize().x > normal.x; }));
                Pause(std::chrono::milliseconds(200));
                ClickAt(window, window->FindWindow(IDCANCEL)->GetRect());
                EXPECT_TRUE(WaitFor([&] { return !window->IsModal(); }));
            });
    }
    const std::string file = WholeFileText();
    EXPECT_NE(file.find("Maximized=1"), std::string::npos) << file;
    EXPECT_NE(file.find("Width=" + std::to_string(normal.x)), std::string::npos) << file;

    Reopen();
    CProbeDlgView dlg;
    RunModal(
        dlg,
        [&]
        {
            wxDialog* window = dlg.Window();
            EXPECT_TRUE(WaitFor([&] { return window->IsMaximized(); }, std::chrono::seconds(3)))
                << "the window came back as a normal window";
            window->Maximize(false);
            EXPECT_TRUE(
                WaitFor([&] { return !window->IsMaximized() && window->GetClientSize() == normal; },
                        std::chrono::seconds(3)))
                << "restored to " << window->GetClientSize().x << "x" << window->GetClientSize().y
                << ", not " << normal.x << "x" << normal.y;
            ClickAt(window, window->FindWindow(IDCANCEL)->GetRect());
            EXPECT_TRUE(WaitFor([&] { return !window->IsModal(); }));
        });
    // Closed as a normal window, it starts as one.
    EXPECT_NE(WholeFileText().find("Maximized=0"), std::string::npos) << WholeFileText();
}

TEST_F(TabOrder, TabGoesFromTheHostBoxToTheCountBoxOnceTheHistoryHoldsAHost)
{
    WriteFile("[MRU]\nEntries=1\nHost#0=example.org\n");
    Reopen();
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 auto* hosts = dlg.Control<wxComboBox>(IDC_HOSTS);
                 auto* count = dlg.Control<wxTextCtrl>(IDC_RETRIES);
                 ASSERT_EQ(hosts->GetCount(), 1u);
                 dlg.GiveFocus(hosts);
                 wxUIActionSimulator input;
                 input.Char(WXK_TAB);
                 EXPECT_TRUE(WaitFor([&] { return FocusIsIn(count); }, std::chrono::seconds(2)))
                     << "Tab stopped short of the count box";

                 // The list still drops down from the keyboard.
                 bool dropped = false;
                 hosts->Bind(wxEVT_COMBOBOX_DROPDOWN, [&](wxCommandEvent&) { dropped = true; });
                 dlg.GiveFocus(hosts);
                 input.Char(WXK_DOWN, wxMOD_ALT);
                 EXPECT_TRUE(WaitFor([&] { return dropped; }, std::chrono::seconds(3)))
                     << "Alt+Down did not open the list";
                 if (dropped)
                 {
                     input.Char(WXK_ESCAPE);
                     Pause(std::chrono::milliseconds(300));
                 }
             });
}

TEST_F(CountBoxKeys, ALetterTypedOverASelectedNumberLeavesTheNumber)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 auto* count = dlg.Control<wxTextCtrl>(IDC_RETRIES);
                 dlg.GiveFocus(dlg.Control<wxComboBox>(IDC_HOSTS));
                 wxUIActionSimulator input;
                 // Alt+R selects the number, as the label's mnemonic does.
                 input.Char('r', wxMOD_ALT);
                 ASSERT_TRUE(WaitFor([&] { return FocusIsIn(count); }));
                 ASSERT_TRUE(WaitFor(
                     [&]
                     {
                         long from = 0, to = 0;
                         count->GetSelection(&from, &to);
                         return from == 0 && to == 1;
                     }))
                     << "the number is not selected";
                 for (char letter : std::string("x-.q"))
                 {
                     input.Char(letter);
                     Pause(std::chrono::milliseconds(150));
                     EXPECT_EQ(count->GetValue(), "5") << "after " << letter;
                 }
                 // A digit still replaces it.
                 count->SelectAll();
                 input.Char('8');
                 EXPECT_TRUE(WaitFor([&] { return count->GetValue() == "8"; }));
             });
}

TEST_F(Tooltips, TheIndicatorTipShowsOverTheTrackAndNowhereElse)
{
    CProbeDlgView dlg;
    RunModal(
        dlg,
        [&]
        {
            wxDialog* window = dlg.Window();
            const CRect track = dlg.Track();
            const wxPoint onTrack((track.left + track.right) / 2, (track.top + track.bottom) / 2);
            PointAt(window, onTrack + wxPoint(0, 1));
            PointAt(window, onTrack);
            ASSERT_TRUE(WaitFor([] { return !ShownTooltip().empty(); }, std::chrono::seconds(3)))
                << "no tip over the track";
            EXPECT_EQ(ShownTooltip(), "Probes are travelling while the square moves");

            // Quick moves from the track onto other controls.
            const int others[] = {IDC_RETRIES_SPIN, IDC_ABOUT, IDC_STATUS_LIST};
            for (int id : others)
            {
                SCOPED_TRACE(id);
                PointAt(window, onTrack);
                ASSERT_TRUE(
                    WaitFor([] { return !ShownTooltip().empty(); }, std::chrono::seconds(3)));
                const wxRect rect = window->FindWindow(id)->GetRect();
                PointAt(window, wxPoint(rect.GetRight() - 4, rect.y + rect.height / 2));
                std::string seen;
                WaitFor(
                    [&]
                    {
                        const std::string tip = ShownTooltip();
                        if (tip.find("Probes are travelling") != std::string::npos)
                            seen = tip;
                        return !seen.empty();
                    },
                    std::chrono::milliseconds(1500));
                EXPECT_EQ(seen, "") << "the indicator's tip showed away from the track";
            }
        });
}

TEST_F(Tooltips, ALineWiderThanTheListIsCutWithAnEllipsisAndShownWholeInItsTip)
{
    CProbeDlgView dlg;
    RunModal(
        dlg,
        [&]
        {
            wxListCtrl* list = dlg.List();
            const std::string longLine =
                "Reply from a host whose name goes on " + std::string(120, 'x') + " and ends here";
            PostLine(dlg, ICON_ERROR, longLine);
            for (int i = 0; i < 5; ++i)
                PostLine(dlg, ICON_REPLY, "A short line");
            ASSERT_TRUE(WaitFor([&] { return list->GetItemCount() == 6; }));
            // The column keeps to the list's width: nothing to scroll sideways.
            EXPECT_TRUE(WaitFor([&] { return list->GetColumnWidth(0) <= list->GetClientSize().x; }))
                << list->GetColumnWidth(0) << " > " << list->GetClientSize().x;
            EXPECT_EQ(ReadLines(list).front().text, longLine);

            wxRect first;
            wxRect second;
            ASSERT_TRUE(list->GetItemRect(0, first));
            // Far enough below for the tip, which shows under the pointer, not to cover it.
            ASSERT_TRUE(list->GetItemRect(5, second));
            PointAt(list, first.GetPosition() + wxPoint(60, first.height / 2 + 1));
            PointAt(list, first.GetPosition() + wxPoint(60, first.height / 2));
            EXPECT_TRUE(
                WaitFor([&] { return ShownTooltip() == longLine; }, std::chrono::seconds(3)))
                << "tip: \"" << ShownTooltip() << "\"";

            // A line that fits needs no tip.
            PointAt(list, second.GetPosition() + wxPoint(60, second.height / 2));
            Pause(std::chrono::milliseconds(1500));
            EXPECT_EQ(ShownTooltip(), "");
        });
}

TEST_F(StatusListKeys, TabShowsAFocusRowAndUpAndDownMoveFromIt)
{
    RunWithReplyLines(
        30,
        [&](CProbeDlgView& dlg, wxListCtrl* list)
        {
            ASSERT_TRUE(LineFullyVisible(list, 29));
            dlg.GiveFocus(dlg.Control<wxButton>(IDC_ABOUT));
            wxUIActionSimulator input;
            input.Char(WXK_TAB, wxMOD_SHIFT);
            ASSERT_TRUE(WaitFor([&] { return FocusIsIn(list); }));
            const long focused = FocusedLine(list);
            EXPECT_TRUE(focused >= 0 && LineFullyVisible(list, static_cast<int>(focused)))
                << "no focus row in sight: " << focused;
            const long top = list->GetTopItem();

            input.Char(WXK_UP);
            EXPECT_TRUE(WaitFor([&] { return FocusedLine(list) == focused - 1; }))
                << "Up went to line " << FocusedLine(list) << " from " << focused;
            EXPECT_EQ(list->GetTopItem(), top) << "Up scrolled the list away";
            input.Char(WXK_DOWN);
            EXPECT_TRUE(WaitFor([&] { return FocusedLine(list) == focused; }))
                << "Down went to line " << FocusedLine(list);
        });
}

TEST_F(StatusListKeys, SelectAllInTheMenuSelectsEveryLine)
{
    RunWithReplyLines(4,
                      [&](CProbeDlgView&, wxListCtrl* list)
                      {
                          SendMenuCommand(list, CStatusList::ID_SELECT_ALL_LINES);
                          EXPECT_EQ(list->GetSelectedItemCount(), 4);
                      });
}

TEST_F(StatusListKeys, ACueTellsOfNewLinesBelowAndTakesTheListThere)
{
    RunWithReplyLines(
        30,
        [&](CProbeDlgView& dlg, wxListCtrl* list)
        {
            auto cue = [&]
            {
                wxWindow* found = list->FindWindow("new-lines-cue");
                return found != nullptr && found->IsShown() ? found : nullptr;
            };
            EXPECT_EQ(cue(), nullptr) << "a cue at the end of the list";
            dlg.GiveFocus(list);
            wxUIActionSimulator().Char(WXK_HOME);
            ASSERT_TRUE(WaitFor([&] { return list->GetTopItem() == 0; }));
            Pause(std::chrono::milliseconds(200));
            EXPECT_EQ(cue(), nullptr) << "a cue with no new line";
            PostLines(dlg, 31, 3);
            ASSERT_TRUE(WaitFor([&] { return cue() != nullptr; }, std::chrono::seconds(2)))
                << "no cue while new lines wait below";
            EXPECT_EQ(list->GetTopItem(), 0);
            wxWindow* shown = cue();
            ClickAt(shown, wxRect(shown->GetClientSize()));
            EXPECT_TRUE(WaitFor([&] { return LineFullyVisible(list, 32); }))
                << "the cue did not take the list to its end";
            EXPECT_TRUE(WaitFor([&] { return cue() == nullptr; }));
            // Following again: the next lines come into view.
            PostLines(dlg, 34, 2);
            EXPECT_TRUE(WaitFor([&] { return LineFullyVisible(list, 34); }));
        });
}

namespace
{
// The dialog's control that holds the keyboard focus: the focused window or the child of the
// dialog it lies in.
wxWindow* FocusedControl(wxWindow* dialog)
{
    wxWindow* focus = wxWindow::FindFocus();
    while (focus != nullptr && focus->GetParent() != dialog)
        focus = focus->GetParent();
    return focus;
}

bool SamePixels(const wxImage& a, const wxImage& b, const wxRect& area)
{
    const wxRect inside = area.Intersect(wxRect(a.GetSize())).Intersect(wxRect(b.GetSize()));
    for (int y = inside.y; y < inside.GetBottom(); ++y)
    {
        for (int x = inside.x; x < inside.GetRight(); ++x)
        {
            if (a.GetRed(x, y) != b.GetRed(x, y) || a.GetGreen(x, y) != b.GetGreen(x, y) ||
                a.GetBlue(x, y) != b.GetBlue(x, y))
                return false;
        }
    }
    return true;
}

// The screen's pixels of window once three captures in a row, with the events between them
// handled, agree: what the focus changed has been drawn.
wxImage SettledCapture(wxWindow* window)
{
    wxImage shown = CaptureClient(window);
    int agreeing = 0;
    WaitFor(
        [&]
        {
            const wxImage again = CaptureClient(window);
            agreeing = SamePixels(shown, again, wxRect(shown.GetSize())) ? agreeing + 1 : 0;
            shown = again;
            return agreeing >= 2;
        },
        std::chrono::seconds(3));
    return shown;
}
} // namespace

// Going round the dialog with Tab, every stop shows that it has the focus: the control looks
// different while it has it from how it looks once Tab has moved on.
TEST_F(TabOrder, EveryTabStopShowsTheFocus)
{
    WriteFile("[MRU]\nEntries=1\nHost#0=example.org\n");
    Reopen();
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 PostLines(dlg, 1, 3);
                 wxDialog* window = dlg.Window();
                 dlg.GiveFocus(dlg.Control<wxComboBox>(IDC_HOSTS));
                 struct Stop
                 {
                     wxWindow* control;
                     wxImage shown;
                 };
                 std::vector<Stop> stops;
                 wxUIActionSimulator input;
                 for (int press = 0; press < 12; ++press)
                 {
                     wxWindow* before = wxWindow::FindFocus();
                     stops.push_back({FocusedControl(window), SettledCapture(window)});
                     input.Char(WXK_TAB);
                     WaitFor([&] { return wxWindow::FindFocus() != before; },
                             std::chrono::seconds(2));
                 }
                 // Once round: the host box is the first stop and the first again.
                 ASSERT_EQ(stops.front().control, dlg.Control<wxComboBox>(IDC_HOSTS));
                 size_t round = 1;
                 while (round < stops.size() && stops[round].control != stops.front().control)
                     ++round;
                 ASSERT_LT(round, stops.size()) << "Tab never came back to the host box";
                 for (size_t i = 0; i < round; ++i)
                 {
                     wxWindow* control = stops[i].control;
                     ASSERT_NE(control, nullptr) << "stop " << i << " has no focused control";
                     // Focus rings may lie just outside the control.
                     const wxRect area = control->GetRect().Inflate(4);
                     EXPECT_FALSE(SamePixels(stops[i].shown, stops[i + 1].shown, area))
                         << "stop " << i << ", control " << control->GetId()
                         << ", looks the same with the focus and without";
                 }
             });
}
