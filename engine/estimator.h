// The state that ties the two runs of a measurement together, and the bandwidth estimate.
//
// The worker appends to g_samples only during a run; the window reads and clears it only
// after the second completion of a measurement, when no run is active. The posted messages
// order the two threads, so no lock is needed.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/capacity.h"
#include "stdafx.h"

// One entry per probe sent, in sending order: round-trip time in ms, or -1 when lost.
extern std::vector<std::int32_t> g_samples;
// The answered probes of the measurement timed in microseconds, in the order answered. Kept
// beside g_samples and emptied with it.
extern std::vector<PreciseSample> g_preciseSamples;
// Probes per run of the current measurement.
extern int g_probeCount;
// Set when a measurement starts; cleared by the window on each completion.
extern bool g_measuring;
// Set when a measurement starts; the next run takes and clears it and uses small probes.
extern bool g_smallProbes;

// Pairs small and large probes, posts the result line to window, then the path capacity line,
// and empties g_samples and g_preciseSamples.
// User-interface thread, after the second completion of a measurement.
void EstimateBandwidth(HWND window);
