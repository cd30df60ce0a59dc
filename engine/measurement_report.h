// The typed record of one measurement: what each probe did, the two runs' events in the order
// they happened, the result and the path capacity. The engine fills it; the status lines, the
// command-line text and the JSON are all written from it, and nothing reads a status line back.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "engine/capacity.h"
#include "engine/capacity_phase.h"
#include "engine/capacity_result.h"
#include "engine/available_result.h"
#include "engine/load_result.h"
#include "engine/icmp_error_name.h"
#include "platform/non_copyable.h"
#include "stdafx.h"

// Follows the first failed send of a run to a link-local IPv6 address typed without its
// interface.
constexpr const char* LINK_LOCAL_ZONE_HINT =
    "A link-local address needs its interface, as in fe80::1%eth0";

enum class ProbeOutcome
{
    Reply,
    Timeout,
    Error,   // the receive call failed; the error is in the probe's record
    NotSent, // the send failed (its error line stands for it); the error is in the record
};

// Where a probe's microsecond round trip came from.
enum class TimeSource
{
    None,      // not answered, or no stamps
    Kernel,    // both ends stamped by the kernel
    UserSpace, // at least one end read from the clock in user space
};

struct ProbeRecord
{
    bool small = true;
    int dataBytes = 0;
    int index = 0; // 0-based within its run
    ProbeOutcome outcome = ProbeOutcome::Timeout;
    long error = 0;                // Windows Sockets number, for ProbeOutcome::Error
    std::int32_t roundTripMs = -1; // tick-count time of a reply
    std::int64_t roundTripMicros = -1;
    TimeSource timeSource = TimeSource::None;
    int ttl = 0; // TTL or hop limit of the reply
    std::string sender;
    // An exact echo of the probe that came from another address, which does not answer it.
    std::string echoedFrom;
    // An ICMP error that quoted the probe (type -1: none), and who sent it.
    int icmpErrorType = -1;
    int icmpErrorCode = 0;
    std::string icmpErrorFrom;

    bool Answered() const { return outcome == ProbeOutcome::Reply; }
};

// One status line's worth of what happened, in order. Probe events point into the probes.
struct ReportEvent
{
    enum Kind
    {
        Pinging,            // a run starts: host, address and data bytes
        Reply,              // probe answered
        Timeout,            // probe not answered within its wait
        SocketError,        // a socket call failed: call and error
        PermissionHint,     // after a refused socket: which permission is missing
        ZoneHint,           // after a failed send to a link-local address with no interface
        HostNotFound,       // the name did not resolve
        BandwidthResult,    // the estimate from the millisecond times
        CapacityResult,     // the path capacity from the phase after the runs
        SizeDifferenceNote, // the runs' sizes suggest more than one slow link
        CapacityError,      // a failure of the capacity phase: pathCapacity.failures[probe]
        CapacityNote,       // a note on the capacity phase: CapacityPhaseNotes(...)[probe]
        EchoedElsewhere,    // after a lost probe: its echo came from another address
        IcmpError,          // after a lost probe: an ICMP error quoted it
        LoadError,          // a failure of the load phase: load.failures[probe]
        LoadResult,         // what the load phase found: LoadLine
        LoadNote,           // a note on it: LoadNotes(load)[probe]
        Stopped,            // the user ended the measurement before its end
    };
    Kind kind = Pinging;
    int probe = -1;    // Reply, Timeout: index into MeasurementReport::probes
    int dataBytes = 0; // Pinging
    std::string call;  // SocketError: "socket()", "sendto()", ...
    long error = 0;    // SocketError
};

struct BandwidthFigure
{
    bool measured = false; // false: "Cannot measure available bandwidth"
    int kbps = 0;
    int pairs = 0; // pairs of answered probes it came from
    // The millisecond sums differ by ticks that the microsecond times of the same probes do not
    // show (loopback: a large probe whose reply crossed a tick boundary reads 1 ms, 9 µs by its
    // stamps): the line stands as it is, but it is no measurement of the path.
    bool tickArtefact = false;

    // Whether the figure measures the path: the line's figure, not one a tick made up.
    bool Counts() const { return measured && !tickArtefact; }
};

// Whether a probe's tick-count time is not its microsecond time rounded to a millisecond.
bool TicksDisagree(const ProbeRecord& probe);
// Whether the microsecond times of the pairs the figure stands on show less than half of the
// difference of its millisecond sums; false when a pair has no microsecond time.
bool IsTickArtefact(const std::vector<ProbeRecord>& probes, int probesPerSize,
                    std::int64_t msDifference);

struct MeasurementReport
{
    std::string host;
    std::string address;       // empty until the name resolved
    int family = AF_UNSPEC;    // of the address, once resolved
    std::uint32_t scopeId = 0; // the interface of a link-local IPv6 address
    int probesPerSize = 0;
    std::chrono::system_clock::time_point startedAt{};
    std::vector<ProbeRecord> probes; // in sending order
    std::vector<ReportEvent> events;
    bool estimated = false; // the result and the size difference are in
    BandwidthFigure bandwidth;
    // The capacity from the runs' smallest round trips of each size: the serialisation of the
    // whole path, which equals the capacity only on a path of one slow link.
    CapacityEstimate sizeDifference;
    // The capacity phase after the runs, if it ran.
    bool measuringCapacity = false;   // asked for and not yet ended
    double capacityBudgetSeconds = 0; // the phase's time budget, once asked for
    CapacityRunResult pathCapacity;
    bool finished = false; // both runs and the estimate arrived in time
    bool stopped = false;  // ended by the user before its end
    // Copies of the runs' replies beyond the first (each reply counts once).
    int duplicateReplies = 0;
    // The load phase after the capacity phase, if it ran: what a token bucket on the path
    // holds a flow to once its burst is spent.
    bool measuringLoad = false; // asked for and not yet ended
    double loadBudgetBytes = 0; // its byte and time budgets, once asked for
    double loadBudgetSeconds = 0;
    LoadRunResult load;
    // The available-bandwidth phase after the capacity, if it was asked for (its byte budget
    // then above 0).
    double availableBudgetBytes = 0;
    AvailableRunResult available;

    // Whether the load phase ran and sent.
    bool LoadRan() const { return load.sent > 0 || !load.failures.empty(); }
    // Probes of both sizes that got an answer.
    int Answered() const;
    // The probes that went out: every probe recorded.
    int Sent() const { return static_cast<int>(probes.size()); }
    // Copies of replies beyond the first, in the runs and the capacity phase.
    int DuplicateReplies() const { return duplicateReplies + pathCapacity.Duplicates(); }
    // The smallest round trip of the runs' answered probes in ms (microsecond times where there
    // are, else ticks); 0 with none.
    double SmallestRoundTripMs() const;
    // The microsecond samples of the answered probes, for the capacity estimate.
    std::vector<PreciseSample> PreciseSamples() const;
};

// The status line of an event, in the dialog's words, and its image. Any thread.
std::string StatusText(const MeasurementReport& report, const ReportEvent& event);
StatusIcon StatusIconOf(const MeasurementReport& report, const ReportEvent& event);

// Posts one status line to window; frees the text when the window is gone. Any thread.
bool PostStatusLine(HWND window, StatusIcon icon, const CString& text);

// The report of the measurement in progress, written by the worker during the runs and by the
// estimate, read by whoever shows it. Every member locks, so a reader may look at any moment.
class CMeasurementLog : private CNonCopyable
{
public:
    // Starts a new report. User-interface thread, before the runs are requested.
    void Begin(const std::string& host, int probesPerSize);
    // Worker thread, during a run.
    void SetAddress(const std::string& address, int family, std::uint32_t scopeId = 0);
    // Appends the probe and its event; returns the event. Worker thread.
    ReportEvent AddProbe(const ProbeRecord& probe);
    // Adds copies of replies that a run saw beyond the first. Worker thread.
    void AddDuplicateReplies(int copies);
    // Appends an event. Any thread.
    void AddEvent(const ReportEvent& event);
    // The estimate's two figures and the result line's event. User-interface thread.
    void SetResult(const BandwidthFigure& bandwidth, const CapacityEstimate& sizeDifference);
    // The capacity phase's result and the events of its lines (none when no probe went out);
    // returns how many events it added. Any thread.
    int SetPathCapacity(const CapacityRunResult& phase);
    // The capacity phase has been asked for. User-interface thread.
    void BeginCapacityPhase(double budgetSeconds);
    // The load phase has been asked for, with these budgets. User-interface thread.
    void BeginLoadPhase(double budgetBytes, double budgetSeconds);
    // The load phase's result and the events of its lines; returns how many events it added.
    // Any thread.
    int SetLoad(const LoadRunResult& load);
    void SetFinished(bool finished);
    // The measurement was ended before its end: no phase is under way any more. Returns the
    // event of its line. User-interface thread.
    ReportEvent SetStopped();
    // The status line of an event of this report, and its image. Any thread.
    std::string TextOf(const ReportEvent& event) const;
    StatusIcon IconOf(const ReportEvent& event) const;
    // A copy of the report as it is now. Any thread.
    MeasurementReport Snapshot() const;

private:
    // Appends count events of kind, numbered 0 on in their probe field. Holding the lock.
    void AddIndexedEvents(ReportEvent::Kind kind, size_t count);

    mutable std::mutex m_mutex;
    MeasurementReport m_report;
};
