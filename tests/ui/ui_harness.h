// What the UI tests share: waiting while the event loop runs, running a dialog modally with a
// scenario inside its loop, a view into the main dialog, screen pixels and the window
// manager's close request.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/listctrl.h>

#include "tests/support/text_file.h"
#include "ui/probe_dlg.h"

// Runs the event loop until condition holds or limit has passed; returns whether it held.
// tests/support/wait.h's PollUntil waits where no event loop needs to run.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(15));

// Like WaitFor, but leaves posted window messages queued (and so the engine's lines and
// completions unhandled) while everything else is handled.
bool WaitForHoldingMessages(const std::function<bool()>& condition,
                            std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs dialog with DoModal; scenario runs inside the modal loop once the dialog shows on the
// screen. A scenario that leaves the dialog open has it ended with RUN_MODAL_ABANDONED.
// Returns what DoModal returned.
constexpr int RUN_MODAL_ABANDONED = -2;
INT_PTR RunModal(CDialog& dialog, const std::function<void()>& scenario);

// The main dialog with its insides open to the tests.
class CProbeDlgView : public CProbeDlg
{
public:
    // Measures over environment: the system's, or a test's scripted network.
    explicit CProbeDlgView(const ProbeEnvironment& environment = SystemEnvironment())
        : CProbeDlg(nullptr, environment)
    {
    }
    wxDialog* Window() const { return dynamic_cast<wxDialog*>(GetWxWindow()); }
    template <class T> T* Control(int id) const
    {
        return dynamic_cast<T*>(GetWxWindow()->FindWindow(id));
    }
    wxListCtrl* List() const { return Control<wxListCtrl>(IDC_STATUS_LIST); }
    CHostCombo& Combo() { return m_combo; }
    CSummaryPanel& Summary() { return m_summary; }
    CRttPlot& Plot() { return m_plot; }
    CRatePlot& RatePlot() { return m_ratePlot; }
    wxCheckBox* ShapingBox() const { return Control<wxCheckBox>(IDC_MEASURE_SHAPING); }
    // Waits up to timeout for the worker to finish what it was asked; whether it did.
    bool WorkerIdleWithin(std::chrono::milliseconds timeout)
    {
        return m_worker.WaitUntilIdle(timeout);
    }
    wxWindow* SummaryWindow() const { return Control<wxWindow>(IDC_SUMMARY); }
    wxWindow* PlotWindow() const { return Control<wxWindow>(IDC_RTT_PLOT); }
    MeasurementReport Report() const { return m_measurement.Snapshot(); }
    CStatusList& StatusList() { return m_list; }
    CDialogResults& Results() { return m_results; }
    // The host box's list, top to bottom.
    std::vector<std::string> HostEntries() const;

    CPoint Left() const { return m_ptLeft; }
    CPoint Right() const { return m_ptRight; }
    CRect Track() const { return m_rcTrack; }
    bool Animating() const { return m_bAnimating != 0; }
    int Position() const { return m_nPos; }
    int Step() const { return m_nStep; }
    HICON Icon() const { return m_hIcon; }
    int ImageCount() const { return m_imageList.GetImageCount(); }

    // Clicks button id the way the toolkit reports a click, handled before this returns.
    void Press(int id);
    // Puts host and count into their boxes, as a user leaves them before a measurement.
    void Fill(const char* host, const char* count);
    // Fills the boxes and clicks Start.
    void StartMeasuring(const char* host, const char* count);
    // Gives window the keyboard focus once the dialog is active, and waits until it has it.
    void GiveFocus(wxWindow* window);
    // One tick of the indicator's timer, handled before this returns.
    void Tick();
};

// Whether the keyboard focus is in window or in one of its parts.
bool FocusIsIn(wxWindow* window);

struct ListLine
{
    std::string text;
    int image;
};

std::vector<ListLine> ReadLines(wxListCtrl* list);
// Whether line index lies wholly inside the list's visible area.
bool LineFullyVisible(wxListCtrl* list, int index);

// The About box while it is open, or nullptr.
wxDialog* OpenAboutBox();

// Moves the pointer to the centre of area (client coordinates of window) and clicks there,
// through the X server.
void ClickAt(wxWindow* window, const wxRect& area);

// What the count box shows.
std::string CountText(CProbeDlgView& dlg);
// Clicks the up-down control's + (up) or − arrow beside the count box, through the X server.
void ClickCountArrow(CProbeDlgView& dlg, bool up);

// The part of window's client area that waits to be repainted, as GTK holds it, taken
// without disturbing it (an empty rectangle when nothing waits). Only the bounding box.
wxRect PendingRepaint(wxWindow* window);

// The pixels on the screen where window's client area is.
wxImage CaptureClient(wxWindow* window);
// Saves what the dialog shows as fileName in the folder OSTREL_SHOTS_DIR names, for people to
// look at; nothing without it.
void SaveScreenshot(CProbeDlgView& dlg, const char* fileName);

// True when this process may open an ICMP socket, raw or datagram, as a measurement needs.
bool CanOpenIcmpSocket();

// Asks the window manager to close the top-level window, as its close box does.
bool RequestCloseFromWindowManager(wxWindow* topLevel);
// The same for a top-level X window of any program, by its X window id.
bool RequestCloseOfXWindow(unsigned long window);

// A profile's text without the dialog's [Window] section: what the history tests compare.
std::string WithoutWindowSection(const std::string& fileText);

// A configuration folder of its own for one test, as a new user has, and the previous one
// back afterwards. The profile file is Ostrel's file in that folder.
class FreshProfileTest : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Moves the profile to home (which need not exist) and forgets what it held in memory.
    void UseConfigHome(const std::string& home);
    // Forgets what the profile holds in memory, as a new run of the program would.
    void Reopen();

    std::string File() const;
    // The profile's text without the dialog's own [Window] section (its size and count), which
    // every closed dialog writes beside the host history.
    std::string FileText() const;
    std::string WholeFileText() const;
    void WriteFile(const std::string& text) const;

    std::string m_savedHome;
    std::string m_home;
};

// Runs a measurement of count probes per size to host on the dialog's network, once the dialog
// is active, and waits until it has ended and the list shows its last line.
void MeasureToTheLastLine(CProbeDlgView& dlg, const char* host, const char* count);

// Puts a line into the list the way the worker does: a posted status message.
void PostLine(CProbeDlgView& dlg, WPARAM icon, const std::string& text);
// Posts reply lines first to first + count - 1 ("Reply[N] from: 127.0.0.1" and tail) and
// waits until the list shows them.
void PostLines(CProbeDlgView& dlg, int first, int count, const std::string& tail = "");
// Runs a new main dialog modally; inside its modal loop posts reply lines 1 to lineCount, then
// runs scenario with the dialog and its status list.
void RunWithReplyLines(int lineCount,
                       const std::function<void(CProbeDlgView& dlg, wxListCtrl* list)>& scenario);
// A command of the list's context menu, as choosing it sends it.
void SendMenuCommand(wxListCtrl* list, int id);
// The clipboard's text, empty when it holds none.
std::string ClipboardText();

// The main of a test program with real windows: a wx application on the X display with
// Ostrel's resources and application object, private configuration and data folders (the
// results file) under /tmp named after folderPrefix, GTK settings without blinking or animation,
// and wx assertions as test failures instead of message boxes. Call after testing::InitGoogleTest.
int RunUiTests(int argc, char** argv, const char* folderPrefix);
