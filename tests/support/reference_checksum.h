// The tests' own Internet checksum: RFC 1071 as the text writes it, on big-endian words.
// Written apart from the product's (platform/checksum.h, which sums words in memory order), so
// that a test which checks the product's checksums does not check them against themselves.
#pragma once

#include <cstddef>
#include <cstdint>

// The one's complement sum of data folded to 16 bits; 0xFFFF over a block whose checksum
// field is right.
inline unsigned ReferenceOnesComplementSum(const std::uint8_t* data, std::size_t length)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; i += 2)
    {
        sum += static_cast<unsigned>(data[i] << 8) | (i + 1 < length ? data[i + 1] : 0u);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}
