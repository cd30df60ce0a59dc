// Measurements while another program floods loopback with echo requests through an ICMP
// datagram socket, as any user may. A raw socket is handed a copy of every ICMP message of
// the host; its queue must still have room for the replies to our own probes, which must all
// be answered on this lossless path. An ordinary user's run (the datagram socket) is checked
// alike.
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/net/namespace_fixture.h"
#include "tests/support/measurement_checks.h"
#include "tests/support/probe_output.h"
#include "tests/support/status_lines.h"
#include "tools/linkemu/emulated_link.h"

namespace
{
using case_printing::operator<<;

// Requests a second: a raw socket whose queue takes every ICMP message of the host overflows
// within the pause after each reply (a queue of the default size holds a few hundred).
constexpr int FLOOD_RATE = 4000;
// Requests of 60 kB a second: 12 MB/s, which loopback carries with ease.
constexpr int LARGE_FLOOD_RATE = 200;
// Outlives the measurement; the flood ends by itself if the test is killed.
const std::string FLOOD_LIFETIME_SECONDS = "60";
constexpr int FLOOD_START_TIMEOUT_MS = 10000;
constexpr int COUNT = 5;
// Two runs of 5 answered probes with a second's pause after each, and the capacity probes.
constexpr int MEASURE_TIMEOUT_MS = 60000;
constexpr int OPEN_TIMEOUT_MS = 10000;
constexpr int STOP_TIMEOUT_MS = 5000;

enum class User
{
    Root,     // the raw socket
    Ordinary, // nobody: the datagram socket, as net.ipv4.ping_group_range allows
};

struct FloodCase
{
    const char* name;
    const char* target;
    User user;
    int rate = FLOOD_RATE;        // requests a second
    const char* dataBytes = "56"; // of each request
};

class FloodedLoopback : public NamespaceSetUpTest, public ::testing::WithParamInterface<FloodCase>
{
protected:
    void SetUp() override
    {
        SetUpNamespace(m_space, RawCapability::Dropped);
        if (SetUpEnded())
            return;
        // Every group may open ICMP datagram sockets here: the flood's and nobody's.
        ASSERT_TRUE(m_space->SetSysctl("net.ipv4.ping_group_range=0 2147483647"))
            << m_space->Error();
    }

    std::vector<std::string> AsTheUser(const std::vector<std::string>& argv) const
    {
        return GetParam().user == User::Root ? argv : AsOrdinaryUser(argv);
    }

    std::unique_ptr<CTestNamespace> m_space;
};

TEST_P(FloodedLoopback, EveryProbeAnswered)
{
    const FloodCase& c = GetParam();
    // The socket the layer opens for this user (the probe program shows the IPv4 one; the
    // IPv6 one follows the same privilege).
    const CommandResult open = m_space->Run(AsTheUser(ProbeCommand({"open"})), OPEN_TIMEOUT_MS);
    ASSERT_TRUE(open.Succeeded()) << open.output;
    EXPECT_EQ(c.user == User::Root ? "raw" : "datagram", ParseKeyValues(open.output)["socket_type"])
        << open.output;

    CChildProcess flood;
    std::string ready;
    ASSERT_TRUE(
        flood.Start(m_space->Command(AsOrdinaryUser(ProbeCommand(
            {"flood", c.target, std::to_string(c.rate), FLOOD_LIFETIME_SECONDS, c.dataBytes})))) &&
        flood.ReadLine(FLOOD_START_TIMEOUT_MS, &ready) && ready == "ready")
        << "the flood did not start: " << ready;

    const std::vector<std::string> argv =
        AsTheUser(ProbeCommand({"measure", c.target, std::to_string(COUNT)}));
    const CommandResult run = m_space->Run(argv, MEASURE_TIMEOUT_MS);
    const CommandResult flooded = flood.Stop(SIGTERM, STOP_TIMEOUT_MS);
    ASSERT_TRUE(run.Succeeded()) << CommandLine(argv) << "\n" << run.output;

    // The flood went on through the whole measurement: at least half its rate answered.
    const long floodReplies = std::atol(ParseKeyValues(flooded.output)["replies"].c_str());
    EXPECT_GE(floodReplies, c.rate / 2 * 2 * COUNT) << flooded.output;

    const MeasurementResult measurement = ParseFirstMeasurement(run.output);
    SCOPED_TRACE("status lines:\n" + Show(measurement));
    ASSERT_TRUE(measurement.finished);
    int replies = 0;
    for (const StatusLine& line : measurement.lines)
    {
        ReplyLine reply;
        if (ParseReplyLine(line.text, &reply) && reply.from == c.target)
            ++replies;
    }
    EXPECT_EQ(2 * COUNT, replies);
}

INSTANTIATE_TEST_SUITE_P(Users, FloodedLoopback,
                         ::testing::Values(FloodCase{"RootIpv4", "127.0.0.1", User::Root},
                                           FloodCase{"OrdinaryUserIpv4", "127.0.0.1",
                                                     User::Ordinary},
                                           FloodCase{"RootIpv6", "::1", User::Root},
                                           FloodCase{"OrdinaryUserIpv6", "::1", User::Ordinary},
                                           // Three such replies fill a raw socket's queue
                                           // before its first probe goes out.
                                           FloodCase{"RootIpv4LargeRequests", "127.0.0.1",
                                                     User::Root, LARGE_FLOOD_RATE, "60000"},
                                           FloodCase{"RootIpv6LargeRequests", "::1", User::Root,
                                                     LARGE_FLOOD_RATE, "60000"}),
                         CaseName<FloodCase>);
} // namespace
