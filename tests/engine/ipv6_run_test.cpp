// One probe run to an IPv6 host against a scripted network: the socket it trades its IPv4
// one for, the ICMPv6 requests it sends, and the lines, samples and completion it posts.
#include "tests/engine/probe_run.h"

namespace
{
using Ipv6ProbeRun = ProbeRunOn<Ipv6Path>;

const char* const PINGING_SMALL = "Pinging v6.test [2001:db8::2] with 32 bytes of data:";
} // namespace

TEST_F(Ipv6ProbeRun, AnsweredProbesGiveIpv6LinesWithTheHopLimit)
{
    net.steps = {Answer(12, 57), Answer(30, 61)};
    Run(2);
    ASSERT_TRUE(done);
    EXPECT_EQ((Lines{PINGING_SMALL, "Reply[1] from: 2001:db8::2: bytes=32 time=12ms TTL=57",
                     "Reply[2] from: 2001:db8::2: bytes=32 time=30ms TTL=61"}),
              Texts());
    EXPECT_EQ((std::vector<LPARAM>{1}), result.doneCodes);
    EXPECT_EQ((std::vector<std::int32_t>{12, 30}), g_samples);
    // The IPv4 socket is opened first, as for every run, and traded once the host is IPv6.
    EXPECT_EQ((std::vector<int>{AF_INET, AF_INET6}), net.families);
    EXPECT_EQ(2, net.closes);
    EXPECT_EQ((std::vector<int>{AF_INET6, AF_INET6}), net.sentFamilies);
    ASSERT_EQ(2u, net.sent.size());
    for (const Bytes& request : net.sent)
    {
        ASSERT_EQ(45u, request.size());
        EXPECT_EQ(128, request[0]) << "ICMPv6 echo request";
        EXPECT_EQ(0, request[2] | request[3]) << "the kernel writes the checksum";
        EXPECT_EQ(0x20, request[13]);
    }
}

TEST_F(Ipv6ProbeRun, RefusedIcmpv6SocketEndsTheRunLikeARefusedIpv4One)
{
    net.ipv6SocketError = WSAEACCES;
    Run(3);
    ASSERT_TRUE(done);
    EXPECT_EQ((Lines{"socket() - WSAError: 10013", NO_ICMP_PERMISSION_HINT}), Texts());
    EXPECT_EQ((std::vector<LPARAM>{0}), result.doneCodes);
    EXPECT_TRUE(g_samples.empty());
    EXPECT_TRUE(net.sent.empty());
    EXPECT_EQ(1, net.closes) << "the IPv4 socket is not left open";
}

TEST_F(Ipv6ProbeRun, NoRouteIsReportedWithItsNumberAndTheWaitFollows)
{
    net.sendErrors = {WSAENETUNREACH, WSAEHOSTUNREACH};
    Run(2);
    EXPECT_EQ((Lines{PINGING_SMALL, "sendto() - WSAError: 10051", "sendto() - WSAError: 10065"}),
              Texts());
    EXPECT_EQ((std::vector<std::int32_t>{-1, -1}), g_samples);
}
