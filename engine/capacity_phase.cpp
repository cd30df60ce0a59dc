#include "engine/capacity_phase.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double MS_PER_SECOND = 1000;

// The reach of an interval in kbit/s; negative when the figure has none.
double Reach(double kbps, double halfWidthPercent)
{
    return halfWidthPercent < 0 ? -1 : kbps * halfWidthPercent / 100;
}
} // namespace

double CapacityPhaseSeconds(double roundTripMs)
{
    return std::max(CAPACITY_PHASE_SECONDS,
                    CAPACITY_PHASE_ROUND_TRIPS * roundTripMs / MS_PER_SECOND);
}

CapacityOptions CapacityPhaseOptions(int family, double budgetSeconds)
{
    CapacityOptions options;
    options.budgetSeconds = budgetSeconds;
    options.budgetProbes = CAPACITY_PHASE_PROBES;
    // The runs' two sizes already give a second figure by the round trip against size.
    options.sweep = false;
    options.family = family;
    return options;
}

namespace
{
// How much longer a large probe's round trip is than a small one's on a path of that rate.
double DifferenceMicros(double kbps)
{
    constexpr double MICROS_PER_MS = 1000;
    return EXTRA_BITS_BOTH_WAYS / kbps * MICROS_PER_MS;
}

double ResolutionMicros(const CapacityEstimate& sizes)
{
    return static_cast<double>(sizes.userSpaceTimes ? USER_SPACE_RESOLUTION_MICROS
                                                    : KERNEL_RESOLUTION_MICROS);
}

// Whether every probe of each size came back within a small share of the difference of its
// size's smallest round trip, or within what the stamps resolve: then none of them waited
// behind other traffic or met jitter, and the minima are the path's own. On a busy path five
// probes of a size can all have waited, and the two smallest of them agree by chance often
// enough that their gap says nothing: in the emulator's model of a 1 Mbit/s link half used by
// others, 46 measurements of 300 noted a second slow link or a faster other direction that
// was not there, some with the sizes 40 % off.
bool QuietRuns(const CapacityEstimate& sizes)
{
    if (sizes.scatterPercent < 0)
        return false;
    const double differenceMicros = DifferenceMicros(sizes.kbps);
    const double resolution = ResolutionMicros(sizes);
    // A difference of few resolutions (160 us at 100 Mbit/s) is as much the stamps' as the
    // path's: a clean 100 Mbit/s link once read 74 Mbit/s with every probe within 100 us.
    if (differenceMicros < COMPARED_DIFFERENCE_RESOLUTIONS * resolution)
        return false;
    const double scatterMicros = differenceMicros * sizes.scatterPercent / 100;
    return scatterMicros <=
           std::max(QUIET_SCATTER_SHARE * differenceMicros, QUIET_SCATTER_RESOLUTIONS * resolution);
}

// Whether the runs' difference lies further from the one the pairs' rate would give than a
// minimum of a size may be off on its own while the probes all agree: a clean 10 Mbit/s link
// once read 9.53 Mbit/s, 80 us more than the 1.6 ms it takes, with every probe within 5 %.
bool ApartInTime(const CapacityEstimate& sizes, const DispersionEstimate& pairs)
{
    const double resolution = ResolutionMicros(sizes);
    return std::abs(DifferenceMicros(sizes.kbps) - DifferenceMicros(pairs.kbps)) >
           QUIET_SCATTER_RESOLUTIONS * resolution;
}
} // namespace

SizeComparison CompareSizes(const CapacityEstimate& sizes, const DispersionEstimate& pairs)
{
    SizeComparison comparison;
    if (sizes.kind != CapacityEstimate::Measured || pairs.claim != CapacityClaim::Figure ||
        !QuietRuns(sizes))
        return comparison;
    const double sizesReach = Reach(sizes.kbps, sizes.spreadPercent);
    const double pairsReach = Reach(pairs.kbps, pairs.halfWidthPercent);
    if (sizesReach < 0 || pairsReach < 0)
        return comparison;
    const double apart = sizes.kbps - pairs.kbps;
    if (std::abs(apart) <= SIZES_CLEARANCE * (sizesReach + pairsReach) ||
        !ApartInTime(sizes, pairs))
        return comparison;
    if (apart < 0)
    {
        comparison.verdict = SizeComparison::SeveralSlowLinks;
        return comparison;
    }
    // The sizes cross the slower direction once and the other once: 2 / sizes is the sum of
    // the two directions' times per bit.
    comparison.verdict = SizeComparison::FasterOtherDirection;
    const double otherTimePerBit = 2 / sizes.kbps - 1 / pairs.kbps;
    if (otherTimePerBit > 0)
        comparison.otherDirectionKbps = 1 / otherTimePerBit;
    return comparison;
}

std::string CapacityPhaseLine(const CapacityRunResult& phase, const CapacityEstimate& sizes)
{
    std::string line = CAPACITY_LINE_PREFIX + CapacityFigureText(phase.estimate);
    const SizeComparison comparison = CompareSizes(sizes, phase.estimate);
    if (comparison.verdict == SizeComparison::FasterOtherDirection)
    {
        line += " in the slower direction";
        if (comparison.otherDirectionKbps > 0)
            line += ", about " + RateOf(comparison.otherDirectionKbps, -1) + " in the other";
    }
    return line +
           FormatText(", %d probes in %.1f s", phase.Sent(), phase.elapsedMs / MS_PER_SECOND);
}

StatusIcon CapacityPhaseIcon(const CapacityRunResult& phase)
{
    switch (phase.estimate.claim)
    {
    case CapacityClaim::Figure:
    case CapacityClaim::LowerBound:
        return ICON_CAPACITY;
    case CapacityClaim::Unsteady:
        return ICON_UNSTEADY;
    case CapacityClaim::NoFigure:
        break;
    }
    return ICON_ERROR;
}

std::vector<std::string> CapacityRunNotes(const CapacityRunResult& run)
{
    std::vector<std::string> notes;
    if (run.rateLimited)
        notes.push_back(FormatText("Echo replies are rate-limited: slowed to one group every %u ms",
                                   static_cast<unsigned>(run.pauseMs)));
    if (run.backToBackUnanswered)
        notes.push_back(BACK_TO_BACK_UNANSWERED_NOTE);
    if (run.unansweredDatagramBytes > 0)
        notes.push_back(FormatText("Datagrams of %d bytes went unanswered while smaller ones came "
                                   "back: measured with %d-byte datagrams",
                                   run.unansweredDatagramBytes, run.groupDatagramBytes));
    if (run.Duplicates() > 0)
        notes.push_back(FormatText("The host sent %d copies of its echo replies beyond the first: "
                                   "each reply counts once, and no group with copies is timed",
                                   run.Duplicates()));
    return notes;
}

std::string SizeDifferenceNote(const CapacityRunResult& phase, const CapacityEstimate& sizes)
{
    if (CompareSizes(sizes, phase.estimate).verdict != SizeComparison::SeveralSlowLinks)
        return {};
    return "The sizes suggest " + RateOf(sizes.kbps, sizes.spreadPercent) +
           ": more than one slow link on the path";
}
