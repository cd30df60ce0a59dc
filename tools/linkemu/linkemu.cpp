// ostrel-linkemu: an emulated network path for Ostrel's benchmarks and tests.
//
// Two network namespaces, each with one TUN device, are joined by this program, which
// forwards every IPv4 packet and every IPv6 unicast packet from one device to the other
// through a model of a bottleneck per direction (rate, propagation delay, optional jitter and
// cross traffic), or of several such links in series, and optionally a far host that holds
// each echo reply for a while of its own before it sends it. Side a is the prober's side
// (198.18.0.1, 2001:db8::1), side b the far host (198.18.0.2, 2001:db8::2). "Up" is a to b.
//
// The kernel here has no netem, and a token bucket does not delay single packets, so the
// timing is done here: one thread, a time-ordered queue per direction, and ppoll with
// nanosecond timeouts for the release of each packet.
//
// Every run is bounded: it stops after --seconds, on SIGTERM, SIGINT or SIGHUP, and when its
// parent dies. A guardian process in a session of its own deletes the namespaces when the
// emulator ends in any way, SIGKILL included; and each start deletes the namespaces of
// emulators that no longer exist.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "tools/linkemu/link_model.h"

#include "platform/ip_header.h"
#include "tools/linkemu/kept_up.h"
#include "tools/linkemu/link_addresses.h"
#include "tools/linkemu/netns.h"
#include "tools/linkemu/tool_process.h"

namespace
{
constexpr char DEFAULT_PREFIX[] = "ostrel-emu-";
constexpr char DEVICE_NAME[] = "emu0";
constexpr char PREFIX_LENGTH[] = "/30";
constexpr char PREFIX6_LENGTH[] = "/64";
constexpr double DEFAULT_SECONDS = 600;
constexpr double LONGEST_SECONDS = 24 * 3600;
constexpr int LARGEST_PACKET = 65536;
enum Direction
{
    UP, // a to b
    DOWN,
};
// The last stretch before a release is waited out awake: a sleeping thread wakes tens of
// microseconds late, more than a frame's time at 100 Mbit/s allows.
constexpr Nanos SPIN_NANOS = 300 * 1000;

const char* const HELP =
    "usage: ostrel-linkemu [options]\n"
    "\n"
    "Makes two network namespaces joined by an emulated link and forwards packets between\n"
    "them until the time is up or a signal arrives. Side a has 198.18.0.1 and 2001:db8::1,\n"
    "side b 198.18.0.2 and 2001:db8::2 (device emu0). IPv4 and IPv6 unicast packets are\n"
    "forwarded. Prints 'ready ns_a=... ns_b=...' once the link is up, and\n"
    "'stats ...' when it stops: per direction the packets, bytes and drops, the cross\n"
    "traffic, how late packets left (kept_up 1 or 0, -1 without packets), and after those\n"
    "what each token bucket passed and dropped, the cross traffic's bytes, the bursts or\n"
    "slots of a link that batches, and the run's length. Needs root.\n"
    "\n"
    "  --seconds S           stop after S seconds (default 600, at most 86400)\n"
    "  --rate KBIT           bottleneck rate of both directions in kbit/s (default 1000)\n"
    "  --rate-up KBIT, --rate-down KBIT\n"
    "  --delay MS            one-way propagation delay of both directions (default 5)\n"
    "  --delay-up MS, --delay-down MS\n"
    "  --jitter MS           extra delay per packet, evenly from 0 to MS (default 0)\n"
    "  --jitter-up MS, --jitter-down MS\n"
    "  --link KBIT[:MS[:JITTER_MS]]\n"
    "                        adds a link of its own rate (and delay and jitter, else those\n"
    "                        of --delay and --jitter) to the path of both directions;\n"
    "                        repeated, the links lie in series in the order given from a\n"
    "                        to b, and packets from b to a cross them the other way round\n"
    "  --link-up LINK, --link-down LINK\n"
    "                        the same for one direction (still listed from a to b)\n"
    "  --cross KBIT          mean rate of cross traffic occupying both bottlenecks (on a\n"
    "                        path of links, the slowest one)\n"
    "  --cross-up KBIT, --cross-down KBIT\n"
    "  --cross-packet BYTES  size of a cross traffic packet, 20 to 1500 (default 1500), or\n"
    "                        'mix': 64, 576 and 1500 bytes in the proportions 7 : 4 : 1\n"
    "  --cross-packet-up BYTES, --cross-packet-down BYTES\n"
    "  --cross-kind KIND     how cross traffic arrives (default poisson): 'poisson'\n"
    "                        (exponential gaps), 'constant' (even gaps at its rate), or\n"
    "                        'onoff:ON_MS:OFF_MS' (bursts at its rate times (ON + OFF) / ON\n"
    "                        during on periods, silence between; both lengths exponential\n"
    "                        with those means)\n"
    "  --cross-kind-up KIND, --cross-kind-down KIND\n"
    "  --queue-ms MS         drop packets that would wait longer than MS at a link\n"
    "                        (default 2000)\n"
    "  --shaper KBIT:BUCKET[:QUEUE[:PEAK_KBIT]]\n"
    "                        a token bucket shaper in front of the bottleneck: tokens of\n"
    "                        BUCKET bytes (full at the start) refill at KBIT; a packet that\n"
    "                        finds too few waits in a queue of QUEUE bytes (default 262144),\n"
    "                        or is dropped when the queue is full; with PEAK_KBIT (above\n"
    "                        KBIT) packets leave one after the other at that rate, as a plan\n"
    "                        on a faster line. Cross traffic passes no bucket\n"
    "  --shaper-up ..., --shaper-down ...\n"
    "  --policer KBIT:BUCKET a token bucket policer: a packet that finds too few tokens is\n"
    "                        dropped at once\n"
    "  --policer-up ..., --policer-down ...\n"
    "  --shaper2 ..., --policer2 ... (and -up, -down)\n"
    "                        a second bucket stacked behind the first, e.g. the first\n"
    "                        50000:1000000 and the second 10000:10000000 on a 100 Mbit/s line:\n"
    "                        1 MB at the line's rate, then 50 Mbit/s until 10 MB, then 10\n"
    "  --aggregate KBIT:BURST:BURST_MS:GAP_MS\n"
    "                        after the path, a link that aggregates as Wi-Fi does: it waits a\n"
    "                        contention gap (evenly from 0 to GAP_MS) for the medium, sends\n"
    "                        the frames waiting then, up to BURST bytes and BURST_MS of\n"
    "                        airtime, back to back at KBIT, and the far end takes the whole\n"
    "                        burst at its end\n"
    "  --aggregate-up ..., --aggregate-down ...\n"
    "  --grant MS:SLOT:KBIT  after the path, a request-grant link as a DOCSIS upstream:\n"
    "                        packets leave only in slots every MS from the start, each\n"
    "                        carrying up to SLOT bytes at KBIT (within MS); a packet larger\n"
    "                        than what is left of a slot goes on in the next\n"
    "  --grant-up ..., --grant-down ...\n"
    "  --duplicate-replies N send N extra copies of every ICMP or ICMPv6 echo reply from b\n"
    "                        to a\n"
    "  --reply-limit N       pass at most N echo replies a second from b to a (a burst of\n"
    "                        N/20, at least 2), drop the rest, as a host that limits them\n"
    "  --reply-jitter MS     hold each echo reply from b for its own time, evenly from 0 to\n"
    "                        MS, before it enters the link, as a busy host answers; replies\n"
    "                        may leave in another order than the requests came\n"
    "  --prefix TEXT         namespace name prefix (default ostrel-emu-)\n"
    "  --seed N              seed of the jitter and cross traffic (default 1)\n"
    "  --realtime            run with a real-time priority if the system allows it\n";

// One link of a path as given on the command line; a negative delay or jitter is taken from
// --delay and --jitter.
struct LinkOption
{
    double rateKbps = 0;
    double delayMs = -1;
    double jitterMs = -1;
};

struct Options
{
    double seconds = DEFAULT_SECONDS;
    DirectionConfig direction[2];
    bool rateGiven[2] = {false, false};
    std::vector<LinkOption> links[2]; // from a to b, both directions
    BatchConfig batch[2];             // a link that batches, behind the path
    int duplicateReplies = 0;
    double replyLimit = 0; // echo replies per second from b to a; 0: no limit
    Nanos replyJitter = 0; // longest hold of an echo reply from b
    std::string prefix = DEFAULT_PREFIX;
    std::uint64_t seed = 1;
    bool realtime = false;
};

Nanos Milliseconds(double ms)
{
    return static_cast<Nanos>(ms * NANOS_PER_MS);
}

bool ParseNumber(const char* text, double low, double high, double* value)
{
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(parsed >= low && parsed <= high))
        return false;
    *value = parsed;
    return true;
}

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "ostrel-linkemu: %s (see --help)\n", message.c_str());
    return EXIT_USAGE;
}

using Setter = void (*)(Options&, double);

struct NumericOption
{
    const char* name;
    double low;
    double high;
    Setter set;
};

// Numeric options with their ranges; each is followed by its value.
const NumericOption NUMERIC_OPTIONS[] = {
    {"--seconds", 0.1, LONGEST_SECONDS, [](Options& o, double v) { o.seconds = v; }},
    {"--rate", 1, 10e6,
     [](Options& o, double v)
     {
         o.direction[UP].rateKbps = o.direction[DOWN].rateKbps = v;
         o.rateGiven[UP] = o.rateGiven[DOWN] = true;
     }},
    {"--rate-up", 1, 10e6,
     [](Options& o, double v)
     {
         o.direction[UP].rateKbps = v;
         o.rateGiven[UP] = true;
     }},
    {"--rate-down", 1, 10e6,
     [](Options& o, double v)
     {
         o.direction[DOWN].rateKbps = v;
         o.rateGiven[DOWN] = true;
     }},
    {"--delay", 0, 60000,
     [](Options& o, double v)
     { o.direction[UP].delay = o.direction[DOWN].delay = Milliseconds(v); }},
    {"--delay-up", 0, 60000, [](Options& o, double v) { o.direction[UP].delay = Milliseconds(v); }},
    {"--delay-down", 0, 60000,
     [](Options& o, double v) { o.direction[DOWN].delay = Milliseconds(v); }},
    {"--jitter", 0, 60000,
     [](Options& o, double v)
     { o.direction[UP].jitter = o.direction[DOWN].jitter = Milliseconds(v); }},
    {"--jitter-up", 0, 60000,
     [](Options& o, double v) { o.direction[UP].jitter = Milliseconds(v); }},
    {"--jitter-down", 0, 60000,
     [](Options& o, double v) { o.direction[DOWN].jitter = Milliseconds(v); }},
    {"--cross", 0, 10e6,
     [](Options& o, double v) { o.direction[UP].crossKbps = o.direction[DOWN].crossKbps = v; }},
    {"--cross-up", 0, 10e6, [](Options& o, double v) { o.direction[UP].crossKbps = v; }},
    {"--cross-down", 0, 10e6, [](Options& o, double v) { o.direction[DOWN].crossKbps = v; }},
    {"--queue-ms", 1, 60000,
     [](Options& o, double v)
     { o.direction[UP].queueLimit = o.direction[DOWN].queueLimit = Milliseconds(v); }},
    {"--duplicate-replies", 0, 10,
     [](Options& o, double v) { o.duplicateReplies = static_cast<int>(v); }},
    {"--reply-limit", 0, 1e6, [](Options& o, double v) { o.replyLimit = v; }},
    {"--reply-jitter", 0, 60000, [](Options& o, double v) { o.replyJitter = Milliseconds(v); }},
    {"--seed", 0, 1e15, [](Options& o, double v) { o.seed = static_cast<std::uint64_t>(v); }},
};

// The fields of text between colons.
std::vector<std::string> Fields(const std::string& text)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;)
    {
        const size_t colon = text.find(':', begin);
        parts.push_back(text.substr(begin, colon - begin));
        if (colon == std::string::npos)
            return parts;
        begin = colon + 1;
    }
}

// A field of a colon-separated option: where its number goes and its range.
struct Field
{
    double* value;
    double low;
    double high;
};

// Reads the first fields of text, at least required of them; false if text is not so.
bool ParseFields(const std::string& text, size_t required, const std::vector<Field>& fields)
{
    const std::vector<std::string> parts = Fields(text);
    if (parts.size() < required || parts.size() > fields.size())
        return false;
    for (size_t i = 0; i < parts.size(); ++i)
        if (!ParseNumber(parts[i].c_str(), fields[i].low, fields[i].high, fields[i].value))
            return false;
    return true;
}

// "KBIT[:MS[:JITTER_MS]]"; false if text is not one.
bool ParseLinkOption(const std::string& text, LinkOption* given)
{
    return ParseFields(
        text, 1,
        {{&given->rateKbps, 1, 10e6}, {&given->delayMs, 0, 60000}, {&given->jitterMs, 0, 60000}});
}

// "KBIT:BUCKET[:QUEUE[:PEAK_KBIT]]" of a shaper, "KBIT:BUCKET" of a policer.
bool ParseBucket(const std::string& text, BucketKind kind, TokenBucketConfig* bucket)
{
    double rate = 0;
    double size = 0;
    double queue = static_cast<double>(DEFAULT_SHAPER_QUEUE_BYTES);
    double peak = 0;
    std::vector<Field> fields = {{&rate, 1, 10e6}, {&size, 1, 1e9}};
    if (kind == BucketKind::Shaper)
        fields.insert(fields.end(), {{&queue, 0, 1e9}, {&peak, 1, 10e6}});
    if (!ParseFields(text, 2, fields) || (peak > 0 && peak <= rate))
        return false;
    bucket->kind = kind;
    bucket->rateKbps = rate;
    bucket->bucketBytes = static_cast<std::int64_t>(size);
    bucket->queueBytes = static_cast<std::int64_t>(queue);
    bucket->peakKbps = peak;
    return true;
}

// "poisson", "constant" or "onoff:ON_MS:OFF_MS".
bool ParseCrossKind(const std::string& text, DirectionConfig* direction)
{
    if (text == "poisson" || text == "constant")
    {
        direction->crossKind = text == "poisson" ? CrossKind::Poisson : CrossKind::Constant;
        return true;
    }
    const std::string prefix = "onoff:";
    double on = 0;
    double off = 0;
    if (text.rfind(prefix, 0) != 0 ||
        !ParseFields(text.substr(prefix.size()), 2, {{&on, 0.01, 60000}, {&off, 0.01, 60000}}))
        return false;
    direction->crossKind = CrossKind::OnOff;
    direction->crossMeanOn = Milliseconds(on);
    direction->crossMeanOff = Milliseconds(off);
    return true;
}

// "BYTES" (20 to 1500) or "mix".
bool ParseCrossPacket(const std::string& text, DirectionConfig* direction)
{
    double bytes = CROSS_MIX;
    if (text != "mix" && !ParseNumber(text.c_str(), 20, 1500, &bytes))
        return false;
    direction->crossPacketBytes = static_cast<int>(bytes);
    return true;
}

// "KBIT:BURST:BURST_MS:GAP_MS".
bool ParseAggregate(const std::string& text, BatchConfig* batch)
{
    double rate = 0;
    double burst = 0;
    double burstMs = 0;
    double gapMs = 0;
    if (!ParseFields(
            text, 4,
            {{&rate, 1, 10e6}, {&burst, 1, 1e7}, {&burstMs, 0.001, 1000}, {&gapMs, 0, 1000}}))
        return false;
    batch->kind = BatchKind::Aggregate;
    batch->rateKbps = rate;
    batch->burstBytes = static_cast<int>(burst);
    batch->burstTime = Milliseconds(burstMs);
    batch->longestGap = Milliseconds(gapMs);
    return true;
}

// "MS:SLOT:KBIT", a slot's bytes sent within its interval.
bool ParseGrant(const std::string& text, BatchConfig* batch)
{
    double intervalMs = 0;
    double slot = 0;
    double rate = 0;
    if (!ParseFields(text, 3, {{&intervalMs, 0.01, 1000}, {&slot, 1, 1e7}, {&rate, 1, 10e6}}) ||
        slot * 8 / rate > intervalMs)
        return false;
    batch->kind = BatchKind::Grant;
    batch->rateKbps = rate;
    batch->burstBytes = static_cast<int>(slot);
    batch->slotInterval = Milliseconds(intervalMs);
    return true;
}

using DirectionParser = bool (*)(const std::string& text, int direction, Options* options);

// Options of one direction, each also without -up or -down for both; each takes a text.
struct DirectionalOption
{
    const char* name;
    DirectionParser parse;
};

const DirectionalOption DIRECTIONAL_OPTIONS[] = {
    {"--shaper", [](const std::string& text, int direction, Options* options)
     { return ParseBucket(text, BucketKind::Shaper, &options->direction[direction].buckets[0]); }},
    {"--policer", [](const std::string& text, int direction, Options* options)
     { return ParseBucket(text, BucketKind::Policer, &options->direction[direction].buckets[0]); }},
    {"--shaper2", [](const std::string& text, int direction, Options* options)
     { return ParseBucket(text, BucketKind::Shaper, &options->direction[direction].buckets[1]); }},
    {"--policer2", [](const std::string& text, int direction, Options* options)
     { return ParseBucket(text, BucketKind::Policer, &options->direction[direction].buckets[1]); }},
    {"--cross-kind", [](const std::string& text, int direction, Options* options)
     { return ParseCrossKind(text, &options->direction[direction]); }},
    {"--cross-packet", [](const std::string& text, int direction, Options* options)
     { return ParseCrossPacket(text, &options->direction[direction]); }},
    {"--aggregate", [](const std::string& text, int direction, Options* options)
     { return ParseAggregate(text, &options->batch[direction]); }},
    {"--grant", [](const std::string& text, int direction, Options* options)
     { return ParseGrant(text, &options->batch[direction]); }},
};

// Reads name's text into options if name is one of DIRECTIONAL_OPTIONS: 1 if read, 0 if name
// is none of them, -1 if the text is bad.
int ReadDirectionalOption(const std::string& name, const char* text, Options* options)
{
    for (const DirectionalOption& option : DIRECTIONAL_OPTIONS)
    {
        const std::string base = option.name;
        std::vector<int> directions;
        if (name == base)
            directions = {UP, DOWN};
        else if (name == base + "-up")
            directions = {UP};
        else if (name == base + "-down")
            directions = {DOWN};
        else
            continue;
        for (int direction : directions)
            if (!option.parse(text, direction, options))
                return -1;
        return 1;
    }
    return 0;
}

// Reads a --link option into options; false for one that is not.
bool ReadLinkOption(const std::string& name, const char* text, Options* options)
{
    const bool up = name == "--link" || name == "--link-up";
    const bool down = name == "--link" || name == "--link-down";
    LinkOption given;
    if (!ParseLinkOption(text, &given))
        return false;
    if (up)
        options->links[UP].push_back(given);
    if (down)
        options->links[DOWN].push_back(given);
    return true;
}

// Parses argv into *options; returns -1 to go on, or the exit status.
int ParseOptions(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (name == "-h" || name == "--help")
        {
            std::fputs(HELP, stdout);
            return 0;
        }
        if (name == "--realtime")
        {
            options->realtime = true;
            continue;
        }
        if (i + 1 == argc)
            return UsageError(name + " needs a value");
        const char* text = argv[++i];
        if (name == "--prefix")
        {
            options->prefix = text;
            if (options->prefix.empty() || options->prefix.size() > 32 ||
                options->prefix.find('/') != std::string::npos)
                return UsageError("the prefix must be 1 to 32 characters without '/'");
            continue;
        }
        if (name == "--link" || name == "--link-up" || name == "--link-down")
        {
            if (!ReadLinkOption(name, text, options))
                return UsageError("bad link '" + std::string(text) + "' for " + name);
            continue;
        }
        const int directional = ReadDirectionalOption(name, text, options);
        if (directional < 0)
            return UsageError("bad value '" + std::string(text) + "' for " + name);
        if (directional > 0)
            continue;
        const NumericOption* option = nullptr;
        for (const NumericOption& candidate : NUMERIC_OPTIONS)
            if (name == candidate.name)
                option = &candidate;
        if (option == nullptr)
            return UsageError("unknown option '" + name + "'");
        double value = 0;
        if (!ParseNumber(text, option->low, option->high, &value))
            return UsageError("bad value '" + std::string(text) + "' for " + name);
        option->set(*options, value);
    }
    for (int direction : {UP, DOWN})
        if (options->rateGiven[direction] && !options->links[direction].empty())
            return UsageError("a rate option and links for the same direction");
    return -1;
}

// The links a direction's packets cross, in that order: the one link of --rate and the other
// options, or the links given, each with the direction's other settings where it gives none;
// the cross traffic goes to the slowest link, where it takes rate away, and the token
// buckets to the first link crossed.
std::vector<DirectionConfig> PathOf(const Options& options, int direction)
{
    const DirectionConfig& common = options.direction[direction];
    if (options.links[direction].empty())
        return {common};
    std::vector<DirectionConfig> path;
    size_t slowest = 0;
    for (const LinkOption& given : options.links[direction])
    {
        DirectionConfig link = common;
        link.rateKbps = given.rateKbps;
        if (given.delayMs >= 0)
            link.delay = Milliseconds(given.delayMs);
        if (given.jitterMs >= 0)
            link.jitter = Milliseconds(given.jitterMs);
        link.crossKbps = 0;
        for (TokenBucketConfig& bucket : link.buckets)
            bucket = TokenBucketConfig();
        if (!path.empty() && link.rateKbps < path[slowest].rateKbps)
            slowest = path.size();
        path.push_back(link);
    }
    path[slowest].crossKbps = common.crossKbps;
    if (direction == DOWN)
        std::reverse(path.begin(), path.end());
    // The buckets are the plan's, where the direction's packets enter the path.
    std::copy(std::begin(common.buckets), std::end(common.buckets),
              std::begin(path.front().buckets));
    return path;
}

// The family whose header packet starts with; nullptr if it is of neither or too short.
const IpHeaderLayout* HeaderOf(const std::uint8_t* packet, int length)
{
    for (const IpHeaderLayout* ip : {&IPV4_HEADER, &IPV6_HEADER})
        if (length >= static_cast<int>(ip->length) && IpVersion(packet[0]) == ip->version)
            return ip;
    return nullptr;
}

// What the link carries: IPv4, and IPv6 between the two addresses. The kernel's IPv6
// multicast chatter on a fresh device (router solicitations, listener reports) would only
// occupy the bottleneck.
bool IsForwarded(const std::uint8_t* packet, int length)
{
    const IpHeaderLayout* ip = HeaderOf(packet, length);
    return ip == &IPV4_HEADER ||
           (ip == &IPV6_HEADER && packet[IPV6_HEADER.destinationOffset] != 0xFF);
}

bool IsEchoReply(const std::uint8_t* packet, int length)
{
    const IpHeaderLayout* ip = HeaderOf(packet, length);
    if (ip == nullptr || packet[ip->protocolOffset] != ip->icmpProtocol)
        return false;
    // Extension headers never appear between our two ends, so ICMPv6 follows the header.
    const int leastHeader = static_cast<int>(ip->length);
    const int headerBytes = ip == &IPV4_HEADER ? Ipv4HeaderLength(packet[0]) : leastHeader;
    return headerBytes >= leastHeader && length > headerBytes &&
           packet[headerBytes] == ip->echoReplyType;
}

struct Pending
{
    Nanos due;
    std::vector<std::uint8_t> packet;
};

// Starts the process that deletes the namespaces once this one has ended, however it ended.
// It learns of the end when the pipe's last write end closes, which the kernel does for us
// even after SIGKILL. It lives in a session of its own, so that a signal to our process
// group does not take it along.
bool StartGuardian(const std::vector<std::string>& namespaces)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    const pid_t guardian = fork();
    if (guardian < 0)
        return false;
    if (guardian == 0)
    {
        close(pipeFds[1]);
        setsid();
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        char byte;
        while (read(pipeFds[0], &byte, 1) != 0 && errno == EINTR)
        {
        }
        for (const std::string& name : namespaces)
            DeleteNamespace(name);
        _exit(0);
    }
    close(pipeFds[0]);
    // The write end stays open, unused, until this process is gone.
    return true;
}

class CLink
{
public:
    CLink(const Options& options, int fdA, int fdB, int signalFd)
        : m_options(options), m_signalFd(signalFd),
          m_start(Now()), m_model{CPath(PathOf(options, UP), m_start, options.seed),
                                  CPath(PathOf(options, DOWN), m_start, options.seed + 1)},
          m_busyHost(options.replyJitter, options.seed + 2),
          m_batch{CBatchingLink(options.batch[UP], m_start, options.seed + 3),
                  CBatchingLink(options.batch[DOWN], m_start, options.seed + 4)}
    {
        m_in[UP] = fdA;
        m_in[DOWN] = fdB;
        m_out[UP] = fdB;
        m_out[DOWN] = fdA;
    }

    // Forwards until the time is up or a signal arrives; returns why it stopped.
    std::string Run()
    {
        const Nanos end = m_start + static_cast<Nanos>(m_options.seconds * NANOS_PER_SECOND);
        std::vector<std::uint8_t> buffer(LARGEST_PACKET);
        for (;;)
        {
            Nanos now = Now();
            DeliverDue(now);
            ReleaseHeldReplies(now);
            if (now >= end)
                return "deadline";
            Nanos wake = end;
            for (const std::deque<Pending>& queue : m_queue)
                if (!queue.empty() && queue.front().due < wake)
                    wake = queue.front().due;
            if (m_busyHost.Held() > 0)
                wake = std::min(wake, m_busyHost.NextRelease());
            for (const CBatchingLink& batch : m_batch)
                if (batch.Held() > 0)
                    wake = std::min(wake, batch.NextEvent());
            const Nanos wait = std::max<Nanos>(0, wake - now - SPIN_NANOS);
            const timespec timeout = TimespecOf(wait);
            pollfd fds[3] = {
                {m_in[UP], POLLIN, 0}, {m_in[DOWN], POLLIN, 0}, {m_signalFd, POLLIN, 0}};
            const int ready = ppoll(fds, 3, &timeout, nullptr);
            if (ready < 0 && errno != EINTR)
                return std::string("ppoll failed: ") + std::strerror(errno);
            if (ready <= 0)
                continue;
            if (fds[2].revents)
            {
                signalfd_siginfo info;
                if (read(m_signalFd, &info, sizeof info) == sizeof info)
                    return std::string("signal ") + strsignal(static_cast<int>(info.ssi_signo));
            }
            for (int direction : {UP, DOWN})
                if (fds[direction].revents & POLLIN)
                    ReadPackets(direction, buffer);
        }
    }

    void PrintStats()
    {
        const char* names[2] = {"up", "down"};
        // The cross traffic's counts run to the end, not to the last real packet.
        const Nanos end = Now();
        for (CPath& path : m_model)
            path.RunUntil(end);
        std::printf("stats");
        for (int direction : {UP, DOWN})
        {
            const DirectionStats stats = m_model[direction].Stats();
            std::printf(" %s_packets=%llu %s_bytes=%llu %s_dropped=%llu %s_cross_packets=%llu",
                        names[direction], static_cast<unsigned long long>(stats.packets),
                        names[direction], static_cast<unsigned long long>(stats.bytes),
                        names[direction], static_cast<unsigned long long>(stats.dropped),
                        names[direction], static_cast<unsigned long long>(stats.crossPackets));
            std::printf(" %s_late_mean_us=%lld %s_late_p99_us=%lld %s_late_max_us=%lld",
                        names[direction], m_late[direction].MeanMicros(), names[direction],
                        m_late[direction].PercentileMicros(0.99), names[direction],
                        m_late[direction].MaxMicros());
        }
        for (int direction : {UP, DOWN})
            std::printf(" %s_kept_up=%d", names[direction], KeptUp(direction));
        for (int direction : {UP, DOWN})
            if (KeptUp(direction) == 0)
                std::fprintf(stderr,
                             "ostrel-linkemu: could not keep up with %s at %.0f kbit/s: packets "
                             "left %lld us late on average, 99 %% within %lld us, against %.0f "
                             "us for a full frame\n",
                             names[direction], m_model[direction].NarrowestKbps(),
                             m_late[direction].MeanMicros(),
                             m_late[direction].PercentileMicros(0.99), FrameMicros(direction));
        std::printf(" duplicates=%llu limited_replies=%llu ignored=%llu write_errors=%llu",
                    static_cast<unsigned long long>(m_duplicates),
                    static_cast<unsigned long long>(m_limitedReplies),
                    static_cast<unsigned long long>(m_ignored),
                    static_cast<unsigned long long>(m_writeErrors));
        // Added after the fields above, which readers take as they are.
        for (int direction : {UP, DOWN})
            PrintConditionStats(names[direction], direction);
        std::printf(" elapsed_ms=%lld\n", static_cast<long long>((end - m_start) / NANOS_PER_MS));
    }

private:
    // What the direction's token buckets passed and dropped, its cross traffic's bytes (from
    // which a benchmark works out what the cross traffic left of the link) and drops, and the
    // bursts or slots of its link that batches.
    void PrintConditionStats(const char* name, int direction) const
    {
        for (int bucket = 0; bucket < BUCKETS; ++bucket)
        {
            const BucketStats stats = m_model[direction].BucketStatsOf(bucket);
            std::printf(" %s_bucket%d_packets=%llu %s_bucket%d_bytes=%llu %s_bucket%d_dropped=%llu",
                        name, bucket + 1, static_cast<unsigned long long>(stats.packets), name,
                        bucket + 1, static_cast<unsigned long long>(stats.bytes), name, bucket + 1,
                        static_cast<unsigned long long>(stats.dropped));
        }
        const DirectionStats stats = m_model[direction].Stats();
        std::printf(" %s_cross_bytes=%llu %s_cross_dropped=%llu %s_bursts=%llu", name,
                    static_cast<unsigned long long>(stats.crossBytes), name,
                    static_cast<unsigned long long>(stats.crossDropped), name,
                    static_cast<unsigned long long>(m_batch[direction].Bursts()));
    }

    void ReadPackets(int direction, std::vector<std::uint8_t>& buffer)
    {
        for (;;)
        {
            const ssize_t length = read(m_in[direction], buffer.data(), buffer.size());
            if (length < 0 && errno == EINTR)
                continue;
            if (length <= 0)
                return;
            // The arrival time is taken per packet: a burst read at once must still queue
            // at the bottleneck the way it arrived.
            const Nanos now = Now();
            const int bytes = static_cast<int>(length);
            if (!IsForwarded(buffer.data(), bytes))
            {
                ++m_ignored;
                continue;
            }
            std::vector<std::uint8_t> packet(buffer.begin(), buffer.begin() + bytes);
            if (direction == DOWN && IsEchoReply(buffer.data(), bytes))
            {
                if (!ReplyAllowed(now))
                    ++m_limitedReplies;
                else if (m_options.replyJitter > 0)
                    m_busyHost.Hold(now, std::move(packet));
                else
                    Admit(DOWN, now, packet, 1 + m_options.duplicateReplies);
                continue;
            }
            Admit(direction, now, packet, 1);
        }
    }

    // Puts copies of packet, arrived at now, onto the direction's path.
    void Admit(int direction, Nanos now, const std::vector<std::uint8_t>& packet, int copies)
    {
        for (int copy = 0; copy < copies; ++copy)
        {
            const Nanos due = m_model[direction].Admit(now, static_cast<int>(packet.size()));
            if (due < 0)
                continue;
            m_queue[direction].push_back({due, packet});
            if (copy > 0)
                ++m_duplicates;
        }
    }

    // The echo replies the busy host has held long enough enter the link now.
    void ReleaseHeldReplies(Nanos now)
    {
        std::vector<std::uint8_t> packet;
        while (m_busyHost.Release(now, &packet))
            Admit(DOWN, now, packet, 1 + m_options.duplicateReplies);
    }

    // Hands the packets whose time on the path has come to the kernel, or to the link that
    // batches behind it, and those that link has delivered by now.
    void DeliverDue(Nanos now)
    {
        for (int direction : {UP, DOWN})
        {
            std::deque<Pending>& queue = m_queue[direction];
            CBatchingLink& batch = m_batch[direction];
            while (!queue.empty() && queue.front().due <= now)
            {
                Pending& packet = queue.front();
                if (batch.Enabled())
                {
                    batch.Admit(packet.due, static_cast<int>(packet.packet.size()));
                    m_batched[direction].push_back(std::move(packet.packet));
                }
                else
                {
                    Write(direction, packet.packet, now - packet.due);
                }
                queue.pop_front();
            }
            Nanos due = 0;
            while (batch.Release(now, &due))
            {
                Write(direction, m_batched[direction].front(), now - due);
                m_batched[direction].pop_front();
            }
        }
    }

    void Write(int direction, const std::vector<std::uint8_t>& packet, Nanos late)
    {
        if (write(m_out[direction], packet.data(), packet.size()) < 0)
            ++m_writeErrors;
        m_late[direction].Note(late);
    }

    // A token bucket over the echo replies, as a host that rate-limits them keeps.
    bool ReplyAllowed(Nanos now)
    {
        if (m_options.replyLimit <= 0)
            return true;
        const double burst = std::max(2.0, m_options.replyLimit / 20);
        if (m_replyTokensAt == 0)
            m_replyTokens = burst;
        else
            m_replyTokens =
                std::min(burst, m_replyTokens + static_cast<double>(now - m_replyTokensAt) *
                                                    m_options.replyLimit / NANOS_PER_SECOND);
        m_replyTokensAt = now;
        if (m_replyTokens < 1)
            return false;
        m_replyTokens -= 1;
        return true;
    }

    double FrameMicros(int direction) const
    {
        return FullFrameMicros(m_model[direction].NarrowestKbps());
    }

    // 1 if it kept up with the direction, 0 if not, NO_VERDICT if it carried no packets.
    int KeptUp(int direction) const
    {
        return m_late[direction].KeptUpVerdict(m_model[direction].NarrowestKbps());
    }

    const Options& m_options;
    int m_signalFd;
    // How much later than the model says each packet was handed to the kernel: the
    // emulator's own error, which every figure measured through it carries.
    CLateness m_late[2];
    Nanos m_start;
    CPath m_model[2];
    int m_in[2];
    int m_out[2];
    std::deque<Pending> m_queue[2];
    CHostDelay m_busyHost;
    CBatchingLink m_batch[2];
    std::deque<std::vector<std::uint8_t>> m_batched[2]; // the packets m_batch holds, in order
    std::uint64_t m_duplicates = 0;
    std::uint64_t m_limitedReplies = 0;
    double m_replyTokens = 0;
    Nanos m_replyTokensAt = 0;
    std::uint64_t m_ignored = 0;
    std::uint64_t m_writeErrors = 0;
};

bool SetUpSide(const std::string& ns, const char* address, const char* address6, std::string* error)
{
    std::string output;
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "-n", ns, "link", "set", "lo", "up"},
        {"ip", "-n", ns, "address", "add", std::string(address) + PREFIX_LENGTH, "dev",
         DEVICE_NAME},
        // Without duplicate address detection the address is usable as soon as the link is up.
        {"ip", "-n", ns, "address", "add", std::string(address6) + PREFIX6_LENGTH, "dev",
         DEVICE_NAME, "nodad"},
        {"ip", "-n", ns, "link", "set", DEVICE_NAME, "up"},
    };
    for (const std::vector<std::string>& command : commands)
    {
        if (!RunProgram(command, IP_COMMAND_TIMEOUT_MS, &output))
        {
            *error = "ip -n " + ns + " ... failed: " + output;
            return false;
        }
    }
    return true;
}

void UseRealtimePriority()
{
    // Low among real-time priorities; children (ip) do not inherit it.
    sched_param parameter{};
    parameter.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameter) != 0)
        std::fprintf(stderr, "ostrel-linkemu: no real-time priority (%s); going on without\n",
                     std::strerror(errno));
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    const int parsed = ParseOptions(argc, argv, &options);
    if (parsed >= 0)
        return parsed;

    if (!FollowParent())
        return EXIT_SETUP_FAILED;

    const std::string unavailable = TunUnavailableReason();
    if (!unavailable.empty())
    {
        std::fprintf(stderr, "ostrel-linkemu: %s\n", unavailable.c_str());
        return EXIT_SETUP_FAILED;
    }

    signal(SIGPIPE, SIG_IGN);
    const int signalFd = StopSignalDescriptor();

    RemoveStaleNamespaces(options.prefix);
    const std::string nsA = NamespaceName(options.prefix, getpid(), "a");
    const std::string nsB = NamespaceName(options.prefix, getpid(), "b");
    if (signalFd < 0 || !StartGuardian({nsA, nsB}))
    {
        std::fprintf(stderr, "ostrel-linkemu: cannot set up: %s\n", std::strerror(errno));
        return EXIT_SETUP_FAILED;
    }

    std::string error;
    int fdA = -1;
    int fdB = -1;
    std::string output;
    bool ok = RunProgram({"ip", "netns", "add", nsA}, IP_COMMAND_TIMEOUT_MS, &output) &&
              RunProgram({"ip", "netns", "add", nsB}, IP_COMMAND_TIMEOUT_MS, &output);
    if (!ok)
        error = "ip netns add failed: " + output;
    if (ok)
        ok = (fdA = OpenTunInNamespace(nsA, DEVICE_NAME, &error)) >= 0 &&
             (fdB = OpenTunInNamespace(nsB, DEVICE_NAME, &error)) >= 0 &&
             SetUpSide(nsA, PROBER_ADDRESS, PROBER_ADDRESS6, &error) &&
             SetUpSide(nsB, FAR_ADDRESS, FAR_ADDRESS6, &error);

    int status = 0;
    if (!ok)
    {
        std::fprintf(stderr, "ostrel-linkemu: %s\n", error.c_str());
        status = EXIT_SETUP_FAILED;
    }
    else
    {
        if (options.realtime)
            UseRealtimePriority();
        std::printf("ready ns_a=%s ns_b=%s address_a=%s address_b=%s device=%s address6_a=%s "
                    "address6_b=%s links_up=%zu links_down=%zu\n",
                    nsA.c_str(), nsB.c_str(), PROBER_ADDRESS, FAR_ADDRESS, DEVICE_NAME,
                    PROBER_ADDRESS6, FAR_ADDRESS6, PathOf(options, UP).size(),
                    PathOf(options, DOWN).size());
        std::fflush(stdout);
        CLink link(options, fdA, fdB, signalFd);
        const std::string reason = link.Run();
        link.PrintStats();
        std::printf("stopped %s\n", reason.c_str());
    }
    if (fdA >= 0)
        close(fdA);
    if (fdB >= 0)
        close(fdB);
    DeleteNamespace(nsA);
    DeleteNamespace(nsB);
    std::fflush(stdout);
    return status;
}
