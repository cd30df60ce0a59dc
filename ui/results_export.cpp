#include "ui/results_export.h"

#include <cstring>

#include <vector>

#include "engine/capacity_output.h"
#include "engine/report_json.h"

namespace
{
const char* const CSV_HEADER[] = {"started_at",
                                  "host",
                                  "address",
                                  "family",
                                  "probes_per_size",
                                  "size_bytes",
                                  "index",
                                  "outcome",
                                  "rtt_ms",
                                  "rtt_us",
                                  "time_source",
                                  "ttl",
                                  "sender",
                                  "error",
                                  "bandwidth_kbps",
                                  "capacity_bits_per_second",
                                  "capacity_claim",
                                  "capacity_low_bits_per_second",
                                  "capacity_high_bits_per_second",
                                  "finished"};

const char* OutcomeName(ProbeOutcome outcome)
{
    switch (outcome)
    {
    case ProbeOutcome::Reply:
        return "reply";
    case ProbeOutcome::Timeout:
        return "timeout";
    case ProbeOutcome::Error:
        return "error";
    case ProbeOutcome::NotSent:
        return "not_sent";
    }
    return "";
}

Json TimeSourceName(TimeSource source)
{
    if (source == TimeSource::Kernel)
        return "kernel";
    return source == TimeSource::UserSpace ? Json("user_space") : Json(nullptr);
}

// A cell as RFC 4180 has it: null empty, numbers as the JSON writes them, text quoted where
// it must be.
std::string Cell(const Json& value)
{
    if (value.is_null())
        return "";
    if (!value.is_string())
        return value.dump();
    // Through the JSON writer's text, so that bytes that are not UTF-8 read as U+FFFD here too.
    std::string text = Json::parse(JsonText(value)).get<std::string>();
    // A spreadsheet runs a cell that begins so as a formula: a host typed as
    // "=HYPERLINK(...)" would act when the file is opened. An apostrophe keeps it text.
    if (!text.empty() && std::strchr("=+-@\t\r", text.front()) != nullptr)
        text.insert(0, "'");
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string Row(const std::vector<Json>& cells)
{
    std::string row;
    for (size_t i = 0; i < cells.size(); ++i)
        row += (i > 0 ? "," : "") + Cell(cells[i]);
    return row + "\r\n";
}

// The probe's cells, from size_bytes to error; all null for the row of a measurement with no
// probe.
std::vector<Json> ProbeCells(const ProbeRecord* probe)
{
    if (probe == nullptr)
        return std::vector<Json>(9, nullptr);
    const bool timed = probe->timeSource != TimeSource::None;
    const bool failed =
        probe->outcome == ProbeOutcome::Error || probe->outcome == ProbeOutcome::NotSent;
    return {probe->dataBytes,
            probe->index,
            OutcomeName(probe->outcome),
            IntegerOrNull(probe->Answered(), probe->roundTripMs),
            IntegerOrNull(timed, probe->roundTripMicros),
            TimeSourceName(probe->timeSource),
            IntegerOrNull(probe->Answered(), probe->ttl),
            probe->Answered() ? Json(probe->sender) : Json(nullptr),
            IntegerOrNull(failed, probe->error)};
}
} // namespace

std::string MeasurementCsv(const MeasurementReport& report)
{
    std::vector<Json> header(std::begin(CSV_HEADER), std::end(CSV_HEADER));
    std::string csv = Row(header);
    const Json head =
        JsonHead(report.host, report.address, report.family, "bandwidth", report.startedAt);
    const Json capacity = CapacityFigureJson(report.pathCapacity);
    auto figure = [&](const char* name) { return capacity.is_null() ? Json() : capacity[name]; };
    const std::vector<Json> figures = {
        IntegerOrNull(report.estimated && report.bandwidth.measured, report.bandwidth.kbps),
        figure("bits_per_second"),
        figure("claim"),
        figure("low_bits_per_second"),
        figure("high_bits_per_second"),
        report.finished};
    auto addRow = [&](const ProbeRecord* probe)
    {
        std::vector<Json> cells = {head["started_at"], head["host"], head["address"],
                                   head["family"], report.probesPerSize};
        for (Json& cell : ProbeCells(probe))
            cells.push_back(std::move(cell));
        cells.insert(cells.end(), figures.begin(), figures.end());
        csv += Row(cells);
    };
    for (const ProbeRecord& probe : report.probes)
        addRow(&probe);
    if (report.probes.empty())
        addRow(nullptr);
    return csv;
}
