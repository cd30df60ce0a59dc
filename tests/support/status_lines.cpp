#include "tests/support/status_lines.h"

#include <cstdio>
#include <cstring>

#include "engine/capacity.h"

#include "ping_messages.h"

namespace
{

std::string FormatReplyLine(const ReplyLine& reply)
{
    return "Reply[" + std::to_string(reply.number) + "] from: " + reply.from +
           ": bytes=" + std::to_string(reply.bytes) + " time=" + std::to_string(reply.timeMs) +
           "ms TTL=" + std::to_string(reply.ttl);
}

// The times of the probes that were answered, by their place in the run.
std::map<int, double> AnsweredTimes(const std::vector<long>& times)
{
    std::map<int, double> answered;
    for (size_t i = 0; i < times.size(); ++i)
        if (times[i] >= 0)
            answered[static_cast<int>(i)] = static_cast<double>(times[i]);
    return answered;
}
} // namespace

bool ParseReplyLine(const std::string& text, ReplyLine* reply)
{
    // An IPv6 address holds colons itself: the one that ends it is taken along and cut off.
    char from[48] = {};
    ReplyLine parsed;
    if (std::sscanf(text.c_str(), "Reply[%d] from: %47[0-9a-f.:] bytes=%d time=%ldms TTL=%d",
                    &parsed.number, from, &parsed.bytes, &parsed.timeMs, &parsed.ttl) != 5)
        return false;
    parsed.from = from;
    if (parsed.from.size() < 2 || parsed.from.back() != ':')
        return false;
    parsed.from.pop_back();
    // Written back, the fields must give the very same line: no other spacing, signs or
    // trailing text.
    if (FormatReplyLine(parsed) != text)
        return false;
    *reply = parsed;
    return true;
}

std::string PingingLine(const std::string& host, const std::string& address, int dataBytes)
{
    return "Pinging " + host + " [" + address + "] with " + std::to_string(dataBytes) +
           " bytes of data:";
}

double EstimateFromTimes(const std::map<int, double>& small, const std::map<int, double>& large)
{
    double sumSmall = 0;
    double sumLarge = 0;
    int pairs = 0;
    for (const auto& [index, time] : small)
    {
        const auto other = large.find(index);
        if (other == large.end())
            continue;
        sumSmall += time;
        sumLarge += other->second;
        ++pairs;
    }
    if (pairs == 0 || sumLarge <= sumSmall)
        return -1;
    return pairs * 8000.0 / (sumLarge - sumSmall);
}

std::string ExpectedResultLine(const std::vector<long>& smallTimes,
                               const std::vector<long>& largeTimes)
{
    // Whole milliseconds: the quotient is never so close to the next whole number that the
    // division in double rounds up to it, so truncating gives the integer division.
    const double estimate = EstimateFromTimes(AnsweredTimes(smallTimes), AnsweredTimes(largeTimes));
    if (estimate < 0)
        return "Cannot measure available bandwidth";
    return "Available bandwidth is: " + std::to_string(static_cast<long>(estimate)) + " kbit/s";
}

std::vector<StatusLine> UnansweredLines(const std::string& host, const std::string& address,
                                        int count)
{
    std::vector<StatusLine> lines;
    for (int dataBytes : {EXPECTED_SMALL_DATA_BYTES, EXPECTED_LARGE_DATA_BYTES})
    {
        lines.push_back({ICON_PINGING, PingingLine(host, address, dataBytes)});
        lines.insert(lines.end(), static_cast<size_t>(count), {ICON_TIMEOUT, "Request Timed Out"});
    }
    // No probe was answered: the capacity phase sends nothing and adds no line.
    lines.push_back({ICON_ERROR, "Cannot measure available bandwidth"});
    return lines;
}

std::vector<std::string> Texts(const std::vector<StatusLine>& lines)
{
    std::vector<std::string> texts;
    for (const StatusLine& line : lines)
        texts.push_back(line.text);
    return texts;
}

// The capacity line read back, as the tests and benchmarks check what a run printed.
namespace
{
// Reads "N kbit/s" or "N Mbit/s" at the start of text.
bool ParseRate(const char* text, double* kbps)
{
    double value = 0;
    char unit[8] = {};
    if (std::sscanf(text, "%lf %7[a-zA-Z/]", &value, unit) != 2)
        return false;
    if (std::strcmp(unit, "kbit/s") == 0)
        *kbps = value;
    else if (std::strcmp(unit, "Mbit/s") == 0)
        *kbps = value * 1000;
    else
        return false;
    return true;
}
} // namespace

bool ParseCapacityLine(const std::string& text, double* kbps)
{
    return text.rfind(CAPACITY_LINE_PREFIX, 0) == 0 &&
           ParseRate(text.c_str() + std::strlen(CAPACITY_LINE_PREFIX), kbps);
}

bool ParseCapacityLowerBound(const std::string& text, double* kbps)
{
    const std::string prefix = std::string(std::string(CAPACITY_LINE_PREFIX)) + "above ";
    return text.rfind(prefix, 0) == 0 && ParseRate(text.c_str() + prefix.size(), kbps);
}

bool IsMeasuredCapacityLine(const std::string& text)
{
    double kbps = 0;
    return ParseCapacityLine(text, &kbps);
}
