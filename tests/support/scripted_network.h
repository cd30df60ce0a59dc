// A network and a clock that a test scripts: what each socket call returns, which datagram
// arrives after how many milliseconds. Time moves only when the engine waits or sleeps, so
// runs of any length finish at once. The test hands Environment() to what it drives.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/ip_header.h"
#include "platform/probe_environment.h"
#include "platform/ticks.h"
#include "platform/winsock.h"

using Bytes = std::vector<std::uint8_t>;

// Makes a datagram (IPv4 header included) from the last probe sent.
using DatagramMaker = std::function<Bytes(const Bytes& lastProbe)>;

// What happens during one wait of the engine on the socket.
struct WaitStep
{
    enum Kind
    {
        Datagram,    // after delayMs a datagram is readable
        Silence,     // nothing arrives: the wait runs out
        SelectError, // select fails with error
        RecvError,   // the socket turns readable after delayMs, then recvfrom fails with error
    };
    Kind kind = Silence;
    DWORD delayMs = 0;
    DatagramMaker datagram;
    in_addr from{};
    long error = 0;
    // Microseconds past delayMs at which the datagram's receive stamp lies, and who took it.
    std::int64_t extraMicros = 0;
    StampSource stampSource = StampSource::Kernel;
};

class CScriptedNetwork : public CSocketApi, public CClock
{
public:
    CScriptedNetwork();

    // These sockets and this clock, for the engine to run on.
    ProbeEnvironment Environment() { return ProbeEnvironment{this, this}; }

    // Set up by the test.
    long socketError = 0;        // non-zero: socket() fails with it
    bool resolves = true;        // whether any name resolves
    in_addr hostAddress{};       // what names resolve to (198.18.0.2 by default)
    std::deque<long> sendErrors; // per send, front first: 0 or an error; empty means 0
    std::deque<WaitStep> steps;  // consumed by waits; none left means silence
    long closeError = 0;
    // The path's MTU, IP header included: what PathMtu reports, and on a socket set not to
    // fragment the longest datagram a send takes; a longer one fails with WSAEMSGSIZE and is
    // recorded in refused, not in sent. Elsewhere it goes out (in fragments) as a kernel
    // sends it. 0: no limit, and PathMtu cannot tell.
    int mtu = 1500;
    bool reportsMtu = true;         // false: PathMtu fails with WSAENETUNREACH
    long dontFragmentError = 0;     // non-zero: SetDontFragment fails with it
    std::function<void()> onSelect; // called at the start of every wait, on the caller's thread
    std::function<void()> onSleep;  // called at the start of every pause, on the caller's thread
    // Read by the window's thread too (the title shows the time left), advanced by the worker.
    std::atomic<DWORD> now{5000};
    // The microsecond stamps the socket gives: each send's transmit stamp at the clock's time,
    // each datagram's arrival stamp at its arrival (plus its step's extraMicros). Off: sends
    // keep no stamp and a datagram comes with the clock read when it is read. A failed send
    // keeps none, as with the system's sockets.
    bool stamps = true;
    // Where the stamps' clock (and ClockNow) stood at tick 0. The system's stamps are
    // wall-clock times, nowhere near the tick count; 0 keeps both on one scale.
    std::int64_t stampEpochMicros = 0;
    StampSource sendSource = StampSource::Kernel;

    // Recorded for the test.
    std::vector<Bytes> sent;
    std::vector<Bytes> refused; // too big for the path with don't-fragment set
    bool dontFragment = false;  // SetDontFragment succeeded
    std::vector<std::string> resolvedNames;
    std::vector<DWORD> sleeps;
    int sockets = 0;
    int closes = 0;
    int selects = 0;

    // CSocketApi
    SOCKET Socket(int family, int type, int protocol) override;
    // IPv4 names only: each resolves to hostAddress while resolves is set.
    bool GetHostByName(const char* name, int family, SocketAddress* firstAddress) override;
    int SendTo(SOCKET s, const char* buffer, int length, int flags, const SocketAddress& to,
               SendKey* key) override;
    // A stop raised before or during the wait (by onSelect) ends it at once.
    int Select(SOCKET s, const timeval* timeout, const CStopSignal* stop) override;
    int RecvFrom(SOCKET s, char* buffer, int length, int flags, SocketAddress* from,
                 PacketStamp* arrival) override;
    bool TransmitStamp(SOCKET s, const SendKey& key, PacketStamp* stamp) override;
    int SetDontFragment(SOCKET s) override;
    int PathMtu(const SocketAddress& to) override;
    int CloseSocket(SOCKET s) override;
    // The clock's time in microseconds past stampEpochMicros.
    PacketStamp ClockNow() override;

    // CClock
    DWORD Ticks() override { return now; }
    // Records the pause; a stop raised before or during it (by onSleep) ends it
    // at once, and time does not move.
    bool SleepUnlessStopped(DWORD milliseconds, const CStopSignal* stop) override;

protected:
    // Of the datagrams sent, in front of the message the caller hands over.
    virtual std::size_t IpHeaderBytes() const;

private:
    bool m_readable = false;
    WaitStep m_current;
    std::vector<PacketStamp> m_transmitStamps; // by send key
};

in_addr Ipv4(const char* dotted);

// Datagram makers.
// The echo reply to the probe, as the probed host sends it.
DatagramMaker EchoReply(std::uint8_t ttl = 57);
// The reply with its identifier or sequence changed, or with a header longer than 20 bytes.
DatagramMaker EchoReplyWithIdentifier(std::uint16_t identifier);
DatagramMaker EchoReplyWithSequence(std::uint16_t sequence);
DatagramMaker EchoReplyWithOptions(int optionBytes, std::uint8_t ttl = 57);
// A router's time-exceeded report that quotes the probe.
DatagramMaker TimeExceeded(std::uint8_t ttl = 250);
// The echo reply to the probe sent fromEnd sends before the last one (0: the last), for runs
// with more than one probe in flight.
DatagramMaker EchoReplyToSent(const CScriptedNetwork& network, size_t fromEnd,
                              std::uint8_t ttl = 57);
// The probe itself, as a raw socket on loopback sees it.
DatagramMaker OwnRequest();
// Any bytes at all.
DatagramMaker Fixed(Bytes bytes);

// A step where the probed host answers after rttMs.
WaitStep Answer(DWORD rttMs, std::uint8_t ttl = 57);
WaitStep Arrives(DWORD delayMs, DatagramMaker datagram, const char* from = "198.18.0.2");
WaitStep NoAnswer();
// A step where the probed host answers after rttMicros, timed by the stamps; the tick count
// sees the whole milliseconds of it.
WaitStep AnswerMicros(std::int64_t rttMicros, StampSource stampSource = StampSource::Kernel);

// Wraps an ICMP message in a 20-byte IPv4 header (plus optionBytes of options).
Bytes WithIpv4Header(const Bytes& icmp, std::uint8_t ttl, int optionBytes = 0);

// The scripted network on an IPv6 path: names resolve to 2001:db8::2 only; each scripted
// datagram is handed over as the socket layer gives ICMPv6 ones, behind an IPv6 header with
// the step's TTL as its hop limit, from 198.18.0.N moved to 2001:db8::N.
class CScriptedIpv6Network : public CScriptedNetwork
{
public:
    CScriptedIpv6Network() { resolves = false; }

    long ipv6SocketError = 0;      // non-zero: an ICMPv6 socket() fails with it
    std::vector<int> families;     // of each socket asked for
    std::vector<int> sentFamilies; // of each destination sent to

    SOCKET Socket(int family, int type, int protocol) override;
    // IPv4 names as the scripted network has them (none by default), every IPv6 name.
    bool GetHostByName(const char* name, int family, SocketAddress* firstAddress) override;
    int SendTo(SOCKET s, const char* buffer, int length, int flags, const SocketAddress& to,
               SendKey* key) override;
    int RecvFrom(SOCKET s, char* buffer, int length, int flags, SocketAddress* from,
                 PacketStamp* arrival) override;

protected:
    std::size_t IpHeaderBytes() const override;
};

// A path for the scripted network: each batch of requests crosses an up bottleneck, the far
// end echoes them, the replies cross a down bottleneck and arrive baseMicros later; replies
// lose() says are dropped. Time runs on the scripted clock.
class ScriptedPath
{
public:
    ScriptedPath(CScriptedNetwork& network, double upKbps, double downKbps,
                 std::int64_t baseMicros = 20000)
        : m_network(network), m_upKbps(upKbps), m_downKbps(downKbps), m_base(baseMicros)
    {
        network.onSelect = [this]() { OnWait(); };
    }

    std::function<bool(size_t probe, DWORD nowMs)> lose;
    // A router further on forwards datagrams of at most farMtu bytes (0: any); it drops a
    // larger one and reports its MTU, which the system keeps for the path from then on. A
    // raw socket sees the report as a failed read (reportReadable).
    int farMtu = 0;
    bool reportReadable = false;
    // The router drops what is larger than farMtu without a word, and the system learns
    // nothing (a path MTU black hole).
    bool blackHole = false;
    // Extra delay of a reply after the down bottleneck; replies keep their order.
    std::function<std::int64_t(size_t probe)> jitter;
    // Sets jitter to a seeded, evenly spread 0 to maxMicros, the same every run.
    void JitterUpTo(std::int64_t maxMicros, std::uint32_t seed)
    {
        jitter = [maxMicros, seed](size_t) mutable
        {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<std::int64_t>(seed >> 8) % (maxMicros + 1);
        };
    }
    // The IP header each request and reply carries through the bottlenecks.
    size_t ipHeaderBytes = IPV4_HEADER.length;

private:
    static std::int64_t Serialization(size_t bytes, double kbps)
    {
        return static_cast<std::int64_t>(std::llround(bytes * 8 * 1000.0 / kbps));
    }

    std::int64_t Jitter(size_t probe) const { return jitter ? jitter(probe) : 0; }

    void ReportTooBig(bool firstOfBatch)
    {
        if (blackHole)
            return;
        m_network.mtu = farMtu;
        if (!reportReadable || !firstOfBatch)
            return;
        WaitStep report;
        report.kind = WaitStep::RecvError;
        report.delayMs = static_cast<DWORD>(m_base / 2000);
        report.error = WSAEMSGSIZE;
        m_network.steps.push_back(report);
    }

    void OnWait()
    {
        const size_t first = m_seen;
        m_seen = m_network.sent.size();
        if (first == m_seen)
            return;
        std::int64_t up = 0;
        std::int64_t down = 0;
        std::int64_t previousMs = 0;
        std::int64_t previousArrival = 0;
        for (size_t i = first; i < m_seen; ++i)
        {
            const size_t bytes = m_network.sent[i].size() + ipHeaderBytes;
            if (farMtu > 0 && bytes > static_cast<size_t>(farMtu))
            {
                ReportTooBig(i == first);
                continue;
            }
            up += Serialization(bytes, m_upKbps);
            down = std::max(up, down) + Serialization(bytes, m_downKbps);
            if (lose && lose(i, m_network.now))
                continue;
            const std::int64_t arrival = std::max(previousArrival, m_base + down + Jitter(i));
            previousArrival = arrival;
            WaitStep step = Arrives(0, EchoReplyToSent(m_network, m_seen - 1 - i, 61));
            step.delayMs = static_cast<DWORD>(arrival / 1000 - previousMs);
            step.extraMicros = arrival % 1000;
            previousMs = arrival / 1000;
            m_network.steps.push_back(step);
        }
    }

    CScriptedNetwork& m_network;
    double m_upKbps;
    double m_downKbps;
    std::int64_t m_base;
    size_t m_seen = 0;
};
