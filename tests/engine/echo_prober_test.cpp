// The echo prober: its numbering of the probes, the table of probes in flight and the one
// wait that matches what comes back, over a scripted network.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/PING.h"
#include "engine/echo_prober.h"
#include "tests/support/measurement.h"
#include "tests/support/scripted_network.h"

namespace
{
std::uint16_t Field16(const Bytes& packet, int offset)
{
    std::uint16_t value = 0;
    std::memcpy(&value, packet.data() + offset, sizeof value);
    return value;
}

// The requests of a measurement's runs: 45 or 1045 bytes long.
std::vector<Bytes> RunProbes(const std::vector<Bytes>& sent, size_t from)
{
    std::vector<Bytes> probes;
    for (size_t i = from; i < sent.size(); ++i)
        if (sent[i].size() == sizeof(SmallProbePacket) ||
            sent[i].size() == sizeof(LargeProbePacket))
            probes.push_back(sent[i]);
    return probes;
}

struct ProberOnScriptedNetwork
{
    CScriptedNetwork net;
    CStopSignal stop;
    CEchoProber prober{net.Environment(), ProbeEchoFormat(), stop};
    SocketAddress dest = MakeSocketAddress(Ipv4("198.18.0.2"));

    ProberOnScriptedNetwork() { EXPECT_TRUE(prober.Open(AF_INET)); }
};
} // namespace

// Every method numbers its probes through the prober's counters; the probes of a
// measurement's runs carry identifier == sequence whatever ran before them, a capacity phase
// included.
TEST(EchoProber, RunProbesKeepIdentifierEqualToSequenceAfterACapacityPhase)
{
    CScriptedNetwork net;
    ScriptedPath path(net, 10000, 10000);
    const MeasurementResult first = RunMeasurement("target.test", 2, {}, Over(net));
    ASSERT_TRUE(first.report.pathCapacity.Ran()) << "the phase sent its groups";
    const size_t sentByFirst = net.sent.size();
    RunMeasurement("target.test", 2, {}, Over(net));

    const std::vector<Bytes> probes = RunProbes(net.sent, sentByFirst);
    ASSERT_EQ(probes.size(), 4u);
    for (const Bytes& probe : probes)
        EXPECT_EQ(Field16(probe, 4), Field16(probe, 6)) << "identifier, sequence";
}

TEST(EchoProber, ARunIdentifierTakesOneFromEachCounter)
{
    const std::uint16_t id = static_cast<std::uint16_t>(g_nextId.load());
    const std::uint16_t seq = static_cast<std::uint16_t>(g_nextSeq.load());
    EXPECT_EQ(TakeRunIdentifier(), id);
    EXPECT_EQ(static_cast<std::uint16_t>(g_nextId.load()), static_cast<std::uint16_t>(id + 1));
    EXPECT_EQ(static_cast<std::uint16_t>(g_nextSeq.load()), static_cast<std::uint16_t>(seq + 1));
}

// A reply counts once: copies that follow it are counted as duplicates, never as the answer
// to another probe of the group.
TEST(EchoProber, CopiesOfAReplyCountOnce)
{
    ProberOnScriptedNetwork p;
    ASSERT_EQ(p.prober.Send(p.dest, {{100, 7, 0}, {100, 7, 1}}), 2);
    p.net.steps.push_back(Arrives(1, EchoReplyToSent(p.net, 1)));
    p.net.steps.push_back(Arrives(0, EchoReplyToSent(p.net, 1)));
    p.net.steps.push_back(Arrives(0, EchoReplyToSent(p.net, 1)));
    p.net.steps.push_back(Arrives(1, EchoReplyToSent(p.net, 0)));
    // The last copy comes after the group's wait has ended: the next wait still knows it.
    p.net.steps.push_back(Arrives(0, EchoReplyToSent(p.net, 0)));
    EXPECT_EQ(p.prober.Collect(1000), WaitEnd::AllAnswered);
    const std::vector<EchoProbe>& probes = p.prober.Probes();
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_TRUE(probes[0].Answered() && probes[1].Answered());
    EXPECT_EQ(probes[0].duplicates, 2);
    EXPECT_EQ(probes[1].duplicates, 0);
    p.prober.Collect(50, WaitFor::WholeTime);
    EXPECT_EQ(p.prober.Probes()[1].duplicates, 1);
    EXPECT_EQ(DuplicatesOf(p.prober.Probes()), 3);
}

// A router's report that quotes a probe is matched to it by the quoted identifier and
// sequence: it ends the probe's wait only where the method asks for that.
TEST(EchoProber, AnIcmpErrorIsMatchedByItsQuote)
{
    for (const bool errorsEndWait : {false, true})
    {
        ProberOnScriptedNetwork p;
        p.prober.SetErrorsEndWait(errorsEndWait);
        ASSERT_EQ(p.prober.Send(p.dest, {{32, 9, 4}}), 1);
        p.net.steps.push_back(Arrives(2, TimeExceeded(250), "198.18.0.1"));
        const WaitEnd end = p.prober.Collect(1000);
        const EchoProbe& probe = p.prober.Probes().front();
        EXPECT_TRUE(probe.errorSeen);
        EXPECT_EQ(probe.error.type, 11);
        EXPECT_EQ(probe.error.code, 0);
        EXPECT_EQ(probe.error.sequence, 4);
        if (errorsEndWait)
        {
            EXPECT_EQ(end, WaitEnd::AllAnswered);
            EXPECT_EQ(probe.outcome, EchoOutcome::Error);
            EXPECT_EQ(AddressText(probe.from).str(), "198.18.0.1");
            EXPECT_EQ(probe.ttl, 250);
        }
        else
        {
            EXPECT_EQ(end, WaitEnd::TimedOut) << "only the host's echo answers a probe";
            EXPECT_TRUE(probe.IsWaiting());
        }
    }
}

// Failed sends keep their row with the error; a send refused as too big ends a group that
// may shrink, and the requests behind it never leave.
TEST(EchoProber, FailedAndRefusedSends)
{
    ProberOnScriptedNetwork p;
    p.net.sendErrors = {0, WSAENETUNREACH, 0};
    ASSERT_EQ(p.prober.Send(p.dest, {{32, 1, 0}, {32, 1, 1}, {32, 1, 2}}), 3);
    EXPECT_EQ(p.prober.Probes()[1].outcome, EchoOutcome::NotSent);
    EXPECT_EQ(p.prober.Probes()[1].sendError, WSAENETUNREACH);
    EXPECT_TRUE(p.prober.Probes()[2].IsWaiting());

    p.prober.Forget();
    ASSERT_EQ(p.prober.SetDontFragment(), 0);
    p.net.mtu = 1000;
    EXPECT_EQ(p.prober.Send(p.dest, {{500, 2, 0}, {1400, 2, 1}, {500, 2, 2}}, 0, true), 1);
    EXPECT_EQ(p.prober.Probes().size(), 1u);
    EXPECT_EQ(p.net.refused.size(), 1u);
}

// Paced sends leave at least the gap apart by the stamps' clock.
TEST(EchoProber, PacedSendsKeepTheirGap)
{
    ProberOnScriptedNetwork p;
    ASSERT_EQ(p.prober.Send(p.dest, {{100, 3, 0}, {100, 3, 1}, {100, 3, 2}}, 5000), 3);
    const std::vector<EchoProbe>& probes = p.prober.Probes();
    EXPECT_GE(probes[1].sendMicros - probes[0].sendMicros, 5000);
    EXPECT_GE(probes[2].sendMicros - probes[1].sendMicros, 5000);
    EXPECT_EQ(p.net.sleeps, (std::vector<DWORD>{5, 5}));
}
