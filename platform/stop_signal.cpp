#include "platform/stop_signal.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

CStopSignal::CStopSignal() : m_eventFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CStopSignal::~CStopSignal()
{
    if (m_eventFd >= 0)
        ::close(m_eventFd);
}

void CStopSignal::Raise()
{
    m_forGood = true;
    RaiseOnce();
}

void CStopSignal::Cancel()
{
    RaiseOnce();
}

void CStopSignal::Rearm()
{
    if (!m_raised.load())
        return;
    // Drained before the flag drops: a raise between the two then finds the flag still up
    // and writes nothing, so the descriptor never stays readable under a lowered flag.
    if (m_eventFd >= 0)
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(m_eventFd, &count, sizeof count);
    }
    m_raised = false;
    // A Raise that came meanwhile is for good: it holds, whatever the order.
    if (m_forGood)
        RaiseOnce();
}

void CStopSignal::RaiseOnce()
{
    if (m_raised.exchange(true))
        return;
    if (m_eventFd >= 0)
    {
        const std::uint64_t one = 1;
        // The counter cannot overflow with a single write, so this only fails on a bad fd.
        [[maybe_unused]] const ssize_t written = ::write(m_eventFd, &one, sizeof one);
    }
}

bool CStopSignal::IsRaised() const
{
    return m_raised.load();
}

bool WaitForStopSignal(const CStopSignal* stop, int milliseconds)
{
    if (stop && stop->IsRaised())
        return true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (!stop || stop->WaitHandle() < 0)
    {
        std::this_thread::sleep_until(deadline);
        return stop && stop->IsRaised();
    }
    pollfd entry{stop->WaitHandle(), POLLIN, 0};
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return stop->IsRaised();
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
        if (ready > 0 || stop->IsRaised())
            return true;
        if (ready < 0 && errno != EINTR)
        {
            std::this_thread::sleep_until(deadline);
            return stop->IsRaised();
        }
    }
}
