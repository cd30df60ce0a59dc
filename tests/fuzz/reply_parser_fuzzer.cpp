// Feeds arbitrary datagrams to the reply parser: it must never read outside the datagram, and
// a datagram it calls ours must really carry the expected echo reply.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/PING.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    std::uint16_t identifier;
    std::uint16_t sequence;
    std::memcpy(&identifier, data, 2);
    std::memcpy(&sequence, data + 2, 2);
    // An exact-size copy, so that any read past the end is caught.
    std::vector<std::uint8_t> datagram(data + 4, data + size);
    const ParsedReply reply =
        ParseReply(datagram.data(), static_cast<int>(datagram.size()), identifier, sequence);

    if (reply.verdict == ReplyVerdict::Ours)
    {
        const std::size_t header = (datagram[0] & 0x0F) * 4u;
        if (datagram.size() < header + 13 || datagram[header] != 0 || datagram[9] != 1 ||
            std::memcmp(&datagram[header + 4], &identifier, 2) != 0 ||
            std::memcmp(&datagram[header + 6], &sequence, 2) != 0)
            std::abort();
    }
    if (datagram.size() < 20 && (reply.verdict != ReplyVerdict::TooShort || reply.ttl != 0))
        std::abort();
    return 0;
}
