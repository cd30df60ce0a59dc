// An ICMP error that an ICMP datagram socket's error queue reported, written as a raw socket
// reads it (platform/icmp_datagram, icmp6_datagram): the probe parser must read the same
// error, naming the request by the identifier we wrote, not the kernel's.
#include <arpa/inet.h>
#include <cstring>

#include <gtest/gtest.h>

#include "engine/PING.h"
#include "platform/checksum.h"
#include "platform/icmp6_datagram.h"
#include "platform/icmp_datagram.h"
#include "tests/support/case_name.h"

namespace
{
using case_printing::operator<<;
using Bytes = std::vector<std::uint8_t>;

// The kernel numbered our request 0x9C40; we wrote 0x1234 into it, with sequence 0x0304 (as the
// bytes stand in the packet).
constexpr std::uint16_t KERNEL_IDENTIFIER = 0x9C40;
constexpr std::uint16_t OUR_IDENTIFIER = 0x1234;
constexpr std::uint16_t SEQUENCE = 0x0304;
constexpr std::uint8_t ERROR_TTL = 61;

struct QueuedErrorCase
{
    const char* name;
    int family;
    std::uint8_t requestType;
    std::uint8_t errorType; // administratively prohibited, in the family's numbering
    std::uint8_t errorCode;
    std::size_t ipHeaderBytes;
};

// The echo request as the kernel sent it: its identifier, a checksum over it, data behind.
Bytes KernelRequest(std::uint8_t type)
{
    Bytes request = {type, 0, 0, 0, 0, 0, 0, 0, 'p', 'r', 'o', 'b', 'e'};
    std::memcpy(&request[4], &KERNEL_IDENTIFIER, 2);
    std::memcpy(&request[6], &SEQUENCE, 2);
    const std::uint16_t checksum = InternetChecksum(request.data(), request.size());
    std::memcpy(&request[2], &checksum, 2);
    return request;
}

// Writes the error as the socket layer hands it over, into a raw socket's receive buffer.
Bytes RawRead(const QueuedErrorCase& c, const Bytes& quote)
{
    const icmp_datagram::QueuedError error{c.errorType, c.errorCode, quote.data(), quote.size()};
    Bytes buffer(321);
    std::size_t length = 0;
    if (c.family == AF_INET)
    {
        icmp_datagram::HeaderFields fields;
        fields.ttl = ERROR_TTL;
        inet_pton(AF_INET, "198.18.0.2", &fields.sourceAddress);
        std::uint32_t destination = 0;
        inet_pton(AF_INET, "198.18.0.2", &destination);
        length = icmp_datagram::WriteErrorWithIpv4Header(error, destination, fields, buffer.data(),
                                                         buffer.size());
    }
    else
    {
        icmp6_datagram::HeaderFields fields;
        fields.hopLimit = ERROR_TTL;
        inet_pton(AF_INET6, "2001:db8::2", fields.sourceAddress);
        std::uint8_t destination[16];
        inet_pton(AF_INET6, "2001:db8::2", destination);
        length = icmp6_datagram::WriteErrorWithIpv6Header(error, destination, fields, buffer.data(),
                                                          buffer.size());
    }
    buffer.resize(length);
    return buffer;
}

class QueuedErrorTable : public ::testing::TestWithParam<QueuedErrorCase>
{
};

TEST_P(QueuedErrorTable, ReadsAsTheRawSocketsErrorWithOurIdentifier)
{
    const QueuedErrorCase& c = GetParam();
    Bytes quote = KernelRequest(c.requestType);
    const icmp_datagram::IdentifierBySequence sent{{SEQUENCE, OUR_IDENTIFIER}};
    ASSERT_TRUE(icmp_datagram::RestoreSenderIdentifier(
        quote.data(), quote.size(), c.requestType, KERNEL_IDENTIFIER, sent));
    EXPECT_EQ(InternetChecksum(quote.data(), quote.size()), 0) << "the quoted checksum holds";

    const Bytes datagram = RawRead(c, quote);
    // IP header, the error's 8 bytes, the quoted datagram's IP header and its echo.
    ASSERT_EQ(datagram.size(), 2 * c.ipHeaderBytes + 8 + quote.size());
    QuotedError error;
    ASSERT_TRUE(
        ParseQuotedError(datagram.data(), static_cast<int>(datagram.size()), c.family, &error));
    EXPECT_EQ(error.type, c.errorType);
    EXPECT_EQ(error.code, c.errorCode);
    EXPECT_EQ(error.identifier, OUR_IDENTIFIER);
    EXPECT_EQ(error.sequence, SEQUENCE);
    EXPECT_EQ(error.ttl, ERROR_TTL);
    if (c.family == AF_INET)
    {
        // Both IPv4 headers and the ICMP message carry checksums that hold, as on the wire.
        EXPECT_EQ(InternetChecksum(datagram.data(), 20), 0);
        EXPECT_EQ(InternetChecksum(datagram.data() + 20, datagram.size() - 20), 0);
        EXPECT_EQ(InternetChecksum(datagram.data() + 28, 20), 0);
    }
}

// Only a request of ours, by the kernel's identifier and a sequence we sent, is changed.
TEST_P(QueuedErrorTable, AQuoteOfAnotherRequestStaysAsItCame)
{
    const QueuedErrorCase& c = GetParam();
    const icmp_datagram::IdentifierBySequence sent{{SEQUENCE + 1, OUR_IDENTIFIER}};
    Bytes quote = KernelRequest(c.requestType);
    const Bytes before = quote;
    EXPECT_FALSE(icmp_datagram::RestoreSenderIdentifier(
        quote.data(), quote.size(), c.requestType, KERNEL_IDENTIFIER, sent));
    EXPECT_FALSE(icmp_datagram::RestoreSenderIdentifier(quote.data(), quote.size(),
                                                               c.requestType, KERNEL_IDENTIFIER + 1,
                                                               {{SEQUENCE, OUR_IDENTIFIER}}));
    EXPECT_EQ(quote, before);
}

INSTANTIATE_TEST_SUITE_P(Families, QueuedErrorTable,
                         ::testing::Values(QueuedErrorCase{"Ipv4", AF_INET, 8, 3, 13, 20},
                                           QueuedErrorCase{"Ipv6", AF_INET6, 128, 1, 1, 40}),
                         CaseName<QueuedErrorCase>);
} // namespace
