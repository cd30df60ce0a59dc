#include "bench/bench_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "bench/bench_support.h"

namespace
{
constexpr char IPV6_SUFFIX[] = "v6";

long long Stat(const std::map<std::string, long long>& stats, const std::string& name)
{
    const auto found = stats.find(name);
    return found == stats.end() ? -1 : found->second;
}

long long WorseDirection(const std::map<std::string, long long>& stats, const std::string& name)
{
    return std::max(Stat(stats, "up_" + name), Stat(stats, "down_" + name));
}

// "aggregate=50000_8000_1_2" as the emulator's {"--aggregate", "50000:8000:1:2"}.
std::vector<std::string> BatchingOption(const std::string& item)
{
    const size_t equals = item.find('=');
    std::string fields = item.substr(equals + 1);
    std::replace(fields.begin(), fields.end(), '_', ':');
    return {"--" + item.substr(0, equals), fields};
}
} // namespace

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

bool ParseLink(const std::string& item, BenchLink* link)
{
    const std::vector<std::string> parts = Split(item, ':');
    if (parts.empty())
        return false;
    std::string rateText = parts[0];
    const size_t suffix = sizeof IPV6_SUFFIX - 1;
    link->ipv6 = rateText.size() > suffix &&
                 rateText.compare(rateText.size() - suffix, suffix, IPV6_SUFFIX) == 0;
    if (link->ipv6)
        rateText.resize(rateText.size() - suffix);
    const std::vector<std::string> hops = Split(rateText, '+');
    link->further.clear();
    for (size_t i = 0; i < hops.size(); ++i)
    {
        const std::vector<std::string> rates = Split(hops[i], '/');
        if (rates.empty())
            return false;
        PathLink hop;
        hop.upKbps = std::atof(rates[0].c_str());
        hop.downKbps = rates.size() > 1 ? std::atof(rates[1].c_str()) : hop.upKbps;
        if (!(hop.upKbps > 0 && hop.downKbps > 0))
            return false;
        if (i == 0)
        {
            link->upKbps = hop.upKbps;
            link->downKbps = hop.downKbps;
        }
        else
        {
            link->further.push_back(hop);
        }
    }
    if (hops.empty())
        return false;
    for (size_t i = 1; i < parts.size(); ++i)
    {
        if (parts[i].rfind("jitter=", 0) == 0)
            link->jitterMs = std::atof(parts[i].c_str() + 7);
        else if (parts[i].rfind("cross=", 0) == 0)
            link->crossKbps = std::atof(parts[i].c_str() + 6);
        else if (parts[i].rfind("reply-jitter=", 0) == 0)
            link->replyJitterMs = std::atof(parts[i].c_str() + 13);
        else if (parts[i].rfind("aggregate=", 0) == 0 || parts[i].rfind("grant=", 0) == 0)
            link->batching = BatchingOption(parts[i]);
        else
            return false;
    }
    return link->upKbps > 0 && link->downKbps > 0 && link->jitterMs >= 0 && link->crossKbps >= 0 &&
           link->replyJitterMs >= 0;
}

bool ParseLinks(const std::string& list, std::vector<BenchLink>* links)
{
    links->clear();
    for (const std::string& item : Split(list, ','))
    {
        BenchLink link;
        if (!ParseLink(item, &link))
            return false;
        links->push_back(link);
    }
    return !links->empty();
}

std::string LinkName(const BenchLink& link, double unitKbps)
{
    std::string name = Number(link.upKbps / unitKbps);
    if (link.downKbps != link.upKbps)
        name += " up / " + Number(link.downKbps / unitKbps) + " down";
    for (const PathLink& hop : link.further)
    {
        name += " + " + Number(hop.upKbps / unitKbps);
        if (hop.downKbps != hop.upKbps)
            name += "/" + Number(hop.downKbps / unitKbps);
    }
    if (link.ipv6)
        name += " IPv6";
    if (link.jitterMs > 0)
        name += ", " + Number(link.jitterMs) + " ms jitter";
    if (link.crossKbps > 0)
        name += ", " + Number(100 * link.crossKbps / link.upKbps) + " % cross";
    if (link.replyJitterMs > 0)
        name += ", replies held 0–" + Number(link.replyJitterMs) + " ms";
    if (link.batching.size() == 2)
        name += ", " + link.batching[0].substr(2) + " " + link.batching[1];
    return name;
}

double NarrowestKbps(const BenchLink& link, bool up)
{
    double narrowest = up ? link.upKbps : link.downKbps;
    for (const PathLink& hop : link.further)
        narrowest = std::min(narrowest, up ? hop.upKbps : hop.downKbps);
    return narrowest;
}

double StoreAndForwardKbps(const BenchLink& link)
{
    double seconds = 1 / link.upKbps + 1 / link.downKbps;
    for (const PathLink& hop : link.further)
        seconds += 1 / hop.upKbps + 1 / hop.downKbps;
    return 2 / seconds;
}

bool ParseBenchOptions(
    int argc, char** argv, BenchOptions* options,
    const std::function<bool(const std::string& name, const std::string& value)>& readOther)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        bool read = true;
        if (name == "--links")
            read = ParseLinks(value, &options->links);
        else if (name == "--repeats")
            options->repeats = std::atoi(value.c_str());
        else if (name == "--delay")
            options->delayMs = std::atof(value.c_str());
        else
            read = readOther(name, value);
        if (!read)
            return false;
    }
    return argc % 2 == 1 && options->repeats >= 1 && !options->links.empty();
}

LinkSettings BenchLinkSettings(const BenchLink& link, double delayMs, double seconds)
{
    LinkSettings settings;
    settings.rateUpKbps = link.upKbps;
    settings.rateDownKbps = link.downKbps;
    settings.furtherLinks = link.further;
    settings.delayMs = delayMs;
    settings.jitterMs = link.jitterMs;
    settings.crossUpKbps = link.crossKbps;
    settings.crossDownKbps = link.crossKbps;
    settings.replyJitterMs = link.replyJitterMs;
    settings.conditions = link.batching;
    settings.seconds = seconds;
    settings.realtime = true;
    return settings;
}

EmulatorLateness LatenessOf(const std::map<std::string, long long>& stats)
{
    EmulatorLateness lateness;
    lateness.meanUs = WorseDirection(stats, "late_mean_us");
    lateness.p99Us = WorseDirection(stats, "late_p99_us");
    lateness.maxUs = WorseDirection(stats, "late_max_us");
    lateness.dropped = WorseDirection(stats, "dropped") > 0;
    return lateness;
}

std::vector<std::string> ProberCommand(const CEmulatedLink& link, std::vector<std::string> argv,
                                       bool realtime)
{
    if (realtime)
        argv.insert(argv.begin(), {"chrt", "--fifo", "5"});
    return link.OnProberSide(argv);
}

bool PingBothSizes(const CEmulatedLink& link, const std::vector<std::string>& extraArguments,
                   const char* address, bool realtime, int timeoutMs,
                   std::map<int, double> (&times)[2])
{
    const char* sizes[2] = {"32", "1032"};
    bool started = true;
    for (int size = 0; size < 2; ++size)
    {
        std::vector<std::string> argv = {"ping", "-n", "-s", sizes[size], "-W", "2"};
        argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
        argv.push_back(address);
        const ProgramResult result =
            RunProgramToEnd(ProberCommand(link, argv, realtime), timeoutMs);
        started = started && result.started;
        times[size] = ParsePingTimes(result.output);
    }
    return started;
}

int CannotStart(const char* program, bool optionsRead, const char* usage)
{
    if (!optionsRead)
    {
        std::fprintf(stderr, "usage: %s %s\n", program, usage);
        return 2;
    }
    if (!EmulatedLinkSkipReason().empty())
    {
        std::fprintf(stderr, "%s: %s\n", program, EmulatedLinkSkipReason().c_str());
        return 1;
    }
    return 0;
}
