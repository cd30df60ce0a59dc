// Sockets in the shape the probe run expects, over POSIX.
//
// Calls return -1 (SOCKET_ERROR) on failure and leave a Windows Sockets error number for
// WSAGetLastError on the calling thread, so error lines read the same on every platform.
// All calls go through a CSocketApi that the caller is given: the system's in the program, a
// scripted one in tests.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/cstring.h"
#include "platform/socket_address.h"
#include "platform/stop_signal.h"

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Windows Sockets error numbers used in error lines.
constexpr long WSAEINTR = 10004;
constexpr long WSAEBADF = 10009;
constexpr long WSAEACCES = 10013;
constexpr long WSAEFAULT = 10014;
constexpr long WSAEINVAL = 10022;
constexpr long WSAEMFILE = 10024;
constexpr long WSAEWOULDBLOCK = 10035;
constexpr long WSAENOTSOCK = 10038;
constexpr long WSAEDESTADDRREQ = 10039;
constexpr long WSAEMSGSIZE = 10040;
constexpr long WSAEPROTOTYPE = 10041;
constexpr long WSAENOPROTOOPT = 10042;
constexpr long WSAEPROTONOSUPPORT = 10043;
constexpr long WSAESOCKTNOSUPPORT = 10044;
constexpr long WSAEOPNOTSUPP = 10045;
constexpr long WSAEAFNOSUPPORT = 10047;
constexpr long WSAEADDRINUSE = 10048;
constexpr long WSAEADDRNOTAVAIL = 10049;
constexpr long WSAENETDOWN = 10050;
constexpr long WSAENETUNREACH = 10051;
constexpr long WSAENETRESET = 10052;
constexpr long WSAECONNABORTED = 10053;
constexpr long WSAECONNRESET = 10054;
constexpr long WSAENOBUFS = 10055;
constexpr long WSAETIMEDOUT = 10060;
constexpr long WSAECONNREFUSED = 10061;
constexpr long WSAEHOSTDOWN = 10064;
constexpr long WSAEHOSTUNREACH = 10065;
constexpr long WSAHOST_NOT_FOUND = 11001;
constexpr long WSATRY_AGAIN = 11002;
constexpr long WSANO_RECOVERY = 11003;
constexpr long WSANO_DATA = 11004;

// The Windows Sockets number for a POSIX errno value (unknown ones keep their errno value).
long WsaErrorFromErrno(int error);

// Whether a send's error says the system knows no way to the address: no route to its network,
// or a route that marks the host unreachable.
constexpr bool IsNoRouteError(long error)
{
    return error == WSAENETUNREACH || error == WSAEHOSTUNREACH;
}

// Where a microsecond time was taken: by the kernel as the packet passed its network stack,
// or by reading the clock in user space (before sendto, or after the receive call returned).
enum class StampSource
{
    Kernel,
    UserSpace,
};

// One end of a round trip, in microseconds of CLOCK_REALTIME: the clock the kernel's
// software timestamps use, so that kernel and user-space times can be subtracted.
struct PacketStamp
{
    std::int64_t micros = 0;
    StampSource source = StampSource::UserSpace;
};

// Names one datagram sent, so that its transmit stamp can be read after the send: the number
// of datagrams the socket sent before it (the kernel numbers its transmit stamps the same way).
struct SendKey
{
    std::uint32_t number = 0;
    bool recorded = false; // false: the send failed, or the socket keeps no stamps of its sends
};

// The calls a probe run makes, for addresses of either family. Implementations set the
// thread's last error on failure.
class CSocketApi
{
public:
    virtual ~CSocketApi() = default;
    virtual SOCKET Socket(int family, int type, int protocol) = 0;
    // Resolves name to its first address of family (AF_INET or AF_INET6); for AF_INET6 an
    // IPv6 literal may stand in brackets. False when the name has none.
    virtual bool GetHostByName(const char* name, int family, SocketAddress* firstAddress) = 0;
    // Sends one datagram; *key (nullptr: not wanted) names it for TransmitStamp.
    virtual int SendTo(SOCKET s, const char* buffer, int length, int flags, const SocketAddress& to,
                       SendKey* key) = 0;
    // Waits until s is readable or the timeout passes: >0 readable, 0 timeout, -1 error. A
    // raised stop (nullptr: none) ends the wait at once like a timeout.
    virtual int Select(SOCKET s, const timeval* timeout, const CStopSignal* stop = nullptr) = 0;
    // Reads one datagram, stores its sender in *from and, when it returns the datagram, the
    // time it arrived in *arrival (either may be nullptr): the kernel's stamp of that very
    // datagram, else the clock read as the call returned.
    virtual int RecvFrom(SOCKET s, char* buffer, int length, int flags, SocketAddress* from,
                         PacketStamp* arrival) = 0;
    // When the datagram sent under key left: the kernel's transmit stamp, else the clock read
    // just before it was sent. False when s keeps no record of that send (it failed, or lies
    // more than a thousand sends back).
    virtual bool TransmitStamp(SOCKET s, const SendKey& key, PacketStamp* stamp) = 0;
    // Keeps every datagram s sends whole: one larger than the path takes fails to send with
    // WSAEMSGSIZE (at once for the link's own MTU, from the next send on for one that a
    // router reported), instead of leaving in fragments. 0 or SOCKET_ERROR.
    virtual int SetDontFragment(SOCKET s) = 0;
    // The largest datagram, IP header included, that the system knows will cross the path
    // to `to` whole: the MTU of the route towards it, or a smaller one a router reported
    // since. SOCKET_ERROR when it cannot tell (no route).
    virtual int PathMtu(const SocketAddress& to) = 0;
    // Sends from s from now on with this TTL (IPv4) or unicast hop limit (IPv6) of family;
    // 0 or SOCKET_ERROR. The base has no such option (WSAENOPROTOOPT).
    virtual int SetHopLimit(SOCKET s, int family, int hopLimit);
    virtual int CloseSocket(SOCKET s) = 0;
    // The stamps' clock read now in user space, for a time the socket did not stamp: the
    // base reads CLOCK_REALTIME, the clock of the system's stamps.
    virtual PacketStamp ClockNow();
};

// The sockets of the system. A raw ICMP socket is asked for first; where that is refused the
// ICMP datagram socket stands in, made to look the same to the caller. Either kind receives
// echo replies only, and once an echo request went out, only those with its identifier (the
// kernel does this for a datagram socket; a raw one is given a filter), so that other
// programs' ICMP traffic cannot fill its queue.
CSocketApi& SystemSocketApi();

namespace ws
{
// The address to probe for name. AF_INET or AF_INET6 forces that family; AF_UNSPEC takes the
// name's IPv4 address when it has one, else its first IPv6 address. An IPv4-mapped address
// (::ffff:a.b.c.d) is the IPv4 host it names. An IPv6 literal, bare or in brackets, may name
// its interface after a "%" ("[fe80::1%eth0]"); it is never looked up as an IPv4 name.
// A raised stop (nullptr: none) ends the lookup at once with WSAEINTR: the resolver may
// wait on name servers for many seconds, so it then runs on by itself, on a thread of its
// own, and its answer is dropped.
// Names are looked up through api.
bool ResolveHost(CSocketApi& api, const char* name, int family, SocketAddress* address,
                 const CStopSignal* stop = nullptr);

long WSAGetLastError();
void WSASetLastError(long error);
} // namespace ws
