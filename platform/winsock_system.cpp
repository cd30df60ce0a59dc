// The system's sockets behind CSocketApi.
//
// A raw ICMP socket needs CAP_NET_RAW. Without it the layer opens an ICMP datagram socket
// instead and makes it look like a raw one: every datagram read from it starts with an IPv4
// header written here, and echo replies carry the identifier the caller put in its request
// rather than the one the kernel substituted. The caller keeps one code path for both.
//
// Every socket the layer opens is timed in microseconds as well (see winsock_stamps.h): the
// kernel's software stamps where the socket gives them, else the clock read in user space. A
// received datagram carries its stamp out of the very call that read it; a sent one is named by
// a key, under which the layer keeps its stamp for a while.
//
// Calls may come from any thread (the probe worker in the program, several threads in
// tests); the bookkeeping of datagram sockets and of the stamps is guarded by one mutex.
#include "platform/winsock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/capability.h>
#include <unistd.h>
#include <vector>

#include "platform/icmp6_datagram.h"
#include "platform/icmp_datagram.h"
#include "platform/non_copyable.h"
#include "platform/winsock_stamps.h"

namespace
{
// Room for the largest ICMP message an IPv4 datagram can carry, so that a message is never
// cut before the layer has put its header in front and fixed its checksum.
constexpr std::size_t LARGEST_ICMP_MESSAGE = 0xFFFF - icmp_datagram::IPV4_HEADER_LENGTH;

int FailWith(long wsaError)
{
    ws::WSASetLastError(wsaError);
    return SOCKET_ERROR;
}

int FailWithErrno()
{
    return FailWith(WsaErrorFromErrno(errno));
}

// Writes the IP header in front of a message read from a socket that gave none.
using IpHeaderWriter = std::size_t (*)(const std::uint8_t* message, std::size_t messageLength,
                                       std::uint8_t hopLimit, const SocketAddress& sender,
                                       std::uint8_t* buffer, std::size_t bufferSize);

std::size_t WriteIpv4Datagram(const std::uint8_t* message, std::size_t messageLength,
                              std::uint8_t ttl, const SocketAddress& sender, std::uint8_t* buffer,
                              std::size_t bufferSize)
{
    icmp_datagram::HeaderFields fields;
    fields.ttl = ttl;
    fields.sourceAddress = sender.Ipv4().sin_addr.s_addr;
    return icmp_datagram::WriteWithIpv4Header(message, messageLength, fields, buffer, bufferSize);
}

std::size_t WriteIpv6Datagram(const std::uint8_t* message, std::size_t messageLength,
                              std::uint8_t hopLimit, const SocketAddress& sender,
                              std::uint8_t* buffer, std::size_t bufferSize)
{
    icmp6_datagram::HeaderFields fields;
    fields.hopLimit = hopLimit;
    std::memcpy(fields.sourceAddress, &sender.Ipv6().sin6_addr, 16);
    return icmp6_datagram::WriteWithIpv6Header(message, messageLength, fields, buffer, bufferSize);
}

// Writes, IP header first, the ICMP error a raw socket would have read for one the error queue
// held: error.quote is the quoted message, error.destination where it was sent.
using IpErrorWriter = std::size_t (*)(const stamps::QueuedIcmpError& error, std::uint8_t* buffer,
                                      std::size_t bufferSize);

icmp_datagram::QueuedError BytesOf(const stamps::QueuedIcmpError& error)
{
    return icmp_datagram::QueuedError{error.type, error.code, error.quote.data(),
                                      error.quote.size()};
}

std::size_t WriteIpv4Error(const stamps::QueuedIcmpError& error, std::uint8_t* buffer,
                           std::size_t bufferSize)
{
    icmp_datagram::HeaderFields fields;
    fields.ttl = error.hopLimit;
    fields.sourceAddress = error.offender.Ipv4().sin_addr.s_addr;
    return icmp_datagram::WriteErrorWithIpv4Header(
        BytesOf(error), error.destination.Ipv4().sin_addr.s_addr, fields, buffer, bufferSize);
}

std::size_t WriteIpv6Error(const stamps::QueuedIcmpError& error, std::uint8_t* buffer,
                           std::size_t bufferSize)
{
    icmp6_datagram::HeaderFields fields;
    fields.hopLimit = error.hopLimit;
    std::memcpy(fields.sourceAddress, &error.offender.Ipv6().sin6_addr, 16);
    const auto* destination =
        reinterpret_cast<const std::uint8_t*>(&error.destination.Ipv6().sin6_addr);
    return icmp6_datagram::WriteErrorWithIpv6Header(BytesOf(error), destination, fields, buffer,
                                                    bufferSize);
}

// What differs between the ICMP sockets of the two families; everything else is done once.
struct IcmpFamily
{
    int family;
    int protocol;
    // A raw IPv4 socket hands over the IP header with its TTL. Every other kind strips the
    // header, so the TTL or hop limit has to travel in a control message (type controlType at
    // controlLevel, asked for with the option reportOption) and the layer writes the header.
    bool rawKeepsIpHeader;
    int controlLevel;
    int reportOption;
    int controlType;
    // A datagram socket is told with this option (at controlLevel) to queue the ICMP errors
    // that answer its requests; it hands them over no other way.
    int errorOption;
    decltype(&icmp_datagram::ReadEchoRequestKey) readEchoRequestKey;
    decltype(&icmp_datagram::RestoreEchoReplyIdentifier) restoreEchoReplyIdentifier;
    IpHeaderWriter writeWithIpHeader;
    IpErrorWriter writeErrorWithIpHeader;
    std::uint8_t echoRequestType;
};

const IcmpFamily ICMP_V4{AF_INET,
                         IPPROTO_ICMP,
                         true,
                         IPPROTO_IP,
                         IP_RECVTTL,
                         IP_TTL,
                         IP_RECVERR,
                         icmp_datagram::ReadEchoRequestKey,
                         icmp_datagram::RestoreEchoReplyIdentifier,
                         WriteIpv4Datagram,
                         WriteIpv4Error,
                         IPV4_HEADER.echoRequestType};
const IcmpFamily ICMP_V6{AF_INET6,
                         IPPROTO_ICMPV6,
                         false,
                         IPPROTO_IPV6,
                         IPV6_RECVHOPLIMIT,
                         IPV6_HOPLIMIT,
                         IPV6_RECVERR,
                         icmp6_datagram::ReadEchoRequestKey,
                         icmp6_datagram::RestoreEchoReplyIdentifier,
                         WriteIpv6Datagram,
                         WriteIpv6Error,
                         IPV6_HEADER.echoRequestType};

// The family whose raw ICMP socket the call asks for; nullptr for any other socket.
const IcmpFamily* RawIcmpFamily(int family, int type, int protocol)
{
    for (const IcmpFamily* candidate : {&ICMP_V4, &ICMP_V6})
        if (family == candidate->family && type == SOCK_RAW && protocol == candidate->protocol)
            return candidate;
    return nullptr;
}

// Opens an ICMP socket of the family and type (raw or datagram) that reports the TTL or hop
// limit of what it receives where the IP header does not carry it to us. Returns
// INVALID_SOCKET with errno set on failure.
SOCKET OpenIcmpSocket(const IcmpFamily& family, int type)
{
    const SOCKET s = ::socket(family.family, type | SOCK_CLOEXEC, family.protocol);
    if (s < 0)
        return INVALID_SOCKET;
    const int on = 1;
    if ((type == SOCK_RAW && family.rawKeepsIpHeader) ||
        ::setsockopt(s, family.controlLevel, family.reportOption, &on, sizeof on) == 0)
        return s;
    const int error = errno;
    ::close(s);
    errno = error;
    return INVALID_SOCKET;
}

// A raw socket is handed a copy of every ICMP message the host receives: on a busy host
// (another program's pings, a flood on loopback) its receive queue fills while the caller
// pauses between probes, and the kernel then drops the reply the caller waits for. The kernel
// is told to queue echo replies only, and once an echo request has gone out, only the replies
// that carry its identifier. Filtering is best effort: the caller reads and drops anything
// foreign all the same.
void KeepOnlyEchoReplies(SOCKET s, const IcmpFamily& family)
{
    if (family.family == AF_INET)
    {
        icmp_filter filter{};
        // Echo replies, and the errors that may quote a request of ours.
        filter.data = ~(1U << ICMP_ECHOREPLY | 1U << ICMP_DEST_UNREACH | 1U << ICMP_TIME_EXCEEDED |
                        1U << ICMP_PARAMETERPROB);
        ::setsockopt(s, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
        return;
    }
    icmp6_filter filter{};
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    for (const int error :
         {ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB})
        ICMP6_FILTER_SETPASS(error, &filter);
    ::setsockopt(s, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
}

// Until its first echo request names the identifier it waits for, a raw socket queues
// nothing: another program's replies that came before would fill the queue (three of 60 kB
// fill a default one), and the reply to the first probe would find no room.
void QueueNothingYet(SOCKET s)
{
    sock_filter program[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const sock_fprog filter{1, program};
    ::setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
}

// Reads and drops what a raw socket queued under its filter before the last one: replies to
// another identifier, which no probe in flight can be waiting for.
void DropQueued(SOCKET s)
{
    char byte;
    while (::recv(s, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) >= 0)
    {
    }
}

// Lets only echo replies with identifier (as stored in the packet) into the receive queue of
// the raw socket s. The program sees an IPv4 datagram from its IP header on, an ICMPv6
// message from its ICMPv6 header on. Returns whether the kernel took it.
bool KeepOnlyEchoRepliesTo(SOCKET s, const IcmpFamily& family, std::uint16_t identifier)
{
    const bool v4 = family.family == AF_INET;
    const std::uint32_t wanted = ntohs(identifier);
    const std::uint32_t replyType =
        v4 ? icmp_datagram::ECHO_REPLY_TYPE : icmp6_datagram::ECHO_REPLY_TYPE;
    const std::uint32_t requestType =
        v4 ? icmp_datagram::ECHO_REQUEST_TYPE : IPV6_HEADER.echoRequestType;
    // The errors that quote the datagram they answer: its IP header (of 20 bytes, as ours are
    // sent, or 40) after the error's own 8 bytes, then the request's first 8 bytes.
    const std::vector<std::uint32_t> errors =
        v4 ? std::vector<std::uint32_t>{ICMP_DEST_UNREACH, ICMP_TIME_EXCEEDED, ICMP_PARAMETERPROB}
           : std::vector<std::uint32_t>{ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG,
                                        ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB};
    const std::uint32_t quoted =
        icmp_datagram::ECHO_HEADER_LENGTH + (v4 ? IPV4_HEADER.length : IPV6_HEADER.length);
    // X holds where the ICMP message starts: after the IPv4 header (its length read from the
    // header), or at 0.
    std::vector<sock_filter> program = {
        family.rawKeepsIpHeader ? sock_filter BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0)
                                : sock_filter BPF_STMT(BPF_LDX | BPF_IMM, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, icmp_datagram::TYPE_OFFSET)};
    // An echo reply carries the identifier itself; an error, in the request it quotes. The
    // jumps count the instructions to skip: after the error types come the quote's four
    // checks, then "accept" and "drop".
    const std::uint8_t errorCount = static_cast<std::uint8_t>(errors.size());
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, replyType, 0, 2));
    program.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_IND, icmp_datagram::IDENTIFIER_OFFSET));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, wanted,
                               static_cast<std::uint8_t>(errorCount + 5),
                               static_cast<std::uint8_t>(errorCount + 6)));
    for (std::uint8_t i = 0; i < errorCount; ++i)
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, errors[i],
                                   static_cast<std::uint8_t>(errorCount - i), 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0)); // neither
    program.push_back(BPF_STMT(BPF_LD | BPF_B | BPF_IND,
                               static_cast<std::uint32_t>(quoted + icmp_datagram::TYPE_OFFSET)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, requestType, 0, 3));
    program.push_back(
        BPF_STMT(BPF_LD | BPF_H | BPF_IND,
                 static_cast<std::uint32_t>(quoted + icmp_datagram::IDENTIFIER_OFFSET)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, wanted, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF)); // the whole datagram
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0));          // none of it
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

// The TTL or hop limit from the control message of a received datagram; 0 if there is none.
std::uint8_t ReceivedHopLimit(msghdr* header, const IcmpFamily& family)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(header); c != nullptr; c = CMSG_NXTHDR(header, c))
    {
        if (c->cmsg_level == family.controlLevel && c->cmsg_type == family.controlType &&
            c->cmsg_len >= CMSG_LEN(sizeof(int)))
        {
            int hopLimit = 0;
            std::memcpy(&hopLimit, CMSG_DATA(c), sizeof hopLimit);
            return static_cast<std::uint8_t>(hopLimit);
        }
    }
    return 0;
}

// The message header of one recvmsg call: the sender, one buffer, and room for the control
// messages (TTL or hop limit, stamps). It points into itself, so it is never copied.
struct CReceiveHeader : private CNonCopyable
{
    CReceiveHeader(void* data, std::size_t size, SocketAddress* sender) : part{data, size}
    {
        header.msg_name = sender->Get();
        header.msg_namelen = sizeof sender->storage;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }

    iovec part;
    alignas(cmsghdr) char control[stamps::CONTROL_BYTES];
    msghdr header{};
};

// Clears the error that an ICMP error leaves pending on a datagram socket that queues them,
// which would fail the next send or receive once. Nothing is lost: the error itself is on the
// error queue (or was dropped with a full queue), and no other error is kept there on an
// unconnected ICMP socket. Returns whether one was pending.
bool ClearSocketError(SOCKET s)
{
    const int savedErrno = errno;
    int pending = 0;
    socklen_t length = sizeof pending;
    const bool cleared =
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0;
    errno = savedErrno;
    return cleared;
}

// What recvfrom returns for a datagram of datagramLength read into room bytes: a datagram
// cut to fit is reported as WSAEMSGSIZE, the way Windows Sockets reports it.
int FittedLength(std::size_t datagramLength, int room)
{
    if (datagramLength > static_cast<std::size_t>(room))
        return FailWith(WSAEMSGSIZE);
    return static_cast<int>(datagramLength);
}

long WsaErrorFromResolver(int status)
{
    switch (status)
    {
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
        return WSAHOST_NOT_FOUND;
    case EAI_NODATA:
        return WSANO_DATA;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_MEMORY:
        return WSAENOBUFS;
    case EAI_SYSTEM:
        return WsaErrorFromErrno(errno);
    default:
        return WSANO_RECOVERY;
    }
}

// How long is left until deadline, never negative.
timespec TimeLeft(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    const auto left = std::max(nanoseconds(0), deadline - steady_clock::now());
    const auto seconds = duration_cast<std::chrono::seconds>(left);
    timespec result{};
    result.tv_sec = static_cast<time_t>(seconds.count());
    result.tv_nsec = static_cast<long>((left - seconds).count());
    return result;
}

// When a wait of timeout, starting now, ends; unused when timeout is null (no limit).
std::chrono::steady_clock::time_point DeadlineAfter(const timeval* timeout)
{
    const auto now = std::chrono::steady_clock::now();
    if (timeout == nullptr)
        return now;
    return now + std::chrono::seconds(timeout->tv_sec) +
           std::chrono::microseconds(timeout->tv_usec);
}

bool IsValidTimeout(const timeval& timeout)
{
    return timeout.tv_sec >= 0 && timeout.tv_usec >= 0 && timeout.tv_usec < 1000000;
}

// How the layer handles one ICMP socket it handed out.
struct IcmpSocketKind
{
    const IcmpFamily* family = nullptr; // nullptr: not an ICMP socket of the layer
    bool datagram = false;              // a datagram socket standing in for a raw one
    bool queuesErrors = false;          // the datagram socket keeps ICMP errors on its error queue

    bool WritesIpHeader() const
    {
        return family != nullptr && (datagram || !family->rawKeepsIpHeader);
    }
};

// What the layer knows of one ICMP socket it handed out.
struct IcmpSocketState
{
    IcmpSocketKind kind;
    // For datagram sockets only: the identifier the kernel writes into our echo requests (the
    // socket's local port, as stored in the packet), known after the first send.
    bool kernelIdentifierKnown = false;
    std::uint16_t kernelIdentifier = 0;
    icmp_datagram::IdentifierBySequence sentIdentifiers;
    // For datagram sockets only: the ICMP errors read from the error queue and not yet handed
    // to the caller, oldest first.
    std::deque<stamps::QueuedIcmpError> pendingErrors;
    // For raw sockets only: the identifier whose echo replies the kernel lets through.
    bool replyFilterSet = false;
    std::uint16_t filteredIdentifier = 0;
};

// How many sends of a socket keep their stamps, and how many ICMP errors a datagram socket
// keeps for a caller who has not read them: far more than the datagrams a run has in flight
// at once.
constexpr std::size_t SENDS_KEPT = 1024;
constexpr std::size_t PENDING_ERRORS_KEPT = SENDS_KEPT;

// One datagram sent: the clock read just before the call, and the kernel's stamp once read.
struct SendRecord
{
    PacketStamp beforeSend;
    bool kernelStamped = false;
    PacketStamp transmit;

    PacketStamp Best() const { return kernelStamped ? transmit : beforeSend; }
};

// The microsecond times of one socket's sends, by their keys.
struct StampState
{
    stamps::Capabilities kernel;
    std::uint32_t firstKey = 0;   // the key of sends.front()
    std::deque<SendRecord> sends; // the last SENDS_KEPT sends that went out, oldest first

    std::uint32_t NextKey() const { return firstKey + static_cast<std::uint32_t>(sends.size()); }

    // The record of the send numbered key; nullptr once it has been let go (or never was).
    // Unsigned arithmetic keeps this right when the numbers wrap.
    SendRecord* Find(std::uint32_t key)
    {
        const std::uint32_t age = key - firstKey;
        return age < sends.size() ? &sends[age] : nullptr;
    }

    void Add(const SendRecord& record)
    {
        sends.push_back(record);
        if (sends.size() > SENDS_KEPT)
        {
            sends.pop_front();
            ++firstKey;
        }
    }
};

// The state kept for s among states; nullptr if there is none. The caller holds the lock.
template <class State> State* StateOf(std::map<SOCKET, State>& states, SOCKET s)
{
    const auto state = states.find(s);
    return state == states.end() ? nullptr : &state->second;
}

class CSystemSocketApi final : public CSocketApi
{
public:
    SOCKET Socket(int family, int type, int protocol) override;
    bool GetHostByName(const char* name, int family, SocketAddress* firstAddress) override;
    int SendTo(SOCKET s, const char* buffer, int length, int flags, const SocketAddress& to,
               SendKey* key) override;
    int Select(SOCKET s, const timeval* timeout, const CStopSignal* stop) override;
    int RecvFrom(SOCKET s, char* buffer, int length, int flags, SocketAddress* from,
                 PacketStamp* arrival) override;
    bool TransmitStamp(SOCKET s, const SendKey& key, PacketStamp* stamp) override;
    int SetDontFragment(SOCKET s) override;
    int PathMtu(const SocketAddress& to) override;
    int SetHopLimit(SOCKET s, int family, int hopLimit) override;
    int CloseSocket(SOCKET s) override;

private:
    SOCKET OpenRawIcmpSocket(const IcmpFamily& family);
    IcmpSocketKind KindOf(SOCKET s);
    // Reads a datagram from a socket that hands over no IP header and writes it, header
    // first, into buffer; *sender is where it came from, *arrival when. The datagram's whole
    // length, or SOCKET_ERROR.
    long ReceiveWithIpHeader(SOCKET s, const IcmpSocketKind& kind, char* buffer, int length,
                             int flags, SocketAddress* sender, PacketStamp* arrival);
    // Reads a datagram as the socket gives it. The same results.
    long ReceiveAsIs(SOCKET s, char* buffer, int length, int flags, SocketAddress* sender,
                     PacketStamp* arrival);
    void RememberEchoRequest(SOCKET s, const char* packet, int length);
    // Narrows what the raw socket s receives to the replies to the echo request in packet.
    void FilterRepliesTo(SOCKET s, const IcmpSocketKind& kind, const char* packet, int length);
    bool KnowsKernelIdentifier(SOCKET s);
    void LearnKernelIdentifier(SOCKET s);
    void RestoreCallerIdentifier(SOCKET s, std::uint8_t* message, std::size_t length);
    SOCKET Stamped(SOCKET s);
    // Records the send that just went out, timed by the clock read before it, and fills *key.
    void NoteSent(SOCKET s, const PacketStamp& beforeSend, SendKey* key);
    // What one read of an error queue found.
    struct Collected
    {
        bool any = false; // any message at all
        int errors = 0;   // ICMP errors among them
    };
    // Reads what waits on the error queue of s: transmit stamps into the records of the sends,
    // ICMP errors (of a datagram socket that queues them) into its pending errors.
    Collected CollectErrorQueue(SOCKET s);
    void FileTransmitStamps(SOCKET s, const std::vector<stamps::KeyedStamp>& found);
    void KeepErrors(SOCKET s, std::vector<stamps::QueuedIcmpError>* errors);
    bool HasPendingError(SOCKET s);
    // Takes the oldest pending ICMP error of s, with the identifier its quote carries restored
    // to the caller's; false when there is none.
    bool TakePendingError(SOCKET s, stamps::QueuedIcmpError* error);
    // The error's datagram as a raw socket reads it: its whole length (see ReceiveWithIpHeader).
    long DeliverError(const IcmpSocketKind& kind, const stamps::QueuedIcmpError& error,
                      char* buffer, int length, SocketAddress* sender, PacketStamp* arrival);

    std::mutex m_mutex;
    std::map<SOCKET, IcmpSocketState> m_icmpSockets;
    std::map<SOCKET, StampState> m_stampedSockets;
};

SOCKET CSystemSocketApi::Socket(int family, int type, int protocol)
{
    if (const IcmpFamily* icmp = RawIcmpFamily(family, type, protocol))
        return OpenRawIcmpSocket(*icmp);
    const SOCKET s = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (s < 0)
    {
        FailWithErrno();
        return INVALID_SOCKET;
    }
    return Stamped(s);
}

// An installation may give the program CAP_NET_RAW in its permitted set only, as the system's
// ping is set up. The capability is then raised into the effective set of the calling thread
// just while the raw socket is opened, and lowered again at once.
class CRawSocketPrivilege : private CNonCopyable
{
public:
    CRawSocketPrivilege() { m_raised = SetEffective(CAP_SET, /*onlyIfPermitted=*/true); }
    ~CRawSocketPrivilege()
    {
        if (m_raised)
            SetEffective(CAP_CLEAR, false);
    }

private:
    // Returns whether the effective flag was changed.
    static bool SetEffective(cap_flag_value_t value, bool onlyIfPermitted)
    {
        const int savedErrno = errno;
        cap_t caps = ::cap_get_proc();
        if (caps == nullptr)
            return false;
        cap_flag_value_t permitted = CAP_CLEAR;
        cap_flag_value_t effective = CAP_CLEAR;
        cap_value_t netRaw = CAP_NET_RAW;
        bool changed = false;
        if (::cap_get_flag(caps, CAP_NET_RAW, CAP_PERMITTED, &permitted) == 0 &&
            ::cap_get_flag(caps, CAP_NET_RAW, CAP_EFFECTIVE, &effective) == 0 &&
            effective != value && (!onlyIfPermitted || permitted == CAP_SET))
        {
            changed = ::cap_set_flag(caps, CAP_EFFECTIVE, 1, &netRaw, value) == 0 &&
                      ::cap_set_proc(caps) == 0;
        }
        ::cap_free(caps);
        errno = savedErrno;
        return changed;
    }

    bool m_raised = false;
};

SOCKET CSystemSocketApi::OpenRawIcmpSocket(const IcmpFamily& family)
{
    SOCKET s = INVALID_SOCKET;
    {
        CRawSocketPrivilege privilege;
        // On a raw ICMPv6 socket the kernel computes the checksum of every message sent (it
        // covers a pseudo header with addresses only the kernel knows for sure).
        s = OpenIcmpSocket(family, SOCK_RAW);
    }
    bool datagram = false;
    bool queuesErrors = false;
    if (s == INVALID_SOCKET)
    {
        const int rawError = errno;
        // EPERM: the process lacks CAP_NET_RAW (an ordinary user). EACCES: a security module
        // refused it. Either way the kernel may still allow an ICMP datagram socket, which
        // needs no privilege, only a group in net.ipv4.ping_group_range (for IPv6 too).
        if (rawError != EPERM && rawError != EACCES)
            return FailWith(WsaErrorFromErrno(rawError));
        s = OpenIcmpSocket(family, SOCK_DGRAM);
        // The datagram socket was only a stand-in (it fails with EACCES when our groups are
        // outside the range, EPROTONOSUPPORT on kernels without it). What the caller asked
        // for was the raw socket, and the lack of privilege for it is what the user can fix.
        if (s == INVALID_SOCKET)
            return FailWith(WsaErrorFromErrno(rawError));
        datagram = true;
        // A raw socket reads a router's or the host's error like any datagram; the datagram
        // socket is handed the errors that answer its requests on its error queue only, if at
        // all. Without them every rejected probe would read as a plain timeout.
        const int on = 1;
        queuesErrors =
            ::setsockopt(s, family.controlLevel, family.errorOption, &on, sizeof on) == 0;
    }
    if (!datagram)
    {
        KeepOnlyEchoReplies(s, family);
        QueueNothingYet(s);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_icmpSockets[s].kind = IcmpSocketKind{&family, datagram, queuesErrors};
    }
    return Stamped(s);
}

// The first address of the family that name resolves to.
bool ResolveFirst(const char* name, int family, SocketAddress* address)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM; // one entry per address rather than one per socket type
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name, nullptr, &hints, &found);
    if (status != 0 || found == nullptr)
    {
        FailWith(status != 0 ? WsaErrorFromResolver(status) : WSANO_DATA);
        return false;
    }
    *address = MakeSocketAddress(found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return true;
}

bool CSystemSocketApi::GetHostByName(const char* name, int family, SocketAddress* firstAddress)
{
    // Only an IPv6 literal may stand in brackets ("[2001:db8::2]"), as in a URL.
    const CString bare = family == AF_INET6 ? WithoutBrackets(name) : CString(name ? name : "");
    if (bare.IsEmpty() || (family != AF_INET && family != AF_INET6))
    {
        FailWith(WSAHOST_NOT_FOUND);
        return false;
    }
    return ResolveFirst(bare, family, firstAddress);
}

int CSystemSocketApi::SendTo(SOCKET s, const char* buffer, int length, int flags,
                             const SocketAddress& to, SendKey* key)
{
    if (length < 0)
        return FailWith(WSAEINVAL);
    const IcmpSocketKind kind = KindOf(s);
    const bool datagram = kind.datagram;
    // Recorded before sending, so that a reply read on another thread finds it.
    if (datagram)
        RememberEchoRequest(s, buffer, length);
    else if (kind.family != nullptr)
        FilterRepliesTo(s, kind, buffer, length);
    if (key != nullptr)
        *key = SendKey{};
    // Stamps of earlier sends still queued are filed first, so that the queue has room; ICMP
    // errors read off it are kept for the receive call.
    CollectErrorQueue(s);
    if (kind.queuesErrors)
        ClearSocketError(s);
    // Read last, just before the call, so that it stands in for the transmit stamp as closely
    // as user space can.
    PacketStamp beforeSend = stamps::UserSpaceNow();
    ssize_t sent =
        ::sendto(s, buffer, static_cast<std::size_t>(length), flags, to.Get(), to.length);
    // An ICMP error that came in just now fails the next call on a socket that queues errors,
    // once, with its errno, though nothing is wrong with this send: the error is read off the
    // queue for the receive call, and the datagram goes out after all.
    if (sent < 0 && kind.queuesErrors && CollectErrorQueue(s).errors > 0)
    {
        beforeSend = stamps::UserSpaceNow();
        sent = ::sendto(s, buffer, static_cast<std::size_t>(length), flags, to.Get(), to.length);
    }
    if (sent < 0)
        return FailWithErrno();
    NoteSent(s, beforeSend, key);
    if (datagram)
        LearnKernelIdentifier(s);
    return static_cast<int>(sent);
}

int CSystemSocketApi::Select(SOCKET s, const timeval* timeout, const CStopSignal* stop)
{
    if (s < 0)
        return FailWith(WsaErrorFromErrno(EBADF));
    if (timeout != nullptr && !IsValidTimeout(*timeout))
        return FailWith(WSAEINVAL);
    if (stop && stop->IsRaised())
        return 0;
    // An ICMP error that a send read off the queue waits for the caller already.
    if (HasPendingError(s))
        return 1;
    const bool queuesErrors = KindOf(s).queuesErrors;
    const auto deadline = DeadlineAfter(timeout);
    pollfd entries[2] = {{s, POLLIN, 0}, {stop ? stop->WaitHandle() : -1, POLLIN, 0}};
    for (;;)
    {
        timespec left = TimeLeft(deadline);
        const int ready = ::ppoll(entries, 2, timeout ? &left : nullptr, nullptr);
        if (ready > 0 && (entries[0].revents & POLLNVAL))
            return FailWith(WsaErrorFromErrno(EBADF));
        // A transmit stamp on the error queue wakes the wait like an error would, but there is
        // nothing to read for the caller: take the stamp and wait on. An ICMP error there is
        // the caller's to read.
        if (ready > 0 && (entries[0].revents & (POLLIN | POLLERR)) == POLLERR)
        {
            const Collected collected = CollectErrorQueue(s);
            if (collected.errors > 0)
                return 1;
            // An error the full queue could not keep still fails the next call: nothing for
            // the caller either.
            if (collected.any || (queuesErrors && ClearSocketError(s)))
                continue;
        }
        if (ready > 0 && !(entries[0].revents & (POLLIN | POLLERR | POLLHUP)))
            return 0; // only the stop signal
        if (ready >= 0)
            return ready > 0 ? 1 : 0;
        // A signal cut the wait short; the caller asked for the whole timeout, so wait on.
        if (errno != EINTR)
            return FailWithErrno();
    }
}

int CSystemSocketApi::RecvFrom(SOCKET s, char* buffer, int length, int flags, SocketAddress* from,
                               PacketStamp* arrival)
{
    if (length < 0)
        return FailWith(WSAEINVAL);
    const IcmpSocketKind kind = KindOf(s);
    SocketAddress sender;
    PacketStamp stamp;
    const long datagramLength =
        kind.WritesIpHeader() ? ReceiveWithIpHeader(s, kind, buffer, length, flags, &sender, &stamp)
                              : ReceiveAsIs(s, buffer, length, flags, &sender, &stamp);
    if (datagramLength == SOCKET_ERROR)
        return SOCKET_ERROR;
    // Given for a datagram cut to fit as well, as recvfrom gives them.
    if (from != nullptr)
        *from = MakeSocketAddress(sender.Get(), sender.length);
    if (arrival != nullptr)
        *arrival = stamp;
    return FittedLength(static_cast<std::size_t>(datagramLength), length);
}

// The kernel's stamp of the datagram whose control messages header holds, else the clock now.
PacketStamp ArrivalOf(msghdr* header)
{
    PacketStamp stamp;
    if (!stamps::ReceiveStampOf(header, &stamp))
        stamp = stamps::UserSpaceNow();
    return stamp;
}

long CSystemSocketApi::ReceiveAsIs(SOCKET s, char* buffer, int length, int flags,
                                   SocketAddress* sender, PacketStamp* arrival)
{
    CReceiveHeader received(buffer, static_cast<std::size_t>(length), sender);
    // MSG_TRUNC makes the kernel return the datagram's real length, so that a datagram cut to
    // fit the buffer is reported as such.
    const ssize_t datagramLength = ::recvmsg(s, &received.header, flags | MSG_TRUNC);
    if (datagramLength < 0)
        return FailWithErrno();
    sender->length = received.header.msg_namelen;
    *arrival = ArrivalOf(&received.header);
    return static_cast<long>(datagramLength);
}

long CSystemSocketApi::DeliverError(const IcmpSocketKind& kind,
                                    const stamps::QueuedIcmpError& error, char* buffer, int length,
                                    SocketAddress* sender, PacketStamp* arrival)
{
    *sender = error.offender;
    *arrival = error.arrival;
    return static_cast<long>(kind.family->writeErrorWithIpHeader(
        error, reinterpret_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(length)));
}

long CSystemSocketApi::ReceiveWithIpHeader(SOCKET s, const IcmpSocketKind& kind, char* buffer,
                                           int length, int flags, SocketAddress* sender,
                                           PacketStamp* arrival)
{
    // A datagram socket's ICMP errors come first, as the raw socket's would have come in
    // between its replies; the one they left as the socket's error is cleared with them, so
    // that the read does not fail on its account.
    stamps::QueuedIcmpError error;
    if (kind.queuesErrors)
    {
        CollectErrorQueue(s);
        if (TakePendingError(s, &error))
            return DeliverError(kind, error, buffer, length, sender, arrival);
        ClearSocketError(s);
    }
    std::vector<std::uint8_t> message(LARGEST_ICMP_MESSAGE);
    CReceiveHeader received(message.data(), message.size(), sender);
    ssize_t messageLength = ::recvmsg(s, &received.header, flags);
    // One that came in just now fails the read, once, with its errno: it is the datagram read.
    if (messageLength < 0 && kind.queuesErrors && CollectErrorQueue(s).errors > 0 &&
        TakePendingError(s, &error))
        return DeliverError(kind, error, buffer, length, sender, arrival);
    if (messageLength < 0 && errno == EHOSTUNREACH && !kind.datagram)
    {
        // A raw ICMPv6 socket reports a message whose checksum the kernel found wrong this
        // way, after discarding it. It was a datagram all the same, just not one of ours:
        // handed on as an empty message, which no caller takes for an answer.
        messageLength = 0;
        received.header.msg_controllen = 0;
    }
    else if (messageLength < 0)
        return FailWithErrno();
    sender->length = received.header.msg_namelen;
    *arrival = ArrivalOf(&received.header);

    RestoreCallerIdentifier(s, message.data(), static_cast<std::size_t>(messageLength));
    return static_cast<long>(kind.family->writeWithIpHeader(
        message.data(), static_cast<std::size_t>(messageLength),
        ReceivedHopLimit(&received.header, *kind.family), *sender,
        reinterpret_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(length)));
}

int CSystemSocketApi::SetDontFragment(SOCKET s)
{
    int family = AF_UNSPEC;
    socklen_t length = sizeof family;
    if (::getsockopt(s, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0)
        return FailWithErrno();
    // "Do" rather than the default "want": with "want" the kernel sets the DF bit only on
    // datagrams that fit the path MTU it knows and splits the others itself, the very
    // fragments the caller must not send. Raw and datagram ICMP sockets both take it, and a
    // send larger than the MTU of the route (the link's, or a smaller one learnt from a
    // router's report) then fails with EMSGSIZE.
    if (family == AF_INET)
    {
        const int discover = IP_PMTUDISC_DO;
        if (::setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &discover, sizeof discover) != 0)
            return FailWithErrno();
        return 0;
    }
    if (family != AF_INET6)
        return FailWith(WSAEAFNOSUPPORT);
    // IPv6 routers never fragment; the sender would. IPV6_DONTFRAG (RFC 3542) asks for the
    // error instead, and IPV6_PMTUDISC_DO has the kernel size against the learnt path MTU
    // rather than the link's alone (as IPV6_PMTUDISC_PROBE would).
    const int discover = IPV6_PMTUDISC_DO;
    const int on = 1;
    if (::setsockopt(s, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &discover, sizeof discover) != 0 ||
        ::setsockopt(s, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on) != 0)
        return FailWithErrno();
    return 0;
}

int CSystemSocketApi::SetHopLimit(SOCKET s, int family, int hopLimit)
{
    // -1 asks either family for the system's default; 0 means the same to us.
    const int value = hopLimit > 0 ? hopLimit : -1;
    const int set = family == AF_INET6
                        ? ::setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, sizeof value)
                        : ::setsockopt(s, IPPROTO_IP, IP_TTL, &value, sizeof value);
    return set == 0 ? 0 : FailWithErrno();
}

int CSystemSocketApi::PathMtu(const SocketAddress& to)
{
    const int family = to.Family();
    if (family != AF_INET && family != AF_INET6)
        return FailWith(WSAEAFNOSUPPORT);
    // IP_MTU and IPV6_MTU answer on a connected socket only, with the MTU of its route,
    // which holds what routers reported for that destination, whichever socket's datagram
    // they reported. A UDP socket connected for the question sends nothing; connecting the
    // ICMP socket instead would narrow what it receives.
    const int s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0)
        return FailWithErrno();
    SocketAddress peer = to;
    // Any port: nothing is sent to it.
    constexpr std::uint16_t DISCARD_PORT = 9;
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in*>(peer.Get())->sin_port = htons(DISCARD_PORT);
    else
        reinterpret_cast<sockaddr_in6*>(peer.Get())->sin6_port = htons(DISCARD_PORT);
    int mtu = 0;
    socklen_t length = sizeof mtu;
    const bool known =
        ::connect(s, peer.Get(), peer.length) == 0 &&
        (family == AF_INET ? ::getsockopt(s, IPPROTO_IP, IP_MTU, &mtu, &length)
                           : ::getsockopt(s, IPPROTO_IPV6, IPV6_MTU, &mtu, &length)) == 0;
    const int error = errno;
    ::close(s);
    if (!known)
        return FailWith(WsaErrorFromErrno(error));
    return mtu;
}

int CSystemSocketApi::CloseSocket(SOCKET s)
{
    {
        // Forgotten before the descriptor is released: a socket opened meanwhile on another
        // thread may get the same number and must not inherit this state.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_icmpSockets.erase(s);
        m_stampedSockets.erase(s);
    }
    if (::close(s) != 0)
        return FailWithErrno();
    return 0;
}

SOCKET CSystemSocketApi::Stamped(SOCKET s)
{
    StampState state;
    state.kernel = stamps::Enable(s);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stampedSockets[s] = state;
    return s;
}

void CSystemSocketApi::NoteSent(SOCKET s, const PacketStamp& beforeSend, SendKey* key)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        StampState* state = StateOf(m_stampedSockets, s);
        if (state == nullptr)
            return;
        if (key != nullptr)
        {
            key->number = state->NextKey();
            key->recorded = true;
        }
        SendRecord record;
        record.beforeSend = beforeSend;
        state->Add(record);
    }
    // On most devices the stamp is taken within the call and is already waiting.
    CollectErrorQueue(s);
}

CSystemSocketApi::Collected CSystemSocketApi::CollectErrorQueue(SOCKET s)
{
    bool stamped = false;
    bool queuesErrors = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const StampState* stamps = StateOf(m_stampedSockets, s);
        const IcmpSocketState* icmp = StateOf(m_icmpSockets, s);
        stamped = stamps != nullptr && stamps->kernel.transmit;
        queuesErrors = icmp != nullptr && icmp->kind.queuesErrors;
    }
    Collected collected;
    if (!stamped && !queuesErrors)
        return collected;
    stamps::ErrorQueue found;
    stamps::DrainErrorQueue(s, &found);
    collected.any = found.messages > 0;
    collected.errors = static_cast<int>(found.errors.size());
    FileTransmitStamps(s, found.stamps);
    KeepErrors(s, &found.errors);
    return collected;
}

void CSystemSocketApi::FileTransmitStamps(SOCKET s, const std::vector<stamps::KeyedStamp>& found)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    StampState* state = StateOf(m_stampedSockets, s);
    for (const stamps::KeyedStamp& keyed : found)
    {
        SendRecord* record = state == nullptr ? nullptr : state->Find(keyed.key);
        // A stamp from before the clock was read for the send is not that send's: the numbers
        // have gone out of step (a send the kernel counted though it failed).
        if (record != nullptr && keyed.stamp.micros >= record->beforeSend.micros)
        {
            record->transmit = keyed.stamp;
            record->kernelStamped = true;
        }
    }
}

void CSystemSocketApi::KeepErrors(SOCKET s, std::vector<stamps::QueuedIcmpError>* errors)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    IcmpSocketState* state = StateOf(m_icmpSockets, s);
    if (state == nullptr)
        return;
    for (stamps::QueuedIcmpError& error : *errors)
        state->pendingErrors.push_back(std::move(error));
    // A caller that never reads keeps only the newest.
    while (state->pendingErrors.size() > PENDING_ERRORS_KEPT)
        state->pendingErrors.pop_front();
}

bool CSystemSocketApi::HasPendingError(SOCKET s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const IcmpSocketState* state = StateOf(m_icmpSockets, s);
    return state != nullptr && !state->pendingErrors.empty();
}

bool CSystemSocketApi::TakePendingError(SOCKET s, stamps::QueuedIcmpError* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    IcmpSocketState* state = StateOf(m_icmpSockets, s);
    if (state == nullptr || state->pendingErrors.empty())
        return false;
    *error = std::move(state->pendingErrors.front());
    state->pendingErrors.pop_front();
    // The kernel wrote its own identifier into the request the error quotes.
    if (state->kernelIdentifierKnown)
        icmp_datagram::RestoreSenderIdentifier(error->quote.data(), error->quote.size(),
                                               state->kind.family->echoRequestType,
                                               state->kernelIdentifier, state->sentIdentifiers);
    return true;
}

bool CSystemSocketApi::TransmitStamp(SOCKET s, const SendKey& key, PacketStamp* stamp)
{
    if (!key.recorded)
        return false;
    CollectErrorQueue(s);
    std::lock_guard<std::mutex> lock(m_mutex);
    StampState* state = StateOf(m_stampedSockets, s);
    const SendRecord* record = state == nullptr ? nullptr : state->Find(key.number);
    if (record == nullptr)
        return false;
    *stamp = record->Best();
    return true;
}

IcmpSocketKind CSystemSocketApi::KindOf(SOCKET s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    IcmpSocketState* state = StateOf(m_icmpSockets, s);
    return state == nullptr ? IcmpSocketKind{} : state->kind;
}

bool CSystemSocketApi::KnowsKernelIdentifier(SOCKET s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    IcmpSocketState* state = StateOf(m_icmpSockets, s);
    return state != nullptr && state->kernelIdentifierKnown;
}

void CSystemSocketApi::RememberEchoRequest(SOCKET s, const char* packet, int length)
{
    if (packet == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    IcmpSocketState* state = StateOf(m_icmpSockets, s);
    icmp_datagram::EchoKey key;
    if (state != nullptr &&
        state->kind.family->readEchoRequestKey(reinterpret_cast<const std::uint8_t*>(packet),
                                               static_cast<std::size_t>(length), &key))
        state->sentIdentifiers[key.sequence] = key.identifier;
}

void CSystemSocketApi::FilterRepliesTo(SOCKET s, const IcmpSocketKind& kind, const char* packet,
                                       int length)
{
    icmp_datagram::EchoKey key;
    if (packet == nullptr ||
        !kind.family->readEchoRequestKey(reinterpret_cast<const std::uint8_t*>(packet),
                                         static_cast<std::size_t>(length), &key))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    IcmpSocketState* state = StateOf(m_icmpSockets, s);
    // Sends in a row with one identifier (the bursts of one run) keep the filter they have.
    if (state == nullptr || (state->replyFilterSet && state->filteredIdentifier == key.identifier))
        return;
    state->replyFilterSet = KeepOnlyEchoRepliesTo(s, *kind.family, key.identifier);
    state->filteredIdentifier = key.identifier;
    if (state->replyFilterSet)
        DropQueued(s);
    else
        // Without a filter of its own the socket takes every echo reply again, and the
        // caller drops the foreign ones, rather than take none.
        ::setsockopt(s, SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0);
}

void CSystemSocketApi::LearnKernelIdentifier(SOCKET s)
{
    if (KnowsKernelIdentifier(s))
        return;
    // The kernel binds the socket to a local "port" on its first send and writes that number,
    // in network byte order, as the identifier of every echo request.
    SocketAddress local;
    local.length = sizeof local.storage;
    if (::getsockname(s, local.Get(), &local.length) != 0)
        return;
    const std::uint16_t port =
        local.Family() == AF_INET6 ? local.Ipv6().sin6_port : local.Ipv4().sin_port;
    std::lock_guard<std::mutex> lock(m_mutex);
    IcmpSocketState* state = StateOf(m_icmpSockets, s);
    if (state == nullptr)
        return;
    state->kernelIdentifier = port;
    state->kernelIdentifierKnown = true;
}

void CSystemSocketApi::RestoreCallerIdentifier(SOCKET s, std::uint8_t* message, std::size_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    IcmpSocketState* state = StateOf(m_icmpSockets, s);
    if (state == nullptr || !state->kind.datagram || !state->kernelIdentifierKnown)
        return;
    state->kind.family->restoreEchoReplyIdentifier(message, length, state->kernelIdentifier,
                                                   state->sentIdentifiers);
}
} // namespace

CSocketApi& SystemSocketApi()
{
    static CSystemSocketApi api;
    return api;
}
