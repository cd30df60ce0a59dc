// Whole capacity runs over a scripted path: pairs and bulks, budgets, rate limits, failures,
// IPv6, the path MTU and what the run takes as an answer (engine/capacity_run).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "engine/PING.h"
#include "engine/capacity_mode.h"
#include "engine/measurement_report.h"
#include "tests/engine/capacity_fixtures.h"
#include "tests/support/case_name.h"
#include "tests/support/scripted_network.h"

namespace
{
using case_printing::operator<<;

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
    // Pairs until they showed the jitter, then bulks, each followed by a pair that checks
    // them; the pairs do not count among the bulks.
    std::map<int, int> groupSizes;
    for (const ModeProbe& probe : result.probes)
        if (probe.group >= 0)
            ++groupSizes[probe.group];
    int pairsBefore = 0;
    int checkPairs = 0;
    int bulks = 0;
    for (const auto& [group, packets] : groupSizes)
    {
        if (packets == MAX_GROUP_PACKETS)
            ++bulks;
        else if (bulks == 0)
            ++pairsBefore;
        else
            ++checkPairs;
    }
    EXPECT_GE(pairsBefore, CDispersionFilter::NOISY_AFTER_GROUPS);
    EXPECT_EQ(bulks, result.estimate.groups);
    EXPECT_GE(checkPairs, bulks - 1);
    EXPECT_LE(checkPairs, bulks);
    EXPECT_EQ(static_cast<int>(groupSizes.size()), pairsBefore + checkPairs + bulks);
}

// A run without the sweep that never gets precise (its target is 0 %) over a fresh 10 Mbit/s
// path with this round trip, so that only the budgets that budget sets can end it.
CapacityRunResult RunUntilABudget(std::int64_t baseMicros,
                                  const std::function<void(CapacityOptions*)>& budget)
{
    CScriptedNetwork network;
    ScriptedPath path(network, 10000, 10000, baseMicros);
    CapacityOptions options = WithoutSweep();
    options.targetPercent = 0;
    budget(&options);
    return CCapacityMode(network.Environment()).Run("far.test", options);
}

TEST(CapacityRun, BudgetsEndARunThatNeverGetsPrecise)
{
    {
        const CapacityRunResult result =
            RunUntilABudget(20000, [](CapacityOptions* options) { options->budgetProbes = 51; });
        EXPECT_EQ(result.stop, StopReason::ProbeBudget);
        EXPECT_EQ(result.Sent(), 50) << "the next pair would have made 52";
        EXPECT_TRUE(result.Measured());
    }
    {
        // 100 ms to the far end and back
        const CapacityRunResult result =
            RunUntilABudget(100000, [](CapacityOptions* options) { options->budgetSeconds = 0.5; });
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
        EXPECT_EQ(RunFailureLines(result),
                  std::vector<std::string>{"Host not found: nowhere.test"});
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

// A host the system has no route to is not sent the rest of the budget: the run ends with its
// first group, whose sends all failed; a send that fails once among others that go out is no
// reason to end it.
TEST(CapacityRun, NoRouteToTheHostEndsTheRunAfterItsFirstGroup)
{
    struct Case
    {
        const char* name;
        std::deque<long> sendErrors;
        bool endsAtOnce;
    };
    const Case cases[] = {
        {"no route to the network", std::deque<long>(100, WSAENETUNREACH), true},
        {"a route that says unreachable", std::deque<long>(100, WSAEHOSTUNREACH), true},
        {"refused otherwise", std::deque<long>(100, WSAEACCES), false},
        {"one send without a route", {WSAENETUNREACH}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CScriptedNetwork network;
        network.sendErrors = c.sendErrors;
        CapacityOptions options = WithoutSweep();
        options.budgetProbes = 40;
        const CapacityRunResult result =
            CCapacityMode(network.Environment()).Run("far.test", options);
        EXPECT_EQ(c.endsAtOnce, result.Sent() == 2) << result.Sent();
        EXPECT_EQ(c.endsAtOnce, result.stop == StopReason::Failed);
        if (c.endsAtOnce)
        {
            EXPECT_EQ(RunFailureLines(result).size(), 2u);
        }
    }
}

// Probes that an ICMP error answered in place of the host are counted by kind and sender, one
// line for each, in the place of the first: a run to a host behind a rejecting firewall lists
// its errors instead of nothing.
TEST(CapacityRun, IcmpErrorsAreCountedByKindAndSender)
{
    CScriptedNetwork network;
    // Each pair's second request meets a router's report; the wait for the first runs out.
    network.steps = {Arrives(1, TimeExceeded(), "198.18.0.1"), NoAnswer(),
                     Arrives(1, TimeExceeded(), "198.18.0.7"), NoAnswer(),
                     Arrives(1, TimeExceeded(), "198.18.0.1"), NoAnswer()};
    CapacityOptions options = WithoutSweep();
    options.budgetProbes = 6;
    const CapacityRunResult result = CCapacityMode(network.Environment()).Run("far.test", options);
    EXPECT_EQ(result.Sent(), 6);
    EXPECT_EQ(result.Answered(), 0);
    EXPECT_EQ(RunFailureLines(result),
              (std::vector<std::string>{"2 probes met time exceeded from 198.18.0.1",
                                        "1 probe met time exceeded from 198.18.0.7"}));
    ASSERT_EQ(result.failures.size(), 2u);
    EXPECT_EQ(result.failures[0].icmpType, 11);
    EXPECT_EQ(result.failures[0].family, AF_INET);

    // The capacity phase shows the same lines, before its capacity line.
    CMeasurementLog log;
    log.Begin("far.test", 1);
    ASSERT_EQ(log.SetPathCapacity(result), 3);
    const MeasurementReport report = log.Snapshot();
    EXPECT_EQ(log.TextOf(report.events[0]), "2 probes met time exceeded from 198.18.0.1");
    EXPECT_EQ(log.IconOf(report.events[1]), ICON_ERROR);
    EXPECT_EQ(log.TextOf(report.events[2]).rfind("Path capacity: nothing measured", 0), 0u);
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
} // namespace
