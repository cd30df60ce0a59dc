#include "cli/measurement.h"

#include <chrono>

#include "engine/capacity.h"
#include "engine/estimator.h"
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

// Reads the result line EstimateBandwidth posted.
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
                const LineSink& onLine, const CStopSwitch* stop)
{
    constexpr std::chrono::hours WAIT_STEP{1};
    CMessageQueue::Message first;
    bool arrived = false;
    while (!arrived)
        arrived = queue.WaitForMessage(&first, WAIT_STEP);
    const bool done = Take(first, result, onLine);
    if (stop && stop->Raised())
        return false;
    return done || CollectUntilDone(queue, result, probingMs, onLine, stop);
}
} // namespace

bool CollectUntilDone(CMessageQueue& queue, MeasurementResult* result, int timeoutMs,
                      const LineSink& onLine, const CStopSwitch* stop)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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
    bool ok = CollectRun(window, &result, probingMs, onLine, stop) && !TakeRunCompletion();
    ok = ok && CollectRun(window, &result, probingMs, onLine, stop) && TakeRunCompletion();
    if (ok)
    {
        EstimateBandwidth(window.GetSafeHwnd(), log);
        ok = TakeResultLine(window, &result, onLine);
    }
    if (ok && options.measureCapacity && StartCapacityPhase(worker, window.GetSafeHwnd(), log))
    {
        // The phase ends by its budget; its last wait for replies and a slow machine add to it.
        const int phaseMs = static_cast<int>(CAPACITY_PHASE_SECONDS * 1000) + 5000;
        ok = CollectUntilDone(window, &result, phaseMs, onLine, stop);
    }
    if (stop)
        stop->SetAction({});
    result.finished = ok;
    log.SetFinished(ok);
    result.report = log.Snapshot();
    return result;
}

bool MeasuredBandwidth(const MeasurementResult& result)
{
    return result.finished && result.report.estimated && result.report.bandwidth.measured;
}

bool MeasuredCapacity(const MeasurementResult& result)
{
    return result.finished && result.report.pathCapacity.ran &&
           MeasuredCapacity(result.report.pathCapacity.estimate);
}

bool MeasuredCapacity(const DispersionEstimate& estimate)
{
    return estimate.claim == CapacityClaim::Figure || estimate.claim == CapacityClaim::Unsteady;
}
