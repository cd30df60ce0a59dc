// ICMPv6 probes, the reading of ICMPv6 replies, and the bytes the socket layer writes around
// what an ICMPv6 socket hands over.
#include <arpa/inet.h>
#include <cstring>

#include <gtest/gtest.h>

#include "engine/PING.h"
#include "platform/icmp6_datagram.h"
#include "tests/engine/reply_cases.h"
#include "tests/support/reference_checksum.h"

// The packets these tests build, as a prober holds them.
namespace
{
constexpr int IPV6_HEADER_BYTES = 40;

// An ICMPv6 echo message for probe 0x0102/0x0304 (EchoMessage). The checksum field holds
// bytes that sum to nothing: the kernel checks it, not us.
Bytes Echo6(std::uint8_t type = 129, std::uint16_t id = 0x0102, std::uint16_t seq = 0x0304,
            int dataBytes = SMALL_DATA_BYTES)
{
    Bytes icmp = EchoMessage(type, id, seq, dataBytes);
    icmp[2] = 0x5A;
    icmp[3] = 0xA5;
    return icmp;
}

// The echo request as BuildProbe6 makes it: type 128, the checksum left to the kernel.
Bytes Probe6(int dataBytes)
{
    Bytes probe = Echo6(128, 0x0102, 0x0304, dataBytes);
    probe[2] = probe[3] = 0;
    return probe;
}

in6_addr Ipv6(const char* text)
{
    in6_addr address{};
    inet_pton(AF_INET6, text, &address);
    return address;
}

// The datagram as the socket layer presents it: its IPv6 header, then message.
Bytes WithIpv6Header(const Bytes& message, std::uint8_t hopLimit)
{
    icmp6_datagram::HeaderFields fields;
    fields.hopLimit = hopLimit;
    const in6_addr source = Ipv6("2001:db8::2");
    std::memcpy(fields.sourceAddress, &source, 16);
    Bytes datagram(IPV6_HEADER_BYTES + message.size());
    icmp6_datagram::WriteWithIpv6Header(message.data(), message.size(), fields, datagram.data(),
                                        datagram.size());
    return datagram;
}

std::vector<ParseCase> Parse6Cases()
{
    const Bytes small = Probe6(SMALL_DATA_BYTES);
    const Bytes large = Probe6(LARGE_DATA_BYTES);
    const Bytes reply = WithIpv6Header(Echo6(), 61);
    const Bytes largeReply = WithIpv6Header(Echo6(129, 0x0102, 0x0304, LARGE_DATA_BYTES), 61);
    Bytes paddedEcho = Echo6();
    paddedEcho.push_back(0);
    constexpr std::uint32_t STAMP = 0xA1B2C3D4;
    constexpr size_t IP = IPV6_HEADER_BYTES;
    return {
        {"our_reply", small, reply, ReplyVerdict::Ours, 61, STAMP},
        {"our_large_reply", large, largeReply, ReplyVerdict::Ours, 61, STAMP},
        {"checksum_field_not_summed_here", small, Edited(reply, IP + 2, 0), ReplyVerdict::Ours, 61,
         STAMP},
        {"shorter_than_a_header", small, Cut(reply, 39), ReplyVerdict::TooShort, 0, 0},
        {"header_only", small, Cut(reply, 40), ReplyVerdict::TooShort, 61, 0},
        {"echo_cut_before_timestamp_end", small, Cut(reply, 52), ReplyVerdict::TooShort, 61, 0},
        {"cut_to_13_echo_bytes", small, Cut(reply, 53), ReplyVerdict::WrongLength, 61, STAMP},
        {"large_reply_cut_to_45_echo_bytes", large, Cut(largeReply, IP + 45),
         ReplyVerdict::WrongLength, 61, STAMP},
        {"small_reply_to_a_large_probe", large, reply, ReplyVerdict::WrongLength, 61, STAMP},
        {"padded_by_a_byte", small, WithIpv6Header(paddedEcho, 61), ReplyVerdict::WrongLength, 61,
         STAMP},
        {"version_not_6", small, Edited(reply, 0, 0x45), ReplyVerdict::NotIpv6, 61, 0},
        {"not_icmpv6", small, Edited(reply, 6, 17), ReplyVerdict::NotIcmp, 61, 0},
        {"icmpv4_reply_type", small, WithIpv6Header(Echo6(0), 61), ReplyVerdict::NotEchoReply, 61,
         STAMP},
        {"our_own_request", small, WithIpv6Header(Echo6(128), 64), ReplyVerdict::NotEchoReply, 64,
         STAMP},
        {"neighbour_solicitation", small, WithIpv6Header(Echo6(135, 0, 0), 255),
         ReplyVerdict::NotEchoReply, 255, STAMP},
        {"router_advertisement", small, WithIpv6Header(Echo6(134, 0, 0), 255),
         ReplyVerdict::NotEchoReply, 255, STAMP},
        {"destination_unreachable", small, WithIpv6Header(Echo6(1, 0, 0), 63),
         ReplyVerdict::NotEchoReply, 63, STAMP},
        {"code_5", small, Edited(reply, IP + 1, 5), ReplyVerdict::BadCode, 61, STAMP},
        {"foreign_identifier", small, WithIpv6Header(Echo6(129, 0x0103), 61),
         ReplyVerdict::ForeignIdentifier, 61, STAMP},
        {"earlier_sequence", small, WithIpv6Header(Echo6(129, 0x0102, 0x0303), 61),
         ReplyVerdict::WrongSequence, 61, STAMP},
        {"changed_timestamp", small, Edited(reply, IP + 9, 0x00), ReplyVerdict::ChangedContent, 61,
         0xA1B2C300},
        {"changed_zero_byte", small, Edited(reply, IP + 8, 0x01), ReplyVerdict::ChangedContent, 61,
         STAMP},
        {"changed_last_data_byte", small, Edited(reply, reply.size() - 1, 0x00),
         ReplyVerdict::ChangedContent, 61, STAMP},
    };
}

// The ICMPv6 checksum the textbook way: the pseudo header (source, destination, length,
// next header) and the message, on big-endian words. 0 over a message whose field is right.
unsigned Icmpv6ChecksumRemainder(const in6_addr& source, const in6_addr& destination,
                                 const Bytes& message)
{
    Bytes summed(source.s6_addr, source.s6_addr + 16);
    summed.insert(summed.end(), destination.s6_addr, destination.s6_addr + 16);
    const std::uint32_t length = static_cast<std::uint32_t>(message.size());
    summed.insert(summed.end(), {std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                 std::uint8_t(length >> 8), std::uint8_t(length), 0, 0, 0, 58});
    summed.insert(summed.end(), message.begin(), message.end());
    return ~ReferenceOnesComplementSum(summed.data(), summed.size()) & 0xFFFF;
}

// Writes the right checksum into message for the two addresses.
void SetIcmpv6Checksum(const in6_addr& source, const in6_addr& destination, Bytes* message)
{
    (*message)[2] = 0;
    (*message)[3] = 0;
    const unsigned checksum = Icmpv6ChecksumRemainder(source, destination, *message);
    (*message)[2] = static_cast<std::uint8_t>(checksum >> 8);
    (*message)[3] = static_cast<std::uint8_t>(checksum);
}
} // namespace

// The test itself is in packet_test.cpp, beside the IPv4 cases.
INSTANTIATE_TEST_SUITE_P(Ipv6Datagrams, ParseReplyCases,
                         ::testing::ValuesIn(ForFamily(AF_INET6, Parse6Cases())),
                         CaseName<ParseCase>);

class Probe6Bytes : public ::testing::TestWithParam<bool>
{
};

// The IPv6 probe differs from the IPv4 one only where ICMPv6 wants it to: the type and the
// checksum the kernel computes.
TEST_P(Probe6Bytes, SameProbeWithIcmpv6TypeAndKernelChecksum)
{
    const bool small = GetParam();
    CScriptedNetwork clock;
    CProbeBuilder builder(clock);
    const std::int32_t id = g_nextId;
    const std::uint8_t* probe6 = builder.BuildProbe6(small);
    const std::uint8_t* probe = builder.LastProbe(small);
    const int length = ProbePacketBytes(small);

    EXPECT_EQ(id + 1, g_nextId);
    EXPECT_EQ(128, probe6[0]);
    EXPECT_EQ(0, probe6[1]);
    EXPECT_EQ(0, probe6[2]);
    EXPECT_EQ(0, probe6[3]);
    EXPECT_EQ(8, probe[0]);
    EXPECT_EQ(static_cast<std::uint16_t>(id), probe6[4] | probe6[5] << 8);
    EXPECT_EQ(0, std::memcmp(probe6 + 4, probe + 4, static_cast<size_t>(length - 4)));
    EXPECT_EQ(0x20, probe6[13]);
    EXPECT_EQ(small ? 0x3F : 0x27, probe6[length - 1]);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Probe6Bytes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return std::string(info.param ? "small" : "large"); });

TEST(Ipv6HeaderWriter, VersionLengthNextHeaderHopLimitAndSource)
{
    const Bytes message = Echo6();
    const Bytes datagram = WithIpv6Header(message, 17);
    ASSERT_EQ(size_t(IPV6_HEADER_BYTES) + message.size(), datagram.size());
    EXPECT_EQ(0x60, datagram[0]);
    EXPECT_EQ(0, datagram[1] | datagram[2] | datagram[3]);
    EXPECT_EQ(message.size(), size_t(datagram[4] << 8 | datagram[5]));
    EXPECT_EQ(58, datagram[6]);
    EXPECT_EQ(17, datagram[7]);
    const in6_addr source = Ipv6("2001:db8::2");
    EXPECT_EQ(0, std::memcmp(&datagram[8], &source, 16));
    EXPECT_EQ(Bytes(16, 0), Bytes(datagram.begin() + 24, datagram.begin() + 40));
    EXPECT_EQ(message, Bytes(datagram.begin() + IPV6_HEADER_BYTES, datagram.end()));
}

TEST(Ipv6HeaderWriter, ShortBufferKeepsWhatFitsAndTellsTheWholeLength)
{
    const Bytes message = Echo6();
    Bytes buffer(50, 0xEE);
    const size_t whole = icmp6_datagram::WriteWithIpv6Header(
        message.data(), message.size(), icmp6_datagram::HeaderFields{}, buffer.data(), 45);
    EXPECT_EQ(size_t(IPV6_HEADER_BYTES) + message.size(), whole);
    EXPECT_EQ(Bytes(message.begin(), message.begin() + 5),
              Bytes(buffer.begin() + IPV6_HEADER_BYTES, buffer.begin() + 45));
    EXPECT_EQ(Bytes(5, 0xEE), Bytes(buffer.begin() + 45, buffer.end()));
}

struct RestoreCase
{
    const char* name;
    std::uint8_t type;
    std::uint16_t identifier; // what the reply carries
    std::uint16_t sequence;
    std::uint16_t sentIdentifier; // what our request carried
    bool restored;
};

void PrintTo(const RestoreCase& c, std::ostream* os)
{
    *os << c.name;
}

class RestoreIdentifier6 : public ::testing::TestWithParam<RestoreCase>
{
};

// A datagram socket's kernel numbers our requests 0x9C40; we wrote sentIdentifier for sequence
// 0x0304.
TEST_P(RestoreIdentifier6, OursGetsOurIdentifierWithAChecksumThatStillHolds)
{
    const RestoreCase& c = GetParam();
    constexpr std::uint16_t KERNEL_IDENTIFIER = 0x9C40;
    const icmp_datagram::IdentifierBySequence sent{{0x0304, c.sentIdentifier}};
    const in6_addr source = Ipv6("2001:db8::2");
    const in6_addr destination = Ipv6("2001:db8::1");
    Bytes message = Echo6(c.type, c.identifier, c.sequence);
    SetIcmpv6Checksum(source, destination, &message);
    const Bytes before = message;

    EXPECT_EQ(c.restored, icmp6_datagram::RestoreEchoReplyIdentifier(message.data(), message.size(),
                                                                     KERNEL_IDENTIFIER, sent));
    if (c.restored)
    {
        EXPECT_EQ(std::uint8_t(c.sentIdentifier), message[4]);
        EXPECT_EQ(std::uint8_t(c.sentIdentifier >> 8), message[5]);
        EXPECT_EQ(Bytes(before.begin() + 6, before.end()),
                  Bytes(message.begin() + 6, message.end()));
    }
    else
        EXPECT_EQ(before, message);
    EXPECT_EQ(0u, Icmpv6ChecksumRemainder(source, destination, message));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RestoreIdentifier6,
    ::testing::Values(RestoreCase{"our_reply", 129, 0x9C40, 0x0304, 0x0102, true},
                      RestoreCase{"we_wrote_all_ones", 129, 0x9C40, 0x0304, 0xFFFF, true},
                      RestoreCase{"we_wrote_zero", 129, 0x9C40, 0x0304, 0x0000, true},
                      RestoreCase{"another_socket", 129, 0x9C41, 0x0304, 0x0102, false},
                      RestoreCase{"sequence_never_sent", 129, 0x9C40, 0x0305, 0x0102, false},
                      RestoreCase{"echo_request", 128, 0x9C40, 0x0304, 0x0102, false},
                      RestoreCase{"icmpv4_reply_type", 0, 0x9C40, 0x0304, 0x0102, false}),
    CaseName<RestoreCase>);
