// Probe bytes, the checksum and the reading of received datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <unistd.h>

#include "engine/PING.h"
#include "tests/engine/reply_cases.h"

// The packets these tests build, as a prober holds them.
static CProbeBuilder g_builder;
namespace
{
// The counters as the process starts: read once every static initialiser has run and before
// any test builds a probe.
std::int32_t g_initialId = -1;
std::int32_t g_initialSeq = -1;

class InitialCounters : public ::testing::Environment
{
public:
    void SetUp() override
    {
        g_initialId = g_nextId;
        g_initialSeq = g_nextSeq;
    }
};
const ::testing::Environment* const g_initialCounters =
    ::testing::AddGlobalTestEnvironment(new InitialCounters);

std::uint16_t Field16(const std::uint8_t* bytes, int offset)
{
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::uint32_t Field32(const std::uint8_t* bytes, int offset)
{
    return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
           std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

} // namespace

TEST(ProbeCounters, StartEqualAndWithinTheField)
{
    EXPECT_EQ(g_initialId, g_initialSeq) << "identifier and sequence stay equal";
    EXPECT_GE(g_initialId, 0);
    EXPECT_LE(g_initialId, 0xFFFF);
}

// Another local user can open an ICMP datagram socket bound to any identifier and have the
// probed host send exact echoes of the probes it predicts; a raw socket reads those like our
// own replies. The process id is public, so the start must not follow from it: for one
// process id the starts cover the whole 16-bit field, and the random draw alone decides.
TEST(ProbeCounters, StartIsNotPredictableFromTheProcessId)
{
    constexpr unsigned PROCESS_ID = 4090;
    constexpr int DRAWS = 4096;
    std::vector<bool> seenBlock(256, false); // by the start's high byte
    std::int32_t lowest = 0xFFFF;
    std::int32_t highest = 0;
    for (int i = 0; i < DRAWS; ++i)
    {
        // Spread over every bit of the draw, as a random device gives them.
        const unsigned random = static_cast<unsigned>(i) * 2654435761u;
        const std::int32_t first = FirstProbeCounter(PROCESS_ID, random);
        ASSERT_GE(first, 0);
        ASSERT_LE(first, 0xFFFF);
        seenBlock[static_cast<std::size_t>(first >> 8)] = true;
        lowest = std::min(lowest, first);
        highest = std::max(highest, first);
    }
    EXPECT_EQ(256, std::count(seenBlock.begin(), seenBlock.end(), true))
        << "starts confined to part of the field";
    EXPECT_LT(lowest, 256);
    EXPECT_GT(highest, 0xFFFF - 256);
    for (unsigned random : {0u, 1u, 12345u, 0xFFFFFFFFu})
        EXPECT_EQ(FirstProbeCounter(1, random), FirstProbeCounter(4090, random))
            << "the process id plays no part";
}

TEST(ProbeCounters, WrapAtTheEndOfTheFieldKeepsIdentifierEqualToSequence)
{
    std::atomic<std::int32_t> id{0xFFFF};
    std::atomic<std::int32_t> seq{0xFFFF};
    for (std::uint16_t expected : {0xFFFF, 0x0000, 0x0001})
    {
        EXPECT_EQ(expected, TakeCounter(id));
        EXPECT_EQ(expected, TakeCounter(seq));
    }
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
    CProbeBuilder builder(clock);
    g_nextId = 0x00017005; // only the low 16 bits go on the wire
    g_nextSeq = 0x00017005;

    const std::uint8_t* probe = builder.BuildProbe(kind.small);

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
    const std::uint8_t* probe = g_builder.BuildProbe(false);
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
    EXPECT_EQ(65535, Field16(g_builder.BuildProbe(true), 4));
    const std::uint8_t* probe = g_builder.BuildProbe(false);
    EXPECT_EQ(0, Field16(probe, 4));
    EXPECT_EQ(0, Field16(probe, 6));
    EXPECT_EQ(65537, g_nextId) << "the counters go on past the 16-bit field";
    EXPECT_EQ(1, Field16(g_builder.BuildProbe(true), 6));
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
constexpr size_t IP = 20; // where the ICMP message starts in a datagram without options

std::uint16_t WireChecksum(const Bytes& icmp)
{
    return Checksum(icmp.data(), static_cast<int>(icmp.size()));
}

Bytes WithChecksum(Bytes icmp)
{
    icmp[2] = icmp[3] = 0;
    const std::uint16_t sum = WireChecksum(icmp);
    std::memcpy(&icmp[2], &sum, 2);
    return icmp;
}

// An echo message for identifier 0x0102, sequence 0x0304, timestamp 0xA1B2C3D4 and the data
// pattern, with its checksum.
Bytes EchoIcmp(std::uint8_t type = 0, std::uint16_t id = 0x0102, std::uint16_t seq = 0x0304,
               int dataBytes = SMALL_DATA_BYTES)
{
    return WithChecksum(EchoMessage(type, id, seq, dataBytes));
}

const Bytes SMALL_PROBE = EchoIcmp(8);
const Bytes LARGE_PROBE = EchoIcmp(8, 0x0102, 0x0304, LARGE_DATA_BYTES);

// A change made by the sender: the ICMP checksum is right for the new bytes.
Bytes EditedAndSummed(const Bytes& datagram, size_t offset, std::uint8_t value)
{
    const Bytes icmp =
        WithChecksum(Edited(Bytes(datagram.begin() + IP, datagram.end()), offset - IP, value));
    Bytes result(datagram.begin(), datagram.begin() + IP);
    result.insert(result.end(), icmp.begin(), icmp.end());
    return result;
}

std::vector<ParseCase> ParseCases()
{
    const Bytes& small = SMALL_PROBE;
    const Bytes& large = LARGE_PROBE;
    const Bytes reply = WithIpv4Header(EchoIcmp(), 57);
    const Bytes largeReply = WithIpv4Header(EchoIcmp(0, 0x0102, 0x0304, LARGE_DATA_BYTES), 57);
    const std::uint32_t stamp = 0xA1B2C3D4;
    Bytes padded = reply;
    padded.push_back(0);
    return {
        {"our_reply", small, reply, ReplyVerdict::Ours, 57, stamp},
        {"our_large_reply", large, largeReply, ReplyVerdict::Ours, 57, stamp},
        {"header_with_options", small, WithIpv4Header(EchoIcmp(), 33, 8), ReplyVerdict::Ours, 33,
         stamp},
        {"shorter_than_a_header", small, Cut(reply, 19), ReplyVerdict::TooShort, 0, 0},
        {"echo_cut_before_timestamp_end", small, Cut(reply, 32), ReplyVerdict::TooShort, 57, 0},
        {"not_ipv4", small, Edited(reply, 0, 0x65), ReplyVerdict::NotIpv4, 57, 0},
        {"header_length_below_20", small, Edited(reply, 0, 0x44), ReplyVerdict::BadHeaderLength, 57,
         0},
        {"header_length_past_the_end", small, Edited(reply, 0, 0x4F), ReplyVerdict::TooShort, 57,
         0},
        {"not_icmp", small, Edited(reply, 9, 17), ReplyVerdict::NotIcmp, 57, 0},
        {"our_own_request", small, WithIpv4Header(EchoIcmp(8), 64), ReplyVerdict::NotEchoReply, 64,
         stamp},
        {"router_report", small, WithIpv4Header(WithChecksum(Edited(EchoIcmp(11), 4, 0)), 250),
         ReplyVerdict::NotEchoReply, 250, stamp},
        {"code_5", small, EditedAndSummed(reply, IP + 1, 5), ReplyVerdict::BadCode, 57, stamp},
        // Cut to its first 13 echo bytes: everything a reply needs to be timed.
        {"cut_to_13_echo_bytes", small, Cut(reply, IP + 13), ReplyVerdict::WrongLength, 57, stamp},
        {"large_reply_cut_to_45_echo_bytes", large, Cut(largeReply, IP + 45),
         ReplyVerdict::WrongLength, 57, stamp},
        {"small_reply_to_a_large_probe", large, reply, ReplyVerdict::WrongLength, 57, stamp},
        {"padded_by_a_byte", small, padded, ReplyVerdict::WrongLength, 57, stamp},
        {"wrong_checksum", small, Edited(reply, IP + 2, reply[IP + 2] ^ 0x40),
         ReplyVerdict::BadChecksum, 57, stamp},
        {"damaged_data_byte", small, Edited(reply, IP + 20, 0x99), ReplyVerdict::BadChecksum, 57,
         stamp},
        {"cut_and_damaged_is_wrong_length_first", small,
         Cut(Edited(reply, IP + 2, reply[IP + 2] ^ 0x40), IP + 13), ReplyVerdict::WrongLength, 57,
         stamp},
        {"foreign_identifier", small, WithIpv4Header(EchoIcmp(0, 0x0103), 57),
         ReplyVerdict::ForeignIdentifier, 57, stamp},
        {"foreign_and_damaged_is_bad_checksum_first", small,
         Edited(WithIpv4Header(EchoIcmp(0, 0x0103), 57), IP + 2, 0), ReplyVerdict::BadChecksum, 57,
         stamp},
        {"earlier_sequence", small, WithIpv4Header(EchoIcmp(0, 0x0102, 0x0303), 57),
         ReplyVerdict::WrongSequence, 57, stamp},
        {"changed_timestamp", small, EditedAndSummed(reply, IP + 9, 0x00),
         ReplyVerdict::ChangedContent, 57, 0xA1B2C300},
        {"changed_zero_byte", small, EditedAndSummed(reply, IP + 8, 0x01),
         ReplyVerdict::ChangedContent, 57, stamp},
        {"changed_last_data_byte", small, EditedAndSummed(reply, reply.size() - 1, 0x00),
         ReplyVerdict::ChangedContent, 57, stamp},
    };
}

} // namespace

// The IPv6 cases are instantiated in ipv6_packet_test.cpp.
TEST_P(ParseReplyCases, VerdictTtlAndTimestamp)
{
    const ParseCase& c = GetParam();
    // IPv6 probes leave their checksum to the kernel.
    if (c.family == AF_INET)
    {
        ASSERT_EQ(0, WireChecksum(c.probe)) << "the probe is as sent";
    }
    const auto parse = c.family == AF_INET6 ? ParseReply6 : ParseReply;
    const ParsedReply parsed = parse(c.datagram.data(), static_cast<int>(c.datagram.size()),
                                     c.probe.data(), static_cast<int>(c.probe.size()));
    EXPECT_EQ(c.verdict, parsed.verdict);
    EXPECT_EQ(c.ttl, parsed.ttl);
    EXPECT_EQ(c.timestamp, parsed.timestamp);
}

INSTANTIATE_TEST_SUITE_P(Datagrams, ParseReplyCases, ::testing::ValuesIn(ParseCases()),
                         CaseName<ParseCase>);
