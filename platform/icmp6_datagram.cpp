#include "platform/icmp6_datagram.h"

#include <array>
#include <cstring>
#include <vector>

namespace icmp6_datagram
{
namespace
{
using Ipv6Header = std::array<std::uint8_t, IPV6_HEADER.length>;

Ipv6Header MakeIpv6Header(std::size_t payloadLength, const HeaderFields& fields)
{
    Ipv6Header header{};
    header[0] = static_cast<std::uint8_t>(IPV6_HEADER.version << 4);
    icmp_datagram::StoreLengthField(&header[IPV6_HEADER.lengthOffset], payloadLength);
    header[IPV6_HEADER.protocolOffset] = IPV6_HEADER.icmpProtocol;
    header[IPV6_HEADER.hopLimitOffset] = fields.hopLimit;
    std::memcpy(&header[IPV6_HEADER.sourceOffset], fields.sourceAddress, 16);
    std::memcpy(&header[IPV6_HEADER.destinationOffset], fields.destinationAddress, 16);
    return header;
}
} // namespace

std::size_t WriteWithIpv6Header(const std::uint8_t* message, std::size_t messageLength,
                                const HeaderFields& fields, std::uint8_t* buffer,
                                std::size_t bufferSize)
{
    const Ipv6Header header = MakeIpv6Header(messageLength, fields);
    return icmp_datagram::WriteDatagram(header.data(), header.size(), message, messageLength,
                                        buffer, bufferSize);
}

std::size_t WriteErrorWithIpv6Header(const icmp_datagram::QueuedError& error,
                                     const std::uint8_t* quotedDestination,
                                     const HeaderFields& fields, std::uint8_t* buffer,
                                     std::size_t bufferSize)
{
    HeaderFields quoted;
    std::memcpy(quoted.destinationAddress, quotedDestination, 16);
    const Ipv6Header quotedHeader = MakeIpv6Header(error.quoteLength, quoted);
    // The checksum stays 0: it covers our own address, which an unbound socket does not know.
    const std::vector<std::uint8_t> message =
        icmp_datagram::ErrorMessage(error, quotedHeader.data(), quotedHeader.size());
    return WriteWithIpv6Header(message.data(), message.size(), fields, buffer, bufferSize);
}

bool ReadEchoRequestKey(const std::uint8_t* packet, std::size_t length, icmp_datagram::EchoKey* key)
{
    return icmp_datagram::ReadEchoKey(packet, length, IPV6_HEADER.echoRequestType, key);
}

bool RestoreEchoReplyIdentifier(std::uint8_t* message, std::size_t length,
                                std::uint16_t kernelIdentifier,
                                const icmp_datagram::IdentifierBySequence& sentIdentifiers)
{
    return icmp_datagram::RestoreSenderIdentifier(message, length, IPV6_HEADER.echoReplyType,
                                                  kernelIdentifier, sentIdentifiers);
}
} // namespace icmp6_datagram
