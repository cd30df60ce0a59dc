#include "engine/echo_prober.h"

#include <algorithm>
#include <functional>
#include <random>
#include <unistd.h>

#include "platform/ip_header.h"

namespace
{
std::int32_t FirstProbeCounterOfThisProcess()
{
    std::random_device random;
    return FirstProbeCounter(static_cast<unsigned>(::getpid()), random());
}

constexpr std::int64_t MICROS_PER_MS = 1000;
constexpr DWORD MS_PER_SECOND = 1000;
// Room behind the largest probe for whatever else a raw socket hands over; with an IPv4
// header in front, a receive buffer of 321 bytes for a 45-byte probe, 1321 for 1045 bytes.
constexpr int RECEIVE_SPARE_BYTES = 256;
// A paced send waits out the last part of its gap by reading the stamps' clock; a clock that
// does not move while nobody sleeps (a scripted one) ends the wait after this many reads.
constexpr int MAX_IDLE_CLOCK_READS = 1000;

timeval TimeoutOf(DWORD milliseconds)
{
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(milliseconds / MS_PER_SECOND);
    timeout.tv_usec = static_cast<suseconds_t>((milliseconds % MS_PER_SECOND) * MICROS_PER_MS);
    return timeout;
}

SOCKET OpenIcmpSocket(CSocketApi& sockets, int family)
{
    return family == AF_INET6 ? sockets.Socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6)
                              : sockets.Socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
}
} // namespace

std::atomic<std::int32_t> g_nextId{FirstProbeCounterOfThisProcess()};
std::atomic<std::int32_t> g_nextSeq{g_nextId.load()};

std::uint16_t TakeCounter(std::atomic<std::int32_t>& counter)
{
    std::int32_t value = counter.load();
    // Signed overflow is undefined; the counter wraps the way the unsigned field does.
    while (!counter.compare_exchange_weak(
        value, static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1)))
    {
    }
    return static_cast<std::uint16_t>(value);
}

std::int32_t FirstProbeCounter(unsigned /*processId*/, unsigned random)
{
    return static_cast<std::int32_t>(random & 0xFFFF);
}

std::uint16_t TakeRunIdentifier()
{
    const std::uint16_t identifier = TakeCounter(g_nextId);
    TakeCounter(g_nextSeq);
    return identifier;
}

int DuplicatesOf(const std::vector<EchoProbe>& probes)
{
    int copies = 0;
    for (const EchoProbe& probe : probes)
        copies += probe.duplicates;
    return copies;
}

CEchoProber::CEchoProber(const ProbeEnvironment& environment, const CEchoFormat& format,
                         const CStopSignal& stop)
    : m_sockets(*environment.sockets), m_clock(*environment.clock), m_format(format), m_stop(stop)
{
}

CEchoProber::~CEchoProber()
{
    if (IsOpen())
        Close();
}

bool CEchoProber::Open(int family)
{
    if (IsOpen())
        Close();
    Forget();
    m_socket = OpenIcmpSocket(m_sockets, family);
    if (m_socket == INVALID_SOCKET)
    {
        m_lastError = ws::WSAGetLastError();
        return false;
    }
    m_family = family;
    return true;
}

int CEchoProber::Close()
{
    const SOCKET socket = m_socket;
    m_socket = INVALID_SOCKET;
    if (m_sockets.CloseSocket(socket) == SOCKET_ERROR)
    {
        m_lastError = ws::WSAGetLastError();
        return SOCKET_ERROR;
    }
    return 0;
}

int CEchoProber::SetDontFragment()
{
    return m_sockets.SetDontFragment(m_socket);
}

int CEchoProber::PathMtu(const SocketAddress& dest)
{
    return m_sockets.PathMtu(dest);
}

int CEchoProber::SetHopLimit(int hopLimit)
{
    const int result = m_sockets.SetHopLimit(m_socket, m_family, hopLimit);
    if (result == SOCKET_ERROR)
        m_lastError = ws::WSAGetLastError();
    return result;
}

std::int64_t CEchoProber::ClockMicros()
{
    return m_sockets.ClockNow().micros;
}

void CEchoProber::TakeSendTime(EchoProbe* probe)
{
    PacketStamp stamp;
    // The clock of the stamps, so that a time the socket did not stamp still subtracts from
    // one it did.
    const bool stamped = m_sockets.TransmitStamp(m_socket, probe->key, &stamp);
    probe->sendStamped = stamped;
    probe->sendMicros = stamped ? stamp.micros : probe->callMicros;
    probe->kernelSend = stamped && stamp.source == StampSource::Kernel;
}

int CEchoProber::SendPacket(const SocketAddress& dest, const std::uint8_t* packet, int length,
                            std::uint16_t identifier, std::uint16_t sequence, int dataBytes)
{
    m_dest = dest;
    EchoProbe probe;
    probe.packet.assign(packet, packet + length);
    probe.identifier = identifier;
    probe.sequence = sequence;
    probe.dataBytes = dataBytes;
    probe.callMicros = ClockMicros();
    const int sent = m_sockets.SendTo(m_socket, reinterpret_cast<const char*>(packet), length, 0,
                                      dest, &probe.key);
    if (sent == SOCKET_ERROR)
    {
        m_lastError = ws::WSAGetLastError();
        probe.outcome = EchoOutcome::NotSent;
        probe.sendError = m_lastError;
        probe.sendMicros = probe.callMicros;
    }
    else
        TakeSendTime(&probe);
    m_rowOfKey[KeyOf(identifier, sequence)] = m_probes.size();
    m_largestPacket = std::max(m_largestPacket, probe.packet.size());
    m_probes.push_back(std::move(probe));
    // The error number of a failed send stays for the caller, whatever the stamp read did.
    if (sent == SOCKET_ERROR)
        ws::WSASetLastError(m_lastError);
    return sent;
}

void CEchoProber::WaitUntil(std::int64_t micros)
{
    std::int64_t now = ClockMicros();
    if (now + MICROS_PER_MS <= micros)
    {
        m_clock.SleepUnlessStopped(static_cast<DWORD>((micros - now) / MICROS_PER_MS), &m_stop);
        now = ClockMicros();
    }
    for (int idle = 0; now < micros && idle < MAX_IDLE_CLOCK_READS && !m_stop.IsRaised(); ++idle)
    {
        const std::int64_t before = now;
        now = ClockMicros();
        if (now != before)
            idle = 0;
    }
}

int CEchoProber::Send(const SocketAddress& dest, const std::vector<EchoRequest>& requests,
                      std::int64_t gapMicros, bool stopWhenTooBig)
{
    // All packets are built first, so that nothing but the send calls (and the pacing)
    // separate them.
    const int header = m_format.HeaderBytes();
    std::vector<std::vector<std::uint8_t>> packets;
    for (const EchoRequest& request : requests)
    {
        std::vector<std::uint8_t> packet(static_cast<size_t>(header + request.dataBytes));
        m_format.WriteRequest(packet.data(), request.dataBytes, request.identifier,
                              request.sequence, m_clock.Ticks(), dest.Family());
        packets.push_back(std::move(packet));
    }
    std::int64_t nextMicros = 0;
    for (size_t i = 0; i < requests.size(); ++i)
    {
        if (i > 0 && gapMicros > 0)
            WaitUntil(nextMicros);
        if (m_stop.IsRaised())
            return static_cast<int>(i);
        const std::int64_t before = ClockMicros();
        nextMicros = before + gapMicros;
        const std::vector<std::uint8_t>& packet = packets[i];
        const int sent =
            SendPacket(dest, packet.data(), static_cast<int>(packet.size()), requests[i].identifier,
                       requests[i].sequence, requests[i].dataBytes);
        if (sent == SOCKET_ERROR && m_lastError == WSAEMSGSIZE && stopWhenTooBig)
        {
            // The refused datagram never left, nor do the ones behind it.
            m_rowOfKey.erase(KeyOf(requests[i].identifier, requests[i].sequence));
            m_probes.pop_back();
            return static_cast<int>(i);
        }
    }
    return static_cast<int>(requests.size());
}

bool CEchoProber::AnyWaiting() const
{
    return std::any_of(m_probes.begin(), m_probes.end(), std::mem_fn(&EchoProbe::IsWaiting));
}

void CEchoProber::MarkUnanswered()
{
    for (EchoProbe& probe : m_probes)
        if (probe.IsWaiting())
            probe.outcome = EchoOutcome::Unanswered;
}

int CEchoProber::WaitForReply(DWORD timeoutMs)
{
    const timeval timeout = TimeoutOf(timeoutMs);
    const int ready = m_sockets.Select(m_socket, &timeout, &m_stop);
    if (ready == SOCKET_ERROR)
        m_lastError = ws::WSAGetLastError();
    return ready;
}

bool CEchoProber::Matches(const EchoProbe& probe, const std::uint8_t* datagram, int length,
                          ParsedReply* reply) const
{
    *reply = m_format.ReadReply(datagram, length, probe.packet.data(),
                                static_cast<int>(probe.packet.size()), m_family);
    return reply->verdict == ReplyVerdict::Ours;
}

int CEchoProber::RowOfKey(const std::uint8_t* datagram, int length) const
{
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    if (!m_format.ReadReplyKey(datagram, length, m_family, &identifier, &sequence))
        return -1;
    const auto row = m_rowOfKey.find(KeyOf(identifier, sequence));
    return row == m_rowOfKey.end() ? -1 : static_cast<int>(row->second);
}

bool CEchoProber::MatchQuotedError(const std::uint8_t* datagram, int length,
                                   const SocketAddress& from, const PacketStamp& arrival)
{
    QuotedError error;
    if (!m_format.ReadQuotedError(datagram, length, m_family, &error))
        return false;
    for (EchoProbe& probe : m_probes)
    {
        if (!probe.IsWaiting() || probe.errorSeen || probe.identifier != error.identifier ||
            probe.sequence != error.sequence)
            continue;
        probe.errorSeen = true;
        probe.error = error;
        probe.errorFrom = from;
        if (m_errorsEndWait)
        {
            probe.outcome = EchoOutcome::Error;
            probe.from = from;
            probe.receiveMicros = arrival.micros;
            probe.kernelReceive = arrival.source == StampSource::Kernel;
            probe.ttl = error.ttl;
        }
        return true;
    }
    return false;
}

ReadResult CEchoProber::ReceiveReply()
{
    // Zeroed so that nothing past the received bytes is ever read as data.
    std::vector<std::uint8_t> buffer(IPV4_HEADER.length + m_largestPacket + RECEIVE_SPARE_BYTES);
    SocketAddress from;
    PacketStamp arrival;
    ReadResult result;
    const int length = m_sockets.RecvFrom(m_socket, reinterpret_cast<char*>(buffer.data()),
                                          static_cast<int>(buffer.size()), 0, &from, &arrival);
    result.received = length != SOCKET_ERROR;
    if (!result.received)
    {
        m_lastError = ws::WSAGetLastError();
        // Too long for any answer of ours: another program's datagram, dropped like any other.
        if (m_lastError == WSAEMSGSIZE)
        {
            result.received = true;
            result.reply.verdict = ReplyVerdict::TooLong;
            result.reply.ttl = buffer[IPV4_HEADER.hopLimitOffset];
        }
        return result;
    }
    const int row = RowOfKey(buffer.data(), length);
    if (row >= 0)
    {
        EchoProbe& probe = m_probes[static_cast<size_t>(row)];
        ParsedReply reply;
        const bool exact =
            (probe.outcome == EchoOutcome::Waiting || probe.outcome == EchoOutcome::Reply) &&
            Matches(probe, buffer.data(), length, &reply);
        result.reply = reply;
        if (exact && !SameHost(from, m_dest))
        {
            if (!probe.echoedElsewhere)
                probe.elsewhere = from;
            probe.echoedElsewhere = true;
        }
        else if (exact)
        {
            result.matched = row;
            if (probe.Answered())
            {
                ++probe.duplicates;
                result.duplicate = true;
                return result;
            }
            probe.outcome = EchoOutcome::Reply;
            probe.receiveMicros = arrival.micros;
            probe.kernelReceive = arrival.source == StampSource::Kernel;
            probe.ttl = reply.ttl;
            probe.echoedTicks = reply.timestamp;
            probe.from = from;
            return result;
        }
        return result;
    }
    if (!m_probes.empty())
        Matches(m_probes.back(), buffer.data(), length, &result.reply);
    MatchQuotedError(buffer.data(), length, from, arrival);
    return result;
}

bool CEchoProber::TooBigForPath()
{
    const int mtu = m_sockets.PathMtu(m_dest);
    const int ipHeaderBytes =
        static_cast<int>(m_family == AF_INET6 ? IPV6_HEADER.length : IPV4_HEADER.length);
    return mtu != SOCKET_ERROR &&
           std::any_of(m_probes.begin(), m_probes.end(),
                       [mtu, ipHeaderBytes](const EchoProbe& probe) {
                           return probe.IsWaiting() &&
                                  static_cast<int>(probe.packet.size()) + ipHeaderBytes > mtu;
                       });
}

WaitEnd CEchoProber::Collect(DWORD waitMs, WaitFor waitFor)
{
    const DWORD started = m_clock.Ticks();
    while (waitFor == WaitFor::WholeTime || AnyWaiting())
    {
        const DWORD waited = m_clock.Ticks() - started;
        if (m_stop.IsRaised())
            return WaitEnd::Stopped;
        if (waited >= waitMs)
            return WaitEnd::TimedOut;
        const int ready = WaitForReply(waitMs - waited);
        if (m_stop.IsRaised())
            return WaitEnd::Stopped;
        if (ready == SOCKET_ERROR)
            return WaitEnd::SelectFailed;
        if (ready == 0)
            return WaitEnd::TimedOut;
        const ReadResult read = ReceiveReply();
        if (!read.received)
            return WaitEnd::ReceiveFailed;
        // On a raw socket a router's report that a datagram of ours was too big for the next
        // link reads as a datagram too long: none in flight that size will come back.
        if (read.reply.verdict == ReplyVerdict::TooLong && TooBigForPath())
            return WaitEnd::TooBigForPath;
    }
    return WaitEnd::AllAnswered;
}
