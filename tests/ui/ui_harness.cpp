#include "tests/ui/ui_harness.h"

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/listctrl.h>

#include "ui/app.h"

#include "platform/winsock.h"
#include "res/resources.h"
#include "tests/support/wait.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <wx/app.h>
#include <wx/combobox.h>
#include <wx/textctrl.h>
#include <string>
#include <wx/log.h>
#include <wx/init.h>
#include <wx/imagpng.h>
#include <wx/evtloop.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

namespace
{
// Handles the waiting events of categories and gives the loop a short while for more, unless
// condition holds after the first handling. False when there is no event loop to run.
bool RunEventsBriefly(long categories, const std::function<bool()>& condition)
{
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (loop == nullptr)
    {
        ADD_FAILURE() << "WaitFor needs a running event loop (use RunModal)";
        return false;
    }
    loop->YieldFor(categories);
    if (condition())
        return true;
    if (categories == wxEVT_CATEGORY_ALL)
    {
        wxTheApp->ProcessIdle();
        // Sleeps until the next event arrives, 10 ms at most, rather than spinning.
        loop->DispatchTimeout(10);
    }
    else
    {
        // A selective yield leaves the held events queued, so the loop's own wait would
        // wake for them at once: give the other events a moment instead.
        loop->YieldFor(categories);
        wxMilliSleep(2);
    }
    return true;
}

bool Wait(const std::function<bool()>& condition, std::chrono::milliseconds limit, long categories)
{
    return PollUntil(condition, limit, [&] { return RunEventsBriefly(categories, condition); });
}
} // namespace

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    return Wait(condition, limit, wxEVT_CATEGORY_ALL);
}

bool WaitForHoldingMessages(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    return Wait(condition, limit, wxEVT_CATEGORY_ALL & ~wxEVT_CATEGORY_THREAD);
}

INT_PTR RunModal(CDialog& dialog, const std::function<void()>& scenario)
{
    // The pointer starts in the screen's corner, away from where the dialog appears: left
    // over a control by an earlier test on the same display, it would make that control
    // repaint for its hover look while a test watches what the dialog repaints. Moved through
    // X directly: the toolkit's simulator asks a top-level window for its scale, and there is
    // none yet.
    if (Display* display = XOpenDisplay(nullptr))
    {
        XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 0, 0);
        XFlush(display);
        XCloseDisplay(display);
    }
    wxTheApp->CallAfter(
        [&dialog, &scenario]
        {
            auto* window = dynamic_cast<wxDialog*>(dialog.GetWxWindow());
            if (window == nullptr)
            {
                ADD_FAILURE() << "the dialog has no window inside its modal loop";
                return;
            }
            EXPECT_TRUE(WaitFor([window] { return window->IsShownOnScreen(); }))
                << "the dialog never showed";
            scenario();
            window = dynamic_cast<wxDialog*>(dialog.GetWxWindow());
            if (window != nullptr && window->IsModal())
                window->EndModal(RUN_MODAL_ABANDONED);
        });
    return dialog.DoModal();
}

std::vector<std::string> CProbeDlgView::HostEntries() const
{
    std::vector<std::string> entries;
    auto* box = Control<wxComboBox>(IDC_HOSTS);
    for (unsigned int i = 0; i < box->GetCount(); ++i)
        entries.emplace_back(box->GetString(i).utf8_str());
    return entries;
}

void CProbeDlgView::Press(int id)
{
    wxWindow* button = GetWxWindow()->FindWindow(id);
    ASSERT_NE(button, nullptr) << "no button " << id;
    ASSERT_TRUE(button->IsEnabled()) << "button " << id << " is disabled";
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(button);
    button->HandleWindowEvent(click);
}

void CProbeDlgView::Fill(const char* host, const char* count)
{
    Control<wxComboBox>(IDC_HOSTS)->SetValue(host);
    Control<wxTextCtrl>(IDC_RETRIES)->SetValue(count);
}

void CProbeDlgView::StartMeasuring(const char* host, const char* count)
{
    Fill(host, count);
    Press(IDC_START);
}

void CProbeDlgView::GiveFocus(wxWindow* window)
{
    ASSERT_TRUE(WaitFor([&] { return Window()->IsActive(); }));
    window->SetFocus();
    ASSERT_TRUE(WaitFor([&] { return window->HasFocus(); }));
}

bool FocusIsIn(wxWindow* window)
{
    wxWindow* focus = wxWindow::FindFocus();
    return focus != nullptr && (focus == window || window->IsDescendant(focus));
}

void CProbeDlgView::Tick()
{
    // The way a running timer delivers its tick to its owner.
    wxTimer timer(this, static_cast<int>(ANIMATION_TIMER_ID));
    wxTimerEvent tick(timer);
    ProcessEvent(tick);
}

bool CanOpenIcmpSocket()
{
    // The system socket layer falls back to the datagram socket where a raw one is refused.
    CSocketApi& sockets = SystemSocketApi();
    const SOCKET s = sockets.Socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s == INVALID_SOCKET)
        return false;
    sockets.CloseSocket(s);
    return true;
}

std::vector<ListLine> ReadLines(wxListCtrl* list)
{
    std::vector<ListLine> lines;
    for (long i = 0; i < list->GetItemCount(); ++i)
    {
        wxListItem item;
        item.SetId(i);
        item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_IMAGE);
        list->GetItem(item);
        lines.push_back({std::string(item.GetText().utf8_str()), item.GetImage()});
    }
    return lines;
}

bool LineFullyVisible(wxListCtrl* list, int index)
{
    // The lines from the top one on, as many as fit wholly into the list's area.
    const long top = list->GetTopItem();
    return index >= top && index < top + list->GetCountPerPage();
}

void ClickAt(wxWindow* window, const wxRect& area)
{
    wxUIActionSimulator simulator;
    const wxPoint centre =
        window->ClientToScreen(wxPoint(area.x + area.width / 2, area.y + area.height / 2));
    simulator.MouseMove(centre);
    wxYield();
    simulator.MouseClick();
    wxYield();
}

std::string CountText(CProbeDlgView& dlg)
{
    return std::string(dlg.Control<wxTextCtrl>(IDC_RETRIES)->GetValue().utf8_str());
}

void ClickCountArrow(CProbeDlgView& dlg, bool up)
{
    const wxRect area = dlg.Window()->FindWindow(IDC_RETRIES_SPIN)->GetRect();
    // GTK lays the control out as [-][+].
    const wxRect half(up ? area.x + area.width / 2 : area.x, area.y, area.width / 2, area.height);
    ClickAt(dlg.Window(), half);
}

wxRect PendingRepaint(wxWindow* window)
{
    // GTK is loaded already (wx runs on it) but its development headers are not needed for
    // these four calls: each takes and gives opaque pointers.
    struct RectangleInt
    {
        int x, y, width, height;
    };
    using GetUpdateArea = void* (*)(void* gdkWindow);
    using Invalidate = void (*)(void* gdkWindow, const void* region, int children);
    using Extents = void (*)(const void* region, RectangleInt* extents);
    using Destroy = void (*)(void* region);
    static const auto getUpdateArea =
        reinterpret_cast<GetUpdateArea>(dlsym(RTLD_DEFAULT, "gdk_window_get_update_area"));
    static const auto invalidate =
        reinterpret_cast<Invalidate>(dlsym(RTLD_DEFAULT, "gdk_window_invalidate_region"));
    static const auto extents =
        reinterpret_cast<Extents>(dlsym(RTLD_DEFAULT, "cairo_region_get_extents"));
    static const auto destroy =
        reinterpret_cast<Destroy>(dlsym(RTLD_DEFAULT, "cairo_region_destroy"));
    if (!getUpdateArea || !invalidate || !extents || !destroy)
    {
        ADD_FAILURE() << "GDK's functions are not in the process";
        return wxRect();
    }
    void* gdkWindow = window->GTKGetDrawingWindow();
    void* region = getUpdateArea(gdkWindow);
    if (region == nullptr)
        return wxRect();
    RectangleInt box{};
    extents(region, &box);
    // Taking the area cleared it: hand it back so that the window is still repainted.
    invalidate(gdkWindow, region, 1);
    destroy(region);
    return wxRect(box.x, box.y, box.width, box.height);
}

wxImage CaptureClient(wxWindow* window)
{
    // The X server's pixels, read by ImageMagick's import: what is on the screen, whoever
    // drew it.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
        wxImage::AddHandler(new wxPNGHandler);
    const wxPoint origin = window->ClientToScreen(wxPoint(0, 0));
    const wxSize size = window->GetClientSize();
    const std::string file = "/tmp/ostrel-ui-capture-" + std::to_string(getpid()) + ".png";
    const std::string command = "import -window root -crop " + std::to_string(size.x) + "x" +
                                std::to_string(size.y) + "+" + std::to_string(origin.x) + "+" +
                                std::to_string(origin.y) + " +repage " + file;
    wxImage image;
    if (std::system(command.c_str()) == 0)
        image.LoadFile(file, wxBITMAP_TYPE_PNG);
    std::remove(file.c_str());
    return image;
}

void SaveScreenshot(CProbeDlgView& dlg, const char* fileName)
{
    const char* folder = std::getenv("OSTREL_SHOTS_DIR");
    if (!folder || !*folder)
        return;
    // Controls that were just enabled again repaint over the next frames, and nothing tells
    // when GTK is done; half a second of events is ample. Only the picture waits for this.
    WaitFor([] { return false; }, std::chrono::milliseconds(500));
    const wxImage shot = CaptureClient(dlg.Window());
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    const std::string path = std::string(folder) + "/" + fileName;
    EXPECT_TRUE(shot.SaveFile(path, wxBITMAP_TYPE_PNG)) << path;
}

// The toolkit's own handles, declared here rather than pulling in GTK's headers: they name
// the X window of a top-level window exactly, whatever its title says at the moment (the
// title changes while a measurement runs).
extern "C"
{
    void* gtk_widget_get_window(void* widget);
    unsigned long gdk_x11_window_get_xid(void* window);
}

bool RequestCloseOfXWindow(unsigned long window)
{
    if (window == 0)
        return false;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    // What a pager or the title bar's close box asks of the window manager.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2; // the request comes from the user
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return true;
}

bool RequestCloseFromWindowManager(wxWindow* topLevel)
{
    void* gdkWindow = gtk_widget_get_window(topLevel->GetHandle());
    return RequestCloseOfXWindow(gdkWindow ? gdk_x11_window_get_xid(gdkWindow) : 0);
}

void FreshProfileTest::SetUp()
{
    const char* current = std::getenv("XDG_CONFIG_HOME");
    m_savedHome = current ? current : "";
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name)
        c = c == '/' ? '_' : c;
    const std::filesystem::path home = std::filesystem::path(m_savedHome) / "profiles" / name;
    std::filesystem::remove_all(home);
    UseConfigHome(home.string());
}

void FreshProfileTest::TearDown()
{
    setenv("XDG_CONFIG_HOME", m_savedHome.c_str(), 1);
    Reopen();
}

void FreshProfileTest::UseConfigHome(const std::string& home)
{
    m_home = home;
    setenv("XDG_CONFIG_HOME", m_home.c_str(), 1);
    Reopen();
}

void FreshProfileTest::Reopen()
{
    AfxGetApp()->SetRegistryKey("Tolmir");
}

std::string FreshProfileTest::File() const
{
    return (std::filesystem::path(m_home) / "Tolmir" /
            (std::string(AfxGetApp()->m_pszAppName) + ".conf"))
        .string();
}

std::string FreshProfileTest::WholeFileText() const
{
    std::ifstream in(File());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string FreshProfileTest::FileText() const
{
    return WithoutWindowSection(WholeFileText());
}

std::string WithoutWindowSection(const std::string& fileText)
{
    std::stringstream whole(fileText);
    std::string text;
    bool inWindowSection = false;
    for (std::string line; std::getline(whole, line);)
    {
        if (!line.empty() && line.front() == '[')
            inWindowSection = line == "[Window]";
        if (!inWindowSection)
            text += line + "\n";
    }
    return text;
}

void FreshProfileTest::WriteFile(const std::string& text) const
{
    std::filesystem::create_directories(std::filesystem::path(File()).parent_path());
    std::ofstream(File()) << text;
}

namespace
{
class CUiTestApp : public wxApp
{
public:
    bool OnInit() override { return true; }
};

void FailOnAssert(const wxString& file, int line, const wxString& function,
                  const wxString& condition, const wxString& message)
{
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "wx assertion failed in " << function.utf8_str() << ": " << condition.utf8_str() << " "
        << message.utf8_str();
}

// Settings the tests' GTK reads instead of the user's: a caret that does not blink and no
// animated state changes, so that the dialog repaints only when the program asks it to.
// OSTREL_TEST_FONT, if set, names the interface font, as a desktop's settings do.
void WriteGtkSettings(const std::filesystem::path& configHome)
{
    std::filesystem::create_directories(configHome / "gtk-3.0");
    std::ofstream settings(configHome / "gtk-3.0" / "settings.ini");
    settings << "[Settings]\n"
                "gtk-cursor-blink = false\n"
                "gtk-enable-animations = false\n";
    if (const char* font = std::getenv("OSTREL_TEST_FONT"))
        settings << "gtk-font-name = " << font << "\n";
}
} // namespace

int RunUiTests(int argc, char** argv, const char* folderPrefix)
{
    // Listing runs no test, so it needs no display (the build checks the list against ctest's).
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0')
    {
        std::fprintf(stderr, "These tests need an X display with a window manager. Run them "
                             "with scripts/with-display.sh, which starts Xvfb and openbox.\n");
        return 1;
    }

    std::string pattern = std::string("/tmp/") + folderPrefix + "-XXXXXX";
    char* folder = pattern.data();
    if (mkdtemp(folder) == nullptr)
    {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path configHome = std::filesystem::path(folder) / "config";
    WriteGtkSettings(configHome);
    setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    // Every measurement the dialog ends goes to the results file: never the user's.
    setenv("XDG_DATA_HOME", (std::filesystem::path(folder) / "data").c_str(), 1);

    wxApp::SetInstance(new CUiTestApp);
    if (!wxEntryStart(argc, argv))
    {
        std::fprintf(stderr, "The tests could not open the display %s.\n", display);
        return 1;
    }
    wxSetAssertHandler(FailOnAssert);
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxTheApp->CallOnInit();

    AfxSetResourceModule(&OstrelResources());
    AfxWinInit(argv[0]);

    const int result = RUN_ALL_TESTS();

    AfxWinTerm();
    wxTheApp->OnExit();
    wxEntryCleanup();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
}

void MeasureToTheLastLine(CProbeDlgView& dlg, const char* host, const char* count)
{
    ASSERT_TRUE(WaitFor([&] { return dlg.Window()->IsActive(); }));
    dlg.StartMeasuring(host, count);
    ASSERT_TRUE(WaitFor(
        [&]
        {
            const MeasurementReport report = dlg.Report();
            return !dlg.Animating() && report.estimated && !report.measuringCapacity;
        }))
        << "the measurement did not end";
    // The lines come through posted messages: the report's last event is the list's last line.
    ASSERT_TRUE(WaitFor(
        [&]
        {
            const MeasurementReport report = dlg.Report();
            const std::vector<ListLine> lines = ReadLines(dlg.List());
            return !lines.empty() && lines.back().text == StatusText(report, report.events.back());
        }));
}

void PostLine(CProbeDlgView& dlg, WPARAM icon, const std::string& text)
{
    ASSERT_TRUE(PostMessage(dlg.GetSafeHwnd(), WM_PING_STATUS, icon,
                            reinterpret_cast<LPARAM>(DupString(text.c_str()))));
}

void PostLines(CProbeDlgView& dlg, int first, int count, const std::string& tail)
{
    wxListCtrl* list = dlg.List();
    const int expected = list->GetItemCount() + count;
    for (int i = first; i < first + count; ++i)
        PostLine(dlg, ICON_REPLY, "Reply[" + std::to_string(i) + "] from: 127.0.0.1" + tail);
    ASSERT_TRUE(WaitFor([&] { return list->GetItemCount() == expected; }));
}

void RunWithReplyLines(int lineCount,
                       const std::function<void(CProbeDlgView& dlg, wxListCtrl* list)>& scenario)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 PostLines(dlg, 1, lineCount);
                 scenario(dlg, dlg.List());
             });
}

void SendMenuCommand(wxListCtrl* list, int id)
{
    wxCommandEvent command(wxEVT_MENU, id);
    command.SetEventObject(list);
    list->GetEventHandler()->ProcessEvent(command);
}

std::string ClipboardText()
{
    std::string text;
    if (wxTheClipboard->Open())
    {
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data))
            text = data.GetText().utf8_str();
        wxTheClipboard->Close();
    }
    return text;
}

wxDialog* OpenAboutBox()
{
    for (wxWindow* window : wxTopLevelWindows)
    {
        auto* dialog = dynamic_cast<wxDialog*>(window);
        if (dialog && dialog->GetTitle() == "About Ostrel" && dialog->IsShownOnScreen())
            return dialog;
    }
    return nullptr;
}
