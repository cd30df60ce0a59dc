// The main dialog on a screen lower than its fitted layout (a large scale on a small screen):
// it fits the work area, the list and the plot give up height, and nothing is cut or overlaps.
// Run once as the display is and once with GDK_SCALE=2 (UiWorkAreaScale2).
#include <chrono>
#include <string>

#include <wx/display.h>

#include "tests/support/wait.h"
#include "tests/ui/ui_harness.h"

// After the toolkit's headers: Xlib's macros would otherwise clash with them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{
// A dock at the bottom of the screen, as a panel is, that keeps its height from the work
// area while it lives.
class CBottomDock
{
public:
    // Leaves the top leftHeight pixels of the X screen to windows.
    explicit CBottomDock(int leftHeight)
    {
        m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr)
            return;
        const int screen = DefaultScreen(m_display);
        const int width = DisplayWidth(m_display, screen);
        const int screenHeight = DisplayHeight(m_display, screen);
        const int height = screenHeight - leftHeight;
        m_window = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), 0,
                                       screenHeight - height, static_cast<unsigned>(width),
                                       static_cast<unsigned>(height), 0, 0, 0);
        Atom dock = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(m_display, m_window, XInternAtom(m_display, "_NET_WM_WINDOW_TYPE", False),
                        XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
        // Left, right, top, bottom, then the start and end of each edge's part.
        long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1};
        XChangeProperty(m_display, m_window, XInternAtom(m_display, "_NET_WM_STRUT_PARTIAL", False),
                        XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(strut),
                        12);
        XChangeProperty(m_display, m_window, XInternAtom(m_display, "_NET_WM_STRUT", False),
                        XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(strut),
                        4);
        // Where it asked to be: a window manager places windows without this hint itself.
        XSizeHints place{};
        place.flags = USPosition | PPosition;
        place.x = 0;
        place.y = screenHeight - height;
        XSetWMNormalHints(m_display, m_window, &place);
        XMapWindow(m_display, m_window);
        XFlush(m_display);
    }
    ~CBottomDock()
    {
        if (m_display == nullptr)
            return;
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    CBottomDock(const CBottomDock&) = delete;
    CBottomDock& operator=(const CBottomDock&) = delete;

private:
    Display* m_display = nullptr;
    Window m_window = 0;
};

// No control of window reaches out of its client area or into another one.
void ExpectControlsInsideAndApart(wxWindow* window)
{
    const wxRect client(window->GetClientSize());
    const wxWindowList& children = window->GetChildren();
    for (wxWindow* child : children)
    {
        if (!child->IsShown())
            continue;
        const wxRect rect = child->GetRect();
        EXPECT_TRUE(client.Contains(rect)) << "control " << child->GetId() << " is cut";
        for (wxWindow* other : children)
        {
            if (other != child && other->IsShown())
            {
                EXPECT_FALSE(rect.Intersects(other->GetRect()))
                    << "control " << child->GetId() << " overlaps " << other->GetId();
            }
        }
    }
}
} // namespace

TEST(WorkArea, ALowScreenGetsADialogThatFitsWithNothingCutOrOverlapping)
{
    const int screenHeight = wxDisplay(0u).GetGeometry().height;
    // A dock that leaves 1000 pixels of the screen's height to windows, as a 1600 x 1000
    // screen has; with GDK_SCALE=2 that is 500 of the toolkit's pixels.
    CBottomDock dock(1000);
    // Before the dialog exists, so without its event loop: the work area is read from the
    // X server on every call.
    ASSERT_TRUE(PollUntil([&] { return wxDisplay(0u).GetClientArea().height < screenHeight; },
                          std::chrono::seconds(5)))
        << "the window manager kept the whole screen for windows";
    const wxRect area = wxDisplay(0u).GetClientArea();

    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 wxDialog* window = dlg.Window();
                 // The window manager's frame comes after the window shows, and the
                 // dialog fits itself to the work area once it knows the frame.
                 WaitFor(
                     [&] {
                         return window->GetSize() != window->GetClientSize() &&
                                window->GetSize().y <= area.height;
                     },
                     std::chrono::seconds(3));
                 const wxSize frame = window->GetSize() - window->GetClientSize();
                 const wxSize least = window->GetMinClientSize() + frame;
                 EXPECT_LE(least.y, area.height) << "the least size is below the screen's edge";
                 EXPECT_LE(least.x, area.width);
                 // As it opens, and at its least size.
                 for (const wxSize client : {window->GetClientSize(), window->GetMinClientSize()})
                 {
                     SCOPED_TRACE(std::to_string(client.x) + " x " + std::to_string(client.y));
                     window->SetClientSize(client);
                     WaitFor([&] { return window->GetClientSize() == client; },
                             std::chrono::seconds(2));
                     EXPECT_LE(window->GetSize().y, area.height);
                     ExpectControlsInsideAndApart(window);
                 }
             });
}
