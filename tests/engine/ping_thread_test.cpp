// The worker: one run per request, in order, and a clean stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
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
