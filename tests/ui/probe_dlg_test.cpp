// The main dialog with real widgets and the real engine against the loopback address.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/spinbutt.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "engine/estimator.h"
#include "tests/support/scripted_network.h"
#include "tests/support/wait.h"
#include "tests/ui/ui_harness.h"

namespace
{
bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsResultLine(const ListLine& line)
{
    return StartsWith(line.text, "Available bandwidth is: ") ||
           line.text == "Cannot measure available bandwidth";
}

// The path capacity line that follows the result line.
bool IsCapacityLine(const ListLine& line)
{
    return StartsWith(line.text, "Path capacity: ");
}

// The bandwidth line shows the result image; the line that says no bandwidth could be
// measured is an error line. Loopback answers in 0 ms, which gives the latter.
int ResultImage(const ListLine& line)
{
    return StartsWith(line.text, "Available bandwidth is: ") ? ICON_RESULT : ICON_ERROR;
}

// Whether the dialog is back in its idle state with the measurement's result line shown.
bool MeasurementEnded(CProbeDlgView& dlg)
{
    wxListCtrl* list = dlg.List();
    const int count = list->GetItemCount();
    if (!dlg.Control<wxButton>(IDC_START)->IsEnabled() || count < 2)
        return false;
    // The result line, and after it the capacity line where the host answered.
    const std::vector<ListLine> lines = ReadLines(list);
    return IsResultLine(lines.back()) ||
           (IsResultLine(lines[lines.size() - 2]) && IsCapacityLine(lines.back()));
}

// Runs the event loop until the measurement has ended, checking that each status line is
// wholly visible once it is shown. Returns the lines that were not.
std::vector<int> WatchLinesUntilEnd(CProbeDlgView& dlg, bool* ended)
{
    wxListCtrl* list = dlg.List();
    int seen = list->GetItemCount();
    std::vector<int> hidden;
    *ended = WaitFor(
        [&]
        {
            const int count = list->GetItemCount();
            if (count != seen)
            {
                if (!LineFullyVisible(list, count - 1))
                    hidden.push_back(count - 1);
                seen = count;
            }
            return MeasurementEnded(dlg);
        },
        std::chrono::seconds(60));
    return hidden;
}

// Every control of the dialog with whether it takes input between Start and the end of a
// measurement.
struct ControlState
{
    int id;
    const char* name;
    bool enabledWhileMeasuring;
};
const ControlState g_controls[] = {
    {IDC_HOSTS, "host box", false},
    {IDC_RETRIES, "count box", false},
    {IDC_START, "Start", false},
    {IDC_RETRIES_SPIN, "up-down control", false},
    {IDC_STATUS_LIST, "list", true},
    {IDC_ABOUT, "About", true},
    {IDCANCEL, "Close", true},
    {IDC_ICON_LEFT, "left icon", true},
    {IDC_ICON_RIGHT, "right icon", true},
};

void ExpectControlsEnabled(CProbeDlgView& dlg, bool measuring)
{
    for (const ControlState& control : g_controls)
    {
        wxWindow* window = dlg.Window()->FindWindow(control.id);
        ASSERT_NE(window, nullptr) << control.name;
        const bool expected = measuring ? control.enabledWhileMeasuring : true;
        EXPECT_EQ(window->IsEnabled(), expected)
            << control.name << (measuring ? " while measuring" : " when idle");
    }
}

// Each test starts with no saved hosts: closing the dialog saves its host list.
class MainDialog : public FreshProfileTest
{
};

} // namespace

TEST_F(MainDialog, OpensIdleWithItsControlsLaidOutWithoutOverlap)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 wxDialog* window = dlg.Window();
                 EXPECT_EQ(window->GetTitle(), "Ostrel");
                 ExpectControlsEnabled(dlg, false);
                 EXPECT_EQ(CountText(dlg), "5");
                 EXPECT_EQ(dlg.Control<wxSpinButton>(IDC_RETRIES_SPIN)->GetValue(), 5);
                 EXPECT_EQ(dlg.ImageCount(), ICON_UNSTEADY + 1);
                 EXPECT_FALSE(dlg.Animating());
                 EXPECT_TRUE(WaitFor([&] { return window->IsActive(); }));
                 wxWindow* focus = wxWindow::FindFocus();
                 EXPECT_TRUE(focus == dlg.Control<wxComboBox>(IDC_HOSTS) ||
                             (focus && focus->GetParent() == dlg.Control<wxComboBox>(IDC_HOSTS)))
                     << "the host box has the focus";

                 wxListCtrl* list = dlg.List();
                 EXPECT_EQ(list->GetColumnCount(), 1);
                 wxListItem column;
                 column.SetMask(wxLIST_MASK_TEXT);
                 list->GetColumn(0, column);
                 EXPECT_EQ(column.GetText(), "Status");
                 EXPECT_EQ(list->GetColumnWidth(0), list->GetClientSize().x);
                 EXPECT_EQ(list->GetImageList(wxIMAGE_LIST_SMALL)->GetImageCount(),
                           ICON_UNSTEADY + 1);

                 // No control overlaps another, none reaches out of the client area, and each
                 // is at least as big as the toolkit needs it to be.
                 const wxRect client(wxPoint(0, 0), window->GetClientSize());
                 const wxWindowList& children = window->GetChildren();
                 for (wxWindow* child : children)
                 {
                     const wxRect rect = child->GetRect();
                     const wxString name =
                         child->GetLabel() + wxString::Format(" (id %d)", child->GetId());
                     EXPECT_TRUE(client.Contains(rect)) << name.utf8_str();
                     const wxSize best = child->GetBestSize();
                     EXPECT_GE(rect.height, best.y) << name.utf8_str();
                     if (dynamic_cast<wxButton*>(child) || dynamic_cast<wxStaticText*>(child) ||
                         dynamic_cast<wxSpinButton*>(child))
                     {
                         EXPECT_GE(rect.width, best.x) << name.utf8_str();
                     }
                     for (wxWindow* other : children)
                     {
                         if (other != child)
                         {
                             EXPECT_FALSE(rect.Intersects(other->GetRect()))
                                 << name.utf8_str() << " overlaps id " << other->GetId();
                         }
                     }
                 }
             });
}

TEST_F(MainDialog, IndicatorTrackRunsBetweenTheHostIcons)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 const wxRect left = dlg.Control<wxStaticBitmap>(IDC_ICON_LEFT)->GetRect();
                 const wxRect right = dlg.Control<wxStaticBitmap>(IDC_ICON_RIGHT)->GetRect();
                 EXPECT_EQ(left.GetSize(), wxSize(32, 32));
                 EXPECT_EQ(right.GetSize(), wxSize(32, 32));
                 // Corners of the window rectangles: right and bottom one past the icon.
                 EXPECT_EQ(dlg.Left(), CPoint(left.x + left.width + 5, left.y + left.height));
                 EXPECT_EQ(dlg.Right(), CPoint(right.x, right.y + right.height));
                 // The strip covers the square wherever it is, the left end included.
                 EXPECT_EQ(dlg.Track(), CRect(dlg.Left().x - 3, dlg.Left().y - 3, dlg.Right().x + 3,
                                              dlg.Left().y + 3));
             });
}

TEST_F(MainDialog, TwoMeasurementsOfLoopbackFillTheListInOrder)
{
    CProbeDlgView dlg;
    RunModal(
        dlg,
        [&]
        {
            wxListCtrl* list = dlg.List();
            dlg.Fill("127.0.0.1", "3");

            ClickAt(dlg.Window(), dlg.Control<wxButton>(IDC_START)->GetRect());
            ASSERT_TRUE(WaitFor([&] { return !dlg.Control<wxButton>(IDC_START)->IsEnabled(); }))
                << "Start was not taken";
            EXPECT_EQ(g_probeCount, 3);
            ExpectControlsEnabled(dlg, true);

            // The count box and its arrows are disabled as a whole: a click on an arrow
            // leaves the count the run goes on with.
            for (bool up : {true, false})
            {
                ClickCountArrow(dlg, up);
                EXPECT_FALSE(
                    WaitFor([&] { return CountText(dlg) != "3"; }, std::chrono::milliseconds(300)))
                    << CountText(dlg) << " shown while the run goes on with 3";
            }

            bool ended = false;
            std::vector<int> hidden = WatchLinesUntilEnd(dlg, &ended);
            ASSERT_TRUE(ended) << "the first measurement did not end";
            EXPECT_TRUE(hidden.empty())
                << "line " << hidden.front() << " was not scrolled into view";
            ExpectControlsEnabled(dlg, false);
            EXPECT_EQ(CountText(dlg), "3");

            // Idle again, the arrows set the count of the next measurement.
            for (const char* expected : {"2", "1"})
            {
                ClickCountArrow(dlg, false);
                EXPECT_TRUE(WaitFor([&] { return CountText(dlg) == expected; }))
                    << CountText(dlg) << " instead of " << expected;
            }

            std::vector<ListLine> lines = ReadLines(list);
            ASSERT_EQ(lines.size(), 10u);
            EXPECT_EQ(lines[0].text, "Pinging 127.0.0.1 [127.0.0.1] with 32 bytes of data:")
                << "the first measurement has no separator";
            EXPECT_EQ(lines[0].image, ICON_PINGING);
            for (int i = 1; i <= 3; ++i)
            {
                EXPECT_TRUE(StartsWith(lines[i].text, "Reply[" + std::to_string(i) +
                                                          "] from: 127.0.0.1: bytes=32 time="))
                    << lines[i].text;
                EXPECT_EQ(lines[i].image, ICON_REPLY);
            }
            EXPECT_EQ(lines[4].text, "Pinging 127.0.0.1 [127.0.0.1] with 1032 bytes of data:");
            for (int i = 5; i <= 7; ++i)
                EXPECT_TRUE(StartsWith(lines[i].text, "Reply[" + std::to_string(i - 4) +
                                                          "] from: 127.0.0.1: bytes=1032 time="))
                    << lines[i].text;
            EXPECT_TRUE(IsResultLine(lines[8])) << lines[8].text;
            EXPECT_EQ(lines[8].image, ResultImage(lines[8]));
            EXPECT_TRUE(IsCapacityLine(lines[9])) << lines[9].text;
            // Loopback is faster than the stamps resolve: a lower bound, with its own image.
            EXPECT_TRUE(StartsWith(lines[9].text, "Path capacity: above ")) << lines[9].text;
            EXPECT_EQ(lines[9].image, ICON_CAPACITY);
            EXPECT_EQ(dlg.HostEntries(), std::vector<std::string>{"127.0.0.1"});

            // The second measurement starts with the list scrolled to its top: the separator
            // goes in below the visible lines and stays out of view.
            list->EnsureVisible(0);
            dlg.Press(IDC_START);
            EXPECT_EQ(g_probeCount, 1) << "the count set with the arrows";
            ASSERT_EQ(list->GetItemCount(), 11);
            const ListLine separator = ReadLines(list)[10];
            EXPECT_EQ(separator.text, "");
            EXPECT_EQ(separator.image, ICON_SEPARATOR);
            WaitForHoldingMessages([&] { return list->GetTopItem() != 0; },
                                   std::chrono::milliseconds(200));
            EXPECT_EQ(list->GetTopItem(), 0);
            EXPECT_FALSE(LineFullyVisible(list, 10)) << "the separator was scrolled into view";

            // Scrolled up, the list would stay where it is; back at its end it follows the
            // lines again.
            list->EnsureVisible(10);
            hidden = WatchLinesUntilEnd(dlg, &ended);
            ASSERT_TRUE(ended) << "the second measurement did not end";
            EXPECT_TRUE(hidden.empty())
                << "line " << hidden.front() << " was not scrolled into view";
            ExpectControlsEnabled(dlg, false);

            lines = ReadLines(list);
            ASSERT_EQ(lines.size(), 17u);
            EXPECT_EQ(lines[11].text, "Pinging 127.0.0.1 [127.0.0.1] with 32 bytes of data:");
            EXPECT_TRUE(StartsWith(lines[12].text, "Reply[1] from: 127.0.0.1: bytes=32 time="));
            EXPECT_EQ(lines[13].text, "Pinging 127.0.0.1 [127.0.0.1] with 1032 bytes of data:");
            EXPECT_TRUE(StartsWith(lines[14].text, "Reply[1] from: 127.0.0.1: bytes=1032 time="));
            EXPECT_TRUE(IsResultLine(lines[15])) << lines[15].text;
            EXPECT_EQ(lines[15].image, ResultImage(lines[15]));
            EXPECT_TRUE(IsCapacityLine(lines[16])) << lines[16].text;
            EXPECT_EQ(dlg.HostEntries(), std::vector<std::string>{"127.0.0.1"});
        });
}

TEST_F(MainDialog, HostListTakesResolvedNamesOnceWhateverTheirCase)
{
    struct Step
    {
        const char* host;
        std::vector<std::string> entriesAfter;
    };
    const Step steps[] = {
        {"localhost", {"localhost"}},
        {"LocalHost", {"localhost"}},
        // Empty labels: the resolver refuses the name without asking any server.
        {"no..such..host", {"localhost"}},
        {"127.0.0.1", {"127.0.0.1", "localhost"}},
    };
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 dlg.Control<wxTextCtrl>(IDC_RETRIES)->SetValue("1");
                 for (const Step& step : steps)
                 {
                     SCOPED_TRACE(step.host);
                     dlg.Control<wxComboBox>(IDC_HOSTS)->SetValue(step.host);
                     dlg.Press(IDC_START);
                     bool ended = false;
                     WatchLinesUntilEnd(dlg, &ended);
                     ASSERT_TRUE(ended);
                     EXPECT_EQ(dlg.HostEntries(), step.entriesAfter);
                 }
             });
}

namespace
{
// The ways a user closes the dialog.
struct CloseWay
{
    const char* name;
    std::function<void(CProbeDlgView&)> close;
};

std::vector<CloseWay> CloseWays()
{
    return {
        {"Esc",
         [](CProbeDlgView& dlg)
         {
             ASSERT_TRUE(WaitFor([&] { return dlg.Window()->IsActive(); }));
             wxUIActionSimulator().Char(WXK_ESCAPE);
         }},
        {"Close button", [](CProbeDlgView& dlg)
         { ClickAt(dlg.Window(), dlg.Control<wxButton>(IDCANCEL)->GetRect()); }},
        {"close box",
         [](CProbeDlgView& dlg) { EXPECT_TRUE(RequestCloseFromWindowManager(dlg.Window())); }},
    };
}
} // namespace

TEST_F(MainDialog, EscCloseAndTheCloseBoxEndTheDialog)
{
    for (const CloseWay& way : CloseWays())
    {
        SCOPED_TRACE(way.name);
        CProbeDlgView dlg;
        HWND handle = NULL_HWND;
        const INT_PTR result =
            RunModal(dlg,
                     [&]
                     {
                         handle = dlg.GetSafeHwnd();
                         way.close(dlg);
                         EXPECT_TRUE(WaitFor([&] { return !dlg.Window()->IsModal(); }));
                     });
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(dlg.GetWxWindow(), nullptr) << "the window is gone";
        EXPECT_FALSE(IsWindow(handle)) << "the handle is dead";
    }
}

TEST_F(MainDialog, ClosingDuringAMeasurementEndsItAtOnce)
{
    using Clock = std::chrono::steady_clock;
    for (const CloseWay& way : CloseWays())
    {
        SCOPED_TRACE(way.name);
        // A host that never answers, with each reply wait taking 100 ms of real time: a run
        // of 30 probes would go on for seconds after the close. The third wait holds until
        // the dialog is closed, so that the close comes while the worker waits.
        CScriptedNetwork net;
        std::atomic<int> waits{0};
        std::atomic<bool> closeHandled{false};
        net.onSelect = [&]
        {
            if (++waits != 3)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return;
            }
            PollUntil([&] { return closeHandled.load(); }, std::chrono::seconds(20));
        };
        Clock::time_point released;
        {
            CProbeDlgView dlg(net.Environment());
            RunModal(dlg,
                     [&]
                     {
                         ASSERT_TRUE(WaitFor([&] { return dlg.Window()->IsActive(); }));
                         dlg.StartMeasuring("target.test", "30");
                         ASSERT_TRUE(WaitFor([&] { return waits >= 3; }));
                         dlg.Control<wxButton>(IDCANCEL)->SetFocus();
                         way.close(dlg);
                         EXPECT_TRUE(WaitFor([&] { return !dlg.Window()->IsModal(); }));
                     });
            closeHandled = true;
            released = Clock::now();
        } // the destructor waits for the worker
        const auto stopping =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released);
        EXPECT_LT(stopping.count(), 1000) << "the worker went on after the close";
        EXPECT_EQ(3u, net.sent.size()) << "probes sent after the close";
        EXPECT_EQ(1, net.sockets) << "the pending large-probe run started";
    }
}

TEST_F(MainDialog, ControlsComeBackWhenTheSocketCannotBeOpened)
{
    // Every socket refused, as on a system without the privilege for ICMP sockets.
    CScriptedNetwork noSockets;
    noSockets.socketError = WSAEACCES;
    CProbeDlgView dlg(noSockets.Environment());
    RunModal(dlg,
             [&]
             {
                 bool ended = false;
                 dlg.Control<wxComboBox>(IDC_HOSTS)->SetValue("127.0.0.1");
                 dlg.Press(IDC_START);
                 WatchLinesUntilEnd(dlg, &ended);
                 ASSERT_TRUE(ended) << "the dialog stayed in its measuring state";
                 ExpectControlsEnabled(dlg, false);
                 EXPECT_FALSE(dlg.Animating());
                 const std::vector<ListLine> lines = ReadLines(dlg.List());
                 // Each of the two runs reports the failed call; the estimate finds nothing.
                 int socketErrors = 0;
                 for (const ListLine& line : lines)
                 {
                     EXPECT_EQ(line.image, ICON_ERROR) << line.text;
                     socketErrors += line.text == "socket() - WSAError: 10013" ? 1 : 0;
                 }
                 EXPECT_EQ(socketErrors, 2);
                 // Nothing went out, so there is no path capacity line either.
                 ASSERT_GE(lines.size(), 1u);
                 EXPECT_EQ(lines.back().text, "Cannot measure available bandwidth");
                 EXPECT_TRUE(dlg.HostEntries().empty());
             });
}

TEST_F(MainDialog, EnterStartsAMeasurementUnlessStartIsDisabled)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 auto* hosts = dlg.Control<wxComboBox>(IDC_HOSTS);
                 hosts->SetValue("127.0.0.1");
                 dlg.Control<wxTextCtrl>(IDC_RETRIES)->SetValue("1");
                 ASSERT_TRUE(WaitFor([&] { return dlg.Window()->IsActive(); }));
                 hosts->SetFocus();
                 wxUIActionSimulator keyboard;
                 keyboard.Char(WXK_RETURN);
                 EXPECT_TRUE(WaitFor([&] { return dlg.List()->GetItemCount() > 0; }))
                     << "Enter in the host box did not start";
                 // While the measurement runs Start is disabled, and so is Enter.
                 keyboard.Char(WXK_RETURN);
                 bool ended = false;
                 WatchLinesUntilEnd(dlg, &ended);
                 ASSERT_TRUE(ended);
                 const int lines = dlg.List()->GetItemCount();

                 // The host box has the focus again, with the resolved host in it: Enter
                 // starts the next measurement.
                 keyboard.Char(WXK_RETURN);
                 EXPECT_TRUE(WaitFor([&] { return dlg.List()->GetItemCount() > lines; }))
                     << "Enter after a measurement did not start";
                 WatchLinesUntilEnd(dlg, &ended);
                 ASSERT_TRUE(ended);
                 int separators = 0;
                 for (const ListLine& line : ReadLines(dlg.List()))
                     separators += line.image == ICON_SEPARATOR ? 1 : 0;
                 EXPECT_EQ(separators, 1) << "two measurements, not three";
             });
}
