// The capacity phase after a measurement's runs: its line from the pairs, the size difference
// beside it, and when there is nothing to measure or the phase is stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "engine/capacity_mode.h"
#include "engine/capacity_phase.h"
#include "engine/estimator.h"
#include "engine/measurement_cycle.h"
#include "engine/ping_thread.h"
#include "tests/support/case_name.h"
#include "tests/support/measurement.h"
#include "tests/support/scripted_network.h"

namespace
{
using case_printing::operator<<;

bool StartsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

struct PathCase
{
    const char* name;
    double upKbps;
    double downKbps;
    const char* figure;    // how the capacity line goes on after its prefix
    const char* direction; // "" or what the line says of the directions
};

class PhaseOverAPath : public ::testing::TestWithParam<PathCase>
{
};
} // namespace

// A whole measurement over a scripted path of one bottleneck each way: the specified lines stay
// as they are, and the phase adds its line from the slower direction's spacing.
TEST_P(PhaseOverAPath, AddsThePairsFigureAfterTheResultLine)
{
    const PathCase c = GetParam();
    CScriptedNetwork net;
    ScriptedPath path(net, c.upKbps, c.downKbps);
    const MeasurementResult result = RunMeasurement("target.test", 3, {}, Over(net));

    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.lines.size(), 10u) << "two runs of four lines, the result, the capacity";
    EXPECT_TRUE(StartsWith(result.lines[8].text, "Available bandwidth is: "));
    const StatusLine& capacity = result.lines[9];
    EXPECT_TRUE(StartsWith(capacity.text, std::string(CAPACITY_LINE_PREFIX) + c.figure))
        << capacity.text;
    EXPECT_EQ(capacity.text.find(c.direction) != std::string::npos, true) << capacity.text;
    EXPECT_EQ(capacity.icon, ICON_CAPACITY);

    const CapacityRunResult& phase = result.report.pathCapacity;
    EXPECT_TRUE(phase.Ran());
    EXPECT_LE(phase.Sent(), CAPACITY_PHASE_PROBES);
    EXPECT_LE(phase.elapsedMs, static_cast<DWORD>(CAPACITY_PHASE_SECONDS * 1000) + 1000);
    EXPECT_TRUE(MeasuredCapacity(result));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PhaseOverAPath,
    ::testing::Values(PathCase{"ten_mbit_both_ways", 10000, 10000, "10.0 Mbit/s (±", ""},
                      // The size difference reads 2 / (1/1 + 1/8) = 1.78 Mbit/s: the other
                      // direction is 8 Mbit/s.
                      PathCase{"one_up_eight_down", 1000, 8000, "1.00 Mbit/s (±",
                               " in the slower direction, about 8.0"}),
    CaseName<PathCase>);

TEST(CapacityPhase, AHostThatNeverAnsweredIsNotProbedFurther)
{
    CScriptedNetwork net;
    const MeasurementResult result = RunMeasurement("target.test", 2, {}, Over(net));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(net.sent.size(), 4u) << "the runs' probes only";
    EXPECT_EQ(result.lines.back().text, "Cannot measure available bandwidth");
    EXPECT_FALSE(result.report.pathCapacity.Ran());
}

TEST(CapacityPhase, NoLineWhenTheNameDidNotResolveOrThePhaseIsLeftOut)
{
    {
        CScriptedNetwork net;
        net.resolves = false;
        const MeasurementResult result = RunMeasurement("nowhere.test", 2, {}, Over(net));
        EXPECT_EQ(result.lines.back().text, "Cannot measure available bandwidth");
        EXPECT_TRUE(net.sent.empty());
    }
    CScriptedNetwork net;
    ScriptedPath path(net, 10000, 10000);
    MeasurementOptions options = Over(net);
    options.measureCapacity = false;
    const MeasurementResult result = RunMeasurement("target.test", 2, {}, options);
    EXPECT_TRUE(StartsWith(result.lines.back().text, "Available bandwidth is: "));
    EXPECT_EQ(net.sent.size(), 4u);
}

// Close and Esc stop the worker: a phase under way ends at its next step, long before its
// budget, and the worker's window still learns that it ended.
TEST(CapacityPhase, StoppingTheWorkerEndsThePhaseAtOnce)
{
    CScriptedNetwork net;
    ScriptedPath path(net, 10000, 10000);
    CMessageQueue window;
    CMeasurementLog log;
    MeasurementResult result;
    CPingThread worker(net.Environment());
    StartMeasurement(worker, 1, "target.test", window.GetSafeHwnd(), log);
    ASSERT_TRUE(CollectUntilDone(window, &result, 10000));
    ASSERT_TRUE(TakeRunCompletion() == false && CollectUntilDone(window, &result, 10000));
    ASSERT_TRUE(TakeRunCompletion());
    EstimateBandwidth(window.GetSafeHwnd(), log);

    const size_t sentByTheRuns = net.sent.size();
    std::atomic<int> waits{0};
    const auto wait = net.onSelect;
    net.onSelect = [&]
    {
        wait();
        if (++waits == 3)
            worker.Stop();
    };
    ASSERT_TRUE(StartCapacityPhase(worker, window.GetSafeHwnd(), log));
    ASSERT_TRUE(CollectUntilDone(window, &result, 10000));
    const CapacityRunResult phase = log.Snapshot().pathCapacity;
    EXPECT_EQ(phase.stop, StopReason::Stopped);
    EXPECT_LE(net.sent.size() - sentByTheRuns, 3u * MAX_GROUP_PACKETS);
}

// The size difference beside the pairs, where the runs were quiet: lower beyond twice both
// intervals means several slow links, higher means a faster other direction, which follows
// from the two. Runs whose probes scattered say nothing, however far apart the two lie.
TEST(CompareSizes, TellsSeveralSlowLinksFromAFasterOtherDirection)
{
    struct Case
    {
        double sizesKbps;
        double sizesSpread; // percent; -1 unknown
        double pairsKbps;
        double pairsSpread;
        SizeComparison::Verdict verdict;
        double otherKbps;
        double scatter = 1; // percent of the difference
    };
    const Case cases[] = {
        {10000, 2, 10100, 1, SizeComparison::Agree, 0},
        {7700, 2, 10000, 1, SizeComparison::SeveralSlowLinks, 0},
        {7700, 40, 10000, 1, SizeComparison::Agree, 0},  // the sizes' interval reaches
        {7700, -1, 10000, 1, SizeComparison::Agree, 0},  // no interval, no claim
        {8900, 4, 10000, 2.5, SizeComparison::Agree, 0}, // clear of both, not of twice both
        {1778, 1, 1000, 1, SizeComparison::FasterOtherDirection, 8000},
        {2100, 1, 1000, 1, SizeComparison::FasterOtherDirection, 0}, // beyond any rate
        // Probes that waited behind other traffic: a busy link half used by others.
        {6000, 1, 10000, 1, SizeComparison::Agree, 0, 40},
        {1778, 1, 1000, 1, SizeComparison::Agree, 0, 6},
        // At 50 Mbit/s 5 % of the 320 us difference is below what the stamps resolve.
        {50000, 2, 100000, 1, SizeComparison::SeveralSlowLinks, 0, 15},
        // Quiet and clear of the intervals, but the minima only 80 us off the pairs' 1.6 ms:
        // no more than a minimum of each size may be off on its own.
        {9530, 0.5, 10000, 0.05, SizeComparison::Agree, 0},
        // A difference of 208 us against 160: too few resolutions to say anything.
        {77000, 2, 100000, 1, SizeComparison::Agree, 0, 15},
    };
    for (const Case& c : cases)
    {
        CapacityEstimate sizes;
        sizes.kind = CapacityEstimate::Measured;
        sizes.kbps = c.sizesKbps;
        sizes.spreadPercent = c.sizesSpread;
        sizes.scatterPercent = c.scatter;
        DispersionEstimate pairs;
        pairs.valid = true;
        pairs.claim = CapacityClaim::Figure;
        pairs.kbps = c.pairsKbps;
        pairs.halfWidthPercent = c.pairsSpread;
        const SizeComparison comparison = CompareSizes(sizes, pairs);
        SCOPED_TRACE(std::to_string(c.sizesKbps) + " beside " + std::to_string(c.pairsKbps));
        EXPECT_EQ(comparison.verdict, c.verdict);
        EXPECT_NEAR(comparison.otherDirectionKbps, c.otherKbps, c.otherKbps * 0.01);
    }
}

// A send of the phase that fails is said in its own line before the capacity line, as the
// runs say theirs.
TEST(CapacityPhase, FailedSendsShowTheirLinesBeforeTheCapacityLine)
{
    CScriptedNetwork net;
    ScriptedPath path(net, 10000, 10000);
    net.sendErrors = {0, 0, WSAEHOSTUNREACH};
    const MeasurementResult result = RunMeasurement("target.test", 1, {}, Over(net));

    ASSERT_TRUE(result.finished);
    ASSERT_GE(result.lines.size(), 7u);
    EXPECT_TRUE(StartsWith(result.lines[4].text, "Available bandwidth is: ") ||
                result.lines[4].text == "Cannot measure available bandwidth");
    EXPECT_EQ(result.lines[5].text, "sendto() - WSAError: 10065");
    EXPECT_EQ(result.lines[5].icon, ICON_ERROR);
    EXPECT_TRUE(StartsWith(result.lines[6].text, CAPACITY_LINE_PREFIX)) << result.lines[6].text;
}

// At 1 Mbit/s with 2 ms of jitter the pairs are too noisy to stop and the run moves to bulks
// of 32, which take most of a second each: the phase's 2 s end after a bulk or two, too few
// for a claim of their own. What the pairs said stands then, and it holds the rate.
TEST(CapacityPhase, ABudgetThatEndsInTheFirstBulksKeepsWhatThePairsSaid)
{
    CScriptedNetwork net;
    ScriptedPath path(net, 1000, 1000);
    path.JitterUpTo(1999, 7);
    CCapacityMode mode(net.Environment());
    const CapacityRunResult run = mode.Run("target.test", CapacityPhaseOptions(AF_UNSPEC));

    ASSERT_NE(run.estimate.claim, CapacityClaim::NoFigure) << CapacityModeLine(run);
    EXPECT_LE(run.estimate.lowKbps, 1000);
    EXPECT_TRUE(run.estimate.claim == CapacityClaim::LowerBound || run.estimate.highKbps >= 1000)
        << CapacityModeLine(run);
}

// One group is in flight at a time: on a path of 450 ms each way two seconds held two groups
// and the line said "nothing measured". The budget follows the runs' round trip.
TEST(CapacityPhase, ALongRoundTripGetsTimeForEnoughGroups)
{
    CScriptedNetwork net;
    ScriptedPath path(net, 1000, 1000, 900000);
    const MeasurementResult result = RunMeasurement("target.test", 2, {}, Over(net));
    ASSERT_TRUE(result.finished);
    const MeasurementReport& report = result.report;
    EXPECT_NEAR(report.capacityBudgetSeconds, CAPACITY_PHASE_ROUND_TRIPS * 0.9, 0.2);
    EXPECT_NE(report.pathCapacity.estimate.claim, CapacityClaim::NoFigure)
        << StatusText(report, report.events.back());
    EXPECT_LE(report.pathCapacity.elapsedMs, report.capacityBudgetSeconds * 1000 + 1000);
}

TEST(CapacityPhase, TheBudgetIsTwoSecondsOrEightRoundTrips)
{
    EXPECT_EQ(CapacityPhaseSeconds(0), CAPACITY_PHASE_SECONDS);
    EXPECT_EQ(CapacityPhaseSeconds(20), CAPACITY_PHASE_SECONDS);
    EXPECT_DOUBLE_EQ(CapacityPhaseSeconds(900), 7.2);
}

// A router that drops datagrams over 1280 bytes and says nothing: the runs' large probes come
// back, full-size groups never do. The phase shrinks its groups below the silence, measures,
// and says why.
TEST(CapacityPhase, GroupsShrinkBelowAPathThatDropsLargeDatagramsSilently)
{
    CScriptedNetwork net;
    ScriptedPath path(net, 10000, 10000);
    path.farMtu = 1280;
    path.blackHole = true;
    const MeasurementResult result = RunMeasurement("target.test", 2, {}, Over(net));
    ASSERT_TRUE(result.finished);
    const CapacityRunResult& phase = result.report.pathCapacity;
    EXPECT_LE(phase.groupDatagramBytes, 1280);
    EXPECT_GE(phase.groupDatagramBytes, 1065) << "never below the runs' answered size";
    EXPECT_GT(phase.unansweredDatagramBytes, 1280);
    ASSERT_EQ(phase.estimate.claim, CapacityClaim::Figure)
        << StatusText(result.report, result.report.events.back());
    EXPECT_NEAR(phase.estimate.kbps, 10000, 500);
    bool said = false;
    for (const StatusLine& line : result.lines)
        said = said || StartsWith(line.text, "Datagrams of ");
    EXPECT_TRUE(said) << "a note says the large datagrams went unanswered";
}
