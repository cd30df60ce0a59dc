// The measurement cycle: the two runs a measurement asks the worker for, the completions that
// end them, the estimate after the second and the capacity phase after that. The dialog and
// ostrel-cli drive a measurement through these calls, on their user-interface thread.
#pragma once

#include "engine/measurement_report.h"
#include "engine/ping_thread.h"
#include "stdafx.h"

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

// Asks worker for the capacity phase of the measurement in log, after its estimate: the worker
// posts the path capacity lines and then WM_CAPACITY_DONE to window. False, with nothing
// asked, when the runs reached no host that answered. User-interface thread.
bool StartCapacityPhase(CPingThread& worker, HWND window, CMeasurementLog& log);

// The load phase's options after a capacity run on the same path: its family and datagram
// size, a pace at its figure (a figure or an unsteady range; as fast as this host sends above
// a bound), and what its probes took from the same bucket a moment before. base gives the
// budgets.
LoadOptions LoadOptionsAfter(const CapacityRunResult& capacity, LoadOptions base);

// Asks worker for the load phase of the measurement in log, after its capacity phase: the
// worker posts the load lines and then WM_LOAD_DONE to window. False, with nothing asked, when
// the capacity phase got no answer. User-interface thread.
bool StartLoadPhase(CPingThread& worker, HWND window, CMeasurementLog& log,
                    const LoadOptions& base);

// What a measurement waits for after a run's completion.
enum class CycleNext
{
    SecondRun,     // the first run ended
    CapacityPhase, // estimated, and the capacity phase is under way (WM_CAPACITY_DONE ends it)
    Nothing,       // estimated; the measurement is over
};

// Takes a run's completion (WM_PING_DONE); after the second, estimates (the result line goes
// to window) and, when withCapacity, asks for the capacity phase. User-interface thread.
CycleNext CompleteRun(CPingThread& worker, HWND window, CMeasurementLog& log, bool withCapacity);

// Ends the measurement in log at once, wherever it stands (a run, or the capacity phase): the
// worker lets go of it before this returns and takes the next request as usual, and no
// completion of it is waited for. The report says it was stopped; returns the event of the
// line that says so. What the worker posted before it let go stays queued for window's owner
// to drop. User-interface thread, during a measurement.
ReportEvent StopMeasurement(CPingThread& worker, CMeasurementLog& log);
