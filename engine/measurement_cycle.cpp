#include "engine/measurement_cycle.h"

#include "engine/estimator.h"

namespace
{
// The IP datagram of the largest answered probe of the runs, header included; 0 with none.
int LargestAnsweredDatagramBytes(const MeasurementReport& report)
{
    const int ipHeader =
        static_cast<int>(report.family == AF_INET6 ? IPV6_HEADER.length : IPV4_HEADER.length);
    int largest = 0;
    for (const ProbeRecord& probe : report.probes)
        if (probe.Answered())
            largest = std::max(largest, ipHeader + PROBE_HEADER_BYTES + probe.dataBytes);
    return largest;
}

// The address the runs probed, with the interface of a link-local one.
std::string ProbedTarget(const MeasurementReport& report)
{
    std::string target = report.address;
    if (report.scopeId != 0)
        target += "%" + std::to_string(report.scopeId);
    return target;
}
} // namespace

void StartMeasurement(CPingThread& worker, int count, const CString& host, HWND window,
                      CMeasurementLog& log, int family)
{
    g_samples.clear();
    log.Begin(host.str(), count);
    g_probeCount = count;
    g_smallProbes = true;
    g_measuring = true;
    const RunOptions options{family, &log};
    worker.Request(count, host, window, options);
    worker.Request(count, host, window, options);
}

bool TakeRunCompletion()
{
    // g_measuring is set between the start and the first completion: a clear flag means the
    // measurement's second run has ended.
    const bool second = !g_measuring;
    g_measuring = false;
    return second;
}

bool StartCapacityPhase(CPingThread& worker, HWND window, CMeasurementLog& log)
{
    const MeasurementReport report = log.Snapshot();
    // A host that never answered would only be sent the phase's probes to lose.
    if (report.address.empty() || report.Answered() == 0)
        return false;
    const std::string target = ProbedTarget(report);
    CapacityOptions options =
        CapacityPhaseOptions(report.family, CapacityPhaseSeconds(report.SmallestRoundTripMs()));
    options.answeredDatagramBytes = LargestAnsweredDatagramBytes(report);
    log.BeginCapacityPhase(options.budgetSeconds);
    worker.RequestCapacity(target, options, window, &log);
    return true;
}

LoadOptions LoadOptionsAfter(const CapacityRunResult& capacity, LoadOptions base)
{
    base.family = capacity.family;
    base.datagramBytes = capacity.groupDatagramBytes;
    base.precedingBytes = 0;
    for (const ModeProbe& probe : capacity.probes)
        base.precedingBytes += probe.dataBytes + EchoOverheadBytes(capacity.family);
    base.precedingSeconds = capacity.elapsedMs / 1000.0;
    const CapacityClaim claim = capacity.estimate.claim;
    base.paceBitsPerSecond = claim == CapacityClaim::Figure || claim == CapacityClaim::Unsteady
                                 ? capacity.estimate.kbps * 1000
                                 : 0;
    return base;
}

bool StartLoadPhase(CPingThread& worker, HWND window, CMeasurementLog& log, const LoadOptions& base)
{
    const MeasurementReport report = log.Snapshot();
    const CapacityRunResult& capacity = report.pathCapacity;
    if (!capacity.Ran() || capacity.Answered() == 0 || report.address.empty())
        return false;
    const LoadOptions options = LoadOptionsAfter(capacity, base);
    log.BeginLoadPhase(options.maxBytes, options.maxSeconds);
    worker.RequestLoad(ProbedTarget(report), options, window, &log);
    return true;
}

CycleNext CompleteRun(CPingThread& worker, HWND window, CMeasurementLog& log, bool withCapacity)
{
    if (!TakeRunCompletion())
        return CycleNext::SecondRun;
    EstimateBandwidth(window, log);
    if (withCapacity && StartCapacityPhase(worker, window, log))
        return CycleNext::CapacityPhase;
    return CycleNext::Nothing;
}

ReportEvent StopMeasurement(CPingThread& worker, CMeasurementLog& log)
{
    worker.CancelCurrent();
    // Idle, as after a second completion: the next start finds the cycle as it left it.
    g_measuring = false;
    g_smallProbes = false;
    g_samples.clear();
    return log.SetStopped();
}
