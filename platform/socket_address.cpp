#include "platform/socket_address.h"

#include <arpa/inet.h>
#include <cstring>

SocketAddress MakeSocketAddress(const in_addr& address)
{
    SocketAddress result;
    sockaddr_in& ipv4 = reinterpret_cast<sockaddr_in&>(result.storage);
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr = address;
    result.length = sizeof ipv4;
    return result;
}

SocketAddress MakeSocketAddress(const in6_addr& address, std::uint32_t scopeId)
{
    SocketAddress result;
    sockaddr_in6& ipv6 = reinterpret_cast<sockaddr_in6&>(result.storage);
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_addr = address;
    ipv6.sin6_scope_id = scopeId;
    result.length = sizeof ipv6;
    return result;
}

SocketAddress MakeSocketAddress(const sockaddr* address, socklen_t length)
{
    SocketAddress result;
    if (address == nullptr)
        return result;
    const bool ipv4 = address->sa_family == AF_INET && length >= sizeof(sockaddr_in);
    const bool ipv6 = address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6);
    if (!ipv4 && !ipv6)
        return result;
    result.length = ipv4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&result.storage, address, result.length);
    return result;
}

bool SameHost(const SocketAddress& first, const SocketAddress& second)
{
    if (first.Family() != second.Family())
        return false;
    if (first.Family() == AF_INET)
        return first.Ipv4().sin_addr.s_addr == second.Ipv4().sin_addr.s_addr;
    if (first.Family() == AF_INET6)
        return std::memcmp(&first.Ipv6().sin6_addr, &second.Ipv6().sin6_addr, sizeof(in6_addr)) ==
               0;
    return false;
}

bool LacksZone(const SocketAddress& address)
{
    if (address.Family() != AF_INET6 || address.Ipv6().sin6_scope_id != 0)
        return false;
    const in6_addr& ipv6 = address.Ipv6().sin6_addr;
    return IN6_IS_ADDR_LINKLOCAL(&ipv6) || IN6_IS_ADDR_MC_LINKLOCAL(&ipv6);
}

CString AddressText(const SocketAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.Family() == AF_INET)
        ::inet_ntop(AF_INET, &address.Ipv4().sin_addr, text, sizeof text);
    else if (address.Family() == AF_INET6)
        ::inet_ntop(AF_INET6, &address.Ipv6().sin6_addr, text, sizeof text);
    return CString(text);
}

CString WithoutBrackets(const char* name)
{
    const std::size_t length = name ? std::strlen(name) : 0;
    if (length < 2 || name[0] != '[' || name[length - 1] != ']')
        return CString(name ? name : "");
    const std::string inner(name + 1, length - 2);
    in6_addr parsed{};
    // Only an IPv6 literal goes in brackets; anything else stays as typed and fails to resolve.
    if (!ParseIpv6Literal(inner.c_str(), &parsed))
        return CString(name);
    return CString(inner.c_str());
}

bool ParseIpv6Literal(const char* text, in6_addr* address)
{
    if (text == nullptr)
        return false;
    const char* zone = std::strchr(text, '%');
    // The interface is named or numbered after the "%"; the resolver checks that it exists.
    if (zone != nullptr && zone[1] == '\0')
        return false;
    const std::string bare = zone ? std::string(text, zone) : std::string(text);
    return ::inet_pton(AF_INET6, bare.c_str(), address) == 1;
}

SocketAddress WithoutIpv4Mapping(const SocketAddress& address)
{
    if (address.Family() != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&address.Ipv6().sin6_addr))
        return address;
    in_addr ipv4{};
    std::memcpy(&ipv4, &address.Ipv6().sin6_addr.s6_addr[12], sizeof ipv4);
    return MakeSocketAddress(ipv4);
}
