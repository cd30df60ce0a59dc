// Byte-level work that makes every read from an ICMPv6 socket, raw or datagram, look alike:
// an IPv6 header in front of the message (neither kind of socket hands one over), and the
// echo identifier the sender wrote in place of the one a datagram socket's kernel used. No
// socket is touched here.
//
// Identifiers and sequence numbers are kept as the two bytes stand in the packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/icmp_datagram.h"

namespace icmp6_datagram
{
constexpr std::uint8_t ECHO_REPLY_TYPE = IPV6_HEADER.echoReplyType;

// What the header written in front of a received message says about it.
struct HeaderFields
{
    std::uint8_t hopLimit = 0;
    std::uint8_t sourceAddress[16] = {};      // as in in6_addr
    std::uint8_t destinationAddress[16] = {}; // all zero when not known
};

// Writes a 40-byte IPv6 header (version 6, next header ICMPv6, the payload length) and then
// message into buffer, as icmp_datagram::WriteDatagram does.
std::size_t WriteWithIpv6Header(const std::uint8_t* message, std::size_t messageLength,
                                const HeaderFields& fields, std::uint8_t* buffer,
                                std::size_t bufferSize);

// Writes the ICMPv6 error message a raw socket reads for one that a datagram socket's error
// queue reported, from its IPv6 header (fields: the hop limit and the error's sender) on, with
// the datagram it quotes behind an IPv6 header towards quotedDestination (16 bytes, as in
// in6_addr); as icmp_datagram::WriteErrorWithIpv4Header does. Its checksum is left 0.
std::size_t WriteErrorWithIpv6Header(const icmp_datagram::QueuedError& error,
                                     const std::uint8_t* quotedDestination,
                                     const HeaderFields& fields, std::uint8_t* buffer,
                                     std::size_t bufferSize);

// Reads the key of an ICMPv6 echo request. False if packet is shorter than an echo header or
// is not an echo request.
bool ReadEchoRequestKey(const std::uint8_t* packet, std::size_t length,
                        icmp_datagram::EchoKey* key);

// If message is an ICMPv6 echo reply that carries kernelIdentifier and its sequence number is
// in sentIdentifiers, writes the sender's identifier back. The checksum covers a pseudo header
// with both addresses, so it is adjusted for the changed word (RFC 1624) rather than computed
// again: it stays right exactly when it was right. Returns whether the message was changed.
bool RestoreEchoReplyIdentifier(std::uint8_t* message, std::size_t length,
                                std::uint16_t kernelIdentifier,
                                const icmp_datagram::IdentifierBySequence& sentIdentifiers);
} // namespace icmp6_datagram
