// One probe run: ICMP echo probes of one size to one host, reported line by line to a window.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/echo_prober.h"
#include "engine/measurement_report.h"
#include "platform/ip_header.h"
#include "platform/probe_environment.h"
#include "platform/stop_signal.h"
#include "platform/winsock.h"
#include "stdafx.h"

constexpr int SMALL_DATA_BYTES = 32;
constexpr int LARGE_DATA_BYTES = 1032;
// Wait for the answer to one probe.
constexpr DWORD REPLY_TIMEOUT_MS = 1000;
// Pause after an answered probe.
constexpr DWORD PAUSE_AFTER_REPLY_MS = 1000;

#pragma pack(push, 1)
// An echo request as sent: the ICMP header, one zero byte, the tick count when it was built,
// then the data pattern. Fields are in host byte order.
template <int DataBytes> struct ProbePacket
{
    std::uint8_t type;
    std::uint8_t code;
    std::uint16_t checksum;
    std::uint16_t identifier;
    std::uint16_t sequence;
    std::uint8_t zero;
    std::uint32_t timestamp;
    std::uint8_t data[DataBytes];
};
#pragma pack(pop)

using SmallProbePacket = ProbePacket<SMALL_DATA_BYTES>;
using LargeProbePacket = ProbePacket<LARGE_DATA_BYTES>;
static_assert(sizeof(SmallProbePacket) == 45, "small probe is 45 bytes on the wire");
static_assert(sizeof(LargeProbePacket) == 1045, "large probe is 1045 bytes on the wire");

constexpr int ProbeDataBytes(bool small)
{
    return small ? SMALL_DATA_BYTES : LARGE_DATA_BYTES;
}
constexpr int ProbePacketBytes(bool small)
{
    return small ? int(sizeof(SmallProbePacket)) : int(sizeof(LargeProbePacket));
}
// An IPv4 header without options, the packet, and room to spare.
constexpr int ReceiveBufferBytes(bool small)
{
    return static_cast<int>(IPV4_HEADER.length) + ProbePacketBytes(small) + 256;
}

// The bytes of a probe before its data: the ICMP echo header, a zero byte and the tick count.
constexpr int PROBE_HEADER_BYTES = static_cast<int>(sizeof(SmallProbePacket)) - SMALL_DATA_BYTES;
// Writes an echo request laid out like the probes (header, zero byte, the tick count ticks,
// the data pattern) into echo, which holds PROBE_HEADER_BYTES + dataBytes.
void WriteEchoRequest(std::uint8_t* echo, int dataBytes, std::uint16_t identifier,
                      std::uint16_t sequence, std::uint32_t ticks);

// The packets of one prober: one buffer per kind, reused for every probe of its kind, and the
// last one sent to an IPv6 host. Used by one thread at a time.
class CProbeBuilder
{
public:
    // Probes carry the tick count of clock as they are built.
    explicit CProbeBuilder(CClock& clock = SystemClock()) : m_clock(clock) {}

    // Fills in the buffer of the kind for the next send (taking the counters) and returns it.
    const std::uint8_t* BuildProbe(bool small);
    // The buffer of the kind as last built (identifier and sequence of the probe in flight).
    const std::uint8_t* LastProbe(bool small) const;
    // Builds the next probe of the kind like BuildProbe and returns it as an ICMPv6 echo
    // request: type 128 and a zero checksum, which the kernel fills in for ICMPv6 sockets.
    // Everything after the checksum is the same as in LastProbe.
    const std::uint8_t* BuildProbe6(bool small);
    // The probe as last built by BuildProbe6, either kind.
    const std::uint8_t* LastProbe6() const;

private:
    template <int DataBytes> const std::uint8_t* FillProbe(ProbePacket<DataBytes>& packet);

    CClock& m_clock;
    SmallProbePacket m_small{};
    LargeProbePacket m_large{};
    LargeProbePacket m_probe6{};
};

// Internet checksum (RFC 1071) over data, words read in host order. Any thread.
std::uint16_t Checksum(const void* data, int length);

// Reads a datagram that starts with its IPv4 header and checks it against probe, the echo
// request as sent (probeLength bytes). TTL and timestamp are filled in whenever the bytes are
// there. Any thread: it reads only its arguments.
ParsedReply ParseReply(const std::uint8_t* datagram, int length, const std::uint8_t* probe,
                       int probeLength);

// The same for a datagram read from an ICMPv6 socket, against probe as sent to an IPv6 host
// (BuildProbe6): a 40-byte IPv6 header written by the socket layer (hop limit in place of the
// TTL), then the ICMPv6 message. The checksum is not compared: it covers a pseudo-header the
// message lacks, and the kernel has checked it already. Any thread.
ParsedReply ParseReply6(const std::uint8_t* datagram, int length, const std::uint8_t* probe,
                        int probeLength);

// Reads an ICMP error message of family (a router's time exceeded, an unreachable report) that
// quotes an echo request of ours: its type and code, the quoted identifier and sequence. False
// for anything else. Any thread.
bool ParseQuotedError(const std::uint8_t* datagram, int length, int family, QuotedError* error);

// The probes' layout for the echo prober: WriteEchoRequest, ParseReply, ParseReply6 and
// ParseQuotedError. Any thread.
const CEchoFormat& ProbeEchoFormat();

// What a run needs beyond its count, host and window.
struct RunOptions
{
    // The family host names are resolved to: AF_UNSPEC takes a name's IPv4 address when it
    // has one, else its first IPv6 address; AF_INET or AF_INET6 allows only that family.
    int family = AF_UNSPEC;
    // The report of the measurement the run belongs to; nullptr: the run keeps one of its own.
    CMeasurementLog* log = nullptr;
};

class CPing
{
public:
    // Probes over environment's sockets and times them by its clock. pauseAfterReplyMs: the
    // pause after an answered probe. Tests that do not look at the pause make it short.
    explicit CPing(const ProbeEnvironment& environment = SystemEnvironment(),
                   DWORD pauseAfterReplyMs = PAUSE_AFTER_REPLY_MS);

    // Runs one complete probe run, records it in the options' log and reports each step to
    // window as a status line written from that record. Worker thread.
    void Run(int count, const char* hostName, HWND window, const RunOptions& options = {});
    // Ends the run in progress at its next step (the reply wait and the pause end at once)
    // and keeps every later run from starting: no probe is sent after this returns, apart
    // from one already being sent. For good. Any thread.
    void Stop();
    // Ends the run in progress as Stop does, but only that one: after Rearm the next run goes
    // ahead. Any thread.
    void Cancel() { m_stop.Cancel(); }
    // Lowers what Cancel raised, between runs; a Stop holds. Any thread, ordered by the caller
    // against Cancel.
    void Rearm() { m_stop.Rearm(); }

    // The report of the last run made without a log of the caller's. Worker thread, or any
    // thread once the run is over.
    MeasurementReport OwnReport() const { return m_ownLog.Snapshot(); }

    // Builds the next probe of the kind and sends it to dest through the prober: the sendto
    // result. Worker thread.
    int SendProbe(const SocketAddress& dest, bool small);
    // Posts "<callName> - WSAError: <number>" for the call that just failed. Worker thread.
    void ReportError(const char* callName);

private:
    enum class ProbeStep
    {
        Answered,
        Lost,
        SelectFailed,
        Stopped,
    };

    ProbeStep ProbeOnce(const SocketAddress& dest, bool small, unsigned index);
    // Records the answered probe, with its microsecond time from the socket's stamps, and
    // posts its reply line.
    void RecordReply(const EchoProbe& answer, bool small, unsigned index);
    // Records the probe as lost (its line for a timeout) and a note where its echo came from
    // another address.
    void RecordLost(const EchoProbe& lost, bool small, unsigned index, ProbeOutcome outcome,
                    long error);
    // Opens the ICMP socket of the family; on failure reports it and ends the run.
    bool OpenSocket(int family);
    // ReportError for a call the prober made, with the error it recorded.
    void ReportProberError(const char* callName);
    // Records the event and posts its status line.
    void Post(const ReportEvent& event);
    void PostDone(LPARAM completed);
    void CloseSocket();
    // Appends a lost sample for each probe of the run that has none, so that sample i + count
    // is always the partner of sample i.
    static void RecordUnsentProbesAsLost(size_t samplesBefore, int count);

    HWND m_hWnd = NULL_HWND;
    CStopSignal m_stop;
    CSocketApi& m_sockets;
    CClock& m_clock;
    const DWORD m_pauseAfterReplyMs;
    CProbeBuilder m_packets;
    CEchoProber m_prober;
    CMeasurementLog m_ownLog;
    CMeasurementLog* m_log = &m_ownLog;
};
