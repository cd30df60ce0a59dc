// The worker: one run per request, in order, a clean stop, and a cancel of the measurement
// under way that the worker outlives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <poll.h>
#include <thread>

#include "engine/estimator.h"
#include "engine/measurement_cycle.h"
#include "engine/ping_thread.h"
#include "tests/support/measurement.h"
#include "tests/support/scripted_network.h"
#include "tests/support/wait.h"

namespace
{
constexpr std::chrono::milliseconds LONG_WAIT{10000};

// Holds the first run in its first wait until release() holds, so that the test can act while
// a run is under way. Declared before the worker, so that it outlives the worker's thread.
class CFirstWaitHold
{
public:
    CFirstWaitHold(CScriptedNetwork& net, std::function<bool()> release)
    {
        net.onSelect = [this, release = std::move(release)]
        {
            if (m_reached.exchange(true))
                return;
            EXPECT_TRUE(PollUntil(release, LONG_WAIT));
        };
    }
    // Whether the run got to its first wait in time.
    bool Reached()
    {
        return PollUntil([this] { return m_reached.load(); }, LONG_WAIT);
    }

private:
    std::atomic<bool> m_reached{false};
};
} // namespace

TEST(PingThread, ConstructedAndDestroyedIdle)
{
    CScriptedNetwork net;
    {
        CPingThread worker(net.Environment());
        EXPECT_FALSE(worker.StopRequested());
    }
    EXPECT_EQ(0, net.sockets) << "no run without a request";
}

TEST(PingThread, TwoQuickRequestsGiveASmallThenALargeRun)
{
    CScriptedNetwork net;
    CMeasurementLog log;
    for (int i = 0; i < 4; ++i)
        net.steps.push_back(Answer(10 + i));
    CMessageQueue window;
    MeasurementResult result;
    {
        CPingThread worker(net.Environment());
        StartMeasurement(worker, 2, "target.test", window.GetSafeHwnd(), log);
        ASSERT_TRUE(CollectUntilDone(window, &result, 10000));
        ASSERT_TRUE(CollectUntilDone(window, &result, 10000));
    }
    ASSERT_EQ(6u, result.lines.size());
    EXPECT_EQ("Pinging target.test [198.18.0.2] with 32 bytes of data:", result.lines[0].text);
    EXPECT_EQ("Reply[2] from: 198.18.0.2: bytes=32 time=11ms TTL=57", result.lines[2].text);
    EXPECT_EQ("Pinging target.test [198.18.0.2] with 1032 bytes of data:", result.lines[3].text);
    EXPECT_EQ("Reply[1] from: 198.18.0.2: bytes=1032 time=12ms TTL=57", result.lines[4].text);
    ASSERT_EQ(4u, net.sent.size());
    EXPECT_EQ((std::vector<size_t>{45, 45, 1045, 1045}),
              (std::vector<size_t>{net.sent[0].size(), net.sent[1].size(), net.sent[2].size(),
                                   net.sent[3].size()}));
    EXPECT_EQ((std::vector<std::int32_t>{10, 11, 12, 13}), g_samples);
}

TEST(PingThread, DestroyedDuringTheFirstRunFinishesItAndDropsTheSecond)
{
    CScriptedNetwork net;
    CMeasurementLog log;
    net.steps = {Answer(5), Answer(6), Answer(7)};
    CMessageQueue window;
    CPingThread* running = nullptr;
    // The first run holds in its first wait until the destructor has asked for the stop.
    CFirstWaitHold hold(net, [&] { return running->StopRequested(); });
    auto worker = std::make_unique<CPingThread>(net.Environment());
    running = worker.get(); // reset() empties the pointer before it destroys
    StartMeasurement(*worker, 3, "target.test", window.GetSafeHwnd(), log);
    ASSERT_TRUE(hold.Reached());

    worker.reset(); // returns once the first run has ended

    MeasurementResult result;
    ASSERT_TRUE(CollectUntilDone(window, &result, 1000));
    EXPECT_EQ(4u, result.lines.size()) << "the first run went through all its probes";
    EXPECT_EQ(0u, window.PendingCount()) << "the second request was not carried out";
    EXPECT_EQ(3u, net.sent.size());
    EXPECT_EQ(1, net.sockets);
}

TEST(PingThread, StopCutsTheRunShortAndDropsThePendingRequest)
{
    CScriptedNetwork net;
    CMeasurementLog log;
    net.steps = {Answer(5), Answer(6), Answer(7)};
    CMessageQueue window;
    std::atomic<bool> stopped{false};
    // The first run holds in its first wait until Stop has been called.
    CFirstWaitHold hold(net, [&] { return stopped.load(); });
    CPingThread worker(net.Environment());
    StartMeasurement(worker, 3, "target.test", window.GetSafeHwnd(), log);
    ASSERT_TRUE(hold.Reached());

    worker.Stop();
    stopped = true;
    MeasurementResult result;
    ASSERT_TRUE(CollectUntilDone(window, &result, 10000));
    worker.Request(3, "target.test", window.GetSafeHwnd());

    // Whatever the worker would still do, it has done once it is idle.
    ASSERT_TRUE(worker.WaitUntilIdle(std::chrono::seconds(10)));
    EXPECT_EQ(1u, net.sent.size()) << "nothing sent after the stop";
    EXPECT_EQ(1, net.sockets) << "neither the pending nor a later request ran";
    EXPECT_EQ(0u, window.PendingCount());
}

TEST(PingThread, PendingRunForAWindowThatIsGoneIsDropped)
{
    CScriptedNetwork net;
    CMeasurementLog log;
    auto window = std::make_unique<CMessageQueue>();
    const HWND handle = window->GetSafeHwnd();
    std::atomic<bool> windowGone{false};
    CFirstWaitHold hold(net, [&] { return windowGone.load(); });
    {
        CPingThread worker(net.Environment());
        StartMeasurement(worker, 1, "target.test", handle, log);
        ASSERT_TRUE(hold.Reached());
        // The window goes while the first run waits; nobody calls Stop.
        window.reset();
        windowGone = true;
        // The first run ends and the pending one is taken (and dropped, or run) before the
        // worker is idle again.
        ASSERT_TRUE(worker.WaitUntilIdle(std::chrono::seconds(10)));
    }
    EXPECT_EQ(1, net.sockets) << "the second run never started";
}

namespace
{
// A scripted network whose wait number holdAt (1: the first) waits in real time for the stop
// signal it was given, as a wait on a socket does, so that a test may cancel while the worker
// waits there. Declared before the worker, so that it outlives the worker's thread.
class CHoldingNetwork : public CScriptedNetwork
{
public:
    explicit CHoldingNetwork(int holdAt) : m_holdAt(holdAt) {}

    int Select(SOCKET s, const timeval* timeout, const CStopSignal* stop) override
    {
        if (++m_waits == m_holdAt)
        {
            m_held = true;
            m_endedByStop =
                WaitForStopSignal(stop, static_cast<int>(LONG_WAIT.count())) && stop != nullptr;
        }
        return CScriptedNetwork::Select(s, timeout, stop);
    }

    // Whether the worker got to the held wait in time.
    bool Held()
    {
        return PollUntil([this] { return m_held.load(); }, LONG_WAIT);
    }
    // Whether the held wait ended because its stop signal was raised.
    bool EndedByStop() const { return m_endedByStop.load(); }

private:
    const int m_holdAt;
    int m_waits = 0; // the worker's thread only
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_endedByStop{false};
};

// Takes every message queued on window now; the worker has posted all it will.
MeasurementResult TakeQueued(CMessageQueue& window)
{
    MeasurementResult result;
    while (window.PendingCount() > 0)
        CollectUntilDone(window, &result, 1000);
    return result;
}

// Both completions of a measurement and its estimate, as the dialog takes them.
void CompleteMeasurement(CMessageQueue& window, CMeasurementLog& log, MeasurementResult* result)
{
    ASSERT_TRUE(CollectUntilDone(window, result, 10000));
    ASSERT_FALSE(TakeRunCompletion());
    ASSERT_TRUE(CollectUntilDone(window, result, 10000));
    ASSERT_TRUE(TakeRunCompletion());
    EstimateBandwidth(window.GetSafeHwnd(), log);
}
} // namespace

// Stop in the dialog: the run under way ends within the wait it is in, the second run is never
// carried out, nothing is posted once the cancel has returned, and the worker measures the next
// request in full.
TEST(PingThread, CancelledMeasurementEndsInItsWaitAndTheWorkerTakesTheNext)
{
    CHoldingNetwork net(1);
    CMeasurementLog log;
    CMessageQueue window;
    CPingThread worker(net.Environment());
    StartMeasurement(worker, 3, "target.test", window.GetSafeHwnd(), log);
    ASSERT_TRUE(net.Held());

    const ReportEvent stopped = StopMeasurement(worker, log);
    EXPECT_TRUE(net.EndedByStop()) << "the wait ended by the cancel, not by its time";
    EXPECT_TRUE(worker.WaitUntilIdle(std::chrono::milliseconds(0)));
    EXPECT_EQ(1u, net.sent.size()) << "no probe after the cancel";
    EXPECT_EQ(1, net.sockets) << "the second run was dropped";
    EXPECT_FALSE(g_measuring);
    EXPECT_TRUE(g_samples.empty());
    const MeasurementReport report = log.Snapshot();
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(ReportEvent::Stopped, report.events.back().kind);
    EXPECT_EQ("Measurement stopped", StatusText(report, stopped));

    // What the cancelled run posted before it let go: its first line and its completion.
    const MeasurementResult cancelled = TakeQueued(window);
    ASSERT_EQ(1u, cancelled.lines.size());
    EXPECT_EQ("Pinging target.test [198.18.0.2] with 32 bytes of data:", cancelled.lines[0].text);
    EXPECT_EQ(std::vector<LPARAM>{1}, cancelled.doneCodes);

    net.steps = {Answer(10), Answer(11), Answer(12), Answer(13)};
    StartMeasurement(worker, 2, "target.test", window.GetSafeHwnd(), log);
    MeasurementResult next;
    ASSERT_NO_FATAL_FAILURE(CompleteMeasurement(window, log, &next));
    EXPECT_EQ(5u, net.sent.size()) << "both runs of the next measurement in full";
    ASSERT_EQ(6u, next.lines.size()) << "two runs of three lines";
    EXPECT_EQ("Reply[2] from: 198.18.0.2: bytes=1032 time=13ms TTL=57", next.lines[5].text);
    EXPECT_FALSE(log.Snapshot().stopped);
}

// Stop during the capacity phase after the runs: the phase ends at once, long before its budget,
// and the next measurement's phase runs again.
TEST(PingThread, CancelledCapacityPhaseEndsAtOnceAndTheNextPhaseRuns)
{
    // The two runs of one probe each wait once; the phase's first wait is the third.
    CHoldingNetwork net(3);
    ScriptedPath path(net, 10000, 10000);
    CMessageQueue window;
    CMeasurementLog log;
    CPingThread worker(net.Environment());
    StartMeasurement(worker, 1, "target.test", window.GetSafeHwnd(), log);
    MeasurementResult runs;
    ASSERT_NO_FATAL_FAILURE(CompleteMeasurement(window, log, &runs));
    ASSERT_TRUE(StartCapacityPhase(worker, window.GetSafeHwnd(), log));
    ASSERT_TRUE(net.Held());

    StopMeasurement(worker, log);
    EXPECT_TRUE(net.EndedByStop());
    EXPECT_EQ(StopReason::Stopped, log.Snapshot().pathCapacity.stop);
    EXPECT_FALSE(log.Snapshot().measuringCapacity);
    TakeQueued(window);

    StartMeasurement(worker, 1, "target.test", window.GetSafeHwnd(), log);
    ASSERT_NO_FATAL_FAILURE(CompleteMeasurement(window, log, &runs));
    ASSERT_TRUE(StartCapacityPhase(worker, window.GetSafeHwnd(), log));
    MeasurementResult phase;
    ASSERT_TRUE(CollectUntilDone(window, &phase, 10000));
    const CapacityRunResult capacity = log.Snapshot().pathCapacity;
    EXPECT_NE(StopReason::Stopped, capacity.stop);
    EXPECT_TRUE(capacity.Measured());
}

// The window goes while a cancelled worker waits for work: Stop still holds for good, a later
// cancel does not undo it.
TEST(PingThread, StopAfterACancelHoldsForGood)
{
    CHoldingNetwork net(1);
    CMeasurementLog log;
    CMessageQueue window;
    CPingThread worker(net.Environment());
    StartMeasurement(worker, 2, "target.test", window.GetSafeHwnd(), log);
    ASSERT_TRUE(net.Held());
    StopMeasurement(worker, log);
    worker.Stop();
    worker.CancelCurrent();
    StartMeasurement(worker, 2, "target.test", window.GetSafeHwnd(), log);
    ASSERT_TRUE(worker.WaitUntilIdle(std::chrono::seconds(10)));
    EXPECT_EQ(1u, net.sent.size());
    EXPECT_EQ(1, net.sockets);
}

// The signal under the cancel: Cancel holds until Rearm, Raise for good; a lowered signal's
// waits run their time again.
TEST(StopSignal, CancelHoldsUntilRearmedAndRaiseForGood)
{
    struct Case
    {
        const char* name;
        bool cancel;
        bool raise;
        bool raisedAfterRearm;
    };
    const Case cases[] = {
        {"cancelled", true, false, false},
        {"raised", false, true, true},
        {"cancelled, then raised", true, true, true},
        {"neither", false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CStopSignal signal;
        if (c.cancel)
            signal.Cancel();
        if (c.raise)
            signal.Raise();
        EXPECT_EQ(c.cancel || c.raise, WaitForStopSignal(&signal, 0));
        signal.Rearm();
        EXPECT_EQ(c.raisedAfterRearm, signal.IsRaised());
        // A wait on the descriptor alone: readable exactly while the signal is up.
        pollfd entry{signal.WaitHandle(), POLLIN, 0};
        EXPECT_EQ(c.raisedAfterRearm ? 1 : 0, ::poll(&entry, 1, 0));
        signal.Cancel();
        EXPECT_TRUE(WaitForStopSignal(&signal, 0)) << "raised again after the rearm";
    }
}
