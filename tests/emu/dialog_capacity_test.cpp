// The dialog over an emulated path of two links, 100 Mbit/s then 10 Mbit/s: after the two runs
// the capacity phase shows in the title, and its line gives the narrow link's rate.
#include <set>
#include <string>

#include <wx/button.h>

#include "tests/emu/emu_fixture.h"
#include "tests/ui/ui_harness.h"

namespace
{
constexpr double NARROW_KBPS = 10000;

bool StartsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// The measurement has ended once Start is back and the result line is no longer the last.
bool CapacityShown(CProbeDlgView& dlg)
{
    if (!dlg.Control<wxButton>(IDC_START)->IsEnabled())
        return false;
    for (const ListLine& line : ReadLines(dlg.List()))
        if (StartsWith(line.text, "Path capacity: "))
            return true;
    return false;
}
} // namespace

TEST_F(EmulatedLinkTest, TheDialogShowsTheNarrowLinksCapacityOfATwoLinkPath)
{
    LinkSettings settings;
    settings.rateUpKbps = settings.rateDownKbps = 100000;
    settings.furtherLinks = {{NARROW_KBPS, NARROW_KBPS}};
    settings.delayMs = 2;
    settings.seconds = 120;
    CProberSideOfLink proberSide(settings);
    ASSERT_TRUE(proberSide.Ok()) << proberSide.Error();

    CProbeDlgView dlg;
    std::set<std::string> titles;
    RunModal(dlg,
             [&]
             {
                 dlg.StartMeasuring(FAR_ADDRESS, "2");
                 ASSERT_TRUE(WaitFor(
                     [&]
                     {
                         titles.insert(dlg.Window()->GetTitle().ToStdString());
                         return CapacityShown(dlg);
                     },
                     std::chrono::seconds(40)))
                     << "the measurement did not end with a capacity line";
                 const std::vector<ListLine> lines = ReadLines(dlg.List());
                 std::string capacityLine;
                 for (const ListLine& line : lines)
                     if (StartsWith(line.text, "Path capacity: "))
                         capacityLine = line.text;
                 std::printf("two-link path: %s\n", capacityLine.c_str());
                 EXPECT_TRUE(StartsWith(capacityLine, "Path capacity: 10.0 Mbit/s (±") ||
                             StartsWith(capacityLine, "Path capacity: 9.9"))
                     << capacityLine;

                 const MeasurementReport report = dlg.Report();
                 ASSERT_TRUE(report.pathCapacity.Ran());
                 const DispersionEstimate& estimate = report.pathCapacity.estimate;
                 EXPECT_EQ(estimate.claim, CapacityClaim::Figure);
                 EXPECT_NEAR(estimate.kbps, NARROW_KBPS, NARROW_KBPS * 0.05);
                 EXPECT_LE(estimate.lowKbps, NARROW_KBPS * 1.01);
                 EXPECT_GE(estimate.highKbps, NARROW_KBPS * 0.99);
                 EXPECT_NE(dlg.Summary().Text().headline.find("Mbit/s"), std::string::npos)
                     << dlg.Summary().Text().headline;
                 dlg.Press(IDCANCEL);
             });
    bool phaseInTitle = false;
    for (const std::string& title : titles)
        phaseInTitle = phaseInTitle || StartsWith(title, "Ostrel - path capacity, ");
    EXPECT_TRUE(phaseInTitle) << "the title never showed the capacity phase";
}
