#include "cli/measurement.h"

#include <chrono>
#include <tuple>

#include "engine/capacity.h"
#include "engine/measurement_cycle.h"
#include "engine/ping_thread.h"

namespace
{
StatusLine TakeStatusLine(const CMessageQueue::Message& message)
{
    char* text = reinterpret_cast<char*>(message.lParam);
    StatusLine line{static_cast<int>(message.wParam), text};
    FreeString(text);
    return line;
}

void Deliver(MeasurementResult* result, StatusLine line, const LineSink& onLine)
{
    if (onLine)
        onLine(line);
    result->lines.push_back(std::move(line));
}

// Takes in a message of a run or of the capacity phase; true when it was its completion.
bool Take(const CMessageQueue::Message& message, MeasurementResult* result, const LineSink& onLine)
{
    if (message.message == WM_PING_STATUS)
        Deliver(result, TakeStatusLine(message), onLine);
    else if (message.message == WM_PING_DONE)
        result->doneCodes.push_back(message.lParam);
    return message.message == WM_PING_DONE || message.message == WM_CAPACITY_DONE;
}

// Reads the result line the estimate posted.
bool TakeResultLine(CMessageQueue& queue, MeasurementResult* result, const LineSink& onLine)
{
    CMessageQueue::Message message;
    if (!queue.WaitForMessage(&message, std::chrono::milliseconds(1000)) ||
        message.message != WM_PING_STATUS)
        return false;
    Deliver(result, TakeStatusLine(message), onLine);
    return true;
}

// Reads one run's messages until its completion. The worker posts nothing before it has looked
// the host's name up, which takes as long as the resolver does (its own time-outs end it);
// from the run's first message on, its probes have probingMs.
// A raised stop ends the wait at the next message (the stop's action posts one).
bool CollectRun(CMessageQueue& queue, MeasurementResult* result, int probingMs,
                const LineSink& onLine, const CStopSwitch* stop, CClock& clock)
{
    constexpr std::chrono::hours WAIT_STEP{1};
    CMessageQueue::Message first;
    bool arrived = false;
    while (!arrived)
        arrived = queue.WaitForMessage(&first, WAIT_STEP);
    const bool done = Take(first, result, onLine);
    if (stop && stop->Raised())
        return false;
    return done || CollectUntilDone(queue, result, probingMs, onLine, stop, clock);
}
} // namespace

bool CollectUntilDone(CMessageQueue& queue, MeasurementResult* result, int timeoutMs,
                      const LineSink& onLine, const CStopSwitch* stop, CClock& clock)
{
    const DWORD started = clock.Ticks();
    for (;;)
    {
        // What is left by the clock is also the longest real wait for the next message: a
        // clock of a test that moves only with the engine cannot run out while nothing comes.
        const DWORD waited = clock.Ticks() - started;
        const std::chrono::milliseconds left(static_cast<std::int64_t>(timeoutMs) - waited);
        CMessageQueue::Message message;
        if (left.count() <= 0 || !queue.WaitForMessage(&message, left))
            return false;
        if (stop && stop->Raised())
            return false;
        if (Take(message, result, onLine))
            return true;
    }
}

MeasurementResult RunMeasurement(const char* host, int count, const LineSink& onLine,
                                 const MeasurementOptions& options)
{
    MeasurementResult result;
    CMessageQueue window;
    CMeasurementLog log;
    CPingThread worker(options.environment, options.pauseAfterReplyMs);
    CStopSwitch* const stop = options.stop;

    StartMeasurement(worker, count, host, window.GetSafeHwnd(), log, options.family);
    // Stopping the worker drops the second run, whose completion then never comes: the message
    // (0, taken by no one) wakes the wait so that it sees the stop.
    if (stop)
        stop->SetAction(
            [&worker, &window]
            {
                worker.Stop();
                PostMessage(window.GetSafeHwnd(), 0, 0, 0);
            });

    // A run probes for at most about count x (1 s wait + 1 s pause) after its name lookup;
    // allow for a slow machine.
    const int probingMs = 5000 + count * 2500;
    CClock& clock = *options.environment.clock;
    const auto completeRun = [&]()
    { return CompleteRun(worker, window.GetSafeHwnd(), log, options.measureCapacity); };
    bool ok = CollectRun(window, &result, probingMs, onLine, stop, clock) &&
              completeRun() == CycleNext::SecondRun;
    CycleNext next = CycleNext::Nothing;
    ok = ok && CollectRun(window, &result, probingMs, onLine, stop, clock);
    if (ok)
    {
        next = completeRun();
        ok = next != CycleNext::SecondRun && TakeResultLine(window, &result, onLine);
    }
    if (ok && next == CycleNext::CapacityPhase)
    {
        // The phase ends by its budget; its last wait for replies and a slow machine add to it.
        const int phaseMs = static_cast<int>(log.Snapshot().capacityBudgetSeconds * 1000) + 5000;
        ok = CollectUntilDone(window, &result, phaseMs, onLine, stop, clock);
    }
    if (stop)
        stop->SetAction({});
    result.finished = ok;
    log.SetFinished(ok);
    result.report = log.Snapshot();
    return result;
}

bool MeasuredBandwidth(const MeasurementReport& report)
{
    return report.finished && report.estimated && report.bandwidth.Counts();
}

bool MeasuredBandwidth(const MeasurementResult& result)
{
    return result.finished && MeasuredBandwidth(result.report);
}

bool MeasuredCapacity(const MeasurementReport& report)
{
    return report.finished && report.pathCapacity.Ran() &&
           MeasuredCapacity(report.pathCapacity.estimate);
}

bool MeasuredCapacity(const MeasurementResult& result)
{
    return result.finished && MeasuredCapacity(result.report);
}

bool MeasuredCapacity(const DispersionEstimate& estimate)
{
    return estimate.claim == CapacityClaim::Figure || estimate.claim == CapacityClaim::Unsteady;
}

MeasurementReport CapacityModeReport(const CapacityRunResult& run)
{
    MeasurementReport report;
    std::tie(report.host, report.address, report.family, report.startedAt) =
        std::tie(run.host, run.address, run.family, run.startedAt);
    report.pathCapacity = run;
    report.finished = true;
    return report;
}
