// The sockets and the clock a measurement runs on. The program runs on the system's; a test
// hands its scripted network to whatever it drives, so that nothing global is switched.
#pragma once

#include "platform/ticks.h"
#include "platform/winsock.h"

struct ProbeEnvironment
{
    CSocketApi* sockets; // never null
    CClock* clock;       // never null
};

// The system's sockets and monotonic clock.
inline ProbeEnvironment SystemEnvironment()
{
    return ProbeEnvironment{&SystemSocketApi(), &SystemClock()};
}
