// Microsecond times from the system sockets: every answered probe of both runs has one, from
// the kernel's stamps at both ends, and it agrees with the probe's tick-count time. Over the
// raw socket and the datagram socket, to loopback and to a peer one veth link away, over IPv4
// and over ICMPv6.
#include <gtest/gtest.h>

#include "tests/net/namespace_fixture.h"
#include "tests/support/probe_output.h"

namespace
{
using case_printing::operator<<;

constexpr int COUNT = 3;
constexpr int TIMEOUT_MS = 60000;
// The tick-count time is read in user space after the thread woke up; on a busy machine that
// can come this much later than the kernel's receive stamp.
constexpr long SCHEDULING_SLACK_MS = 50;

struct TimingCase
{
    const char* name;
    SocketKind kind;
    bool overVeth;
    bool ipv6 = false;
};

class MicrosecondTimes : public ProberTest, public ::testing::WithParamInterface<TimingCase>
{
protected:
    void SetUp() override
    {
        SetUpProber(GetParam().kind);
        const bool ipv6 = GetParam().ipv6;
        if (GetParam().overVeth)
            ConnectPeer({ipv6 ? "2001:db8::1/64" : "198.18.0.1/24"},
                        {ipv6 ? "2001:db8::2/64" : "198.18.0.2/24"});
    }
};
} // namespace

TEST_P(MicrosecondTimes, EveryAnsweredProbeHasKernelTimesThatAgreeWithTheTicks)
{
    const TimingCase& c = GetParam();
    const std::string host =
        c.ipv6 ? (c.overVeth ? "2001:db8::2" : "::1") : (c.overVeth ? "198.18.0.2" : "127.0.0.1");
    const std::vector<std::string> argv = ProberCommand(
        *m_prober, GetParam().kind, ShortPauseProbeCommand({"timed", host, std::to_string(COUNT)}));
    ASSERT_FALSE(argv.empty()) << m_prober->Error();
    const CommandResult result = m_prober->Run(argv, TIMEOUT_MS);
    ASSERT_TRUE(result.Succeeded()) << CommandLine(argv) << "\n" << result.output;
    SCOPED_TRACE(result.output);

    std::vector<long> msSamples;
    const std::vector<PreciseSample> probes = ParseTimedRuns(result.output, &msSamples);
    ASSERT_EQ(size_t(2 * COUNT), msSamples.size());
    ASSERT_EQ(size_t(2 * COUNT), probes.size()) << "one microsecond time per answered probe";
    int kernelTimed[2] = {0, 0};
    for (size_t i = 0; i < probes.size(); ++i)
    {
        const PreciseSample& probe = probes[i];
        const bool small = i < static_cast<size_t>(COUNT);
        EXPECT_EQ(small, probe.small) << "probe " << i;
        EXPECT_EQ(static_cast<int>(i % COUNT), probe.probe) << "probe " << i;
        EXPECT_EQ(msSamples[i], probe.roundTripMs)
            << "the tick time recorded beside it, probe " << i;
        kernelTimed[probe.small ? 1 : 0] += probe.kernelTimed ? 1 : 0;
        EXPECT_GT(probe.roundTripMicros, 0) << "probe " << i;
        // The tick count reads whole milliseconds at both ends, so it may lie up to one below
        // the real time; the kernel's stamps lie within the ticks' interval.
        EXPECT_LT(probe.roundTripMicros, (probe.roundTripMs + 1) * 1000LL) << "probe " << i;
        EXPECT_LE(probe.roundTripMs, probe.roundTripMicros / 1000 + 1 + SCHEDULING_SLACK_MS)
            << "probe " << i;
    }
    // The kernel turns its receive stamps on a moment after the first socket of the system
    // asks for them (each run opens its own), so the first reply of a run may be timed in
    // user space; the others are stamped at both ends.
    EXPECT_GE(kernelTimed[1], COUNT - 1) << "small probes timed by the kernel";
    EXPECT_GE(kernelTimed[0], COUNT - 1) << "large probes timed by the kernel";
}

INSTANTIATE_TEST_SUITE_P(
    SocketKinds, MicrosecondTimes,
    ::testing::Values(TimingCase{"RawSocketLoopback", SocketKind::Raw, false},
                      TimingCase{"DatagramSocketLoopback", SocketKind::Datagram, false},
                      TimingCase{"RawSocketOverVeth", SocketKind::Raw, true},
                      TimingCase{"DatagramSocketOverVeth", SocketKind::Datagram, true},
                      TimingCase{"RawSocketIpv6Loopback", SocketKind::Raw, false, true},
                      TimingCase{"DatagramSocketIpv6Loopback", SocketKind::Datagram, false, true},
                      TimingCase{"RawSocketIpv6OverVeth", SocketKind::Raw, true, true},
                      TimingCase{"DatagramSocketIpv6OverVeth", SocketKind::Datagram, true, true}),
    CaseName<TimingCase>);
