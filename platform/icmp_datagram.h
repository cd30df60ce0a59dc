// Byte-level work that makes a datagram read from an ICMP datagram socket look as if it had
// been read from a raw ICMP socket: an IPv4 header in front, and the echo identifier the
// sender wrote in place of the one the kernel used. No socket is touched here.
//
// Identifiers and sequence numbers are kept as the two bytes stand in the packet (copied, not
// converted), so they compare equal to whatever byte order the sender chose.
#pragma once

#include "platform/checksum.h"
#include "platform/ip_header.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace icmp_datagram
{
constexpr std::size_t IPV4_HEADER_LENGTH = IPV4_HEADER.length;
constexpr std::size_t ECHO_HEADER_LENGTH = 8;
constexpr std::uint8_t ECHO_REPLY_TYPE = IPV4_HEADER.echoReplyType;
constexpr std::uint8_t ECHO_REQUEST_TYPE = IPV4_HEADER.echoRequestType;
constexpr std::uint8_t ICMP_PROTOCOL = IPV4_HEADER.icmpProtocol;

// Offsets in an ICMP echo message.
constexpr std::size_t TYPE_OFFSET = 0;
constexpr std::size_t CHECKSUM_OFFSET = 2;
constexpr std::size_t IDENTIFIER_OFFSET = 4;
constexpr std::size_t SEQUENCE_OFFSET = 6;

// What the header written in front of a received message says about it.
struct HeaderFields
{
    std::uint8_t ttl = 0;
    std::uint32_t sourceAddress = 0;      // network byte order, as in in_addr::s_addr
    std::uint32_t destinationAddress = 0; // network byte order; 0 when not known
};

// Writes a 20-byte IPv4 header (version 4, header length 5 words, protocol ICMP, a valid
// header checksum) and then message into buffer. Stores only what fits in bufferSize, as
// recvfrom does with a short buffer. Returns the length of the whole datagram, which exceeds
// bufferSize when it was cut.
std::size_t WriteWithIpv4Header(const std::uint8_t* message, std::size_t messageLength,
                                const HeaderFields& fields, std::uint8_t* buffer,
                                std::size_t bufferSize);

// An ICMP error that the error queue of a datagram socket reported: its type and code, and the
// message it quotes from the quoted ICMP header on (the queue gives no IP header of either).
struct QueuedError
{
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    const std::uint8_t* quote = nullptr;
    std::size_t quoteLength = 0;
};

// The ICMP error message of error, as its sender wrote it but for the checksum (0): type, code,
// four zero bytes of its own, then quotedHeader (the quoted datagram's IP header) and the
// quote. Both families' error writers build on it.
std::vector<std::uint8_t> ErrorMessage(const QueuedError& error, const std::uint8_t* quotedHeader,
                                       std::size_t quotedHeaderLength);

// Writes the ICMP error message that a raw socket reads for one that a datagram socket's error
// queue reported, from its IPv4 header (fields: the TTL and the error's sender) on: the error,
// then the datagram it quotes behind an IPv4 header towards quotedDestination (network byte
// order). Its ICMP checksum and both header checksums are right. Stores only what fits, as
// WriteDatagram does, and returns the whole length.
std::size_t WriteErrorWithIpv4Header(const QueuedError& error, std::uint32_t quotedDestination,
                                     const HeaderFields& fields, std::uint8_t* buffer,
                                     std::size_t bufferSize);

// Identifier and sequence number of an echo message, as stored in the packet.
struct EchoKey
{
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
};

// The identifier each echo request carried when its sender wrote it, by sequence number.
using IdentifierBySequence = std::unordered_map<std::uint16_t, std::uint16_t>;

// Reads the key of an echo message of type. False if packet is shorter than an echo header or
// of another type.
bool ReadEchoKey(const std::uint8_t* packet, std::size_t length, std::uint8_t type, EchoKey* key);

// The identifier the sender wrote into the request that message answers, if message is an
// echo reply (of replyType) that carries kernelIdentifier and its sequence number is in
// sentIdentifiers; else nullptr.
const std::uint16_t* SenderIdentifierOfReply(const std::uint8_t* message, std::size_t length,
                                             std::uint8_t replyType, std::uint16_t kernelIdentifier,
                                             const IdentifierBySequence& sentIdentifiers);

// Reads the key of an echo request. False if packet is shorter than an echo header or is not
// an echo request.
bool ReadEchoRequestKey(const std::uint8_t* packet, std::size_t length, EchoKey* key);

// If message is an echo reply that carries kernelIdentifier and its sequence number is in
// sentIdentifiers, writes the sender's identifier back and recomputes the ICMP checksum over
// the whole message. Returns whether the message was changed.
bool RestoreEchoReplyIdentifier(std::uint8_t* message, std::size_t length,
                                std::uint16_t kernelIdentifier,
                                const IdentifierBySequence& sentIdentifiers);

// If message is an echo message of type (a reply, or the request an ICMP error quotes) that
// carries kernelIdentifier and its sequence number is in sentIdentifiers, writes the sender's
// identifier back. The checksum is adjusted for the changed word (RFC 1624) rather than
// computed again: it stays right exactly when it was right (an ICMPv6 one covers addresses the
// message lacks; a quote may be cut). Returns whether message was changed.
bool RestoreSenderIdentifier(std::uint8_t* message, std::size_t length, std::uint8_t type,
                             std::uint16_t kernelIdentifier,
                             const IdentifierBySequence& sentIdentifiers);

// The two bytes at `at` as they stand in the packet (not converted).
std::uint16_t Load16(const std::uint8_t* at);

// Stores length big-endian in the 16-bit length field at `at` of an IP header; a length the
// field cannot say is stored as the most it can.
void StoreLengthField(std::uint8_t* at, std::size_t length);

// Writes header and then message into buffer. Stores only what fits in bufferSize, as recvfrom
// does with a short buffer. Returns the length of the whole datagram, which exceeds bufferSize
// when it was cut. The datagram writers of both families end with it.
std::size_t WriteDatagram(const std::uint8_t* header, std::size_t headerLength,
                          const std::uint8_t* message, std::size_t messageLength,
                          std::uint8_t* buffer, std::size_t bufferSize);

} // namespace icmp_datagram
