// Millisecond tick counter and sleep: the system's, and the interface a measurement reads time
// through, so that a test can hand it a clock of its own.
#pragma once

#include <cstdint>

using DWORD = std::uint32_t;

class CStopSignal;

// Milliseconds of the system's monotonic clock, wrapping at 2^32.
DWORD GetTickCount();
void Sleep(DWORD milliseconds);
// Sleeps like Sleep but ends early once stop is raised. True if it ended because of stop.
bool SleepUnlessStopped(DWORD milliseconds, const CStopSignal* stop);

class CClock
{
public:
    virtual ~CClock() = default;
    virtual DWORD Ticks() = 0;
    virtual void Sleep(DWORD milliseconds) = 0;
    virtual bool SleepUnlessStopped(DWORD milliseconds, const CStopSignal* stop) = 0;
};

// The monotonic clock of the system, the one GetTickCount and Sleep read. Any thread.
CClock& SystemClock();
