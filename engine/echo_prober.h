// The one echo prober every probing method sends through: it owns the identifier and sequence
// counters, opens the family's ICMP socket, builds echo requests of any data size for either
// family, sends them alone, back to back or paced, keeps the table of probes in flight and
// runs the one loop that waits, reads and matches replies (and the ICMP errors that quote a
// probe) with their kernel stamps. What a method does with the outcomes is its own.
//
// The layout of the echo messages is not the prober's: the probe packet code writes and reads
// them and hands its format in (CEchoFormat), so that the prober depends on no probe method.
// A prober belongs to one thread at a time; Stop() may come from any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/probe_environment.h"
#include "platform/socket_address.h"
#include "platform/stop_signal.h"
#include "platform/winsock.h"

// The identifier and sequence counters of the process; both start at FirstProbeCounter and go
// on over all runs. The probes of a measurement's two runs take one value from each, so that
// identifier and sequence stay equal in every one of them; every other method takes one value
// from each for its identifier and numbers its probes itself (TakeRunIdentifier). Atomic, as
// more than one thread may probe.
extern std::atomic<std::int32_t> g_nextId;
extern std::atomic<std::int32_t> g_nextSeq;
// Takes the low 16 bits of a counter and advances it; wraps like the 16-bit field does. Any
// thread.
std::uint16_t TakeCounter(std::atomic<std::int32_t>& counter);

// Where a process's counters start: random alone, anywhere in the 16-bit field (the counters
// wrap like the field), so that two processes seldom number their probes alike (a raw socket
// sees every echo reply of the host) and the start does not follow from the process id, which
// every local user can read: a user who guesses the identifier can bind an ICMP datagram
// socket to it and have the probed host send exact echoes of our probes. processId is unused.
std::int32_t FirstProbeCounter(unsigned processId, unsigned random);

// One identifier for a method's whole run: a value taken from each counter, so that the probes
// of the next run still carry identifier == sequence. The run numbers its own probes from 0;
// its identifier keeps them apart from every other run's. Any thread.
std::uint16_t TakeRunIdentifier();

// Why a received datagram is or is not the answer to a probe, in the order the checks are
// made. Only an exact echo of the probe is ours: anything else would give a time computed from
// a timestamp that is not our own.
enum class ReplyVerdict
{
    Ours,
    TooShort,          // shorter than an IP header, or than the echo it claims to carry
    NotIpv4,           // version field is not 4
    BadHeaderLength,   // header length below 20 bytes
    NotIcmp,           // protocol is not ICMP
    NotEchoReply,      // another ICMP message: our own request, a router's report, ...
    BadCode,           // an echo reply with a code other than 0
    WrongLength,       // not as long as the probe: cut short on the way, or padded
    BadChecksum,       // damaged: a raw socket sees datagrams before the kernel checks them
    ForeignIdentifier, // another program's echo, or one of ours from before a wrap
    WrongSequence,     // a late or duplicated answer to an earlier probe
    ChangedContent,    // timestamp or data differ from what the probe carried
    TooLong,           // larger than the receive buffer, so larger than any answer of ours
    NotIpv6,           // read from an ICMPv6 socket, yet the version field is not 6
};

struct ParsedReply
{
    ReplyVerdict verdict = ReplyVerdict::TooShort;
    std::uint32_t timestamp = 0; // echoed tick count
    std::uint8_t ttl = 0;
};

// An ICMP error message that quotes one of our echo requests: a router's "time exceeded", a
// host's or router's "unreachable" (administratively prohibited among them), ...
struct QuotedError
{
    int type = 0; // of the family: ICMP, or ICMPv6
    int code = 0;
    std::uint16_t identifier = 0; // of the quoted request, as stored in the packet
    std::uint16_t sequence = 0;
    std::uint8_t ttl = 0; // of the error message itself
};

// The layout of echo messages: written and read by the probe packet code.
class CEchoFormat
{
public:
    virtual ~CEchoFormat() = default;
    // The bytes of an echo request before its data.
    virtual int HeaderBytes() const = 0;
    // Writes an echo request of family, HeaderBytes() + dataBytes long, into echo: an ICMPv6
    // one with its own type and a zero checksum, which the kernel fills in.
    virtual void WriteRequest(std::uint8_t* echo, int dataBytes, std::uint16_t identifier,
                              std::uint16_t sequence, std::uint32_t ticks, int family) const = 0;
    // Reads a datagram of family, as the socket layer gives it (from its IP header on), against
    // request as sent.
    virtual ParsedReply ReadReply(const std::uint8_t* datagram, int length,
                                  const std::uint8_t* request, int requestLength,
                                  int family) const = 0;
    // Whether the datagram (from its IP header on) is an echo reply of family, with the
    // identifier and sequence it carries, as stored in the packet: which probe to check it
    // against.
    virtual bool ReadReplyKey(const std::uint8_t* datagram, int length, int family,
                              std::uint16_t* identifier, std::uint16_t* sequence) const = 0;
    // Whether the datagram is an ICMP error message that quotes an echo request; its fields
    // in *error.
    virtual bool ReadQuotedError(const std::uint8_t* datagram, int length, int family,
                                 QuotedError* error) const = 0;
};

// What became of one probe.
enum class EchoOutcome
{
    Waiting,   // sent, nothing matched yet
    Reply,     // its exact echo came back from the probed host
    Error,     // an ICMP error that quotes it came back (error holds it)
    NotSent,   // the send failed (sendError holds the number)
    Unanswered // the wait for it ran out
};

// One probe of the table: what was sent and what came back.
struct EchoProbe
{
    std::vector<std::uint8_t> packet; // the echo request as sent
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    int dataBytes = 0;
    EchoOutcome outcome = EchoOutcome::Waiting;
    long sendError = 0; // NotSent: the Windows Sockets number
    SendKey key;
    bool sendStamped = false;    // the socket told when it left (else the clock before the call)
    std::int64_t callMicros = 0; // the stamps' clock as the send call began
    std::int64_t sendMicros = 0; // the transmit stamp, else callMicros
    bool kernelSend = false;
    std::int64_t receiveMicros = -1; // the arrival stamp of its reply or error
    bool kernelReceive = false;
    std::uint8_t ttl = 0;
    std::uint32_t echoedTicks = 0; // the tick count the reply carried back
    SocketAddress from;            // who answered: the host, or whoever sent the error
    // An ICMP error that quoted it: the outcome is Error where errors end a probe's wait
    // (SetErrorsEndWait), else the probe goes on waiting and the error is only noted here.
    bool errorSeen = false;
    QuotedError error;
    SocketAddress errorFrom; // who sent the error
    // Exact copies of the reply that came after the first: a reply counts once.
    int duplicates = 0;
    // An exact echo of it came from an address other than the probed one (a host that
    // answers from another of its addresses, a spoofed reply): not its answer, but noted.
    bool echoedElsewhere = false;
    SocketAddress elsewhere;

    bool IsWaiting() const { return outcome == EchoOutcome::Waiting; }
    bool Answered() const { return outcome == EchoOutcome::Reply; }
    bool KernelTimed() const { return kernelSend && kernelReceive; }
    std::int64_t RoundTripMicros() const { return receiveMicros - sendMicros; }
};

// Copies of replies beyond the first over the probes.
int DuplicatesOf(const std::vector<EchoProbe>& probes);

// An echo request to send.
struct EchoRequest
{
    int dataBytes = 0;
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
};

// What a wait lasts for.
enum class WaitFor
{
    Replies,   // until no probe is waiting
    WholeTime, // the whole time, reading and matching what comes
};

// How the wait for the probes in flight ended.
enum class WaitEnd
{
    AllAnswered,   // no probe is waiting any more
    TimedOut,      // the wait ran out
    Stopped,       // the stop signal was raised
    SelectFailed,  // the wait itself failed (lastError)
    ReceiveFailed, // a read failed (lastError); the probes still waiting stay so
    TooBigForPath, // a router reported a probe in flight too big for the path (raw socket)
};

// What one read gave.
struct ReadResult
{
    bool received = false;  // false: recvfrom failed (lastError)
    int matched = -1;       // the probe in the table it answered, or -1
    bool duplicate = false; // a copy of a reply already matched
    ParsedReply reply;      // against the newest probe when nothing matched
};

class CEchoProber
{
public:
    // Probes over environment's sockets with messages laid out by format; waits end early once
    // stop is raised.
    CEchoProber(const ProbeEnvironment& environment, const CEchoFormat& format,
                const CStopSignal& stop);
    ~CEchoProber();
    CEchoProber(const CEchoProber&) = delete;
    CEchoProber& operator=(const CEchoProber&) = delete;

    // Opens the ICMP socket of family (AF_INET or AF_INET6), closing any open one first. False
    // when the system refused it: the number in LastError().
    bool Open(int family);
    // Closes the socket: 0, or SOCKET_ERROR with the number in LastError().
    int Close();
    bool IsOpen() const { return m_socket != INVALID_SOCKET; }
    // The family of the open socket.
    int Family() const { return m_family; }
    // The Windows Sockets number of the call that failed last.
    long LastError() const { return m_lastError; }

    // Keeps every datagram whole (sends larger than the path fail with WSAEMSGSIZE): 0 or
    // SOCKET_ERROR. The path MTU towards dest as the system knows it, or SOCKET_ERROR.
    int SetDontFragment();
    int PathMtu(const SocketAddress& dest);

    // Builds the requests (ticks of the prober's clock) and sends them to dest in order, back
    // to back when gapMicros is 0, else each gapMicros after the one before (by the stamps'
    // clock). Every request gets a row of the table, sent or not. A send refused with
    // WSAEMSGSIZE ends the sending there when stopWhenTooBig: the refused request and those
    // behind it get no row. Returns how many requests were given rows.
    int Send(const SocketAddress& dest, const std::vector<EchoRequest>& requests,
             std::int64_t gapMicros = 0, bool stopWhenTooBig = false);
    // Sends an echo request that the caller built (length bytes) and gives it a row: the
    // sendto result.
    int SendPacket(const SocketAddress& dest, const std::uint8_t* packet, int length,
                   std::uint16_t identifier, std::uint16_t sequence, int dataBytes);

    // Waits until every probe in flight is matched, waitMs have passed, the stop is raised or
    // a call fails; reads and matches what arrives meanwhile. Probes still waiting at the end
    // stay so (MarkUnanswered makes them Unanswered).
    WaitEnd Collect(DWORD waitMs, WaitFor waitFor = WaitFor::Replies);
    // The steps of the loop, for a caller that needs them one at a time: waits until the
    // socket is readable or timeoutMs have passed (the select result; 0 once stopped), and
    // reads one datagram and matches it to the table.
    int WaitForReply(DWORD timeoutMs);
    ReadResult ReceiveReply();

    // The table of probes since the last Forget, in sending order.
    const std::vector<EchoProbe>& Probes() const { return m_probes; }
    bool AnyWaiting() const;
    void MarkUnanswered();
    void Forget()
    {
        m_probes.clear();
        m_rowOfKey.clear();
        m_largestPacket = 0;
    }

    // Whether an ICMP error that quotes a probe ends its wait (a method that probes with a hop
    // limit wants the router's report); by default it is noted and the wait goes on, since
    // only the probed host's echo answers a probe.
    void SetErrorsEndWait(bool end) { m_errorsEndWait = end; }
    // Sends from now on with this TTL or hop limit (0: the system's): 0 or SOCKET_ERROR.
    int SetHopLimit(int hopLimit);

    // The sockets it probes over, for a caller that looks a name up first.
    CSocketApi* Sockets() { return &m_sockets; }
    // The stamps' clock now, for a time the socket did not stamp.
    std::int64_t ClockMicros();
    // The same as the time a run starts at, for its report (the stamps' clock is the wall
    // clock's).
    std::chrono::system_clock::time_point StartedAt()
    {
        return std::chrono::system_clock::time_point(std::chrono::microseconds(ClockMicros()));
    }

private:
    bool Matches(const EchoProbe& probe, const std::uint8_t* datagram, int length,
                 ParsedReply* reply) const;
    // The row the datagram's identifier and sequence name, or -1; with more than one, the
    // newest.
    int RowOfKey(const std::uint8_t* datagram, int length) const;
    static std::uint32_t KeyOf(std::uint16_t identifier, std::uint16_t sequence)
    {
        return static_cast<std::uint32_t>(identifier) << 16 | sequence;
    }
    void TakeSendTime(EchoProbe* probe);
    bool MatchQuotedError(const std::uint8_t* datagram, int length, const SocketAddress& from,
                          const PacketStamp& arrival);
    bool TooBigForPath();
    void WaitUntil(std::int64_t micros);

    CSocketApi& m_sockets;
    CClock& m_clock;
    const CEchoFormat& m_format;
    const CStopSignal& m_stop;
    SOCKET m_socket = INVALID_SOCKET;
    int m_family = AF_UNSPEC;
    SocketAddress m_dest;
    long m_lastError = 0;
    bool m_errorsEndWait = false;
    std::vector<EchoProbe> m_probes;
    // The newest row of each identifier and sequence, so that a long table (a load phase's
    // thousands of probes) is searched by key, not row by row.
    std::unordered_map<std::uint32_t, size_t> m_rowOfKey;
    size_t m_largestPacket = 0; // of the table's probes: what a reply's buffer must hold
};
