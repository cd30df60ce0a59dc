// The Internet checksum (RFC 1071) of the echo requests and replies: the engine's probes, the
// datagram socket layer's rewritten replies, and the test and emulator programs that forge
// ICMP of their own all fold it here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Words are read in host order and the result is meant to be stored back in host order: the
// one's complement sum does not depend on the byte order as long as both agree. A last odd
// byte is the first byte of a word whose second byte is zero.
inline std::uint16_t InternetChecksum(const void* data, std::size_t length)
{
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);
    std::uint64_t sum = 0;
    std::size_t offset = 0;
    for (; offset + 1 < length; offset += 2)
    {
        std::uint16_t word;
        std::memcpy(&word, bytes + offset, sizeof word);
        sum += word;
    }
    if (offset < length)
    {
        const std::uint8_t lastWord[2] = {bytes[offset], 0};
        std::uint16_t word;
        std::memcpy(&word, lastWord, sizeof word);
        sum += word;
    }
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}
