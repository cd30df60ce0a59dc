// Waiting for something another thread, process or event loop brings about: the condition is
// checked again and again until it holds or the time is up. A test that needs more between
// the checks than a sleep (the UI tests run the event loop there) passes its own pause.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

// Checks condition, then runs pause, until condition holds or limit has passed; returns whether
// it held. pause returns false to give up early (it has reported why).
template <typename Condition, typename Pause>
bool PollUntil(Condition&& condition, std::chrono::milliseconds limit, Pause&& pause)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline || !pause())
            return false;
    }
    return true;
}

// Checks condition every period until it holds or limit has passed; returns whether it held.
template <typename Condition>
bool PollUntil(Condition&& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds period = std::chrono::milliseconds(1))
{
    return PollUntil(std::forward<Condition>(condition), limit,
                     [period]
                     {
                         std::this_thread::sleep_for(period);
                         return true;
                     });
}
