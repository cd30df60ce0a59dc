// Millisecond tick counter and sleep, with a seam so tests can drive time themselves.
#pragma once

#include <cstdint>

using DWORD = std::uint32_t;

class CStopSignal;

// Milliseconds of the monotonic clock, wrapping at 2^32.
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

// Makes GetTickCount and Sleep use clock; nullptr restores the system clock. Returns the
// clock in use before. Not meant to be switched while another thread is reading the time.
CClock* SetClock(CClock* clock);
