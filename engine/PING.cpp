#include "engine/PING.h"

#include "engine/sample_store.h"
#include "platform/checksum.h"
#include "platform/icmp_datagram.h"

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

namespace
{
// The quoted datagram inside an ICMP error: its IP header and at least the first 8 bytes of
// the request, as every router quotes them.
bool ReadQuote(const std::uint8_t* quote, int length, const IpHeaderLayout& ip,
               std::uint8_t requestType, QuotedError* error)
{
    using namespace icmp_datagram;
    if (length < static_cast<int>(ip.length) || IpVersion(quote[0]) != ip.version)
        return false;
    const int headerBytes = ip.version == IPV4_HEADER.version ? Ipv4HeaderLength(quote[0])
                                                              : static_cast<int>(ip.length);
    if (headerBytes < static_cast<int>(ip.length) || quote[ip.protocolOffset] != ip.icmpProtocol ||
        length < headerBytes + static_cast<int>(ECHO_HEADER_LENGTH))
        return false;
    const std::uint8_t* request = quote + headerBytes;
    if (request[TYPE_OFFSET] != requestType)
        return false;
    error->identifier = Load16(request + IDENTIFIER_OFFSET);
    error->sequence = Load16(request + SEQUENCE_OFFSET);
    return true;
}

bool IsErrorType(int family, std::uint8_t type)
{
    // ICMP: destination unreachable 3, time exceeded 11, parameter problem 12. ICMPv6:
    // destination unreachable 1, packet too big 2, time exceeded 3, parameter problem 4.
    if (family == AF_INET6)
        return type >= 1 && type <= 4;
    return type == 3 || type == 11 || type == 12;
}

class CProbeEchoFormat : public CEchoFormat
{
public:
    int HeaderBytes() const override { return PROBE_HEADER_BYTES; }
    void WriteRequest(std::uint8_t* echo, int dataBytes, std::uint16_t identifier,
                      std::uint16_t sequence, std::uint32_t ticks, int family) const override
    {
        WriteEchoRequest(echo, dataBytes, identifier, sequence, ticks);
        if (family != AF_INET6)
            return;
        echo[icmp_datagram::TYPE_OFFSET] = IPV6_HEADER.echoRequestType;
        Store16(echo + icmp_datagram::CHECKSUM_OFFSET, 0);
    }
    ParsedReply ReadReply(const std::uint8_t* datagram, int length, const std::uint8_t* request,
                          int requestLength, int family) const override
    {
        return family == AF_INET6 ? ParseReply6(datagram, length, request, requestLength)
                                  : ParseReply(datagram, length, request, requestLength);
    }
    bool ReadReplyKey(const std::uint8_t* datagram, int length, int family,
                      std::uint16_t* identifier, std::uint16_t* sequence) const override
    {
        using namespace icmp_datagram;
        const IpHeaderLayout& ip = family == AF_INET6 ? IPV6_HEADER : IPV4_HEADER;
        if (length < static_cast<int>(ip.length) || IpVersion(datagram[0]) != ip.version)
            return false;
        const int headerBytes =
            family == AF_INET6 ? static_cast<int>(ip.length) : Ipv4HeaderLength(datagram[0]);
        if (length < headerBytes + static_cast<int>(ECHO_HEADER_LENGTH) ||
            datagram[headerBytes + TYPE_OFFSET] != ip.echoReplyType)
            return false;
        *identifier = Load16(datagram + headerBytes + IDENTIFIER_OFFSET);
        *sequence = Load16(datagram + headerBytes + SEQUENCE_OFFSET);
        return true;
    }
    bool ReadQuotedError(const std::uint8_t* datagram, int length, int family,
                         QuotedError* error) const override
    {
        return ParseQuotedError(datagram, length, family, error);
    }
};
} // namespace

bool ParseQuotedError(const std::uint8_t* datagram, int length, int family, QuotedError* error)
{
    const IpHeaderLayout& ip = family == AF_INET6 ? IPV6_HEADER : IPV4_HEADER;
    if (length < static_cast<int>(ip.length) || IpVersion(datagram[0]) != ip.version)
        return false;
    const int headerBytes =
        family == AF_INET6 ? static_cast<int>(ip.length) : Ipv4HeaderLength(datagram[0]);
    // An ICMP error message: type, code, checksum, four bytes of its own, then the quote.
    const int quoteOffset = headerBytes + static_cast<int>(icmp_datagram::ECHO_HEADER_LENGTH);
    if (headerBytes < static_cast<int>(ip.length) ||
        datagram[ip.protocolOffset] != ip.icmpProtocol || length < quoteOffset)
        return false;
    const std::uint8_t type = datagram[headerBytes + icmp_datagram::TYPE_OFFSET];
    if (!IsErrorType(family, type))
        return false;
    QuotedError quoted;
    if (!ReadQuote(datagram + quoteOffset, length - quoteOffset, ip, ip.echoRequestType, &quoted))
        return false;
    quoted.type = type;
    quoted.code = datagram[headerBytes + ECHO_CODE];
    quoted.ttl = datagram[ip.hopLimitOffset];
    *error = quoted;
    return true;
}

const CEchoFormat& ProbeEchoFormat()
{
    static const CProbeEchoFormat format;
    return format;
}

CPing::CPing(const ProbeEnvironment& environment, DWORD pauseAfterReplyMs)
    : m_sockets(*environment.sockets), m_clock(*environment.clock),
      m_pauseAfterReplyMs(pauseAfterReplyMs), m_packets(*environment.clock),
      m_prober(environment, ProbeEchoFormat(), m_stop)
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

    if (!OpenSocket(AF_INET))
        return;

    SocketAddress dest;
    if (!ws::ResolveHost(m_sockets, hostName, options.family, &dest, &m_stop))
    {
        ReportEvent notFound;
        notFound.kind = ReportEvent::HostNotFound;
        Post(notFound);
        PostDone(0);
        CloseSocket();
        return;
    }
    m_log->SetAddress(AddressText(dest).str(), dest.Family(),
                      dest.Family() == AF_INET6 ? dest.Ipv6().sin6_scope_id : 0);

    if (dest.Family() == AF_INET6)
    {
        CloseSocket();
        if (!OpenSocket(AF_INET6))
            return;
    }

    ReportEvent pinging;
    pinging.kind = ReportEvent::Pinging;
    pinging.dataBytes = ProbeDataBytes(small);
    Post(pinging);

    const size_t samplesBefore = g_samples.size();
    // The run's probes stay in the prober's table, so that a copy of an earlier reply is known
    // for one (and counted) rather than taken for a stranger's datagram.
    m_prober.Forget();
    for (unsigned i = 0; i < static_cast<unsigned>(count) && !m_stop.IsRaised(); ++i)
    {
        const ProbeStep step = ProbeOnce(dest, small, i);
        m_prober.MarkUnanswered();
        if (step == ProbeStep::SelectFailed || step == ProbeStep::Stopped)
            break;
    }
    RecordUnsentProbesAsLost(samplesBefore, count);
    m_log->AddDuplicateReplies(DuplicatesOf(m_prober.Probes()));

    PostDone(1);
    CloseSocket();
}

bool CPing::OpenSocket(int family)
{
    if (m_prober.Open(family))
        return true;
    ReportProberError("socket()");
    if (m_prober.LastError() == WSAEACCES)
    {
        ReportEvent hint;
        hint.kind = ReportEvent::PermissionHint;
        Post(hint);
    }
    // The window waits for two completions before it takes input again.
    PostDone(0);
    return false;
}

CPing::ProbeStep CPing::ProbeOnce(const SocketAddress& dest, bool small, unsigned index)
{
    const bool sent = SendProbe(dest, small) != SOCKET_ERROR;
    if (!sent)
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
    // probe's wait has run out; a probe that could not be sent waits all the same.
    const WaitEnd end =
        m_prober.Collect(REPLY_TIMEOUT_MS, sent ? WaitFor::Replies : WaitFor::WholeTime);
    switch (end)
    {
    case WaitEnd::Stopped:
        return ProbeStep::Stopped;
    case WaitEnd::SelectFailed:
        ReportProberError("select()");
        return ProbeStep::SelectFailed;
    case WaitEnd::ReceiveFailed:
        // No bytes to time: the probe is lost.
        ReportProberError("recvfrom()");
        g_samples.push_back(-1);
        RecordLost(m_prober.Probes().back(), small, index, ProbeOutcome::Error,
                   m_prober.LastError());
        return ProbeStep::Lost;
    case WaitEnd::AllAnswered:
    case WaitEnd::TimedOut:
    case WaitEnd::TooBigForPath:
        break;
    }

    const EchoProbe& probe = m_prober.Probes().back();
    if (!probe.Answered())
    {
        // A probe that never left was not lost on the way: its send's error line says why.
        g_samples.push_back(-1);
        RecordLost(probe, small, index, sent ? ProbeOutcome::Timeout : ProbeOutcome::NotSent,
                   probe.sendError);
        return ProbeStep::Lost;
    }
    const std::int32_t rtt = static_cast<std::int32_t>(m_clock.Ticks() - probe.echoedTicks);
    g_samples.push_back(rtt);
    RecordReply(probe, small, index);
    m_clock.SleepUnlessStopped(m_pauseAfterReplyMs, &m_stop);
    return ProbeStep::Answered;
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
void StampRoundTrip(const EchoProbe& answer, ProbeRecord* probe)
{
    if (!answer.sendStamped)
        return;
    // The wall clock was set back between the two stamps: no time for this probe.
    if (answer.receiveMicros < answer.sendMicros)
        return;
    probe->roundTripMicros = answer.RoundTripMicros();
    probe->timeSource = answer.KernelTimed() ? TimeSource::Kernel : TimeSource::UserSpace;
}
} // namespace

void CPing::RecordReply(const EchoProbe& answer, bool small, unsigned index)
{
    ProbeRecord probe = NewProbeRecord(small, index, ProbeOutcome::Reply);
    probe.roundTripMs = static_cast<std::int32_t>(m_clock.Ticks() - answer.echoedTicks);
    probe.ttl = answer.ttl;
    probe.sender = AddressText(answer.from).str();
    StampRoundTrip(answer, &probe);
    const ReportEvent event = m_log->AddProbe(probe);
    PostStatusLine(m_hWnd, ICON_REPLY, m_log->TextOf(event).c_str());
}

void CPing::RecordLost(const EchoProbe& lost, bool small, unsigned index, ProbeOutcome outcome,
                       long error)
{
    ProbeRecord probe = NewProbeRecord(small, index, outcome);
    probe.error = error;
    if (lost.echoedElsewhere)
        probe.echoedFrom = AddressText(lost.elsewhere).str();
    if (lost.errorSeen)
    {
        probe.icmpErrorType = lost.error.type;
        probe.icmpErrorCode = lost.error.code;
        probe.icmpErrorFrom = AddressText(lost.errorFrom).str();
    }
    ReportEvent event = m_log->AddProbe(probe);
    // A failed receive or send has shown its error line already.
    if (outcome == ProbeOutcome::Timeout)
        PostStatusLine(m_hWnd, ICON_TIMEOUT, m_log->TextOf(event).c_str());
    if (probe.icmpErrorType >= 0)
    {
        event.kind = ReportEvent::IcmpError;
        Post(event);
    }
    if (!probe.echoedFrom.empty())
    {
        event.kind = ReportEvent::EchoedElsewhere;
        Post(event);
    }
}

int CPing::SendProbe(const SocketAddress& dest, bool small)
{
    const std::uint8_t* packet =
        dest.Family() == AF_INET6 ? m_packets.BuildProbe6(small) : m_packets.BuildProbe(small);
    const std::uint8_t* sentAs = m_packets.LastProbe(small);
    return m_prober.SendPacket(dest, packet, ProbePacketBytes(small),
                               icmp_datagram::Load16(sentAs + icmp_datagram::IDENTIFIER_OFFSET),
                               icmp_datagram::Load16(sentAs + icmp_datagram::SEQUENCE_OFFSET),
                               ProbeDataBytes(small));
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

void CPing::ReportProberError(const char* callName)
{
    // The error line reads the thread's last error, as it did right after the call.
    ws::WSASetLastError(m_prober.LastError());
    ReportError(callName);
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

void CPing::CloseSocket()
{
    if (m_prober.Close() == SOCKET_ERROR)
    {
        ReportProberError("closesocket()");
    }
}
