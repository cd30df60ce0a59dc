// Probe bytes, the checksum and the reading of received datagrams.
#include <gtest/gtest.h>

#include "engine/PING.h"
#include "tests/support/scripted_network.h"

namespace
{
// Read before any test builds a probe: the counters as the process starts.
const std::int32_t g_initialId = g_nextId;
const std::int32_t g_initialSeq = g_nextSeq;

std::uint16_t Field16(const std::uint8_t* bytes, int offset)
{
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::uint32_t Field32(const std::uint8_t* bytes, int offset)
{
    return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
           std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

// The data pattern as a plain list: byte j is (j + 32) mod 256.
Bytes ExpectedData(int length)
{
    Bytes data;
    for (int first = 0x20; static_cast<int>(data.size()) < length; first = 0)
        for (int value = first; value <= 0xFF && static_cast<int>(data.size()) < length; ++value)
            data.push_back(static_cast<std::uint8_t>(value));
    return data;
}
} // namespace

TEST(ProbeCounters, StartAtOneForTheFirstProbeOfTheProcess)
{
    EXPECT_EQ(1, g_initialId);
    EXPECT_EQ(1, g_initialSeq);
}

struct ProbeKindCase
{
    bool small;
    int packetBytes;
    int dataBytes;
};

void PrintTo(const ProbeKindCase& c, std::ostream* os)
{
    *os << (c.small ? "small" : "large");
}

class ProbeBytes : public ::testing::TestWithParam<ProbeKindCase>
{
};

TEST_P(ProbeBytes, LayoutFieldsAndDataPattern)
{
    const ProbeKindCase kind = GetParam();
    CScriptedNetwork clock;
    clock.now = 0x12345678;
    g_nextId = 0x00017005; // only the low 16 bits go on the wire
    g_nextSeq = 0x00017005;

    const std::uint8_t* probe = BuildProbe(kind.small);

    EXPECT_EQ(kind.packetBytes, ProbePacketBytes(kind.small));
    EXPECT_EQ(kind.packetBytes + 276, ReceiveBufferBytes(kind.small));
    EXPECT_EQ(8, probe[0]);
    EXPECT_EQ(0, probe[1]);
    EXPECT_EQ(0x7005, Field16(probe, 4)) << "identifier, little-endian";
    EXPECT_EQ(0x7005, Field16(probe, 6)) << "sequence, little-endian";
    EXPECT_EQ(0, probe[8]) << "zero byte between header and timestamp";
    EXPECT_EQ(0x12345678u, Field32(probe, 9)) << "tick count at offset 9, little-endian";
    EXPECT_EQ(ExpectedData(kind.dataBytes), Bytes(probe + 13, probe + kind.packetBytes));
    EXPECT_EQ(0, Checksum(probe, kind.packetBytes)) << "checksum over the finished probe";
    EXPECT_EQ(0x00017006, g_nextId);
    EXPECT_EQ(0x00017006, g_nextSeq);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ProbeBytes,
                         ::testing::Values(ProbeKindCase{true, 45, 32},
                                           ProbeKindCase{false, 1045, 1032}));

TEST(ProbeBytes, LargeDataRunsThroughTheByteValuesFourTimes)
{
    const Bytes data = ExpectedData(1032);
    const std::uint8_t* probe = BuildProbe(false);
    EXPECT_EQ(0x20, probe[13]);
    EXPECT_EQ(0xFF, probe[13 + 223]);
    EXPECT_EQ(0x00, probe[13 + 224]);
    EXPECT_EQ(0x27, probe[1044]);
    EXPECT_EQ(data, Bytes(probe + 13, probe + 1045));
}

TEST(ProbeCounters, IdentifierAndSequenceWrapToZeroAfter65535)
{
    g_nextId = 65535;
    g_nextSeq = 65535;
    EXPECT_EQ(65535, Field16(BuildProbe(true), 4));
    const std::uint8_t* probe = BuildProbe(false);
    EXPECT_EQ(0, Field16(probe, 4));
    EXPECT_EQ(0, Field16(probe, 6));
    EXPECT_EQ(65537, g_nextId) << "the counters go on past the 16-bit field";
    EXPECT_EQ(1, Field16(BuildProbe(true), 6));
}

TEST(Checksum, MatchesTheInternetChecksumOnTheWire)
{
    // Example from RFC 1071: the one's complement sum of these words is 0xddf2, so the
    // checksum on the wire is the bytes 0x22 0x0d.
    const std::uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    const std::uint16_t sum = Checksum(words, sizeof words);
    const std::uint8_t* wire = reinterpret_cast<const std::uint8_t*>(&sum);
    EXPECT_EQ(0x22, wire[0]);
    EXPECT_EQ(0x0d, wire[1]);
}

TEST(Checksum, OddLastByteCountsAsLowByteOfAWord)
{
    const std::uint8_t odd[] = {0x10, 0x20, 0x07};
    const std::uint8_t padded[] = {0x10, 0x20, 0x07, 0x00};
    EXPECT_EQ(Checksum(padded, 4), Checksum(odd, 3));
    EXPECT_NE(Checksum(odd, 3), Checksum(odd, 2)) << "the last byte is not ignored";
    EXPECT_EQ(0xFFFF, Checksum(odd, 0));
}

namespace
{
struct ParseCase
{
    const char* name;
    Bytes datagram;
    ReplyVerdict verdict;
    std::uint8_t ttl;
    std::uint32_t timestamp;
};

// An echo reply to probe 0x0102/0x0304 whose timestamp is 0xA1B2C3D4.
Bytes EchoIcmp(std::uint8_t type = 0, std::uint16_t id = 0x0102, std::uint16_t seq = 0x0304)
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
    for (int j = 0; j < 32; ++j)
        icmp.push_back(static_cast<std::uint8_t>(j + 32));
    return icmp;
}

Bytes Edited(Bytes bytes, size_t offset, std::uint8_t value)
{
    bytes[offset] = value;
    return bytes;
}

Bytes Cut(Bytes bytes, size_t length)
{
    bytes.resize(length);
    return bytes;
}

std::vector<ParseCase> ParseCases()
{
    const Bytes reply = WithIpv4Header(EchoIcmp(), 57);
    return {
        {"our_reply", reply, ReplyVerdict::Ours, 57, 0xA1B2C3D4},
        {"header_with_options", WithIpv4Header(EchoIcmp(), 33, 8), ReplyVerdict::Ours, 33,
         0xA1B2C3D4},
        {"shorter_than_a_header", Cut(reply, 19), ReplyVerdict::TooShort, 0, 0},
        {"echo_cut_before_timestamp_end", Cut(reply, 32), ReplyVerdict::TooShort, 57, 0},
        {"echo_just_long_enough", Cut(reply, 33), ReplyVerdict::Ours, 57, 0xA1B2C3D4},
        {"not_ipv4", Edited(reply, 0, 0x65), ReplyVerdict::NotIpv4, 57, 0},
        {"header_length_below_20", Edited(reply, 0, 0x44), ReplyVerdict::BadHeaderLength, 57, 0},
        {"header_length_past_the_end", Edited(reply, 0, 0x4F), ReplyVerdict::TooShort, 57, 0},
        {"not_icmp", Edited(reply, 9, 17), ReplyVerdict::NotIcmp, 57, 0},
        {"our_own_request", WithIpv4Header(EchoIcmp(8), 64), ReplyVerdict::NotEchoReply, 64,
         0xA1B2C3D4},
        {"router_report", WithIpv4Header(Edited(EchoIcmp(11), 4, 0), 250),
         ReplyVerdict::NotEchoReply, 250, 0xA1B2C3D4},
        {"foreign_identifier", WithIpv4Header(EchoIcmp(0, 0x0103), 57),
         ReplyVerdict::ForeignIdentifier, 57, 0xA1B2C3D4},
        {"earlier_sequence", WithIpv4Header(EchoIcmp(0, 0x0102, 0x0303), 57),
         ReplyVerdict::WrongSequence, 57, 0xA1B2C3D4},
    };
}

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class ParseReplyCases : public ::testing::TestWithParam<ParseCase>
{
};
} // namespace

TEST_P(ParseReplyCases, VerdictTtlAndTimestamp)
{
    const ParseCase& c = GetParam();
    const ParsedReply parsed =
        ParseReply(c.datagram.data(), static_cast<int>(c.datagram.size()), 0x0102, 0x0304);
    EXPECT_EQ(c.verdict, parsed.verdict);
    EXPECT_EQ(c.ttl, parsed.ttl);
    EXPECT_EQ(c.timestamp, parsed.timestamp);
}

INSTANTIATE_TEST_SUITE_P(Datagrams, ParseReplyCases, ::testing::ValuesIn(ParseCases()),
                         [](const ::testing::TestParamInfo<ParseCase>& info)
                         { return std::string(info.param.name); });
