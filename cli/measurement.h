// Runs whole measurements through the engine without a GUI, the way the dialog drives it:
// two requests, a completion handler that estimates after the second, and the result line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/capacity.h"
#include "platform/window_messages.h"

struct StatusLine
{
    int icon = 0;
    std::string text;
};

struct MeasurementResult
{
    std::vector<StatusLine> lines; // every status line; the result and capacity lines last
    std::vector<LPARAM> doneCodes; // lParam of each completion, in order
    bool finished = false;         // both completions and the result line arrived in time
    // The microsecond round trips of both runs, as they were before the estimate used them.
    std::vector<PreciseSample> precise;
};

// Called for each status line as it arrives.
using LineSink = std::function<void(const StatusLine&)>;

// Two runs of count probes to host, then the estimate. Gives up after a time that is ample
// for count probes per run.
MeasurementResult RunMeasurement(const char* host, int count, const LineSink& onLine = {});

// Reads the messages the engine posted to queue until a completion arrives or the wait runs
// out; frees the text blocks. Returns false on timeout.
bool CollectUntilDone(CMessageQueue& queue, MeasurementResult* result, int timeoutMs,
                      const LineSink& onLine = {});

// True if the result line reports a bandwidth.
bool MeasuredBandwidth(const MeasurementResult& result);
// True if the path capacity line gives a figure (not a lower bound).
bool MeasuredCapacity(const MeasurementResult& result);

// The measurement as one JSON object (the fields are listed in the README): what the status
// lines and the microsecond round trips say, read back from them.
std::string MeasurementJson(const MeasurementResult& result, const std::string& host);
