#include "platform/icmp_datagram.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace icmp_datagram
{
namespace
{
constexpr std::uint8_t kVersion4HeaderLength5 = 0x45;
constexpr std::size_t kLargestDatagram = 0xFFFF; // the IPv4 total length field is 16 bits

// IPv4 header offsets.
constexpr std::size_t kTotalLengthOffset = 2;
constexpr std::size_t kTtlOffset = 8;
constexpr std::size_t kProtocolOffset = 9;
constexpr std::size_t kHeaderChecksumOffset = 10;
constexpr std::size_t kSourceOffset = 12;
constexpr std::size_t kDestinationOffset = 16;

using Ipv4Header = std::array<std::uint8_t, kIpv4HeaderLength>;

void StoreBigEndian16(std::uint8_t* at, std::size_t value)
{
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

Ipv4Header MakeIpv4Header(std::size_t datagramLength, const HeaderFields& fields)
{
    Ipv4Header header{};
    header[0] = kVersion4HeaderLength5;
    // A datagram longer than the field can say cannot come from the network; say the most.
    StoreBigEndian16(&header[kTotalLengthOffset], std::min(datagramLength, kLargestDatagram));
    header[kTtlOffset] = fields.ttl;
    header[kProtocolOffset] = kIcmpProtocol;
    std::memcpy(&header[kSourceOffset], &fields.sourceAddress, 4);
    std::memcpy(&header[kDestinationOffset], &fields.destinationAddress, 4);
    const std::uint16_t checksum = InternetChecksum(header.data(), header.size());
    std::memcpy(&header[kHeaderChecksumOffset], &checksum, 2);
    return header;
}

std::uint16_t Load16(const std::uint8_t* at)
{
    std::uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}
} // namespace

std::size_t CopyWhatFits(std::uint8_t* destination, std::size_t room, const std::uint8_t* source,
                         std::size_t length)
{
    const std::size_t count = std::min(room, length);
    if (count > 0)
        std::memcpy(destination, source, count);
    return count;
}

std::size_t WriteWithIpv4Header(const std::uint8_t* message, std::size_t messageLength,
                                const HeaderFields& fields, std::uint8_t* buffer,
                                std::size_t bufferSize)
{
    const std::size_t datagramLength =
        messageLength > SIZE_MAX - kIpv4HeaderLength ? SIZE_MAX : kIpv4HeaderLength + messageLength;
    const Ipv4Header header = MakeIpv4Header(datagramLength, fields);
    const std::size_t headerBytes = CopyWhatFits(buffer, bufferSize, header.data(), header.size());
    CopyWhatFits(buffer + headerBytes, bufferSize - headerBytes, message, messageLength);
    return datagramLength;
}

bool ReadEchoRequestKey(const std::uint8_t* packet, std::size_t length, EchoKey* key)
{
    if (length < kEchoHeaderLength || packet[kTypeOffset] != kEchoRequestType)
        return false;
    key->identifier = Load16(packet + kIdentifierOffset);
    key->sequence = Load16(packet + kSequenceOffset);
    return true;
}

bool RestoreEchoReplyIdentifier(std::uint8_t* message, std::size_t length,
                                std::uint16_t kernelIdentifier,
                                const IdentifierBySequence& sentIdentifiers)
{
    if (length < kEchoHeaderLength || message[kTypeOffset] != kEchoReplyType ||
        Load16(message + kIdentifierOffset) != kernelIdentifier)
        return false;
    const auto sent = sentIdentifiers.find(Load16(message + kSequenceOffset));
    if (sent == sentIdentifiers.end())
        return false;
    std::memcpy(message + kIdentifierOffset, &sent->second, 2);
    std::memset(message + kChecksumOffset, 0, 2);
    const std::uint16_t checksum = InternetChecksum(message, length);
    std::memcpy(message + kChecksumOffset, &checksum, 2);
    return true;
}
} // namespace icmp_datagram
