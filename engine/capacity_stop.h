// When a capacity run ends: the stop rule over the estimate and the budgets, and the watch
// over losses that slows the groups down for a host that limits its echo replies. Any thread;
// a detector belongs to one run.
#pragma once

#include <sys/socket.h>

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

// The time budget in whole milliseconds, as CheckStop compares it.
DWORD TimeBudgetMs(const CapacityOptions& options);

StopReason CheckStop(const DispersionEstimate& estimate, int probesSent, int nextGroupPackets,
                     DWORD elapsedMs, const CapacityOptions& options);
const char* StopReasonName(StopReason reason);

// Watches the losses per window of probes. When they are high it slows the groups down, step
// by step while they stay high; once they fall to two thirds of the loss at full pace, the far end
// limits the rate of its replies and that pace stays. If even the slowest pace loses as much, the
// path loses packets whatever the rate and the full pace returns.
class CRateLimitDetector
{
public:
    static constexpr int WINDOW_PROBES = 20;
    static constexpr double HIGH_LOSS = 0.1;
    // Losses at a slower pace at most this share of those at full pace: the pace matters.
    static constexpr double EASED_SHARE = 2.0 / 3;
    static constexpr DWORD FIRST_PAUSE_MS = 20;
    // The slowest pace tried: a path that loses as much there loses whatever the rate.
    static constexpr DWORD MAX_PAUSE_MS = 160;

    void Record(int sent, int answered);
    DWORD PauseMs() const { return m_pauseMs; }
    bool Limited() const { return m_limited; }

private:
    void EndWindow(double loss);
    void WatchWindow(double loss);
    void TestWindow(double loss);

    enum class State
    {
        Watching,
        Testing, // slowed down; the next window tells whether it helped
        Settled, // losses do not depend on the rate: no more tests
    };
    State m_state = State::Watching;
    int m_sent = 0;
    int m_answered = 0;
    double m_lossBefore = 0;
    DWORD m_pauseBefore = 0;
    DWORD m_pauseMs = 0;
    bool m_limited = false;
};
