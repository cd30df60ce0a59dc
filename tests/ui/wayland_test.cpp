// The dialog on a Wayland compositor: tests/ui/wayland_smoke.sh runs this suite with GDK's
// Wayland backend inside weston and fails on any GTK warning it prints. Elsewhere it skips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "res/resource.h"
#include "tests/support/status_lines.h"
#include "tests/ui/ui_harness.h"

namespace
{
bool OnWayland()
{
    const char* backend = std::getenv("GDK_BACKEND");
    return backend != nullptr && std::string(backend) == "wayland" &&
           std::getenv("WAYLAND_DISPLAY") != nullptr;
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
