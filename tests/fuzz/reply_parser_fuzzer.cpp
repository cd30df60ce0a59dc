// Feeds arbitrary datagrams to the reply parser: it must never read outside the datagram, and
// a datagram it calls ours must really carry the expected echo reply.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/PING.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    std::uint16_t identifier;
    std::uint16_t sequence;
    std::memcpy(&identifier, data + 1, 2);
    std::memcpy(&sequence, data + 3, 2);
    // An exact-size copy, so that any read past the end is caught.
    std::vector<std::uint8_t> datagram(data + 5, data + size);
    // Half of the inputs expect the identifier and sequence the datagram carries, so that
    // the checks past them are reached.
    const std::size_t claimed = datagram.empty() ? 0 : (datagram[0] & 0x0F) * 4u;
    if ((data[0] & 1) && datagram.size() >= claimed + 8)
    {
        std::memcpy(&identifier, &datagram[claimed + 4], 2);
        std::memcpy(&sequence, &datagram[claimed + 6], 2);
    }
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
