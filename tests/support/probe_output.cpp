#include "tests/support/probe_output.h"

#include <sstream>

#include "engine/report_json.h"

namespace
{
// The image of each status line the report's events make, in order.
Json LineIcons(const MeasurementReport& report)
{
    Json icons = Json::array();
    for (const ReportEvent& event : report.events)
        icons.push_back(static_cast<int>(StatusIconOf(report, event)));
    return icons;
}

// M byte for byte as ostrel-cli writes it, with the members of extras beside it.
std::string WrappedLine(const std::string& measurement, const Json& extras)
{
    const std::string members = JsonText(extras); // "{...}", never empty
    return "{\"measurement\":" + measurement + "," + members.substr(1);
}

// Whole numbers of json[name], an array, into *numbers; false where it is anything else.
template <class Number>
bool ReadIntegers(const Json& json, const char* name, std::vector<Number>* numbers)
{
    if (!json.contains(name) || !json[name].is_array())
        return false;
    for (const Json& item : json[name])
    {
        if (!item.is_number_integer())
            return false;
        numbers->push_back(item.get<Number>());
    }
    return true;
}

bool ReadAnswers(const Json& json, PrintedMeasurement* printed)
{
    if (!json.contains("size_difference") || !json["size_difference"].is_object())
        return false;
    const Json& sizes = json["size_difference"];
    for (const char* name : {"answered_small", "answered_large"})
        if (!sizes.contains(name) || !sizes[name].is_number_integer())
            return false;
    printed->answeredSmall = sizes["answered_small"].get<int>();
    printed->answeredLarge = sizes["answered_large"].get<int>();
    return true;
}

// The wrapper is the probe tool's own and has no schema: nlohmann takes it apart. M goes
// through the strict reader, which also checks it against the schema ostrel-cli documents.
bool ReadPrinted(const std::string& line, PrintedMeasurement* printed, std::string* fault)
{
    const Json wrapper = Json::parse(line, nullptr, false);
    if (wrapper.is_discarded())
        *fault = "not JSON";
    else if (!wrapper.is_object() || !wrapper.contains("measurement"))
        *fault = "no measurement";
    else if (!CJsonReader::Parse(JsonText(wrapper["measurement"]), &printed->json))
        *fault = "its measurement is not what ostrel-cli --json writes";
    else if (!printed->json.Has("lines") || !printed->json.Has("finished"))
        *fault = "its measurement is no bandwidth measurement";
    else if (!ReadIntegers(wrapper, "line_icons", &printed->lineIcons) ||
             printed->lineIcons.size() != printed->json["lines"].items.size())
        *fault = "no icon for each line";
    else if (!ReadIntegers(wrapper, "done_codes", &printed->doneCodes))
        *fault = "no completions";
    else if (!ReadAnswers(wrapper, printed))
        *fault = "no answers of the size difference";
    else
        return true;
    return false;
}

// The runs' size difference from M's serialisation member (null: nothing measured) and the
// answers beside M.
CapacityEstimate SizeDifferenceOf(const PrintedMeasurement& printed)
{
    CapacityEstimate sizes;
    sizes.answeredSmall = printed.answeredSmall;
    sizes.answeredLarge = printed.answeredLarge;
    sizes.probesPerSize = static_cast<int>(printed.json["probes_per_size"].number);
    const JsonValue& figure = printed.json["serialisation"];
    if (figure.kind != JsonValue::Object)
        return sizes;
    constexpr double BITS_PER_KBIT = 1000;
    sizes.kind =
        figure["lower_bound"].boolean ? CapacityEstimate::LowerBound : CapacityEstimate::Measured;
    sizes.kbps = figure["bits_per_second"].number / BITS_PER_KBIT;
    const JsonValue& percent = figure["interval_percent"];
    sizes.spreadPercent = percent.kind == JsonValue::Number ? percent.number : -1;
    return sizes;
}
} // namespace

void PrintMeasurement(const MeasurementResult& result, std::FILE* out)
{
    const MeasurementReport& report = result.report;
    Json extras;
    extras["line_icons"] = LineIcons(report);
    extras["done_codes"] = result.doneCodes;
    extras["size_difference"] = {{"answered_small", report.sizeDifference.answeredSmall},
                                 {"answered_large", report.sizeDifference.answeredLarge}};
    std::fprintf(out, "%s\n", WrappedLine(MeasurementJson(report), extras).c_str());
}

std::vector<PrintedMeasurement> ReadPrintedMeasurements(const std::string& text)
{
    std::vector<PrintedMeasurement> measurements;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.empty() || line[0] != '{')
            continue;
        PrintedMeasurement printed;
        std::string fault;
        if (ReadPrinted(line, &printed, &fault))
            measurements.push_back(std::move(printed));
        else
            std::fprintf(stderr, "a measurement line of the probe tool left out, %s: %s\n",
                         fault.c_str(), line.c_str());
    }
    return measurements;
}

MeasurementResult MeasurementOf(const PrintedMeasurement& printed)
{
    MeasurementResult result;
    const std::vector<JsonValue>& texts = printed.json["lines"].items;
    for (size_t i = 0; i < texts.size(); ++i)
        result.lines.push_back({printed.lineIcons[i], texts[i].text});
    result.doneCodes = printed.doneCodes;
    result.finished = printed.json["finished"].boolean;
    result.report.sizeDifference = SizeDifferenceOf(printed);
    return result;
}

std::vector<MeasurementResult> ParseMeasurements(const std::string& text)
{
    std::vector<MeasurementResult> measurements;
    for (const PrintedMeasurement& printed : ReadPrintedMeasurements(text))
        measurements.push_back(MeasurementOf(printed));
    return measurements;
}

MeasurementResult ParseFirstMeasurement(const std::string& text)
{
    const std::vector<MeasurementResult> measurements = ParseMeasurements(text);
    return measurements.empty() ? MeasurementResult() : measurements.front();
}

void PrintTimedRuns(const std::vector<std::int32_t>& msSamples,
                    const std::vector<PreciseSample>& samples, std::FILE* out)
{
    for (std::int32_t ms : msSamples)
        std::fprintf(out, "ms=%d\n", static_cast<int>(ms));
    for (const PreciseSample& sample : samples)
        std::fprintf(out, "timed small=%d probe=%d ms=%d us=%lld kernel=%d\n", sample.small ? 1 : 0,
                     sample.probe, static_cast<int>(sample.roundTripMs),
                     static_cast<long long>(sample.roundTripMicros), sample.kernelTimed ? 1 : 0);
}

std::vector<PreciseSample> ParseTimedRuns(const std::string& text, std::vector<long>* msSamples)
{
    std::vector<PreciseSample> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        int small = 0;
        int ms = 0;
        long long us = 0;
        int kernel = 0;
        PreciseSample sample;
        if (line.rfind("ms=", 0) == 0)
        {
            msSamples->push_back(std::stol(line.substr(3)));
        }
        else if (std::sscanf(line.c_str(), "timed small=%d probe=%d ms=%d us=%lld kernel=%d",
                             &small, &sample.probe, &ms, &us, &kernel) == 5)
        {
            sample.small = small != 0;
            sample.roundTripMs = ms;
            sample.roundTripMicros = us;
            sample.kernelTimed = kernel != 0;
            samples.push_back(sample);
        }
    }
    return samples;
}

std::map<std::string, std::string> ParseKeyValues(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        const auto equals = line.find('=');
        if (equals != std::string::npos && equals > 0 && line.find(' ') > equals)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

std::vector<std::string> ProbeCommand(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{OSTREL_PROBE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

std::vector<std::string> ShortPauseProbeCommand(const std::vector<std::string>& arguments)
{
    std::vector<std::string> options{"--pause-ms", std::to_string(SHORT_PAUSE_MS)};
    options.insert(options.end(), arguments.begin(), arguments.end());
    return ProbeCommand(options);
}
