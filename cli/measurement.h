// Runs whole measurements through the engine without a GUI, the way the dialog drives it:
// two requests, a completion handler that estimates after the second, and the result line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/stop_switch.h"
#include "engine/PING.h"
#include "engine/measurement_report.h"
#include "platform/window_messages.h"

struct StatusLine
{
    int icon = 0;
    std::string text;
};

struct MeasurementResult
{
    std::vector<StatusLine> lines; // every status line as posted, for a live display
    std::vector<LPARAM> doneCodes; // lParam of each completion, in order
    bool finished = false;         // both completions and the result line arrived in time
    MeasurementReport report;      // what the measurement did, typed
};

// Called for each status line as it arrives.
using LineSink = std::function<void(const StatusLine&)>;

struct MeasurementOptions
{
    int family = AF_UNSPEC; // the host's address family; AF_UNSPEC: any
    CStopSwitch* stop = nullptr;
    bool measureCapacity = true; // the capacity phase after the result line
    // The pause after an answered probe; tests that do not look at it make it short.
    DWORD pauseAfterReplyMs = PAUSE_AFTER_REPLY_MS;
    // The sockets and clock the measurement runs on.
    ProbeEnvironment environment = SystemEnvironment();
};

// Two runs of count probes to host, then the estimate and, if asked, the capacity phase.
// Waits for each run's name lookup as long as the resolver takes, then gives up after a time
// that is ample for count probes, by the options' clock. A raised stop ends it after the probe in
// flight (the phase at once); the result is then not finished.
MeasurementResult RunMeasurement(const char* host, int count, const LineSink& onLine = {},
                                 const MeasurementOptions& options = {});

// Reads the messages the engine posted to queue until a completion arrives, timeoutMs of clock
// have passed or stop is raised; frees the text blocks. Returns false on timeout or stop.
bool CollectUntilDone(CMessageQueue& queue, MeasurementResult* result, int timeoutMs,
                      const LineSink& onLine = {}, const CStopSwitch* stop = nullptr,
                      CClock& clock = SystemClock());

// True if the measurement finished with a bandwidth that measures the path (not one that
// millisecond ticks made up).
bool MeasuredBandwidth(const MeasurementReport& report);
bool MeasuredBandwidth(const MeasurementResult& result);
// Whether an estimate measured the capacity: a figure, or a range too unsteady for one; a
// lower bound alone does not count.
bool MeasuredCapacity(const DispersionEstimate& estimate);
// True if it finished with a capacity so measured by its capacity run.
bool MeasuredCapacity(const MeasurementReport& report);
bool MeasuredCapacity(const MeasurementResult& result);

// A capacity mode run as the report of a finished measurement with no runs of its own, for
// the outputs that serve both modes.
MeasurementReport CapacityModeReport(const CapacityRunResult& run);

// The measurement as one JSON object (the fields are in docs/json.md and the schema beside
// it), written from the report.
std::string MeasurementJson(const MeasurementReport& report);
// A capacity mode run followed by the load phase (the report of CapacityModeReport with its
// load): the capacity mode's object with the shaping object in it.
std::string ShapingModeJson(const MeasurementReport& report);
// A capacity mode run followed by the available-bandwidth phase: the capacity mode's object
// with the available object in it.
std::string AvailableModeJson(const MeasurementReport& report);
