#include "engine/capacity.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "engine/icmp_error_name.h"

namespace
{
constexpr double KBPS_PER_MBPS = 1000;
// Capacity texts show three significant digits, two where the interval is wide.
constexpr int MAX_DIGITS = 3;
constexpr int MIN_DIGITS = 2;
// A rate or percent that lies on a rounding step within this share of a step is taken to lie
// on it: 0.2 % must not read "±0.3 %" because 0.2 has no exact binary form.
constexpr double ROUNDING_SLACK = 1e-9;

// Digits before the decimal point: 2 for 94.1, 0 for 0.998, -1 for 0.05.
int DigitsBeforePoint(double value)
{
    return static_cast<int>(std::floor(std::log10(value))) + 1;
}

// value to digits significant digits.
double RoundedTo(double value, int digits, Rounding rounding)
{
    if (!(value > 0) || !std::isfinite(value))
        return value;
    const double step = std::pow(10.0, DigitsBeforePoint(value) - digits);
    const double steps = value / step;
    switch (rounding)
    {
    case Rounding::Nearest:
        return std::round(steps) * step;
    case Rounding::Down:
        return std::floor(steps + ROUNDING_SLACK) * step;
    case Rounding::Up:
        break;
    }
    return std::ceil(steps - ROUNDING_SLACK) * step;
}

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
    // Two minima that lie within the stamps' resolution of the next ones still differ by up
    // to that resolution: the spread is never narrower ("±0.0 %" claimed too much).
    if (smallGap >= 0 && largeGap >= 0)
        estimate.scatterPercent =
            100.0 *
            static_cast<double>(std::max(small.back() - small[0], large.back() - large[0])) /
            static_cast<double>(difference);
    if (smallGap >= 0 && largeGap >= 0)
        estimate.spreadPercent = 100.0 *
                                 static_cast<double>(std::max({smallGap, largeGap, resolution})) /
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
        return "spread unknown";
    const double tenths = std::ceil(percent * 10 - ROUNDING_SLACK) / 10;
    if (tenths < 10)
        return FormatText("±%.1f %%", tenths);
    return FormatText("±%.0f %%", std::ceil(percent - ROUNDING_SLACK));
}

RateUnit UnitFor(double highKbps, int digits)
{
    // Rounded up as the upper end is shown: 999.6 kbit/s would read "1000 kbit/s".
    return RoundedTo(highKbps, digits, Rounding::Up) >= KBPS_PER_MBPS ? RateUnit::Mbps
                                                                      : RateUnit::Kbps;
}

const char* UnitName(RateUnit unit)
{
    return unit == RateUnit::Mbps ? "Mbit/s" : "kbit/s";
}

std::string RateNumber(double kbps, RateUnit unit, int digits, Rounding rounding)
{
    const double value =
        RoundedTo(unit == RateUnit::Mbps ? kbps / KBPS_PER_MBPS : kbps, digits, rounding);
    if (!(value > 0))
        return "0";
    return FormatText("%.*f", std::max(0, digits - DigitsBeforePoint(value)), value);
}

int SignificantDigits(double kbps, double halfWidthPercent)
{
    if (!(kbps > 0) || !(halfWidthPercent > 0))
        return MIN_DIGITS;
    const double halfWidth = kbps * halfWidthPercent / 100;
    const int digits = DigitsBeforePoint(kbps) - (DigitsBeforePoint(halfWidth) - 1);
    return std::clamp(digits, MIN_DIGITS, MAX_DIGITS);
}

std::string RateOf(double kbps, double percent)
{
    const int digits = SignificantDigits(kbps, percent);
    const RateUnit unit = UnitFor(kbps * (1 + std::max(0.0, percent) / 100), digits);
    return RateNumber(kbps, unit, digits, Rounding::Nearest) + " " + UnitName(unit);
}

std::string RateWithSpread(double kbps, double percent)
{
    return RateOf(kbps, percent) + " (" + SpreadText(percent) + ")";
}

std::string RateRange(double lowKbps, double highKbps)
{
    const RateUnit unit = UnitFor(highKbps, MIN_DIGITS);
    return RateNumber(lowKbps, unit, MIN_DIGITS, Rounding::Down) + " and " +
           RateNumber(highKbps, unit, MIN_DIGITS, Rounding::Up) + " " + UnitName(unit);
}

std::string RateBound(double kbps)
{
    // Shown rounded down, so its unit is that of the rounded-down figure.
    const RateUnit unit = RoundedTo(kbps, MAX_DIGITS, Rounding::Down) >= KBPS_PER_MBPS
                              ? RateUnit::Mbps
                              : RateUnit::Kbps;
    return RateNumber(kbps, unit, MAX_DIGITS, Rounding::Down) + " " + UnitName(unit);
}

std::string CapacityFigureText(const DispersionEstimate& estimate)
{
    switch (estimate.claim)
    {
    case CapacityClaim::NoFigure:
        break;
    case CapacityClaim::Figure:
        return RateWithSpread(estimate.kbps, estimate.halfWidthPercent);
    case CapacityClaim::Unsteady:
        return "unsteady: between " + RateRange(estimate.lowKbps, estimate.highKbps);
    case CapacityClaim::LowerBound:
        return "above " + RateBound(estimate.lowKbps);
    }
    return NOTHING_MEASURED;
}

std::string RunFailureText(const RunFailure& failure, const std::string& host)
{
    switch (failure.kind)
    {
    case RunFailure::FailedCall:
        break;
    case RunFailure::HostNotFound:
        return FormatText("Host not found: %s", host.c_str());
    case RunFailure::PermissionHint:
        return NO_ICMP_PERMISSION_HINT;
    case RunFailure::IcmpError:
        return FormatText("%d %s met %s from %s", failure.probes,
                          failure.probes == 1 ? "probe" : "probes",
                          IcmpErrorName(failure.family, failure.icmpType, failure.icmpCode).c_str(),
                          failure.from.c_str());
    }
    return FormatText("%s - WSAError: %ld", failure.call.c_str(), failure.error);
}

std::vector<std::string> RunFailureLines(const std::vector<RunFailure>& failures,
                                         const std::string& host)
{
    std::vector<std::string> lines;
    for (const RunFailure& failure : failures)
        lines.push_back(RunFailureText(failure, host));
    return lines;
}

std::vector<std::string> RunFailureLines(const CapacityRunResult& result)
{
    return RunFailureLines(result.failures, result.host);
}
