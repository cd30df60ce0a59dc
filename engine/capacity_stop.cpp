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

double LongestGroupMicros(const CapacityOptions& options)
{
    constexpr double MICROS_PER_SECOND = 1e6;
    return options.budgetSeconds * MICROS_PER_SECOND / GROUPS_IN_TIME_BUDGET;
}

DWORD TimeBudgetMs(const CapacityOptions& options)
{
    return static_cast<DWORD>(std::lround(options.budgetSeconds * MS_PER_SECOND));
}

StopReason CheckStop(const DispersionEstimate& estimate, int probesSent, int nextGroupPackets,
                     DWORD elapsedMs, const CapacityOptions& options)
{
    // Only a figure is precise: a lower bound or an unsteady range goes on to the budget.
    if (estimate.claim == CapacityClaim::Figure &&
        estimate.groups >= MinGroupsToStop(estimate.groupPackets) &&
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

bool CRateLimitDetector::ClearlyFewer(const Tally& low, const Tally& high, double standardErrors)
{
    if (low.sent == 0 || high.sent == 0 || low.Loss() > high.Loss() * EASED_SHARE)
        return false;
    // Two-proportion test with the pooled share.
    const double pooled =
        1.0 - static_cast<double>(low.answered + high.answered) / (low.sent + high.sent);
    const double spread = std::sqrt(pooled * (1 - pooled) * (1.0 / low.sent + 1.0 / high.sent));
    return spread > 0 && high.Loss() - low.Loss() > standardErrors * spread;
}

void CRateLimitDetector::Record(const std::vector<bool>& answered)
{
    const int sent = static_cast<int>(answered.size());
    const int replies = static_cast<int>(std::count(answered.begin(), answered.end(), true));
    m_pace.Add(sent, replies);
    if (sent >= 2)
    {
        for (Positions* positions : {&m_positions, &m_pacePositions})
        {
            positions->first.Add(1, answered[0] ? 1 : 0);
            positions->second.Add(1, answered[1] ? 1 : 0);
        }
    }
    m_windowSent += sent;
    if (m_windowSent < WINDOW_PROBES)
        return;
    m_windowSent = 0;
    EndWindow();
}

void CRateLimitDetector::EndWindow()
{
    WatchPositions();
    switch (m_state)
    {
    case State::Watching:
        Watch();
        return;
    case State::Testing:
        Test();
        return;
    case State::Confirming:
        Confirm();
        return;
    case State::Settled:
        return;
    }
}

bool CRateLimitDetector::Positions::ShowALimit(double standardErrors) const
{
    return second.sent >= MIN_GROUPS_BY_POSITION && second.Loss() >= HIGH_LOSS &&
           first.Loss() <= second.Loss() * POSITION_SHARE &&
           ClearlyFewer(first, second, standardErrors);
}

void CRateLimitDetector::WatchPositions()
{
    if (m_backToBack || !m_positions.ShowALimit(CLEAR_POSITION_DIFFERENCE))
        return;
    m_backToBack = true;
    // Pace tests that ended before the positions showed a limit asked for more than they
    // need to now: one more round.
    if (m_state == State::Settled)
    {
        SetPace(m_pauseMs);
        m_state = State::Watching;
    }
}

void CRateLimitDetector::SetPace(DWORD pauseMs)
{
    m_pauseMs = pauseMs;
    m_pace = Tally();
    m_pacePositions = Positions();
}

void CRateLimitDetector::Watch()
{
    if (m_pace.sent < PACE_PROBES || m_pace.Loss() < HIGH_LOSS || m_pauseMs >= MAX_PAUSE_MS)
        return;
    m_before = m_pace;
    m_pauseBefore = m_pauseMs;
    m_hinted = m_backToBack || m_pacePositions.ShowALimit(HINT_POSITION_DIFFERENCE);
    SetPace(m_pauseMs == 0 ? FIRST_PAUSE_MS : PAUSE_GROWTH * m_pauseMs);
    m_state = State::Testing;
}

double CRateLimitDetector::NeededDifference() const
{
    // Where the losses fall in a group has already told a limit from chance.
    return m_hinted ? SUPPORTED_DIFFERENCE : CLEAR_DIFFERENCE;
}

bool CRateLimitDetector::Undecided(const Tally& low, const Tally& high) const
{
    // Another window where the point estimates say the pace helped but chance could have.
    return m_pace.sent < PACE_PROBES && low.Loss() <= high.Loss() * EASED_SHARE;
}

void CRateLimitDetector::Test()
{
    const bool eased = ClearlyFewer(m_pace, m_before, NeededDifference());
    if (!eased && Undecided(m_pace, m_before))
        return;
    if (eased)
    {
        m_eased = m_pace;
        m_pauseEased = m_pauseMs;
        SetPace(m_pauseBefore);
        m_state = State::Confirming;
        return;
    }
    if (m_pace.Loss() >= HIGH_LOSS && m_pauseMs < MAX_PAUSE_MS)
    {
        SetPace(std::min(MAX_PAUSE_MS, PAUSE_GROWTH * m_pauseMs));
        return;
    }
    // Slower did not help: the losses are the path's own.
    SetPace(m_pauseBefore);
    m_state = State::Settled;
}

void CRateLimitDetector::Confirm()
{
    // Judged on as many probes as the slower pace was: the check must not be the weaker one.
    if (Undecided(m_eased, m_pace))
        return;
    const bool returned =
        m_pace.sent >= PACE_PROBES && ClearlyFewer(m_eased, m_pace, NeededDifference());
    if (!returned)
    {
        // The losses eased by themselves: they come and go whatever the pace.
        SetPace(m_pauseBefore);
        m_state = State::Settled;
        return;
    }
    m_limited = true;
    SetPace(m_pauseEased);
    m_pace = m_eased;
    m_state = State::Watching;
}
