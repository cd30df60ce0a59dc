// The results file: every measurement the dialog ends, one JSON object a line, the records
// ostrel-cli --json-lines writes (docs/json.md). Appends are whole lines under a lock, the
// file keeps its newest records within a bound, and a line that does not read as a record is
// skipped, never a reason to give the file up. No wx here.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// How much the file keeps. Past either bound the oldest records go, down to three quarters of
// it, so that the appends that follow do not rewrite the file each time.
struct ResultsFileBounds
{
    std::size_t maxBytes = 5 * 1024 * 1024;
    std::size_t maxRecords = 10000;
};

// $XDG_DATA_HOME/ostrel/results.jsonl; ~/.local/share/ostrel/results.jsonl where XDG_DATA_HOME
// is unset, empty or not an absolute path (the base directory rules ignore a relative one).
std::string DefaultResultsPath();

// What the history shows of one stored measurement, as its record says it.
struct StoredResult
{
    std::chrono::system_clock::time_point startedAt{};
    std::string startedAtText; // as the record has it, ISO 8601 UTC
    std::string host;
    std::string address; // empty: the name did not resolve
    // The path capacity's claim ("figure", "unsteady", "lower_bound") and its figure in bit/s;
    // no claim without a figure.
    std::string capacityClaim;
    double capacityBitsPerSecond = 0;
    // The ends of an unsteady range.
    double capacityLowBitsPerSecond = 0;
    double capacityHighBitsPerSecond = 0;
    // The available bandwidth of the result line, where the runs gave one that counts.
    std::optional<long long> bandwidthKbps;
    int sent = 0;
    int answered = 0;
    bool finished = false;

    // Whether the capacity was measured: a figure or an unsteady range, not a bound alone.
    bool CapacityMeasured() const;
};

// A record as the history reads it; nothing when the line is no bandwidth measurement's record
// (not JSON, not an object, a field of the wrong type, a time that does not read).
std::optional<StoredResult> ReadStoredResult(const std::string& line);

class CResultsStore
{
public:
    explicit CResultsStore(std::string path = DefaultResultsPath(), ResultsFileBounds bounds = {});

    const std::string& Path() const { return m_path; }

    // Appends record (one JSON object, no line break in it) as one line, then drops the oldest
    // records if the file has outgrown its bounds. Any process may append at the same time.
    // False, with the reason in *reason, when the record could not be written (the file is
    // then as it was) or the file could not be trimmed (the record is in it).
    bool Append(const std::string& record, std::string* reason = nullptr);

    // Every line of the file that reads as a record, oldest first, of host alone where it is
    // given (letter case aside, as the host history compares hosts).
    std::vector<StoredResult> Results(const std::string& host = std::string()) const;

    // The file's lines, whatever they hold, oldest first; empty where there is no file.
    std::vector<std::string> Lines() const;

    // Removes what a rewrite left beside the file when its process died in the middle of it.
    void RemoveLeftoverTemporaries() const;

private:
    // Drops the oldest lines if the file at fd is past a bound. Holding the lock.
    bool KeepWithinBounds(int fd, std::string* reason) const;

    std::string m_path;
    std::string m_lockPath;
    ResultsFileBounds m_bounds;
};
