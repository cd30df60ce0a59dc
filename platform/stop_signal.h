// A flag that one thread raises to cut another thread's waits short: socket waits and pauses
// that take the signal return as soon as it is raised. Once raised it stays raised.
#pragma once

#include "platform/non_copyable.h"

#include <atomic>

class CStopSignal : private CNonCopyable
{
public:
    CStopSignal();
    ~CStopSignal();

    // Any thread.
    void Raise();
    bool IsRaised() const;

    // A descriptor that turns readable once the signal is raised, for poll(); -1 when the
    // system gave none, and waits then run their full time.
    int WaitHandle() const { return m_eventFd; }

private:
    std::atomic<bool> m_raised{false};
    int m_eventFd = -1;
};

// Waits up to milliseconds for stop to be raised (stop may be nullptr: a plain wait). True if
// the wait ended because of the signal.
bool WaitForStopSignal(const CStopSignal* stop, int milliseconds);
