#include "platform/icmp_datagram.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace icmp_datagram
{
namespace
{
// Version 4, and the header's length in 32-bit words: no options.
constexpr std::uint8_t FIRST_BYTE = (IPV4_HEADER.version << 4) | (IPV4_HEADER.length / 4);

using Ipv4Header = std::array<std::uint8_t, IPV4_HEADER_LENGTH>;

Ipv4Header MakeIpv4Header(std::size_t datagramLength, const HeaderFields& fields)
{
    Ipv4Header header{};
    header[0] = FIRST_BYTE;
    StoreLengthField(&header[IPV4_HEADER.lengthOffset], datagramLength);
    header[IPV4_HEADER.hopLimitOffset] = fields.ttl;
    header[IPV4_HEADER.protocolOffset] = ICMP_PROTOCOL;
    std::memcpy(&header[IPV4_HEADER.sourceOffset], &fields.sourceAddress, 4);
    std::memcpy(&header[IPV4_HEADER.destinationOffset], &fields.destinationAddress, 4);
    const std::uint16_t checksum = InternetChecksum(header.data(), header.size());
    std::memcpy(&header[IPV4_HEADER_CHECKSUM_OFFSET], &checksum, 2);
    return header;
}

// Copies as much of source as fits in [destination, destination + room); returns the count.
std::size_t CopyWhatFits(std::uint8_t* destination, std::size_t room, const std::uint8_t* source,
                         std::size_t length)
{
    const std::size_t count = std::min(room, length);
    if (count > 0)
        std::memcpy(destination, source, count);
    return count;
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

// Header and message together, as long as a size_t can say.
std::size_t DatagramLength(std::size_t headerLength, std::size_t messageLength)
{
    return messageLength > SIZE_MAX - headerLength ? SIZE_MAX : headerLength + messageLength;
}

} // namespace

std::uint16_t Load16(const std::uint8_t* at)
{
    std::uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}

void StoreLengthField(std::uint8_t* at, std::size_t length)
{
    // A datagram longer than the field can say cannot come from the network; say the most.
    const std::size_t stored = std::min<std::size_t>(length, 0xFFFF);
    at[0] = static_cast<std::uint8_t>(stored >> 8);
    at[1] = static_cast<std::uint8_t>(stored);
}

std::size_t WriteDatagram(const std::uint8_t* header, std::size_t headerLength,
                          const std::uint8_t* message, std::size_t messageLength,
                          std::uint8_t* buffer, std::size_t bufferSize)
{
    const std::size_t headerBytes = CopyWhatFits(buffer, bufferSize, header, headerLength);
    CopyWhatFits(buffer + headerBytes, bufferSize - headerBytes, message, messageLength);
    return DatagramLength(headerLength, messageLength);
}

std::size_t WriteWithIpv4Header(const std::uint8_t* message, std::size_t messageLength,
                                const HeaderFields& fields, std::uint8_t* buffer,
                                std::size_t bufferSize)
{
    const Ipv4Header header =
        MakeIpv4Header(DatagramLength(IPV4_HEADER_LENGTH, messageLength), fields);
    return WriteDatagram(header.data(), header.size(), message, messageLength, buffer, bufferSize);
}

std::vector<std::uint8_t> ErrorMessage(const QueuedError& error, const std::uint8_t* quotedHeader,
                                       std::size_t quotedHeaderLength)
{
    std::vector<std::uint8_t> message(ECHO_HEADER_LENGTH);
    message[TYPE_OFFSET] = error.type;
    message[TYPE_OFFSET + 1] = error.code;
    message.insert(message.end(), quotedHeader, quotedHeader + quotedHeaderLength);
    message.insert(message.end(), error.quote, error.quote + error.quoteLength);
    return message;
}

std::size_t WriteErrorWithIpv4Header(const QueuedError& error, std::uint32_t quotedDestination,
                                     const HeaderFields& fields, std::uint8_t* buffer,
                                     std::size_t bufferSize)
{
    // The quoted header as we sent it, as far as the queue tells: our own address and the TTL
    // it left with are not reported, and stay 0.
    HeaderFields quoted;
    quoted.destinationAddress = quotedDestination;
    const Ipv4Header quotedHeader =
        MakeIpv4Header(DatagramLength(IPV4_HEADER_LENGTH, error.quoteLength), quoted);
    std::vector<std::uint8_t> message =
        ErrorMessage(error, quotedHeader.data(), quotedHeader.size());
    const std::uint16_t checksum = InternetChecksum(message.data(), message.size());
    std::memcpy(&message[CHECKSUM_OFFSET], &checksum, 2);
    return WriteWithIpv4Header(message.data(), message.size(), fields, buffer, bufferSize);
}

bool ReadEchoKey(const std::uint8_t* packet, std::size_t length, std::uint8_t type, EchoKey* key)
{
    if (length < ECHO_HEADER_LENGTH || packet[TYPE_OFFSET] != type)
        return false;
    key->identifier = Load16(packet + IDENTIFIER_OFFSET);
    key->sequence = Load16(packet + SEQUENCE_OFFSET);
    return true;
}

const std::uint16_t* SenderIdentifierOfReply(const std::uint8_t* message, std::size_t length,
                                             std::uint8_t replyType, std::uint16_t kernelIdentifier,
                                             const IdentifierBySequence& sentIdentifiers)
{
    EchoKey key;
    if (!ReadEchoKey(message, length, replyType, &key) || key.identifier != kernelIdentifier)
        return nullptr;
    const auto sent = sentIdentifiers.find(key.sequence);
    return sent == sentIdentifiers.end() ? nullptr : &sent->second;
}

bool ReadEchoRequestKey(const std::uint8_t* packet, std::size_t length, EchoKey* key)
{
    return ReadEchoKey(packet, length, ECHO_REQUEST_TYPE, key);
}

bool RestoreSenderIdentifier(std::uint8_t* message, std::size_t length, std::uint8_t type,
                             std::uint16_t kernelIdentifier,
                             const IdentifierBySequence& sentIdentifiers)
{
    const std::uint16_t* sent =
        SenderIdentifierOfReply(message, length, type, kernelIdentifier, sentIdentifiers);
    if (sent == nullptr)
        return false;
    const std::uint16_t checksum =
        AdjustedChecksum(Load16(message + CHECKSUM_OFFSET), kernelIdentifier, *sent);
    std::memcpy(message + IDENTIFIER_OFFSET, sent, 2);
    std::memcpy(message + CHECKSUM_OFFSET, &checksum, 2);
    return true;
}

bool RestoreEchoReplyIdentifier(std::uint8_t* message, std::size_t length,
                                std::uint16_t kernelIdentifier,
                                const IdentifierBySequence& sentIdentifiers)
{
    const std::uint16_t* sent = SenderIdentifierOfReply(message, length, ECHO_REPLY_TYPE,
                                                        kernelIdentifier, sentIdentifiers);
    if (sent == nullptr)
        return false;
    std::memcpy(message + IDENTIFIER_OFFSET, sent, 2);
    std::memset(message + CHECKSUM_OFFSET, 0, 2);
    const std::uint16_t checksum = InternetChecksum(message, length);
    std::memcpy(message + CHECKSUM_OFFSET, &checksum, 2);
    return true;
}
} // namespace icmp_datagram
