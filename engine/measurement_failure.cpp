#include "engine/measurement_failure.h"

#include <algorithm>
#include <climits>
#include <unistd.h>

#include "platform/winsock.h"

namespace
{
const char* const SOCKET_CALL = "socket()";
const char* const SEND_CALL = "sendto()";

// What the report's events and failed calls say, before any probe went out.
struct Signs
{
    bool permission = false;
    bool socket = false;
    bool notFound = false;
    bool noRoute = false;
    bool notSent = false;
};

void ReadRunEvents(const MeasurementReport& report, Signs* signs)
{
    for (const ReportEvent& event : report.events)
    {
        signs->permission = signs->permission || event.kind == ReportEvent::PermissionHint;
        signs->notFound = signs->notFound || event.kind == ReportEvent::HostNotFound;
        signs->socket =
            signs->socket || (event.kind == ReportEvent::SocketError && event.call == SOCKET_CALL);
    }
    for (const ProbeRecord& probe : report.probes)
    {
        signs->notSent = true;
        signs->noRoute = signs->noRoute || IsNoRouteError(probe.error);
    }
}

void ReadCapacityFailures(const CapacityRunResult& run, Signs* signs)
{
    for (const RunFailure& failure : run.failures)
    {
        signs->permission = signs->permission || failure.kind == RunFailure::PermissionHint;
        signs->notFound = signs->notFound || failure.kind == RunFailure::HostNotFound;
        if (failure.kind != RunFailure::FailedCall)
            continue;
        signs->socket = signs->socket || failure.call == SOCKET_CALL;
        if (failure.call == SEND_CALL)
        {
            signs->notSent = true;
            signs->noRoute = signs->noRoute || IsNoRouteError(failure.error);
        }
    }
}

// Whether any probe of the runs or of the capacity run left the machine.
bool AnyProbeSent(const MeasurementReport& report)
{
    const bool runProbeSent = std::any_of(report.probes.begin(), report.probes.end(),
                                          [](const ProbeRecord& probe)
                                          { return probe.outcome != ProbeOutcome::NotSent; });
    // The capacity run records every probe it tried and a failed call for each refused send.
    const CapacityRunResult& run = report.pathCapacity;
    const auto refused = std::count_if(run.failures.begin(), run.failures.end(),
                                       [](const RunFailure& failure) {
                                           return failure.kind == RunFailure::FailedCall &&
                                                  failure.call == SEND_CALL;
                                       });
    return runProbeSent || run.Sent() > refused;
}

// The path of the program that runs, for a command the user can paste.
std::string ProgramPath()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : "PROGRAM";
}
} // namespace

ProbeFailure ProbeFailureOf(const MeasurementReport& report)
{
    if (AnyProbeSent(report))
        return ProbeFailure::None;
    Signs signs;
    ReadRunEvents(report, &signs);
    ReadCapacityFailures(report.pathCapacity, &signs);
    // In the order a run meets them: the socket opens before the name is looked up, and the
    // name is looked up before a probe is sent.
    if (signs.permission)
        return ProbeFailure::NoPermission;
    if (signs.socket)
        return ProbeFailure::NoSocket;
    if (signs.notFound)
        return ProbeFailure::NameNotFound;
    if (signs.noRoute)
        return ProbeFailure::NoRoute;
    if (signs.notSent)
        return ProbeFailure::NotSent;
    return ProbeFailure::None;
}

FailureWords WordsOf(ProbeFailure failure, const MeasurementReport& report)
{
    const std::string& address =
        report.address.empty() ? report.pathCapacity.address : report.address;
    switch (failure)
    {
    case ProbeFailure::None:
        break;
    case ProbeFailure::NoPermission:
        return {"No permission to send ICMP",
                "run `sudo setcap cap_net_raw+p " + ProgramPath() + "`"};
    case ProbeFailure::NoSocket:
        return {"No ICMP socket could be opened", ""};
    case ProbeFailure::NameNotFound:
        return {"Name not found", ""};
    case ProbeFailure::NoRoute:
        return {"No route to " + address, ""};
    case ProbeFailure::NotSent:
        return {"No probe could be sent to " + address, ""};
    }
    return {};
}
