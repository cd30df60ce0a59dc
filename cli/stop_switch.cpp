#include "cli/stop_switch.h"

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

CStopSwitch::CStopSwitch()
{
    if (pipe2(m_readable, O_CLOEXEC | O_NONBLOCK) != 0)
        m_readable[0] = m_readable[1] = -1;
}

CStopSwitch::~CStopSwitch()
{
    for (const int fd : m_readable)
        if (fd >= 0)
            close(fd);
}

void CStopSwitch::Raise(int signal)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_isRaised)
    {
        m_signal = signal;
        // Never read: the descriptor stays readable from now on.
        const char raised = 1;
        const ssize_t written = m_readable[1] >= 0 ? write(m_readable[1], &raised, 1) : 0;
        static_cast<void>(written); // an empty pipe always takes the byte
    }
    m_isRaised = true;
    if (m_action)
        m_action();
    m_raised.notify_all();
}

bool CStopSwitch::Raised() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_isRaised;
}

int CStopSwitch::Signal() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_signal;
}

void CStopSwitch::SetAction(Action action)
{
    // Under the lock, so that an action being cleared is not running in Raise at the same time:
    // the caller may destroy what it stops right after.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_action = std::move(action);
    if (m_isRaised && m_action)
        m_action();
}

bool CStopSwitch::WaitFor(std::chrono::steady_clock::duration time)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_raised.wait_for(lock, time, [this] { return m_isRaised; });
}

void RaiseOnTerminationSignals(CStopSwitch* stop)
{
    // A handler may take no lock, and stopping a run takes one; a thread that waits for the
    // blocked signals may. Threads inherit the mask, so no other thread ever takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The terminal closed or the session ended: nobody wants more rounds, but the output so
    // far stays whole.
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Detached: it waits until the process ends. The first signal ends the work in order; a
    // second one ends the process at once, for a user who will not wait for a stuck step.
    std::thread(
        [stop, signals]
        {
            for (;;)
            {
                int signal = 0;
                if (sigwait(&signals, &signal) != 0)
                    continue;
                if (stop->Raised())
                    _exit(128 + signal);
                stop->Raise(signal);
            }
        })
        .detach();
}
