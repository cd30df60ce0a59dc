#include "cli/measurement.h"

#include <algorithm>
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
} // namespace

bool CollectUntilDone(CMessageQueue& queue, MeasurementResult* result, int timeoutMs,
                      const LineSink& onLine)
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
        if (message.message == WM_PING_STATUS)
        {
            Deliver(result, TakeStatusLine(message), onLine);
        }
        else if (message.message == WM_PING_DONE)
        {
            result->doneCodes.push_back(message.lParam);
            return true;
        }
    }
}

MeasurementResult RunMeasurement(const char* host, int count, const LineSink& onLine)
{
    MeasurementResult result;
    CMessageQueue window;
    CPingThread worker;

    StartMeasurement(worker, count, host, window.GetSafeHwnd());

    // A run takes at most about count x (1 s wait + 1 s pause); allow for a slow machine.
    const int runTimeoutMs = 5000 + count * 2500;
    bool ok = CollectUntilDone(window, &result, runTimeoutMs, onLine) && !TakeRunCompletion();
    ok = ok && CollectUntilDone(window, &result, runTimeoutMs, onLine) && TakeRunCompletion();
    if (ok)
    {
        // Both runs are over: the worker no longer touches the samples.
        result.precise = g_preciseSamples;
        EstimateBandwidth(window.GetSafeHwnd());
        // The result line, then the path capacity line.
        for (int line = 0; ok && line < 2; ++line)
        {
            CMessageQueue::Message message;
            ok = window.WaitForMessage(&message, std::chrono::milliseconds(1000)) &&
                 message.message == WM_PING_STATUS;
            if (ok)
                Deliver(&result, TakeStatusLine(message), onLine);
        }
    }
    result.finished = ok;
    return result;
}

bool MeasuredBandwidth(const MeasurementResult& result)
{
    return result.finished &&
           std::any_of(result.lines.begin(), result.lines.end(),
                       [](const StatusLine& line) { return line.icon == ICON_RESULT; });
}

bool MeasuredCapacity(const MeasurementResult& result)
{
    return result.finished &&
           std::any_of(result.lines.begin(), result.lines.end(),
                       [](const StatusLine& line) { return IsMeasuredCapacityLine(line.text); });
}
