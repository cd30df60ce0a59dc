// Feeds arbitrary datagrams to the reply parser: it must never read outside the datagram, and
// a datagram it calls ours must be an exact echo of the probe.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/PING.h"

namespace
{
// The echo request that datagram's ICMP message would answer if it were an exact echo: type 8,
// checksum refreshed. Empty when the datagram holds no echo header.
std::vector<std::uint8_t> ProbeAnsweredBy(const std::vector<std::uint8_t>& datagram)
{
    const std::size_t header = datagram.empty() ? 0 : (datagram[0] & 0x0F) * 4u;
    if (header < 20 || datagram.size() < header + 13)
        return {};
    std::vector<std::uint8_t> probe(datagram.begin() + static_cast<long>(header), datagram.end());
    probe[0] = 8;
    probe[1] = 0;
    probe[2] = probe[3] = 0;
    const std::uint16_t sum = Checksum(probe.data(), static_cast<int>(probe.size()));
    std::memcpy(&probe[2], &sum, 2);
    return probe;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    // An exact-size copy, so that any read past the end is caught.
    std::vector<std::uint8_t> datagram(data + 5, data + size);
    // Half of the inputs are checked against the probe the datagram would answer, so that the
    // checks past the identifier are reached; the others against a probe of our own.
    std::vector<std::uint8_t> probe;
    if (data[0] & 1)
        probe = ProbeAnsweredBy(datagram);
    if (probe.empty())
    {
        std::uint16_t id = 0;
        std::uint16_t seq = 0;
        std::memcpy(&id, data + 1, 2);
        std::memcpy(&seq, data + 3, 2);
        g_nextId = id;
        g_nextSeq = seq;
        const bool small = (data[0] & 2) != 0;
        static CProbeBuilder builder;
        const std::uint8_t* built = builder.BuildProbe(small);
        probe.assign(built, built + ProbePacketBytes(small));
    }
    const ParsedReply reply = ParseReply(datagram.data(), static_cast<int>(datagram.size()),
                                         probe.data(), static_cast<int>(probe.size()));

    if (reply.verdict == ReplyVerdict::Ours)
    {
        const std::size_t header = (datagram[0] & 0x0F) * 4u;
        const std::uint8_t* echo = datagram.data() + header;
        if (datagram.size() != header + probe.size() || datagram[9] != 1 || echo[0] != 0 ||
            echo[1] != 0 || Checksum(echo, static_cast<int>(probe.size())) != 0 ||
            std::memcmp(echo + 4, probe.data() + 4, probe.size() - 4) != 0)
            std::abort();
    }
    if (datagram.size() < 20 && (reply.verdict != ReplyVerdict::TooShort || reply.ttl != 0))
        std::abort();
    return 0;
}
