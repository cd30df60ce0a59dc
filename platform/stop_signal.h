// A flag that one thread raises to cut another thread's waits short: socket waits and pauses
// that take the signal return as soon as it is raised. Raised by Raise it stays raised; raised
// by Cancel it holds for the work in progress only, until Rearm lowers it for the next.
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
    // Raises the signal for the work in progress. Any thread.
    void Cancel();
    // Lowers a signal that Cancel raised, before the next piece of work; one that Raise raised
    // stays raised. The owner orders it after the cancelled work and against Cancel: a Cancel
    // that comes while Rearm runs may be lost. Any thread.
    void Rearm();

    // A descriptor that turns readable once the signal is raised, for poll(); -1 when the
    // system gave none, and waits then run their full time.
    int WaitHandle() const { return m_eventFd; }

private:
    void RaiseOnce();

    std::atomic<bool> m_raised{false};
    std::atomic<bool> m_forGood{false};
    int m_eventFd = -1;
};

// Waits up to milliseconds for stop to be raised (stop may be nullptr: a plain wait). True if
// the wait ended because of the signal.
bool WaitForStopSignal(const CStopSignal* stop, int milliseconds);
