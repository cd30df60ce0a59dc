// The available-bandwidth arithmetic: the trend test on trains with a known shape, and the
// rate search against the queue model (tests/support/queue_path) over 40 seeds per case, the
// range counted against the rate the cross traffic left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/available_analysis.h"
#include "engine/available_phase.h"
#include "tests/support/available_phase_run.h"
#include "tests/support/case_name.h"
#include "tests/support/queue_path.h"
#include "tests/support/scripted_network.h"

namespace
{
using case_printing::operator<<;

constexpr int SEEDS = 40;
constexpr double REQUIRED_COVERAGE = 0.9;

// A train of round trips: a base, a rise of riseMicros spread evenly along it, each reply's
// own jitter up to jitterMicros, and every lossEvery-th request lost.
std::vector<TrainProbe> Train(double riseMicros, double jitterMicros, int lossEvery,
                              std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> jitter(0, jitterMicros);
    std::vector<TrainProbe> train;
    for (int i = 0; i < DEFAULT_TRAIN_PROBES; ++i)
    {
        TrainProbe probe;
        probe.sendMicros = i * 1200;
        const bool lost = lossEvery > 0 && i % lossEvery == lossEvery - 1;
        probe.roundTripMicros =
            lost ? -1
                 : static_cast<std::int64_t>(10000 + riseMicros * i / DEFAULT_TRAIN_PROBES +
                                             jitter(random));
        train.push_back(probe);
    }
    return train;
}

TEST(AvailableTrend, VerdictsOnTrainsOfKnownShape)
{
    struct Case
    {
        const char* name;
        double riseMicros;
        double jitterMicros;
        int lossEvery;
        TrendVerdict verdict;
    };
    const Case cases[] = {
        {"steady rise", 5000, 0, 0, TrendVerdict::Increasing},
        {"rise through jitter", 5000, 1000, 0, TrendVerdict::Increasing},
        {"rise with a few losses", 5000, 500, 25, TrendVerdict::Increasing},
        {"level with jitter", 0, 1000, 0, TrendVerdict::NotIncreasing},
        {"level with a few losses", 0, 1000, 25, TrendVerdict::NotIncreasing},
        {"level but overflowing", 0, 200, 5, TrendVerdict::Increasing},
    };
    for (const Case& c : cases)
    {
        int right = 0;
        for (int seed = 1; seed <= SEEDS; ++seed)
            right += AnalyseTrain(Train(c.riseMicros, c.jitterMicros, c.lossEvery,
                                        static_cast<std::uint64_t>(seed)))
                         .verdict == c.verdict;
        EXPECT_GE(right, REQUIRED_COVERAGE * SEEDS) << c.name << ": " << right << " of " << SEEDS;
    }
    EXPECT_EQ(AnalyseTrain({}).verdict, TrendVerdict::Unclear);
}

struct CrossCase
{
    std::string name;
    CrossKind kind;
    double share; // of the link
    double jitterMicros;
};

class AvailableSearchCoverage : public ::testing::TestWithParam<CrossCase>
{
};

TEST_P(AvailableSearchCoverage, RangeHoldsWhatCrossTrafficLeft)
{
    const CrossCase& c = GetParam();
    QueuePathConfig config;
    config.linkBitsPerSecond = 10e6;
    config.crossBitsPerSecond = c.share * config.linkBitsPerSecond;
    config.crossKind = c.kind;
    config.replyJitterMicros = c.jitterMicros;
    const double unused = config.linkBitsPerSecond - config.crossBitsPerSecond;
    int covered = 0;
    for (int seed = 1; seed <= SEEDS; ++seed)
    {
        CQueuePath path(config, static_cast<std::uint64_t>(seed));
        const AvailablePhaseRun run =
            RunAvailablePhase(path, config.linkBitsPerSecond, config.linkBitsPerSecond);
        const std::string where = c.name + " seed " + std::to_string(seed);
        ASSERT_NE(run.result.claim, AvailableClaim::Searching) << where;
        EXPECT_NE(run.result.claim, AvailableClaim::NoQueueUpTo) << where;
        EXPECT_LE(run.result.lowBitsPerSecond, run.result.highBitsPerSecond) << where;
        covered += run.result.lowBitsPerSecond <= unused && unused <= run.result.highBitsPerSecond;
    }
    std::printf("%s: the range held the unused rate in %d of %d\n", c.name.c_str(), covered, SEEDS);
    EXPECT_GE(covered, REQUIRED_COVERAGE * SEEDS) << c.name;
}

std::vector<CrossCase> CrossCases()
{
    std::vector<CrossCase> cases;
    for (const int percent : {10, 30, 50, 70, 90})
        cases.push_back({"Constant" + std::to_string(percent) + "Percent", CrossKind::Constant,
                         percent / 100.0, 500});
    // From half the link on, a train above what is left fills the queue, and the next one
    // starts on what it left unless the search waits for it to drain.
    // At 90 % the cross traffic keeps the queue nearly full: a train there cannot rise, and its
    // level must not count.
    for (const int percent : {10, 30, 50, 70, 90})
        cases.push_back({"Poisson" + std::to_string(percent) + "Percent", CrossKind::Poisson,
                         percent / 100.0, 500});
    // On/off spells of 20 ms move what is left from one train to the next: the trains then
    // contradict each other, and the range widens to the rates they contradicted at.
    for (const int percent : {10, 30, 50})
        cases.push_back({"OnOff" + std::to_string(percent) + "Percent", CrossKind::OnOff,
                         percent / 100.0, 500});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(CrossTraffic, AvailableSearchCoverage, ::testing::ValuesIn(CrossCases()),
                         CaseName<CrossCase>);

// An idle path faster than the highest rate we can send: no train builds a queue, and the
// answer says so of the highest rate sent, not a range.
TEST(AvailableSearch, NoQueueOnAnIdlePathFasterThanWeSend)
{
    QueuePathConfig config;
    config.linkBitsPerSecond = 100e6;
    config.replyJitterMicros = 500;
    for (int seed = 1; seed <= SEEDS; ++seed)
    {
        CQueuePath path(config, static_cast<std::uint64_t>(seed));
        const AvailablePhaseRun run = RunAvailablePhase(path, 100e6, 50e6);
        EXPECT_EQ(run.result.claim, AvailableClaim::NoQueueUpTo) << "seed " << seed;
        EXPECT_DOUBLE_EQ(run.result.highBitsPerSecond, 50e6) << "seed " << seed;
    }
}

// Trains that keep losing space themselves out, and come back once they stop.
TEST(AvailableSearch, BacksOffWhileTrainsKeepLosing)
{
    CAvailableSearch search(10e6, 10e6);
    TrendResult lossy;
    lossy.verdict = TrendVerdict::Increasing;
    lossy.lossShare = 0.2;
    EXPECT_EQ(search.GapFactor(), 1);
    search.AddTrain(lossy);
    EXPECT_EQ(search.GapFactor(), 1); // one lossy train may be chance
    search.AddTrain(lossy);
    EXPECT_EQ(search.GapFactor(), 2);
    search.AddTrain(lossy);
    EXPECT_EQ(search.GapFactor(), 4);
    TrendResult clean;
    clean.verdict = TrendVerdict::NotIncreasing;
    search.AddTrain(clean);
    EXPECT_EQ(search.GapFactor(), 2);
}

// A train that left its queue delaying by 20 ms holds the next one back until that drains:
// at a quarter of the capacity until a rate has built no queue, then at that rate.
TEST(AvailableSearch, WaitsForTheQueueALastTrainLeftToDrain)
{
    CAvailableSearch search(10e6, 10e6);
    EXPECT_DOUBLE_EQ(search.GapMicros(20000), 20000);
    TrendResult queued;
    queued.verdict = TrendVerdict::Increasing;
    queued.groups = 10;
    queued.shortestMicros = 10000;
    queued.lastGroupMicros = 30000;
    search.AddTrain(queued);
    EXPECT_DOUBLE_EQ(search.GapMicros(20000), 20000 * 10e6 / 2.5e6);
    TrendResult level = queued;
    level.verdict = TrendVerdict::NotIncreasing;
    level.lastGroupMicros = 10500;
    search.AddTrain(level);
    EXPECT_DOUBLE_EQ(search.GapMicros(20000), 20000);
    EXPECT_DOUBLE_EQ(search.GapMicros(1000), 500 * 10e6 / 2.5e6);
}

// A run's result as the line and notes read it: a claim with its ends, the trains and bytes.
AvailableRunResult RunWith(AvailableClaim claim, double low, double high, AvailableStop stop)
{
    AvailableRunResult result;
    result.capacityBitsPerSecond = 100e6;
    result.available.claim = claim;
    result.available.lowBitsPerSecond = low;
    result.available.highBitsPerSecond = high;
    result.trains.resize(24);
    result.sentBytes = 5.1e6;
    result.elapsedMs = 3900;
    result.stop = stop;
    return result;
}

TEST(AvailableLine, SaysEachClaimWithItsCost)
{
    struct Case
    {
        const char* name;
        AvailableRunResult result;
        const char* line;
    };
    const std::string prefix = "Available bandwidth (round trip): ";
    const Case cases[] = {
        {"range", RunWith(AvailableClaim::Range, 42.3e6, 46.2e6, AvailableStop::SearchDone),
         "42\u201347 Mbit/s of 100 Mbit/s, 24 trains, 5.1 MB in 3.9 s"},
        // The ends are rounded outwards, so that the text holds the whole range.
        {"range rounded outwards",
         RunWith(AvailableClaim::Range, 6.38e6, 7.61e6, AvailableStop::SearchDone),
         "6.3\u20137.7 Mbit/s of 100 Mbit/s, 24 trains, 5.1 MB in 3.9 s"},
        {"slow range", RunWith(AvailableClaim::Range, 420e3, 470e3, AvailableStop::SearchDone),
         "420\u2013470 kbit/s of 100 Mbit/s, 24 trains, 5.1 MB in 3.9 s"},
        {"no queue", RunWith(AvailableClaim::NoQueueUpTo, 50e6, 50e6, AvailableStop::SearchDone),
         "no queue built up to 50 Mbit/s, 24 trains, 5.1 MB in 3.9 s"},
        {"unsteady", RunWith(AvailableClaim::Unsteady, 20e6, 70e6, AvailableStop::SearchDone),
         "unsteady: between 20 and 70 Mbit/s of 100 Mbit/s, 24 trains, 5.1 MB in 3.9 s"},
        // A search the budget cut short is as wide as it got, and not called unsteady.
        {"cut short", RunWith(AvailableClaim::Unsteady, 20e6, 70e6, AvailableStop::ByteBudget),
         "between 20 and 70 Mbit/s of 100 Mbit/s, 24 trains, 5.1 MB in 3.9 s"},
        {"stopped", RunWith(AvailableClaim::Range, 42e6, 47e6, AvailableStop::Stopped),
         "stopped after 24 trains, 5.1 MB in 3.9 s"},
        {"no trains", RunWith(AvailableClaim::Searching, 0, 0, AvailableStop::NoCapacity),
         "nothing measured (no_capacity)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AvailableLine(c.result), prefix + c.line) << c.name;
}

TEST(AvailableLine, NotesSayWhatTheLineCannot)
{
    AvailableRunResult cut =
        RunWith(AvailableClaim::Unsteady, 20e6, 70e6, AvailableStop::TimeBudget);
    cut.maxGapFactor = 4;
    const std::vector<std::string> notes = AvailableNotes(cut);
    auto has = [&notes](const std::string& text)
    {
        return std::any_of(notes.begin(), notes.end(),
                           [&text](const std::string& note)
                           { return note.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("The time budget ended the search")) << ::testing::PrintToString(notes);
    EXPECT_TRUE(has("spaced them out up to 4 times")) << ::testing::PrintToString(notes);
    EXPECT_TRUE(has("Echo crosses both directions")) << ::testing::PrintToString(notes);
    EXPECT_FALSE(has("moved too much")) << "a cut search is not unsteady";
    const std::vector<std::string> unsteady =
        AvailableNotes(RunWith(AvailableClaim::Unsteady, 20e6, 70e6, AvailableStop::SearchDone));
    EXPECT_NE(std::find_if(unsteady.begin(), unsteady.end(),
                           [](const std::string& note)
                           { return note.find("moved too much") != std::string::npos; }),
              unsteady.end());
}

// Without a capacity to search below, or without an address, nothing is sent.
TEST(AvailablePhase, SendsNothingWithoutACapacityOrAHost)
{
    struct Case
    {
        const char* name;
        double capacityBitsPerSecond;
        bool resolves;
        AvailableStop stop;
    };
    const Case cases[] = {
        {"no capacity", 0, true, AvailableStop::NoCapacity},
        {"host not found", 10e6, false, AvailableStop::Failed},
    };
    for (const Case& c : cases)
    {
        CScriptedNetwork network;
        network.resolves = c.resolves;
        CAvailablePhase phase(network.Environment());
        AvailableOptions options;
        options.capacityBitsPerSecond = c.capacityBitsPerSecond;
        const AvailableRunResult result = phase.Run("far.example", options);
        EXPECT_EQ(result.stop, c.stop) << c.name;
        EXPECT_TRUE(network.sent.empty()) << c.name;
        EXPECT_TRUE(result.trains.empty()) << c.name;
        EXPECT_FALSE(result.Measured()) << c.name;
    }
}

// A host that never answers: the phase ends after two silent trains, not at its budget.
TEST(AvailablePhase, EndsWhenWholeTrainsGoUnanswered)
{
    CScriptedNetwork network;
    CAvailablePhase phase(network.Environment());
    AvailableOptions options;
    options.capacityBitsPerSecond = 10e6;
    const AvailableRunResult result = phase.Run("198.18.0.2", options);
    EXPECT_EQ(result.stop, AvailableStop::Unanswered);
    EXPECT_EQ(result.trains.size(), 2u);
    EXPECT_EQ(network.sent.size(), 2u * DEFAULT_TRAIN_PROBES);
    EXPECT_DOUBLE_EQ(result.sentBytes, 2.0 * DEFAULT_TRAIN_PROBES * options.datagramBytes);
}

// A train at rate r over a link of capacity c grows its queue by (r - a) / c of its length when
// a is left, whatever lies under it: the rise it read gives a back (direct probing). Cross
// traffic in bursts longer than a train (TCP flows that send a block at the line's rate, then
// nothing) leaves most trains an idle link and hits some with a whole burst: their verdicts
// bracket a rate near the capacity, while the rises say far less is left on average. The
// claim is then unsteady and reaches down to what the rises say; steady traffic agrees.
TEST(AvailableSearch, RisesThatSayLessThanTheBracketMakeItUnsteady)
{
    struct Case
    {
        const char* name;
        int burstEvery; // every this many trains meets a burst; 0: steady cross traffic
        AvailableClaim claim;
        double highestLow; // the range's low end at most
    };
    const Case cases[] = {
        {"bursts longer than a train", 3, AvailableClaim::Unsteady, 7e6},
        {"steady, 9 Mbit/s left", 0, AvailableClaim::Range, 9e6},
    };
    constexpr double CAPACITY = 10e6;
    constexpr double LEFT = 9e6; // what the steady case leaves, and the bursty one between bursts
    for (const Case& c : cases)
    {
        CAvailableSearch search(CAPACITY, CAPACITY);
        for (int train = 1; !search.Done(); ++train)
        {
            const double rate = search.NextRate();
            TrendResult trend;
            trend.groups = 10;
            trend.spanMicros = DEFAULT_TRAIN_PROBES * 12000 / rate * 1e6;
            trend.shortestMicros = 5;
            trend.firstGroupMicros = 5;
            const bool burst = c.burstEvery > 0 && train % c.burstEvery == 0;
            const double rise =
                burst ? 100000 : std::max(0.0, (rate - LEFT) / CAPACITY) * trend.spanMicros;
            trend.lastGroupMicros = 5 + rise;
            trend.verdict = rate > LEFT ? TrendVerdict::Increasing : TrendVerdict::NotIncreasing;
            search.AddTrain(trend);
        }
        const AvailableResult result = search.Result();
        EXPECT_EQ(result.claim, c.claim) << c.name;
        EXPECT_LE(result.lowBitsPerSecond, c.highestLow) << c.name;
        EXPECT_GE(result.highBitsPerSecond, LEFT) << c.name;
    }
}
} // namespace
