#include "engine/measurement_report.h"

#include <algorithm>
#include <cmath>

int MeasurementReport::Answered() const
{
    return static_cast<int>(std::count_if(
        probes.begin(), probes.end(), [](const ProbeRecord& probe) { return probe.Answered(); }));
}

bool TicksDisagree(const ProbeRecord& probe)
{
    if (!probe.Answered() || probe.timeSource == TimeSource::None)
        return false;
    return probe.roundTripMs != std::llround(static_cast<double>(probe.roundTripMicros) / 1000);
}

namespace
{
// The answered probe of a size and index; nullptr where it was lost or never sent.
const ProbeRecord* AnsweredProbe(const std::vector<ProbeRecord>& probes, bool small, int index)
{
    for (const ProbeRecord& probe : probes)
        if (probe.small == small && probe.index == index)
            return probe.Answered() ? &probe : nullptr;
    return nullptr;
}
} // namespace

bool IsTickArtefact(const std::vector<ProbeRecord>& probes, int probesPerSize,
                    std::int64_t msDifference)
{
    std::int64_t microsDifference = 0;
    for (int i = 0; i < probesPerSize; ++i)
    {
        const ProbeRecord* small = AnsweredProbe(probes, true, i);
        const ProbeRecord* large = AnsweredProbe(probes, false, i);
        // A lost probe leaves its pair out of the sums, as it does of the figure.
        if (small == nullptr || large == nullptr)
            continue;
        // Without microsecond times the milliseconds are the only word.
        if (small->timeSource == TimeSource::None || large->timeSource == TimeSource::None)
            return false;
        microsDifference += large->roundTripMicros - small->roundTripMicros;
    }
    return 2 * microsDifference < msDifference * 1000;
}

double MeasurementReport::SmallestRoundTripMs() const
{
    double smallest = 0;
    for (const ProbeRecord& probe : probes)
    {
        if (!probe.Answered())
            continue;
        const double ms = probe.timeSource != TimeSource::None
                              ? static_cast<double>(probe.roundTripMicros) / 1000
                              : static_cast<double>(probe.roundTripMs);
        if (smallest == 0 || ms < smallest)
            smallest = ms;
    }
    return smallest;
}

std::vector<PreciseSample> MeasurementReport::PreciseSamples() const
{
    std::vector<PreciseSample> samples;
    for (const ProbeRecord& probe : probes)
    {
        if (!probe.Answered() || probe.timeSource == TimeSource::None)
            continue;
        PreciseSample sample;
        sample.small = probe.small;
        sample.probe = probe.index;
        sample.roundTripMicros = probe.roundTripMicros;
        sample.roundTripMs = probe.roundTripMs;
        sample.kernelTimed = probe.timeSource == TimeSource::Kernel;
        samples.push_back(sample);
    }
    return samples;
}

namespace
{
void DisposeStatusText(WPARAM, LPARAM lParam)
{
    FreeString(reinterpret_cast<char*>(lParam));
}

// Status texts still queued when their window goes away are freed by the window; registered
// when the program starts, before any thread can post one.
[[maybe_unused]] const bool g_statusDisposerSet =
    (SetMessageDisposer(WM_PING_STATUS, DisposeStatusText), true);

std::string ReplyText(const ProbeRecord& probe)
{
    CString line;
    line.Format("Reply[%d] from: %s: bytes=%d time=%ldms TTL=%d", probe.index + 1,
                probe.sender.c_str(), probe.dataBytes, static_cast<long>(probe.roundTripMs),
                probe.ttl);
    return line.str();
}

std::string BandwidthText(const BandwidthFigure& bandwidth)
{
    if (!bandwidth.measured)
        return "Cannot measure available bandwidth";
    CString line;
    line.Format("Available bandwidth is: %d kbit/s", bandwidth.kbps);
    return line.str();
}
} // namespace

std::string StatusText(const MeasurementReport& report, const ReportEvent& event)
{
    CString line;
    switch (event.kind)
    {
    case ReportEvent::Pinging:
        line.Format("Pinging %s [%s] with %d bytes of data:", report.host.c_str(),
                    report.address.c_str(), event.dataBytes);
        return line.str();
    case ReportEvent::Reply:
        return ReplyText(report.probes.at(static_cast<size_t>(event.probe)));
    case ReportEvent::Timeout:
        return "Request Timed Out";
    case ReportEvent::SocketError:
        line.Format("%s - WSAError: %ld", event.call.c_str(), event.error);
        return line.str();
    case ReportEvent::PermissionHint:
        return NO_ICMP_PERMISSION_HINT;
    case ReportEvent::ZoneHint:
        return LINK_LOCAL_ZONE_HINT;
    case ReportEvent::HostNotFound:
        line.Format("Host not found: %s", report.host.c_str());
        return line.str();
    case ReportEvent::BandwidthResult:
        return BandwidthText(report.bandwidth);
    case ReportEvent::CapacityResult:
        return CapacityPhaseLine(report.pathCapacity, report.sizeDifference);
    case ReportEvent::SizeDifferenceNote:
        return SizeDifferenceNote(report.pathCapacity, report.sizeDifference);
    case ReportEvent::CapacityError:
        return RunFailureText(report.pathCapacity.failures.at(static_cast<size_t>(event.probe)),
                              report.pathCapacity.host);
    case ReportEvent::CapacityNote:
        return CapacityRunNotes(report.pathCapacity).at(static_cast<size_t>(event.probe));
    case ReportEvent::IcmpError:
    {
        const ProbeRecord& probe = report.probes.at(static_cast<size_t>(event.probe));
        return FormatText(
            "Probe %d: %s from %s", probe.index + 1,
            IcmpErrorName(report.family, probe.icmpErrorType, probe.icmpErrorCode).c_str(),
            probe.icmpErrorFrom.c_str());
    }
    case ReportEvent::EchoedElsewhere:
    {
        const ProbeRecord& probe = report.probes.at(static_cast<size_t>(event.probe));
        return FormatText("The echo of probe %d came from %s, not from %s: not counted",
                          probe.index + 1, probe.echoedFrom.c_str(), report.address.c_str());
    }
    case ReportEvent::LoadError:
        return RunFailureText(report.load.failures.at(static_cast<size_t>(event.probe)),
                              report.host);
    case ReportEvent::LoadResult:
        return LoadLine(report.load);
    case ReportEvent::LoadNote:
        return LoadNotes(report.load).at(static_cast<size_t>(event.probe));
    case ReportEvent::Stopped:
        return "Measurement stopped";
    }
    return {};
}

StatusIcon StatusIconOf(const MeasurementReport& report, const ReportEvent& event)
{
    switch (event.kind)
    {
    case ReportEvent::Pinging:
        return ICON_PINGING;
    case ReportEvent::Reply:
        return ICON_REPLY;
    case ReportEvent::Timeout:
        return ICON_TIMEOUT;
    case ReportEvent::BandwidthResult:
        return report.bandwidth.measured ? ICON_RESULT : ICON_ERROR;
    case ReportEvent::CapacityResult:
        return CapacityPhaseIcon(report.pathCapacity);
    case ReportEvent::SizeDifferenceNote:
    case ReportEvent::CapacityNote:
    case ReportEvent::LoadNote:
        return ICON_CAPACITY;
    case ReportEvent::LoadResult:
        return report.load.answered > 0 ? ICON_CAPACITY : ICON_ERROR;
    case ReportEvent::EchoedElsewhere:
    case ReportEvent::IcmpError:
    case ReportEvent::SocketError:
    case ReportEvent::CapacityError:
    case ReportEvent::LoadError:
    case ReportEvent::PermissionHint:
    case ReportEvent::ZoneHint:
    case ReportEvent::HostNotFound:
    case ReportEvent::Stopped:
        break;
    }
    return ICON_ERROR;
}

bool PostStatusLine(HWND window, StatusIcon icon, const CString& text)
{
    char* block = DupString(text);
    if (PostMessage(window, WM_PING_STATUS, icon, reinterpret_cast<LPARAM>(block)))
        return true;
    FreeString(block);
    return false;
}

std::string CMeasurementLog::TextOf(const ReportEvent& event) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return StatusText(m_report, event);
}

StatusIcon CMeasurementLog::IconOf(const ReportEvent& event) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return StatusIconOf(m_report, event);
}

void CMeasurementLog::Begin(const std::string& host, int probesPerSize)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report = {};
    m_report.host = host;
    m_report.probesPerSize = probesPerSize;
    m_report.startedAt = std::chrono::system_clock::now();
}

void CMeasurementLog::SetAddress(const std::string& address, int family, std::uint32_t scopeId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report.address = address;
    m_report.family = family;
    m_report.scopeId = scopeId;
}

ReportEvent CMeasurementLog::AddProbe(const ProbeRecord& probe)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report.probes.push_back(probe);
    ReportEvent event;
    event.kind = probe.Answered() ? ReportEvent::Reply : ReportEvent::Timeout;
    event.probe = static_cast<int>(m_report.probes.size()) - 1;
    // A failed receive or send shows as its error line, already logged; the probe adds no
    // line of its own.
    if (probe.outcome != ProbeOutcome::Error && probe.outcome != ProbeOutcome::NotSent)
        m_report.events.push_back(event);
    return event;
}

void CMeasurementLog::AddDuplicateReplies(int copies)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report.duplicateReplies += copies;
}

void CMeasurementLog::AddEvent(const ReportEvent& event)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report.events.push_back(event);
}

void CMeasurementLog::SetResult(const BandwidthFigure& bandwidth,
                                const CapacityEstimate& sizeDifference)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report.bandwidth = bandwidth;
    m_report.sizeDifference = sizeDifference;
    m_report.estimated = true;
    ReportEvent event;
    event.kind = ReportEvent::BandwidthResult;
    m_report.events.push_back(event);
}

void CMeasurementLog::AddIndexedEvents(ReportEvent::Kind kind, size_t count)
{
    ReportEvent event;
    event.kind = kind;
    for (size_t i = 0; i < count; ++i)
    {
        event.probe = static_cast<int>(i);
        m_report.events.push_back(event);
    }
}

int CMeasurementLog::SetPathCapacity(const CapacityRunResult& phase)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report.pathCapacity = phase;
    m_report.measuringCapacity = false;
    if (!phase.Ran())
        return 0;
    const size_t before = m_report.events.size();
    // The failures first, then the figure they left and the notes on it.
    AddIndexedEvents(ReportEvent::CapacityError, phase.failures.size());
    ReportEvent event;
    event.kind = ReportEvent::CapacityResult;
    m_report.events.push_back(event);
    if (!SizeDifferenceNote(phase, m_report.sizeDifference).empty())
    {
        event.kind = ReportEvent::SizeDifferenceNote;
        m_report.events.push_back(event);
    }
    AddIndexedEvents(ReportEvent::CapacityNote, CapacityRunNotes(phase).size());
    return static_cast<int>(m_report.events.size() - before);
}

void CMeasurementLog::BeginCapacityPhase(double budgetSeconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report.measuringCapacity = true;
    m_report.capacityBudgetSeconds = budgetSeconds;
}

void CMeasurementLog::BeginLoadPhase(double budgetBytes, double budgetSeconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report.measuringLoad = true;
    m_report.loadBudgetBytes = budgetBytes;
    m_report.loadBudgetSeconds = budgetSeconds;
}

int CMeasurementLog::SetLoad(const LoadRunResult& load)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report.load = load;
    m_report.measuringLoad = false;
    if (!m_report.LoadRan())
        return 0;
    const size_t before = m_report.events.size();
    AddIndexedEvents(ReportEvent::LoadError, load.failures.size());
    ReportEvent event;
    event.kind = ReportEvent::LoadResult;
    m_report.events.push_back(event);
    AddIndexedEvents(ReportEvent::LoadNote, LoadNotes(load).size());
    return static_cast<int>(m_report.events.size() - before);
}

void CMeasurementLog::SetFinished(bool finished)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report.finished = finished;
}

ReportEvent CMeasurementLog::SetStopped()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report.stopped = true;
    m_report.measuringCapacity = false;
    m_report.measuringLoad = false;
    ReportEvent event;
    event.kind = ReportEvent::Stopped;
    m_report.events.push_back(event);
    return event;
}

MeasurementReport CMeasurementLog::Snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_report;
}
