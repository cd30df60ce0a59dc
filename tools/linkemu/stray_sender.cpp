// ostrel-stray: sends stray ICMP datagrams at a prober, for the hostile network test.
//
// Runs on the far side of an emulated link (inside its namespace). It watches the echo
// requests that arrive from the prober and sends, at a fixed rate, datagrams that look as
// much like answers as a stray can without being one: echo replies with another
// identifier, with the sequence number of an earlier or a later probe, with both unrelated,
// or with the probe's identifier and sequence number but from another address;
// destination-unreachable reports that quote the probe; and truncated datagrams, echo
// replies and reports cut short. Each echo reply carries a timestamp 300 ms before the
// probe's, so that a stray taken for the answer would show as a time far off the link's.
// It also watches the echo replies this host sends and sends copies of each right after it:
// duplicates of the real replies.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
// glibc's net/if.h before the kernel's headers, which then leave its names alone.
#include <net/if.h>
#include <linux/icmp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/checksum.h"
#include "platform/icmp_datagram.h"
#include "tools/linkemu/netns.h"
#include "tools/linkemu/tool_process.h"

namespace
{
using Bytes = std::vector<std::uint8_t>;
using icmp_datagram::IDENTIFIER_OFFSET;
using icmp_datagram::SEQUENCE_OFFSET;

constexpr int IPV4_HEADER_BYTES = static_cast<int>(IPV4_HEADER.length);
constexpr int ECHO_HEADER = static_cast<int>(icmp_datagram::ECHO_HEADER_LENGTH);
// Where Ostrel's probes keep the tick count at which they were built.
constexpr int PROBE_TIMESTAMP = 9;
// A stray reply's timestamp lies this far before the probe's.
constexpr std::uint32_t STRAY_AGE_MS = 300;
// How far behind its schedule the sender may fall before it skips what it missed.
constexpr Nanos MAX_SEND_LAG = 2 * NANOS_PER_MS;
// The source of the strays that pretend to come from another host.
constexpr char FOREIGN_SOURCE[] = "198.18.0.3";

enum StrayKind
{
    FOREIGN_IDENTIFIER,    // echo reply: another identifier, the probe's sequence number
    EARLIER_SEQUENCE,      // echo reply: the probe's identifier, the previous sequence number
    LATER_SEQUENCE,        // echo reply: the probe's identifier, the next sequence number
    UNRELATED_ECHO,        // echo reply: identifier and sequence number both unrelated
    FOREIGN_SOURCE_ECHO,   // echo reply matching the probe, from another address
    UNREACHABLE,           // destination unreachable, quoting the probe
    TRUNCATED_REPLY,       // echo reply matching the probe, cut before the timestamp
    TRUNCATED_UNREACHABLE, // destination unreachable with nothing quoted
    KIND_COUNT,
};

const char* const KIND_NAMES[KIND_COUNT] = {
    "foreign_identifier", "earlier_sequence", "later_sequence",  "unrelated_echo",
    "foreign_source",     "unreachable",      "truncated_reply", "truncated_unreachable"};

const char* const HELP =
    "usage: ostrel-stray --target ADDRESS [--rate N] [--seconds S] [--duplicates N]\n"
    "                    [--device NAME]\n"
    "\n"
    "Sends N stray ICMP datagrams per second (default 1000) at ADDRESS for S seconds\n"
    "(default 60, at most 3600) or until a signal, built from the echo requests that\n"
    "ADDRESS sends here, and N copies (default 2) of every echo reply this host sends to\n"
    "ADDRESS through device NAME (default emu0). Prints 'ready' once it sends and 'sent ...'\n"
    "with the counts when it stops. Needs CAP_NET_RAW.\n";

template <class T> T ReadAt(const Bytes& bytes, std::size_t offset)
{
    T value{};
    if (offset + sizeof value <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <class T> void WriteAt(Bytes& bytes, std::size_t offset, T value)
{
    if (offset + sizeof value <= bytes.size())
        std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The last echo request seen from the target: its IPv4 header and the start of its ICMP
// message. Before the first one, the values Ostrel starts its counters with.
struct Probe
{
    Bytes ipHeader = Bytes(IPV4_HEADER_BYTES, 0);
    Bytes message = Bytes(ECHO_HEADER + 20, 0);
    std::size_t messageLength = 0; // the whole ICMP message
    std::uint16_t identifier = 1;
    std::uint16_t sequence = 1;
    std::uint32_t timestamp = 0;
    bool copied = false; // its reply has been copied
};

// The sockets that show the prober's requests and this host's replies.
struct Watch
{
    int watcher;
    int capture;
    in_addr target;
    Probe probe;
    long requestsSeen = 0;
};

// Reads the echo requests waiting on the watching socket; keeps the last from the target.
void ReadRequests(Watch* watch)
{
    Probe* probe = &watch->probe;
    std::uint8_t buffer[2048];
    for (;;)
    {
        const ssize_t length = recv(watch->watcher, buffer, sizeof buffer, MSG_DONTWAIT);
        if (length < 0)
            return;
        if (length < IPV4_HEADER_BYTES + ECHO_HEADER || IpVersion(buffer[0]) != IPV4_HEADER.version)
            continue;
        const int headerBytes = Ipv4HeaderLength(buffer[0]);
        if (length < headerBytes + ECHO_HEADER || buffer[headerBytes] != ICMP_ECHO ||
            std::memcmp(buffer + IPV4_HEADER.sourceOffset, &watch->target, 4) != 0)
            continue;
        const Bytes datagram(buffer, buffer + length);
        probe->ipHeader.assign(buffer, buffer + headerBytes);
        const std::size_t quoted = std::min<std::size_t>(length - headerBytes, ECHO_HEADER + 20);
        probe->message.assign(buffer + headerBytes, buffer + headerBytes + quoted);
        probe->identifier = ReadAt<std::uint16_t>(datagram, headerBytes + IDENTIFIER_OFFSET);
        probe->sequence = ReadAt<std::uint16_t>(datagram, headerBytes + SEQUENCE_OFFSET);
        probe->timestamp = ReadAt<std::uint32_t>(datagram, headerBytes + PROBE_TIMESTAMP);
        probe->messageLength = static_cast<std::size_t>(length - headerBytes);
        probe->copied = false;
        ++watch->requestsSeen;
    }
}

// An echo reply in Ostrel's probe layout (fields in host order, as the prober reads them).
Bytes EchoReply(std::uint16_t identifier, std::uint16_t sequence, std::uint32_t timestamp,
                std::size_t length)
{
    Bytes message(std::max<std::size_t>(length, ECHO_HEADER), 0);
    message[0] = ICMP_ECHOREPLY;
    WriteAt(message, IDENTIFIER_OFFSET, identifier);
    WriteAt(message, SEQUENCE_OFFSET, sequence);
    WriteAt(message, PROBE_TIMESTAMP, timestamp);
    for (std::size_t i = PROBE_TIMESTAMP + 4; i < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(i);
    return message;
}

Bytes Unreachable(const Probe& probe, bool quote)
{
    Bytes message{ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, 0, 0, 0, 0, 0};
    if (quote)
    {
        message.insert(message.end(), probe.ipHeader.begin(), probe.ipHeader.end());
        message.insert(message.end(), probe.message.begin(), probe.message.end());
    }
    return message;
}

// The ICMP message of stray number index of kind, and the source it is sent from (0 for
// this host's own address).
Bytes StrayMessage(StrayKind kind, const Probe& probe, long index, std::mt19937& random,
                   in_addr_t* source)
{
    *source = 0;
    const std::uint32_t staleTimestamp = probe.timestamp - STRAY_AGE_MS;
    // Ostrel's echo replies are 45 bytes; a little under and over as well.
    const std::size_t echoLength = 16 + static_cast<std::size_t>(index % 3) * 16;
    switch (kind)
    {
    case FOREIGN_IDENTIFIER:
        return EchoReply(static_cast<std::uint16_t>(probe.identifier + 1 + index % 7),
                         probe.sequence, staleTimestamp, echoLength);
    case EARLIER_SEQUENCE:
        return EchoReply(probe.identifier, static_cast<std::uint16_t>(probe.sequence - 1),
                         staleTimestamp, echoLength);
    case LATER_SEQUENCE:
        return EchoReply(probe.identifier, static_cast<std::uint16_t>(probe.sequence + 1),
                         staleTimestamp, echoLength);
    case UNRELATED_ECHO:
        return EchoReply(static_cast<std::uint16_t>(random()), static_cast<std::uint16_t>(random()),
                         staleTimestamp, echoLength);
    case FOREIGN_SOURCE_ECHO:
        inet_pton(AF_INET, FOREIGN_SOURCE, source);
        return EchoReply(probe.identifier, probe.sequence, staleTimestamp, echoLength);
    case UNREACHABLE:
        return Unreachable(probe, true);
    case TRUNCATED_REPLY:
        // 8 to 12 bytes: the header, and less than the timestamp.
        return EchoReply(probe.identifier, probe.sequence, staleTimestamp,
                         ECHO_HEADER + static_cast<std::size_t>(index % 5));
    case TRUNCATED_UNREACHABLE:
    case KIND_COUNT:
        break;
    }
    return Unreachable(probe, false);
}

// Sends datagram (IPv4 header included) to target as it is.
bool SendDatagram(int sender, in_addr target, const Bytes& datagram)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = target;
    return sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
}

// Sends a copy of a real reply. The socket does not block, so that a full queue only
// loses a stray; a copy waits for room a little while instead, since every reply is to be
// copied.
bool SendCopy(int sender, in_addr target, const Bytes& datagram)
{
    constexpr int ATTEMPTS = 100;
    constexpr int PAUSE_US = 1000;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt)
    {
        if (SendDatagram(sender, target, datagram))
            return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)
            return false;
        usleep(PAUSE_US);
    }
    return false;
}

// Reads the requests that came, then copies this host's echo replies to target. The capture
// shows every datagram that leaves through the device, our own strays and copies included;
// the real reply is the one from our address with the identifier, sequence number and length
// of the request it answers, seen for the first time. The kernel queues a request on the
// watching socket before it sends the reply, but the request may have come after the
// watching socket was last read: it is read again before every captured datagram, or a
// reply to a request not yet read would be passed over as a copy of the previous one's.
void CopyReplies(Watch* watch, int sender, int copies, long* duplicated)
{
    Probe* probe = &watch->probe;
    const in_addr target = watch->target;
    std::uint8_t buffer[2048];
    for (;;)
    {
        ReadRequests(watch);
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length = recvfrom(watch->capture, buffer, sizeof buffer, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length < 0)
            return;
        if (from.sll_pkttype != PACKET_OUTGOING || length < IPV4_HEADER_BYTES + ECHO_HEADER ||
            IpVersion(buffer[0]) != IPV4_HEADER.version ||
            buffer[IPV4_HEADER.protocolOffset] != IPPROTO_ICMP ||
            std::memcmp(buffer + IPV4_HEADER.destinationOffset, &target, 4) != 0 ||
            std::memcmp(buffer + IPV4_HEADER.sourceOffset,
                        probe->ipHeader.data() + IPV4_HEADER.destinationOffset, 4) != 0)
            continue;
        const Bytes datagram(buffer, buffer + length);
        const std::size_t headerBytes = static_cast<std::size_t>(Ipv4HeaderLength(buffer[0]));
        if (probe->copied || datagram.size() - headerBytes != probe->messageLength ||
            datagram[headerBytes] != ICMP_ECHOREPLY ||
            ReadAt<std::uint16_t>(datagram, headerBytes + IDENTIFIER_OFFSET) != probe->identifier ||
            ReadAt<std::uint16_t>(datagram, headerBytes + SEQUENCE_OFFSET) != probe->sequence)
            continue;
        probe->copied = true;
        for (int i = 0; i < copies; ++i)
            *duplicated += SendCopy(sender, target, datagram) ? 1 : 0;
    }
}

bool SendStray(int sender, in_addr target, in_addr_t source, Bytes message)
{
    WriteAt<std::uint16_t>(message, icmp_datagram::CHECKSUM_OFFSET, 0);
    WriteAt<std::uint16_t>(message, icmp_datagram::CHECKSUM_OFFSET,
                           InternetChecksum(message.data(), message.size()));
    // The kernel fills in the total length, the header checksum and, for a zero source,
    // this host's address.
    Bytes datagram(IPV4_HEADER_BYTES, 0);
    datagram[0] = 0x45;
    datagram[IPV4_HEADER.hopLimitOffset] = 64;
    datagram[IPV4_HEADER.protocolOffset] = IPPROTO_ICMP;
    std::memcpy(&datagram[IPV4_HEADER.sourceOffset], &source, 4);
    std::memcpy(&datagram[IPV4_HEADER.destinationOffset], &target, 4);
    datagram.insert(datagram.end(), message.begin(), message.end());
    return SendDatagram(sender, target, datagram);
}

int Fail(const char* what)
{
    std::fprintf(stderr, "ostrel-stray: %s: %s\n", what, std::strerror(errno));
    return EXIT_SETUP_FAILED;
}
} // namespace

int main(int argc, char** argv)
{
    in_addr target{};
    double rate = 1000;
    double seconds = 60;
    int copies = 2;
    std::string deviceName = "emu0";
    bool haveTarget = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (name == "-h" || name == "--help")
        {
            std::fputs(HELP, stdout);
            return 0;
        }
        const char* value = i + 1 < argc ? argv[++i] : "";
        char* end = nullptr;
        const double number = std::strtod(value, &end);
        const bool isNumber = end != value && *end == '\0';
        if (name == "--target" && inet_pton(AF_INET, value, &target) == 1)
            haveTarget = true;
        else if (name == "--rate" && isNumber && number >= 1 && number <= 100000)
            rate = number;
        else if (name == "--seconds" && isNumber && number > 0 && number <= 3600)
            seconds = number;
        else if (name == "--duplicates" && isNumber && number >= 0 && number <= 10)
            copies = static_cast<int>(number);
        else if (name == "--device" && *value != '\0')
            deviceName = value;
        else
        {
            std::fprintf(stderr, "ostrel-stray: bad option or value: %s %s\n%s", name.c_str(),
                         value, HELP);
            return EXIT_USAGE;
        }
    }
    if (!haveTarget)
    {
        std::fprintf(stderr, "ostrel-stray: no --target\n%s", HELP);
        return EXIT_USAGE;
    }

    if (!FollowParent())
        return EXIT_SETUP_FAILED;

    const int signalFd = StopSignalDescriptor();
    if (signalFd < 0)
        return Fail("signalfd");

    const int watcher = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (watcher < 0)
        return Fail("raw ICMP socket");
    // Only echo requests are of interest; the filter names the types to leave out.
    icmp_filter filter{~(1u << ICMP_ECHO)};
    if (setsockopt(watcher, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0)
        return Fail("ICMP_FILTER");
    const int sender = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (sender < 0)
        return Fail("raw IP socket");
    // Every datagram leaving through the device, to find this host's echo replies.
    const int capture = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (capture < 0)
        return Fail("packet socket");
    sockaddr_ll device{};
    device.sll_family = AF_PACKET;
    device.sll_protocol = htons(ETH_P_ALL);
    device.sll_ifindex = static_cast<int>(if_nametoindex(deviceName.c_str()));
    if (device.sll_ifindex == 0 ||
        bind(capture, reinterpret_cast<sockaddr*>(&device), sizeof device) != 0)
        return Fail(("device " + deviceName).c_str());
    // A full send buffer must not hold the sender up: the stray is simply lost then.
    const int flags = fcntl(sender, F_GETFL);
    fcntl(sender, F_SETFL, flags | O_NONBLOCK);

    std::printf("ready\n");
    std::fflush(stdout);

    Watch watch{watcher, capture, target, Probe{}};
    long sentByKind[KIND_COUNT] = {};
    long sent = 0;
    long failed = 0;
    long duplicated = 0;
    std::mt19937 random(12345);
    const Nanos start = Now();
    const Nanos end = start + static_cast<Nanos>(seconds * NANOS_PER_SECOND);
    const Nanos interval = static_cast<Nanos>(NANOS_PER_SECOND / rate);
    Nanos nextSend = start;
    const char* reason = "deadline";
    for (;;)
    {
        const Nanos now = Now();
        if (now >= end)
            break;
        if (now >= nextSend)
        {
            CopyReplies(&watch, sender, copies, &duplicated);
            const StrayKind kind = static_cast<StrayKind>((sent + failed) % KIND_COUNT);
            in_addr_t source = 0;
            const Bytes message = StrayMessage(kind, watch.probe, sent + failed, random, &source);
            if (SendStray(sender, target, source, message))
            {
                ++sent;
                ++sentByKind[kind];
            }
            else
            {
                ++failed;
            }
            // After a stall (a busy machine) the strays missed are not made up in one
            // burst: a burst queues on a slow link ahead of the next reply, as cross
            // traffic would, and moves its time.
            nextSend = std::max(nextSend + interval, now - MAX_SEND_LAG);
            continue;
        }
        const Nanos wait = std::min(nextSend, end) - now;
        const timespec timeout = TimespecOf(wait);
        pollfd fds[3] = {{signalFd, POLLIN, 0}, {watcher, POLLIN, 0}, {capture, POLLIN, 0}};
        if (ppoll(fds, 3, &timeout, nullptr) > 0)
        {
            if (fds[0].revents)
            {
                reason = "signal";
                break;
            }
            CopyReplies(&watch, sender, copies, &duplicated);
        }
    }
    const double elapsed = static_cast<double>(Now() - start) / NANOS_PER_SECOND;
    std::printf("sent=%ld failed=%ld seconds=%.3f rate=%.1f requests_seen=%ld duplicates=%ld "
                "stopped=%s",
                sent, failed, elapsed, sent / elapsed, watch.requestsSeen, duplicated, reason);
    for (int kind = 0; kind < KIND_COUNT; ++kind)
        std::printf(" %s=%ld", KIND_NAMES[kind], sentByKind[kind]);
    std::printf("\n");
    return 0;
}
