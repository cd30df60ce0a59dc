// The stop rule and the rate-limit detector: when a capacity run has its figure or its budget
// is spent, and whether the far end limits its echo replies (engine/capacity_stop).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/capacity_stop.h"
#include "tests/engine/capacity_fixtures.h"
#include "tests/support/case_name.h"

namespace
{
using case_printing::operator<<;

TEST(StopRule, CountsGroupsInGapsWithAFloorForBulks)
{
    EXPECT_EQ(MinGroupsToStop(2), MIN_GAPS_TO_STOP);
    EXPECT_EQ(MinGroupsToStop(3), MIN_GAPS_TO_STOP / 2);
    EXPECT_EQ(MinGroupsToStop(5), MIN_BULKS_TO_STOP);
    EXPECT_EQ(MinGroupsToStop(MAX_GROUP_PACKETS), MIN_BULKS_TO_STOP);
}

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
} // namespace
