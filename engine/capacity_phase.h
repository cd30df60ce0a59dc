// The capacity phase of a measurement: after the two runs, the path capacity is measured as
// the capacity mode measures it (groups of probes timed by their replies' spacing), within a
// short budget, and compared with the size difference of the runs' smallest round trips.
//
// The two figures measure different things. A pair leaves the narrowest link spaced by its
// rate, in whichever direction is slower; the 1000 extra bytes of a large probe are
// serialised on every link of the path, both ways, so the size difference stands for the
// whole path's serialisation. On a path of one slow link in both directions they agree. When
// the sizes read clearly lower, more than one link is slow; when they read clearly higher, the
// other direction is faster, and how fast follows from the two.
#pragma once

#include <string>
#include <vector>

#include "engine/capacity.h"
#include "engine/capacity_result.h"
#include "engine/capacity_statistics.h"
#include "engine/capacity_stop.h"
#include "platform/ticks.h"

// The phase's budget: it adds about two seconds to a measurement of a path from 1 Mbit/s up.
constexpr double CAPACITY_PHASE_SECONDS = 2;
constexpr int CAPACITY_PHASE_PROBES = 300;
// One group is in flight at a time, so a long round trip allows few groups in two seconds (a
// path of 450 ms each way, two): the budget is then this many of the runs' round trips.
constexpr double CAPACITY_PHASE_ROUND_TRIPS = 8;

// The phase's time budget for a path whose smallest round trip in the runs was roundTripMs.
double CapacityPhaseSeconds(double roundTripMs);
// The capacity mode's options for the phase, for an address of family, within budgetSeconds.
CapacityOptions CapacityPhaseOptions(int family, double budgetSeconds = CAPACITY_PHASE_SECONDS);

// What the size difference says beside the pairs.
struct SizeComparison
{
    enum Verdict
    {
        Agree,                // within both intervals, or one of them has none
        SeveralSlowLinks,     // the sizes read lower: more links than one are slow
        FasterOtherDirection, // the sizes read higher: the two directions differ
    };
    Verdict verdict = Agree;
    double otherDirectionKbps = 0; // FasterOtherDirection: 0 when too fast to tell
};

// The size difference is compared only where the runs were quiet: every round trip of a size
// within this share of the difference of that size's smallest (or within so many of the
// stamps' resolutions), over a difference of at least so many resolutions; and then it must
// lie further from the pairs than twice both intervals. Over the emulator's model, 300
// measurements each, that noted nothing on single links the same both ways under jitter,
// cross traffic or both, and noted every quiet path of several slow links and every link
// faster one way.
constexpr double QUIET_SCATTER_SHARE = 0.05;
constexpr double QUIET_SCATTER_RESOLUTIONS = 5;
constexpr double COMPARED_DIFFERENCE_RESOLUTIONS = 10;
constexpr double SIZES_CLEARANCE = 2;

SizeComparison CompareSizes(const CapacityEstimate& sizes, const DispersionEstimate& pairs);

// "Path capacity: 9.87 Mbit/s (±1.2 %), 212 probes in 1.9 s", with the slower direction named
// when the two can be told apart.
std::string CapacityPhaseLine(const CapacityRunResult& phase, const CapacityEstimate& sizes);
// Its image: the capacity's, the unsteady one's, or the error's when no figure came.
StatusIcon CapacityPhaseIcon(const CapacityRunResult& phase);
// The notes after it that a capacity run of either kind carries: a host that limits its echo
// replies, duplicated replies. May be empty.
std::vector<std::string> CapacityRunNotes(const CapacityRunResult& run);
// The line after it when the sizes suggest more than one slow link; empty otherwise.
std::string SizeDifferenceNote(const CapacityRunResult& phase, const CapacityEstimate& sizes);
