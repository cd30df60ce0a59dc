// Group dispersion and the delay-sum filter, the group size it suggests, and the size sweep's
// second estimate (engine/capacity_statistics).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "engine/capacity_run.h" // the sweep's sizes
#include "engine/capacity_statistics.h"
#include "tests/engine/capacity_fixtures.h"
#include "tests/support/case_name.h"

namespace
{
using case_printing::operator<<;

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
    // One bulk is no figure, nor are two: until a third comes, the pairs before them stand.
    for (int bulks = 1; bulks <= 2; ++bulks)
    {
        const DispersionEstimate estimate = filter.Estimate();
        EXPECT_EQ(estimate.groups, 5) << bulks;
        EXPECT_EQ(estimate.groupPackets, PAIR_PACKETS) << bulks;
        EXPECT_NEAR(estimate.kbps, 5000, 1e-6) << bulks;
        filter.Add(bulk);
    }
    const DispersionEstimate estimate = filter.Estimate();
    EXPECT_EQ(estimate.groups, 3);
    EXPECT_EQ(estimate.groupPackets, 4);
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
} // namespace
