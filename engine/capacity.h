// The path capacity from the microsecond round trips of a measurement: the smallest round
// trip of each probe size, and how much the 1000 extra bytes of a large probe add to it.
//
// A large probe and its reply each carry 1000 bytes more than a small one, so at the
// bottleneck they take 2 x 8000 bits / capacity longer. The smallest round trip of a size is
// the one that met the least queueing, so minima keep cross traffic and jitter out of the
// difference as far as the probes allow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/capacity_result.h"
#include "engine/capacity_statistics.h"
#include "platform/winsock.h"
#include "stdafx.h"

// One answered probe, timed from the kernel's (or user-space) stamps of its send and of its
// reply's arrival.
struct PreciseSample
{
    bool small = true;
    int probe = 0; // 0-based index within its run
    std::int64_t roundTripMicros = 0;
    std::int32_t roundTripMs = 0; // the tick-count time of the same probe
    bool kernelTimed = true;      // both ends stamped by the kernel
};

// Bits that the extra bytes of a large probe put through the bottleneck, there and back.
constexpr double EXTRA_BITS_BOTH_WAYS = 2 * 1000 * 8;

// Smallest differences the stamps resolve. Kernel stamps are taken at points whose own
// processing time grows with the packet by a few microseconds; a time read in user space
// also carries the wake-up of the thread.
constexpr std::int64_t KERNEL_RESOLUTION_MICROS = 20;
constexpr std::int64_t USER_SPACE_RESOLUTION_MICROS = 100;

struct CapacityEstimate
{
    enum Kind
    {
        Measured,        // kbps holds the capacity
        LowerBound,      // the difference is below the resolution: capacity above kbps
        NothingMeasured, // no probe of a size was answered
    };
    Kind kind = NothingMeasured;
    double kbps = 0;
    // Half-width of the trust range in percent of kbps; negative when a size had only one
    // answer, so that there is no second-smallest round trip to compare with.
    double spreadPercent = -1;
    // How far the largest round trip of either size lies above that size's smallest, in
    // percent of the difference: how quiet the path was while the runs went. Negative where a
    // size had fewer than two answers.
    double scatterPercent = -1;
    int answeredSmall = 0;
    int answeredLarge = 0;
    int probesPerSize = 0;
    bool userSpaceTimes = false; // some time came from the clock in user space
};

// The estimate from the samples of one measurement with probesPerSize probes of each size.
// Any thread: it reads only its arguments.
CapacityEstimate EstimateCapacity(int probesPerSize, const std::vector<PreciseSample>& samples);

// printf-style text for the capacity lines and notes. Any thread.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "±1.2 %" (one decimal below 10 %), "±12 %", rounded up so that the text never states less
// than the interval holds; "spread unknown" for a negative (unknown) percent.
std::string SpreadText(double percent);

// The unit of a capacity text: Mbit/s from 1 Mbit/s up, kbit/s below. Any thread, as are the
// functions below.
enum class RateUnit
{
    Kbps,
    Mbps,
};
// How a rate is rounded to the digits shown: an interval's lower end down, its upper end up,
// so that the text holds the whole interval.
enum class Rounding
{
    Nearest,
    Down,
    Up,
};
// The unit for a rate whose interval reaches up to highKbps, shown to digits significant
// digits: chosen from the interval's upper end, so that a link at 1 Mbit/s reads in Mbit/s
// run after run ("0.998 Mbit/s", "1.00 Mbit/s"), not in kbit/s whenever its figure falls
// short of 1000.
RateUnit UnitFor(double highKbps, int digits);
// The number alone, to digits significant digits: "0.998", "12", "1230".
std::string RateNumber(double kbps, RateUnit unit, int digits, Rounding rounding);
const char* UnitName(RateUnit unit);
// The significant digits kbps with this half-width (in per cent of it) is shown with: those
// down to the place of the half-width's first digit, three at most and never fewer than two.
int SignificantDigits(double kbps, double halfWidthPercent);
// A rate with its interval: "9.87 Mbit/s (±1.2 %)", "10 Mbit/s (±25 %)",
// "0.999 Mbit/s (±0.2 %)", or "1.0 Mbit/s (spread unknown)" for a negative percent.
std::string RateWithSpread(double kbps, double percent);
// The rate alone as RateWithSpread shows it, in the unit and digits its interval calls for
// ("9.87 Mbit/s"); a negative percent: two digits, as for an approximate figure.
std::string RateOf(double kbps, double percent);
// A range: "4.1 and 12 Mbit/s", both ends in the upper one's unit, two significant digits,
// rounded outwards.
std::string RateRange(double lowKbps, double highKbps);
// A lower bound: "611 Mbit/s", rounded down.
std::string RateBound(double kbps);

// How every path capacity line starts, and its words where there is no figure.
constexpr const char* CAPACITY_LINE_PREFIX = "Path capacity: ";
constexpr const char* NOTHING_MEASURED = "nothing measured";

// The figure an estimate states, as every capacity line and summary words it:
// "94.1 Mbit/s (±0.8 %)", "unsteady: between 4.1 and 12 Mbit/s", "above 800 Mbit/s" or
// "nothing measured".
std::string CapacityFigureText(const DispersionEstimate& estimate);

// The line of a failure of a capacity run to host: "sendto() - WSAError: 10051",
// "Host not found: HOST", the permission hint, or "32 probes met destination unreachable
// (communication administratively prohibited) from 198.18.0.2".
std::string RunFailureText(const RunFailure& failure, const std::string& host);
// The lines of all of the run's failures, in order.
std::vector<std::string> RunFailureLines(const CapacityRunResult& result);
std::vector<std::string> RunFailureLines(const std::vector<RunFailure>& failures,
                                         const std::string& host);

// Follows the socket error line when the system lets this user open no ICMP socket at all.
constexpr const char* NO_ICMP_PERMISSION_HINT =
    "ICMP not permitted: allow your group in net.ipv4.ping_group_range or give Ostrel "
    "CAP_NET_RAW";

// The note for a host that answers the first request of a group and not the ones right
// behind it, at any pace: no group can be timed.
constexpr const char* BACK_TO_BACK_UNANSWERED_NOTE =
    "Echo replies are rate-limited: the host leaves back-to-back requests unanswered";
