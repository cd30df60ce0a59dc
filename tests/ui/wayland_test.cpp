// The dialog on a Wayland compositor: tests/ui/wayland_smoke.sh runs this suite with GDK's
// Wayland backend inside weston and fails on any GTK warning it prints. Elsewhere it skips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "res/resource.h"
#include "tests/support/status_lines.h"
#include "tests/ui/ui_harness.h"
#include "ui/app.h"

namespace
{
bool OnWayland()
{
    const char* backend = std::getenv("GDK_BACKEND");
    return backend != nullptr && std::string(backend) == "wayland" &&
           std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// Presses key on the keyboard the compositor reads: weston's X11 backend takes its input from
// the X display it runs on, and gives it to the Wayland window that has the keyboard focus,
// as a user's key press.
bool PressCompositorKey(const char* key)
{
    return std::system((std::string("xdotool key ") + key).c_str()) == 0;
}

} // namespace

TEST(Wayland, MeasuresLoopbackAndCloses)
{
    if (!OnWayland())
        GTEST_SKIP() << "runs only under tests/ui/wayland_smoke.sh (GDK_BACKEND=wayland)";
    if (!CanOpenIcmpSocket())
        GTEST_SKIP() << "needs root or a group in net.ipv4.ping_group_range for ICMP";
    ASSERT_EQ(wxGetDisplayInfo().type, wxDisplayWayland) << "the toolkit is not on Wayland";
    CProbeDlgView dlg;
    const INT_PTR result =
        RunModal(dlg,
                 [&]
                 {
                     dlg.StartMeasuring("127.0.0.1", "1");
                     EXPECT_TRUE(WaitFor(
                         [&]
                         {
                             const wxListCtrl* list = dlg.List();
                             return dlg.Control<wxButton>(IDC_START)->IsEnabled() &&
                                    list->GetItemCount() >= 6;
                         },
                         std::chrono::seconds(20)))
                         << "the measurement did not end";
                     const std::vector<ListLine> lines = ReadLines(dlg.List());
                     ASSERT_GE(lines.size(), 6u);
                     EXPECT_EQ(lines[0].text, "Pinging 127.0.0.1 [127.0.0.1] "
                                              "with 32 bytes of data:");
                     // Loopback answers large probes as fast as small ones, unless the machine was
                     // busy for a millisecond: the result line is the one the two times call for.
                     ReplyLine small;
                     ReplyLine large;
                     ASSERT_TRUE(ParseReplyLine(lines[1].text, &small)) << lines[1].text;
                     ASSERT_TRUE(ParseReplyLine(lines[3].text, &large)) << lines[3].text;
                     EXPECT_EQ(lines[lines.size() - 2].text,
                               ExpectedResultLine({small.timeMs}, {large.timeMs}));
                     dlg.Press(IDCANCEL);
                 });
    EXPECT_EQ(result, IDCANCEL);
}

// weston gives the keyboard back to the main window only once the About box's closing
// animation has played: an Esc pressed at once must still close the dialog, as under X11.
TEST(Wayland, EscRightAfterAboutClosesTheDialog)
{
    if (!OnWayland())
        GTEST_SKIP() << "runs only under tests/ui/wayland_smoke.sh (GDK_BACKEND=wayland)";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the compositor's keyboard is on the X display";
    CProbeDlgView dlg;
    bool aboutClosed = false;
    const INT_PTR result = RunModal(
        dlg,
        [&]
        {
            ASSERT_TRUE(WaitFor([&] { return dlg.Window()->IsActive(); }))
                << "the dialog never got the keyboard";
            // The About box belongs to the program's main window, as in the program.
            theApp.m_pMainWnd = &dlg;
            wxTheApp->CallAfter(
                [&]
                {
                    wxDialog* about = nullptr;
                    if (!WaitFor(
                            [&]
                            { return (about = OpenAboutBox()) != nullptr && about->IsActive(); }))
                    {
                        ADD_FAILURE() << "the About box never got the keyboard";
                        if (about != nullptr && about->IsModal())
                            about->EndModal(IDCANCEL);
                        return;
                    }
                    EXPECT_TRUE(PressCompositorKey("Escape"));
                    aboutClosed = WaitFor([] { return OpenAboutBox() == nullptr; });
                });
            dlg.Press(IDC_ABOUT);
            theApp.m_pMainWnd = nullptr;
            ASSERT_TRUE(aboutClosed) << "Esc did not close the About box";
            // At once, while weston still plays the box's closing animation.
            EXPECT_TRUE(PressCompositorKey("Escape"));
            EXPECT_TRUE(WaitFor([&] { return !dlg.Window()->IsModal(); }, std::chrono::seconds(5)))
                << "the Esc after About was lost";
        });
    EXPECT_EQ(result, IDCANCEL);
}
