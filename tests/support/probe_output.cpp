#include "tests/support/probe_output.h"

#include <sstream>

void PrintMeasurement(const MeasurementResult& result, std::FILE* out)
{
    for (const StatusLine& line : result.lines)
        std::fprintf(out, "line %d %s\n", line.icon, line.text.c_str());
    for (LPARAM code : result.doneCodes)
        std::fprintf(out, "done %ld\n", static_cast<long>(code));
    // The size difference of the runs, which no line shows.
    const CapacityEstimate& sizes = result.report.sizeDifference;
    std::fprintf(out, "sizes %d %.3f %.3f %d %d\n", static_cast<int>(sizes.kind), sizes.kbps,
                 sizes.spreadPercent, sizes.answeredSmall, sizes.answeredLarge);
    std::fprintf(out, "finished %d\n", result.finished ? 1 : 0);
}

std::vector<MeasurementResult> ParseMeasurements(const std::string& text)
{
    std::vector<MeasurementResult> measurements;
    MeasurementResult current;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "line")
        {
            StatusLine status;
            fields >> status.icon;
            fields.get(); // the space before the text
            std::getline(fields, status.text);
            current.lines.push_back(status);
        }
        else if (kind == "done")
        {
            long code = 0;
            fields >> code;
            current.doneCodes.push_back(code);
        }
        else if (kind == "sizes")
        {
            CapacityEstimate& sizes = current.report.sizeDifference;
            int sizesKind = CapacityEstimate::NothingMeasured;
            fields >> sizesKind >> sizes.kbps >> sizes.spreadPercent >> sizes.answeredSmall >>
                sizes.answeredLarge;
            sizes.kind = static_cast<CapacityEstimate::Kind>(sizesKind);
        }
        else if (kind == "finished")
        {
            fields >> current.finished;
            measurements.push_back(current);
            current = MeasurementResult();
        }
    }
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
