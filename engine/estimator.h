// The bandwidth estimate of a measurement, from the samples of its two runs.
#pragma once

#include "engine/measurement_report.h"
#include "engine/sample_store.h"
#include "stdafx.h"

// Pairs small and large probes, records the result and the size difference (from the
// microsecond times in log) in log, posts the result line to window, and empties g_samples.
// User-interface thread, after the second completion of a measurement.
void EstimateBandwidth(HWND window, CMeasurementLog& log);
