// The state that ties the two runs of a measurement together, and the bandwidth estimate.
//
// The worker appends to g_samples only during a run; the window reads and clears it only
// after the second completion of a measurement, when no run is active. The posted messages
// order the two threads, so no lock is needed.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/measurement_report.h"
#include "stdafx.h"

class CPingThread;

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

// Starts a measurement of count probes per size to host: sets the count, the small-probe flag
// and the measuring flag, in that order, then asks worker for the two runs, which report to
// window and record what they do in log (begun anew here). Samples left by a measurement that
// never got its estimate are dropped first. family forces the address family (AF_UNSPEC: any).
// User-interface thread, with no measurement in progress.
void StartMeasurement(CPingThread& worker, int count, const CString& host, HWND window,
                      CMeasurementLog& log, int family = AF_UNSPEC);

// Takes one completion of the measurement's runs; true for the second, after which the
// caller estimates. User-interface thread.
bool TakeRunCompletion();

// Pairs small and large probes, records the result and the size difference (from the
// microsecond times in log) in log, posts the result line to window, and empties g_samples.
// User-interface thread, after the second completion of a measurement.
void EstimateBandwidth(HWND window, CMeasurementLog& log);

// Asks worker for the capacity phase of the measurement in log, after its estimate: the worker
// posts the path capacity lines and then WM_CAPACITY_DONE to window. False, with nothing
// asked, when the runs reached no host that answered. User-interface thread.
bool StartCapacityPhase(CPingThread& worker, HWND window, CMeasurementLog& log);
