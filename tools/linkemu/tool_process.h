// What the link emulator and the stray sender share as programs started by a benchmark or test:
// exit statuses, the clock they time packets by, and staying no longer than their parent.
#pragma once

#include <csignal>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include "tools/linkemu/link_model.h"

constexpr int EXIT_SETUP_FAILED = 1;
constexpr int EXIT_USAGE = 2;

inline Nanos Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<Nanos>(now.tv_sec) * NANOS_PER_SECOND + now.tv_nsec;
}

inline timespec TimespecOf(Nanos duration)
{
    return timespec{static_cast<time_t>(duration / NANOS_PER_SECOND),
                    static_cast<long>(duration % NANOS_PER_SECOND)};
}

// Never outlive the caller: a benchmark or test that dies takes the program with it. False if
// the parent is gone already. Release times are set to the microsecond, so the timer slack
// goes down from its default of 50 us as well.
inline bool FollowParent()
{
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        return false;
    prctl(PR_SET_TIMERSLACK, 1000UL);
    return true;
}
