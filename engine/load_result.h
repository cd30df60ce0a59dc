// What the load phase found, and its lines: the record the outputs are written from, apart
// from the phase that sends, so that the measurement's report can hold it.
#pragma once

#include <chrono>
#include <cstdint>
#include <sys/socket.h>
#include <string>
#include <vector>

#include "engine/capacity_result.h"
#include "engine/shaping_analysis.h"
#include "platform/ticks.h"

enum class LoadStop
{
    None,
    ShiftConfirmed,
    LossesWithoutShift, // requests went unanswered and no shift explains it: a flood guard
    ByteBudget,
    TimeBudget,
    Stopped,
    Failed, // no address, no socket, a failed wait
};
const char* LoadStopName(LoadStop stop);

// The rate the replies came back at over one stretch of the phase, for a plot of it.
struct ReplyRateSample
{
    double seconds = 0; // the middle of the stretch, from the first request
    double bitsPerSecond = 0;
};

// A reply's arrival, by the stamps' clock, and its IP datagram's bytes.
struct ReplyArrival
{
    std::int64_t micros = 0;
    int bytes = 0;
};

// The replies' rate in stretches of binMicros from startMicros on, up to the last reply.
std::vector<ReplyRateSample> ReplyRateSeries(std::vector<ReplyArrival> arrivals,
                                             std::int64_t startMicros, std::int64_t binMicros);

// A short second load with smaller requests after a step that reads as a policer: whether
// the limit holds in bits (a policer) or in replies (a host that limits its echo replies).
struct SizeCheck
{
    bool ran = false;
    int sent = 0;
    double sentBytes = 0;
    ReplyRate rate; // what its requests got back while the limit held
    LimitUnit unit = LimitUnit::Unclear;
};

struct LoadRunResult
{
    std::string host;
    std::string address;
    int family = AF_UNSPEC;
    std::chrono::system_clock::time_point startedAt;
    double paceBitsPerSecond = 0; // asked for; 0: as fast as the host could
    double sentBitsPerSecond = 0; // what it sent at
    int datagramBytes = 0;
    int sent = 0;
    int answered = 0;
    double sentBytes = 0;
    DWORD elapsedMs = 0;
    LoadStop stop = LoadStop::None;
    ShapingResult shaping;
    // The first step's burst with what the traffic just before took from the same bucket:
    // the bucket as it was full.
    BytesInterval bucket;
    std::vector<RunFailure> failures;
    // Counted in sent, answered, sentBytes and elapsedMs too.
    SizeCheck sizeCheck;
    // The reply rate over the phase, in at most LOAD_PLOT_POINTS stretches.
    std::vector<ReplyRateSample> replyRates;
};

constexpr int LOAD_PLOT_POINTS = 200;

// "Shaped to 9.6 Mbit/s after 1.1 MB at 99 Mbit/s (a shaper)", "No shaping within 30 MB at
// 99 Mbit/s", or why nothing was seen.
std::string LoadLine(const LoadRunResult& result);
// What the line cannot say: the direction, a second step, a size check that is still owed.
std::vector<std::string> LoadNotes(const LoadRunResult& result);
