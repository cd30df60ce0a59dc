// What the main dialog offers beside its measurement: lines that leave the window (selection,
// clipboard, a text file), a resizable window whose list follows new lines only at its end,
// the focus around a measurement, the digits-only count box, the remembered size and count,
// and the progress in the title. Real widgets, real keys and clicks through the X server.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/eventfilter.h>
#include <wx/clipbrd.h>
#include <wx/combobox.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/spinbutt.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "engine/estimator.h"
#include "stdafx.h"
#include "tests/ui/ui_harness.h"

namespace
{
void SetClipboardText(const std::string& text)
{
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTheClipboard->SetData(new wxTextDataObject(wxString::FromUTF8(text.c_str())));
    wxTheClipboard->Close();
}

std::string Text(wxWindow* window)
{
    return std::string(window->GetLabel().utf8_str());
}

class ResultLines : public FreshProfileTest
{
};
class Resizing : public FreshProfileTest
{
};
class Focus : public FreshProfileTest
{
};
class CountBoxTyping : public FreshProfileTest
{
};
class Settings : public FreshProfileTest
{
};
class TitleProgress : public FreshProfileTest
{
};
} // namespace

TEST_F(ResultLines, CtrlACtrlCAndClickedLinesCopyPlainTextOneLineEach)
{
    RunWithReplyLines(4,
                      [&](CProbeDlgView& dlg, wxListCtrl* list)
                      {
                          dlg.GiveFocus(list);
                          wxUIActionSimulator input;

                          SetClipboardText("before");
                          input.Char('a', wxMOD_CONTROL);
                          ASSERT_TRUE(WaitFor([&] { return list->GetSelectedItemCount() == 4; }))
                              << "Ctrl+A selected " << list->GetSelectedItemCount() << " lines";
                          input.Char('c', wxMOD_CONTROL);
                          EXPECT_TRUE(WaitFor(
                              [&]
                              {
                                  return ClipboardText() == "Reply[1] from: 127.0.0.1\n"
                                                            "Reply[2] from: 127.0.0.1\n"
                                                            "Reply[3] from: 127.0.0.1\n"
                                                            "Reply[4] from: 127.0.0.1\n";
                              }))
                              << ClipboardText();

                          // A click selects one line, a Ctrl+click adds another.
                          wxRect second;
                          wxRect fourth;
                          ASSERT_TRUE(list->GetItemRect(1, second));
                          ASSERT_TRUE(list->GetItemRect(3, fourth));
                          ClickAt(list, second);
                          input.KeyDown(WXK_CONTROL);
                          ClickAt(list, fourth);
                          input.KeyUp(WXK_CONTROL);
                          ASSERT_TRUE(WaitFor([&] { return list->GetSelectedItemCount() == 2; }))
                              << list->GetSelectedItemCount() << " lines selected";
                          input.Char('c', wxMOD_CONTROL);
                          EXPECT_TRUE(WaitFor(
                              [&]
                              {
                                  return ClipboardText() == "Reply[2] from: 127.0.0.1\n"
                                                            "Reply[4] from: 127.0.0.1\n";
                              }))
                              << ClipboardText();
                      });
}

TEST_F(ResultLines, MenuCopiesAllSavesToTheChosenFileAndClears)
{
    RunWithReplyLines(
        3,
        [&](CProbeDlgView& dlg, wxListCtrl* list)
        {
            SendMenuCommand(list, CStatusList::ID_COPY_ALL_LINES);
            EXPECT_EQ(ClipboardText(), "Reply[1] from: 127.0.0.1\nReply[2] from: 127.0.0.1\n"
                                       "Reply[3] from: 127.0.0.1\n");

            const std::filesystem::path file =
                std::filesystem::path(m_home) / "saved lines" / "ostrel.txt";
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << "older and longer content that must go\n\n\n\n";
            // Save as opens the toolkit's file dialog; cancelled, it writes nothing.
            wxTEST_DIALOG(SendMenuCommand(list, CStatusList::ID_SAVE_LINES),
                          wxExpectModal<wxFileDialog>(file.string(), wxID_CANCEL));
            EXPECT_EQ(ReadFile(file), "older and longer content that must go\n\n\n\n");

            // Given a file (GTK's dialog gives its choice only when it has shown), it
            // replaces what the file held with the lines.
            dlg.StatusList().SetFileChooser([&](wxWindow*, const wxString&, const wxString&)
                                            { return wxString::FromUTF8(file.string().c_str()); });
            SendMenuCommand(list, CStatusList::ID_SAVE_LINES);
            EXPECT_EQ(ReadFile(file), "Reply[1] from: 127.0.0.1\nReply[2] from: 127.0.0.1\n"
                                      "Reply[3] from: 127.0.0.1\n");

            SendMenuCommand(list, CStatusList::ID_CLEAR_LINES);
            EXPECT_EQ(list->GetItemCount(), 0);
            // After Clear the next measurement starts without a separator and the list
            // follows its lines again.
            PostLines(dlg, 1, 1);
            EXPECT_EQ(ReadLines(list).front().image, ICON_REPLY);
        });
}

TEST_F(Resizing, TheListAndThePlotShareTheRoomAndControlsKeepTheirEdges)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 wxDialog* window = dlg.Window();
                 const wxSize start = window->GetClientSize();
                 EXPECT_EQ(window->GetMinClientSize(), start) << "the template's size is the least";
                 struct Control
                 {
                     int id;
                     const char* name;
                     double moveX, moveY, growX, growY; // in units of the size gained
                 };
                 // The list and the plot under it share the height evenly.
                 const Control controls[] = {
                     {IDC_STATUS_LIST, "list", 0, 0, 1, 0.5},
                     {IDC_SUMMARY, "summary", 0, 0, 1, 0},
                     {IDC_RTT_PLOT, "plot", 0, 0.5, 1, 0.5},
                     {IDC_HOSTS, "host box", 0, 0, 1, 0},
                     {IDC_RETRIES, "count box", 1, 0, 0, 0},
                     {IDC_RETRIES_SPIN, "arrows", 1, 0, 0, 0},
                     {IDC_ICON_LEFT, "left icon", 0, 0, 0, 0},
                     {IDC_ICON_RIGHT, "right icon", 1, 0, 0, 0},
                     {IDC_ABOUT, "About", 0, 1, 0, 0},
                     {IDC_START, "Start", 1, 1, 0, 0},
                     {IDCANCEL, "Close", 1, 1, 0, 0},
                 };
                 std::vector<wxRect> before;
                 for (const Control& c : controls)
                     before.push_back(window->FindWindow(c.id)->GetRect());

                 const wxSize gain(180, 120);
                 window->SetClientSize(start + gain);
                 ASSERT_TRUE(WaitFor([&] { return window->GetClientSize() == start + gain; }));
                 ASSERT_TRUE(WaitFor(
                     [&]
                     {
                         return window->FindWindow(IDCANCEL)->GetRect().GetBottom() ==
                                before.back().GetBottom() + gain.y;
                     }));
                 for (size_t i = 0; i < std::size(controls); ++i)
                 {
                     const Control& c = controls[i];
                     SCOPED_TRACE(c.name);
                     const wxRect rect = window->FindWindow(c.id)->GetRect();
                     auto share = [](double units, int gained)
                     { return static_cast<int>(units * gained); };
                     EXPECT_EQ(rect.x, before[i].x + share(c.moveX, gain.x));
                     EXPECT_EQ(rect.y, before[i].y + share(c.moveY, gain.y));
                     EXPECT_EQ(rect.width, before[i].width + share(c.growX, gain.x));
                     EXPECT_EQ(rect.height, before[i].height + share(c.growY, gain.y));
                 }
                 // The indicator's track runs to the right icon where it is now, and the list's
                 // column fills the wider list.
                 const wxRect right = window->FindWindow(IDC_ICON_RIGHT)->GetRect();
                 EXPECT_EQ(dlg.Right(), CPoint(right.x, right.y + right.height));
                 EXPECT_TRUE(WaitFor(
                     [&]
                     { return dlg.List()->GetColumnWidth(0) == dlg.List()->GetClientSize().x; }));

                 // Smaller than the template's size it does not get.
                 window->SetClientSize(start - wxSize(100, 100));
                 WaitFor([] { return false; }, std::chrono::milliseconds(300));
                 EXPECT_GE(window->GetClientSize().x, start.x);
                 EXPECT_GE(window->GetClientSize().y, start.y);
             });
}

TEST_F(Resizing, AScrolledUpListStaysWhereItIsWhileLinesArrive)
{
    RunWithReplyLines(30,
                      [&](CProbeDlgView& dlg, wxListCtrl* list)
                      {
                          EXPECT_TRUE(LineFullyVisible(list, 29)) << "at the end the list follows";

                          // The user goes back to the first line with the keyboard.
                          dlg.GiveFocus(list);
                          wxUIActionSimulator().Char(WXK_HOME);
                          ASSERT_TRUE(WaitFor([&] { return list->GetTopItem() == 0; }));
                          PostLines(dlg, 31, 5);
                          EXPECT_EQ(list->GetTopItem(), 0) << "new lines pulled the list away";

                          // Back at the end it follows again.
                          wxUIActionSimulator().Char(WXK_END);
                          ASSERT_TRUE(WaitFor([&] { return LineFullyVisible(list, 34); }));
                          PostLines(dlg, 36, 5);
                          EXPECT_TRUE(LineFullyVisible(list, 39)) << "the list stopped following";
                      });
}

TEST_F(Focus, EscClosesWhileMeasuringAndAFailedRunGivesTheFocusBackToTheHostBox)
{
    {
        CProbeDlgView dlg;
        RunModal(dlg,
                 [&]
                 {
                     auto* hosts = dlg.Control<wxComboBox>(IDC_HOSTS);
                     // Empty labels: the resolver refuses the name at once.
                     hosts->SetValue("no..such..host");
                     dlg.GiveFocus(hosts);
                     wxUIActionSimulator().Char(WXK_RETURN);
                     ASSERT_TRUE(WaitFor(
                         [&] {
                             return dlg.List()->GetItemCount() > 0 &&
                                    dlg.Control<wxButton>(IDC_START)->IsEnabled();
                         }));
                     EXPECT_TRUE(WaitFor([&] { return FocusIsIn(hosts); }))
                         << "the focus is elsewhere after the failed run";
                     // Typed keys reach the host box.
                     hosts->SelectAll();
                     wxUIActionSimulator().Text("abc");
                     EXPECT_TRUE(WaitFor([&] { return hosts->GetValue() == "abc"; }))
                         << hosts->GetValue();
                 });
    }
    CProbeDlgView dlg;
    const INT_PTR result =
        RunModal(dlg,
                 [&]
                 {
                     dlg.Fill("127.0.0.1", "1");
                     dlg.GiveFocus(dlg.Control<wxComboBox>(IDC_HOSTS));
                     wxUIActionSimulator().Char(WXK_RETURN);
                     ASSERT_TRUE(WaitFor([&] { return dlg.Animating(); }));
                     EXPECT_FALSE(FocusIsIn(dlg.Control<wxComboBox>(IDC_HOSTS)))
                         << "the focus stayed on the disabled host box";
                     wxUIActionSimulator().Char(WXK_ESCAPE);
                     EXPECT_TRUE(WaitFor([&] { return !dlg.Window()->IsModal(); }));
                 });
    EXPECT_EQ(result, IDCANCEL) << "Esc while measuring did not close the dialog";
}

TEST_F(CountBoxTyping, TakesTwoDigitsAtMostAndNothingElse)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 auto* box = dlg.Control<wxTextCtrl>(IDC_RETRIES);
                 dlg.GiveFocus(box);
                 struct Case
                 {
                     const char* typed;
                     const char* pasted; // nullptr: none
                     const char* shown;
                 };
                 const Case cases[] = {
                     {"abc", nullptr, ""}, {"7x", nullptr, "7"},   {"150", nullptr, "15"},
                     {"-3", nullptr, "3"}, {"", "4a5", "45"},      {"", "123", "12"},
                     {"9", "x", "9"},      {"2.5", nullptr, "25"},
                 };
                 wxUIActionSimulator input;
                 for (const Case& c : cases)
                 {
                     SCOPED_TRACE(std::string("typed ") + c.typed);
                     box->SelectAll();
                     input.Char(WXK_DELETE);
                     ASSERT_TRUE(WaitFor([&] { return box->GetValue().empty(); }));
                     input.Text(c.typed);
                     if (c.pasted)
                     {
                         SetClipboardText(c.pasted);
                         input.Char('v', wxMOD_CONTROL);
                     }
                     // Every key is handled before the text is compared.
                     WaitFor([] { return false; }, std::chrono::milliseconds(150));
                     EXPECT_EQ(std::string(box->GetValue().utf8_str()), c.shown);
                 }
                 // What the box shows is what Start uses; an empty box shows the count used.
                 box->SelectAll();
                 input.Char(WXK_DELETE);
                 ASSERT_TRUE(WaitFor([&] { return box->GetValue().empty(); }));
                 dlg.Control<wxComboBox>(IDC_HOSTS)->SetValue("no..such..host");
                 dlg.Press(IDC_START);
                 EXPECT_EQ(std::to_string(g_probeCount), std::string(box->GetValue().utf8_str()));
             });
}

TEST_F(Settings, SizeAndCountAreRememberedForTheNextStart)
{
    wxSize remembered;
    {
        CProbeDlgView dlg;
        RunModal(
            dlg,
            [&]
            {
                dlg.Window()->SetClientSize(dlg.Window()->GetClientSize() + wxSize(90, 60));
                ASSERT_TRUE(WaitFor(
                    [&]
                    { return dlg.Window()->GetClientSize() != dlg.Window()->GetMinClientSize(); }));
                remembered = dlg.Window()->GetClientSize();
                dlg.GiveFocus(dlg.Control<wxTextCtrl>(IDC_RETRIES));
                dlg.Control<wxTextCtrl>(IDC_RETRIES)->SelectAll();
                wxUIActionSimulator().Text("12");
                ASSERT_TRUE(WaitFor(
                    [&] { return dlg.Control<wxTextCtrl>(IDC_RETRIES)->GetValue() == "12"; }));
                ClickAt(dlg.Window(), dlg.Control<wxButton>(IDCANCEL)->GetRect());
                EXPECT_TRUE(WaitFor([&] { return !dlg.Window()->IsModal(); }));
            });
    }
    const std::string file = WholeFileText();
    EXPECT_NE(file.find("[Window]"), std::string::npos) << file;
    EXPECT_NE(file.find("Count=12"), std::string::npos) << file;

    Reopen();
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 EXPECT_EQ(dlg.Window()->GetClientSize(), remembered);
                 EXPECT_EQ(dlg.Control<wxTextCtrl>(IDC_RETRIES)->GetValue(), "12");
                 EXPECT_EQ(dlg.Control<wxSpinButton>(IDC_RETRIES_SPIN)->GetValue(), 12);
             });
}

TEST_F(TitleProgress, TheTitleCountsProbesWhileMeasuringAndIsOstrelAgainAtTheEnd)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 wxDialog* window = dlg.Window();
                 dlg.StartMeasuring("127.0.0.1", "2");
                 const std::regex progress("Ostrel - probe ([1-4]) of 4, ([0-9]+) s left");
                 // After the runs, the capacity phase's time left.
                 const std::regex phase("Ostrel - path capacity, [0-2] s left");
                 std::set<std::string> probes;
                 bool wrongTitle = false;
                 WaitFor(
                     [&]
                     {
                         const std::string title = Text(window);
                         std::smatch match;
                         if (dlg.Animating())
                         {
                             if (std::regex_match(title, match, progress))
                                 probes.insert(match[1]);
                             else if (!std::regex_match(title, phase))
                                 wrongTitle = true;
                         }
                         return dlg.Control<wxButton>(IDC_START)->IsEnabled();
                     },
                     std::chrono::seconds(30));
                 EXPECT_FALSE(wrongTitle);
                 EXPECT_GE(probes.size(), 3u) << "the probe number did not advance";

                 EXPECT_EQ(Text(window), "Ostrel");
             });
}

namespace
{
// Records the items of every menu that opens while it lives.
class CMenuRecorder : public wxEventFilter
{
public:
    CMenuRecorder() { wxEvtHandler::AddFilter(this); }
    ~CMenuRecorder() override { wxEvtHandler::RemoveFilter(this); }

    int FilterEvent(wxEvent& event) override
    {
        if (event.GetEventType() == wxEVT_MENU_OPEN)
        {
            if (wxMenu* menu = static_cast<wxMenuEvent&>(event).GetMenu())
            {
                ++m_opened;
                m_items.clear();
                for (wxMenuItem* item : menu->GetMenuItems())
                {
                    if (!item->IsSeparator())
                    {
                        // The label, the shortcut it shows, if any, and whether it is enabled.
                        const wxString shortcut = item->GetItemLabel().AfterFirst('\t');
                        m_items.push_back(std::string(item->GetItemLabelText().utf8_str()) +
                                          (shortcut.empty()
                                               ? ""
                                               : " [" + std::string(shortcut.utf8_str()) + "]") +
                                          (item->IsEnabled() ? "" : " (disabled)"));
                    }
                }
                // Closed again once it is on the screen.
                wxTheApp->CallAfter([] { wxUIActionSimulator().Char(WXK_ESCAPE); });
            }
        }
        return Event_Skip;
    }

    std::vector<std::string> m_items;
    int m_opened = 0;
};
} // namespace

// A right click opens the menu once, on a line that was selected before and on one that was
// not.
TEST_F(ResultLines, RightClickOpensTheMenuWithItsFiveCommandsOnce)
{
    for (bool selectedBefore : {false, true})
    {
        SCOPED_TRACE(selectedBefore ? "selected line" : "unselected line");
        RunWithReplyLines(
            2,
            [&](CProbeDlgView&, wxListCtrl* list)
            {
                if (selectedBefore)
                    list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
                wxRect first;
                ASSERT_TRUE(list->GetItemRect(0, first));
                CMenuRecorder menus;
                wxUIActionSimulator input;
                input.MouseMove(list->ClientToScreen(first.GetPosition() + wxPoint(20, 5)));
                wxYield();
                input.MouseClick(wxMOUSE_BTN_RIGHT);
                EXPECT_TRUE(WaitFor([&] { return menus.m_opened > 0; }, std::chrono::seconds(5)))
                    << "no menu opened";
                EXPECT_FALSE(WaitFor([&] { return menus.m_opened > 1; }, std::chrono::seconds(1)))
                    << menus.m_opened << " menus opened";
                EXPECT_EQ(menus.m_items,
                          (std::vector<std::string>{"Copy [Ctrl+C]", "Copy all [Ctrl+Shift+C]",
                                                    "Select all [Ctrl+A]", "Save as... [Ctrl+S]",
                                                    "Clear"}));
                EXPECT_EQ(list->GetItemCount(), 2) << "closing the menu changed nothing";
                EXPECT_TRUE(list->GetItemState(0, wxLIST_STATE_SELECTED))
                    << "the clicked line is selected";
            });
    }
}
