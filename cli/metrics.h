// The figures of a round of measurements in the Prometheus text exposition format, for
// node_exporter's textfile collector, and the file that holds them, replaced whole after each
// round. Written from the measurement reports, never from status lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cli/measurement.h"
#include "engine/capacity_run.h"
#include "platform/non_copyable.h"

// The minimum and median round trip of the answered probes of one data size.
struct SizeRoundTrips
{
    int dataBytes = 0;
    double minimumSeconds = 0;
    double medianSeconds = 0;
};

// One host's measurement as the metrics show it.
struct HostFigures
{
    std::string host;
    std::string address; // empty where the name did not resolve
    int family = AF_UNSPEC;
    std::chrono::system_clock::time_point startedAt{};
    bool success = false; // what the exit status counts as measured
    // The path capacity, where there is a figure (not a lower bound).
    bool hasCapacity = false;
    double capacityBitsPerSecond = 0;
    double capacityIntervalRatio = -1; // half-width over the figure; negative: unknown
    // Where the path was faster than its groups could be timed: the bound; 0 otherwise.
    double capacityLowerBoundBitsPerSecond = 0;
    bool hasBandwidth = false;
    double bandwidthBitsPerSecond = 0;
    // The load phase, where it ran: whether it found a token bucket, and then its rate, its
    // bucket and the peak rate the burst came at.
    bool loaded = false;
    bool shapingFound = false;
    double shapedBitsPerSecond = 0;
    double shapingBurstBytes = 0;
    double shapingPeakBitsPerSecond = 0;
    // The available-bandwidth phase's answer, where it gave one: a range (both ends), or only
    // a lower end where no train up to the highest rate built a queue.
    double availableLowBitsPerSecond = 0;
    double availableHighBitsPerSecond = 0;
    int sent = 0;
    int answered = 0;
    std::vector<SizeRoundTrips> roundTrips; // by data size, ascending
};

// A measurement's figures, or a capacity run's (a report with the run as its capacity and no
// probes of its own, CapacityModeReport). A capacity run succeeds as a plain run's capacity
// does: with a figure or a range, not with a lower bound alone, nor with fewer groups than
// make a figure.
HostFigures FiguresOf(const MeasurementReport& report);

// A label value as the exposition format wants it, one that no other text gives: valid UTF-8,
// where a byte that begins no UTF-8 character reads \xNN and a backslash reads \\ (so that
// two names that differ only in such bytes stay two series), then backslash, double quote and
// newline escaped for the format.
std::string EscapeLabelValue(const std::string& text);

// The probe counters over the life of the process, by series (host, family, address).
class CProbeTotals
{
public:
    struct Counts
    {
        std::int64_t sent = 0;
        std::int64_t answered = 0;
    };
    void Add(const HostFigures& figures);
    Counts Of(const HostFigures& figures) const;

private:
    using Key = std::tuple<std::string, int, std::string>;
    std::map<Key, Counts> m_counts;
};

// The round as an exposition: every family with # HELP and # TYPE, each host once per family.
std::string MetricsText(const std::vector<HostFigures>& round, const CProbeTotals& totals);

// What CMetricsFile::Claim found.
enum class MetricsClaim
{
    Claimed,       // the file is this process's to write
    Unwritable,    // no file can be made there
    HeldByAnother, // another process writes it
};

// The metrics file: each round replaces it atomically (a temporary file in its folder, then a
// rename), so a scrape never reads half a file and a failed write keeps the last one. One
// process at a time writes it: two would each replace the other's hosts.
class CMetricsFile : private CNonCopyable
{
public:
    explicit CMetricsFile(std::string path) : m_path(std::move(path)) {}
    ~CMetricsFile();

    // Whether a file can be made in the folder, and a lock beside the file (.NAME.lock, the
    // file named once its links are followed) that this process then holds until it ends; the
    // reason where not. Claimed, it removes the temporary files a killed writer left.
    MetricsClaim Claim(std::string* error);
    // Adds the round to the counters and writes the file; the reason where it failed.
    bool WriteRound(const std::vector<HostFigures>& round, std::string* error);

private:
    std::string m_path;
    int m_lock = -1;
    CProbeTotals m_totals;
};
