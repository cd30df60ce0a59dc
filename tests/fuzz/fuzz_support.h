// What the fuzz targets share: a broken promise ends the run with its reason, and inputs are
// copied into blocks of their exact size, so that the address sanitizer sees any access past
// them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline void Require(bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

// Heap block of exactly size bytes.
inline std::unique_ptr<std::uint8_t[]> ExactCopy(const Bytes& bytes)
{
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[bytes.size()]);
    if (!bytes.empty())
        std::memcpy(block.get(), bytes.data(), bytes.size());
    return block;
}

// Runs an identifier restorer (icmp_datagram's or icmp6_datagram's) on an exact copy of
// message. Every restorer promises that a message it leaves stays as it was; returns the copy
// when it changed it, nothing when it left it.
template <class Restore, class IdentifierBySequence>
std::unique_ptr<std::uint8_t[]> RestoredCopy(Restore restore, const Bytes& message,
                                             std::uint16_t kernelIdentifier,
                                             const IdentifierBySequence& sent)
{
    std::unique_ptr<std::uint8_t[]> packet = ExactCopy(message);
    if (restore(packet.get(), message.size(), kernelIdentifier, sent))
        return packet;
    Require(message.empty() || std::memcmp(packet.get(), message.data(), message.size()) == 0,
            "an untouched message stays as it was");
    return nullptr;
}

// What every restorer promises of an echo reply it changes into packet: it carries the identifier
// the sender wrote for its sequence number, and nothing else changes but the checksum.
template <class IdentifierBySequence>
void RequireOnlyIdentifierRestored(const Bytes& message, const std::uint8_t* packet,
                                   const IdentifierBySequence& sent)
{
    std::uint16_t sequence;
    std::memcpy(&sequence, &message[6], 2);
    Require(std::memcmp(&packet[4], &sent.at(sequence), 2) == 0, "sender's identifier restored");
    Require(std::memcmp(&packet[6], &message[6], message.size() - 6) == 0 &&
                std::memcmp(packet, message.data(), 2) == 0,
            "only identifier and checksum change");
}
