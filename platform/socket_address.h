// A socket address of either family, as the probe run passes it between resolution, sending
// and receiving.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/cstring.h"

struct SocketAddress
{
    sockaddr_storage storage{};
    socklen_t length = 0;

    int Family() const { return storage.ss_family; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr_in& Ipv4() const { return reinterpret_cast<const sockaddr_in&>(storage); }
    const sockaddr_in6& Ipv6() const { return reinterpret_cast<const sockaddr_in6&>(storage); }
};

SocketAddress MakeSocketAddress(const in_addr& address);
SocketAddress MakeSocketAddress(const in6_addr& address, std::uint32_t scopeId = 0);
// Copies what a resolver or recvfrom gave (length bytes of address); an empty address when
// the family is neither IPv4 nor IPv6 or the bytes are too few.
SocketAddress MakeSocketAddress(const sockaddr* address, socklen_t length);

// Whether both name the same host: same family and same address; ports are ignored.
bool SameHost(const SocketAddress& first, const SocketAddress& second);

// Whether address is an IPv6 link-local one (unicast or multicast) without the interface it
// lies on, which the system needs to send to it.
bool LacksZone(const SocketAddress& address);

// Dotted decimal for IPv4, the shortest text form for IPv6; "" for an empty address.
CString AddressText(const SocketAddress& address);

// An IPv6 literal written in brackets ("[2001:db8::2]", "[fe80::1%eth0]") without them; any
// other text as it is.
CString WithoutBrackets(const char* name);

// Whether text (without brackets) is an IPv6 literal, optionally followed by "%" and the
// interface it lies on; the address goes to *address. Nothing is looked up.
bool ParseIpv6Literal(const char* text, in6_addr* address);

// The IPv4 address that an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for; any other
// address as it is.
SocketAddress WithoutIpv4Mapping(const SocketAddress& address);
