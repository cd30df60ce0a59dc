// Feeds arbitrary received messages, buffer sizes and identifier tables to the code that dresses
// a datagram-socket read up as a raw-socket read. Besides the sanitizers' memory checks it
// checks what the functions promise, against byte-wise reference computations.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>

#include "platform/icmp_datagram.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/reference_checksum.h"

namespace
{
// The Internet checksum computed the textbook way, on big-endian 16-bit words; returned as
// the two bytes that go on the wire.
Bytes ReferenceChecksumBytes(const std::uint8_t* data, std::size_t length)
{
    const unsigned checksum = ~ReferenceOnesComplementSum(data, length) & 0xFFFF;
    return {static_cast<std::uint8_t>(checksum >> 8), static_cast<std::uint8_t>(checksum)};
}

bool ChecksumMatchesReference(const std::uint8_t* data, std::size_t length)
{
    const std::uint16_t checksum = InternetChecksum(data, length);
    std::uint8_t stored[2];
    std::memcpy(stored, &checksum, 2);
    const Bytes reference = ReferenceChecksumBytes(data, length);
    return stored[0] == reference[0] && stored[1] == reference[1];
}

void CheckHeaderWriter(FuzzedDataProvider& input, const Bytes& message)
{
    icmp_datagram::HeaderFields fields;
    fields.ttl = input.ConsumeIntegral<std::uint8_t>();
    fields.sourceAddress = input.ConsumeIntegral<std::uint32_t>();
    fields.destinationAddress = input.ConsumeIntegral<std::uint32_t>();
    const std::size_t bufferSize = input.ConsumeIntegralInRange<std::size_t>(0, 2 * 1024);

    std::unique_ptr<std::uint8_t[]> source = ExactCopy(message);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[bufferSize]);
    const std::size_t whole = icmp_datagram::WriteWithIpv4Header(source.get(), message.size(),
                                                                 fields, buffer.get(), bufferSize);

    Require(whole == icmp_datagram::IPV4_HEADER_LENGTH + message.size(),
            "returns the whole length");
    if (bufferSize > 0)
        Require(buffer[0] == 0x45, "version 4, header length 5");
    if (bufferSize >= icmp_datagram::IPV4_HEADER_LENGTH)
    {
        Require(buffer[8] == fields.ttl, "TTL at offset 8");
        Require(buffer[9] == icmp_datagram::ICMP_PROTOCOL, "protocol ICMP");
        Require(((buffer[2] << 8) | buffer[3]) ==
                    static_cast<int>(std::min<std::size_t>(whole, 0xFFFF)),
                "total length in network order");
        Require(std::memcmp(&buffer[12], &fields.sourceAddress, 4) == 0, "source address");
        Require(InternetChecksum(buffer.get(), 20) == 0, "valid header checksum");
    }
    const std::size_t copied =
        bufferSize > icmp_datagram::IPV4_HEADER_LENGTH
            ? std::min(bufferSize - icmp_datagram::IPV4_HEADER_LENGTH, message.size())
            : 0;
    if (copied > 0)
        Require(std::memcmp(buffer.get() + icmp_datagram::IPV4_HEADER_LENGTH, source.get(),
                            copied) == 0,
                "message follows the header");
}

// The two bytes at offset of message, or a value from the input when the message is short.
std::uint16_t FieldOr(FuzzedDataProvider& input, const Bytes& message, std::size_t offset)
{
    std::uint16_t value = input.ConsumeIntegral<std::uint16_t>();
    if (message.size() >= offset + 2)
        std::memcpy(&value, &message[offset], 2);
    return value;
}

// Random tables rarely hold the sequence number of a random message; the input decides
// whether this one does, so that both branches are explored.
icmp_datagram::IdentifierBySequence ConsumeSentIdentifiers(FuzzedDataProvider& input,
                                                           const Bytes& message)
{
    icmp_datagram::IdentifierBySequence sent;
    if (input.ConsumeBool())
        sent[FieldOr(input, message, 6)] = input.ConsumeIntegral<std::uint16_t>();
    const int entries = input.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < entries; ++i)
    {
        const auto sequence = input.ConsumeIntegral<std::uint16_t>();
        sent[sequence] = input.ConsumeIntegral<std::uint16_t>();
    }
    return sent;
}

void CheckIdentifierRestoration(FuzzedDataProvider& input, const Bytes& message)
{
    const std::uint16_t kernelIdentifier =
        input.ConsumeBool() ? FieldOr(input, message, 4) : input.ConsumeIntegral<std::uint16_t>();
    const icmp_datagram::IdentifierBySequence sent = ConsumeSentIdentifiers(input, message);

    const std::unique_ptr<std::uint8_t[]> packet =
        RestoredCopy(icmp_datagram::RestoreEchoReplyIdentifier, message, kernelIdentifier, sent);
    if (!packet)
        return;
    Require(message.size() >= 8 && message[0] == icmp_datagram::ECHO_REPLY_TYPE,
            "only echo replies change");
    Require(std::memcmp(&message[4], &kernelIdentifier, 2) == 0,
            "only replies with the kernel's identifier change");
    RequireOnlyIdentifierRestored(message, packet.get(), sent);
    Require(InternetChecksum(packet.get(), message.size()) == 0,
            "restored message has a valid checksum");
}

void CheckRequestKey(const Bytes& message)
{
    std::unique_ptr<std::uint8_t[]> packet = ExactCopy(message);
    icmp_datagram::EchoKey key;
    const bool isRequest = icmp_datagram::ReadEchoRequestKey(packet.get(), message.size(), &key);
    Require(isRequest == (message.size() >= 8 && message[0] == icmp_datagram::ECHO_REQUEST_TYPE),
            "recognises echo requests");
    if (isRequest)
        Require(std::memcmp(&key.identifier, &message[4], 2) == 0 &&
                    std::memcmp(&key.sequence, &message[6], 2) == 0,
                "key bytes as stored");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const Bytes message = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 1600));
    std::unique_ptr<std::uint8_t[]> exact = ExactCopy(message);
    Require(ChecksumMatchesReference(exact.get(), message.size()), "checksum as the reference");
    CheckRequestKey(message);
    CheckHeaderWriter(input, message);
    CheckIdentifierRestoration(input, message);
    return 0;
}
