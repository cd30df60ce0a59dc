#include "engine/capacity.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/PING.h"
#include "engine/estimator.h"

namespace
{
const char* const LOWER_BOUND_WORD = "above ";

int CountOfSize(const std::vector<PreciseSample>& samples, bool small)
{
    return static_cast<int>(std::count_if(samples.begin(), samples.end(),
                                          [small](const PreciseSample& sample)
                                          { return sample.small == small; }));
}

bool KernelTimedOfSize(const std::vector<PreciseSample>& samples, bool small)
{
    return std::any_of(samples.begin(), samples.end(),
                       [small](const PreciseSample& sample)
                       { return sample.small == small && sample.kernelTimed; });
}

// The answered round trips of one size, smallest first; only the kernel-timed ones if
// kernelOnly.
std::vector<std::int64_t> SortedRoundTrips(const std::vector<PreciseSample>& samples, bool small,
                                           bool kernelOnly)
{
    std::vector<std::int64_t> times;
    for (const PreciseSample& sample : samples)
        if (sample.small == small && (sample.kernelTimed || !kernelOnly))
            times.push_back(sample.roundTripMicros);
    std::sort(times.begin(), times.end());
    return times;
}

// How far the second-smallest round trip lies above the smallest.
std::int64_t GapAboveMinimum(const std::vector<std::int64_t>& sorted)
{
    return sorted.size() < 2 ? -1 : sorted[1] - sorted[0];
}

double KbpsForDifference(double differenceMicros)
{
    // bits per microsecond are Mbit/s
    return EXTRA_BITS_BOTH_WAYS / differenceMicros * 1000;
}

} // namespace

CapacityEstimate EstimateCapacity(int probesPerSize, const std::vector<PreciseSample>& samples)
{
    CapacityEstimate estimate;
    estimate.probesPerSize = probesPerSize;
    estimate.answeredSmall = CountOfSize(samples, true);
    estimate.answeredLarge = CountOfSize(samples, false);
    // The kernel's receive stamps can be missing for the first replies after a socket asked
    // for them (the kernel switches them on a little later); the times read in user space
    // instead are left out as long as each size has a kernel-timed one.
    const bool kernelOnly = KernelTimedOfSize(samples, true) && KernelTimedOfSize(samples, false);
    const std::vector<std::int64_t> small = SortedRoundTrips(samples, true, kernelOnly);
    const std::vector<std::int64_t> large = SortedRoundTrips(samples, false, kernelOnly);
    estimate.userSpaceTimes =
        !kernelOnly && std::any_of(samples.begin(), samples.end(),
                                   [](const PreciseSample& sample) { return !sample.kernelTimed; });
    if (small.empty() || large.empty())
        return estimate;

    const std::int64_t difference = large[0] - small[0];
    const std::int64_t resolution =
        estimate.userSpaceTimes ? USER_SPACE_RESOLUTION_MICROS : KERNEL_RESOLUTION_MICROS;
    if (difference <= resolution)
    {
        estimate.kind = CapacityEstimate::LowerBound;
        estimate.kbps = KbpsForDifference(static_cast<double>(resolution));
        return estimate;
    }
    estimate.kind = CapacityEstimate::Measured;
    estimate.kbps = KbpsForDifference(static_cast<double>(difference));
    const std::int64_t smallGap = GapAboveMinimum(small);
    const std::int64_t largeGap = GapAboveMinimum(large);
    if (smallGap >= 0 && largeGap >= 0)
        estimate.spreadPercent = 100.0 * static_cast<double>(std::max(smallGap, largeGap)) /
                                 static_cast<double>(difference);
    return estimate;
}

std::string FormatText(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    CString text;
    text.FormatV(format, arguments);
    va_end(arguments);
    return text.str();
}

std::string SpreadText(double percent)
{
    if (percent < 0)
        return "±?";
    return FormatText(percent < 10 ? "±%.1f %%" : "±%.0f %%", percent);
}

std::string FormatRate(double kbps)
{
    if (std::lround(kbps) < 1000)
        return FormatText("%ld kbit/s", std::lround(kbps));
    double mbps = kbps / 1000;
    const auto digitsBeforePoint = [](double value)
    { return static_cast<int>(std::floor(std::log10(value))) + 1; };
    const double scale = std::pow(10.0, 3 - digitsBeforePoint(mbps));
    mbps = std::round(mbps * scale) / scale;
    const int decimals = std::max(0, 3 - digitsBeforePoint(mbps));
    return FormatText("%.*f Mbit/s", decimals, mbps);
}

std::string RateWithSpread(double kbps, double percent)
{
    return FormatRate(kbps) + " (" + SpreadText(percent) + ")";
}

std::string CapacityLine(const CapacityEstimate& estimate)
{
    std::string figure;
    switch (estimate.kind)
    {
    case CapacityEstimate::Measured:
        figure = RateWithSpread(estimate.kbps, estimate.spreadPercent);
        break;
    case CapacityEstimate::LowerBound:
        figure = LOWER_BOUND_WORD + FormatRate(estimate.kbps);
        break;
    case CapacityEstimate::NothingMeasured:
        figure = NOTHING_MEASURED;
        break;
    }
    std::string line =
        CAPACITY_LINE_PREFIX + figure +
        FormatText(", answered %d/%d small, %d/%d large", estimate.answeredSmall,
                   estimate.probesPerSize, estimate.answeredLarge, estimate.probesPerSize);
    if (estimate.userSpaceTimes)
        line += ", some times from user space";
    return line;
}

StatusIcon CapacityIcon(const CapacityEstimate& estimate)
{
    return estimate.kind == CapacityEstimate::NothingMeasured ? ICON_ERROR : ICON_CAPACITY;
}

namespace
{
// Reads "N kbit/s" or "N Mbit/s" at the start of text.
bool ParseRate(const char* text, double* kbps)
{
    double value = 0;
    char unit[8] = {};
    if (std::sscanf(text, "%lf %7[a-zA-Z/]", &value, unit) != 2)
        return false;
    if (std::strcmp(unit, "kbit/s") == 0)
        *kbps = value;
    else if (std::strcmp(unit, "Mbit/s") == 0)
        *kbps = value * 1000;
    else
        return false;
    return true;
}
} // namespace

bool ParseCapacityLine(const std::string& text, double* kbps)
{
    return text.rfind(CAPACITY_LINE_PREFIX, 0) == 0 &&
           ParseRate(text.c_str() + std::strlen(CAPACITY_LINE_PREFIX), kbps);
}

bool ParseCapacityLowerBound(const std::string& text, double* kbps)
{
    const std::string prefix = std::string(CAPACITY_LINE_PREFIX) + LOWER_BOUND_WORD;
    return text.rfind(prefix, 0) == 0 && ParseRate(text.c_str() + prefix.size(), kbps);
}

bool IsMeasuredCapacityLine(const std::string& text)
{
    double kbps = 0;
    return ParseCapacityLine(text, &kbps);
}

void RecordPreciseSample(SOCKET sock, bool small, unsigned probe, std::int32_t roundTripMs)
{
    PacketStamp sent;
    PacketStamp received;
    if (!ws::LastSendTime(sock, &sent) || !ws::LastReceiveTime(sock, &received))
        return;
    PreciseSample sample;
    sample.small = small;
    sample.probe = static_cast<int>(probe);
    sample.roundTripMicros = received.micros - sent.micros;
    sample.roundTripMs = roundTripMs;
    sample.kernelTimed =
        sent.source == StampSource::Kernel && received.source == StampSource::Kernel;
    // The wall clock was set back between the two stamps: no time for this probe.
    if (sample.roundTripMicros < 0)
        return;
    g_preciseSamples.push_back(sample);
}

void PostCapacityLine(HWND window)
{
    const CapacityEstimate estimate = EstimateCapacity(g_probeCount, g_preciseSamples);
    PostStatusLine(window, CapacityIcon(estimate), CapacityLine(estimate).c_str());
}
