// The worker: one run per request, in order, and a clean stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/estimator.h"
#include "engine/ping_thread.h"
#include "tests/support/measurement.h"
#include "tests/support/scripted_network.h"

namespace
{
// Waits up to timeoutMs for condition, checking every millisecond.
template <typename Condition> bool WaitFor(Condition condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
} // namespace

TEST(PingThread, ConstructedAndDestroyedIdle)
{
    CScriptedNetwork net;
    {
        CPingThread worker;
        EXPECT_FALSE(worker.StopRequested());
    }
    EXPECT_EQ(0, net.sockets) << "no run without a request";
}

TEST(PingThread, TwoQuickRequestsGiveASmallThenALargeRun)
{
    CScriptedNetwork net;
    for (int i = 0; i < 4; ++i)
        net.steps.push_back(Answer(10 + i));
    CMessageQueue window;
    MeasurementResult result;
    {
        CPingThread worker;
        StartMeasurement(worker, 2, "target.test", window.GetSafeHwnd());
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
    g_samples.clear();
}

TEST(PingThread, DestroyedDuringTheFirstRunFinishesItAndDropsTheSecond)
{
    CScriptedNetwork net;
    net.steps = {Answer(5), Answer(6), Answer(7)};
    CMessageQueue window;
    auto worker = std::make_unique<CPingThread>();
    CPingThread* running = worker.get(); // reset() empties the pointer before it destroys
    std::atomic<bool> firstWaitReached{false};
    // The first run holds in its first wait until the destructor has asked for the stop.
    net.onSelect = [&]
    {
        if (firstWaitReached.exchange(true))
            return;
        EXPECT_TRUE(WaitFor([&] { return running->StopRequested(); }, 10000));
    };
    StartMeasurement(*worker, 3, "target.test", window.GetSafeHwnd());
    ASSERT_TRUE(WaitFor([&] { return firstWaitReached.load(); }, 10000));

    worker.reset(); // returns once the first run has ended

    MeasurementResult result;
    ASSERT_TRUE(CollectUntilDone(window, &result, 1000));
    EXPECT_EQ(4u, result.lines.size()) << "the first run went through all its probes";
    EXPECT_EQ(0u, window.PendingCount()) << "the second request was not carried out";
    EXPECT_EQ(3u, net.sent.size());
    EXPECT_EQ(1, net.sockets);
    g_samples.clear();
}

TEST(PingThread, StopCutsTheRunShortAndDropsThePendingRequest)
{
    CScriptedNetwork net;
    net.steps = {Answer(5), Answer(6), Answer(7)};
    CMessageQueue window;
    CPingThread worker;
    std::atomic<bool> firstWaitReached{false};
    std::atomic<bool> stopped{false};
    // The first run holds in its first wait until Stop has been called.
    net.onSelect = [&]
    {
        if (firstWaitReached.exchange(true))
            return;
        EXPECT_TRUE(WaitFor([&] { return stopped.load(); }, 10000));
    };
    StartMeasurement(worker, 3, "target.test", window.GetSafeHwnd());
    ASSERT_TRUE(WaitFor([&] { return firstWaitReached.load(); }, 10000));

    worker.Stop();
    stopped = true;
    MeasurementResult result;
    ASSERT_TRUE(CollectUntilDone(window, &result, 10000));
    worker.Request(3, "target.test", window.GetSafeHwnd());

    // Whatever the worker would still do, it does within this wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, net.sent.size()) << "nothing sent after the stop";
    EXPECT_EQ(1, net.sockets) << "neither the pending nor a later request ran";
    EXPECT_EQ(0u, window.PendingCount());
    g_samples.clear();
}

TEST(PingThread, PendingRunForAWindowThatIsGoneIsDropped)
{
    CScriptedNetwork net;
    auto window = std::make_unique<CMessageQueue>();
    const HWND handle = window->GetSafeHwnd();
    std::atomic<bool> firstWaitReached{false};
    std::atomic<bool> windowGone{false};
    net.onSelect = [&]
    {
        if (firstWaitReached.exchange(true))
            return;
        EXPECT_TRUE(WaitFor([&] { return windowGone.load(); }, 10000));
    };
    {
        CPingThread worker;
        StartMeasurement(worker, 1, "target.test", handle);
        ASSERT_TRUE(WaitFor([&] { return firstWaitReached.load(); }, 10000));
        // The window goes while the first run waits; nobody calls Stop.
        window.reset();
        windowGone = true;
        // Long enough for the first run to end and a second to start, if one would.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(1, net.sockets) << "the second run never started";
    g_samples.clear();
}
