// The dialog's shaping choice and what it shows of a load phase: the check box (off for a new
// user, kept for the next start, out of reach while a measurement runs), the summary written
// from the load's result, and the reply-rate plot that takes the round-trip plot's place. The
// load itself, through an emulated token bucket, is tests/emu/dialog_shaping_test.cpp's.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/uiaction.h>

#include "engine/load_phase.h"
#include "tests/support/scripted_network.h"
#include "tests/support/wait.h"
#include "tests/ui/ui_harness.h"

namespace
{
using ShapingChoice = FreshProfileTest;

constexpr double HELD_BITS = 2e6;
constexpr double LINE_BITS = 20e6;
constexpr double LAST_REPLY_SECONDS = 1.05;

int Distance(const wxColour& a, const wxColour& b)
{
    return std::abs(a.Red() - b.Red()) + std::abs(a.Green() - b.Green()) +
           std::abs(a.Blue() - b.Blue());
}

wxColour Pixel(const wxImage& image, double x, double y)
{
    return wxColour(image.GetRed(static_cast<int>(x), static_cast<int>(y)),
                    image.GetGreen(static_cast<int>(x), static_cast<int>(y)),
                    image.GetBlue(static_cast<int>(x), static_cast<int>(y)));
}

// Whether some pixel of the row y between x0 and x1 lies within tolerance of colour: a dashed
// line shows in a row with gaps.
bool RowShows(const wxImage& image, int y, int x0, int x1, const wxColour& colour, int tolerance)
{
    for (int x = x0; x < x1; ++x)
        if (Distance(Pixel(image, x, y), colour) < tolerance)
            return true;
    return false;
}

// Whether a frame line, drawn smooth over two pixels, runs at point or right of it: neither
// the face inside it nor the background outside shows there.
bool FrameLineAt(const wxImage& image, wxPoint point, const PlotColours& colours)
{
    for (int x : {point.x, point.x + 1})
    {
        const wxColour pixel = Pixel(image, x, point.y);
        if (Distance(pixel, colours.face) > 90 && Distance(pixel, colours.background) > 90)
            return true;
    }
    return false;
}

RateInterval Rate(double bitsPerSecond, double halfWidthShare)
{
    return RateInterval{bitsPerSecond, bitsPerSecond * (1 - halfWidthShare),
                        bitsPerSecond * (1 + halfWidthShare)};
}

// A measurement of target.test whose load phase sent a burst at LINE_BITS for 0.2 s, then was
// held to HELD_BITS until LAST_REPLY_SECONDS, in stretches of 0.05 s.
MeasurementReport LoadReport(ShapingKind kind)
{
    MeasurementReport report;
    report.host = "target.test";
    report.probesPerSize = 2;
    report.estimated = true;
    LoadRunResult& load = report.load;
    load.sent = 900;
    load.answered = kind == ShapingKind::Policer ? 700 : 900;
    load.sentBytes = 1.35e6;
    load.sentBitsPerSecond = LINE_BITS;
    load.elapsedMs = 1400;
    load.stop = kind == ShapingKind::None ? LoadStop::ByteBudget : LoadStop::ShiftConfirmed;
    for (double seconds = 0.025; seconds < LAST_REPLY_SECONDS; seconds += 0.05)
        load.replyRates.push_back({seconds, seconds < 0.2 ? LINE_BITS : HELD_BITS});
    if (kind == ShapingKind::None)
        return report;
    ShapingStep step;
    step.kind = kind;
    step.sustained = Rate(HELD_BITS, 0.013);
    step.peak = Rate(LINE_BITS, 0.35);
    load.shaping.found = true;
    load.shaping.needsSizeCheck = kind == ShapingKind::Policer;
    load.shaping.steps.push_back(step);
    load.bucket.bytes = 199e3;
    return report;
}

// The summary's lines without the marks that set a host's direction, which show nothing.
std::string Visible(std::string line)
{
    for (const char* mark : {"\u200e", "\u2068", "\u2069"})
        for (size_t at = line.find(mark); at != std::string::npos; at = line.find(mark))
            line.erase(at, std::string(mark).size());
    return line;
}
} // namespace

TEST_F(ShapingChoice, IsOffForANewUserKeptForTheNextStartAndOutOfReachWhileMeasuring)
{
    {
        // Each wait holds until the test lets it go, so the box can be looked at mid-run.
        CScriptedNetwork net;
        std::atomic<bool> released{false};
        net.onSelect = [&]
        { PollUntil([&] { return released.load(); }, std::chrono::seconds(20)); };
        CProbeDlgView dlg(net.Environment());
        RunModal(
            dlg,
            [&]
            {
                wxCheckBox* box = dlg.ShapingBox();
                ASSERT_NE(box, nullptr);
                EXPECT_FALSE(box->GetValue()) << "ticked for a new user";
                EXPECT_TRUE(box->IsEnabled());
                // The label says what the load may send, as its budgets have it.
                const std::string label(box->GetLabelText().utf8_str());
                EXPECT_NE(label.find(FormatText("%g MB", LOAD_MAX_BYTES / 1e6)), std::string::npos)
                    << label;
                EXPECT_NE(label.find(FormatText("%g s", LOAD_MAX_SECONDS)), std::string::npos)
                    << label;
                EXPECT_FALSE(box->GetToolTipText().empty());

                // Alt+M ticks it, as its label's underlined letter says.
                ASSERT_TRUE(WaitFor([&] { return dlg.Window()->IsActive(); }));
                wxUIActionSimulator().Char('m', wxMOD_ALT);
                ASSERT_TRUE(WaitFor([&] { return box->GetValue(); })) << "Alt+M";

                dlg.StartMeasuring("target.test", "2");
                EXPECT_FALSE(box->IsEnabled()) << "the choice can change mid-measurement";
                ClickAt(dlg.Window(), box->GetRect());
                EXPECT_TRUE(box->GetValue()) << "a click reached the disabled box";
                released = true;
                ASSERT_TRUE(WaitFor([&] { return !dlg.Animating(); }));
                EXPECT_TRUE(box->IsEnabled()) << "the box stays disabled after the run";
                // A host that never answered gets no capacity phase, and so no load.
                EXPECT_FALSE(dlg.Report().LoadRan());
                dlg.Press(IDCANCEL);
            });
    }
    EXPECT_NE(WholeFileText().find("MeasureShaping=1"), std::string::npos) << WholeFileText();

    Reopen();
    {
        CProbeDlgView dlg;
        RunModal(dlg,
                 [&]
                 {
                     EXPECT_TRUE(dlg.ShapingBox()->GetValue()) << "the choice was not kept";
                     ClickAt(dlg.Window(), dlg.ShapingBox()->GetRect());
                     ASSERT_TRUE(WaitFor([&] { return !dlg.ShapingBox()->GetValue(); }));
                     dlg.Press(IDCANCEL);
                 });
    }
    Reopen();
    CProbeDlgView dlg;
    RunModal(dlg, [&] { EXPECT_FALSE(dlg.ShapingBox()->GetValue()) << "unticked, not kept"; });
}

TEST(ShapingSummary, LeadsWithWhatTheLoadFoundAndSaysWhatItMeans)
{
    struct Case
    {
        const char* name;
        MeasurementReport report;
        const char* headline;
        const char* note;
        std::vector<const char*> lineParts; // a part of each line, in order
    };
    MeasurementReport twoSteps = LoadReport(ShapingKind::Shaper);
    ShapingStep second = twoSteps.load.shaping.steps.front();
    second.sustained = Rate(500e3, 0.02);
    second.burst.bytes = 2.5e6;
    twoSteps.load.shaping.steps.push_back(second);
    MeasurementReport flood = LoadReport(ShapingKind::None);
    flood.load.stop = LoadStop::LossesWithoutShift;
    MeasurementReport failed;
    failed.host = "target.test";
    failed.probesPerSize = 2;
    failed.estimated = true;
    failed.load.failures.push_back(RunFailure{RunFailure::FailedCall, "socket()", 10013});
    failed.load.stop = LoadStop::Failed;
    const Case cases[] = {
        {"shaper",
         LoadReport(ShapingKind::Shaper),
         "Shaped to 2.00 Mbit/s",
         "after 199 kB",
         {"A burst at the line's 20 Mbit/s, then a shaper queues the rest", "slower direction"}},
        {"policer, or a host limiting its replies",
         LoadReport(ShapingKind::Policer),
         "Policed to 2.00 Mbit/s",
         "after 199 kB",
         {"then a policer drops the rest", "or a host that limits its echo replies"}},
        {"two buckets",
         twoSteps,
         "Shaped to 2.00 Mbit/s",
         "after 199 kB",
         {"shaper", "Then held to 500 kbit/s after 2.5 MB more"}},
        {"none within the budget",
         LoadReport(ShapingKind::None),
         "No shaping seen",
         "within 1.4 MB at 20.0 Mbit/s",
         {"kept its rate for the 1.4 s", "out of sight"}},
        {"requests lost with no step",
         flood,
         "No shaping seen",
         "within 1.4 MB at 20.0 Mbit/s",
         {"requests went unanswered", "out of sight"}},
        {"nothing sent", failed, "No shaping measured", "socket() - WSAError: 10013", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const SummaryText text = SummaryOf(c.report);
        EXPECT_EQ(text.headline, c.headline);
        EXPECT_EQ(text.note, c.note);
        ASSERT_EQ(text.lines.size(), c.lineParts.size());
        for (size_t i = 0; i < c.lineParts.size(); ++i)
            EXPECT_NE(text.lines[i].find(c.lineParts[i]), std::string::npos) << text.lines[i];
    }

    // While the load runs, the capacity leads and the line says what is under way.
    MeasurementReport running = LoadReport(ShapingKind::Shaper);
    running.measuringLoad = true;
    running.loadBudgetBytes = LOAD_MAX_BYTES;
    running.loadBudgetSeconds = LOAD_MAX_SECONDS;
    const SummaryText text = SummaryOf(running);
    ASSERT_FALSE(text.lines.empty());
    EXPECT_EQ(Visible(text.lines.front()), "Measuring target.test: shaping, up to 30 MB in 10 s");
    EXPECT_EQ(text.headline.find("Shaped"), std::string::npos) << text.headline;

    // Stopped during the load: what the cut-short load saw is no answer.
    MeasurementReport stopped = LoadReport(ShapingKind::Shaper);
    stopped.stopped = true;
    stopped.loadBudgetBytes = LOAD_MAX_BYTES;
    const SummaryText stoppedText = SummaryOf(stopped);
    EXPECT_EQ(stoppedText.headline, "Stopped");
    EXPECT_EQ(stoppedText.note, "during the shaping load");
}

// Run once per font setting: every summary of a load fits the panel at the dialog's least
// size, with no line cut short.
TEST(FontLayout, TheShapingSummaryFitsTheFont)
{
    CProbeDlgView dlg;
    RunModal(
        dlg,
        [&]
        {
            const wxSize panel = dlg.SummaryWindow()->GetClientSize();
            for (ShapingKind kind : {ShapingKind::Shaper, ShapingKind::Policer, ShapingKind::None})
            {
                dlg.Summary().Update(LoadReport(kind));
                const wxSize needed = dlg.Summary().NeededSize();
                SCOPED_TRACE(dlg.Summary().Text().headline);
                EXPECT_LE(needed.y, panel.y) << "the summary's lines are cut";
                EXPECT_LE(needed.x, panel.x) << "a summary line ends in an ellipsis";
            }
        });
}

TEST(ReplyRatePlot, DrawsTheBurstAndTheHeldRateInTheRoundTripPlotsPlace)
{
    CProbeDlgView dlg;
    RunModal(
        dlg,
        [&]
        {
            CRatePlot& plot = dlg.RatePlot();
            EXPECT_FALSE(plot.Showing()) << "a rate plot before any load";
            plot.Update(LoadReport(ShapingKind::Shaper));
            ASSERT_TRUE(plot.Showing());
            ASSERT_EQ(plot.Points().size(), 21u);
            ASSERT_EQ(plot.HeldRates().size(), 1u);
            EXPECT_EQ(plot.HeldRateLabel(0), "held to 2.00 Mbit/s");
            EXPECT_EQ(CRatePlot::RateAxisTitle(), "Reply rate (Mbit/s)");
            EXPECT_EQ(CRatePlot::TimeAxisTitle(), "Time (s)");
            EXPECT_EQ(RateAxisText(2.5e6), "2.5");

            // Drawn off the screen: the burst on the series' line, the held rate dashed.
            const wxSize size(420, 200);
            const wxImage image = plot.RenderBitmap(size).ConvertToImage();
            const CRateGeometry geometry = plot.GeometryAt(size);
            const PlotColours colours = ThemePlotColours(dlg.Window()->GetBackgroundColour());
            EXPECT_GE(geometry.TopBitsPerSecond(), LINE_BITS);
            EXPECT_LE(geometry.TopBitsPerSecond(), 1.5 * LINE_BITS) << "the burst fills little";
            const wxPoint2DDouble burst = geometry.PointAt(0.125, LINE_BITS);
            EXPECT_LT(Distance(Pixel(image, burst.m_x, burst.m_y), colours.small), 60);
            const wxRect area = geometry.Area();
            const int heldY = static_cast<int>(geometry.PointAt(0, HELD_BITS).m_y);
            // Past the last stretch only the dashed line crosses the row.
            const int pastRates = static_cast<int>(geometry.PointAt(LAST_REPLY_SECONDS, 0).m_x) + 2;
            ASSERT_LT(pastRates + 20, area.GetRight());
            EXPECT_TRUE(RowShows(image, heldY, pastRates, area.GetRight(), colours.large, 60))
                << "no held rate's line at " << heldY;
            EXPECT_FALSE(RowShows(image, heldY + 6, pastRates, pastRates + 20, colours.large, 60))
                << "the line is drawn elsewhere too";

            // On the screen, in the round-trip plot's window.
            wxWindow* window = dlg.PlotWindow();
            const CRateGeometry shown = plot.GeometryAt(window->GetClientSize());
            const wxPoint origin = window->GetPosition();
            const int y = origin.y + static_cast<int>(shown.PointAt(0, HELD_BITS).m_y);
            const int x0 =
                origin.x + static_cast<int>(shown.PointAt(LAST_REPLY_SECONDS, 0).m_x) + 2;
            const int x1 = origin.x + shown.Area().GetRight();
            EXPECT_TRUE(WaitFor(
                [&]
                {
                    const wxImage screen = CaptureClient(dlg.Window());
                    return screen.IsOk() && RowShows(screen, y, x0, x1, colours.large, 60);
                }))
                << "the held rate is not on the screen";

            // Pointing at a stretch shows its value.
            wxUIActionSimulator pointer;
            const wxPoint2DDouble at = shown.PointAt(plot.Points()[2].seconds, HELD_BITS);
            pointer.MouseMove(window->ClientToScreen(
                wxPoint(static_cast<int>(at.m_x), static_cast<int>(at.m_y) - 4)));
            EXPECT_TRUE(WaitFor(
                [&] {
                    return window->GetToolTipText() ==
                           wxString::FromUTF8(RateSampleText(plot.Points()[2]));
                }))
                << window->GetToolTipText();
            EXPECT_EQ(RateSampleText(plot.Points()[2]), "0.12 s: 20 Mbit/s");

            // A new measurement's report has no load: the round trips come back, in their
            // own frame, which lies elsewhere than the rate plot's.
            MeasurementReport next;
            next.host = "target.test";
            next.probesPerSize = 2;
            plot.Update(next);
            EXPECT_FALSE(plot.Showing());
            EXPECT_TRUE(window->GetToolTipText().empty());
            const wxRect roundTrips = dlg.Plot().GeometryAt(window->GetClientSize()).Area();
            const wxPoint frameEdge = origin + wxPoint(roundTrips.x - 1, roundTrips.GetBottom());
            ASSERT_NE(roundTrips.x, shown.Area().x);
            EXPECT_TRUE(WaitFor(
                [&]
                {
                    const wxImage screen = CaptureClient(dlg.Window());
                    return screen.IsOk() && !RowShows(screen, y, x0, x1, colours.large, 60) &&
                           FrameLineAt(screen, frameEdge, colours);
                }))
                << "the round-trip plot is not back on the screen";
        });
}
