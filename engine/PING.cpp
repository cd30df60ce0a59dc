#include "engine/PING.h"

#include <random>
#include <unistd.h>

#include "engine/estimator.h"
#include "platform/checksum.h"
#include "platform/icmp_datagram.h"

namespace
{
std::int32_t FirstProbeCounterOfThisProcess()
{
    std::random_device random;
    return FirstProbeCounter(static_cast<unsigned>(::getpid()), random());
}
} // namespace

std::atomic<std::int32_t> g_nextId{FirstProbeCounterOfThisProcess()};
std::atomic<std::int32_t> g_nextSeq{g_nextId.load()};

namespace
{
void Store16(std::uint8_t* at, std::uint16_t value)
{
    std::memcpy(at, &value, sizeof value);
}

std::uint32_t Read32(const std::uint8_t* bytes)
{
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Offsets inside the echo message that follows the IP header, beyond those of every echo
// message: the code, and where the probe keeps its tick count.
constexpr int ECHO_CODE = 1;
constexpr int ECHO_ZERO = 8;
constexpr int ECHO_TIMESTAMP = 9;
constexpr int ECHO_MINIMUM = PROBE_HEADER_BYTES;

// What a datagram of a family must be to carry the answer to a probe.
struct ReplyFamily
{
    const IpHeaderLayout& ip;
    ReplyVerdict otherVersion;
    // Only the IPv4 header has a length of its own (options).
    bool headerLengthField;
    // ICMPv6 sums a pseudo-header the message does not carry; its kernel checks the sum.
    bool checksumInMessage;
};

const ReplyFamily IPV4_REPLY{IPV4_HEADER, ReplyVerdict::NotIpv4, true, true};
const ReplyFamily IPV6_REPLY{IPV6_HEADER, ReplyVerdict::NotIpv6, false, false};

// The checks for an echo reply of the right type, in the order a ping tool makes them.
ReplyVerdict CheckEcho(const std::uint8_t* echo, int echoLength, const std::uint8_t* probe,
                       int probeLength, const ReplyFamily& family)
{
    using namespace icmp_datagram;
    if (echo[TYPE_OFFSET] != family.ip.echoReplyType)
        return ReplyVerdict::NotEchoReply;
    if (echo[ECHO_CODE] != 0)
        return ReplyVerdict::BadCode;
    if (echoLength != probeLength)
        return ReplyVerdict::WrongLength;
    if (family.checksumInMessage && Checksum(echo, echoLength) != 0)
        return ReplyVerdict::BadChecksum;
    if (Load16(echo + IDENTIFIER_OFFSET) != Load16(probe + IDENTIFIER_OFFSET))
        return ReplyVerdict::ForeignIdentifier;
    if (Load16(echo + SEQUENCE_OFFSET) != Load16(probe + SEQUENCE_OFFSET))
        return ReplyVerdict::WrongSequence;
    const int afterHeader = static_cast<int>(SEQUENCE_OFFSET) + 2;
    if (std::memcmp(echo + afterHeader, probe + afterHeader,
                    static_cast<size_t>(probeLength - afterHeader)) != 0)
        return ReplyVerdict::ChangedContent;
    return ReplyVerdict::Ours;
}

// Reads a datagram that starts with the family's IP header; see ParseReply.
ParsedReply ParseFamilyReply(const std::uint8_t* datagram, int length, const std::uint8_t* probe,
                             int probeLength, const ReplyFamily& family)
{
    ParsedReply reply;
    const int minimumHeader = static_cast<int>(family.ip.length);
    if (length < minimumHeader)
        return reply;
    reply.ttl = datagram[family.ip.hopLimitOffset];
    const int headerBytes =
        family.headerLengthField ? Ipv4HeaderLength(datagram[0]) : minimumHeader;
    if (IpVersion(datagram[0]) != family.ip.version)
        reply.verdict = family.otherVersion;
    else if (headerBytes < minimumHeader)
        reply.verdict = ReplyVerdict::BadHeaderLength;
    else if (datagram[family.ip.protocolOffset] != family.ip.icmpProtocol)
        reply.verdict = ReplyVerdict::NotIcmp;
    else if (length >= headerBytes + ECHO_MINIMUM)
    {
        const std::uint8_t* echo = datagram + headerBytes;
        reply.timestamp = Read32(echo + ECHO_TIMESTAMP);
        reply.verdict = CheckEcho(echo, length - headerBytes, probe, probeLength, family);
    }
    return reply;
}
} // namespace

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

void WriteEchoRequest(std::uint8_t* echo, int dataBytes, std::uint16_t identifier,
                      std::uint16_t sequence, std::uint32_t ticks)
{
    using namespace icmp_datagram;
    echo[TYPE_OFFSET] = IPV4_HEADER.echoRequestType;
    echo[ECHO_CODE] = 0;
    Store16(echo + CHECKSUM_OFFSET, 0);
    Store16(echo + IDENTIFIER_OFFSET, identifier);
    Store16(echo + SEQUENCE_OFFSET, sequence);
    echo[ECHO_ZERO] = 0;
    std::memcpy(echo + ECHO_TIMESTAMP, &ticks, sizeof ticks);
    for (int j = 0; j < dataBytes; ++j)
        echo[PROBE_HEADER_BYTES + j] = static_cast<std::uint8_t>((j + 32) % 256);
    const int length = PROBE_HEADER_BYTES + dataBytes;
    Store16(echo + CHECKSUM_OFFSET, Checksum(echo, length));
}

std::int32_t FirstProbeCounter(unsigned /*processId*/, unsigned random)
{
    return static_cast<std::int32_t>(random & 0xFFFF);
}

template <int DataBytes>
const std::uint8_t* CProbeBuilder::FillProbe(ProbePacket<DataBytes>& packet)
{
    const std::uint16_t identifier = TakeCounter(g_nextId);
    const std::uint16_t sequence = TakeCounter(g_nextSeq);
    auto* bytes = reinterpret_cast<std::uint8_t*>(&packet);
    WriteEchoRequest(bytes, DataBytes, identifier, sequence, m_clock.Ticks());
    return bytes;
}

const std::uint8_t* CProbeBuilder::BuildProbe(bool small)
{
    return small ? FillProbe(m_small) : FillProbe(m_large);
}

const std::uint8_t* CProbeBuilder::LastProbe(bool small) const
{
    return small ? reinterpret_cast<const std::uint8_t*>(&m_small)
                 : reinterpret_cast<const std::uint8_t*>(&m_large);
}

const std::uint8_t* CProbeBuilder::BuildProbe6(bool small)
{
    const std::uint8_t* probe = BuildProbe(small);
    std::uint8_t* probe6 = reinterpret_cast<std::uint8_t*>(&m_probe6);
    std::memcpy(probe6, probe, static_cast<size_t>(ProbePacketBytes(small)));
    probe6[icmp_datagram::TYPE_OFFSET] = IPV6_HEADER.echoRequestType;
    std::memset(probe6 + icmp_datagram::CHECKSUM_OFFSET, 0, 2);
    return probe6;
}

const std::uint8_t* CProbeBuilder::LastProbe6() const
{
    return reinterpret_cast<const std::uint8_t*>(&m_probe6);
}

std::uint16_t Checksum(const void* data, int length)
{
    return InternetChecksum(data, length > 0 ? static_cast<std::size_t>(length) : 0);
}

ParsedReply ParseReply(const std::uint8_t* datagram, int length, const std::uint8_t* probe,
                       int probeLength)
{
    return ParseFamilyReply(datagram, length, probe, probeLength, IPV4_REPLY);
}

ParsedReply ParseReply6(const std::uint8_t* datagram, int length, const std::uint8_t* probe,
                        int probeLength)
{
    return ParseFamilyReply(datagram, length, probe, probeLength, IPV6_REPLY);
}

CPing::CPing(const ProbeEnvironment& environment, DWORD pauseAfterReplyMs)
    : m_sockets(*environment.sockets), m_clock(*environment.clock),
      m_pauseAfterReplyMs(pauseAfterReplyMs), m_packets(*environment.clock)
{
}

void CPing::Run(int count, const char* hostName, HWND window, const RunOptions& options)
{
    m_hWnd = window;
    // A stopped prober's window may be gone already.
    if (m_stop.IsRaised())
        return;
    assert(IsWindow(window));
    m_log = options.log ? options.log : &m_ownLog;
    if (!options.log)
        m_ownLog.Begin(hostName, count);

    const bool small = g_smallProbes;
    g_smallProbes = false;

    SOCKET sock = INVALID_SOCKET;
    if (!OpenSocket(AF_INET, &sock))
        return;

    SocketAddress dest;
    if (!ws::ResolveHost(m_sockets, hostName, options.family, &dest, &m_stop))
    {
        ReportEvent notFound;
        notFound.kind = ReportEvent::HostNotFound;
        Post(notFound);
        PostDone(0);
        CloseSocket(sock);
        return;
    }
    m_log->SetAddress(AddressText(dest).str(), dest.Family(),
                      dest.Family() == AF_INET6 ? dest.Ipv6().sin6_scope_id : 0);

    if (dest.Family() == AF_INET6)
    {
        CloseSocket(sock);
        if (!OpenSocket(AF_INET6, &sock))
            return;
    }

    ReportEvent pinging;
    pinging.kind = ReportEvent::Pinging;
    pinging.dataBytes = ProbeDataBytes(small);
    Post(pinging);

    const size_t samplesBefore = g_samples.size();
    for (unsigned i = 0; i < static_cast<unsigned>(count) && !m_stop.IsRaised(); ++i)
    {
        const ProbeStep step = ProbeOnce(sock, dest, small, i);
        if (step == ProbeStep::SelectFailed || step == ProbeStep::Stopped)
            break;
    }
    RecordUnsentProbesAsLost(samplesBefore, count);

    PostDone(1);
    CloseSocket(sock);
}

bool CPing::OpenSocket(int family, SOCKET* sock)
{
    *sock = family == AF_INET6 ? m_sockets.Socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6)
                               : m_sockets.Socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (*sock != INVALID_SOCKET)
        return true;
    ReportError("socket()");
    if (ws::WSAGetLastError() == WSAEACCES)
    {
        ReportEvent hint;
        hint.kind = ReportEvent::PermissionHint;
        Post(hint);
    }
    // The window waits for two completions before it takes input again.
    PostDone(0);
    return false;
}

CPing::ProbeStep CPing::ProbeOnce(SOCKET sock, const SocketAddress& dest, bool small,
                                  unsigned index)
{
    SendKey sendKey;
    if (SendProbe(sock, dest, small, &sendKey) == SOCKET_ERROR)
    {
        ReportError("sendto()");
        if (index == 0 && LacksZone(dest))
        {
            ReportEvent hint;
            hint.kind = ReportEvent::ZoneHint;
            Post(hint);
        }
    }

    // Datagrams that are not the answer to this probe are read and dropped until the
    // probe's wait has run out.
    const DWORD waitStarted = m_clock.Ticks();
    for (;;)
    {
        const DWORD waited = m_clock.Ticks() - waitStarted;
        if (waited >= REPLY_TIMEOUT_MS)
            break;
        const int ready = WaitForReply(sock, REPLY_TIMEOUT_MS - waited);
        if (m_stop.IsRaised())
            return ProbeStep::Stopped;
        if (ready == SOCKET_ERROR)
        {
            ReportError("select()");
            return ProbeStep::SelectFailed;
        }
        if (ready == 0)
            break;

        SocketAddress from;
        std::uint8_t ttl = 0;
        ReplyVerdict verdict = ReplyVerdict::TooShort;
        bool received = false;
        PacketStamp arrival;
        const std::uint32_t timestamp =
            ReceiveReply(sock, &from, &ttl, small, &verdict, &received, &arrival);
        if (!received)
        {
            // No bytes to time: the probe is lost.
            g_samples.push_back(-1);
            RecordLost(small, index, ProbeOutcome::Error, ws::WSAGetLastError());
            return ProbeStep::Lost;
        }
        if (verdict != ReplyVerdict::Ours || !SameHost(from, dest))
            continue;

        const std::int32_t rtt = static_cast<std::int32_t>(m_clock.Ticks() - timestamp);
        g_samples.push_back(rtt);
        RecordReply(sock, from, small, index, rtt, ttl, RoundTripStamps{sendKey, arrival});
        m_clock.SleepUnlessStopped(m_pauseAfterReplyMs, &m_stop);
        return ProbeStep::Answered;
    }

    g_samples.push_back(-1);
    RecordLost(small, index, ProbeOutcome::Timeout, 0);
    return ProbeStep::Lost;
}

namespace
{
ProbeRecord NewProbeRecord(bool small, unsigned index, ProbeOutcome outcome)
{
    ProbeRecord probe;
    probe.small = small;
    probe.dataBytes = ProbeDataBytes(small);
    probe.index = static_cast<int>(index);
    probe.outcome = outcome;
    return probe;
}

// The probe's microsecond round trip: from the transmit stamp of its send to the arrival stamp
// of its reply.
void StampRoundTrip(CSocketApi& sockets, SOCKET sock, const RoundTripStamps& stamps,
                    ProbeRecord* probe)
{
    PacketStamp sent;
    if (!sockets.TransmitStamp(sock, stamps.send, &sent))
        return;
    const PacketStamp& received = stamps.arrival;
    // The wall clock was set back between the two stamps: no time for this probe.
    if (received.micros < sent.micros)
        return;
    probe->roundTripMicros = received.micros - sent.micros;
    probe->timeSource = sent.source == StampSource::Kernel && received.source == StampSource::Kernel
                            ? TimeSource::Kernel
                            : TimeSource::UserSpace;
}
} // namespace

void CPing::RecordReply(SOCKET sock, const SocketAddress& from, bool small, unsigned index,
                        std::int32_t rtt, std::uint8_t ttl, const RoundTripStamps& stamps)
{
    ProbeRecord probe = NewProbeRecord(small, index, ProbeOutcome::Reply);
    probe.roundTripMs = rtt;
    probe.ttl = ttl;
    probe.sender = AddressText(from).str();
    StampRoundTrip(m_sockets, sock, stamps, &probe);
    const ReportEvent event = m_log->AddProbe(probe);
    PostStatusLine(m_hWnd, ICON_REPLY, m_log->TextOf(event).c_str());
}

void CPing::RecordLost(bool small, unsigned index, ProbeOutcome outcome, long error)
{
    ProbeRecord probe = NewProbeRecord(small, index, outcome);
    probe.error = error;
    const ReportEvent event = m_log->AddProbe(probe);
    // A failed receive has shown its error line already.
    if (outcome == ProbeOutcome::Timeout)
        PostStatusLine(m_hWnd, ICON_TIMEOUT, m_log->TextOf(event).c_str());
}

int CPing::SendProbe(SOCKET sock, const SocketAddress& dest, bool small, SendKey* key)
{
    const std::uint8_t* packet =
        dest.Family() == AF_INET6 ? m_packets.BuildProbe6(small) : m_packets.BuildProbe(small);
    return m_sockets.SendTo(sock, reinterpret_cast<const char*>(packet), ProbePacketBytes(small), 0,
                            dest, key);
}

int CPing::WaitForReply(SOCKET sock, DWORD timeoutMs)
{
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
    return m_sockets.Select(sock, &timeout, &m_stop);
}

std::uint32_t CPing::ReceiveReply(SOCKET sock, SocketAddress* from, std::uint8_t* ttl, bool small,
                                  ReplyVerdict* verdict, bool* received, PacketStamp* arrival)
{
    // Zeroed so that nothing past the received bytes is ever read as data.
    std::uint8_t buffer[ReceiveBufferBytes(false)] = {};
    const int capacity = ReceiveBufferBytes(small);
    int length =
        m_sockets.RecvFrom(sock, reinterpret_cast<char*>(buffer), capacity, 0, from, arrival);
    if (length == SOCKET_ERROR && ws::WSAGetLastError() == WSAEMSGSIZE)
    {
        // The answer to our probe always fits: this is another program's datagram (a raw
        // socket sees every ICMP datagram of the host), dropped like any other.
        *received = true;
        *ttl = buffer[IPV4_HEADER.hopLimitOffset];
        *verdict = ReplyVerdict::TooLong;
        return 0;
    }
    *received = length != SOCKET_ERROR;
    if (!*received)
    {
        ReportError("recvfrom()");
        length = 0;
    }

    // The socket layer gives each family's datagrams its own header.
    const ParsedReply reply =
        from->Family() == AF_INET6
            ? ParseReply6(buffer, length, m_packets.LastProbe6(), ProbePacketBytes(small))
            : ParseReply(buffer, length, m_packets.LastProbe(small), ProbePacketBytes(small));
    *ttl = reply.ttl;
    *verdict = reply.verdict;
    return reply.timestamp;
}

void CPing::Stop()
{
    m_stop.Raise();
}

void CPing::RecordUnsentProbesAsLost(size_t samplesBefore, int count)
{
    if (count <= 0)
        return;
    while (g_samples.size() - samplesBefore < static_cast<size_t>(count))
        g_samples.push_back(-1);
}

void CPing::ReportError(const char* callName)
{
    ReportEvent error;
    error.kind = ReportEvent::SocketError;
    error.call = callName;
    error.error = ws::WSAGetLastError();
    Post(error);
}

void CPing::Post(const ReportEvent& event)
{
    m_log->AddEvent(event);
    PostStatusLine(m_hWnd, m_log->IconOf(event), m_log->TextOf(event).c_str());
}

void CPing::PostDone(LPARAM completed)
{
    PostMessage(m_hWnd, WM_PING_DONE, 0, completed);
}

void CPing::CloseSocket(SOCKET sock)
{
    if (m_sockets.CloseSocket(sock) == SOCKET_ERROR)
        ReportError("closesocket()");
}
