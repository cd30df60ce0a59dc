// What a capacity run shows: its result line and the notes after it, the progress text, and
// the whole run as one JSON object. All written from the run's result; any thread.
#pragma once

#include <string>
#include <vector>

#include "engine/capacity_run.h"

// The figure an estimate states, as every capacity line and summary words it:
// "94.1 Mbit/s (±0.8 %)", "unsteady: between 4.1 and 12 Mbit/s", "above 800 Mbit/s" or
// "nothing measured".
std::string CapacityFigureText(const DispersionEstimate& estimate);

// "Path capacity: 94.1 Mbit/s (±0.8 %), 212 probes in 3.1 s"
std::string CapacityModeLine(const CapacityRunResult& result);
// The note for a host that answers the first request of a group and not the ones right
// behind it, at any pace: no group can be timed.
constexpr const char* BACK_TO_BACK_UNANSWERED_NOTE =
    "Echo replies are rate-limited: the host leaves back-to-back requests unanswered";
// Lines after it: a sweep that disagrees, a rate limit. May be empty.
std::vector<std::string> CapacityModeNotes(const CapacityRunResult& result);
// "212 probes, 94.1 Mbit/s ±0.8 %" for a progress line.
std::string ProgressText(const CapacityProgress& progress);

// The whole run as one JSON object.
std::string CapacityRunJson(const CapacityRunResult& result);
