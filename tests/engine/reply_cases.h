// The datagrams the reply parsers are checked with, IPv4 and IPv6: what a case holds, the echo
// message the cases start from and the edits they make to it. One parameterized test reads
// the cases of both families.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/PING.h"
#include "tests/support/case_name.h"
#include "tests/support/scripted_network.h"

// The data pattern as a plain list: byte j is (j + 32) mod 256.
inline Bytes ExpectedData(int length)
{
    Bytes data;
    for (int first = 0x20; static_cast<int>(data.size()) < length; first = 0)
        for (int value = first; value <= 0xFF && static_cast<int>(data.size()) < length; ++value)
            data.push_back(static_cast<std::uint8_t>(value));
    return data;
}

// An echo message of type for identifier id and sequence seq whose timestamp is 0xA1B2C3D4,
// with the data pattern; its checksum field is zero.
inline Bytes EchoMessage(std::uint8_t type, std::uint16_t id, std::uint16_t seq, int dataBytes)
{
    Bytes icmp = {type,
                  0,
                  0,
                  0,
                  std::uint8_t(id),
                  std::uint8_t(id >> 8),
                  std::uint8_t(seq),
                  std::uint8_t(seq >> 8),
                  0,
                  0xD4,
                  0xC3,
                  0xB2,
                  0xA1};
    const Bytes data = ExpectedData(dataBytes);
    icmp.insert(icmp.end(), data.begin(), data.end());
    return icmp;
}

inline Bytes Edited(Bytes bytes, size_t offset, std::uint8_t value)
{
    bytes[offset] = value;
    return bytes;
}

inline Bytes Cut(Bytes bytes, size_t length)
{
    bytes.resize(length);
    return bytes;
}

struct ParseCase
{
    const char* name;
    Bytes probe;
    Bytes datagram;
    ReplyVerdict verdict;
    std::uint8_t ttl; // the hop limit, for IPv6
    std::uint32_t timestamp;
    int family = AF_INET; // whose parser reads the datagram
};

inline void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

// cases, each marked as read by family's parser.
inline std::vector<ParseCase> ForFamily(int family, std::vector<ParseCase> cases)
{
    for (ParseCase& c : cases)
        c.family = family;
    return cases;
}

class ParseReplyCases : public ::testing::TestWithParam<ParseCase>
{
};
