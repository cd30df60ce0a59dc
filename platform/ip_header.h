// Where an IP header of either family keeps what the socket layer writes and the prober and
// the test network programs read, with the family's ICMP numbers: named once for all of them.
#pragma once

#include <cstddef>
#include <cstdint>

struct IpHeaderLayout
{
    std::size_t length;         // IPv4: without options
    std::uint8_t version;       // the high four bits of the first byte
    std::size_t lengthOffset;   // IPv4: the total length; IPv6: the payload length
    std::size_t hopLimitOffset; // IPv4: the TTL
    std::size_t protocolOffset; // IPv6: the next header
    std::size_t sourceOffset;
    std::size_t destinationOffset;
    std::uint8_t icmpProtocol;
    std::uint8_t echoRequestType;
    std::uint8_t echoReplyType;
};

constexpr IpHeaderLayout IPV4_HEADER{20, 4, 2, 8, 9, 12, 16, 1, 8, 0};
constexpr IpHeaderLayout IPV6_HEADER{40, 6, 4, 7, 6, 8, 24, 58, 128, 129};
// IPv4 alone has a header checksum.
constexpr std::size_t IPV4_HEADER_CHECKSUM_OFFSET = 10;

// The version field of a datagram's first byte.
constexpr int IpVersion(std::uint8_t firstByte)
{
    return firstByte >> 4;
}

// The length of an IPv4 header, options included, from its first byte.
constexpr int Ipv4HeaderLength(std::uint8_t firstByte)
{
    return (firstByte & 0x0F) * 4;
}
