#include "platform/icmp6_datagram.h"

#include "platform/checksum.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace icmp6_datagram
{
namespace
{
constexpr std::uint8_t kVersion6 = 0x60;
constexpr std::size_t kLargestPayload = 0xFFFF; // the payload length field is 16 bits

using Ipv6Header = std::array<std::uint8_t, kIpv6HeaderLength>;

Ipv6Header MakeIpv6Header(std::size_t payloadLength, const HeaderFields& fields)
{
    Ipv6Header header{};
    header[0] = kVersion6;
    // Jumbograms cannot reach an ICMP socket; say the most the field can.
    const std::size_t length = std::min(payloadLength, kLargestPayload);
    header[kPayloadLengthOffset] = static_cast<std::uint8_t>(length >> 8);
    header[kPayloadLengthOffset + 1] = static_cast<std::uint8_t>(length);
    header[kNextHeaderOffset] = kIcmpv6NextHeader;
    header[kHopLimitOffset] = fields.hopLimit;
    std::memcpy(&header[kSourceOffset], fields.sourceAddress, 16);
    std::memcpy(&header[kDestinationOffset], fields.destinationAddress, 16);
    return header;
}

std::uint16_t Load16(const std::uint8_t* at)
{
    std::uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}

// The checksum after one 16-bit word of the summed data changed from before to after
// (RFC 1624, eqn. 3). All three are in memory order; the one's complement sum does not
// depend on the byte order as long as it is kept throughout.
std::uint16_t AdjustedChecksum(std::uint16_t checksum, std::uint16_t before, std::uint16_t after)
{
    // ~(~checksum + ~before + after), folded: the checksum of those three words.
    const std::uint16_t words[3] = {static_cast<std::uint16_t>(~checksum),
                                    static_cast<std::uint16_t>(~before), after};
    return InternetChecksum(words, sizeof words);
}
} // namespace

std::size_t WriteWithIpv6Header(const std::uint8_t* message, std::size_t messageLength,
                                const HeaderFields& fields, std::uint8_t* buffer,
                                std::size_t bufferSize)
{
    const std::size_t datagramLength =
        messageLength > SIZE_MAX - kIpv6HeaderLength ? SIZE_MAX : kIpv6HeaderLength + messageLength;
    const Ipv6Header header = MakeIpv6Header(messageLength, fields);
    const std::size_t headerBytes =
        icmp_datagram::CopyWhatFits(buffer, bufferSize, header.data(), header.size());
    icmp_datagram::CopyWhatFits(buffer + headerBytes, bufferSize - headerBytes, message,
                                messageLength);
    return datagramLength;
}

bool ReadEchoRequestKey(const std::uint8_t* packet, std::size_t length, icmp_datagram::EchoKey* key)
{
    if (length < icmp_datagram::kEchoHeaderLength ||
        packet[icmp_datagram::kTypeOffset] != kEchoRequestType)
        return false;
    key->identifier = Load16(packet + icmp_datagram::kIdentifierOffset);
    key->sequence = Load16(packet + icmp_datagram::kSequenceOffset);
    return true;
}

bool RestoreEchoReplyIdentifier(std::uint8_t* message, std::size_t length,
                                std::uint16_t kernelIdentifier,
                                const icmp_datagram::IdentifierBySequence& sentIdentifiers)
{
    using namespace icmp_datagram;
    if (length < kEchoHeaderLength || message[kTypeOffset] != kEchoReplyType ||
        Load16(message + kIdentifierOffset) != kernelIdentifier)
        return false;
    const auto sent = sentIdentifiers.find(Load16(message + kSequenceOffset));
    if (sent == sentIdentifiers.end())
        return false;
    const std::uint16_t checksum =
        AdjustedChecksum(Load16(message + kChecksumOffset), kernelIdentifier, sent->second);
    std::memcpy(message + kIdentifierOffset, &sent->second, 2);
    std::memcpy(message + kChecksumOffset, &checksum, 2);
    return true;
}
} // namespace icmp6_datagram
