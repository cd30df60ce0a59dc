// What an available-bandwidth phase found: its trains, the search's answer, its cost and why
// it ended, and the line and notes written from them. Plain records below the phase and
// whatever reports it, so that a report can hold one without the phase's sockets.
#pragma once

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "engine/available_analysis.h"
#include "engine/capacity_result.h"
#include "platform/ticks.h"

enum class AvailableStop
{
    None,
    SearchDone,
    ByteBudget, // the next train would have passed it
    TimeBudget,
    Unanswered, // whole trains went unanswered: the host stopped answering, or drops them all
    Stopped,
    NoCapacity, // no capacity figure to search below: nothing was sent
    Failed,     // no address, no socket, a failed wait
};
const char* AvailableStopName(AvailableStop stop);

// One train as it went out and came back.
struct AvailableTrain
{
    double askedBitsPerSecond = 0;
    double sentBitsPerSecond = 0; // from its first and last request's send stamps
    int sent = 0;
    int answered = 0;
    double gapBeforeMicros = 0; // the pause before it
    TrendResult trend;
};

struct AvailableRunResult
{
    std::string host;
    std::string address;
    int family = AF_UNSPEC;
    std::chrono::system_clock::time_point startedAt;
    double capacityBitsPerSecond = 0; // the capacity it searched below
    int datagramBytes = 0;
    AvailableResult available;
    std::vector<AvailableTrain> trains;
    double sentBytes = 0;
    DWORD elapsedMs = 0;
    AvailableStop stop = AvailableStop::None;
    int maxGapFactor = 1; // how far it spaced its trains out while they kept losing
    std::vector<RunFailure> failures;

    bool Measured() const
    {
        return available.claim != AvailableClaim::Searching && !trains.empty();
    }
};

// "Available bandwidth (round trip): 42–47 Mbit/s of 100 Mbit/s, 24 trains, 5.1 MB in 3.9 s",
// "... no queue built up to 100 Mbit/s, ...", "... unsteady: between 20 and 70 Mbit/s of
// 100 Mbit/s, ...", or why nothing was measured.
std::string AvailableLine(const AvailableRunResult& result);
// What the line cannot say: the direction, a search the budget cut short, trains spaced out.
std::vector<std::string> AvailableNotes(const AvailableRunResult& result);
