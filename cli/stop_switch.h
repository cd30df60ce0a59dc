// Ends ostrel-cli's work in progress on SIGINT, SIGTERM or SIGHUP: the measurement running stops at
// its next step (after the probe in flight), the output stays complete, and the pause between
// rounds ends at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/non_copyable.h"

class CStopSwitch : private CNonCopyable
{
public:
    using Action = std::function<void()>;

    CStopSwitch();
    ~CStopSwitch();

    // Marks the work as stopped by signal (0: by the program itself) and runs the action in
    // force. Any thread.
    void Raise(int signal);
    bool Raised() const;
    // The signal that raised it, 0 if none.
    int Signal() const;

    // What ends the measurement in progress; {} when none is. An action set after the switch was
    // raised runs at once. Once this returns, the previous action no longer runs. Any thread.
    void SetAction(Action action);

    // Waits for the time unless raised first; true when raised. Any thread.
    bool WaitFor(std::chrono::steady_clock::duration time);
    // A descriptor that poll() finds readable once the switch is raised, for a wait on a file
    // (a write to a reader that stalls) that the switch must end too; -1 if none could be made.
    int Descriptor() const { return m_readable[0]; }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_raised;
    bool m_isRaised = false;
    int m_signal = 0;
    Action m_action;
    int m_readable[2] = {-1, -1}; // a pipe: a byte goes in when raised
};

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and every thread started after it, and starts a
// thread that raises the switch when one of them arrives. Call before any other thread starts.
void RaiseOnTerminationSignals(CStopSwitch* stop);
