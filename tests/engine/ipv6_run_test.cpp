// One probe run to an IPv6 host against a scripted network: the socket it trades its IPv4
// one for, the ICMPv6 requests it sends, and the lines, samples and completion it posts.
#include <arpa/inet.h>
#include <cstring>

#include <gtest/gtest.h>

#include "engine/PING.h"
#include "engine/estimator.h"
#include "platform/icmp6_datagram.h"
#include "tests/support/measurement.h"
#include "tests/support/scripted_network.h"

namespace
{
using Lines = std::vector<std::string>;

// ICMP types and their ICMPv6 counterparts.
std::uint8_t Icmpv6Type(std::uint8_t icmpType)
{
    switch (icmpType)
    {
    case 0:
        return 129; // echo reply
    case 8:
        return 128; // echo request
    case 11:
        return 3; // time exceeded
    default:
        return 1; // destination unreachable
    }
}

// 198.18.0.N as 2001:db8::N: the scripted IPv4 senders moved to IPv6.
in6_addr Ipv6Sender(in_addr ipv4)
{
    in6_addr address{};
    inet_pton(AF_INET6, "2001:db8::", &address);
    address.s6_addr[15] = reinterpret_cast<const std::uint8_t*>(&ipv4)[3];
    return address;
}

// The scripted network on an IPv6 path: names resolve to 2001:db8::2 only; each scripted
// datagram is handed over as the socket layer gives ICMPv6 ones, behind an IPv6 header with
// the step's TTL as its hop limit.
class CScriptedIpv6Network : public CScriptedNetwork
{
public:
    CScriptedIpv6Network() { resolves = false; }

    long ipv6SocketError = 0;
    std::vector<int> families;     // of each socket asked for
    std::vector<int> sentFamilies; // of each destination sent to

    SOCKET Socket(int family, int type, int protocol) override
    {
        families.push_back(family);
        if (family == AF_INET6 && ipv6SocketError != 0)
        {
            ws::WSASetLastError(ipv6SocketError);
            return INVALID_SOCKET;
        }
        return CScriptedNetwork::Socket(family, type, protocol);
    }
    bool GetHostByName6(const char* name, SocketAddress* firstAddress) override
    {
        resolvedNames.push_back(name);
        in6_addr address{};
        inet_pton(AF_INET6, "2001:db8::2", &address);
        *firstAddress = MakeSocketAddress(address);
        return true;
    }
    int SendToAddress(SOCKET s, const char* buffer, int length, int flags,
                      const SocketAddress& to) override
    {
        sentFamilies.push_back(to.Family());
        const sockaddr_in unused{};
        return SendTo(s, buffer, length, flags, &unused, sizeof unused);
    }
    int RecvFromAddress(SOCKET s, char* buffer, int length, int flags, SocketAddress* from) override
    {
        Bytes ipv4(0x10000);
        sockaddr_in sender{};
        int senderLength = sizeof sender;
        const int received = RecvFrom(s, reinterpret_cast<char*>(ipv4.data()),
                                      static_cast<int>(ipv4.size()), flags, &sender, &senderLength);
        if (received < 0)
            return received;
        const size_t header = size_t(ipv4[0] & 0x0F) * 4;
        Bytes message(ipv4.begin() + std::min<size_t>(header, size_t(received)),
                      ipv4.begin() + received);
        if (!message.empty())
            message[0] = Icmpv6Type(message[0]);
        icmp6_datagram::HeaderFields fields;
        fields.hopLimit = ipv4[8];
        const in6_addr source = Ipv6Sender(sender.sin_addr);
        std::memcpy(fields.sourceAddress, &source, 16);
        *from = MakeSocketAddress(source);
        const size_t whole = icmp6_datagram::WriteWithIpv6Header(
            message.data(), message.size(), fields, reinterpret_cast<std::uint8_t*>(buffer),
            size_t(length));
        if (whole > size_t(length))
        {
            ws::WSASetLastError(WSAEMSGSIZE);
            return SOCKET_ERROR;
        }
        return int(whole);
    }
};

class Ipv6ProbeRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_samples.clear();
        g_smallProbes = true;
    }
    void TearDown() override { g_samples.clear(); }

    void Run(int count, const char* host = "v6.test")
    {
        CPing ping;
        ping.Run(count, host, window.GetSafeHwnd());
        result = {};
        done = CollectUntilDone(window, &result, 1000);
    }

    Lines Texts() const
    {
        Lines texts;
        for (const StatusLine& line : result.lines)
            texts.push_back(line.text);
        return texts;
    }

    CScriptedIpv6Network net;
    CMessageQueue window;
    MeasurementResult result;
    bool done = false;
};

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

TEST_F(Ipv6ProbeRun, LargeProbesKeepTheirSize)
{
    g_smallProbes = false;
    net.steps = {Answer(40, 64)};
    Run(1);
    EXPECT_EQ((Lines{"Pinging v6.test [2001:db8::2] with 1032 bytes of data:",
                     "Reply[1] from: 2001:db8::2: bytes=1032 time=40ms TTL=64"}),
              Texts());
    ASSERT_EQ(1u, net.sent.size());
    EXPECT_EQ(1045u, net.sent[0].size());
}

TEST_F(Ipv6ProbeRun, OnlyTheAnswerToTheProbeInFlightCounts)
{
    net.steps = {Arrives(2, OwnRequest()),
                 Arrives(2, TimeExceeded()),
                 Arrives(2, EchoReplyWithIdentifier(4242)),
                 Arrives(2, EchoReplyWithSequence(999)),
                 Arrives(2, EchoReply(), "198.18.0.99"),
                 Arrives(2, Fixed(Bytes{0x45, 0, 0})),
                 Arrives(13, EchoReply(61))};
    Run(1);
    EXPECT_EQ((Lines{PINGING_SMALL, "Reply[1] from: 2001:db8::2: bytes=32 time=25ms TTL=61"}),
              Texts());
    EXPECT_EQ((std::vector<std::int32_t>{25}), g_samples);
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
    EXPECT_EQ((Lines{PINGING_SMALL, "sendto() - WSAError: 10051", "Request Timed Out",
                     "sendto() - WSAError: 10065", "Request Timed Out"}),
              Texts());
    EXPECT_EQ((std::vector<std::int32_t>{-1, -1}), g_samples);
}
