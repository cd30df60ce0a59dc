// The one program that the network, command-line and emulated-link tests and the benchmarks
// run inside their namespaces, often with CAP_NET_RAW dropped; tests/support/probe_output.h
// reads what it prints (a measurement as the JSON ostrel-cli --json writes, with the lines'
// icons and the completions beside it).
//
//   ostrel_probe open
//       opens an ICMP socket through the socket layer and says what it got
//   ostrel_probe echo DEST DATA_BYTES BUFFER_BYTES
//       sends one echo request through the layer and describes the first datagram that
//       answers it (or the first read that fails), read into a buffer of BUFFER_BYTES
//   ostrel_probe errors DEST COUNT
//       sends COUNT echo requests through the layer, 100 ms apart and reading nothing in
//       between (so that each send finds the error of the one before pending), to a host that
//       rejects them, then reads the ICMP errors that quote them: "sends_failed=N",
//       "errors_read=N", "errors_ours=N" (quoting the request by our identifier and its
//       sequence), "read_failures=N" and the fields of the last error read
//   ostrel_probe [--pause-ms MS] measure HOST COUNT [REPEAT]
//   ostrel_probe [--pause-ms MS] runs HOST COUNT [REPEAT]
//       REPEAT whole measurements (default 1) through the engine, one after another in this
//       process, each printed as its JSON on a line of its own; runs leaves out the capacity
//       phase.
//       --pause-ms (here and for timed): the pause after each answered probe in place of the
//       second, for tests that do not look at it
//   ostrel_probe phase HOST [SECONDS PROBES]
//       the capacity phase on its own, its JSON
//   ostrel_probe [--pause-ms MS] timed HOST COUNT
//       runs the small and the large probe run and prints each probe's tick-count time and
//       its microsecond time with where the stamps came from
//   ostrel_probe slow-echo RATE_KBIT LIFETIME_SECONDS
//       a test host behind a slow link, in a namespace whose kernel ignores echo requests
//       (net.ipv4.icmp_echo_ignore_all=1): answers every echo request itself after the time it
//       would take to cross a link of that rate, so that large probes come back later than
//       small ones. Prints "ready" once it listens; ends by itself after LIFETIME_SECONDS, so
//       that it never outlives a test that was killed before it could stop it.
//   ostrel_probe slow-reject DELAY_MS LIFETIME_SECONDS
//       a far host's firewall that is slow to reject, in a namespace whose kernel ignores echo
//       requests: answers every echo request with "communication administratively
//       prohibited" after DELAY_MS. Prints "ready" once it listens; ends by itself after
//       LIFETIME_SECONDS.
//   ostrel_probe resolve NAME STOP_MS
//       resolves NAME through the socket layer with a stop signal that another thread raises
//       after STOP_MS (never when negative) and prints "resolved=0|1", "error=N", "address=..."
//       and "ms=N", how long the lookup took
//   ostrel_probe close-during-lookup HOST WAIT_MS
//       starts a measurement of HOST through the probe worker, then after WAIT_MS ends it the
//       way a closed dialog does (stop, then the worker's destructor) and prints
//       "close_ms=N", how long that took
//   ostrel_probe silent-udp ADDRESS PORT LIFETIME_SECONDS
//       a name server that never answers: binds a UDP socket and reads nothing. Prints "ready"
//       once bound; ends by itself after LIFETIME_SECONDS.
//   ostrel_probe slow-dns ADDRESS PORT DELAY_MS ANSWER LIFETIME_SECONDS
//       a slow name server: answers the first query DELAY_MS after it came and every later
//       one at once, an A query with the IPv4 address ANSWER, any other with no address.
//       Prints "ready" once bound; ends by itself after LIFETIME_SECONDS.
//   ostrel_probe flood DEST RATE LIFETIME_SECONDS [DATA_BYTES]
//       another program's echo traffic: sends RATE echo requests a second to DEST (an IPv4 or
//       IPv6 literal) through an ICMP datagram socket, the kind any user may open, and reads
//       and drops the replies. Prints "ready" once the first request went out, then
//       "replies=N" (the replies read so far) every second; ends by itself after
//       LIFETIME_SECONDS.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "engine/PING.h"
#include "engine/capacity_mode.h"
#include "engine/capacity_phase.h"
#include "engine/estimator.h"
#include "engine/ping_thread.h"
#include "platform/winsock.h"
#include "tests/support/probe_output.h"
#include "tests/support/reference_checksum.h"

namespace
{
using Bytes = std::vector<std::uint8_t>;

// Identifier and sequence bytes of the request, chosen to differ from each other and from
// anything the kernel would pick on its own.
constexpr std::uint8_t IDENTIFIER[2] = {0x4F, 0x53};
constexpr std::uint8_t SEQUENCE[2] = {0x07, 0x2A};
// How long the echo mode waits for its answer.
constexpr auto ECHO_DEADLINE = std::chrono::seconds(3);

int Usage()
{
    std::fprintf(stderr, "usage: ostrel_probe open | echo DEST DATA_BYTES BUFFER_BYTES | "
                         "errors DEST COUNT | "
                         "[--pause-ms MS] measure|runs HOST COUNT [REPEAT] | "
                         "phase HOST [SECONDS PROBES] | [--pause-ms MS] timed HOST COUNT | "
                         "slow-echo RATE_KBIT LIFETIME_SECONDS | "
                         "slow-reject DELAY_MS LIFETIME_SECONDS | "
                         "flood DEST RATE LIFETIME_SECONDS [DATA_BYTES] | resolve NAME STOP_MS | "
                         "close-during-lookup HOST WAIT_MS | "
                         "silent-udp ADDRESS PORT LIFETIME_SECONDS\n"
                         "       ostrel_probe slow-dns ADDRESS PORT DELAY_MS ANSWER "
                         "LIFETIME_SECONDS\n");
    return 2;
}

void Print(const char* key, const std::string& value)
{
    std::printf("%s=%s\n", key, value.c_str());
}

void Print(const char* key, long value)
{
    Print(key, std::to_string(value));
}

std::string Hex(const std::uint8_t* bytes, std::size_t count)
{
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < count; ++i)
    {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

bool HasRawCapability()
{
    constexpr int NET_RAW_CAPABILITY = 13;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0)
            return (std::strtoull(line.c_str() + 7, nullptr, 16) >> NET_RAW_CAPABILITY) & 1;
    return false;
}

std::string SocketType(SOCKET s)
{
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return "unknown";
    return type == SOCK_RAW ? "raw" : type == SOCK_DGRAM ? "datagram" : "other";
}

Bytes Payload(int dataBytes)
{
    Bytes data(static_cast<std::size_t>(dataBytes));
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return data;
}

// Fills in the checksum field of an ICMP message whose field is zero.
void WriteChecksum(Bytes* message)
{
    const unsigned checksum =
        ~ReferenceOnesComplementSum(message->data(), message->size()) & 0xFFFF;
    (*message)[2] = static_cast<std::uint8_t>(checksum >> 8);
    (*message)[3] = static_cast<std::uint8_t>(checksum);
}

// Our echo request, numbered step after SEQUENCE.
Bytes EchoRequest(const Bytes& payload, std::uint16_t step = 0)
{
    const std::uint16_t sequence =
        static_cast<std::uint16_t>((SEQUENCE[0] << 8 | SEQUENCE[1]) + step);
    Bytes packet(8 + payload.size());
    packet[0] = 8; // an echo request, code 0
    std::copy(IDENTIFIER, IDENTIFIER + 2, packet.begin() + 4);
    packet[6] = static_cast<std::uint8_t>(sequence >> 8);
    packet[7] = static_cast<std::uint8_t>(sequence);
    std::copy(payload.begin(), payload.end(), packet.begin() + 8);
    WriteChecksum(&packet);
    return packet;
}

// Prints the IPv4 header fields that lie within the first available bytes of datagram.
void PrintHeader(const Bytes& datagram, std::size_t available)
{
    if (available >= 1)
    {
        Print("version", datagram[0] >> 4);
        Print("header_length", (datagram[0] & 0x0F) * 4);
    }
    if (available >= 4)
        Print("total_length", (datagram[2] << 8) | datagram[3]);
    if (available >= 10)
    {
        Print("ttl", datagram[8]);
        Print("protocol", datagram[9]);
    }
    if (available >= 16)
    {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &datagram[12], text, sizeof text);
        Print("source", text);
    }
    if (available >= 20)
        Print("header_checksum_ok", ReferenceOnesComplementSum(datagram.data(), 20) == 0xFFFF);
}

// The ICMP message of a datagram that was read whole, or an empty range if the header
// length does not fit.
bool FindMessage(const Bytes& datagram, std::size_t length, std::size_t* offset)
{
    if (length < 20)
        return false;
    *offset = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
    return *offset >= 20 && *offset + 8 <= length;
}

bool IsOurReply(const Bytes& datagram, std::size_t length)
{
    std::size_t at = 0;
    return FindMessage(datagram, length, &at) && datagram[at] == 0 &&
           std::memcmp(&datagram[at + 6], SEQUENCE, 2) == 0;
}

void PrintReply(const Bytes& datagram, std::size_t length, const Bytes& payload)
{
    std::size_t at = 0;
    FindMessage(datagram, length, &at);
    PrintHeader(datagram, length);
    Print("icmp_type", datagram[at]);
    Print("icmp_code", datagram[at + 1]);
    Print("identifier", Hex(&datagram[at + 4], 2));
    Print("sent_identifier", Hex(IDENTIFIER, 2));
    Print("icmp_checksum_ok", ReferenceOnesComplementSum(&datagram[at], length - at) == 0xFFFF);
    Print("data_matches", length - at - 8 == payload.size() &&
                              std::equal(payload.begin(), payload.end(), &datagram[at + 8]));
}

// Reads datagrams until the reply to our request, a failed read, or the deadline.
int AwaitReply(SOCKET s, std::size_t bufferBytes, const Bytes& payload)
{
    const auto deadline = std::chrono::steady_clock::now() + ECHO_DEADLINE;
    Bytes datagram(bufferBytes);
    int skipped = 0;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        timeval timeout{0, 0};
        if (left.count() > 0)
            timeout = {static_cast<time_t>(left.count() / 1000000),
                       static_cast<suseconds_t>(left.count() % 1000000)};
        const int ready = SystemSocketApi().Select(s, &timeout);
        if (ready <= 0)
        {
            Print("result", ready == 0 ? "timeout" : "select_error");
            Print("skipped", skipped);
            return ready == 0 ? 0 : 1;
        }
        SocketAddress from;
        const int received =
            SystemSocketApi().RecvFrom(s, reinterpret_cast<char*>(datagram.data()),
                                       static_cast<int>(datagram.size()), 0, &from, nullptr);
        if (received < 0)
        {
            Print("result", "recv_error");
            Print("recv_error", ws::WSAGetLastError());
            PrintHeader(datagram, datagram.size());
            return 0;
        }
        if (IsOurReply(datagram, static_cast<std::size_t>(received)))
        {
            Print("result", "reply");
            Print("received", received);
            Print("from", static_cast<const char*>(AddressText(from)));
            PrintReply(datagram, static_cast<std::size_t>(received), payload);
            return 0;
        }
        ++skipped;
    }
}

SOCKET OpenIcmpSocket()
{
    const SOCKET s = SystemSocketApi().Socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    Print("cap_net_raw", HasRawCapability());
    if (s == INVALID_SOCKET)
    {
        Print("socket", "error");
        Print("error", ws::WSAGetLastError());
        return s;
    }
    Print("socket", "ok");
    Print("socket_type", SocketType(s));
    return s;
}

int Open()
{
    const SOCKET s = OpenIcmpSocket();
    if (s != INVALID_SOCKET)
        SystemSocketApi().CloseSocket(s);
    return 0;
}

int Echo(const char* destination, int dataBytes, int bufferBytes)
{
    in_addr address{};
    if (dataBytes < 0 || bufferBytes < 0 || inet_pton(AF_INET, destination, &address) != 1)
        return 2;
    const SOCKET s = OpenIcmpSocket();
    if (s == INVALID_SOCKET)
        return 0;
    const Bytes payload = Payload(dataBytes);
    const Bytes request = EchoRequest(payload);
    const int sent = SystemSocketApi().SendTo(s, reinterpret_cast<const char*>(request.data()),
                                              static_cast<int>(request.size()), 0,
                                              MakeSocketAddress(address), nullptr);
    if (sent < 0)
        Print("send_error", ws::WSAGetLastError());
    else
        Print("sent", sent);
    const int status = sent < 0 ? 0 : AwaitReply(s, static_cast<std::size_t>(bufferBytes), payload);
    SystemSocketApi().CloseSocket(s);
    return status;
}

// Prints the fields of datagram if it is an ICMP error (type 3, 11 or 12), and returns whether
// it quotes our echo request of that sequence.
bool PrintError(const Bytes& datagram, std::size_t length, std::uint16_t sequence)
{
    std::size_t at = 0;
    if (!FindMessage(datagram, length, &at) ||
        (datagram[at] != 3 && datagram[at] != 11 && datagram[at] != 12))
        return false;
    PrintHeader(datagram, length);
    Print("error_type", datagram[at]);
    Print("error_code", datagram[at + 1]);
    Print("error_checksum_ok", ReferenceOnesComplementSum(&datagram[at], length - at) == 0xFFFF);
    // The quoted IPv4 header (its length read from it), then the request's first 8 bytes.
    const std::size_t quote = at + 8;
    if (quote + 20 > length)
        return false;
    const std::size_t request = quote + static_cast<std::size_t>(datagram[quote] & 0x0F) * 4;
    const std::uint8_t sequenceBytes[2] = {static_cast<std::uint8_t>(sequence >> 8),
                                           static_cast<std::uint8_t>(sequence)};
    return request + 8 <= length && datagram[request] == 8 &&
           std::memcmp(&datagram[request + 4], IDENTIFIER, 2) == 0 &&
           std::memcmp(&datagram[request + 6], sequenceBytes, 2) == 0;
}

int Errors(const char* destination, int count)
{
    in_addr address{};
    if (count < 1 || inet_pton(AF_INET, destination, &address) != 1)
        return 2;
    const SOCKET s = OpenIcmpSocket();
    if (s == INVALID_SOCKET)
        return 0;
    const std::uint16_t firstSequence = static_cast<std::uint16_t>(SEQUENCE[0] << 8 | SEQUENCE[1]);
    int sendsFailed = 0;
    const Bytes payload = Payload(32);
    for (int i = 0; i < count; ++i)
    {
        const Bytes request = EchoRequest(payload, static_cast<std::uint16_t>(i));
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (SystemSocketApi().SendTo(s, reinterpret_cast<const char*>(request.data()),
                                     static_cast<int>(request.size()), 0,
                                     MakeSocketAddress(address), nullptr) < 0)
            ++sendsFailed;
    }
    Print("sends_failed", sendsFailed);
    int read = 0;
    int ours = 0;
    int readFailures = 0;
    Bytes datagram(321);
    const auto deadline = std::chrono::steady_clock::now() + ECHO_DEADLINE;
    while (read < count && std::chrono::steady_clock::now() < deadline)
    {
        timeval timeout{0, 100000};
        if (SystemSocketApi().Select(s, &timeout) <= 0)
            continue;
        SocketAddress from;
        const int received =
            SystemSocketApi().RecvFrom(s, reinterpret_cast<char*>(datagram.data()),
                                       static_cast<int>(datagram.size()), 0, &from, nullptr);
        if (received < 0)
        {
            ++readFailures;
            continue;
        }
        ++read;
        Print("error_from", static_cast<const char*>(AddressText(from)));
        ours += PrintError(datagram, static_cast<std::size_t>(received),
                           static_cast<std::uint16_t>(firstSequence + read - 1));
    }
    Print("errors_read", read);
    Print("errors_ours", ours);
    Print("read_failures", readFailures);
    SystemSocketApi().CloseSocket(s);
    return 0;
}

// Whether the lines the engine posted, as the dialog shows them, are the lines of its report,
// which the tests read from the JSON.
bool PostedAsReported(const MeasurementResult& result)
{
    const MeasurementReport& report = result.report;
    if (result.lines.size() != report.events.size())
        return false;
    for (size_t i = 0; i < report.events.size(); ++i)
        if (result.lines[i].icon != StatusIconOf(report, report.events[i]) ||
            result.lines[i].text != StatusText(report, report.events[i]))
            return false;
    return true;
}

// Whole measurements; without options.measureCapacity only the two runs and the estimate, for
// checks that count the runs' probes. Fails where a finished measurement posted other lines
// than its report holds (an unfinished one may have lines not yet taken in).
int Measure(const char* host, int count, int repeat, const MeasurementOptions& options)
{
    if (count < 1 || count > 99 || repeat < 1)
        return Usage();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = 0;
    for (int i = 0; i < repeat; ++i)
    {
        const MeasurementResult result = RunMeasurement(host, count, {}, options);
        PrintMeasurement(result, stdout);
        if (result.finished && !PostedAsReported(result))
        {
            std::fprintf(stderr,
                         "ostrel_probe: measurement %d posted other lines than its "
                         "report holds\n",
                         i + 1);
            status = 1;
        }
    }
    return status;
}

// The capacity phase of a measurement on its own, as the dialog runs it after the two runs:
// the capacity mode with the phase's budget (or seconds and probes given), its JSON.
int Phase(const char* host, double seconds, int probes)
{
    CapacityOptions options = CapacityPhaseOptions(AF_UNSPEC);
    if (seconds > 0)
        options.budgetSeconds = seconds;
    if (probes > 0)
        options.budgetProbes = probes;
    CCapacityMode mode;
    std::printf("%s\n", CapacityRunJson(mode.Run(host, options)).c_str());
    return 0;
}

// "ms=..." per probe in sending order, then "timed small=0|1 probe=N ms=T us=U kernel=0|1"
// per answered probe.
int Timed(const char* host, int count, DWORD pauseAfterReplyMs)
{
    CMessageQueue window;
    CMeasurementLog log;
    log.Begin(host, count);
    g_probeCount = count;
    for (bool small : {true, false})
    {
        g_smallProbes = small;
        CPing ping(SystemEnvironment(), pauseAfterReplyMs);
        ping.Run(count, host, window.GetSafeHwnd(), RunOptions{AF_UNSPEC, &log});
        MeasurementResult run;
        if (!CollectUntilDone(window, &run, 1000))
            return 1;
    }
    PrintTimedRuns(g_samples, log.Snapshot().PreciseSamples(), stdout);
    return 0;
}

// The ICMP message of an echo request turned into its reply, or an empty vector when the
// datagram is anything else.
Bytes EchoReplyTo(const Bytes& datagram, std::size_t length)
{
    std::size_t at = 0;
    if (!FindMessage(datagram, length, &at) || datagram[at] != 8 || datagram[at + 1] != 0)
        return {};
    Bytes reply(datagram.begin() + static_cast<std::ptrdiff_t>(at),
                datagram.begin() + static_cast<std::ptrdiff_t>(length));
    reply[0] = 0;
    reply[2] = 0;
    reply[3] = 0;
    WriteChecksum(&reply);
    return reply;
}

// What a slow test host sends back for a datagram it read (nothing for an empty one), and
// after how long.
using SlowAnswer = std::function<Bytes(const Bytes& datagram, std::size_t length,
                                       std::chrono::microseconds* delay)>;

// Reads the echo requests that reach this namespace on a raw socket and sends each one's
// answer itself, after its delay, until lifetimeSeconds have passed. Prints "ready" first.
int AnswerSlowly(const char* mode, long lifetimeSeconds, const SlowAnswer& answerOf)
{
    const int s = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s < 0)
    {
        std::fprintf(stderr, "ostrel_probe %s: socket: %s\n", mode, std::strerror(errno));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(lifetimeSeconds);
    Bytes datagram(65536);
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return 0;
        pollfd entry{s, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return 1;
        if (ready <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t received = ::recvfrom(s, datagram.data(), datagram.size(), 0,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received <= 0)
            continue;
        std::chrono::microseconds delay{0};
        const Bytes answer = answerOf(datagram, static_cast<std::size_t>(received), &delay);
        if (answer.empty())
            continue;
        std::this_thread::sleep_for(delay);
        ::sendto(s, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                 sizeof from);
    }
}

int SlowEcho(long rateKbit, long lifetimeSeconds)
{
    if (rateKbit <= 0 || lifetimeSeconds <= 0)
        return Usage();
    return AnswerSlowly(
        "slow-echo", lifetimeSeconds,
        [rateKbit](const Bytes& datagram, std::size_t length, std::chrono::microseconds* delay)
        {
            // The time the request's bits take on the link: bits / (kbit/s)
            // gives milliseconds.
            *delay =
                std::chrono::microseconds(static_cast<long long>(length) * 8 * 1000 / rateKbit);
            return EchoReplyTo(datagram, length);
        });
}

// The "communication administratively prohibited" error for an echo request, quoting its IP
// header and its first bytes as a Linux host does (576 bytes in all at most); empty for
// anything else.
Bytes ProhibitedErrorFor(const Bytes& datagram, std::size_t length)
{
    if (EchoReplyTo(datagram, length).empty())
        return {};
    constexpr std::size_t MOST_QUOTED = 576 - 20 - 8;
    Bytes error{3, 13, 0, 0, 0, 0, 0, 0};
    error.insert(error.end(), datagram.begin(),
                 datagram.begin() + static_cast<std::ptrdiff_t>(std::min(length, MOST_QUOTED)));
    WriteChecksum(&error);
    return error;
}

int SlowReject(long delayMs, long lifetimeSeconds)
{
    if (delayMs < 0 || lifetimeSeconds <= 0)
        return Usage();
    return AnswerSlowly(
        "slow-reject", lifetimeSeconds,
        [delayMs](const Bytes& datagram, std::size_t length, std::chrono::microseconds* delay)
        {
            *delay = std::chrono::milliseconds(delayMs);
            return ProhibitedErrorFor(datagram, length);
        });
}
// The requests go out in small batches every FLOOD_TICK: a steady rate with few wake-ups.
constexpr auto FLOOD_TICK = std::chrono::milliseconds(10);
constexpr long FLOOD_DATA_BYTES = 56;
// The most an echo request over IPv4 carries.
constexpr long MAX_FLOOD_DATA_BYTES = 65507 - 8;

int Flood(const char* destination, long rate, long lifetimeSeconds, long dataBytes)
{
    sockaddr_storage to{};
    socklen_t toLength = 0;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&to);
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&to);
    if (inet_pton(AF_INET, destination, &ipv4->sin_addr) == 1)
    {
        ipv4->sin_family = AF_INET;
        toLength = sizeof *ipv4;
    }
    else if (inet_pton(AF_INET6, destination, &ipv6->sin6_addr) == 1)
    {
        ipv6->sin6_family = AF_INET6;
        toLength = sizeof *ipv6;
    }
    if (toLength == 0 || rate <= 0 || lifetimeSeconds <= 0 || dataBytes < 0 ||
        dataBytes > MAX_FLOOD_DATA_BYTES)
        return Usage();
    const bool isIpv6 = to.ss_family == AF_INET6;
    const int protocol = isIpv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    const int s = ::socket(to.ss_family, SOCK_DGRAM | SOCK_NONBLOCK, protocol);
    if (s < 0)
    {
        std::perror("ostrel_probe flood: socket");
        return 1;
    }
    // The kernel fills in the identifier and the checksum.
    Bytes request(8 + static_cast<size_t>(dataBytes), 0);
    request[0] = isIpv6 ? 128 : 8;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(lifetimeSeconds);
    long sent = 0;
    long replies = 0;
    auto nextReport = start + std::chrono::seconds(1);
    Bytes reply(65536);
    for (auto tick = start; tick < end; tick += FLOOD_TICK)
    {
        const double elapsed = std::chrono::duration<double>(tick - start).count();
        for (; sent < static_cast<long>(elapsed * static_cast<double>(rate)) + 1; ++sent)
        {
            request[6] = static_cast<std::uint8_t>(sent >> 8);
            request[7] = static_cast<std::uint8_t>(sent);
            ::sendto(s, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     toLength);
            if (sent == 0)
            {
                std::printf("ready\n");
                std::fflush(stdout);
            }
        }
        while (::recv(s, reply.data(), reply.size(), 0) > 0)
            ++replies;
        if (tick >= nextReport)
        {
            Print("replies", replies);
            std::fflush(stdout);
            nextReport += std::chrono::seconds(1);
        }
        std::this_thread::sleep_until(tick + FLOOD_TICK);
    }
    return 0;
}
using Clock = std::chrono::steady_clock;

long MillisecondsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int Resolve(const char* name, long stopMs)
{
    CStopSignal stop;
    std::thread raiser;
    if (stopMs >= 0)
        raiser = std::thread(
            [&stop, stopMs]
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(stopMs));
                stop.Raise();
            });
    const auto start = Clock::now();
    SocketAddress address;
    const bool resolved = ws::ResolveHost(SystemSocketApi(), name, AF_UNSPEC, &address, &stop);
    const long elapsed = MillisecondsSince(start);
    Print("resolved", resolved);
    Print("error", resolved ? 0 : ws::WSAGetLastError());
    Print("address", static_cast<const char*>(AddressText(address)));
    Print("ms", elapsed);
    if (raiser.joinable())
        raiser.join();
    return 0;
}

int CloseDuringLookup(const char* host, long waitMs)
{
    if (waitMs < 0)
        return Usage();
    CMessageQueue window;
    Clock::time_point closing;
    {
        CPingThread worker;
        worker.Request(1, host, window.GetSafeHwnd());
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        closing = Clock::now();
        worker.Stop();
    }
    Print("close_ms", MillisecondsSince(closing));
    return 0;
}

// The IPv4 address and port a server binds to; false if either is not one.
bool ServerAddress(const char* address, long port, sockaddr_in* local)
{
    *local = sockaddr_in{};
    local->sin_family = AF_INET;
    local->sin_port = htons(static_cast<std::uint16_t>(port));
    return inet_pton(AF_INET, address, &local->sin_addr) == 1 && port > 0 && port <= 0xFFFF;
}

// A UDP socket bound to local, with "ready" printed once it is; -1, the reason said on
// standard error after tool, if it cannot be had.
int ReadyUdpSocket(const sockaddr_in& local, const char* tool)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    {
        std::perror(tool);
        return -1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return s;
}

int SilentUdp(const char* address, long port, long lifetimeSeconds)
{
    sockaddr_in local;
    if (!ServerAddress(address, port, &local) || lifetimeSeconds <= 0)
        return Usage();
    if (ReadyUdpSocket(local, "ostrel_probe silent-udp") < 0)
        return 1;
    std::this_thread::sleep_for(std::chrono::seconds(lifetimeSeconds));
    return 0;
}
// The query's header and question, and an answer with the address for an A question.
std::vector<std::uint8_t> DnsAnswer(const std::uint8_t* query, size_t length, in_addr address)
{
    constexpr size_t HEADER = 12;
    constexpr std::uint16_t TYPE_A = 1;
    size_t end = HEADER;
    while (end < length && query[end] != 0)
        end += query[end] + 1u;
    end += 1 + 4; // the root label, the type and the class
    if (length < HEADER || end > length)
        return {};
    std::vector<std::uint8_t> answer(query, query + end);
    const bool typeA = (query[end - 4] << 8 | query[end - 3]) == TYPE_A;
    answer[2] = 0x81; // a response, recursion desired
    answer[3] = 0x80; // recursion available, no error
    const std::uint8_t counts[8] = {0, 1, 0, static_cast<std::uint8_t>(typeA ? 1 : 0), 0, 0, 0, 0};
    std::copy(counts, counts + 8, answer.begin() + 4);
    if (typeA)
    {
        // The name by a pointer to the question's, type A, class IN, no caching, four bytes.
        const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
        answer.insert(answer.end(), record, record + sizeof record);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
        answer.insert(answer.end(), bytes, bytes + 4);
    }
    return answer;
}

int SlowDns(const char* address, long port, long delayMs, const char* answer, long lifetimeSeconds)
{
    sockaddr_in local;
    in_addr answered{};
    if (!ServerAddress(address, port, &local) || inet_pton(AF_INET, answer, &answered) != 1 ||
        delayMs < 0 || lifetimeSeconds <= 0)
        return Usage();
    const int s = ReadyUdpSocket(local, "ostrel_probe slow-dns");
    if (s < 0)
        return 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetimeSeconds);
    bool first = true;
    while (std::chrono::steady_clock::now() < end)
    {
        pollfd entry{s, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        std::uint8_t query[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length =
            ::recvfrom(s, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length <= 0)
            continue;
        if (first)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        first = false;
        const std::vector<std::uint8_t> reply =
            DnsAnswer(query, static_cast<size_t>(length), answered);
        if (!reply.empty())
            ::sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                     fromLength);
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    MeasurementOptions measurement;
    if (argc > 2 && std::string(argv[1]) == "--pause-ms")
    {
        measurement.pauseAfterReplyMs = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
        argc -= 2;
        argv += 2;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "open" && argc == 2)
        return Open();
    if (mode == "echo" && argc == 5)
        return Echo(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "errors" && argc == 4)
        return Errors(argv[2], std::atoi(argv[3]));
    if ((mode == "measure" || mode == "runs") && (argc == 4 || argc == 5))
    {
        measurement.measureCapacity = mode == "measure";
        return Measure(argv[2], std::atoi(argv[3]), argc == 5 ? std::atoi(argv[4]) : 1,
                       measurement);
    }
    if (mode == "phase" && (argc == 3 || argc == 5))
        return Phase(argv[2], argc == 5 ? std::atof(argv[3]) : 0,
                     argc == 5 ? std::atoi(argv[4]) : 0);
    if (mode == "timed" && argc == 4)
        return Timed(argv[2], std::atoi(argv[3]), measurement.pauseAfterReplyMs);
    if (mode == "slow-echo" && argc == 4)
        return SlowEcho(std::strtol(argv[2], nullptr, 10), std::strtol(argv[3], nullptr, 10));
    if (mode == "slow-reject" && argc == 4)
        return SlowReject(std::strtol(argv[2], nullptr, 10), std::strtol(argv[3], nullptr, 10));
    if (mode == "resolve" && argc == 4)
        return Resolve(argv[2], std::strtol(argv[3], nullptr, 10));
    if (mode == "close-during-lookup" && argc == 4)
        return CloseDuringLookup(argv[2], std::strtol(argv[3], nullptr, 10));
    if (mode == "silent-udp" && argc == 5)
        return SilentUdp(argv[2], std::strtol(argv[3], nullptr, 10),
                         std::strtol(argv[4], nullptr, 10));
    if (mode == "slow-dns" && argc == 7)
        return SlowDns(argv[2], std::strtol(argv[3], nullptr, 10),
                       std::strtol(argv[4], nullptr, 10), argv[5],
                       std::strtol(argv[6], nullptr, 10));
    if (mode == "flood" && (argc == 5 || argc == 6))
        return Flood(argv[2], std::strtol(argv[3], nullptr, 10), std::strtol(argv[4], nullptr, 10),
                     argc == 6 ? std::strtol(argv[5], nullptr, 10) : FLOOD_DATA_BYTES);
    return Usage();
}
