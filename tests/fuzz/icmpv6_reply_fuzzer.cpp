// Feeds arbitrary datagrams to the ICMPv6 reply parser, and arbitrary messages to the code
// that dresses an ICMPv6 socket read up with its IPv6 header and our echo identifier. Besides
// the sanitizers' memory checks it checks what the functions promise.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>

#include "engine/PING.h"
#include "platform/icmp6_datagram.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/reference_checksum.h"

namespace
{
// The one's complement sum of message on big-endian words, with 0 and 0xFFFF as one value.
unsigned OnesComplementSum(const std::uint8_t* data, std::size_t length)
{
    const unsigned sum = ReferenceOnesComplementSum(data, length);
    return sum == 0xFFFF ? 0 : sum;
}

// The echo request a datagram would answer: its message as type 128 with the checksum the
// kernel fills in left zero. Empty when the datagram holds no message past the header.
Bytes ProbeAnsweredBy(const Bytes& datagram)
{
    if (datagram.size() < 40 + 13)
        return {};
    Bytes probe(datagram.begin() + 40, datagram.end());
    probe[0] = 128;
    probe[2] = probe[3] = 0;
    return probe;
}

void CheckParser(FuzzedDataProvider& input, const Bytes& datagram)
{
    // Half of the inputs are checked against the probe the datagram would answer, so that the
    // checks past the identifier and the sequence number are reached; the others against a
    // probe of our own.
    Bytes probe;
    if (input.ConsumeBool())
        probe = ProbeAnsweredBy(datagram);
    if (probe.empty())
    {
        g_nextId = input.ConsumeIntegral<std::uint16_t>();
        g_nextSeq = input.ConsumeIntegral<std::uint16_t>();
        const bool small = input.ConsumeBool();
        static CProbeBuilder builder;
        const std::uint8_t* built = builder.BuildProbe6(small);
        probe.assign(built, built + ProbePacketBytes(small));
    }
    std::unique_ptr<std::uint8_t[]> exact = ExactCopy(datagram);
    const ParsedReply reply = ParseReply6(exact.get(), static_cast<int>(datagram.size()),
                                          probe.data(), static_cast<int>(probe.size()));
    if (datagram.size() < 40)
    {
        Require(reply.verdict == ReplyVerdict::TooShort && reply.ttl == 0,
                "shorter than a header is too short");
        return;
    }
    Require(reply.ttl == datagram[7], "hop limit from offset 7");
    if (reply.verdict == ReplyVerdict::Ours)
        Require(datagram.size() == 40 + probe.size() && (datagram[0] >> 4) == 6 &&
                    datagram[6] == 58 && datagram[40] == 129 && datagram[41] == 0 &&
                    std::memcmp(&datagram[44], &probe[4], probe.size() - 4) == 0,
                "ours is an ICMPv6 echo reply that echoes the probe");
}

void CheckHeaderWriter(FuzzedDataProvider& input, const Bytes& message)
{
    icmp6_datagram::HeaderFields fields;
    fields.hopLimit = input.ConsumeIntegral<std::uint8_t>();
    for (std::uint8_t& byte : fields.sourceAddress)
        byte = input.ConsumeIntegral<std::uint8_t>();
    const std::size_t bufferSize = input.ConsumeIntegralInRange<std::size_t>(0, 2 * 1024);
    std::unique_ptr<std::uint8_t[]> source = ExactCopy(message);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[bufferSize]);
    const std::size_t whole = icmp6_datagram::WriteWithIpv6Header(source.get(), message.size(),
                                                                  fields, buffer.get(), bufferSize);
    Require(whole == 40 + message.size(), "returns the whole length");
    if (bufferSize >= 40)
    {
        Require(buffer[0] == 0x60 && buffer[6] == 58 && buffer[7] == fields.hopLimit,
                "version 6, next header ICMPv6, hop limit");
        Require(((buffer[4] << 8) | buffer[5]) == static_cast<int>(message.size()),
                "payload length in network order");
        Require(std::memcmp(&buffer[8], fields.sourceAddress, 16) == 0, "source address");
        const std::size_t copied = std::min(bufferSize - 40, message.size());
        Require(copied == 0 || std::memcmp(&buffer[40], source.get(), copied) == 0,
                "message follows the header");
    }
}

void CheckIdentifierRestoration(FuzzedDataProvider& input, const Bytes& message)
{
    std::uint16_t kernelIdentifier = input.ConsumeIntegral<std::uint16_t>();
    if (input.ConsumeBool() && message.size() >= 6)
        std::memcpy(&kernelIdentifier, &message[4], 2);
    icmp_datagram::IdentifierBySequence sent;
    std::uint16_t sequence = input.ConsumeIntegral<std::uint16_t>();
    if (input.ConsumeBool() && message.size() >= 8)
        std::memcpy(&sequence, &message[6], 2);
    sent[sequence] = input.ConsumeIntegral<std::uint16_t>();

    const std::unique_ptr<std::uint8_t[]> packet =
        RestoredCopy(icmp6_datagram::RestoreEchoReplyIdentifier, message, kernelIdentifier, sent);
    if (!packet)
        return;
    Require(message.size() >= 8 && message[0] == icmp6_datagram::ECHO_REPLY_TYPE &&
                std::memcmp(&message[4], &kernelIdentifier, 2) == 0 &&
                std::memcmp(&message[6], &sequence, 2) == 0,
            "only our echo replies with the kernel's identifier change");
    RequireOnlyIdentifierRestored(message, packet.get(), sent);
    // The pseudo header is unchanged, so a checksum that held before holds after exactly
    // when the message's own sum is unchanged.
    Require(OnesComplementSum(packet.get(), message.size()) ==
                OnesComplementSum(message.data(), message.size()),
            "the checksum still covers the message");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const Bytes bytes = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 1600));
    CheckParser(input, bytes);
    CheckHeaderWriter(input, bytes);
    CheckIdentifierRestoration(input, bytes);
    return 0;
}
