// What the two benchmark programs (ostrel_accuracy and ostrel_capacity_bench) share: the
// links they measure, written on their command lines as
// RATE[/DOWN][v6][:jitter=MS][:cross=KBIT][:reply-jitter=MS][:aggregate=KBIT_BURST_MS_MS]
// [:grant=MS_SLOT_KBIT] (the batching link's fields joined by '_'; a path of links in series as
// RATE[/DOWN]+RATE[/DOWN]+..., from the prober's side),
// the emulated link started for one of them, the emulator's own figures and the pair of
// system ping runs whose round trips both compare against.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/linkemu/emulated_link.h"

struct BenchLink
{
    double upKbps = 0; // the link at the prober's side
    double downKbps = 0;
    double jitterMs = 0;
    double crossKbps = 0; // each direction
    bool ipv6 = false;
    std::vector<PathLink> further = {}; // links in series behind the first
    double replyJitterMs = 0;           // the far host holds each echo reply 0 to this long
    // A link that batches behind the path, both ways, as the emulator's options read it:
    // {"--aggregate", "KBIT:BURST:BURST_MS:GAP_MS"} or {"--grant", "MS:SLOT:KBIT"}.
    std::vector<std::string> batching = {};
};

// text cut at each separator, empty parts left out.
std::vector<std::string> Split(const std::string& text, char separator);

// One link item; false when it is not one.
bool ParseLink(const std::string& item, BenchLink* link);
// A comma-separated list of them; false when any item is not one.
bool ParseLinks(const std::string& list, std::vector<BenchLink>* links);
// "10 up / 100 down, 2 ms jitter", "10, replies held 0–12 ms" or "100 + 100 + 10", the rates
// divided by unitKbps (1 for
// kbit/s, 1000 for Mbit/s).
std::string LinkName(const BenchLink& link, double unitKbps);

// The rate of the slowest link of the path in one direction.
double NarrowestKbps(const BenchLink& link, bool up);
// What the minimum round trips of two sizes measure on the path: every link stores and
// forwards the extra bytes, each way, so 2 / (sum of 1/rate over the links of both ways).
double StoreAndForwardKbps(const BenchLink& link);

// The options both programs take: --links LIST, --repeats N and --delay MS (one way).
struct BenchOptions
{
    explicit BenchOptions(std::vector<BenchLink> defaultLinks) : links(std::move(defaultLinks)) {}

    std::vector<BenchLink> links;
    int repeats = 5;
    double delayMs = 5;
};
// Reads the "--NAME VALUE" pairs of a command line: the common ones into options, any other
// through readOther, which says false for a name or value it does not take. False for a
// command line that cannot be read.
bool ParseBenchOptions(
    int argc, char** argv, BenchOptions* options,
    const std::function<bool(const std::string& name, const std::string& value)>& readOther);

// The emulator's settings for link, at the emulator's real-time priority.
LinkSettings BenchLinkSettings(const BenchLink& link, double delayMs, double seconds);

// How late the emulator let packets leave against its model, the worse direction, in µs;
// -1 where it printed no figure.
struct EmulatorLateness
{
    long long meanUs = -1;
    long long p99Us = -1;
    long long maxUs = -1;
    bool dropped = false; // the emulator itself dropped packets
};
EmulatorLateness LatenessOf(const std::map<std::string, long long>& stats);

// argv run on the prober's side of link, at a real-time priority when asked, so that the
// load of other programs on the machine does not enter the figures.
std::vector<std::string> ProberCommand(const CEmulatedLink& link, std::vector<std::string> argv,
                                       bool realtime);

// The round trips of `ping -s 32` and `-s 1032` (extraArguments before the address), by
// icmp_seq; false when ping could not be run.
bool PingBothSizes(const CEmulatedLink& link, const std::vector<std::string>& extraArguments,
                   const char* address, bool realtime, int timeoutMs,
                   std::map<int, double> (&times)[2]);

// Why a benchmark cannot start, already said on standard error with program's name: 2 for a
// command line it could not read (then usage is shown), 1 where the emulated link cannot be
// used here; 0 when it can start.
int CannotStart(const char* program, bool optionsRead, const char* usage);
