// The JSON of a capacity run, read back field by field (engine/capacity_output).
#include <gtest/gtest.h>

#include <tuple>

#include "engine/capacity_mode.h"
#include "engine/icmp_error_name.h"
#include "engine/report_json.h"
#include "tests/engine/capacity_fixtures.h"
#include "tests/support/json_reader.h"
#include "tests/support/scripted_network.h"

namespace
{
// Every field of the JSON read back against the result it came from.
void ExpectJsonOf(const CapacityRunResult& result, const JsonValue& json)
{
    ASSERT_EQ(json.kind, JsonValue::Object);
    EXPECT_EQ(json.order,
              (std::vector<std::string>{"schema_version", "ostrel_version", "started_at", "host",
                                        "address", "family", "mode", "probes", "sent", "answered",
                                        "losses", "bandwidth_kbps", "capacity", "rate_limited",
                                        "duplicate_replies", "errors", "icmp_errors", "stop"}));
    EXPECT_EQ(json["rate_limited"].boolean, result.RepliesLimited());
    EXPECT_EQ(json["duplicate_replies"].number, result.Duplicates());
    EXPECT_EQ(json["schema_version"].number, JSON_SCHEMA_VERSION);
    EXPECT_EQ(json["stop"].text, StopReasonName(result.stop));
    EXPECT_EQ(json["ostrel_version"].text, OstrelVersion());
    EXPECT_EQ(json["started_at"].text, IsoUtcTime(result.startedAt));
    EXPECT_EQ(json["host"].text, result.host);
    if (result.address.empty())
    {
        EXPECT_EQ(json["address"].kind, JsonValue::Null);
        EXPECT_EQ(json["family"].kind, JsonValue::Null);
    }
    else
    {
        EXPECT_EQ(json["address"].text, result.address);
        EXPECT_EQ(json["family"].text, result.family == AF_INET6 ? "ipv6" : "ipv4");
    }
    EXPECT_EQ(json["mode"].text, "capacity");
    ASSERT_EQ(json["probes"].items.size(), result.probes.size());
    for (size_t i = 0; i < result.probes.size(); ++i)
    {
        const ModeProbe& probe = result.probes[i];
        const JsonValue& written = json["probes"][i];
        EXPECT_EQ(written["size_bytes"].number, probe.dataBytes);
        if (probe.group < 0)
        {
            EXPECT_EQ(written["group"].kind, JsonValue::Null);
        }
        else
        {
            EXPECT_EQ(written["group"].number, probe.group);
        }
        EXPECT_EQ(written["sent_at_us"].number, static_cast<double>(probe.sentMicros));
        EXPECT_EQ(written["answered"].boolean, probe.answered);
        EXPECT_EQ(written["kernel_timed"].boolean, probe.kernelTimed);
        if (probe.answered)
        {
            EXPECT_EQ(written["rtt_us"].number, static_cast<double>(probe.roundTripMicros));
            EXPECT_EQ(written["ttl"].number, probe.ttl);
        }
        else
        {
            EXPECT_EQ(written["rtt_us"].kind, JsonValue::Null);
            EXPECT_EQ(written["ttl"].kind, JsonValue::Null);
        }
    }
    EXPECT_EQ(json["sent"].number, result.Sent());
    EXPECT_EQ(json["answered"].number, result.Answered());
    EXPECT_EQ(json["losses"].number, result.Sent() - result.Answered());
    EXPECT_EQ(json["bandwidth_kbps"].kind, JsonValue::Null);
    ASSERT_EQ(json["errors"].items.size(), RunFailureLines(result).size());
    for (size_t i = 0; i < RunFailureLines(result).size(); ++i)
        EXPECT_EQ(json["errors"][i].text, RunFailureLines(result)[i]);
    std::vector<RunFailure> icmpErrors;
    for (const RunFailure& failure : result.failures)
        if (failure.kind == RunFailure::IcmpError)
            icmpErrors.push_back(failure);
    ASSERT_EQ(json["icmp_errors"].items.size(), icmpErrors.size());
    for (size_t i = 0; i < icmpErrors.size(); ++i)
    {
        const JsonValue& written = json["icmp_errors"][i];
        EXPECT_EQ(written.order,
                  (std::vector<std::string>{"type", "code", "error", "from", "probes"}));
        EXPECT_EQ(written["type"].number, icmpErrors[i].icmpType);
        EXPECT_EQ(written["code"].number, icmpErrors[i].icmpCode);
        EXPECT_EQ(written["error"].text, IcmpErrorName(icmpErrors[i].family, icmpErrors[i].icmpType,
                                                       icmpErrors[i].icmpCode));
        EXPECT_EQ(written["from"].text, icmpErrors[i].from);
        EXPECT_EQ(written["probes"].number, icmpErrors[i].probes);
    }
    if (!result.Measured())
    {
        EXPECT_EQ(json["capacity"].kind, JsonValue::Null);
        return;
    }
    const JsonValue& capacity = json["capacity"];
    EXPECT_NEAR(capacity["bits_per_second"].number, result.estimate.kbps * 1000,
                result.estimate.kbps * 1e-6);
    EXPECT_EQ(capacity["method"].text,
              result.estimate.groupPackets == 2 ? "packet_pairs" : "packet_bulks");
    const char* const claims[] = {"no_figure", "figure", "unsteady", "lower_bound"};
    EXPECT_EQ(capacity["claim"].text, claims[static_cast<int>(result.estimate.claim)]);
    EXPECT_NEAR(capacity["low_bits_per_second"].number, result.estimate.lowKbps * 1000,
                result.estimate.lowKbps * 1e-6);
    if (result.estimate.claim == CapacityClaim::LowerBound)
    {
        EXPECT_EQ(capacity["high_bits_per_second"].kind, JsonValue::Null);
        EXPECT_EQ(capacity["interval_percent"].kind, JsonValue::Null);
    }
    else
    {
        EXPECT_NEAR(capacity["high_bits_per_second"].number, result.estimate.highKbps * 1000,
                    result.estimate.highKbps * 1e-6);
        EXPECT_NEAR(capacity["interval_percent"].number, result.estimate.halfWidthPercent, 1e-6);
    }
    EXPECT_EQ(capacity["group_packets"].number, result.estimate.groupPackets);
    EXPECT_EQ(capacity["group_datagram_bytes"].number, result.groupDatagramBytes);
    EXPECT_EQ(capacity["groups"].number, result.estimate.groups);
    EXPECT_EQ(capacity["groups_kept"].number, result.estimate.kept);
    EXPECT_EQ(capacity["kernel_timed"].boolean, result.estimate.kernelTimed);
    EXPECT_EQ(capacity["stop"].text, StopReasonName(result.stop));
    EXPECT_EQ(capacity["probes"].number, result.Sent());
    EXPECT_NEAR(capacity["seconds"].number, result.elapsedMs / 1000.0, 1e-9);
    EXPECT_EQ(capacity["rate_limited"].boolean, result.rateLimited);
    EXPECT_EQ(capacity["pause_ms"].number, result.pauseMs);
    if (!result.sweep.valid)
    {
        EXPECT_EQ(capacity["sweep"].kind, JsonValue::Null);
        return;
    }
    EXPECT_NEAR(capacity["sweep"]["bits_per_second"].number, result.sweep.kbps * 1000,
                result.sweep.kbps * 1e-6);
    EXPECT_NEAR(capacity["sweep"]["interval_percent"].number, result.sweep.halfWidthPercent, 1e-6);
    EXPECT_EQ(capacity["sweep"]["sizes"].number, result.sweep.sizes);
    EXPECT_EQ(capacity["sweep"]["disagrees"].boolean, Disagree(result.estimate, result.sweep));
}

// The run's JSON, read with the strict reader (which checks it against the schema), and every
// field of it against the run.
void ExpectJsonReadsBack(const CapacityRunResult& result, JsonValue* json)
{
    const std::string text = CapacityRunJson(result);
    ASSERT_TRUE(CJsonReader::Parse(text, json)) << text;
    ExpectJsonOf(result, *json);
}

// A run that ends before its first probe: the name does not resolve.
CapacityRunResult RunToAHostThatDoesNotResolve(const char* host)
{
    CScriptedNetwork network;
    network.resolves = false;
    return CCapacityMode(network.Environment()).Run(host, CapacityOptions());
}

TEST(CapacityJson, ReadsBackWithEveryField)
{
    CScriptedNetwork network;
    ScriptedPath path(network, 10000, 100000);
    path.lose = [](size_t probe, DWORD) { return probe == 5; };
    CapacityOptions options;
    options.budgetProbes = 120;
    options.targetPercent = 0;
    const CapacityRunResult measured =
        CCapacityMode(network.Environment()).Run("far.test", options);
    ASSERT_TRUE(measured.sweep.valid);
    ASSERT_LT(measured.Answered(), measured.Sent());
    JsonValue json;
    ASSERT_NO_FATAL_FAILURE(ExpectJsonReadsBack(measured, &json));
    EXPECT_TRUE(json["capacity"]["sweep"]["disagrees"].boolean);
    // The scripted clock stood at 5 s past the epoch when the run began.
    EXPECT_EQ(json["started_at"].text, "1970-01-01T00:00:05.000Z");
    EXPECT_EQ(json["family"].text, "ipv4");
}

TEST(CapacityJson, UnmeasuredRunAndAwkwardHostNames)
{
    const CapacityRunResult failed =
        RunToAHostThatDoesNotResolve("quote\" back\\slash \x01 tab\t.test");
    JsonValue json;
    ASSERT_NO_FATAL_FAILURE(ExpectJsonReadsBack(failed, &json));
    EXPECT_EQ(json["host"].text, "quote\" back\\slash \x01 tab\t.test");
}

TEST(CapacityJson, Ipv6RunReadsBackWithItsFamily)
{
    CScriptedIpv6Network network;
    ScriptedPath path(network, 10000, 10000);
    path.ipHeaderBytes = IPV6_HEADER.length;
    CapacityOptions options = WithoutSweep();
    options.budgetProbes = 10;
    const CapacityRunResult measured = CCapacityMode(network.Environment()).Run("v6.test", options);
    JsonValue json;
    ASSERT_NO_FATAL_FAILURE(ExpectJsonReadsBack(measured, &json));
    EXPECT_EQ(json["family"].text, "ipv6");
    EXPECT_EQ(json["address"].text, "2001:db8::2");
}

// Rejected probes, counted by kind and sender: unreachable from the host over ICMPv6, and a
// router's report.
TEST(CapacityJson, IcmpErrorsReadBackByKindAndSender)
{
    CapacityRunResult rejected;
    rejected.host = "v6.test";
    rejected.address = "2001:db8::2";
    rejected.family = AF_INET6;
    rejected.probes.resize(5);
    for (const auto& [type, code, from, probes] :
         {std::make_tuple(1, 1, "2001:db8::2", 4), std::make_tuple(3, 0, "2001:db8::1", 1)})
    {
        RunFailure failure;
        failure.kind = RunFailure::IcmpError;
        failure.family = AF_INET6;
        failure.icmpType = type;
        failure.icmpCode = code;
        failure.from = from;
        failure.probes = probes;
        rejected.failures.push_back(failure);
    }
    JsonValue json;
    ASSERT_NO_FATAL_FAILURE(ExpectJsonReadsBack(rejected, &json));
    EXPECT_EQ(
        json["errors"][0].text,
        "4 probes met destination unreachable (administratively prohibited) from 2001:db8::2");
    EXPECT_EQ(json["errors"][1].text, "1 probe met hop limit exceeded from 2001:db8::1");
}

TEST(CapacityJson, StaysValidUtf8WhateverTheHostNameHolds)
{
    const CapacityRunResult failed = RunToAHostThatDoesNotResolve("bad\xff\xfe.test");
    const std::string text = CapacityRunJson(failed);
    const Json parsed = Json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(parsed["host"], "bad\uFFFD\uFFFD.test");
    EXPECT_EQ(parsed["errors"][0], "Host not found: bad\uFFFD\uFFFD.test");
}
} // namespace
