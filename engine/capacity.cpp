#include "engine/capacity.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace
{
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
