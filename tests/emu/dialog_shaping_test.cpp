// The dialog with its shaping choice ticked, over emulated lines of 20 Mbit/s with a token
// bucket of 2 Mbit/s and 200 kB in front of them (a shaper, a policer) and over a plain line
// of 100 Mbit/s: after the capacity phase the load phase runs, its lines follow the others in
// the list, the summary leads with the rate the bucket holds the path to, and the reply-rate
// plot shows the step.
#include <regex>
#include <set>
#include <string>

#include <wx/button.h>

#include "tests/emu/emu_fixture.h"
#include "tests/ui/ui_harness.h"

namespace
{
using DialogShaping = EmulatedLinkTest;

constexpr double LINE_KBPS = 20000;
constexpr double HELD_KBPS = 2000;
constexpr const char* BUCKET = "2000:200000"; // kbit/s and bytes, as the emulator takes them

bool StartsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// The index of the first line that starts with start, or -1.
int FirstLine(const std::vector<ListLine>& lines, const std::string& start)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (StartsWith(lines[i].text, start))
            return static_cast<int>(i);
    return -1;
}

// The headline's rate in kbit/s, read from its text: "Shaped to 2.00 Mbit/s".
double HeadlineKbps(const std::string& headline, const std::string& verb)
{
    std::smatch match;
    if (!std::regex_match(headline, match, std::regex(verb + " to ([0-9.]+) (kbit/s|Mbit/s)")))
        return -1;
    return std::stod(match[1]) * (match[2] == "Mbit/s" ? 1000 : 1);
}

struct Case
{
    const char* name;
    double lineKbps;
    const char* bucketOption; // nullptr: no bucket
    const char* verb;         // the headline's, or nullptr where no step is to be seen
};

void MeasureShapingThrough(const Case& c)
{
    LinkSettings settings;
    settings.rateUpKbps = settings.rateDownKbps = c.lineKbps;
    settings.delayMs = 2;
    settings.seconds = 120;
    if (c.bucketOption != nullptr)
        settings.conditions = {c.bucketOption, BUCKET};
    CProberSideOfLink proberSide(settings);
    ASSERT_TRUE(proberSide.Ok()) << proberSide.Error();

    CProbeDlgView dlg;
    std::set<std::string> titles;
    RunModal(dlg,
             [&]
             {
                 dlg.ShapingBox()->SetValue(true);
                 dlg.StartMeasuring(FAR_ADDRESS, "2");
                 ASSERT_TRUE(WaitFor(
                     [&]
                     {
                         titles.insert(dlg.Window()->GetTitle().ToStdString());
                         return dlg.Control<wxButton>(IDC_START)->IsEnabled();
                     },
                     std::chrono::seconds(60)))
                     << "the measurement did not end";
                 const MeasurementReport report = dlg.Report();
                 ASSERT_TRUE(report.LoadRan()) << "no load phase";
                 // Every line the report holds has come through the posted messages.
                 ASSERT_TRUE(
                     WaitFor([&] { return ReadLines(dlg.List()).size() == report.events.size(); }));

                 // The two runs' lines first, then the capacity phase's, then the load's: the
                 // result line and its notes, as the report words them, at the end.
                 const std::vector<ListLine> lines = ReadLines(dlg.List());
                 const int pinging = FirstLine(lines, "Pinging ");
                 const int result =
                     std::max(FirstLine(lines, "Available bandwidth is: "),
                              FirstLine(lines, "Cannot measure available bandwidth"));
                 const int capacity = FirstLine(lines, "Path capacity: ");
                 const int shaping = FirstLine(lines, "Shaping: ");
                 EXPECT_EQ(pinging, 0);
                 EXPECT_LT(pinging, result);
                 EXPECT_LT(result, capacity);
                 EXPECT_LT(capacity, shaping);
                 ASSERT_GE(shaping, 0);
                 const size_t loadLines = 1 + LoadNotes(report.load).size();
                 EXPECT_EQ(lines.size() - static_cast<size_t>(shaping), loadLines)
                     << "lines other than the load's after its result line";
                 for (size_t i = static_cast<size_t>(shaping); i < lines.size(); ++i)
                     EXPECT_EQ(lines[i].text, StatusText(report, report.events[i]));

                 const SummaryText& text = dlg.Summary().Text();
                 std::printf("%s: %s | %s | %s\n", c.name, text.headline.c_str(), text.note.c_str(),
                             lines[static_cast<size_t>(shaping)].text.c_str());
                 const CRatePlot& plot = dlg.RatePlot();
                 EXPECT_TRUE(plot.Showing());
                 EXPECT_GT(plot.Points().size(), 5u)
                     << "the plot has too few points to show a step";
                 if (c.verb != nullptr)
                 {
                     const double kbps = HeadlineKbps(text.headline, c.verb);
                     EXPECT_NEAR(kbps, HELD_KBPS, HELD_KBPS * 0.1) << text.headline;
                     ASSERT_EQ(plot.HeldRates().size(), report.load.shaping.steps.size());
                     ASSERT_FALSE(plot.HeldRates().empty());
                     EXPECT_NEAR(plot.HeldRates().front().bitsPerSecond / 1000, HELD_KBPS,
                                 HELD_KBPS * 0.1);
                     // The burst went at the line's rate, the plot's first points well above the
                     // held rate.
                     EXPECT_GT(plot.Points().front().bitsPerSecond / 1000, 2 * HELD_KBPS);
                 }
                 else
                 {
                     EXPECT_EQ(text.headline, "No shaping seen");
                     EXPECT_TRUE(plot.HeldRates().empty());
                 }
                 dlg.Press(IDCANCEL);
             });
    bool loadInTitle = false;
    for (const std::string& title : titles)
        loadInTitle = loadInTitle || StartsWith(title, "Ostrel - shaping, ");
    EXPECT_TRUE(loadInTitle) << "the title never showed the load phase";
}
} // namespace

TEST_F(DialogShaping, TheSummaryLeadsWithTheRateTheBucketHoldsThePathTo)
{
    const Case cases[] = {
        {"shaper", LINE_KBPS, "--shaper", "Shaped"},
        {"policer", LINE_KBPS, "--policer", "Policed"},
        // Fast enough that the load's bytes run out well before its time.
        {"no bucket", 100000, nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MeasureShapingThrough(c);
    }
}
