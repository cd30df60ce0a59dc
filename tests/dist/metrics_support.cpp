#include "tests/dist/metrics_support.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

std::vector<JsonValue> ParseJsonLines(const std::string& text)
{
    std::vector<JsonValue> objects;
    for (const std::string& line : SplitLines(text))
    {
        JsonValue json;
        if (CJsonReader::Parse(line, &json) && json.kind == JsonValue::Object)
            objects.push_back(std::move(json));
        else
            ADD_FAILURE() << "not a JSON object of the schema: " << line;
    }
    if (!text.empty() && text.back() != '\n')
        ADD_FAILURE() << "the last JSON line has no newline";
    return objects;
}

double UtcSeconds(const std::string& isoTime)
{
    std::tm parts{};
    int milliseconds = 0;
    if (std::sscanf(isoTime.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec,
                    &milliseconds) != 7)
        return -1;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<double>(timegm(&parts)) + milliseconds / 1000.0;
}

std::vector<MetricSample> Exposition::Find(const std::string& name,
                                           const std::map<std::string, std::string>& labels) const
{
    std::vector<MetricSample> found;
    for (const MetricSample& sample : samples)
    {
        bool matches = sample.name == name;
        for (const auto& [label, value] : labels)
            matches = matches && sample.labels.count(label) && sample.labels.at(label) == value;
        if (matches)
            found.push_back(sample);
    }
    return found;
}

namespace
{
// Reads name{label="value",...} from line at *at; false on a fault.
bool ReadLabels(const std::string& line, size_t* at, std::map<std::string, std::string>* labels)
{
    if (*at >= line.size() || line[*at] != '{')
        return true;
    ++*at;
    while (*at < line.size() && line[*at] != '}')
    {
        const size_t equals = line.find("=\"", *at);
        if (equals == std::string::npos)
            return false;
        const std::string label = line.substr(*at, equals - *at);
        std::string value;
        size_t i = equals + 2;
        for (; i < line.size() && line[i] != '"'; ++i)
        {
            if (line[i] != '\\')
            {
                value += line[i];
                continue;
            }
            if (++i >= line.size())
                return false;
            if (line[i] == 'n')
                value += '\n';
            else if (line[i] == '\\' || line[i] == '"')
                value += line[i];
            else
                return false; // the format knows no other escape
        }
        if (i >= line.size() || labels->count(label))
            return false;
        (*labels)[label] = value;
        *at = i + 1;
        if (*at < line.size() && line[*at] == ',')
            ++*at;
    }
    if (*at >= line.size())
        return false;
    ++*at;
    return true;
}

// The family a sample name belongs to: the name itself, as the writer declares counters with
// their _total.
std::string SeriesKey(const MetricSample& sample)
{
    std::string key = sample.name;
    for (const auto& [label, value] : sample.labels)
        key += "\x01" + label + "=" + value;
    return key;
}
} // namespace

Exposition ParseExposition(const std::string& text)
{
    Exposition exposition;
    std::set<std::string> helped;
    std::set<std::string> series;
    std::string current; // the family whose samples may follow
    if (text.empty() || text.back() != '\n')
        exposition.faults += "the text does not end with a newline\n";
    for (const std::string& line : SplitLines(text))
    {
        if (line.rfind("# HELP ", 0) == 0)
        {
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            if (!helped.insert(name).second)
                exposition.faults += "family twice: " + name + "\n";
            current = name;
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0)
        {
            const size_t space = line.find(' ', 7);
            const std::string name = line.substr(7, space - 7);
            if (name != current)
                exposition.faults += "# TYPE without # HELP before it: " + line + "\n";
            exposition.types[name] = space == std::string::npos ? "" : line.substr(space + 1);
            continue;
        }
        MetricSample sample;
        size_t at = line.find_first_of("{ ");
        sample.name = line.substr(0, at);
        if (at == std::string::npos || !ReadLabels(line, &at, &sample.labels) ||
            at >= line.size() || line[at] != ' ')
        {
            exposition.faults += "malformed sample: " + line + "\n";
            continue;
        }
        char* end = nullptr;
        sample.value = std::strtod(line.c_str() + at + 1, &end);
        if (end == line.c_str() + at + 1 || *end != '\0')
            exposition.faults += "malformed value: " + line + "\n";
        if (sample.name != current || !exposition.types.count(current))
            exposition.faults += "sample outside its family's # HELP and # TYPE: " + line + "\n";
        if (!series.insert(SeriesKey(sample)).second)
            exposition.faults += "series twice: " + line + "\n";
        exposition.samples.push_back(std::move(sample));
    }
    return exposition;
}

std::string PromtoolSkipReason()
{
    if (access("/usr/bin/promtool", X_OK) != 0)
        return "promtool is missing: install the Debian package prometheus "
               "(scripts/install-deps.sh)";
    return "";
}

CommandResult PromtoolCheck(const std::string& path)
{
    return RunHere({"sh", "-c", "exec promtool check metrics < \"$1\"", "sh", path},
                   USAGE_TIMEOUT_MS);
}

void ExpectPromtoolAccepts(const std::string& path)
{
    if (!PromtoolSkipReason().empty())
    {
        std::printf("not checked with promtool: %s\n", PromtoolSkipReason().c_str());
        return;
    }
    const CommandResult check = PromtoolCheck(path);
    EXPECT_EQ("", check.output);
    EXPECT_EQ(0, check.exitCode);
}
