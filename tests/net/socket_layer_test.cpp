// The system socket layer on real sockets: name resolution, waiting, reading and closing in
// this process (UDP on loopback, no privilege needed), and ICMP echo through raw and datagram
// sockets inside network namespaces made for each test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "platform/ticks.h"
#include "platform/winsock.h"
#include "tests/net/namespace_fixture.h"
#include "tests/support/probe_output.h"
#include "tools/linkemu/emulated_link.h"

namespace
{
using case_printing::operator<<;

constexpr int TOOL_TIMEOUT_MS = 20000;

// ---------------------------------------------------------------------------------------
// Name resolution

struct ResolveCase
{
    const char* name;
    bool resolves;
    const char* address; // expected first address when it resolves
    long error;          // expected error when it does not
};

class HostNameResolution : public ::testing::TestWithParam<ResolveCase>
{
};

TEST_P(HostNameResolution, GivesFirstIpv4AddressOrWindowsSocketsError)
{
    const ResolveCase& c = GetParam();
    SocketAddress address;
    ws::WSASetLastError(0);
    const bool resolved = SystemSocketApi().GetHostByName(c.name, AF_INET, &address);
    ASSERT_EQ(c.resolves, resolved) << "name \"" << c.name << "\"";
    if (c.resolves)
        EXPECT_STREQ(c.address, static_cast<const char*>(AddressText(address)));
    else
        EXPECT_EQ(c.error, ws::WSAGetLastError());
}

// Only names that resolve without asking a name server: tests must not depend on, or send
// to, anything outside this machine.
INSTANTIATE_TEST_SUITE_P(LocalNames, HostNameResolution,
                         ::testing::Values(ResolveCase{"127.0.0.1", true, "127.0.0.1", 0},
                                           ResolveCase{"198.18.0.2", true, "198.18.0.2", 0},
                                           ResolveCase{"localhost", true, "127.0.0.1", 0},
                                           ResolveCase{"", false, nullptr, WSAHOST_NOT_FOUND}));

// ---------------------------------------------------------------------------------------
// Select, RecvFrom and CloseSocket on a UDP socket bound to loopback

// A UDP socket from the layer, bound to an ephemeral loopback port and closed at the end.
class LoopbackUdpSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_socket = SystemSocketApi().Socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_NE(INVALID_SOCKET, m_socket) << "error " << ws::WSAGetLastError();
        m_address.sin_family = AF_INET;
        m_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(m_socket, reinterpret_cast<sockaddr*>(&m_address), sizeof m_address));
        socklen_t length = sizeof m_address;
        ASSERT_EQ(0, getsockname(m_socket, reinterpret_cast<sockaddr*>(&m_address), &length));
        m_self = MakeSocketAddress(reinterpret_cast<const sockaddr*>(&m_address), length);
    }

    void TearDown() override
    {
        if (m_socket != INVALID_SOCKET)
            SystemSocketApi().CloseSocket(m_socket);
    }

    // Sends a datagram of bytes to the socket itself, through the layer; *key names the send.
    void SendToSelf(const std::string& bytes, SendKey* key = nullptr)
    {
        ASSERT_EQ(static_cast<int>(bytes.size()),
                  SystemSocketApi().SendTo(m_socket, bytes.data(), static_cast<int>(bytes.size()),
                                           0, m_self, key));
    }

    // Reads one datagram that is already waiting and returns its arrival stamp.
    PacketStamp ReadArrival(const std::string& expected)
    {
        char buffer[64] = {};
        PacketStamp arrival;
        arrival.micros = -1;
        EXPECT_EQ(static_cast<int>(expected.size()),
                  SystemSocketApi().RecvFrom(m_socket, buffer, sizeof buffer, MSG_DONTWAIT, nullptr,
                                             &arrival));
        EXPECT_EQ(expected, std::string(buffer));
        return arrival;
    }

    SOCKET m_socket = INVALID_SOCKET;
    sockaddr_in m_address{};
    SocketAddress m_self;
};

TEST_F(LoopbackUdpSocket, IsClosedOnExec)
{
    EXPECT_TRUE(fcntl(m_socket, F_GETFD) & FD_CLOEXEC);
}

TEST_F(LoopbackUdpSocket, SelectTimesOutWhenNothingArrives)
{
    const timeval timeout{0, 20000};
    EXPECT_EQ(0, SystemSocketApi().Select(m_socket, &timeout));
}

TEST_F(LoopbackUdpSocket, SelectReportsWaitingDatagram)
{
    SendToSelf("ping");
    const timeval timeout{1, 0};
    EXPECT_EQ(1, SystemSocketApi().Select(m_socket, &timeout));
}

// Raises the signal from another thread after delay; joined by the destructor.
class CDelayedRaise
{
public:
    CDelayedRaise(CStopSignal& stop, std::chrono::milliseconds delay)
        : m_thread(
              [&stop, delay]
              {
                  std::this_thread::sleep_for(delay);
                  stop.Raise();
              })
    {
    }
    ~CDelayedRaise() { m_thread.join(); }

private:
    std::thread m_thread;
};

using SteadyClock = std::chrono::steady_clock;

long MillisecondsSince(SteadyClock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

TEST_F(LoopbackUdpSocket, SelectEndsLikeATimeoutWhenTheStopSignalIsRaised)
{
    CStopSignal stop;
    const timeval timeout{5, 0};
    const auto started = SteadyClock::now();
    {
        CDelayedRaise raise(stop, std::chrono::milliseconds(30));
        EXPECT_EQ(0, SystemSocketApi().Select(m_socket, &timeout, &stop));
    }
    EXPECT_LT(MillisecondsSince(started), 5000) << "the wait ran its full time";
    // Raised already: no wait at all, even with a datagram waiting.
    SendToSelf("late");
    EXPECT_EQ(0, SystemSocketApi().Select(m_socket, &timeout, &stop));
}

TEST_F(LoopbackUdpSocket, SelectWithAQuietStopSignalStillReportsTheDatagram)
{
    CStopSignal stop;
    SendToSelf("ping");
    const timeval timeout{1, 0};
    EXPECT_EQ(1, SystemSocketApi().Select(m_socket, &timeout, &stop));
}

TEST(StopSignal, PauseEndsWhenRaisedAndRunsItsTimeOtherwise)
{
    CStopSignal stop;
    auto started = SteadyClock::now();
    EXPECT_FALSE(SystemClock().SleepUnlessStopped(30, &stop));
    EXPECT_GE(MillisecondsSince(started), 30) << "a quiet signal leaves the pause whole";

    started = SteadyClock::now();
    {
        CDelayedRaise raise(stop, std::chrono::milliseconds(30));
        EXPECT_TRUE(SystemClock().SleepUnlessStopped(5000, &stop));
    }
    EXPECT_LT(MillisecondsSince(started), 5000) << "the pause ran its full time";
    EXPECT_TRUE(stop.IsRaised());
    EXPECT_TRUE(SystemClock().SleepUnlessStopped(5000, &stop)) << "raised for good";
}

std::atomic<int> g_signalsCaught{0};

void CountSignal(int)
{
    ++g_signalsCaught;
}

TEST_F(LoopbackUdpSocket, SelectWaitsOnThroughSignals)
{
    // A handler without SA_RESTART makes the wait fail with EINTR on every signal.
    struct sigaction action
    {
    };
    struct sigaction previous
    {
    };
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
    g_signalsCaught = 0;

    std::atomic<bool> waiting{true};
    const pthread_t waiter = pthread_self();
    std::thread interrupter(
        [&]
        {
            while (waiting)
            {
                pthread_kill(waiter, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    ws::WSASetLastError(0);
    const timeval timeout{0, 100000};
    const int ready = SystemSocketApi().Select(m_socket, &timeout);
    waiting = false;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_GT(g_signalsCaught.load(), 0) << "the wait was never interrupted";
    EXPECT_EQ(0, ready);
    EXPECT_EQ(0, ws::WSAGetLastError());
}

TEST_F(LoopbackUdpSocket, SelectRejectsMalformedTimeout)
{
    const timeval timeout{0, 1000000};
    EXPECT_EQ(SOCKET_ERROR, SystemSocketApi().Select(m_socket, &timeout));
    EXPECT_EQ(WSAEINVAL, ws::WSAGetLastError());
}

TEST_F(LoopbackUdpSocket, RecvFromReadsDatagramAndSender)
{
    SendToSelf("echo");
    char buffer[16] = {};
    SocketAddress from;
    ASSERT_EQ(4, SystemSocketApi().RecvFrom(m_socket, buffer, sizeof buffer, 0, &from, nullptr));
    EXPECT_EQ(0, std::memcmp(buffer, "echo", 4));
    EXPECT_EQ(AF_INET, from.Family());
    EXPECT_EQ(sizeof(sockaddr_in), from.length);
    EXPECT_EQ(m_address.sin_port, from.Ipv4().sin_port);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.Ipv4().sin_addr.s_addr);
}

TEST_F(LoopbackUdpSocket, RecvFromFillsShortBufferAndReportsMessageSize)
{
    SendToSelf("0123456789");
    char buffer[4] = {};
    SocketAddress from;
    EXPECT_EQ(SOCKET_ERROR,
              SystemSocketApi().RecvFrom(m_socket, buffer, sizeof buffer, 0, &from, nullptr));
    EXPECT_EQ(WSAEMSGSIZE, ws::WSAGetLastError());
    EXPECT_EQ(0, std::memcmp(buffer, "0123", 4));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.Ipv4().sin_addr.s_addr);
}

// Datagrams that wait in the queue keep the times they arrived at, each its own, however late
// they are read.
TEST_F(LoopbackUdpSocket, EachDatagramComesWithItsOwnArrivalStamp)
{
    constexpr std::int64_t GAP_MICROS = 30000;
    SendToSelf("first");
    std::this_thread::sleep_for(std::chrono::microseconds(GAP_MICROS));
    SendToSelf("second");
    std::this_thread::sleep_for(std::chrono::microseconds(GAP_MICROS));

    const PacketStamp reading = SystemSocketApi().ClockNow();
    const PacketStamp first = ReadArrival("first");
    const PacketStamp second = ReadArrival("second");
    EXPECT_EQ(StampSource::Kernel, first.source);
    EXPECT_EQ(StampSource::Kernel, second.source);
    EXPECT_GE(second.micros - first.micros, GAP_MICROS);
    EXPECT_GE(reading.micros - second.micros, GAP_MICROS) << "stamped when read, not on arrival";
}

// A send's stamp is read by its key, also after later sends; a failed send has none.
TEST_F(LoopbackUdpSocket, TransmitStampsAreReadByTheKeysOfTheirSends)
{
    constexpr std::int64_t GAP_MICROS = 30000;
    SendKey first;
    SendKey second;
    SendToSelf("first", &first);
    std::this_thread::sleep_for(std::chrono::microseconds(GAP_MICROS));
    SendToSelf("second", &second);
    ASSERT_TRUE(first.recorded && second.recorded);
    EXPECT_NE(first.number, second.number);

    PacketStamp firstSent;
    PacketStamp secondSent;
    ASSERT_TRUE(SystemSocketApi().TransmitStamp(m_socket, first, &firstSent));
    ASSERT_TRUE(SystemSocketApi().TransmitStamp(m_socket, second, &secondSent));
    EXPECT_EQ(StampSource::Kernel, firstSent.source);
    EXPECT_EQ(StampSource::Kernel, secondSent.source);
    EXPECT_GE(secondSent.micros - firstSent.micros, GAP_MICROS);
    EXPECT_LE(firstSent.micros, ReadArrival("first").micros);
    EXPECT_LE(secondSent.micros, ReadArrival("second").micros);

    SendKey failed = second;
    EXPECT_EQ(SOCKET_ERROR,
              SystemSocketApi().SendTo(m_socket, "x", 1, 0, SocketAddress{}, &failed));
    EXPECT_FALSE(failed.recorded);
    PacketStamp none;
    EXPECT_FALSE(SystemSocketApi().TransmitStamp(m_socket, failed, &none));
}

TEST_F(LoopbackUdpSocket, CallsOnClosedSocketFailWithBadDescriptor)
{
    ASSERT_EQ(0, SystemSocketApi().CloseSocket(m_socket));
    const SOCKET closed = m_socket;
    m_socket = INVALID_SOCKET;

    const timeval timeout{0, 0};
    EXPECT_EQ(SOCKET_ERROR, SystemSocketApi().Select(closed, &timeout));
    EXPECT_EQ(WSAEBADF, ws::WSAGetLastError());
    char buffer[4];
    EXPECT_EQ(SOCKET_ERROR,
              SystemSocketApi().RecvFrom(closed, buffer, sizeof buffer, 0, nullptr, nullptr));
    EXPECT_EQ(WSAEBADF, ws::WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, SystemSocketApi().CloseSocket(closed));
    EXPECT_EQ(WSAEBADF, ws::WSAGetLastError());
}

// The path MTU is the route's: on loopback the loopback's own (IPv4 caps it at the longest
// datagram it can carry). Asking sends nothing.
TEST(PathMtu, IsTheMtuOfTheRouteToTheAddress)
{
    int loopbackMtu = 0;
    FILE* file = std::fopen("/sys/class/net/lo/mtu", "r");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fscanf(file, "%d", &loopbackMtu), 1);
    std::fclose(file);
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    // No IPv4 datagram is longer than its 16-bit length field allows.
    constexpr int LONGEST_IPV4_DATAGRAM = 0xFFFF;
    EXPECT_EQ(SystemSocketApi().PathMtu(MakeSocketAddress(loopback)),
              std::min(loopbackMtu, LONGEST_IPV4_DATAGRAM));
    EXPECT_EQ(SystemSocketApi().PathMtu(MakeSocketAddress(in6addr_loopback)), loopbackMtu);
    EXPECT_EQ(SystemSocketApi().PathMtu(SocketAddress{}), SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), WSAEAFNOSUPPORT);
}

// The option a family's kernel reads for don't-fragment, and its value once it is set.
int IntOption(SOCKET s, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(s, level, name, &value, &length) == 0 ? value : -1;
}

// Both families take don't-fragment (path MTU discovery "do"; IPv6 also IPV6_DONTFRAG); a
// socket of neither has none to take.
TEST(DontFragment, IsSetOnSocketsOfEitherFamily)
{
    const SOCKET v4 = SystemSocketApi().Socket(AF_INET, SOCK_DGRAM, 0);
    const SOCKET v6 = SystemSocketApi().Socket(AF_INET6, SOCK_DGRAM, 0);
    const SOCKET local = SystemSocketApi().Socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_TRUE(v4 != INVALID_SOCKET && v6 != INVALID_SOCKET && local != INVALID_SOCKET);
    EXPECT_NE(IntOption(v4, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO) << "not by default";
    EXPECT_EQ(SystemSocketApi().SetDontFragment(v4), 0);
    EXPECT_EQ(IntOption(v4, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
    EXPECT_EQ(SystemSocketApi().SetDontFragment(v6), 0);
    EXPECT_EQ(IntOption(v6, IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_DO);
    EXPECT_EQ(IntOption(v6, IPPROTO_IPV6, IPV6_DONTFRAG), 1);
    EXPECT_EQ(SystemSocketApi().SetDontFragment(local), SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), WSAEAFNOSUPPORT);
    for (const SOCKET s : {v4, v6, local})
        SystemSocketApi().CloseSocket(s);
}

// ---------------------------------------------------------------------------------------
// ICMP echo through the layer, raw and datagram sockets, in test namespaces

enum class Target
{
    Loopback, // 127.0.0.1 in the prober's namespace
    Peer,     // 198.18.0.2 in a second namespace, over a veth pair
};

struct EchoCase
{
    const char* name;
    SocketKind kind;
    Target target;
    int dataBytes;
    int bufferBytes; // smaller than the datagram: the read is cut and fails
};

constexpr char PROBER_PREFIX[] = "198.18.0.1/24";
constexpr char PEER_ADDRESS[] = "198.18.0.2/24";
constexpr char PEER[] = "198.18.0.2";
constexpr char LOOPBACK[] = "127.0.0.1";
constexpr int IPV4_HEADER_BYTES = 20;
constexpr int ECHO_HEADER_BYTES = 8;

class IcmpEcho : public ProberTest, public ::testing::WithParamInterface<EchoCase>
{
protected:
    void SetUp() override
    {
        SetUpProber(GetParam().kind);
        if (GetParam().target == Target::Peer)
            ConnectPeer({PROBER_PREFIX}, {PEER_ADDRESS});
    }

    std::map<std::string, std::string> RunEcho()
    {
        const EchoCase& c = GetParam();
        const std::vector<std::string> argv = ProberCommand(
            *m_prober, c.kind,
            ProbeCommand({"echo", c.target == Target::Peer ? PEER : LOOPBACK,
                          std::to_string(c.dataBytes), std::to_string(c.bufferBytes)}));
        EXPECT_FALSE(argv.empty()) << m_prober->Error();
        if (argv.empty())
            return {};
        const CommandResult result = m_prober->Run(argv, TOOL_TIMEOUT_MS);
        EXPECT_TRUE(result.Succeeded()) << CommandLine(argv) << "\n" << result.output;
        m_output = result.output;
        return ParseKeyValues(result.output);
    }

    std::string m_output;
};

TEST_P(IcmpEcho, ReadLooksLikeRawSocketRead)
{
    const EchoCase& c = GetParam();
    auto values = RunEcho();
    SCOPED_TRACE("tool output:\n" + m_output);
    const bool datagram = c.kind == SocketKind::Datagram;
    const int datagramBytes = IPV4_HEADER_BYTES + ECHO_HEADER_BYTES + c.dataBytes;
    const bool cut = c.bufferBytes < datagramBytes;

    ASSERT_EQ("ok", values["socket"]);
    // Guards against a test that passes through the raw socket when it meant the other one.
    EXPECT_EQ(datagram ? "datagram" : "raw", values["socket_type"]);
    EXPECT_EQ(datagram ? "0" : "1", values["cap_net_raw"]);
    EXPECT_EQ(std::to_string(ECHO_HEADER_BYTES + c.dataBytes), values["sent"]);

    EXPECT_EQ("4", values["version"]);
    EXPECT_EQ("20", values["header_length"]);
    EXPECT_EQ(std::to_string(datagramBytes), values["total_length"]);
    EXPECT_EQ("1", values["protocol"]);
    if (cut)
    {
        ASSERT_EQ("recv_error", values["result"]);
        EXPECT_EQ(std::to_string(WSAEMSGSIZE), values["recv_error"]);
        return;
    }
    ASSERT_EQ("reply", values["result"]);
    const char* target = c.target == Target::Peer ? PEER : LOOPBACK;
    EXPECT_EQ(std::to_string(datagramBytes), values["received"]);
    EXPECT_EQ(target, values["from"]);
    EXPECT_EQ(target, values["source"]);
    EXPECT_EQ("64", values["ttl"]);
    EXPECT_EQ("1", values["header_checksum_ok"]);
    EXPECT_EQ("0", values["icmp_type"]);
    EXPECT_EQ("0", values["icmp_code"]);
    EXPECT_EQ(values["sent_identifier"], values["identifier"]);
    EXPECT_EQ("1", values["icmp_checksum_ok"]);
    EXPECT_EQ("1", values["data_matches"]);
}

INSTANTIATE_TEST_SUITE_P(
    SocketKinds, IcmpEcho,
    ::testing::Values(EchoCase{"RawLoopback", SocketKind::Raw, Target::Loopback, 32, 321},
                      EchoCase{"DatagramLoopback", SocketKind::Datagram, Target::Loopback, 32, 321},
                      EchoCase{"RawPeer", SocketKind::Raw, Target::Peer, 1032, 1321},
                      EchoCase{"DatagramPeer", SocketKind::Datagram, Target::Peer, 1032, 1321},
                      EchoCase{"RawCut", SocketKind::Raw, Target::Loopback, 1032, 28},
                      EchoCase{"DatagramCut", SocketKind::Datagram, Target::Loopback, 1032, 28}),
    CaseName<EchoCase>);

// Who rejects the echo requests.
enum class Rejecter
{
    Firewall,     // the peer's nftables, at once
    SlowFirewall, // a program in the peer's place, 30 ms later: after the send call returned
};

struct RejectedEchoCase
{
    const char* name;
    SocketKind kind;
    Rejecter rejecter;
};

// A peer that rejects every echo request with "communication administratively prohibited":
// the datagram socket hands over each error as the raw socket reads it, and an error that
// came in since the last call (pending on the socket until read) fails no later send.
class RejectedEcho : public ProberTest, public ::testing::WithParamInterface<RejectedEchoCase>
{
protected:
    void SetUp() override
    {
        SetUpProber(GetParam().kind);
        ConnectPeer({PROBER_PREFIX}, {PEER_ADDRESS});
        if (SetUpEnded())
            return;
        if (GetParam().rejecter == Rejecter::SlowFirewall)
        {
            StartSlowFirewall();
            return;
        }
        if (!NftablesSkipReason().empty())
            GTEST_SKIP() << NftablesSkipReason();
        ASSERT_TRUE(RejectEchoRequests(*m_peer)) << m_peer->Error();
    }

    void StartSlowFirewall()
    {
        constexpr char DELAY_MS[] = "30";
        // Outlives the test's sends; ends by itself if the test is killed.
        constexpr char LIFETIME_SECONDS[] = "30";
        constexpr int START_TIMEOUT_MS = 10000;
        ASSERT_TRUE(m_peer->SetSysctl("net.ipv4.icmp_echo_ignore_all=1")) << m_peer->Error();
        std::string ready;
        ASSERT_TRUE(m_firewall.Start(m_peer->Command(
                        ProbeCommand({"slow-reject", DELAY_MS, LIFETIME_SECONDS}))) &&
                    m_firewall.ReadLine(START_TIMEOUT_MS, &ready) && ready == "ready")
            << "the slow firewall did not start: " << ready;
    }

    CChildProcess m_firewall;
};

TEST_P(RejectedEcho, EachErrorReadsAsTheRawSocketsAndNoSendFails)
{
    constexpr int COUNT = 3;
    const std::vector<std::string> argv = ProberCommand(
        *m_prober, GetParam().kind, ProbeCommand({"errors", PEER, std::to_string(COUNT)}));
    ASSERT_FALSE(argv.empty()) << m_prober->Error();
    const CommandResult result = m_prober->Run(argv, TOOL_TIMEOUT_MS);
    ASSERT_TRUE(result.Succeeded()) << CommandLine(argv) << "\n" << result.output;
    auto values = ParseKeyValues(result.output);
    SCOPED_TRACE("tool output:\n" + result.output);
    EXPECT_EQ(GetParam().kind == SocketKind::Datagram ? "datagram" : "raw", values["socket_type"]);
    EXPECT_EQ("0", values["sends_failed"]);
    EXPECT_EQ("0", values["read_failures"]);
    EXPECT_EQ(std::to_string(COUNT), values["errors_read"]);
    EXPECT_EQ(std::to_string(COUNT), values["errors_ours"]) << "each quotes its own request";
    // The last one read, field by field.
    EXPECT_EQ("3", values["error_type"]);
    EXPECT_EQ("13", values["error_code"]);
    EXPECT_EQ(PEER, values["error_from"]);
    EXPECT_EQ(PEER, values["source"]);
    EXPECT_EQ("64", values["ttl"]);
    EXPECT_EQ("1", values["protocol"]);
    EXPECT_EQ("1", values["header_checksum_ok"]);
    EXPECT_EQ("1", values["error_checksum_ok"]);
}

INSTANTIATE_TEST_SUITE_P(
    SocketKinds, RejectedEcho,
    ::testing::Values(RejectedEchoCase{"RawSocket", SocketKind::Raw, Rejecter::Firewall},
                      RejectedEchoCase{"DatagramSocket", SocketKind::Datagram, Rejecter::Firewall},
                      RejectedEchoCase{"RawSocketSlowFirewall", SocketKind::Raw,
                                       Rejecter::SlowFirewall},
                      RejectedEchoCase{"DatagramSocketSlowFirewall", SocketKind::Datagram,
                                       Rejecter::SlowFirewall}),
    CaseName<RejectedEchoCase>);

TEST_F(NamespaceTest, WithoutRawCapabilityAndOutsidePingGroupsSocketIsRefused)
{
    if (!DropRawCapabilitySkipReason().empty())
        GTEST_SKIP() << DropRawCapabilitySkipReason();
    CTestNamespace prober;
    ASSERT_TRUE(prober.Ok()) << prober.Error();
    ASSERT_TRUE(prober.SetSysctl("net.ipv4.ping_group_range=1 0")) << prober.Error();

    const std::vector<std::string> argv = WithoutRawCapability(ProbeCommand({"open"}));
    const CommandResult result = prober.Run(argv, TOOL_TIMEOUT_MS);
    ASSERT_TRUE(result.Succeeded()) << CommandLine(argv) << "\n" << result.output;
    auto values = ParseKeyValues(result.output);
    EXPECT_EQ("0", values["cap_net_raw"]) << result.output;
    EXPECT_EQ("error", values["socket"]) << result.output;
    EXPECT_EQ(std::to_string(WSAEACCES), values["error"]) << result.output;
}
// ---------------------------------------------------------------------------------------
// Name resolution that stalls: a name server that never answers

// How long the resolver waits for each answer (it asks for each family in turn); a lookup
// that is not stopped stalls at least this long.
constexpr int RESOLVER_TIMEOUT_SECONDS = 3;
constexpr long RESOLVER_TIMEOUT_MS = RESOLVER_TIMEOUT_SECONDS * 1000L;
// When the stop is raised, well before the resolver's first timeout.
constexpr char STOP_AFTER_MS[] = "200";
// A name under the reserved .test domain: no hosts file has it, only the name server could.
constexpr char STALLED_NAME[] = "stalled.ostrel.test";
const std::string SERVER_LIFETIME_SECONDS = "60";

// A namespace whose resolver asks, once, a name server the test runs on its own loopback.
class ResolverTest : public NamespaceSetUpTest
{
protected:
    // Makes the namespace, gives its resolver this time limit and starts the name server:
    // the probe tool run with serverArguments, which says "ready" once it listens.
    void SetUpResolver(int timeoutSeconds, const std::vector<std::string>& serverArguments)
    {
        SetUpNamespace(m_space, RawCapability::Kept);
        if (SetUpEnded())
            return;
        m_resolvConf = std::make_unique<CFileOverlay>(
            "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:" +
                                    std::to_string(timeoutSeconds) + " attempts:1\n");
        ASSERT_TRUE(m_resolvConf->Ok());
        std::string ready;
        ASSERT_TRUE(m_server.Start(m_space->Command(ProbeCommand(serverArguments))) &&
                    m_server.ReadLine(TOOL_TIMEOUT_MS, &ready) && ready == "ready")
            << "the name server (" << serverArguments.front() << ") did not start: " << ready;
    }

    std::unique_ptr<CTestNamespace> m_space;
    std::unique_ptr<CFileOverlay> m_resolvConf;
    CChildProcess m_server;
};

// A namespace whose resolver asks a name server on its own loopback that reads nothing.
class StalledResolver : public ResolverTest
{
protected:
    void SetUp() override
    {
        SetUpResolver(RESOLVER_TIMEOUT_SECONDS,
                      {"silent-udp", "127.0.0.1", "53", SERVER_LIFETIME_SECONDS});
    }

    std::map<std::string, std::string> RunProbe(const std::vector<std::string>& arguments)
    {
        const std::vector<std::string> argv =
            m_space->Command(m_resolvConf->Wrap(ProbeCommand(arguments)));
        const CommandResult result = RunCommand(argv, TOOL_TIMEOUT_MS);
        EXPECT_TRUE(result.Succeeded()) << CommandLine(argv) << "\n" << result.output;
        return ParseKeyValues(result.output);
    }
};

TEST_F(StalledResolver, LookupEndsAtOnceWhenStopped)
{
    auto values = RunProbe({"resolve", STALLED_NAME, STOP_AFTER_MS});
    EXPECT_EQ("0", values["resolved"]);
    // Cut short by the stop, not failed by the resolver.
    EXPECT_EQ(std::to_string(WSAEINTR), values["error"]);
    EXPECT_LT(std::atol(values["ms"].c_str()), RESOLVER_TIMEOUT_MS);
}

// Closing the dialog stops the run and waits for the worker: a run still looking its host
// up ends as soon as it is stopped, not when the resolver gives up.
TEST_F(StalledResolver, ClosingDuringTheLookupEndsTheRunAtOnce)
{
    auto values = RunProbe({"close-during-lookup", STALLED_NAME, STOP_AFTER_MS});
    ASSERT_FALSE(values["close_ms"].empty());
    EXPECT_LT(std::atol(values["close_ms"].c_str()), RESOLVER_TIMEOUT_MS);
}

// ---------------------------------------------------------------------------------------
// Name resolution that is slow but answers

// Longer than all the time the command-line front end gives a run of one probe (5 s and
// 2.5 s a probe) before it gives up.
constexpr char SLOW_ANSWER_MS[] = "8000";
constexpr char SLOW_NAME[] = "slow.ostrel.test";
constexpr int SLOW_RESOLVER_TIMEOUT_SECONDS = 30;
constexpr int SLOW_CLI_TIMEOUT_MS = 60000;

// A namespace whose resolver asks a name server on its own loopback that answers the first
// query 8 s late, with the loopback address, and the others at once.
class SlowResolver : public ResolverTest
{
protected:
    // The resolver waits longer than the name server takes.
    void SetUp() override
    {
        SetUpResolver(SLOW_RESOLVER_TIMEOUT_SECONDS, {"slow-dns", "127.0.0.1", "53", SLOW_ANSWER_MS,
                                                      "127.0.0.1", SERVER_LIFETIME_SECONDS});
    }
};

// The run's probe is answered after the slow lookup: its lines, the second run's and the
// result are printed, not given up on while the name was still being looked up.
TEST_F(SlowResolver, TheCliPrintsTheAnsweredRunsAndTheResult)
{
    const std::vector<std::string> argv =
        m_space->Command(m_resolvConf->Wrap({OSTREL_CLI, "-n", "1", SLOW_NAME}));
    const CommandResult result = RunCommand(argv, SLOW_CLI_TIMEOUT_MS);
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    const std::string& out = result.output;
    EXPECT_NE(out.find(std::string("Pinging ") + SLOW_NAME +
                       " [127.0.0.1] with 32 bytes of data:\nReply[1] from: 127.0.0.1: bytes=32 "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string("Pinging ") + SLOW_NAME +
                       " [127.0.0.1] with 1032 bytes of data:\nReply[1] from: 127.0.0.1: "
                       "bytes=1032 "),
              std::string::npos)
        << out;
    const bool hasResultLine =
        out.find("\nAvailable bandwidth is: ") != std::string::npos ||
        out.find("\nCannot measure available bandwidth\n") != std::string::npos;
    EXPECT_TRUE(hasResultLine) << out;
    EXPECT_NE(out.find("\nPath capacity: "), std::string::npos) << out;
}

} // namespace
