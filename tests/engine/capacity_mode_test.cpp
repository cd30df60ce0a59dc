// The capacity mode: group dispersion and the delay-sum filter, the stop rule, rate-limit
// detection, the size sweep, whole runs over a scripted path, and the JSON it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "engine/PING.h"
#include "engine/capacity_mode.h"
#include "engine/report_json.h"
#include "tests/support/case_name.h"
#include "tests/support/json_reader.h"
#include "tests/support/scripted_network.h"

namespace
{
using case_printing::operator<<;

constexpr int FRAME = 1500; // bytes of a group probe's datagram
const int PAIRS_TO_STOP = MinGroupsToStop(2);

// A table of cases whose tests are named after the cases.
template <typename Case> class CaseTable : public ::testing::TestWithParam<Case>
{
};
constexpr auto CASE_NAME = [](const auto& info) { return std::string(info.param.name); };

// A pair whose first reply came rttMicros after both left and the second dispersion later.
GroupTiming Pair(std::int64_t rttMicros, std::int64_t dispersion)
{
    GroupTiming group;
    group.datagramBytes = FRAME;
    group.sendMicros = {0, 0};
    group.receiveMicros = {rttMicros, rttMicros + dispersion};
    return group;
}

std::vector<GroupTiming> Repeat(int count, const std::function<GroupTiming(int)>& make)
{
    std::vector<GroupTiming> groups;
    for (int i = 0; i < count; ++i)
        groups.push_back(make(i));
    return groups;
}

std::vector<GroupTiming> Join(std::vector<std::vector<GroupTiming>> parts)
{
    std::vector<GroupTiming> all;
    for (auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// 1500 bytes every 1200 us: 10 Mbit/s, 20 ms round trip.
GroupTiming Clean(int)
{
    return Pair(20000, 1200);
}
// Cross traffic between the two packets: the second one waits longer.
GroupTiming Stretched(int i)
{
    return Pair(20000, 1200 + 300 + 50 * i);
}
// The first packet held up behind the bottleneck, the second catches up.
GroupTiming Squeezed(int i)
{
    return Pair(20000 + 400 + 20 * i, 1200 - 400 - 10 * i);
}

struct FilterCase
{
    const char* name;
    std::vector<GroupTiming> groups;
    int kept;
};

std::vector<FilterCase> FilterCases()
{
    return {
        {"clean_only", Repeat(10, Clean), 3},
        {"stretched_majority", Join({Repeat(17, Stretched), Repeat(3, Clean)}), 3},
        {"squeezed_majority", Join({Repeat(3, Clean), Repeat(17, Squeezed)}), 3},
        {"mixed_forty", Join({Repeat(22, Stretched), Repeat(4, Clean), Repeat(14, Squeezed)}), 4},
    };
}

using DispersionFilterTable = CaseTable<FilterCase>;

TEST_P(DispersionFilterTable, KeepsTheCleanGroups)
{
    const FilterCase& c = GetParam();
    CDispersionFilter filter;
    std::vector<double> all;
    for (const GroupTiming& group : c.groups)
    {
        filter.Add(group);
        all.push_back(group.Kbps());
    }
    const DispersionEstimate estimate = filter.Estimate();
    ASSERT_TRUE(estimate.valid);
    EXPECT_EQ(estimate.groups, static_cast<int>(c.groups.size()));
    EXPECT_EQ(estimate.kept, c.kept);
    EXPECT_EQ(estimate.groupPackets, 2);
    EXPECT_NEAR(estimate.kbps, 10000, 1e-6);
    EXPECT_GE(estimate.halfWidthPercent, 0);
    EXPECT_LT(estimate.halfWidthPercent, 1);
}

INSTANTIATE_TEST_SUITE_P(Groups, DispersionFilterTable, ::testing::ValuesIn(FilterCases()),
                         CASE_NAME);

TEST(DispersionFilter, TheMixedGroupsAloneWouldMisleadTheMedian)
{
    // Guards the table above: without the filter its dirty cases give another figure.
    for (const FilterCase& c : FilterCases())
    {
        if (std::string(c.name) == "clean_only")
            continue;
        std::vector<double> rates;
        for (const GroupTiming& group : c.groups)
            rates.push_back(group.Kbps());
        std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
        EXPECT_GT(std::abs(rates[rates.size() / 2] - 10000), 500) << c.name;
    }
}

TEST(DispersionFilter, OneOutlierAmongTheKeptDoesNotWidenTheInterval)
{
    CDispersionFilter filter;
    for (int i = 0; i < 4; ++i)
        filter.Add(Pair(20000 + i, 1200 + i % 2)); // 1200 or 1201 us
    filter.Add(Pair(19600, 1800)); // the smallest delay sum, but a stall between its replies
    for (int i = 0; i < 30; ++i)
        filter.Add(Stretched(i));
    const DispersionEstimate estimate = filter.Estimate();
    EXPECT_EQ(estimate.kept, 4);
    EXPECT_NEAR(estimate.kbps, 10000, 10);
    // What the stamps resolve alone: 10 us of 1200, over the root of the four kept.
    EXPECT_LT(estimate.halfWidthPercent, 0.45);
}

TEST(DispersionFilter, ThreeKeptGroupsMustAllAgree)
{
    // Two pairs that agree by chance and a third far off: jitter, not a precise figure.
    CDispersionFilter filter;
    filter.Add(Pair(20000, 1200));
    filter.Add(Pair(20001, 1201));
    filter.Add(Pair(20002, 1800));
    const DispersionEstimate estimate = filter.Estimate();
    ASSERT_EQ(estimate.kept, 3);
    EXPECT_NEAR(estimate.kbps, 9992, 1);
    EXPECT_GT(estimate.halfWidthPercent, CDispersionFilter::NOISY_PERCENT);

    CDispersionFilter agreeing;
    for (int i = 0; i < 3; ++i)
        agreeing.Add(Pair(20000 + i, 1200 + i % 2));
    EXPECT_LT(agreeing.Estimate().halfWidthPercent, 0.5) << "10 us of 1200 over the root of 3";
}

TEST(DispersionFilter, OneStretchedPairAmongThreeKeptHoldsTheStopButNotThePairs)
{
    // Cross traffic: a pair stretched by one packet has the smallest delay sum of all.
    CDispersionFilter filter;
    filter.Add(Pair(19900, 2400));
    filter.Add(Pair(19990, 1200));
    filter.Add(Pair(19991, 1200));
    for (int i = 3; i < CDispersionFilter::NOISY_AFTER_GROUPS; ++i)
        filter.Add(Stretched(i));
    const DispersionEstimate estimate = filter.Estimate();
    ASSERT_EQ(estimate.kept, 3);
    EXPECT_NEAR(estimate.kbps, 10000, 1e-6);
    EXPECT_GT(estimate.halfWidthPercent, CapacityOptions().targetPercent);
    EXPECT_EQ(filter.SuggestedGroupPackets(), 2) << "bulks would take the cross traffic in";
}

TEST(DispersionFilter, IgnoresIncompleteGroupsAndRestartsOnAnotherSize)
{
    CDispersionFilter filter;
    GroupTiming lost = Pair(20000, 1200);
    lost.receiveMicros[1] = -1;
    filter.Add(lost);
    EXPECT_FALSE(filter.Estimate().valid);

    for (int i = 0; i < 5; ++i)
        filter.Add(Pair(20000, 2400)); // 5 Mbit/s
    GroupTiming bulk;
    bulk.datagramBytes = FRAME;
    bulk.sendMicros = {0, 0, 0, 0};
    bulk.receiveMicros = {20000, 20120, 20240, 20360}; // 3 gaps of 120 us: 100 Mbit/s
    filter.Add(bulk);
    DispersionEstimate estimate = filter.Estimate();
    EXPECT_EQ(estimate.groups, 1);
    EXPECT_EQ(estimate.groupPackets, 4);
    EXPECT_EQ(estimate.claim, CapacityClaim::NoFigure) << "one group is no figure";
    EXPECT_FALSE(estimate.valid);
    EXPECT_LT(estimate.halfWidthPercent, 0);
    filter.Add(bulk);
    EXPECT_EQ(filter.Estimate().claim, CapacityClaim::NoFigure) << "nor are two";
    filter.Add(bulk);
    estimate = filter.Estimate();
    EXPECT_EQ(estimate.claim, CapacityClaim::Figure);
    EXPECT_NEAR(estimate.kbps, 100000, 1e-6);
    EXPECT_GT(estimate.halfWidthPercent, 0) << "never a zero interval";
}

TEST(GroupTiming, DispersionSpansReorderedRepliesAndDelaySumAddsRoundTrips)
{
    GroupTiming group;
    group.datagramBytes = FRAME;
    group.sendMicros = {100, 110, 120};
    group.receiveMicros = {5000, 7400, 6200};
    EXPECT_TRUE(group.Complete());
    EXPECT_EQ(group.Dispersion(), 2400);
    EXPECT_EQ(group.DelaySum(), 4900 + 7290 + 6080);
    // In send order the replies after the first came reversed: a delay each met on its own,
    // not a rate. Sorted, they would read 10 Mbit/s for any far host's spread of delays.
    EXPECT_NEAR(group.SpacingMicros(), -1200, 1e-9);
    EXPECT_EQ(group.Kbps(), 0);
    EXPECT_NEAR(group.SendSpacingMicros(), 10, 1e-9);
    EXPECT_NEAR(Pair(20000, -300).SpacingMicros(), -300, 1e-9);
    group.receiveMicros = {5000, 5000, 5000};
    EXPECT_EQ(group.Kbps(), 0) << "no spacing gives no rate, not infinity";
}

TEST(GroupTiming, BulkSpacingFromALineThroughTheArrivalsAfterTheFirst)
{
    GroupTiming bulk;
    bulk.datagramBytes = FRAME;
    bulk.sendMicros.assign(9, 0);
    // 1200 us apart, the first one handed on 30 us late: the ends alone say 1196 us.
    for (int i = 0; i < 9; ++i)
        bulk.receiveMicros.push_back(20000 + 1200 * i + (i == 0 ? 30 : 0));
    EXPECT_NEAR(bulk.SpacingMicros(), 1200, 1e-9);
    EXPECT_NEAR(bulk.Kbps(), 10000, 1e-6);

    // The second-to-last one 400 us late: the ends would not see it, the line takes a part.
    GroupTiming jittered = bulk;
    jittered.receiveMicros[0] = 20000;
    jittered.receiveMicros[7] += 400;
    EXPECT_GT(jittered.SpacingMicros(), 1200);
    EXPECT_LT(jittered.SpacingMicros(), 1200 + 400.0 / 7);

    // A pair is its dispersion.
    EXPECT_NEAR(Pair(20000, 240).SpacingMicros(), 240, 1e-9);
}

TEST(DispersionFilter, JitteredGroupsAskForLongerOnes)
{
    CDispersionFilter jittered;
    CDispersionFilter clean;
    for (int i = 0; i < CDispersionFilter::NOISY_AFTER_GROUPS; ++i)
    {
        // The same delay sum, spacings 300 us apart: no group is cleaner than another.
        const std::int64_t off = (i % 3 - 1) * 300;
        jittered.Add(Pair(20000 - off / 2, 1200 + off));
        clean.Add(Pair(20000 + 10 * i, 1200));
        if (i + 1 < CDispersionFilter::NOISY_AFTER_GROUPS)
        {
            EXPECT_EQ(jittered.SuggestedGroupPackets(), 2) << "judged after enough groups";
        }
    }
    EXPECT_GT(jittered.Estimate().halfWidthPercent, CDispersionFilter::NOISY_PERCENT);
    EXPECT_EQ(jittered.SuggestedGroupPackets(), MAX_GROUP_PACKETS);
    EXPECT_EQ(clean.SuggestedGroupPackets(), 2);
}

// A bulk of packets 1200 us apart (10 Mbit/s) whose replies each met jitter from 0 to
// jitterMicros, drawn from seed; jitter never reorders them.
GroupTiming JitteredBulk(int packets, std::int64_t jitterMicros, std::uint32_t& seed)
{
    GroupTiming bulk;
    bulk.datagramBytes = FRAME;
    bulk.sendMicros.assign(static_cast<size_t>(packets), 0);
    std::int64_t previous = 0;
    for (int i = 0; i < packets; ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        const std::int64_t jitter = static_cast<std::int64_t>(seed >> 8) % (jitterMicros + 1);
        previous = std::max(previous, 20000 + 1200 * i + jitter);
        bulk.receiveMicros.push_back(previous);
    }
    return bulk;
}

TEST(DispersionFilter, LongerGroupsKeepALargerShare)
{
    struct
    {
        int groupPackets;
        int groups;
        int kept;
    } const cases[] = {
        {2, 20, CDispersionFilter::MIN_KEPT}, // few pairs keep the minimum
        {2, 40, 4},                           // pairs a tenth
        {3, 20, 4},                           // bulks of three a fifth
        {5, 20, 8},                           // bulks of five two fifths
        {MAX_GROUP_PACKETS, 10, 5},           // long bulks half
        {MAX_GROUP_PACKETS, 31, 16},          // and never more
    };
    for (const auto& c : cases)
    {
        CDispersionFilter filter;
        std::uint32_t seed = 7;
        for (int i = 0; i < c.groups; ++i)
            filter.Add(JitteredBulk(c.groupPackets, 300, seed));
        const DispersionEstimate estimate = filter.Estimate();
        EXPECT_EQ(estimate.groupPackets, c.groupPackets);
        EXPECT_EQ(estimate.kept, c.kept) << c.groups << " groups of " << c.groupPackets;
    }
}

TEST(DispersionFilter, JitteredBulksNarrowTheIntervalAsTheyCome)
{
    // 2 ms of jitter against 1.2 ms gaps: every bulk's fitted spacing is off a little, the
    // delay sums tell no bulk cleaner than another. More bulks must count as they come.
    CDispersionFilter filter;
    std::uint32_t seed = 11;
    std::vector<double> widths;
    for (int i = 1; i <= 30; ++i)
    {
        filter.Add(JitteredBulk(MAX_GROUP_PACKETS, 2000, seed));
        if (i % 10 == 0)
            widths.push_back(filter.Estimate().halfWidthPercent);
    }
    const DispersionEstimate estimate = filter.Estimate();
    EXPECT_EQ(estimate.kept, 15);
    EXPECT_NEAR(estimate.kbps, 10000, 10000 * 0.03);
    ASSERT_EQ(widths.size(), 3u);
    EXPECT_LT(widths[2], widths[0]);
}

TEST(StopRule, CountsGroupsInGapsWithAFloorForBulks)
{
    EXPECT_EQ(MinGroupsToStop(2), MIN_GAPS_TO_STOP);
    EXPECT_EQ(MinGroupsToStop(3), MIN_GAPS_TO_STOP / 2);
    EXPECT_EQ(MinGroupsToStop(5), MIN_BULKS_TO_STOP);
    EXPECT_EQ(MinGroupsToStop(MAX_GROUP_PACKETS), MIN_BULKS_TO_STOP);
}

struct GroupSizeCase
{
    const char* name;
    std::int64_t gapMicros; // between neighbouring replies
    bool kernel;
    int suggested;
};

using GroupSizeTable = CaseTable<GroupSizeCase>;

TEST_P(GroupSizeTable, GrowsGroupsUntilTheyCanBeTimed)
{
    const GroupSizeCase& c = GetParam();
    CDispersionFilter filter;
    for (int i = 0; i < CDispersionFilter::MIN_KEPT; ++i)
    {
        EXPECT_EQ(filter.SuggestedGroupPackets(), 2) << "too few groups to judge";
        GroupTiming pair = Pair(20000, c.gapMicros);
        pair.kernelReceive = c.kernel;
        filter.Add(pair);
    }
    EXPECT_EQ(filter.SuggestedGroupPackets(), c.suggested);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, GroupSizeTable,
    ::testing::Values(GroupSizeCase{"ten_mbit_kernel", 1200, true, 2},
                      GroupSizeCase{"twenty_mbit_kernel", 600, true, 2},
                      GroupSizeCase{"fifty_mbit_kernel", 240, true, 3},
                      GroupSizeCase{"hundred_mbit_kernel", 120, true, 5},
                      GroupSizeCase{"half_gigabit_kernel", 24, true, 18},
                      GroupSizeCase{"gigabit_kernel", 12, true, MAX_GROUP_PACKETS},
                      GroupSizeCase{"unresolved", 0, true, MAX_GROUP_PACKETS},
                      GroupSizeCase{"ten_mbit_user_space", 1200, false, 5},
                      GroupSizeCase{"hundred_mbit_user_space", 120, false, MAX_GROUP_PACKETS}),
    CASE_NAME);

struct StopCase
{
    const char* name;
    bool valid;
    int groupPackets;
    int groups;
    double halfWidth;
    int probesSent;
    int nextPackets;
    DWORD elapsedMs;
    StopReason expected;
    CapacityClaim claim = CapacityClaim::Figure; // of a valid estimate
};

using StopRuleTable = CaseTable<StopCase>;

TEST_P(StopRuleTable, Decides)
{
    const StopCase& c = GetParam();
    DispersionEstimate estimate;
    estimate.valid = c.valid;
    estimate.claim = c.valid ? c.claim : CapacityClaim::NoFigure;
    estimate.kbps = c.valid ? 10000 : 0;
    estimate.groupPackets = c.groupPackets;
    estimate.groups = c.groups;
    estimate.halfWidthPercent = c.halfWidth;
    CapacityOptions options; // 10 s, 1000 probes, 2 %
    EXPECT_EQ(CheckStop(estimate, c.probesSent, c.nextPackets, c.elapsedMs, options), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopRuleTable,
    ::testing::Values(
        StopCase{"nothing_yet", false, 2, 0, -1, 0, 2, 0, StopReason::None},
        StopCase{"narrow_enough", true, 2, PAIRS_TO_STOP, 1.9, 50, 2, 300, StopReason::Precise},
        StopCase{"exactly_two_percent", true, 2, PAIRS_TO_STOP + 2, 2.0, 60, 2, 300,
                 StopReason::Precise},
        StopCase{"too_wide", true, 2, 40, 2.1, 100, 2, 900, StopReason::None},
        StopCase{"narrow_but_too_few_groups", true, 2, PAIRS_TO_STOP - 1, 0.1, 48, 2, 200,
                 StopReason::None},
        StopCase{"no_interval_yet", true, 2, PAIRS_TO_STOP + 2, -1, 60, 2, 200, StopReason::None},
        StopCase{"time_budget", true, 2, 40, 5, 100, 2, 10000, StopReason::TimeBudget},
        StopCase{"last_pair_fits", true, 2, 40, 5, 998, 2, 5000, StopReason::None},
        StopCase{"next_bulk_would_exceed", true, 2, 40, 5, 990, 18, 5000, StopReason::ProbeBudget},
        StopCase{"precise_wins_at_the_budget", true, 2, 40, 1, 1000, 2, 10000, StopReason::Precise},
        // Longer groups count in gaps: ten bulks of 32 or of 3, but never fewer than ten.
        StopCase{"ten_long_bulks", true, MAX_GROUP_PACKETS, MIN_BULKS_TO_STOP, 1.9, 360, 32, 900,
                 StopReason::Precise},
        StopCase{"nine_long_bulks", true, MAX_GROUP_PACKETS, MIN_BULKS_TO_STOP - 1, 0.5, 330, 32,
                 900, StopReason::None},
        StopCase{"ten_bulks_of_three", true, 3, MIN_GAPS_TO_STOP / 2, 1.0, 60, 3, 300,
                 StopReason::Precise},
        StopCase{"nine_bulks_of_three", true, 3, MIN_GAPS_TO_STOP / 2 - 1, 1.0, 57, 3, 300,
                 StopReason::None},
        // A lower bound is no precise figure, however narrow its spacings lie.
        StopCase{"lower_bound_goes_on", true, MAX_GROUP_PACKETS, 30, 0.1, 960, 32, 900,
                 StopReason::None, CapacityClaim::LowerBound},
        StopCase{"unsteady_goes_on", true, 2, 40, 1.0, 80, 2, 900, StopReason::None,
                 CapacityClaim::Unsteady}),
    CASE_NAME);

struct RateLimitCase
{
    const char* name;
    std::function<double(DWORD pauseMs)> loss; // share of replies lost at a pace
    bool limited;
    DWORD pauseMs;
};

using RateLimitTable = CaseTable<RateLimitCase>;

TEST_P(RateLimitTable, SlowsDownAndTellsLimitsFromLoss)
{
    const RateLimitCase& c = GetParam();
    CRateLimitDetector detector;
    for (int window = 0; window < 20; ++window)
    {
        // Single probes: where in a group the losses fall is for another test.
        const int sent = CRateLimitDetector::WINDOW_PROBES;
        const int answered =
            sent - static_cast<int>(std::lround(sent * c.loss(detector.PauseMs())));
        for (int probe = 0; probe < sent; ++probe)
            detector.Record({probe < answered});
    }
    EXPECT_EQ(detector.Limited(), c.limited);
    EXPECT_EQ(detector.PauseMs(), c.pauseMs);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RateLimitTable,
    ::testing::Values(RateLimitCase{"clean", [](DWORD) { return 0.0; }, false, 0},
                      RateLimitCase{"light_loss_is_left_alone", [](DWORD) { return 0.05; }, false,
                                    0},
                      RateLimitCase{"limiter_satisfied_at_twenty_ms",
                                    [](DWORD p) { return p < 20 ? 0.5 : 0.0; }, true, 20},
                      RateLimitCase{"limiter_needs_eighty_ms",
                                    [](DWORD p) { return p < 80 ? 0.4 : 0.0; }, true, 80},
                      RateLimitCase{"losses_at_every_rate", [](DWORD) { return 0.3; }, false, 0},
                      RateLimitCase{"eased_but_still_lossy_path",
                                    [](DWORD p) { return p < 20 ? 0.6 : 0.2; }, true, 20}),
    CASE_NAME);

struct PositionCase
{
    const char* name;
    // Whether the first and the second request of pair number i are lost.
    std::function<bool(int pair)> loseFirst;
    std::function<bool(int pair)> loseSecond;
    bool backToBack;
};

using PositionTable = CaseTable<PositionCase>;

// Pairs whose losses do not depend on the pace: only a host that answers the first request
// and leaves the one behind it is named.
TEST_P(PositionTable, TellsBackToBackLimitsFromLossesAnywhere)
{
    const PositionCase& c = GetParam();
    CRateLimitDetector detector;
    for (int pair = 0; pair < 200; ++pair)
        detector.Record({!c.loseFirst(pair), !c.loseSecond(pair)});
    EXPECT_EQ(detector.BackToBackUnanswered(), c.backToBack);
    EXPECT_FALSE(detector.Limited());
    EXPECT_EQ(detector.PauseMs(), 0u) << "no pace helped";
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, PositionTable,
    ::testing::Values(PositionCase{"second_never_answered", [](int) { return false; },
                                   [](int) { return true; }, true},
                      PositionCase{"one_second_in_three_lost", [](int) { return false; },
                                   [](int p) { return p % 3 == 0; }, true},
                      PositionCase{"a_third_of_either_lost", [](int p) { return p % 3 == 1; },
                                   [](int p) { return p % 3 == 2; }, false},
                      PositionCase{"second_loses_somewhat_more", [](int p) { return p % 5 == 0; },
                                   [](int p) { return p % 10 < 3; }, false},
                      PositionCase{"rare_losses_behind", [](int) { return false; },
                                   [](int p) { return p % 20 == 0; }, false}),
    CASE_NAME);

// Minimum round trips on a symmetric 10 Mbit/s path: each byte crosses twice, 1.6 us.
std::vector<SweepPoint> SweepLine(std::int64_t noise)
{
    std::vector<SweepPoint> points;
    for (int size = 0; size < SWEEP_SIZES; ++size)
    {
        const int bytes = SWEEP_DATAGRAM_BYTES[size];
        const std::int64_t wobble = size % 2 == 0 ? noise : -noise;
        points.push_back({bytes, 20000 + bytes * 16 / 10 + wobble});
    }
    return points;
}

TEST(SizeSweep, FitsTheSlopeAndWidensWithScatter)
{
    const SweepEstimate exact = FitSweep(SweepLine(0));
    ASSERT_TRUE(exact.valid);
    EXPECT_EQ(exact.sizes, SWEEP_SIZES);
    EXPECT_NEAR(exact.kbps, 10000, 10);
    EXPECT_LT(exact.halfWidthPercent, 0.1);

    const SweepEstimate scattered = FitSweep(SweepLine(100));
    ASSERT_TRUE(scattered.valid);
    EXPECT_GT(scattered.halfWidthPercent, 3 * exact.halfWidthPercent);

    std::vector<SweepPoint> two = SweepLine(0);
    two.resize(2);
    EXPECT_FALSE(FitSweep(two).valid);
    std::vector<SweepPoint> flat = SweepLine(0);
    for (SweepPoint& point : flat)
        point.minimumMicros = 20000;
    EXPECT_FALSE(FitSweep(flat).valid) << "no slope, no capacity";
}

TEST(SizeSweep, DisagreesOnlyBeyondBothIntervals)
{
    DispersionEstimate groups;
    groups.claim = CapacityClaim::Figure;
    groups.valid = true;
    groups.kbps = 10000;
    groups.halfWidthPercent = 1;
    groups.lowKbps = 9900;
    groups.highKbps = 10100;
    SweepEstimate sweep;
    sweep.valid = true;
    sweep.halfWidthPercent = 2;
    sweep.kbps = 10250; // 250 apart, reach 100 + 205
    EXPECT_FALSE(Disagree(groups, sweep));
    sweep.kbps = 18200; // an asymmetric path: 10 up, 100 down
    EXPECT_TRUE(Disagree(groups, sweep));
    sweep.kbps = 5000;
    EXPECT_TRUE(Disagree(groups, sweep));
    groups.claim = CapacityClaim::LowerBound; // no figure to disagree with
    EXPECT_FALSE(Disagree(groups, sweep));
    groups.claim = CapacityClaim::Figure;
    sweep.valid = false;
    EXPECT_FALSE(Disagree(groups, sweep));
}

CapacityOptions WithoutSweep()
{
    CapacityOptions options;
    options.sweep = false;
    return options;
}

TEST(CapacityRun, PairsOnACleanPathStopAsSoonAsPrecise)
{
    CScriptedNetwork network;
    ScriptedPath path(network, 10000, 10000);
    CCapacityMode mode(network.Environment());
    std::vector<int> progress;
    const CapacityRunResult result =
        mode.Run("far.test", WithoutSweep(),
                 [&](const CapacityProgress& p) { progress.push_back(p.probesSent); });

    ASSERT_TRUE(result.Measured());
    EXPECT_EQ(result.stop, StopReason::Precise);
    EXPECT_EQ(result.address, "198.18.0.2");
    EXPECT_NEAR(result.estimate.kbps, 10000, 1);
    EXPECT_EQ(result.estimate.groupPackets, 2);
    EXPECT_EQ(result.estimate.groups, PAIRS_TO_STOP);
    EXPECT_EQ(result.Sent(), 2 * PAIRS_TO_STOP);
    EXPECT_EQ(result.Answered(), result.Sent());
    ASSERT_EQ(network.sent.size(), static_cast<size_t>(result.Sent()));
    EXPECT_EQ(progress.size(), static_cast<size_t>(PAIRS_TO_STOP));
    EXPECT_EQ(progress.back(), result.Sent());
    EXPECT_EQ(network.closes, 1);
    EXPECT_TRUE(network.sleeps.empty()) << "no pause on a path without losses";

    // One identifier for the run, sequence numbers one after another, full frames.
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    std::memcpy(&identifier, network.sent[0].data() + 4, 2);
    std::memcpy(&sequence, network.sent[0].data() + 6, 2);
    for (size_t i = 0; i < network.sent.size(); ++i)
    {
        std::uint16_t id = 0;
        std::uint16_t seq = 0;
        std::memcpy(&id, network.sent[i].data() + 4, 2);
        std::memcpy(&seq, network.sent[i].data() + 6, 2);
        EXPECT_EQ(id, identifier);
        EXPECT_EQ(seq, static_cast<std::uint16_t>(sequence + i));
        EXPECT_EQ(network.sent[i].size(), static_cast<size_t>(13 + GroupDataBytes(AF_INET)));
        EXPECT_EQ(Checksum(network.sent[i].data(), static_cast<int>(network.sent[i].size())), 0);
    }
    // The first reply of each pair crosses both bottlenecks, the second follows 1.2 ms later.
    EXPECT_EQ(result.probes[0].roundTripMicros, 20000 + 2 * 1200);
    EXPECT_EQ(result.probes[1].roundTripMicros, 20000 + 3 * 1200);
    EXPECT_EQ(result.probes[1].ttl, 61);
    EXPECT_EQ(result.probes[1].group, 0);
    EXPECT_EQ(result.probes[2].group, 1);
    EXPECT_TRUE(result.probes[0].kernelTimed);

    const std::string line = CapacityModeLine(result);
    EXPECT_EQ(line.rfind("Path capacity: 10.0 Mbit/s (±", 0), 0u) << line;
    EXPECT_NE(line.find("%), " + std::to_string(2 * PAIRS_TO_STOP) + " probes in 0."),
              std::string::npos)
        << line;
    EXPECT_TRUE(CapacityModeNotes(result).empty());
}

TEST(CapacityRun, FastPathGrowsPairsIntoBulks)
{
    CScriptedNetwork network;
    ScriptedPath path(network, 500000, 500000); // 24 us per frame
    CCapacityMode mode(network.Environment());
    const CapacityRunResult result = mode.Run("far.test", WithoutSweep());
    ASSERT_TRUE(result.Measured());
    EXPECT_EQ(result.estimate.groupPackets, 18);
    EXPECT_NEAR(result.estimate.kbps, 500000, 500000 * 0.02);
    EXPECT_EQ(result.stop, StopReason::Precise);
    EXPECT_EQ(result.probes.back().group - result.probes.front().group + 1,
              CDispersionFilter::MIN_KEPT + MinGroupsToStop(18));
}

// Jitter of up to 2 ms against 1.2 ms gaps: replies that queue behind jittered ones lean each
// bulk's line the same way, by up to its scatter over its span, which no number of bulks
// averages out. The interval keeps that room, holds the rate, and is no "precise" one.
TEST(CapacityRun, JitterMovesPairsToLongBulksWhoseIntervalHoldsTheRate)
{
    CScriptedNetwork network;
    ScriptedPath path(network, 10000, 10000);
    path.JitterUpTo(2000, 5);
    const CapacityRunResult result =
        CCapacityMode(network.Environment()).Run("far.test", CapacityOptions());
    ASSERT_TRUE(result.Measured());
    EXPECT_EQ(result.stop, StopReason::ProbeBudget);
    EXPECT_EQ(result.estimate.claim, CapacityClaim::Figure);
    EXPECT_EQ(result.estimate.groupPackets, MAX_GROUP_PACKETS);
    EXPECT_GT(result.estimate.groups, MinGroupsToStop(MAX_GROUP_PACKETS));
    EXPECT_EQ(result.estimate.kept, (result.estimate.groups + 1) / 2);
    EXPECT_NEAR(result.estimate.kbps, 10000, 10000 * 0.03);
    EXPECT_LE(result.estimate.lowKbps, 10000);
    EXPECT_GE(result.estimate.highKbps, 10000);
    EXPECT_GT(result.estimate.halfWidthPercent, CapacityOptions().targetPercent);
    // Pairs until they showed the jitter, then the bulks alone; the pairs do not count.
    std::map<int, int> groupSizes;
    for (const ModeProbe& probe : result.probes)
        if (probe.group >= 0)
            ++groupSizes[probe.group];
    const int pairs = static_cast<int>(std::count_if(groupSizes.begin(), groupSizes.end(),
                                                     [](const auto& g) { return g.second == 2; }));
    EXPECT_GE(pairs, CDispersionFilter::NOISY_AFTER_GROUPS);
    EXPECT_EQ(static_cast<int>(groupSizes.size()), pairs + result.estimate.groups);
    EXPECT_EQ(groupSizes.rbegin()->second, MAX_GROUP_PACKETS);
}

TEST(CapacityRun, BudgetsEndARunThatNeverGetsPrecise)
{
    {
        CScriptedNetwork network;
        ScriptedPath path(network, 10000, 10000);
        CapacityOptions options = WithoutSweep();
        options.targetPercent = 0;
        options.budgetProbes = 51;
        const CapacityRunResult result =
            CCapacityMode(network.Environment()).Run("far.test", options);
        EXPECT_EQ(result.stop, StopReason::ProbeBudget);
        EXPECT_EQ(result.Sent(), 50) << "the next pair would have made 52";
        EXPECT_TRUE(result.Measured());
    }
    {
        CScriptedNetwork network;
        ScriptedPath path(network, 10000, 10000, 100000); // 100 ms to the far end and back
        CapacityOptions options = WithoutSweep();
        options.targetPercent = 0;
        options.budgetSeconds = 0.5;
        const CapacityRunResult result =
            CCapacityMode(network.Environment()).Run("far.test", options);
        EXPECT_EQ(result.stop, StopReason::TimeBudget);
        EXPECT_GE(result.elapsedMs, 500u);
        EXPECT_LT(result.elapsedMs, 700u) << "no group starts after the budget ran out";
    }
}

// A run with the sweep over a fresh scripted path, ended by the probe budget alone.
CapacityRunResult RunUntilProbeBudget(double upKbps, double downKbps, int budgetProbes)
{
    CScriptedNetwork network;
    ScriptedPath path(network, upKbps, downKbps);
    CapacityOptions options;
    options.targetPercent = 0;
    options.budgetProbes = budgetProbes;
    return CCapacityMode(network.Environment()).Run("far.test", options);
}

TEST(CapacityRun, SweepAgreesOnASymmetricPathAndNotOnAnAsymmetricOne)
{
    {
        const CapacityRunResult result = RunUntilProbeBudget(10000, 10000, 200);
        ASSERT_TRUE(result.sweep.valid);
        EXPECT_EQ(result.sweep.sizes, SWEEP_SIZES);
        EXPECT_NEAR(result.sweep.kbps, 10000, 10000 * 0.01);
        EXPECT_TRUE(CapacityModeNotes(result).empty());
        const auto single = std::count_if(result.probes.begin(), result.probes.end(),
                                          [](const ModeProbe& probe) { return probe.group < 0; });
        EXPECT_GT(single, 10);
    }
    {
        const CapacityRunResult result = RunUntilProbeBudget(10000, 100000, 200);
        EXPECT_NEAR(result.estimate.kbps, 10000, 10) << "the slower direction spaces the pair";
        // 2 / (1/10 + 1/100) Mbit/s
        EXPECT_NEAR(result.sweep.kbps, 18182, 18182 * 0.01);
        const std::vector<std::string> notes = CapacityModeNotes(result);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].rfind("Size sweep disagrees: 18.2 Mbit/s (±", 0), 0u) << notes[0];
    }
}

TEST(CapacityRun, SlowsDownForAHostThatLimitsItsReplies)
{
    CScriptedNetwork network;
    ScriptedPath path(network, 10000, 10000, 2000);
    // The far end answers at most one echo per 10 ms, with a burst of four.
    double tokens = 4;
    DWORD last = network.now;
    path.lose = [&](size_t, DWORD now)
    {
        tokens = std::min(4.0, tokens + (now - last) / 10.0);
        last = now;
        if (tokens < 1)
            return true;
        tokens -= 1;
        return false;
    };
    CapacityOptions options = WithoutSweep();
    options.targetPercent = 0;
    options.budgetProbes = 300;
    const CapacityRunResult result = CCapacityMode(network.Environment()).Run("far.test", options);
    EXPECT_TRUE(result.rateLimited);
    EXPECT_GE(result.pauseMs, CRateLimitDetector::FIRST_PAUSE_MS);
    EXPECT_FALSE(network.sleeps.empty());
    EXPECT_TRUE(result.Measured());
    EXPECT_NEAR(result.estimate.kbps, 10000, 10);
    const std::vector<std::string> notes = CapacityModeNotes(result);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().rfind("Echo replies are rate-limited: slowed to one group every ", 0),
              0u);
}

TEST(CapacityRun, APathThatLosesAtAnyRateKeepsItsPace)
{
    CScriptedNetwork network;
    ScriptedPath path(network, 10000, 10000, 2000);
    path.lose = [](size_t probe, DWORD) { return probe % 4 == 1; };
    CapacityOptions options = WithoutSweep();
    options.targetPercent = 0;
    options.budgetProbes = 400;
    const CapacityRunResult result = CCapacityMode(network.Environment()).Run("far.test", options);
    EXPECT_FALSE(result.rateLimited);
    EXPECT_EQ(result.pauseMs, 0u);
    EXPECT_EQ(result.Sent() - result.Answered(), (result.Sent() + 2) / 4);
    EXPECT_NEAR(result.estimate.kbps, 10000, 10) << "half the pairs are whole";
}

// A seeded generator, so that each case loses the same probes every time.
class CLossDice
{
public:
    explicit CLossDice(std::uint32_t seed) : m_state(seed) {}
    bool Lose(double share)
    {
        m_state = m_state * 1664525u + 1013904223u;
        return (m_state >> 8) % 10000 < share * 10000;
    }

private:
    std::uint32_t m_state;
};

bool HasRateLimitNote(const CapacityRunResult& result)
{
    const std::vector<std::string> notes = CapacityModeNotes(result);
    return std::any_of(notes.begin(), notes.end(),
                       [](const std::string& note)
                       { return note.rfind("Echo replies are rate-limited", 0) == 0; });
}

struct LossCase
{
    const char* name;
    std::uint32_t seed;
    // The share of replies lost at a moment of the scripted clock.
    std::function<double(DWORD nowMs)> share;
};

using LossTable = CaseTable<LossCase>;

// Losses that do not depend on the pace, steady or coming and going with a flood of other
// traffic, are the path's own: slowing down may seem to help for a window by chance, but
// no rate-limit note.
TEST_P(LossTable, LossesThatDoNotFollowThePaceAreNoRateLimit)
{
    const LossCase& c = GetParam();
    CScriptedNetwork network;
    ScriptedPath path(network, 10000, 10000, 2000);
    CLossDice dice(c.seed);
    path.lose = [&](size_t, DWORD now) { return dice.Lose(c.share(now)); };
    CapacityOptions options = WithoutSweep();
    options.targetPercent = 0;
    options.budgetProbes = 1000;
    const CapacityRunResult result = CCapacityMode(network.Environment()).Run("far.test", options);
    EXPECT_FALSE(result.rateLimited) << "slowed to " << result.pauseMs << " ms";
    EXPECT_FALSE(HasRateLimitNote(result));
    EXPECT_EQ(result.pauseMs, 0u);
    EXPECT_TRUE(result.Measured());
}

std::vector<LossCase> LossCases()
{
    std::vector<LossCase> cases;
    static const char* const RANDOM_NAMES[] = {"random_30_a", "random_30_b", "random_30_c",
                                               "random_30_d", "random_30_e", "random_30_f"};
    std::uint32_t seed = 11;
    for (const char* name : RANDOM_NAMES)
        cases.push_back({name, seed++, [](DWORD) { return 0.3; }});
    // A flood that fills the link for a while and then stops: most replies are lost in its
    // bursts, none between them.
    static const char* const FLOOD_NAMES[] = {"flood_bursts_a", "flood_bursts_b", "flood_bursts_c",
                                              "flood_bursts_d"};
    for (const char* name : FLOOD_NAMES)
        cases.push_back({name, seed++, [](DWORD now) { return now / 700 % 2 == 0 ? 0.6 : 0.0; }});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, LossTable, ::testing::ValuesIn(LossCases()), CASE_NAME);

TEST(CapacityRun, AHostThatAnswersOnlyRequestsApartIsNamed)
{
    // The far end answers a request only 5 ms or more after the last one it answered: the
    // first of each group, never the one behind it.
    CScriptedNetwork network;
    ScriptedPath path(network, 10000, 10000, 2000);
    bool answeredAny = false;
    DWORD lastAnswered = 0;
    path.lose = [&](size_t, DWORD now)
    {
        if (answeredAny && now - lastAnswered < 5)
            return true;
        answeredAny = true;
        lastAnswered = now;
        return false;
    };
    CapacityOptions options;
    options.targetPercent = 0;
    options.budgetProbes = 200;
    const CapacityRunResult result = CCapacityMode(network.Environment()).Run("far.test", options);
    EXPECT_FALSE(result.Measured()) << "no group is ever answered whole";
    EXPECT_GT(result.Answered(), result.Sent() / 3);
    EXPECT_TRUE(result.backToBackUnanswered);
    const std::vector<std::string> notes = CapacityModeNotes(result);
    EXPECT_NE(std::find(notes.begin(), notes.end(), BACK_TO_BACK_UNANSWERED_NOTE), notes.end())
        << CapacityModeLine(result);
}

struct BudgetCase
{
    const char* name;
    double budgetSeconds;
};

using TimeBudgetTable = CaseTable<BudgetCase>;

// A silent host: the first wait is a second, the later ones 50 ms; none may outlast the
// budget.
TEST_P(TimeBudgetTable, NoWaitRunsPastTheTimeBudget)
{
    const BudgetCase& c = GetParam();
    CScriptedNetwork network;
    CapacityOptions options;
    options.budgetSeconds = c.budgetSeconds;
    const DWORD started = network.now;
    const CapacityRunResult result = CCapacityMode(network.Environment()).Run("far.test", options);
    const auto budgetMs = static_cast<DWORD>(std::lround(c.budgetSeconds * 1000));
    EXPECT_EQ(result.stop, StopReason::TimeBudget);
    EXPECT_EQ(result.elapsedMs, budgetMs);
    EXPECT_LE(network.now - started, budgetMs);
    EXPECT_GE(result.Sent(), 2);
}

INSTANTIATE_TEST_SUITE_P(Budgets, TimeBudgetTable,
                         ::testing::Values(BudgetCase{"tenth_of_the_first_wait", 0.1},
                                           BudgetCase{"within_a_later_wait", 1.02},
                                           BudgetCase{"a_whole_number_of_waits", 2.5}),
                         CASE_NAME);

TEST(CapacityRun, FailuresEndTheRunWithTheirLine)
{
    {
        CScriptedNetwork network;
        network.resolves = false;
        const CapacityRunResult result =
            CCapacityMode(network.Environment()).Run("nowhere.test", CapacityOptions());
        EXPECT_EQ(result.stop, StopReason::Failed);
        EXPECT_EQ(RunFailureLines(result), std::vector<std::string>{"Host not found: nowhere.test"});
        EXPECT_EQ(CapacityModeLine(result), "Path capacity: nothing measured, 0 probes in 0.0 s");
    }
    {
        CScriptedNetwork network;
        network.socketError = WSAEACCES;
        const CapacityRunResult result =
            CCapacityMode(network.Environment()).Run("far.test", CapacityOptions());
        EXPECT_EQ(result.stop, StopReason::Failed);
        ASSERT_EQ(RunFailureLines(result).size(), 2u);
        EXPECT_EQ(RunFailureLines(result)[0], "socket() - WSAError: 10013");
        EXPECT_EQ(RunFailureLines(result)[1], NO_ICMP_PERMISSION_HINT);
    }
}

TEST(CapacityRun, AnIpv6HostIsMeasuredOverIcmpv6WithFrameSizedDatagrams)
{
    CScriptedIpv6Network network;
    ScriptedPath path(network, 10000, 10000);
    path.ipHeaderBytes = IPV6_HEADER.length;
    CapacityOptions options;
    options.targetPercent = 0;
    options.budgetProbes = 120;
    const CapacityRunResult result = CCapacityMode(network.Environment()).Run("v6.test", options);

    EXPECT_TRUE(RunFailureLines(result).empty());
    EXPECT_EQ(result.address, "2001:db8::2");
    EXPECT_EQ(result.family, AF_INET6);
    EXPECT_EQ(network.families, std::vector<int>{AF_INET6}) << "one ICMPv6 socket";
    EXPECT_EQ(network.sentFamilies, std::vector<int>(network.sent.size(), AF_INET6));
    ASSERT_EQ(network.sent.size(), static_cast<size_t>(result.Sent()));
    for (size_t i = 0; i < network.sent.size(); ++i)
    {
        const Bytes& request = network.sent[i];
        EXPECT_EQ(request[0], IPV6_HEADER.echoRequestType);
        EXPECT_EQ(request[2] | request[3], 0) << "the kernel writes the checksum";
        const ModeProbe& probe = result.probes[i];
        EXPECT_EQ(request.size(), static_cast<size_t>(13 + probe.dataBytes));
        if (probe.group >= 0)
        {
            EXPECT_EQ(request.size() + IPV6_HEADER.length, static_cast<size_t>(FRAME));
        }
    }
    EXPECT_EQ(result.Answered(), result.Sent());
    EXPECT_EQ(result.probes[0].ttl, 61) << "the hop limit";
    ASSERT_TRUE(result.Measured());
    EXPECT_NEAR(result.estimate.kbps, 10000, 1) << "1500-byte datagrams 1.2 ms apart";
    ASSERT_TRUE(result.sweep.valid);
    EXPECT_NEAR(result.sweep.kbps, 10000, 10000 * 0.01);
    EXPECT_TRUE(CapacityModeNotes(result).empty());
}

struct PathMtuCase
{
    const char* name;
    bool ipv6;
    int linkMtu;         // what the system knows before the first send
    int farMtu;          // a narrower link further on (0: none)
    bool reportsMtu;     // whether the system can tell the path MTU
    bool reportReadable; // a raw socket: the router's report ends the wait at once
    int groupBytes;      // the datagram the groups fit into
    size_t refused;      // sends refused as too big on the way there
};

class PathMtuTable : public CaseTable<PathMtuCase>
{
};

// A path narrower than a frame is measured with datagrams that fit it: none is sent in
// fragments, none is refused twice, and the figure is the link's.
TEST_P(PathMtuTable, GroupsShrinkToFitThePath)
{
    const PathMtuCase& c = GetParam();
    std::unique_ptr<CScriptedNetwork> network =
        c.ipv6 ? std::make_unique<CScriptedIpv6Network>() : std::make_unique<CScriptedNetwork>();
    network->mtu = c.linkMtu;
    network->reportsMtu = c.reportsMtu;
    ScriptedPath path(*network, 10000, 10000);
    path.ipHeaderBytes = c.ipv6 ? IPV6_HEADER.length : IPV4_HEADER.length;
    path.farMtu = c.farMtu;
    path.reportReadable = c.reportReadable;
    CapacityOptions options;
    options.budgetProbes = 400;
    const CapacityRunResult result =
        CCapacityMode(network->Environment()).Run(c.ipv6 ? "v6.test" : "far.test", options);

    EXPECT_TRUE(network->dontFragment);
    EXPECT_TRUE(RunFailureLines(result).empty()) << RunFailureLines(result).front();
    EXPECT_EQ(network->refused.size(), c.refused);
    EXPECT_EQ(result.Sent(), static_cast<int>(network->sent.size())) << "refused sends never left";
    const size_t narrowest = static_cast<size_t>(c.farMtu > 0 ? c.farMtu : c.linkMtu);
    int tooBig = 0;
    for (const Bytes& request : network->sent)
        tooBig += request.size() + path.ipHeaderBytes > narrowest;
    // Only the first pair, before the router's report, is larger than the far link.
    EXPECT_EQ(tooBig, c.farMtu > 0 ? PAIR_PACKETS : 0);
    ASSERT_TRUE(result.Measured());
    EXPECT_EQ(result.groupDatagramBytes, c.groupBytes);
    EXPECT_NEAR(result.estimate.kbps, 10000, 10000 * 0.01);
    ASSERT_TRUE(result.sweep.valid);
    EXPECT_NEAR(result.sweep.kbps, 10000, 10000 * 0.03);
    // The estimate stands on groups of the fitting size alone.
    const int overhead = EchoOverheadBytes(c.ipv6 ? AF_INET6 : AF_INET);
    const int lastGroup = result.probes.back().group >= 0 ? result.probes.back().group
                                                          : result.probes.rbegin()[1].group;
    for (const ModeProbe& probe : result.probes)
    {
        if (probe.group > lastGroup - result.estimate.groups)
        {
            EXPECT_EQ(probe.dataBytes + overhead, c.groupBytes);
        }
    }
    if (c.reportReadable)
    {
        EXPECT_LT(result.probes[PAIR_PACKETS].sentMicros, 100000)
            << "the report ended the wait for the lost pair";
    }
}

INSTANTIATE_TEST_SUITE_P(
    CapacityRun, PathMtuTable,
    ::testing::Values(
        PathMtuCase{"Link1400KnownBeforeTheFirstSend", false, 1400, 0, true, false, 1400, 0},
        PathMtuCase{"Ipv6Link1280", true, 1280, 0, true, false, 1280, 0},
        PathMtuCase{"RouterReports1280FurtherOn", false, 1500, 1280, true, false, 1280, 1},
        PathMtuCase{"Ipv6RouterReports1280ToARawSocket", true, 1500, 1280, true, true, 1280, 1},
        PathMtuCase{"Ipv6RouterReportsTooBigToADatagramSocket", true, 1500, 1400, true, false, 1400,
                    1},
        // 1500, 1492, 1480 and 1420 are refused before 1400 goes out.
        PathMtuCase{"SystemCannotTellSoCommonSizesAreTried", false, 1400, 0, false, false, 1400,
                    4}),
    CASE_NAME);

// A socket that cannot be kept from fragmenting sends whole frames as before, which the
// system splits to fit; the run still measures and says nothing went wrong.
TEST(CapacityRun, WithoutDontFragmentFramesGoOutWhole)
{
    CScriptedNetwork network;
    network.mtu = 1280;
    network.dontFragmentError = WSAENOPROTOOPT;
    ScriptedPath path(network, 10000, 10000);
    const CapacityRunResult result =
        CCapacityMode(network.Environment()).Run("far.test", WithoutSweep());
    EXPECT_FALSE(network.dontFragment);
    EXPECT_TRUE(network.refused.empty());
    EXPECT_TRUE(RunFailureLines(result).empty());
    EXPECT_EQ(result.groupDatagramBytes, FRAME);
    ASSERT_TRUE(result.Measured());
    EXPECT_NEAR(result.estimate.kbps, 10000, 1);
}

TEST(CapacityRun, AForcedFamilyTheHostLacksIsHostNotFound)
{
    struct Case
    {
        bool ipv6Network;
        int family;
    };
    for (const Case c : {Case{false, AF_INET6}, Case{true, AF_INET}})
    {
        std::unique_ptr<CScriptedNetwork> network;
        if (c.ipv6Network)
            network = std::make_unique<CScriptedIpv6Network>();
        else
            network = std::make_unique<CScriptedNetwork>();
        CapacityOptions options;
        options.family = c.family;
        const CapacityRunResult result =
            CCapacityMode(network->Environment()).Run("far.test", options);
        EXPECT_EQ(result.stop, StopReason::Failed);
        EXPECT_EQ(RunFailureLines(result), std::vector<std::string>{"Host not found: far.test"});
        EXPECT_TRUE(result.address.empty());
        EXPECT_EQ(result.family, AF_UNSPEC);
        EXPECT_EQ(network->sockets, 0) << "no socket for a host that is not there";
        EXPECT_TRUE(network->sent.empty());
    }
    {
        CScriptedNetwork network;
        CapacityOptions options;
        options.family = AF_INET;
        options.budgetProbes = 2;
        const CapacityRunResult result =
            CCapacityMode(network.Environment()).Run("far.test", options);
        EXPECT_EQ(result.family, AF_INET);
        EXPECT_EQ(result.Sent(), 2) << "the family the host has";
    }
}

TEST(CapacityRun, TimesTheSocketDidNotStampComeFromTheStampsClock)
{
    // The stamps are wall-clock microseconds, nowhere near the tick count, and the run's first
    // send fails and leaves no stamp: its time must still be on the stamps' clock, or every
    // later send time is counted from another clock's zero.
    CScriptedNetwork network;
    network.stampEpochMicros = 1'700'000'000'000'000;
    network.sendErrors = {WSAENETUNREACH};
    ScriptedPath path(network, 10000, 10000);
    CapacityOptions options = WithoutSweep();
    options.targetPercent = 0;
    options.budgetProbes = 20;
    const CapacityRunResult result = CCapacityMode(network.Environment()).Run("far.test", options);
    ASSERT_EQ(RunFailureLines(result), std::vector<std::string>{"sendto() - WSAError: 10051"});
    ASSERT_EQ(result.Sent(), 20);
    EXPECT_FALSE(result.probes[0].answered);
    EXPECT_EQ(result.probes[0].sentMicros, 0);
    EXPECT_EQ(result.probes[1].sentMicros, 0) << "sent at the same moment as the first";
    for (const ModeProbe& probe : result.probes)
    {
        EXPECT_GE(probe.sentMicros, 0);
        EXPECT_LE(probe.sentMicros, std::int64_t(result.elapsedMs) * 1000);
    }
    EXPECT_EQ(result.probes[2].roundTripMicros, 20000 + 2 * 1200);
    EXPECT_TRUE(result.Measured());
    EXPECT_NEAR(result.estimate.kbps, 10000, 1);
}

TEST(CapacityRun, IgnoresAnythingButExactEchoes)
{
    CScriptedNetwork network;
    // Every wait first brings a foreign echo and our own request back; then the path answers.
    ScriptedPath path(network, 10000, 10000);
    const auto pathWait = network.onSelect;
    network.onSelect = [&]()
    {
        const size_t before = network.steps.size();
        pathWait();
        if (network.steps.size() > before)
        {
            network.steps.push_front(Arrives(0, OwnRequest()));
            network.steps.push_front(Arrives(0, EchoReplyWithIdentifier(0x4242)));
        }
    };
    const CapacityRunResult result =
        CCapacityMode(network.Environment()).Run("far.test", WithoutSweep());
    ASSERT_TRUE(result.Measured());
    EXPECT_EQ(result.Answered(), result.Sent());
    EXPECT_NEAR(result.estimate.kbps, 10000, 1);
}

// Every field of the JSON read back against the result it came from.
void ExpectJsonOf(const CapacityRunResult& result, const JsonValue& json)
{
    ASSERT_EQ(json.kind, JsonValue::Object);
    EXPECT_EQ(json.order,
              (std::vector<std::string>{"schema_version", "ostrel_version", "started_at", "host",
                                        "address", "family", "mode", "probes", "sent", "answered",
                                        "losses", "bandwidth_kbps", "capacity", "rate_limited",
                                        "duplicate_replies", "errors", "stop"}));
    EXPECT_EQ(json["rate_limited"].boolean, result.RepliesLimited());
    EXPECT_EQ(json["duplicate_replies"].number, result.Duplicates());
    EXPECT_EQ(json["schema_version"].number, JSON_SCHEMA_VERSION);
    EXPECT_EQ(json["stop"].text, StopReasonName(result.stop));
    EXPECT_EQ(json["ostrel_version"].text, OstrelVersion());
    EXPECT_EQ(json["started_at"].text, IsoUtcTime(result.startedAt));
    EXPECT_EQ(json["host"].text, result.host);
    if (result.address.empty())
    {
        EXPECT_EQ(json["address"].kind, JsonValue::Null);
        EXPECT_EQ(json["family"].kind, JsonValue::Null);
    }
    else
    {
        EXPECT_EQ(json["address"].text, result.address);
        EXPECT_EQ(json["family"].text, result.family == AF_INET6 ? "ipv6" : "ipv4");
    }
    EXPECT_EQ(json["mode"].text, "capacity");
    ASSERT_EQ(json["probes"].items.size(), result.probes.size());
    for (size_t i = 0; i < result.probes.size(); ++i)
    {
        const ModeProbe& probe = result.probes[i];
        const JsonValue& written = json["probes"][i];
        EXPECT_EQ(written["size_bytes"].number, probe.dataBytes);
        if (probe.group < 0)
        {
            EXPECT_EQ(written["group"].kind, JsonValue::Null);
        }
        else
        {
            EXPECT_EQ(written["group"].number, probe.group);
        }
        EXPECT_EQ(written["sent_at_us"].number, static_cast<double>(probe.sentMicros));
        EXPECT_EQ(written["answered"].boolean, probe.answered);
        EXPECT_EQ(written["kernel_timed"].boolean, probe.kernelTimed);
        if (probe.answered)
        {
            EXPECT_EQ(written["rtt_us"].number, static_cast<double>(probe.roundTripMicros));
            EXPECT_EQ(written["ttl"].number, probe.ttl);
        }
        else
        {
            EXPECT_EQ(written["rtt_us"].kind, JsonValue::Null);
            EXPECT_EQ(written["ttl"].kind, JsonValue::Null);
        }
    }
    EXPECT_EQ(json["sent"].number, result.Sent());
    EXPECT_EQ(json["answered"].number, result.Answered());
    EXPECT_EQ(json["losses"].number, result.Sent() - result.Answered());
    EXPECT_EQ(json["bandwidth_kbps"].kind, JsonValue::Null);
    ASSERT_EQ(json["errors"].items.size(), RunFailureLines(result).size());
    for (size_t i = 0; i < RunFailureLines(result).size(); ++i)
        EXPECT_EQ(json["errors"][i].text, RunFailureLines(result)[i]);
    if (!result.Measured())
    {
        EXPECT_EQ(json["capacity"].kind, JsonValue::Null);
        return;
    }
    const JsonValue& capacity = json["capacity"];
    EXPECT_NEAR(capacity["bits_per_second"].number, result.estimate.kbps * 1000,
                result.estimate.kbps * 1e-6);
    EXPECT_EQ(capacity["method"].text,
              result.estimate.groupPackets == 2 ? "packet_pairs" : "packet_bulks");
    const char* const claims[] = {"no_figure", "figure", "unsteady", "lower_bound"};
    EXPECT_EQ(capacity["claim"].text, claims[static_cast<int>(result.estimate.claim)]);
    EXPECT_NEAR(capacity["low_bits_per_second"].number, result.estimate.lowKbps * 1000,
                result.estimate.lowKbps * 1e-6);
    if (result.estimate.claim == CapacityClaim::LowerBound)
    {
        EXPECT_EQ(capacity["high_bits_per_second"].kind, JsonValue::Null);
        EXPECT_EQ(capacity["interval_percent"].kind, JsonValue::Null);
    }
    else
    {
        EXPECT_NEAR(capacity["high_bits_per_second"].number, result.estimate.highKbps * 1000,
                    result.estimate.highKbps * 1e-6);
        EXPECT_NEAR(capacity["interval_percent"].number, result.estimate.halfWidthPercent, 1e-6);
    }
    EXPECT_EQ(capacity["group_packets"].number, result.estimate.groupPackets);
    EXPECT_EQ(capacity["group_datagram_bytes"].number, result.groupDatagramBytes);
    EXPECT_EQ(capacity["groups"].number, result.estimate.groups);
    EXPECT_EQ(capacity["groups_kept"].number, result.estimate.kept);
    EXPECT_EQ(capacity["kernel_timed"].boolean, result.estimate.kernelTimed);
    EXPECT_EQ(capacity["stop"].text, StopReasonName(result.stop));
    EXPECT_EQ(capacity["probes"].number, result.Sent());
    EXPECT_NEAR(capacity["seconds"].number, result.elapsedMs / 1000.0, 1e-9);
    EXPECT_EQ(capacity["rate_limited"].boolean, result.rateLimited);
    EXPECT_EQ(capacity["pause_ms"].number, result.pauseMs);
    if (!result.sweep.valid)
    {
        EXPECT_EQ(capacity["sweep"].kind, JsonValue::Null);
        return;
    }
    EXPECT_NEAR(capacity["sweep"]["bits_per_second"].number, result.sweep.kbps * 1000,
                result.sweep.kbps * 1e-6);
    EXPECT_NEAR(capacity["sweep"]["interval_percent"].number, result.sweep.halfWidthPercent, 1e-6);
    EXPECT_EQ(capacity["sweep"]["sizes"].number, result.sweep.sizes);
    EXPECT_EQ(capacity["sweep"]["disagrees"].boolean, Disagree(result.estimate, result.sweep));
}

TEST(CapacityJson, ReadsBackWithEveryField)
{
    CScriptedNetwork network;
    ScriptedPath path(network, 10000, 100000);
    path.lose = [](size_t probe, DWORD) { return probe == 5; };
    CapacityOptions options;
    options.budgetProbes = 120;
    options.targetPercent = 0;
    const CapacityRunResult measured =
        CCapacityMode(network.Environment()).Run("far.test", options);
    ASSERT_TRUE(measured.sweep.valid);
    ASSERT_LT(measured.Answered(), measured.Sent());
    JsonValue json;
    const std::string text = CapacityRunJson(measured);
    ASSERT_TRUE(CJsonReader::Parse(text, &json)) << text;
    ExpectJsonOf(measured, json);
    EXPECT_TRUE(json["capacity"]["sweep"]["disagrees"].boolean);
    // The scripted clock stood at 5 s past the epoch when the run began.
    EXPECT_EQ(json["started_at"].text, "1970-01-01T00:00:05.000Z");
    EXPECT_EQ(json["family"].text, "ipv4");
}

TEST(CapacityJson, UnmeasuredRunAndAwkwardHostNames)
{
    CScriptedNetwork network;
    network.resolves = false;
    const CapacityRunResult failed =
        CCapacityMode(network.Environment())
            .Run("quote\" back\\slash \x01 tab\t.test", CapacityOptions());
    JsonValue json;
    const std::string text = CapacityRunJson(failed);
    ASSERT_TRUE(CJsonReader::Parse(text, &json)) << text;
    ExpectJsonOf(failed, json);
    EXPECT_EQ(json["host"].text, "quote\" back\\slash \x01 tab\t.test");
}

TEST(CapacityJson, Ipv6RunReadsBackWithItsFamily)
{
    CScriptedIpv6Network network;
    ScriptedPath path(network, 10000, 10000);
    path.ipHeaderBytes = IPV6_HEADER.length;
    CapacityOptions options = WithoutSweep();
    options.budgetProbes = 10;
    const CapacityRunResult measured = CCapacityMode(network.Environment()).Run("v6.test", options);
    JsonValue json;
    const std::string text = CapacityRunJson(measured);
    ASSERT_TRUE(CJsonReader::Parse(text, &json)) << text;
    ExpectJsonOf(measured, json);
    EXPECT_EQ(json["family"].text, "ipv6");
    EXPECT_EQ(json["address"].text, "2001:db8::2");
}

TEST(CapacityJson, StaysValidUtf8WhateverTheHostNameHolds)
{
    CScriptedNetwork network;
    network.resolves = false;
    const CapacityRunResult failed =
        CCapacityMode(network.Environment()).Run("bad\xff\xfe.test", CapacityOptions());
    const std::string text = CapacityRunJson(failed);
    const Json parsed = Json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(parsed["host"], "bad\uFFFD\uFFFD.test");
    EXPECT_EQ(parsed["errors"][0], "Host not found: bad\uFFFD\uFFFD.test");
}

// JSON has no word for a figure that is not finite: such a figure is written as null.
TEST(ReportJson, NonFiniteFiguresBecomeNull)
{
    const Json figure = CapacityFigure(std::nan(""), HUGE_VAL, "packet_pairs");
    EXPECT_TRUE(figure["bits_per_second"].is_null());
    EXPECT_TRUE(figure["interval_percent"].is_null());
    EXPECT_EQ(JsonText(CapacityFigure(1.5, 2, "packet_pairs")),
              R"({"bits_per_second":1500.0,"interval_percent":2.0,"method":"packet_pairs"})");
}
} // namespace
