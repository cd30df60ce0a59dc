// The state that ties the two runs of a measurement together.
//
// The worker appends to g_samples only during a run; the window reads and clears it only
// after the second completion of a measurement, when no run is active. The posted messages
// order the two threads, so no lock is needed.
#pragma once

#include <cstdint>
#include <vector>

// Probes per size that a measurement may ask for, and the count it starts with.
constexpr int MIN_PROBE_COUNT = 1;
constexpr int MAX_PROBE_COUNT = 99;
constexpr int DEFAULT_PROBE_COUNT = 5;

// One entry per probe sent, in sending order: round-trip time in ms, or -1 when lost.
extern std::vector<std::int32_t> g_samples;
// Probes per run of the current measurement.
extern int g_probeCount;
// Set when a measurement starts; cleared by the window on each completion.
extern bool g_measuring;
// Set when a measurement starts; the next run takes and clears it and uses small probes.
extern bool g_smallProbes;
