// The system's sockets behind CSocketApi.
//
// A raw ICMP socket needs CAP_NET_RAW. Without it the layer opens an ICMP datagram socket
// instead and makes it look like a raw one: every datagram read from it starts with an IPv4
// header written here, and echo replies carry the identifier the caller put in its request
// rather than the one the kernel substituted. The caller keeps one code path for both.
//
// Both kinds of ICMP socket, of either family, are timed in microseconds as well (see
// winsock_stamps.h): the kernel's software stamps where the socket gives them, else the clock
// read in user space.
//
// Calls may come from any thread (the probe worker in the program, several threads in
// tests); the bookkeeping of datagram sockets and of the stamps is guarded by one mutex.
#include "platform/winsock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/capability.h>
#include <unistd.h>
#include <vector>

#include "platform/icmp6_datagram.h"
#include "platform/icmp_datagram.h"
#include "platform/winsock_stamps.h"

namespace
{
// Room for the largest ICMP message an IPv4 datagram can carry, so that a message is never
// cut before the layer has put its header in front and fixed its checksum.
constexpr std::size_t kLargestIcmpMessage = 0xFFFF - icmp_datagram::kIpv4HeaderLength;

int FailWith(long wsaError)
{
    ws::WSASetLastError(wsaError);
    return SOCKET_ERROR;
}

int FailWithErrno()
{
    return FailWith(WsaErrorFromErrno(errno));
}

bool IsRawIcmpRequest(int family, int type, int protocol)
{
    return family == AF_INET && type == SOCK_RAW && protocol == IPPROTO_ICMP;
}

bool IsRawIcmpv6Request(int family, int type, int protocol)
{
    return family == AF_INET6 && type == SOCK_RAW && protocol == IPPROTO_ICMPV6;
}

// Neither kind of ICMPv6 socket hands over the IPv6 header, so the hop limit of each
// received datagram has to travel in a control message. Returns false with errno set.
bool ReportHopLimits(SOCKET s)
{
    const int on = 1;
    return ::setsockopt(s, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) == 0;
}

// Opens an ICMPv6 socket of type (raw or datagram) that reports hop limits. Returns
// INVALID_SOCKET with errno set on failure.
SOCKET OpenIcmpv6Socket(int type)
{
    const SOCKET s = ::socket(AF_INET6, type | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (s < 0)
        return INVALID_SOCKET;
    if (!ReportHopLimits(s))
    {
        const int error = errno;
        ::close(s);
        errno = error;
        return INVALID_SOCKET;
    }
    return s;
}

// The hop limit from the IPV6_HOPLIMIT control message of a received datagram; 0 if none.
std::uint8_t ReceivedHopLimit(msghdr* header)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(header); c != nullptr; c = CMSG_NXTHDR(header, c))
    {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT &&
            c->cmsg_len >= CMSG_LEN(sizeof(int)))
        {
            int hopLimit = 0;
            std::memcpy(&hopLimit, CMSG_DATA(c), sizeof hopLimit);
            return static_cast<std::uint8_t>(hopLimit);
        }
    }
    return 0;
}

// Opens an ICMP datagram socket ("ping socket") that reports the TTL of what it receives.
// Returns INVALID_SOCKET with errno set on failure.
SOCKET OpenIcmpDatagramSocket()
{
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0)
        return INVALID_SOCKET;
    // A raw socket hands over the IP header with its TTL; this socket strips the header, so
    // the TTL has to travel in a control message instead.
    const int on = 1;
    if (::setsockopt(s, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0)
    {
        const int error = errno;
        ::close(s);
        errno = error;
        return INVALID_SOCKET;
    }
    return s;
}

// The TTL from the IP_TTL control message of a received datagram; 0 if there is none.
std::uint8_t ReceivedTtl(msghdr* header)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(header); c != nullptr; c = CMSG_NXTHDR(header, c))
    {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL &&
            c->cmsg_len >= CMSG_LEN(sizeof(int)))
        {
            int ttl = 0;
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            return static_cast<std::uint8_t>(ttl);
        }
    }
    return 0;
}

// Hands the sender's address to the caller the way recvfrom does: as much as fits, and the
// full length in fromLength.
void CopySenderAddress(const sockaddr_in& sender, sockaddr_in* from, int* fromLength)
{
    if (from == nullptr || fromLength == nullptr)
        return;
    const std::size_t room = *fromLength > 0 ? static_cast<std::size_t>(*fromLength) : 0;
    std::memcpy(from, &sender, std::min(room, sizeof sender));
    *fromLength = static_cast<int>(sizeof sender);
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

// What the layer knows of one ICMP datagram socket it handed out.
struct DatagramSocketState
{
    // The identifier the kernel writes into our echo requests (the socket's local port, as
    // stored in the packet); known after the first send.
    bool kernelIdentifierKnown = false;
    std::uint16_t kernelIdentifier = 0;
    icmp_datagram::IdentifierBySequence sentIdentifiers;
};

// What the layer knows of one ICMPv6 socket it handed out, raw or datagram.
struct Icmpv6SocketState
{
    bool datagram = false;
    DatagramSocketState echo; // used for datagram sockets only
};

// The microsecond times of one ICMP socket.
struct StampState
{
    stamps::Capabilities kernel;
    std::uint32_t sends = 0; // timestamped sends so far: the key of the next transmit stamp
    bool sent = false;
    PacketStamp lastSend;
    bool transmitStampPending = false; // the kernel's stamp of the last send is not read yet
    bool received = false;
    PacketStamp lastReceive;
};

class CSystemSocketApi final : public CSocketApi
{
public:
    SOCKET Socket(int family, int type, int protocol) override;
    bool GetHostByName(const char* name, in_addr* firstAddress) override;
    int SendTo(SOCKET s, const char* buffer, int length, int flags, const sockaddr_in* to,
               int toLength) override;
    int Select(SOCKET s, const timeval* timeout, const CStopSignal* stop) override;
    int RecvFrom(SOCKET s, char* buffer, int length, int flags, sockaddr_in* from,
                 int* fromLength) override;
    int CloseSocket(SOCKET s) override;
    bool GetHostByName6(const char* name, SocketAddress* firstAddress) override;
    int SendToAddress(SOCKET s, const char* buffer, int length, int flags,
                      const SocketAddress& to) override;
    int RecvFromAddress(SOCKET s, char* buffer, int length, int flags,
                        SocketAddress* from) override;
    bool SendTime(SOCKET s, PacketStamp* stamp) override;
    bool ReceiveTime(SOCKET s, PacketStamp* stamp) override;

private:
    SOCKET OpenRawIcmpv6Socket();
    bool IsIcmpv6Socket(SOCKET s);
    bool IsIcmpv6DatagramSocket(SOCKET s);
    void RememberEcho6Request(SOCKET s, const char* packet, int length);
    void LearnKernelIdentifier6(SOCKET s);
    void RestoreCallerIdentifier6(SOCKET s, std::uint8_t* message, std::size_t length);
    int SendToIcmpv6(SOCKET s, const char* buffer, int length, int flags, const SocketAddress& to);
    int RecvFromIcmpv6(SOCKET s, char* buffer, int length, int flags, SocketAddress* from);
    SOCKET Stamped(SOCKET s);
    bool IsStamped(SOCKET s);
    void NoteSendStarts(SOCKET s);
    void NoteSendDone(SOCKET s, bool sent);
    // Reads what waits on the error queue of s; true if there was anything.
    bool CollectTransmitStamps(SOCKET s);
    void NoteReceived(SOCKET s, msghdr* header);
    SOCKET OpenRawIcmpSocket();
    bool IsDatagramSocket(SOCKET s);
    void RememberEchoRequest(SOCKET s, const char* packet, int length);
    bool KnowsKernelIdentifier(SOCKET s);
    void LearnKernelIdentifier(SOCKET s);
    void RestoreCallerIdentifier(SOCKET s, std::uint8_t* message, std::size_t length);
    int RecvFromRawSocket(SOCKET s, char* buffer, int length, int flags, sockaddr_in* from,
                          int* fromLength);
    int RecvFromDatagramSocket(SOCKET s, char* buffer, int length, int flags, sockaddr_in* from,
                               int* fromLength);

    std::mutex m_mutex;
    std::map<SOCKET, DatagramSocketState> m_datagramSockets;
    std::map<SOCKET, Icmpv6SocketState> m_icmpv6Sockets;
    std::map<SOCKET, StampState> m_stampedSockets;
};

SOCKET CSystemSocketApi::Socket(int family, int type, int protocol)
{
    if (IsRawIcmpRequest(family, type, protocol))
        return OpenRawIcmpSocket();
    if (IsRawIcmpv6Request(family, type, protocol))
        return OpenRawIcmpv6Socket();
    const SOCKET s = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (s < 0)
        FailWithErrno();
    return s < 0 ? INVALID_SOCKET : s;
}

// An installation may give the program CAP_NET_RAW in its permitted set only, as the system's
// ping is set up. The capability is then raised into the effective set of the calling thread
// just while the raw socket is opened, and lowered again at once.
class CRawSocketPrivilege
{
public:
    CRawSocketPrivilege() { m_raised = SetEffective(CAP_SET, /*onlyIfPermitted=*/true); }
    ~CRawSocketPrivilege()
    {
        if (m_raised)
            SetEffective(CAP_CLEAR, false);
    }
    CRawSocketPrivilege(const CRawSocketPrivilege&) = delete;
    CRawSocketPrivilege& operator=(const CRawSocketPrivilege&) = delete;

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

SOCKET CSystemSocketApi::OpenRawIcmpSocket()
{
    SOCKET raw = INVALID_SOCKET;
    {
        CRawSocketPrivilege privilege;
        raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    if (raw >= 0)
        return Stamped(raw);
    const int rawError = errno;
    // EPERM: the process lacks CAP_NET_RAW (an ordinary user). EACCES: a security module
    // refused it. Either way the kernel may still allow an ICMP datagram socket, which needs
    // no privilege, only a group in net.ipv4.ping_group_range.
    if (rawError != EPERM && rawError != EACCES)
    {
        FailWith(WsaErrorFromErrno(rawError));
        return INVALID_SOCKET;
    }
    const SOCKET datagram = OpenIcmpDatagramSocket();
    if (datagram == INVALID_SOCKET)
    {
        // The datagram socket was only a stand-in (it fails with EACCES when our groups are
        // outside the range, EPROTONOSUPPORT on kernels without it). What the caller asked
        // for was the raw socket, and the lack of privilege for it is what the user can fix.
        FailWith(WsaErrorFromErrno(rawError));
        return INVALID_SOCKET;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_datagramSockets[datagram] = DatagramSocketState{};
    }
    return Stamped(datagram);
}

bool CSystemSocketApi::GetHostByName(const char* name, in_addr* firstAddress)
{
    if (name == nullptr || *name == '\0')
    {
        FailWith(WSAHOST_NOT_FOUND);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM; // one entry per address rather than one per socket type
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name, nullptr, &hints, &found);
    if (status != 0 || found == nullptr)
    {
        FailWith(status != 0 ? WsaErrorFromResolver(status) : WSANO_DATA);
        return false;
    }
    *firstAddress = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

int CSystemSocketApi::SendTo(SOCKET s, const char* buffer, int length, int flags,
                             const sockaddr_in* to, int toLength)
{
    if (length < 0 || toLength < 0)
        return FailWith(WSAEINVAL);
    const bool datagram = IsDatagramSocket(s);
    // Recorded before sending, so that a reply read on another thread finds it.
    if (datagram)
        RememberEchoRequest(s, buffer, length);
    NoteSendStarts(s);
    const ssize_t sent =
        ::sendto(s, buffer, static_cast<std::size_t>(length), flags,
                 reinterpret_cast<const sockaddr*>(to), static_cast<socklen_t>(toLength));
    const int sendError = errno;
    NoteSendDone(s, sent >= 0);
    errno = sendError;
    if (sent < 0)
        return FailWithErrno();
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
    const auto deadline = DeadlineAfter(timeout);
    pollfd entries[2] = {{s, POLLIN, 0}, {stop ? stop->WaitHandle() : -1, POLLIN, 0}};
    for (;;)
    {
        timespec left = TimeLeft(deadline);
        const int ready = ::ppoll(entries, 2, timeout ? &left : nullptr, nullptr);
        if (ready > 0 && (entries[0].revents & POLLNVAL))
            return FailWith(WsaErrorFromErrno(EBADF));
        // A transmit stamp on the error queue wakes the wait like an error would, but there is
        // nothing to read for the caller: take the stamp and wait on.
        if (ready > 0 && (entries[0].revents & (POLLIN | POLLERR)) == POLLERR &&
            CollectTransmitStamps(s))
            continue;
        if (ready > 0 && !(entries[0].revents & (POLLIN | POLLERR | POLLHUP)))
            return 0; // only the stop signal
        if (ready >= 0)
            return ready > 0 ? 1 : 0;
        // A signal cut the wait short; the caller asked for the whole timeout, so wait on.
        if (errno != EINTR)
            return FailWithErrno();
    }
}

int CSystemSocketApi::RecvFrom(SOCKET s, char* buffer, int length, int flags, sockaddr_in* from,
                               int* fromLength)
{
    if (length < 0)
        return FailWith(WSAEINVAL);
    if (IsDatagramSocket(s))
        return RecvFromDatagramSocket(s, buffer, length, flags, from, fromLength);
    return RecvFromRawSocket(s, buffer, length, flags, from, fromLength);
}

int CSystemSocketApi::RecvFromRawSocket(SOCKET s, char* buffer, int length, int flags,
                                        sockaddr_in* from, int* fromLength)
{
    sockaddr_in sender{};
    alignas(cmsghdr) char control[stamps::kControlBytes];
    iovec part{buffer, static_cast<std::size_t>(length)};
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    // MSG_TRUNC makes the kernel return the datagram's real length, so that a datagram cut to
    // fit the buffer is reported as WSAEMSGSIZE the way Windows Sockets reports it.
    const ssize_t received = ::recvmsg(s, &header, flags | MSG_TRUNC);
    if (received < 0)
        return FailWithErrno();
    NoteReceived(s, &header);
    CopySenderAddress(sender, from, fromLength);
    if (received > length)
        return FailWith(WSAEMSGSIZE);
    return static_cast<int>(received);
}

int CSystemSocketApi::RecvFromDatagramSocket(SOCKET s, char* buffer, int length, int flags,
                                             sockaddr_in* from, int* fromLength)
{
    std::vector<std::uint8_t> message(kLargestIcmpMessage);
    sockaddr_in sender{};
    alignas(cmsghdr) char control[stamps::kControlBytes];
    iovec part{message.data(), message.size()};
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(s, &header, flags);
    if (received < 0)
        return FailWithErrno();
    NoteReceived(s, &header);

    const auto messageLength = static_cast<std::size_t>(received);
    RestoreCallerIdentifier(s, message.data(), messageLength);
    icmp_datagram::HeaderFields fields;
    fields.ttl = ReceivedTtl(&header);
    fields.sourceAddress = sender.sin_addr.s_addr;
    const std::size_t datagramLength = icmp_datagram::WriteWithIpv4Header(
        message.data(), messageLength, fields, reinterpret_cast<std::uint8_t*>(buffer),
        static_cast<std::size_t>(length));
    CopySenderAddress(sender, from, fromLength);
    if (datagramLength > static_cast<std::size_t>(length))
        return FailWith(WSAEMSGSIZE);
    return static_cast<int>(datagramLength);
}

int CSystemSocketApi::CloseSocket(SOCKET s)
{
    {
        // Forgotten before the descriptor is released: a socket opened meanwhile on another
        // thread may get the same number and must not inherit this state.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_datagramSockets.erase(s);
        m_icmpv6Sockets.erase(s);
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

bool CSystemSocketApi::IsStamped(SOCKET s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stampedSockets.count(s) != 0;
}

void CSystemSocketApi::NoteSendStarts(SOCKET s)
{
    if (!IsStamped(s))
        return;
    // Stamps of earlier sends still queued belong to no probe in flight.
    CollectTransmitStamps(s);
    // Read last, just before the call, so that it stands in for the transmit stamp as closely
    // as user space can.
    const PacketStamp now = stamps::UserSpaceNow();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto state = m_stampedSockets.find(s);
    if (state == m_stampedSockets.end())
        return;
    state->second.lastSend = now;
    state->second.sent = false;
    state->second.transmitStampPending = false;
}

void CSystemSocketApi::NoteSendDone(SOCKET s, bool sent)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto state = m_stampedSockets.find(s);
        if (state == m_stampedSockets.end() || !sent)
            return;
        state->second.sent = true;
        if (state->second.kernel.transmit)
        {
            state->second.transmitStampPending = true;
            ++state->second.sends;
        }
    }
    // On most devices the stamp is taken within the call and is already waiting.
    CollectTransmitStamps(s);
}

bool CSystemSocketApi::CollectTransmitStamps(SOCKET s)
{
    std::uint32_t key = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto state = m_stampedSockets.find(s);
        if (state == m_stampedSockets.end() || !state->second.kernel.transmit)
            return false;
        key = state->second.sends - 1;
    }
    PacketStamp stamp;
    bool found = false;
    // A socket error (not a stamp) is left for the receive call to report.
    if (stamps::DrainTransmitStamps(s, key, &stamp, &found) == 0)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto state = m_stampedSockets.find(s);
    if (found && state != m_stampedSockets.end() && state->second.transmitStampPending &&
        state->second.sends - 1 == key)
    {
        state->second.lastSend = stamp;
        state->second.transmitStampPending = false;
    }
    return true;
}

void CSystemSocketApi::NoteReceived(SOCKET s, msghdr* header)
{
    PacketStamp stamp;
    if (!stamps::ReceiveStampOf(header, &stamp))
        stamp = stamps::UserSpaceNow();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto state = m_stampedSockets.find(s);
    if (state == m_stampedSockets.end())
        return;
    state->second.lastReceive = stamp;
    state->second.received = true;
}

bool CSystemSocketApi::SendTime(SOCKET s, PacketStamp* stamp)
{
    CollectTransmitStamps(s);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto state = m_stampedSockets.find(s);
    if (state == m_stampedSockets.end() || !state->second.sent)
        return false;
    *stamp = state->second.lastSend;
    return true;
}

bool CSystemSocketApi::ReceiveTime(SOCKET s, PacketStamp* stamp)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto state = m_stampedSockets.find(s);
    if (state == m_stampedSockets.end() || !state->second.received)
        return false;
    *stamp = state->second.lastReceive;
    return true;
}

bool CSystemSocketApi::IsDatagramSocket(SOCKET s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_datagramSockets.count(s) != 0;
}

bool CSystemSocketApi::KnowsKernelIdentifier(SOCKET s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto state = m_datagramSockets.find(s);
    return state != m_datagramSockets.end() && state->second.kernelIdentifierKnown;
}

void CSystemSocketApi::RememberEchoRequest(SOCKET s, const char* packet, int length)
{
    icmp_datagram::EchoKey key;
    if (packet == nullptr ||
        !icmp_datagram::ReadEchoRequestKey(reinterpret_cast<const std::uint8_t*>(packet),
                                           static_cast<std::size_t>(length), &key))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto state = m_datagramSockets.find(s);
    if (state != m_datagramSockets.end())
        state->second.sentIdentifiers[key.sequence] = key.identifier;
}

void CSystemSocketApi::LearnKernelIdentifier(SOCKET s)
{
    if (KnowsKernelIdentifier(s))
        return;
    // The kernel binds the socket to a local "port" on its first send and writes that number,
    // in network byte order, as the identifier of every echo request.
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto state = m_datagramSockets.find(s);
    if (state == m_datagramSockets.end())
        return;
    state->second.kernelIdentifier = local.sin_port;
    state->second.kernelIdentifierKnown = true;
}

void CSystemSocketApi::RestoreCallerIdentifier(SOCKET s, std::uint8_t* message, std::size_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto state = m_datagramSockets.find(s);
    if (state == m_datagramSockets.end() || !state->second.kernelIdentifierKnown)
        return;
    icmp_datagram::RestoreEchoReplyIdentifier(message, length, state->second.kernelIdentifier,
                                              state->second.sentIdentifiers);
}

SOCKET CSystemSocketApi::OpenRawIcmpv6Socket()
{
    SOCKET raw = INVALID_SOCKET;
    {
        CRawSocketPrivilege privilege;
        // The kernel computes the checksum of every message sent on this socket (it covers
        // a pseudo header with addresses only the kernel knows for sure).
        raw = OpenIcmpv6Socket(SOCK_RAW);
    }
    const int rawError = errno;
    bool datagram = false;
    if (raw == INVALID_SOCKET)
    {
        // As for IPv4: without CAP_NET_RAW the ICMPv6 datagram socket may still be had, under
        // the same net.ipv4.ping_group_range. A refusal of both is reported as the raw one's.
        if (rawError != EPERM && rawError != EACCES)
        {
            FailWith(WsaErrorFromErrno(rawError));
            return INVALID_SOCKET;
        }
        raw = OpenIcmpv6Socket(SOCK_DGRAM);
        if (raw == INVALID_SOCKET)
        {
            FailWith(WsaErrorFromErrno(rawError));
            return INVALID_SOCKET;
        }
        datagram = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Icmpv6SocketState state;
        state.datagram = datagram;
        m_icmpv6Sockets[raw] = state;
    }
    return Stamped(raw);
}

bool CSystemSocketApi::GetHostByName6(const char* name, SocketAddress* firstAddress)
{
    const CString bare = WithoutBrackets(name);
    if (bare.IsEmpty())
    {
        FailWith(WSAHOST_NOT_FOUND);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(bare, nullptr, &hints, &found);
    if (status != 0 || found == nullptr)
    {
        FailWith(status != 0 ? WsaErrorFromResolver(status) : WSANO_DATA);
        return false;
    }
    *firstAddress = MakeSocketAddress(found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return true;
}

int CSystemSocketApi::SendToAddress(SOCKET s, const char* buffer, int length, int flags,
                                    const SocketAddress& to)
{
    if (IsIcmpv6Socket(s))
        return SendToIcmpv6(s, buffer, length, flags, to);
    return CSocketApi::SendToAddress(s, buffer, length, flags, to);
}

int CSystemSocketApi::RecvFromAddress(SOCKET s, char* buffer, int length, int flags,
                                      SocketAddress* from)
{
    if (IsIcmpv6Socket(s))
        return RecvFromIcmpv6(s, buffer, length, flags, from);
    return CSocketApi::RecvFromAddress(s, buffer, length, flags, from);
}

int CSystemSocketApi::SendToIcmpv6(SOCKET s, const char* buffer, int length, int flags,
                                   const SocketAddress& to)
{
    if (length < 0)
        return FailWith(WSAEINVAL);
    const bool datagram = IsIcmpv6DatagramSocket(s);
    if (datagram)
        RememberEcho6Request(s, buffer, length);
    NoteSendStarts(s);
    const ssize_t sent =
        ::sendto(s, buffer, static_cast<std::size_t>(length), flags, to.Get(), to.length);
    const int sendError = errno;
    NoteSendDone(s, sent >= 0);
    errno = sendError;
    if (sent < 0)
        return FailWithErrno();
    if (datagram)
        LearnKernelIdentifier6(s);
    return static_cast<int>(sent);
}

int CSystemSocketApi::RecvFromIcmpv6(SOCKET s, char* buffer, int length, int flags,
                                     SocketAddress* from)
{
    if (length < 0)
        return FailWith(WSAEINVAL);
    std::vector<std::uint8_t> message(kLargestIcmpMessage);
    sockaddr_in6 sender{};
    alignas(cmsghdr) char control[stamps::kControlBytes];
    iovec part{message.data(), message.size()};
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t received = ::recvmsg(s, &header, flags);
    if (received < 0 && errno == EHOSTUNREACH && !IsIcmpv6DatagramSocket(s))
    {
        // A raw ICMPv6 socket reports a message whose checksum the kernel found wrong this
        // way, after discarding it. It was a datagram all the same, just not one of ours:
        // handed on as an empty message, which no caller takes for an answer.
        received = 0;
        header.msg_controllen = 0;
    }
    else if (received < 0)
        return FailWithErrno();
    NoteReceived(s, &header);

    const auto messageLength = static_cast<std::size_t>(received);
    RestoreCallerIdentifier6(s, message.data(), messageLength);
    icmp6_datagram::HeaderFields fields;
    fields.hopLimit = ReceivedHopLimit(&header);
    std::memcpy(fields.sourceAddress, &sender.sin6_addr, 16);
    const std::size_t datagramLength = icmp6_datagram::WriteWithIpv6Header(
        message.data(), messageLength, fields, reinterpret_cast<std::uint8_t*>(buffer),
        static_cast<std::size_t>(length));
    if (from != nullptr)
        *from = MakeSocketAddress(sender.sin6_addr, sender.sin6_scope_id);
    if (datagramLength > static_cast<std::size_t>(length))
        return FailWith(WSAEMSGSIZE);
    return static_cast<int>(datagramLength);
}

bool CSystemSocketApi::IsIcmpv6Socket(SOCKET s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_icmpv6Sockets.count(s) != 0;
}

bool CSystemSocketApi::IsIcmpv6DatagramSocket(SOCKET s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto state = m_icmpv6Sockets.find(s);
    return state != m_icmpv6Sockets.end() && state->second.datagram;
}

void CSystemSocketApi::RememberEcho6Request(SOCKET s, const char* packet, int length)
{
    icmp_datagram::EchoKey key;
    if (packet == nullptr ||
        !icmp6_datagram::ReadEchoRequestKey(reinterpret_cast<const std::uint8_t*>(packet),
                                            static_cast<std::size_t>(length), &key))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto state = m_icmpv6Sockets.find(s);
    if (state != m_icmpv6Sockets.end())
        state->second.echo.sentIdentifiers[key.sequence] = key.identifier;
}

void CSystemSocketApi::LearnKernelIdentifier6(SOCKET s)
{
    // As for IPv4: the kernel binds the socket to a local "port" on its first send and
    // writes that number as the identifier of every echo request.
    sockaddr_in6 local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto state = m_icmpv6Sockets.find(s);
    if (state == m_icmpv6Sockets.end())
        return;
    state->second.echo.kernelIdentifier = local.sin6_port;
    state->second.echo.kernelIdentifierKnown = true;
}

void CSystemSocketApi::RestoreCallerIdentifier6(SOCKET s, std::uint8_t* message, std::size_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto state = m_icmpv6Sockets.find(s);
    if (state == m_icmpv6Sockets.end() || !state->second.datagram ||
        !state->second.echo.kernelIdentifierKnown)
        return;
    icmp6_datagram::RestoreEchoReplyIdentifier(message, length, state->second.echo.kernelIdentifier,
                                               state->second.echo.sentIdentifiers);
}
} // namespace

CSocketApi& SystemSocketApi()
{
    static CSystemSocketApi api;
    return api;
}
