// The millisecond tick counter and pause a measurement reads time through: the system's, or a
// clock a test hands in.
#pragma once

#include <cstdint>

using DWORD = std::uint32_t;

class CStopSignal;

class CClock
{
public:
    virtual ~CClock() = default;
    // Milliseconds of a monotonic clock, wrapping at 2^32.
    virtual DWORD Ticks() = 0;
    // Sleeps for milliseconds, or less once stop (nullptr: none) is raised. True if it ended
    // because of stop.
    virtual bool SleepUnlessStopped(DWORD milliseconds, const CStopSignal* stop) = 0;
};

// The monotonic clock of the system. Any thread.
CClock& SystemClock();
