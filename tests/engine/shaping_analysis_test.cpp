// The shaping analysis against the token-bucket model (tests/support/token_bucket_path): a
// shift found where a bucket ran dry within the budget, its rates and burst as the model let
// them through, the kind it was, and none claimed where nothing shaped the path. Each case
// runs over 40 seeds: a shift and its kind must be found in every one, the figures within
// their tolerance in nine of ten; the figures' spread is the benchmark's
// (ostrel_analysis_bench).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/load_phase.h"
#include "engine/shaping_analysis.h"
#include "tests/support/case_name.h"
#include "tests/support/shaping_phase_run.h"
#include "tests/support/token_bucket_path.h"

namespace
{
using case_printing::operator<<;

constexpr int SEEDS = 40;
constexpr double MBIT = 1e6;
constexpr double KB = 1e3;
constexpr double MB = 1e6;
constexpr double RATE_TOLERANCE = 0.05;
constexpr double BURST_TOLERANCE = 0.1;

TokenBucketPathConfig PathOf(double lineMbit, std::vector<TokenBucket> buckets, bool policer)
{
    return LinePacedPath(lineMbit * MBIT, std::move(buckets), policer);
}

// In at least this share of the seeds a figure must lie within its tolerance of the model's:
// cross traffic moves what our requests got from one stretch to the next.
constexpr double REQUIRED_SHARE = 0.9;

// How many seeds a step read right: the sustained rate within RATE_TOLERANCE of what the
// model let our requests through, the burst within a tenth or one bin's bytes at that rate.
struct StepTally
{
    int steps = 0;
    int rateWithin = 0;
    int burstWithin = 0;
    int rateCovered = 0; // the interval holds the model's rate

    void Count(const ShapingStep& step, const StepTruth& truth, std::int64_t binMicros)
    {
        ++steps;
        const double rate = truth.sustainedBitsPerSecond;
        rateWithin += std::abs(step.sustained.bitsPerSecond - rate) <= RATE_TOLERANCE * rate;
        const double binBytes = rate / 8 * binMicros / 1e6;
        burstWithin += std::abs(step.burst.bytes - truth.burstBytes) <=
                       std::max(BURST_TOLERANCE * truth.burstBytes, binBytes);
        rateCovered +=
            step.sustained.lowBitsPerSecond <= rate && rate <= step.sustained.highBitsPerSecond;
    }
    void Expect(const std::string& name, int runs) const
    {
        std::printf("%s: rate within 5 %% in %d of %d, burst within tolerance in %d, rate's "
                    "interval held the model's in %d\n",
                    name.c_str(), rateWithin, runs, burstWithin, rateCovered);
        EXPECT_EQ(steps, runs) << name;
        EXPECT_GE(rateWithin, REQUIRED_SHARE * runs) << name;
        EXPECT_GE(burstWithin, REQUIRED_SHARE * runs) << name;
    }
};

// What holds for every step: the levels lie apart as a shift needs, the burst's interval
// holds its figure.
void ExpectStepShape(const ShapingStep& step, const std::string& where)
{
    EXPECT_LE(step.burst.lowBytes, step.burst.bytes) << where;
    EXPECT_GE(step.burst.highBytes, step.burst.bytes) << where;
    EXPECT_GT(step.peak.bitsPerSecond,
              (1 + ShapingOptions().minShiftShare) * step.sustained.bitsPerSecond)
        << where;
}

struct ShapedCase
{
    std::string name;
    double rhoMbit;
    double lineMbit;
    double bucketBytes;
    bool policer;
    double crossShare; // of rho, Poisson, through the line and the bucket
};

class ShapedPath : public ::testing::TestWithParam<ShapedCase>
{
};

TEST_P(ShapedPath, ShiftFoundWithItsRatesBurstAndKind)
{
    const ShapedCase& c = GetParam();
    TokenBucketPathConfig config =
        PathOf(c.lineMbit, {{c.rhoMbit * MBIT, c.bucketBytes}}, c.policer);
    config.crossBitsPerSecond = c.crossShare * c.rhoMbit * MBIT;
    StepTally tally;
    int kindRight = 0;
    for (int seed = 1; seed <= SEEDS; ++seed)
    {
        CTokenBucketPath path(config, static_cast<std::uint64_t>(seed));
        const ShapingPhaseRun run = RunShapingPhase(path, config, {}, {});
        const std::vector<StepTruth> truth = TruthOf(path);
        const std::string where = c.name + " seed " + std::to_string(seed);
        ASSERT_EQ(truth.size(), 1u) << where << ": the model's bucket must run dry";
        ASSERT_TRUE(run.result.found) << where;
        ASSERT_EQ(run.result.steps.size(), 1u) << where;
        const ShapingStep& step = run.result.steps.front();
        ExpectStepShape(step, where);
        tally.Count(step, truth.front(), run.result.binMicros);
        const ShapingKind kind = c.policer ? ShapingKind::Policer : ShapingKind::Shaper;
        kindRight += step.kind == kind;
        EXPECT_EQ(run.result.needsSizeCheck, step.kind == ShapingKind::Policer) << where;
        // What the phase may send: three times what passed up to the shift, and 2 MB more.
        const double upToShift = c.bucketBytes / (1 - c.rhoMbit / c.lineMbit);
        EXPECT_LE(run.sentBytes, 3 * upToShift + 2 * MB) << where;
    }
    tally.Expect(c.name, SEEDS);
    std::printf("%s: kind named right in %d of %d\n", c.name.c_str(), kindRight, SEEDS);
    EXPECT_GE(kindRight, REQUIRED_SHARE * SEEDS) << c.name;
}

std::vector<ShapedCase> ShapedCases()
{
    std::vector<ShapedCase> cases;
    for (const bool policer : {false, true})
        for (const double cross : {0.0, 0.3})
        {
            const std::string kind = policer ? "Policer" : "Shaper";
            const std::string load = cross > 0 ? "Cross30" : "Idle";
            cases.push_back({kind + "1On10Mbit100kB" + load, 1, 10, 100 * KB, policer, cross});
            cases.push_back({kind + "10On20Mbit100kB" + load, 10, 20, 100 * KB, policer, cross});
            cases.push_back({kind + "10On100Mbit1MB" + load, 10, 100, 1 * MB, policer, cross});
            cases.push_back({kind + "100On200Mbit1MB" + load, 100, 200, 1 * MB, policer, cross});
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Buckets, ShapedPath, ::testing::ValuesIn(ShapedCases()),
                         CaseName<ShapedCase>);

// The load phase itself (CLoadPhase, its prober and its feeding of the analysis) over the same
// model: a bucket that drops what exceeds it, or a shaper whose queue overflows, leaves
// requests unanswered, and the phase must not wait a whole reply wait on each before the
// analysis sees the bins behind it: at 100 Mbit/s a second of waiting is 12.5 MB sent.
constexpr int PHASE_SEEDS = 10;

class LoadPhaseOnModel : public ::testing::TestWithParam<ShapedCase>
{
};

TEST_P(LoadPhaseOnModel, FindsTheBucketWithinItsBudget)
{
    const ShapedCase& c = GetParam();
    TokenBucketPathConfig config =
        PathOf(c.lineMbit, {{c.rhoMbit * MBIT, c.bucketBytes}}, c.policer);
    config.crossBitsPerSecond = c.crossShare * c.rhoMbit * MBIT;
    // A near host, as on the kernel's links: what is in flight over a round trip of 10 ms at
    // 1 Gbit/s (1.25 MB) is no fault of the phase's.
    config.baseRoundTripMicros = 1000;
    for (int seed = 1; seed <= PHASE_SEEDS; ++seed)
    {
        CTokenBucketNetwork network(config, static_cast<std::uint64_t>(seed));
        CLoadPhase phase(network.Environment());
        LoadOptions options;
        options.paceBitsPerSecond = c.lineMbit * MBIT;
        const LoadRunResult result = phase.Run("198.18.0.2", options);
        const std::string where = c.name + " seed " + std::to_string(seed) + ": " +
                                  LoadLine(result) + ", stop " + LoadStopName(result.stop);
        const std::vector<StepTruth> truth = TruthOf(network.Path());
        ASSERT_EQ(truth.size(), 1u) << where;
        ASSERT_TRUE(result.shaping.found) << where;
        // The phase looks for a second step up to three times the bytes of the first: for a
        // bucket of 12.6 MB that is past its byte budget.
        const double upToShift = c.bucketBytes / (1 - c.rhoMbit / c.lineMbit);
        EXPECT_EQ(result.stop, 3 * upToShift < options.maxBytes ? LoadStop::ShiftConfirmed
                                                                : LoadStop::ByteBudget)
            << where;
        const ShapingStep& step = result.shaping.steps.front();
        const double rate = truth.front().sustainedBitsPerSecond;
        EXPECT_NEAR(step.sustained.bitsPerSecond, rate, RATE_TOLERANCE * rate)
            << where << ", the model's " << rate;
        EXPECT_EQ(step.kind, c.policer ? ShapingKind::Policer : ShapingKind::Shaper) << where;
        EXPECT_LE(result.sentBytes, 3 * upToShift + 2 * MB) << where;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Buckets, LoadPhaseOnModel,
    ::testing::Values(ShapedCase{"Shaper10On100Mbit1MB", 10, 100, 1 * MB, false, 0},
                      ShapedCase{"Policer10On100Mbit1MB", 10, 100, 1 * MB, true, 0},
                      ShapedCase{"Shaper10On100Mbit100kB", 10, 100, 100 * KB, false, 0},
                      ShapedCase{"Shaper100On1000Mbit1MB", 100, 1000, 1 * MB, false, 0},
                      ShapedCase{"Policer100On1000Mbit100kB", 100, 1000, 100 * KB, true, 0},
                      ShapedCase{"Shaper10On100Mbit1MBCross30", 10, 100, 1 * MB, false, 0.3},
                      ShapedCase{"Shaper10On100Mbit100kBCross30", 10, 100, 100 * KB, false, 0.3},
                      ShapedCase{"Policer10On100Mbit100kBCross30", 10, 100, 100 * KB, true, 0.3},
                      ShapedCase{"Policer10On100Mbit1MBCross30", 10, 100, 1 * MB, true, 0.3},
                      // nftables' limit keeps a second of its rate on top of its burst.
                      ShapedCase{"Policer100On1000Mbit12MB", 100, 1000, 12.6 * MB, true, 0}),
    CaseName<ShapedCase>);

// On a line of 1 Gbit/s a 100 kB bucket runs dry within a few milliseconds, inside what bins of
// a millisecond would hold: the bins shrink with the pace, so the burst spans enough of them.
// (What the phase sends here is bounded by the harness's reply wait, not by the analysis: a
// lost request holds the later records back for 100 ms, 12.5 MB at this pace.)
void ExpectSmallBucketFound(double rhoMbit, double lineMbit, double bucketBytes)
{
    for (const bool policer : {false, true})
    {
        const TokenBucketPathConfig config =
            PathOf(lineMbit, {{rhoMbit * MBIT, bucketBytes}}, policer);
        const std::string name = std::string(policer ? "policer " : "shaper ") +
                                 std::to_string(static_cast<int>(rhoMbit)) + "/" +
                                 std::to_string(static_cast<int>(lineMbit)) + " " +
                                 std::to_string(static_cast<int>(bucketBytes / KB)) + " kB";
        StepTally tally;
        int kindRight = 0;
        for (int seed = 1; seed <= SEEDS; ++seed)
        {
            CTokenBucketPath path(config, static_cast<std::uint64_t>(seed));
            const ShapingPhaseRun run = RunShapingPhase(path, config, {}, {});
            const std::vector<StepTruth> truth = TruthOf(path);
            const std::string where = name + " seed " + std::to_string(seed);
            ASSERT_EQ(truth.size(), 1u) << where;
            ASSERT_EQ(run.result.steps.size(), 1u) << where;
            ExpectStepShape(run.result.steps.front(), where);
            tally.Count(run.result.steps.front(), truth.front(), run.result.binMicros);
            kindRight += run.result.steps.front().kind ==
                         (policer ? ShapingKind::Policer : ShapingKind::Shaper);
        }
        tally.Expect(name, SEEDS);
        EXPECT_GE(kindRight, REQUIRED_SHARE * SEEDS) << name;
    }
}

TEST(ShapingAnalysis, SmallBucketOnAFastLineFound)
{
    for (const double rhoMbit : {100.0, 500.0})
        ExpectSmallBucketFound(rhoMbit, 1000, 100 * KB);
}

// A bucket of 8 kB (five datagrams) runs dry inside the first bin on any line: the burst
// shows only as the bytes that passed beyond the later level's line.
TEST(ShapingAnalysis, BucketOfAFewDatagramsFound)
{
    ExpectSmallBucketFound(1, 10, 8 * KB);
    ExpectSmallBucketFound(10, 20, 8 * KB);
    ExpectSmallBucketFound(500, 1000, 8 * KB);
}

// A deeper bucket behind a shallow one (1 MB at 50 Mbit/s, then 10 MB at 10) runs dry only
// some 20 MB into the load, past the default reach; the phase's options reach it.
TEST(LoadPhaseOnModel, DeeperSecondBucketFoundWithALongerReach)
{
    const TokenBucketPathConfig config =
        PathOf(100, {{50 * MBIT, 1 * MB}, {10 * MBIT, 10 * MB}}, false);
    for (const double reach : {3.0, 12.0})
    {
        CTokenBucketNetwork network(config, 1);
        CLoadPhase phase(network.Environment());
        LoadOptions options;
        options.paceBitsPerSecond = 100 * MBIT;
        options.analysis.secondStepReach = reach;
        const LoadRunResult result = phase.Run("198.18.0.2", options);
        const std::vector<StepTruth> truth = TruthOf(network.Path());
        const std::string where = "reach " + std::to_string(reach) + ": " + LoadLine(result);
        ASSERT_EQ(truth.size(), reach > 3 ? 2u : 1u) << where;
        ASSERT_EQ(result.shaping.steps.size(), truth.size()) << where;
        for (size_t i = 0; i < truth.size(); ++i)
            EXPECT_NEAR(result.shaping.steps[i].sustained.bitsPerSecond,
                        truth[i].sustainedBitsPerSecond,
                        RATE_TOLERANCE * truth[i].sustainedBitsPerSecond)
                << where << " step " << i + 1;
    }
}

// Two buckets in a row (a boost on a plan): a faster one that runs dry first, then the slower
// one; the phase looks far enough past the first shift to see the second.
TEST(ShapingAnalysis, StackedBucketsGiveTwoSteps)
{
    for (const bool policer : {false, true})
    {
        const TokenBucketPathConfig config =
            PathOf(100, {{50 * MBIT, 200 * KB}, {10 * MBIT, 1 * MB}}, policer);
        ShapingOptions options;
        options.secondStepReach = 6;
        StepTally tallies[2];
        for (int seed = 1; seed <= SEEDS; ++seed)
        {
            CTokenBucketPath path(config, static_cast<std::uint64_t>(seed));
            const ShapingPhaseRun run = RunShapingPhase(path, config, options, {});
            const std::vector<StepTruth> truth = TruthOf(path);
            const std::string where =
                std::string(policer ? "policer" : "shaper") + " seed " + std::to_string(seed);
            ASSERT_EQ(truth.size(), 2u) << where;
            ASSERT_EQ(run.result.steps.size(), 2u) << where;
            for (size_t i = 0; i < 2; ++i)
            {
                ExpectStepShape(run.result.steps[i], where + " step " + std::to_string(i + 1));
                tallies[i].Count(run.result.steps[i], truth[i], run.result.binMicros);
            }
            EXPECT_LT(run.result.steps[0].shiftMicros, run.result.steps[1].shiftMicros) << where;
        }
        for (int i = 0; i < 2; ++i)
            tallies[i].Expect(std::string(policer ? "policer" : "shaper") + " step " +
                                  std::to_string(i + 1),
                              SEEDS);
    }
}

struct UnshapedCase
{
    std::string name;
    double lineMbit;
    double crossShare;
    double onOffMicros;
    double jitterMicros;
    ShapingDecision stop; // how the phase ends: at its budget, or by the flood guard
};

class UnshapedPath : public ::testing::TestWithParam<UnshapedCase>
{
};

TEST_P(UnshapedPath, NoShiftClaimed)
{
    const UnshapedCase& c = GetParam();
    TokenBucketPathConfig config = PathOf(c.lineMbit, {}, false);
    config.crossBitsPerSecond = c.crossShare * c.lineMbit * MBIT;
    config.onOffMicros = c.onOffMicros;
    config.replyJitterMicros = c.jitterMicros;
    ShapingPhaseBudget budget;
    budget.maxMicros = 2e6;
    for (int seed = 1; seed <= SEEDS; ++seed)
    {
        CTokenBucketPath path(config, static_cast<std::uint64_t>(seed));
        const ShapingPhaseRun run = RunShapingPhase(path, config, {}, budget);
        const std::string where = c.name + " seed " + std::to_string(seed);
        EXPECT_FALSE(run.result.found) << where;
        EXPECT_TRUE(run.result.steps.empty()) << where;
        EXPECT_EQ(run.stop, c.stop) << where;
        EXPECT_GT(run.result.bins, 0) << where;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnshapedPath,
    ::testing::Values(UnshapedCase{"Idle10Mbit", 10, 0, 0, 0, ShapingDecision::KeepGoing},
                      UnshapedCase{"Idle100Mbit", 100, 0, 0, 0, ShapingDecision::KeepGoing},
                      UnshapedCase{"Jitter2ms10Mbit", 10, 0, 0, 2000, ShapingDecision::KeepGoing},
                      UnshapedCase{"Jitter2ms100Mbit", 100, 0, 0, 2000, ShapingDecision::KeepGoing},
                      // Our pace at the line's rate and cross traffic beside it overflow the line's
                      // queue: losses and no shift, so the flood guard ends the phase.
                      UnshapedCase{"Poisson30PercentOn10Mbit", 10, 0.3, 0, 0,
                                   ShapingDecision::StopLossesWithoutShift},
                      UnshapedCase{"Poisson30PercentOn100Mbit", 100, 0.3, 0, 0,
                                   ShapingDecision::StopLossesWithoutShift},
                      UnshapedCase{"OnOff20msOn10Mbit", 10, 0.3, 20000, 0,
                                   ShapingDecision::StopLossesWithoutShift},
                      // An on spell longer than a confirmation lowers our rate as a bucket
                      // would, until the cross traffic goes off again and the level comes back.
                      UnshapedCase{"OnOff20msOn100Mbit", 100, 0.3, 20000, 0,
                                   ShapingDecision::StopLossesWithoutShift},
                      UnshapedCase{"Poisson30PercentJitter2ms", 100, 0.3, 0, 2000,
                                   ShapingDecision::StopLossesWithoutShift}),
    CaseName<UnshapedCase>);

// A far host that answers 2000 echoes a second reads as a policer in bits until a second size
// shows the same replies per second; a policer in bits gives four times the replies at a
// quarter of the size.
TEST(ShapingAnalysis, SizeCheckTellsReplyLimiterFromPolicer)
{
    constexpr int SMALL_BYTES = 375;
    for (const bool limiter : {false, true})
    {
        TokenBucketPathConfig config = PathOf(
            100,
            limiter ? std::vector<TokenBucket>{} : std::vector<TokenBucket>{{10 * MBIT, 300 * KB}},
            true);
        config.replyLimitPerSecond = limiter ? 2000 : 0;
        for (int seed = 1; seed <= SEEDS; ++seed)
        {
            CTokenBucketPath path(config, static_cast<std::uint64_t>(seed));
            const ShapingPhaseRun run = RunShapingPhase(path, config, {}, {});
            const std::string where =
                std::string(limiter ? "limiter" : "policer") + " seed " + std::to_string(seed);
            ASSERT_TRUE(run.result.found) << where;
            const ShapingStep& step = run.result.steps.front();
            ASSERT_EQ(step.kind, ShapingKind::Policer) << where;
            ASSERT_TRUE(run.result.needsSizeCheck) << where;
            const ReplyRate check = RunSizeCheck(path, config, SMALL_BYTES, 200000);
            const LimitUnit unit = CompareReplyRates(step.replyRate, check);
            EXPECT_EQ(unit, limiter ? LimitUnit::Replies : LimitUnit::Bits) << where;
            EXPECT_EQ(KindAfterSizeCheck(step.kind, unit),
                      limiter ? ShapingKind::ReplyRateLimiter : ShapingKind::Policer)
                << where;
        }
    }
}

ReplyRate RateOf(int bytes, double perSecond, double halfWidth, double lossShare)
{
    ReplyRate rate;
    rate.datagramBytes = bytes;
    rate.repliesPerSecond = perSecond;
    rate.lowRepliesPerSecond = perSecond - halfWidth;
    rate.highRepliesPerSecond = perSecond + halfWidth;
    rate.lossShare = lossShare;
    rate.replies = 500;
    return rate;
}

TEST(ShapingAnalysis, CompareReplyRatesNeedsTheLimitReachedAtTwoSizesApart)
{
    struct Case
    {
        const char* name;
        ReplyRate first;
        ReplyRate second;
        LimitUnit unit;
    };
    const Case cases[] = {
        {"same bits", RateOf(1500, 1000, 20, 0.5), RateOf(375, 4000, 80, 0.5), LimitUnit::Bits},
        {"same replies", RateOf(1500, 1000, 20, 0.5), RateOf(375, 1010, 20, 0.8),
         LimitUnit::Replies},
        {"sizes too close", RateOf(1500, 1000, 20, 0.5), RateOf(1200, 1250, 20, 0.5),
         LimitUnit::Unclear},
        {"second run lost nothing", RateOf(1500, 1000, 20, 0.5), RateOf(375, 2000, 20, 0),
         LimitUnit::Unclear},
        {"halfway between", RateOf(1500, 1000, 20, 0.5), RateOf(375, 2000, 40, 0.5),
         LimitUnit::Unclear},
        {"wide intervals fit both", RateOf(1500, 1000, 900, 0.5), RateOf(375, 2000, 1900, 0.5),
         LimitUnit::Unclear},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareReplyRates(c.first, c.second), c.unit) << c.name;
    EXPECT_EQ(KindAfterSizeCheck(ShapingKind::Shaper, LimitUnit::Replies), ShapingKind::Shaper);
}

// The kept U of every split against one counted pair by pair.
TEST(RankChangePoint, EverySplitsStatisticMatchesPairCounting)
{
    for (int seed = 1; seed <= SEEDS; ++seed)
    {
        std::mt19937_64 random(static_cast<std::uint64_t>(seed));
        std::uniform_int_distribution<int> value(0, 6); // small values: many ties
        std::vector<double> values;
        CRankChangePoint detector;
        for (int i = 0; i < 30; ++i)
        {
            values.push_back(value(random));
            detector.Add(values.back());
        }
        const int n = static_cast<int>(values.size());
        double bestZ = -1e9;
        int bestAt = -1;
        for (int k = 3; k <= n - 2; ++k)
        {
            double pairs = 0;
            for (int i = 0; i < k; ++i)
                for (int j = k; j < n; ++j)
                    pairs += values[i] > values[j] ? 1 : values[i] == values[j] ? 0.5 : 0;
            const double n1 = k;
            const double n2 = n - k;
            const double z = (pairs - n1 * n2 / 2) / std::sqrt(n1 * n2 * (n + 1) / 12);
            if (z > bestZ)
            {
                bestZ = z;
                bestAt = k;
            }
        }
        const CRankChangePoint::Split split = detector.Best(3, 2);
        EXPECT_EQ(split.at, bestAt) << "seed " << seed;
        EXPECT_NEAR(split.z, bestZ, 1e-9) << "seed " << seed;
    }
}
} // namespace
