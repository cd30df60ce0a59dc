// Why a measurement could not probe its host, from its report: the runs' report and a capacity
// run's, over a scripted network that fails where each case says.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <unistd.h>

#include "cli/measurement.h"
#include "engine/capacity_mode.h"
#include "engine/measurement_failure.h"
#include "tests/support/measurement.h"
#include "tests/support/scripted_network.h"

namespace
{
struct FailureCase
{
    const char* name;
    std::function<void(CScriptedNetwork&)> script;
    ProbeFailure failure;
    const char* cause; // WordsOf's cause
};

const FailureCase CASES[] = {
    {"answered", [](CScriptedNetwork& net) { net.steps = std::deque<WaitStep>(20, Answer(5)); },
     ProbeFailure::None, ""},
    // Probes that went out and got nothing back are a path probed, not a failure to probe.
    {"silent", [](CScriptedNetwork&) {}, ProbeFailure::None, ""},
    {"one send refused among others",
     [](CScriptedNetwork& net) { net.sendErrors = {WSAENETUNREACH}; }, ProbeFailure::None, ""},
    {"name not found", [](CScriptedNetwork& net) { net.resolves = false; },
     ProbeFailure::NameNotFound, "Name not found"},
    {"no permission", [](CScriptedNetwork& net) { net.socketError = WSAEACCES; },
     ProbeFailure::NoPermission, "No permission to send ICMP"},
    {"no socket", [](CScriptedNetwork& net) { net.socketError = WSAEMFILE; },
     ProbeFailure::NoSocket, "No ICMP socket could be opened"},
    {"no route",
     [](CScriptedNetwork& net) { net.sendErrors = std::deque<long>(100, WSAENETUNREACH); },
     ProbeFailure::NoRoute, "No route to 198.18.0.2"},
    {"host unreachable by its route",
     [](CScriptedNetwork& net) { net.sendErrors = std::deque<long>(100, WSAEHOSTUNREACH); },
     ProbeFailure::NoRoute, "No route to 198.18.0.2"},
    {"sends refused otherwise",
     [](CScriptedNetwork& net) { net.sendErrors = std::deque<long>(100, WSAEACCES); },
     ProbeFailure::NotSent, "No probe could be sent to 198.18.0.2"},
};
} // namespace

TEST(ProbeFailure, FromTheRunsReport)
{
    for (const FailureCase& c : CASES)
    {
        SCOPED_TRACE(c.name);
        CScriptedNetwork net;
        c.script(net);
        const MeasurementResult result = RunMeasurement("target.test", 2, {}, Over(net));
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(c.failure, ProbeFailureOf(result.report));
        EXPECT_EQ(c.cause, WordsOf(c.failure, result.report).cause);
    }
}

TEST(ProbeFailure, FromACapacityRunsReport)
{
    for (const FailureCase& c : CASES)
    {
        SCOPED_TRACE(c.name);
        CScriptedNetwork net;
        c.script(net);
        CapacityOptions options;
        options.budgetProbes = 10;
        const MeasurementReport report =
            CapacityModeReport(CCapacityMode(net.Environment()).Run("target.test", options));
        EXPECT_EQ(c.failure, ProbeFailureOf(report));
        EXPECT_EQ(c.cause, WordsOf(c.failure, report).cause);
    }
}

// The remedy names the program that runs, so that the command can be pasted as it is.
TEST(ProbeFailure, NoPermissionNamesThisProgramsPath)
{
    CScriptedNetwork net;
    net.socketError = WSAEACCES;
    const MeasurementResult result = RunMeasurement("target.test", 1, {}, Over(net));
    char path[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", path, sizeof path - 1), 0);
    EXPECT_EQ(std::string("run `sudo setcap cap_net_raw+p ") + path + "`",
              WordsOf(ProbeFailureOf(result.report), result.report).remedy);
    EXPECT_EQ("", WordsOf(ProbeFailure::NoRoute, result.report).remedy);
}
