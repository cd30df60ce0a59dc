// Pairing of small and large probes and the bandwidth line.
#include <gtest/gtest.h>

#include "engine/estimator.h"
#include "tests/support/case_name.h"
#include "tests/support/measurement.h"

namespace
{
using case_printing::operator<<;

struct EstimateCase
{
    const char* name;
    int count;
    std::vector<std::int32_t> samples;
    const char* line;
    int icon;
};

const char* const CANNOT = "Cannot measure available bandwidth";

std::vector<EstimateCase> EstimateCases()
{
    return {
        {"five_pairs_answered",
         5,
         {10, 10, 10, 10, 10, 18, 18, 18, 18, 18},
         "Available bandwidth is: 1000 kbit/s",
         ICON_RESULT},
        // Pair 2 is left out: 4 x 8000 / (4 x 8) = 1000.
        {"lost_small_probe_removes_its_pair",
         5,
         {10, 10, -1, 10, 10, 18, 18, 18, 18, 18},
         "Available bandwidth is: 1000 kbit/s",
         ICON_RESULT},
        {"lost_large_probe_removes_its_pair",
         3,
         {5, 5, 5, 9, 9, -1},
         "Available bandwidth is: 2000 kbit/s",
         ICON_RESULT},
        {"division_truncates",
         3,
         {1, 1, 1, 8, 8, 8},
         "Available bandwidth is: 1142 kbit/s",
         ICON_RESULT},
        {"every_small_probe_lost", 2, {-1, -1, 20, 20}, CANNOT, ICON_ERROR},
        {"equal_sums", 3, {0, 0, 0, 0, 0, 0}, CANNOT, ICON_ERROR},
        // Large probes faster in total give no measurement rather than a negative figure.
        {"large_probes_faster", 2, {12, 12, 10, 10}, CANNOT, ICON_ERROR},
        // A run that ended early leaves entries missing: they count as lost.
        {"no_samples_at_all", 5, {}, CANNOT, ICON_ERROR},
        {"second_run_cut_short",
         3,
         {10, 10, 10, 20},
         "Available bandwidth is: 800 kbit/s",
         ICON_RESULT},
        {"one_probe_per_run", 1, {3, 11}, "Available bandwidth is: 1000 kbit/s", ICON_RESULT},
        {"ninety_nine_pairs", 99, {}, "Available bandwidth is: 8000 kbit/s", ICON_RESULT},
    };
}

class Estimate : public ::testing::TestWithParam<EstimateCase>
{
};
} // namespace

TEST_P(Estimate, PostsTheLineAndEmptiesTheSamples)
{
    EstimateCase c = GetParam();
    if (std::string(c.name) == "ninety_nine_pairs")
    {
        c.samples.assign(99, 4);
        c.samples.insert(c.samples.end(), 99, 5);
    }
    CMessageQueue window;
    CMeasurementLog log;
    g_probeCount = c.count;
    g_samples = c.samples;

    EstimateBandwidth(window.GetSafeHwnd(), log);

    CMessageQueue::Message message;
    ASSERT_TRUE(window.WaitForMessage(&message, std::chrono::milliseconds(1000)));
    EXPECT_EQ(WM_PING_STATUS, message.message);
    EXPECT_EQ(static_cast<WPARAM>(c.icon), message.wParam);
    char* text = reinterpret_cast<char*>(message.lParam);
    EXPECT_STREQ(c.line, text);
    FreeString(text);
    // The path capacity comes from its own phase, which the caller starts.
    EXPECT_EQ(0u, window.PendingCount()) << "the result line only";
    EXPECT_TRUE(g_samples.empty());
}

INSTANTIATE_TEST_SUITE_P(Samples, Estimate, ::testing::ValuesIn(EstimateCases()),
                         CaseName<EstimateCase>);

TEST(EstimateExtra, SamplesBeyondTheCountAreIgnoredAndCleared)
{
    CMessageQueue window;
    g_probeCount = 1;
    g_samples = {10, 30, 999, 999};
    CMeasurementLog log;
    EstimateBandwidth(window.GetSafeHwnd(), log);
    CMessageQueue::Message message;
    ASSERT_TRUE(window.WaitForMessage(&message, std::chrono::milliseconds(1000)));
    EXPECT_STREQ("Available bandwidth is: 400 kbit/s", reinterpret_cast<char*>(message.lParam));
    FreeString(reinterpret_cast<char*>(message.lParam));
    EXPECT_TRUE(g_samples.empty());
}

// On loopback a large probe's reply may cross a tick boundary: 1 ms by the ticks, 9 µs by its
// stamps. The line stays as the tick counts give it; the figure does not count as measured.
TEST(Estimator, AFigureThatTicksMadeUpDoesNotCount)
{
    struct Case
    {
        const char* name;
        std::int32_t largeMs;
        std::int64_t smallUs, largeUs;
        bool artefact;
    };
    const Case cases[] = {
        {"tick_boundary_on_loopback", 1, 14, 9, true},
        {"stamps_show_the_difference", 1, 140, 1100, false},
        {"more_than_half_the_difference", 2, 100, 1600, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_samples.clear();
        CMeasurementLog log;
        log.Begin("target.test", 1);
        for (const bool small : {true, false})
        {
            ProbeRecord probe;
            probe.small = small;
            probe.dataBytes = small ? 32 : 1032;
            probe.outcome = ProbeOutcome::Reply;
            probe.roundTripMs = small ? 0 : c.largeMs;
            probe.roundTripMicros = small ? c.smallUs : c.largeUs;
            probe.timeSource = TimeSource::Kernel;
            log.AddProbe(probe);
            g_samples.push_back(probe.roundTripMs);
        }
        g_probeCount = 1;
        CMessageQueue window;
        EstimateBandwidth(window.GetSafeHwnd(), log);
        const BandwidthFigure figure = log.Snapshot().bandwidth;
        EXPECT_TRUE(figure.measured) << "the line keeps its figure";
        EXPECT_EQ(figure.tickArtefact, c.artefact);
        EXPECT_EQ(figure.Counts(), !c.artefact);
        EXPECT_EQ(TicksDisagree(log.Snapshot().probes[1]), c.artefact);
    }
}
