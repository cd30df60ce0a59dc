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
    int answeredSmall = 0;
    int answeredLarge = 0;
    int probesPerSize = 0;
    bool userSpaceTimes = false; // some time came from the clock in user space
};

// The estimate from the samples of one measurement with probesPerSize probes of each size.
// Any thread: it reads only its arguments.
CapacityEstimate EstimateCapacity(int probesPerSize, const std::vector<PreciseSample>& samples);

// "501 kbit/s", "9.87 Mbit/s", "123 Mbit/s": kbit/s below 1000 kbit/s, else Mbit/s with
// three significant digits. Any thread.
std::string FormatRate(double kbps);
// printf-style text for the capacity lines and notes. Any thread.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "±1.2 %" (one decimal below 10 %), "±12 %", or "±?" for a negative (unknown) percent.
std::string SpreadText(double percent);
// A rate with its interval: "9.87 Mbit/s (±1.2 %)". Any thread.
std::string RateWithSpread(double kbps, double percent);

// How every path capacity line starts, and its words where there is no figure.
constexpr const char* CAPACITY_LINE_PREFIX = "Path capacity: ";
constexpr const char* NOTHING_MEASURED = "nothing measured";
