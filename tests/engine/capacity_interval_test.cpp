// Whether the capacity mode's interval holds: whole runs of groups, sent as the run sends them
// (group sizes as the filter asks, stopped by the stop rule or the budgets), through the link
// emulator's own model of a path, over many seeds. Each condition prints its coverage, the
// figures' median and range and the claims it made, and must hold the true rate in at least
// nine runs of ten (the busy jittery paths below, where the phase cannot yet, in seven). And
// whole measurements, the runs' size difference beside the phase: the notes it gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/capacity.h"
#include "engine/capacity_output.h"
#include "engine/capacity_phase.h"
#include "engine/capacity_statistics.h"
#include "engine/capacity_stop.h"
#include "tests/support/case_name.h"
#include "tools/linkemu/link_model.h"

namespace
{
using case_printing::operator<<;

constexpr Nanos NANOS_PER_MICRO = 1000;
constexpr int RUNS = 40;
constexpr double REQUIRED_COVERAGE = 0.9;

struct PathCondition
{
    const char* name;
    std::vector<double> upKbps; // the links a request crosses, in order
    std::vector<double> downKbps;
    double crossShare = 0; // of the slowest link's rate, cross traffic in both directions
    double jitterMs = 0;   // on the first link of each direction; keeps the order
    double farHostMs = 0;  // each reply held by its own 0 to this at the far host: reorders
    bool kernelStamps = true;
    double maxMedianBias = 0.02; // of the true rate; the figures' median lies within it
    double requiredCoverage = REQUIRED_COVERAGE;

    // The narrowest link of the slower direction, whose spacing pairs and bulks read.
    double TrueKbps() const
    {
        return std::min(*std::min_element(upKbps.begin(), upKbps.end()),
                        *std::min_element(downKbps.begin(), downKbps.end()));
    }
};

std::vector<DirectionConfig> Links(const std::vector<double>& rates, const PathCondition& c)
{
    std::vector<DirectionConfig> links;
    const auto slowest = std::min_element(rates.begin(), rates.end()) - rates.begin();
    for (size_t i = 0; i < rates.size(); ++i)
    {
        DirectionConfig link;
        link.rateKbps = rates[i];
        link.delay = 5 * NANOS_PER_MS / static_cast<Nanos>(rates.size());
        link.jitter = i == 0 ? static_cast<Nanos>(c.jitterMs * NANOS_PER_MS) : 0;
        link.crossKbps = static_cast<Nanos>(i) == slowest ? c.crossShare * rates[i] : 0;
        links.push_back(link);
    }
    return links;
}

// One run over a fresh path: what the run would have stated at its end.
class CSimulatedRun
{
public:
    CSimulatedRun(const PathCondition& condition, std::uint64_t seed)
        : m_condition(condition), m_up(Links(condition.upKbps, condition), 0, seed),
          m_down(Links(condition.downKbps, condition), 0, seed + 1000), m_random(seed + 7)
    {
    }

    DispersionEstimate Run(const CapacityOptions& options, Nanos start = 0)
    {
        CDispersionFilter filter;
        DispersionEstimate estimate;
        int groupPackets = PAIR_PACKETS;
        int probes = 0;
        Nanos now = start;
        for (;;)
        {
            const DWORD elapsedMs = static_cast<DWORD>((now - start) / NANOS_PER_MS);
            stop = CheckStop(estimate, probes, groupPackets, elapsedMs, options);
            if (stop != StopReason::None)
            {
                this->probes = probes;
                return estimate;
            }
            const int packets = filter.NextGroupPackets(groupPackets);
            const GroupTiming group = SendGroup(packets, &now);
            probes += packets;
            filter.Add(group);
            estimate = filter.Estimate();
            groupPackets =
                std::max(groupPackets, filter.SuggestedGroupPackets(LongestGroupMicros(options)));
        }
    }

    // A measurement's two runs before the phase: count small echoes and then count large
    // ones, one at a time, a second apart, as the runs send them; their size difference.
    CapacityEstimate RunSizes(int count, Nanos* now)
    {
        constexpr int SMALL_DATAGRAM_BYTES = 60; // 32 data bytes
        constexpr int LARGE_DATAGRAM_BYTES = 1060;
        std::vector<PreciseSample> samples;
        for (const bool small : {true, false})
            for (int probe = 0; probe < count; ++probe, *now += NANOS_PER_SECOND)
            {
                const int bytes = small ? SMALL_DATAGRAM_BYTES : LARGE_DATAGRAM_BYTES;
                const Nanos there = m_up.Admit(*now, bytes);
                const Nanos back = there < 0 ? -1 : m_down.Admit(there, bytes);
                if (back < 0)
                    continue;
                PreciseSample sample;
                sample.small = small;
                sample.probe = probe;
                sample.roundTripMicros = StampMicros(back) - StampMicros(*now);
                samples.push_back(sample);
            }
        return EstimateCapacity(count, samples);
    }

    StopReason stop = StopReason::None;
    int probes = 0;

private:
    // A stamp's own error: a few microseconds either way, and now and then an interrupt that
    // comes late; user-space stamps carry a thread's wake-up.
    std::int64_t StampMicros(Nanos when)
    {
        const double spread = m_condition.kernelStamps ? 2 : 30;
        double micros = static_cast<double>(when) / NANOS_PER_MICRO +
                        std::uniform_real_distribution<double>(-spread, spread)(m_random);
        if (std::uniform_real_distribution<double>(0, 1)(m_random) < 0.02)
            micros += m_condition.kernelStamps ? 15 : 150;
        return static_cast<std::int64_t>(std::llround(micros));
    }

    GroupTiming SendGroup(int packets, Nanos* now)
    {
        // Our own sends follow each other a few microseconds apart.
        constexpr Nanos SEND_PACE = 5 * NANOS_PER_MICRO;
        GroupTiming group;
        group.kernelReceive = m_condition.kernelStamps;
        std::vector<std::pair<Nanos, size_t>> echoes; // when the far host sends each reply
        for (int i = 0; i < packets; ++i)
        {
            const Nanos sent = *now + i * SEND_PACE;
            group.sendMicros.push_back(StampMicros(sent));
            group.receiveMicros.push_back(-1);
            const Nanos there = m_up.Admit(sent, GROUP_DATAGRAM_BYTES);
            if (there < 0)
                continue;
            const Nanos held = static_cast<Nanos>(std::uniform_real_distribution<double>(
                0, m_condition.farHostMs * NANOS_PER_MS)(m_random));
            echoes.push_back({there + held, static_cast<size_t>(i)});
        }
        std::sort(echoes.begin(), echoes.end());
        Nanos last = *now;
        for (const auto& [echoed, index] : echoes)
        {
            const Nanos back = m_down.Admit(echoed, GROUP_DATAGRAM_BYTES);
            if (back < 0)
                continue;
            group.receiveMicros[index] = StampMicros(back);
            last = std::max(last, back);
        }
        // The next group goes out once the replies are in.
        *now = last + NANOS_PER_MS;
        return group;
    }

    const PathCondition& m_condition;
    CPath m_up;
    CPath m_down;
    std::mt19937_64 m_random;
};

bool Holds(const DispersionEstimate& estimate, double trueKbps)
{
    switch (estimate.claim)
    {
    case CapacityClaim::NoFigure:
        return false;
    case CapacityClaim::LowerBound:
        return estimate.lowKbps <= trueKbps;
    case CapacityClaim::Figure:
    case CapacityClaim::Unsteady:
        break;
    }
    return estimate.lowKbps <= trueKbps && trueKbps <= estimate.highKbps;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Budget
{
    const char* name;
    CapacityOptions options;
};

std::vector<Budget> Budgets()
{
    CapacityOptions mode; // the capacity mode's: 10 s, 1000 probes
    mode.sweep = false;
    CapacityOptions phase = mode; // the phase after the bandwidth runs
    phase.budgetSeconds = 2;
    phase.budgetProbes = 300;
    return {{"capacity_mode", mode}, {"capacity_phase", phase}};
}

class IntervalCoverage : public ::testing::TestWithParam<PathCondition>
{
};

TEST_P(IntervalCoverage, HoldsTheTrueRateInNineRunsOfTen)
{
    const PathCondition& c = GetParam();
    const double trueKbps = c.TrueKbps();
    for (const Budget& budget : Budgets())
    {
        int held = 0;
        int precise = 0;
        int probes = 0;
        int claims[4] = {};
        std::vector<double> figures;
        std::string missed;
        for (int run = 0; run < RUNS; ++run)
        {
            CSimulatedRun simulated(c, 1 + 97 * static_cast<std::uint64_t>(run));
            const DispersionEstimate estimate = simulated.Run(budget.options);
            precise += simulated.stop == StopReason::Precise ? 1 : 0;
            probes += simulated.probes;
            ++claims[static_cast<int>(estimate.claim)];
            if (Holds(estimate, trueKbps))
                ++held;
            else if (missed.size() < 300)
                missed += " [" + CapacityFigureText(estimate) + "]";
            // Only a figure claims to be one; a range or a bound claims no middle.
            if (estimate.claim == CapacityClaim::Figure)
                figures.push_back(estimate.kbps);
        }
        std::sort(figures.begin(), figures.end());
        std::printf("%-22s %-14s coverage %2d/%d, median %6.0f of %6.0f kbit/s, figures %6.0f "
                    "to %6.0f; figure %2d, unsteady %2d, above %2d, none %d; precise %2d, "
                    "%4d probes a run\n",
                    c.name, budget.name, held, RUNS, Median(figures), trueKbps,
                    figures.empty() ? 0 : figures.front(), figures.empty() ? 0 : figures.back(),
                    claims[static_cast<int>(CapacityClaim::Figure)],
                    claims[static_cast<int>(CapacityClaim::Unsteady)],
                    claims[static_cast<int>(CapacityClaim::LowerBound)],
                    claims[static_cast<int>(CapacityClaim::NoFigure)], precise, probes / RUNS);
        EXPECT_GE(held, c.requiredCoverage * RUNS) << budget.name << ", missed:" << missed;
        if (!figures.empty())
        {
            EXPECT_NEAR(Median(figures), trueKbps, c.maxMedianBias * trueKbps) << budget.name;
        }
    }
}

std::vector<PathCondition> Conditions()
{
    PathCondition clean{"clean_10_mbit", {10000}, {10000}};
    PathCondition slow{"clean_1_mbit", {1000}, {1000}};
    PathCondition fast{"clean_100_mbit", {100000}, {100000}};
    PathCondition jitter{"jitter_2_ms", {10000}, {10000}};
    jitter.jitterMs = 2;
    PathCondition cross{"cross_traffic_half", {10000}, {10000}};
    cross.crossShare = 0.5;
    PathCondition threeLinks{
        "ten_behind_hundreds", {100000, 10000, 100000}, {100000, 10000, 100000}};
    PathCondition twoSlow{"two_ten_mbit_links", {10000, 10000}, {10000, 10000}};
    PathCondition twoMbit{"two_behind_ten_hundred", {100000, 10000, 2000}, {2000, 10000, 100000}};
    PathCondition asymmetric{"one_up_eight_down", {1000}, {8000}};
    PathCondition gigabit{"clean_1_gbit", {1000000}, {1000000}};
    // Faster than we send: the replies keep our own pace, a lower bound at most.
    PathCondition beyond{"faster_than_we_send", {10000000}, {10000000}};
    PathCondition userSpace{"user_space_stamps", {10000}, {10000}};
    userSpace.kernelStamps = false;
    // A busy far host: replies held 0 to 12 ms each, reordered. The figure may be vague
    // (unsteady, or a lower bound) but must not fall below the rate.
    PathCondition farHost{"far_host_0_to_12_ms", {80000}, {80000}};
    farHost.farHostMs = 12;
    farHost.maxMedianBias = 0.15;
    return {clean,   slow,    fast,       jitter,  beyond,    cross,  threeLinks,
            twoSlow, twoMbit, asymmetric, gigabit, userSpace, farHost};
}

INSTANTIATE_TEST_SUITE_P(Paths, IntervalCoverage, ::testing::ValuesIn(Conditions()),
                         CaseName<PathCondition>);

// Jitter and cross traffic together on a link of a few Mbit/s. Jitter sends the run to bulks,
// cross traffic slips into every bulk, and all of them once agreed on a figure 13 to 31 %
// slow that held the rate in 0 to 21 runs of 40 (the phase's budget) and 0 to 3 (the mode's).
// The bulks' claim now widens to a range or a bound there; in the phase's two seconds it
// still holds the rate in only about three runs of four, which the benchmark reports.
std::vector<PathCondition> BusyJitteryConditions()
{
    std::vector<PathCondition> conditions;
    for (const auto& [name, kbps, crossShare] :
         {std::tuple{"three_mbit_jitter_cross_fifth", 3000.0, 0.2},
          std::tuple{"three_mbit_jitter_cross_half", 3000.0, 0.5},
          std::tuple{"ten_mbit_jitter_cross_fifth", 10000.0, 0.2},
          std::tuple{"ten_mbit_jitter_cross_half", 10000.0, 0.5}})
    {
        PathCondition condition{name, {kbps}, {kbps}};
        condition.jitterMs = 1;
        condition.crossShare = crossShare;
        condition.maxMedianBias = 0.35;
        condition.requiredCoverage = 0.7;
        conditions.push_back(condition);
    }
    return conditions;
}

INSTANTIATE_TEST_SUITE_P(BusyJitteryPaths, IntervalCoverage,
                         ::testing::ValuesIn(BusyJitteryConditions()), CaseName<PathCondition>);

// The filter's estimate once it has taken groups 0 to count - 1, each as timed by group(i).
DispersionEstimate EstimateOfGroups(int count, const std::function<GroupTiming(int i)>& group)
{
    CDispersionFilter filter;
    for (int i = 0; i < count; ++i)
        filter.Add(group(i));
    return filter.Estimate();
}

// Replies as far apart as we sent them (loopback, a bare veth): the path is faster than that,
// by how much the spacing cannot say. A lower bound, never a tight figure, never "precise".
TEST(IntervalClaims, RepliesAsFarApartAsTheRequestsLeftAreALowerBound)
{
    const DispersionEstimate estimate =
        EstimateOfGroups(20,
                         [](int i)
                         {
                             GroupTiming bulk;
                             for (int p = 0; p < MAX_GROUP_PACKETS; ++p)
                             {
                                 bulk.sendMicros.push_back(1000 * i + 15 * p);
                                 bulk.receiveMicros.push_back(1000 * i + 15 * p + 30 + (p % 3));
                             }
                             return bulk;
                         });
    EXPECT_EQ(estimate.claim, CapacityClaim::LowerBound);
    EXPECT_TRUE(estimate.valid);
    EXPECT_LT(estimate.lowKbps, 1500 * 8 / 15.0 * 1000);
    EXPECT_GT(estimate.lowKbps, 0.9 * 1500 * 8 / 15.0 * 1000);
    EXPECT_EQ(estimate.halfWidthPercent, -1);
    EXPECT_EQ(CapacityFigureText(estimate), "above 793 Mbit/s");
    CapacityOptions options;
    EXPECT_NE(CheckStop(estimate, 640, MAX_GROUP_PACKETS, 100, options), StopReason::Precise);
}

// A shaper on our own interface (tbf on a veth, a host's own slow link) lets the requests go
// at its rate and stamps them so; our calls came at once. That link is the path's narrowest:
// a figure, where replies kept the pace of our calls would be a bound.
TEST(IntervalClaims, SendStampsSpacedByOurOwnShaperStillGiveAFigure)
{
    struct
    {
        const char* name;
        std::int64_t callGap; // between our send calls
        CapacityClaim claim;
    } const cases[] = {
        {"shaped_on_our_interface", 3, CapacityClaim::Figure},
        {"kept_the_pace_of_our_calls", 120, CapacityClaim::LowerBound},
    };
    for (const auto& c : cases)
    {
        const DispersionEstimate estimate = EstimateOfGroups(
            20,
            [&](int i)
            {
                GroupTiming bulk;
                for (int p = 0; p < 5; ++p)
                {
                    bulk.callMicros.push_back(10000 * i + c.callGap * p);
                    bulk.sendMicros.push_back(10000 * i + 120 * p); // 100 Mbit/s
                    bulk.receiveMicros.push_back(10000 * i + 120 * p + 500 + (p + i) % 3);
                }
                return bulk;
            });
        EXPECT_EQ(estimate.claim, c.claim) << c.name;
        EXPECT_NEAR(estimate.lowKbps, 100000, 100000 * 0.03) << c.name;
    }
}

// Our thread preempted between a pair's two sends: the requests cross the 10 Mbit/s link
// apart, neither waits for the other, and that pair has the smallest delay sum of all. Two
// such pairs among fifteen once made the three cleanest read "above 2.58 Mbit/s". A path
// faster than we send, where a few pairs were stretched, stays a bound.
TEST(IntervalClaims, PairsThatLeftApartDoNotCountWhileTheyAreTheFewer)
{
    struct
    {
        const char* name;
        int leftApart; // of 15 pairs
        CapacityClaim claim;
    } const cases[] = {
        {"two_of_fifteen", 2, CapacityClaim::Figure},
        {"twelve_of_fifteen", 12, CapacityClaim::LowerBound},
    };
    for (const auto& c : cases)
    {
        const DispersionEstimate estimate = EstimateOfGroups(
            15,
            [&](int i)
            {
                const std::int64_t start = 200000 * i;
                GroupTiming pair;
                if (i < c.leftApart)
                {
                    pair.sendMicros = {start, start + 3477};
                    pair.receiveMicros = {start + 6000, start + 3477 + 6000 - 400};
                }
                else
                {
                    pair.sendMicros = {start, start + 40};
                    pair.receiveMicros = {start + 7000 + i, start + 7000 + i + 1200 + i % 3};
                }
                return pair;
            });
        EXPECT_EQ(estimate.groups, 15) << c.name;
        ASSERT_EQ(estimate.claim, c.claim) << c.name << ": " << CapacityFigureText(estimate);
        if (c.claim == CapacityClaim::Figure)
        {
            EXPECT_NEAR(estimate.kbps, 10000, 10000 * 0.01) << c.name;
        }
    }
}

// Pairs whose spacing jitter moves by more than a quarter: a range, in words.
TEST(IntervalClaims, AWideSpreadIsAnUnsteadyRange)
{
    const std::int64_t spacings[] = {1000, 1200, 1500};
    const DispersionEstimate estimate =
        EstimateOfGroups(3,
                         [&](int i)
                         {
                             GroupTiming pair;
                             pair.sendMicros = {0, 0};
                             pair.receiveMicros = {20000, 20000 + spacings[i]};
                             return pair;
                         });
    ASSERT_EQ(estimate.claim, CapacityClaim::Unsteady);
    EXPECT_LT(estimate.lowKbps, 1500 * 8 / 1.5);
    EXPECT_GT(estimate.highKbps, 1500 * 8 / 1.0);
    EXPECT_EQ(CapacityFigureText(estimate).rfind("unsteady: between ", 0), 0u);
}
} // namespace

namespace
{
// Whole measurements (five probes of each size, then the phase) over a path: how often the
// phase's line gets a note from the size difference, of each kind.
struct NoteCounts
{
    int severalSlowLinks = 0;
    int otherDirection = 0;
};

NoteCounts CountNotes(const PathCondition& condition, int runs)
{
    NoteCounts counts;
    const CapacityOptions phase = CapacityPhaseOptions(AF_INET);
    for (int run = 0; run < runs; ++run)
    {
        CSimulatedRun simulated(condition, 5 + 131 * static_cast<std::uint64_t>(run));
        Nanos now = 0;
        const CapacityEstimate sizes = simulated.RunSizes(5, &now);
        const DispersionEstimate pairs = simulated.Run(phase, now);
        switch (CompareSizes(sizes, pairs).verdict)
        {
        case SizeComparison::SeveralSlowLinks:
            ++counts.severalSlowLinks;
            break;
        case SizeComparison::FasterOtherDirection:
            ++counts.otherDirection;
            break;
        case SizeComparison::Agree:
            break;
        }
    }
    return counts;
}

constexpr int NOTE_RUNS = 300;

// A single link the same both ways, under jitter, cross traffic or both: the size difference
// and the pairs measure the same link, and a note that says otherwise is false.
class NoNoteOnOneSymmetricLink : public ::testing::TestWithParam<PathCondition>
{
};

TEST_P(NoNoteOnOneSymmetricLink, InThreeHundredMeasurements)
{
    const NoteCounts counts = CountNotes(GetParam(), NOTE_RUNS);
    std::printf("%-34s several slow links %3d, other direction %3d of %d\n", GetParam().name,
                counts.severalSlowLinks, counts.otherDirection, NOTE_RUNS);
    EXPECT_EQ(counts.severalSlowLinks, 0);
    EXPECT_EQ(counts.otherDirection, 0);
}

std::vector<PathCondition> SymmetricBusyLinks()
{
    std::vector<PathCondition> links;
    for (const auto& [name, kbps, jitterMs, crossShare] :
         {std::tuple{"one_mbit_cross_half", 1000.0, 0.0, 0.5},
          std::tuple{"one_mbit_jitter_2_ms", 1000.0, 2.0, 0.0},
          std::tuple{"one_mbit_jitter_cross_half", 1000.0, 1.0, 0.5},
          std::tuple{"ten_mbit_cross_half", 10000.0, 0.0, 0.5},
          std::tuple{"ten_mbit_jitter_2_ms", 10000.0, 2.0, 0.0},
          std::tuple{"ten_mbit_jitter_cross_fifth", 10000.0, 0.5, 0.2},
          std::tuple{"ten_mbit_jitter_cross_half", 10000.0, 2.0, 0.5},
          std::tuple{"hundred_mbit_cross_half", 100000.0, 0.0, 0.5},
          std::tuple{"hundred_mbit_cross_fifth", 100000.0, 0.0, 0.2},
          std::tuple{"hundred_mbit_jitter_cross_half", 100000.0, 0.5, 0.5}})
    {
        PathCondition link{name, {kbps}, {kbps}};
        link.jitterMs = jitterMs;
        link.crossShare = crossShare;
        links.push_back(link);
    }
    return links;
}

INSTANTIATE_TEST_SUITE_P(Notes, NoNoteOnOneSymmetricLink, ::testing::ValuesIn(SymmetricBusyLinks()),
                         CaseName<PathCondition>);

// Several slow links, or a link faster one way, on a quiet path: the note that says so comes
// in nearly every measurement. (On a busy one five probes of a size cannot show that their
// minima are clean, and the note mostly stays away: 0 of 300 with 2 Mbit/s behind 10 and 100
// and half of the 2 Mbit/s used by others.)
struct NotedPath
{
    PathCondition path;
    SizeComparison::Verdict verdict;
};

class NoteOnAPathThatHasOne : public ::testing::TestWithParam<NotedPath>
{
};

TEST_P(NoteOnAPathThatHasOne, InNineteenMeasurementsOfTwenty)
{
    const NotedPath& c = GetParam();
    const NoteCounts counts = CountNotes(c.path, NOTE_RUNS);
    std::printf("%-34s several slow links %3d, other direction %3d of %d\n", c.path.name,
                counts.severalSlowLinks, counts.otherDirection, NOTE_RUNS);
    const int noted = c.verdict == SizeComparison::SeveralSlowLinks ? counts.severalSlowLinks
                                                                    : counts.otherDirection;
    EXPECT_GE(noted, 0.95 * NOTE_RUNS);
}

std::vector<NotedPath> PathsWithANote()
{
    PathCondition twoTen{"two_ten_mbit_links", {10000, 10000}, {10000, 10000}};
    PathCondition threeLinks{
        "ten_behind_hundreds", {100000, 100000, 10000}, {10000, 100000, 100000}};
    PathCondition twoBehind{"two_behind_ten_hundred", {100000, 10000, 2000}, {2000, 10000, 100000}};
    PathCondition asymmetric{"one_up_eight_down", {1000}, {8000}};
    PathCondition tenHundred{"ten_up_hundred_down", {10000}, {100000}};
    return {{twoTen, SizeComparison::SeveralSlowLinks},
            {threeLinks, SizeComparison::SeveralSlowLinks},
            {twoBehind, SizeComparison::SeveralSlowLinks},
            {asymmetric, SizeComparison::FasterOtherDirection},
            {tenHundred, SizeComparison::FasterOtherDirection}};
}

std::ostream& operator<<(std::ostream& out, const NotedPath& c)
{
    return out << c.path.name;
}

std::string NotedPathName(const ::testing::TestParamInfo<NotedPath>& info)
{
    return info.param.path.name;
}

INSTANTIATE_TEST_SUITE_P(Notes, NoteOnAPathThatHasOne, ::testing::ValuesIn(PathsWithANote()),
                         NotedPathName);
} // namespace
