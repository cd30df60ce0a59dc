#include "engine/capacity_stop.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace
{
constexpr double MS_PER_SECOND = 1000;
// Each step of slowing down doubles the pause.
constexpr DWORD PAUSE_GROWTH = 2;
} // namespace

int MinGroupsToStop(int groupPackets)
{
    const int gaps = std::max(1, groupPackets - 1);
    return std::max(MIN_BULKS_TO_STOP, (MIN_GAPS_TO_STOP + gaps - 1) / gaps);
}

DWORD TimeBudgetMs(const CapacityOptions& options)
{
    return static_cast<DWORD>(std::lround(options.budgetSeconds * MS_PER_SECOND));
}

StopReason CheckStop(const DispersionEstimate& estimate, int probesSent, int nextGroupPackets,
                     DWORD elapsedMs, const CapacityOptions& options)
{
    if (estimate.valid && estimate.groups >= MinGroupsToStop(estimate.groupPackets) &&
        estimate.halfWidthPercent >= 0 && estimate.halfWidthPercent <= options.targetPercent)
        return StopReason::Precise;
    if (elapsedMs >= TimeBudgetMs(options))
        return StopReason::TimeBudget;
    if (probesSent + nextGroupPackets > options.budgetProbes)
        return StopReason::ProbeBudget;
    return StopReason::None;
}

const char* StopReasonName(StopReason reason)
{
    // In the order of the enumeration.
    static constexpr const char* NAMES[] = {"none",        "precise", "probe_budget",
                                            "time_budget", "stopped", "failed"};
    static_assert(std::size(NAMES) == static_cast<size_t>(StopReason::Failed) + 1,
                  "a name for every reason");
    const auto index = static_cast<size_t>(reason);
    return index < std::size(NAMES) ? NAMES[index] : NAMES[0];
}

void CRateLimitDetector::Record(int sent, int answered)
{
    m_sent += sent;
    m_answered += answered;
    if (m_sent < WINDOW_PROBES)
        return;
    const double loss = 1.0 - static_cast<double>(m_answered) / m_sent;
    m_sent = 0;
    m_answered = 0;
    EndWindow(loss);
}

void CRateLimitDetector::EndWindow(double loss)
{
    switch (m_state)
    {
    case State::Watching:
        WatchWindow(loss);
        return;
    case State::Testing:
        TestWindow(loss);
        return;
    case State::Settled:
        return;
    }
}

void CRateLimitDetector::WatchWindow(double loss)
{
    if (loss < HIGH_LOSS || m_pauseMs >= MAX_PAUSE_MS)
        return;
    m_lossBefore = loss;
    m_pauseBefore = m_pauseMs;
    m_pauseMs = m_pauseMs == 0 ? FIRST_PAUSE_MS : PAUSE_GROWTH * m_pauseMs;
    m_state = State::Testing;
}

void CRateLimitDetector::TestWindow(double loss)
{
    if (loss <= m_lossBefore * EASED_SHARE)
    {
        m_limited = true;
        m_state = State::Watching;
        return;
    }
    if (loss >= HIGH_LOSS && m_pauseMs < MAX_PAUSE_MS)
    {
        m_pauseMs = std::min(MAX_PAUSE_MS, PAUSE_GROWTH * m_pauseMs);
        return;
    }
    // Slower did not help: the losses are the path's own.
    m_pauseMs = m_pauseBefore;
    m_state = State::Settled;
}
