// When a capacity run ends: the stop rule over the estimate and the budgets, and the watch
// over losses that slows the groups down for a host that limits its echo replies. Any thread;
// a detector belongs to one run.
#pragma once

#include <sys/socket.h>

#include <vector>

#include "engine/capacity_statistics.h"
#include "platform/ticks.h"

struct CapacityOptions
{
    double budgetSeconds = 10;
    int budgetProbes = 1000;
    double targetPercent = 2; // stop once the interval's half-width is this small
    bool sweep = true;
    // AF_INET or AF_INET6 measures only an address of that family; AF_UNSPEC takes the
    // name's IPv4 address where it has one, else its IPv6 address.
    int family = AF_UNSPEC;
    // The largest IP datagram known to come back from the host (the runs' large probes), 0
    // where none is: evidence that a size that goes unanswered is too big for the path.
    int answeredDatagramBytes = 0;
};

// When to end a run.
enum class StopReason
{
    None,
    Precise,     // the interval is as narrow as asked
    ProbeBudget, // the next group would exceed the probe budget
    TimeBudget,
    Stopped, // stopped from outside
    Failed,  // no socket, no address, a failed wait
};
// How many groups of the current size the interval may end the run after. With cross
// traffic a pair stretched by one packet can have a smaller delay sum than a clean one that
// queued as a whole, and it reads half the capacity; among 20 pairs the kept ones are clean
// far more often than among 10. Every bulk of n brings n - 1 gaps to the choice, and a packet
// that slips in moves it by one of them only, so the count asked for is one of gaps
// (MIN_GAPS_TO_STOP), in never fewer than MIN_BULKS_TO_STOP groups so that the interval
// stands on several kept ones. Where jitter drove the run to the longest bulks (whose
// fitted spacing jitter hardly moves), ten of them end it in about 400 probes where twenty
// took 700.
constexpr int MIN_GAPS_TO_STOP = 20;
constexpr int MIN_BULKS_TO_STOP = 10;
int MinGroupsToStop(int groupPackets);

// The longest a group may take at the link's spacing: a share of the time budget that leaves
// room for the MIN_BULKS_TO_STOP groups a figure stands on, twice over.
constexpr int GROUPS_IN_TIME_BUDGET = 2 * MIN_BULKS_TO_STOP;
double LongestGroupMicros(const CapacityOptions& options);

// The time budget in whole milliseconds, as CheckStop compares it.
DWORD TimeBudgetMs(const CapacityOptions& options);

StopReason CheckStop(const DispersionEstimate& estimate, int probesSent, int nextGroupPackets,
                     DWORD elapsedMs, const CapacityOptions& options);
const char* StopReasonName(StopReason reason);

// Watches the losses at each pace and where in a group they fall. When they are high it slows
// the groups down, step by step while they stay high. A slower pace that loses clearly fewer
// replies (by more than chance would, over up to PACE_PROBES probes at each pace) is checked
// once more at the earlier pace, since losses that come and go with other traffic can ease
// for a while by themselves; if the earlier pace loses as much again, the far end limits the rate
// of its replies and the slower pace stays. If no pace helps, the path loses packets whatever
// the rate and the full pace returns. Apart from the pace: a host that answers the first
// request of a group and clearly fewer of the ones right behind it leaves back-to-back
// requests unanswered, which random losses never do.
class CRateLimitDetector
{
public:
    static constexpr int WINDOW_PROBES = 20;
    // Probes at a pace before its losses are judged.
    static constexpr int PACE_PROBES = 40;
    static constexpr double HIGH_LOSS = 0.1;
    // Losses at a slower pace at most this share of those at full pace: the pace matters.
    static constexpr double EASED_SHARE = 2.0 / 3;
    // Standard errors by which two loss shares must differ to tell apart: three leave a
    // chance of about one in a thousand that steady random losses pass.
    static constexpr double CLEAR_DIFFERENCE = 3;
    // The same for the second requests of groups, judged after every window of a long run;
    // their losses must also be three times those of the first. A queue that overflows
    // loses the first of a pair nearly as often as the second.
    static constexpr double CLEAR_POSITION_DIFFERENCE = 4;
    static constexpr double POSITION_SHARE = 1.0 / 3;
    static constexpr int MIN_GROUPS_BY_POSITION = 10;
    // Looked at once, when a slowdown starts: positions that hint at a limit this clearly
    // leave the pace to show only that it eases the losses, by SUPPORTED_DIFFERENCE.
    static constexpr double HINT_POSITION_DIFFERENCE = 2.5;
    static constexpr double SUPPORTED_DIFFERENCE = 1.5;
    static constexpr DWORD FIRST_PAUSE_MS = 20;
    // The slowest pace tried: a path that loses as much there loses whatever the rate.
    static constexpr DWORD MAX_PAUSE_MS = 160;

    // The replies to one turn's probes, sent back to back: answered[i] for the i-th sent.
    void Record(const std::vector<bool>& answered);
    DWORD PauseMs() const { return m_pauseMs; }
    // The pace a limit was found at; 0 without one.
    DWORD KeptPauseMs() const { return m_limited ? m_pauseEased : 0; }
    // A slower pace lost clearly fewer replies.
    bool Limited() const { return m_limited; }
    // The host answers the first request of a group and clearly fewer of those behind it,
    // and no slower pace helped.
    bool BackToBackUnanswered() const { return m_backToBack && !m_limited; }

    // Probes sent and answered.
    struct Tally
    {
        int sent = 0;
        int answered = 0;

        double Loss() const { return sent > 0 ? static_cast<double>(sent - answered) / sent : 0; }
        void Add(int sentNow, int answeredNow)
        {
            sent += sentNow;
            answered += answeredNow;
        }
    };
    // True when low loses clearly fewer than high: at most EASED_SHARE of it, and by more
    // than standardErrors of the difference.
    static bool ClearlyFewer(const Tally& low, const Tally& high, double standardErrors);

    // The first request of each group and the one right behind it.
    struct Positions
    {
        Tally first;
        Tally second;

        // The second ones lose clearly more, by standardErrors and POSITION_SHARE.
        bool ShowALimit(double standardErrors) const;
    };

private:
    void EndWindow();
    void Watch();
    void Test();
    void Confirm();
    void WatchPositions();
    void SetPace(DWORD pauseMs);
    bool Undecided(const Tally& low, const Tally& high) const;
    double NeededDifference() const;

    enum class State
    {
        Watching,
        Testing,    // slowed down; PACE_PROBES tell whether it helped
        Confirming, // it did; back at the earlier pace to see the losses return
        Settled,    // losses do not depend on the rate: no more tests
    };
    State m_state = State::Watching;
    int m_windowSent = 0;
    Tally m_pace;              // at the current pace, since it was set
    Tally m_before;            // at the pace before the test
    Tally m_eased;             // at the slower pace that helped
    Positions m_positions;     // over the run
    Positions m_pacePositions; // at the current pace
    bool m_hinted = false;     // the positions hinted at a limit when the slowdown started
    DWORD m_pauseBefore = 0;
    DWORD m_pauseEased = 0;
    DWORD m_pauseMs = 0;
    bool m_limited = false;
    bool m_backToBack = false;
};
