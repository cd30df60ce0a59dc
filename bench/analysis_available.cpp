// The available-bandwidth search against the queue model: per link rate, kind and share of
// cross traffic, how often the range held the unused rate, how far its middle lay from it, its
// width, the claims, bytes and time.
#include "bench/analysis_bench.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tests/support/available_phase_run.h"

namespace
{
double Percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))];
}

struct AvailableTally
{
    int covered = 0;
    int unsteady = 0;
    int gap = 1;
    double width = 0;
    double bytes = 0;
    double micros = 0;
    std::vector<double> middleErrors; // of the range's middle, in % of the unused rate
};

void MeasureAvailable(const QueuePathConfig& config, int seeds, AvailableTally* tally)
{
    const double unused = config.linkBitsPerSecond - config.crossBitsPerSecond;
    for (int seed = 1; seed <= seeds; ++seed)
    {
        CQueuePath path(config, static_cast<std::uint64_t>(seed));
        const AvailablePhaseRun run =
            RunAvailablePhase(path, config.linkBitsPerSecond, config.linkBitsPerSecond);
        const AvailableResult& r = run.result;
        tally->covered += r.lowBitsPerSecond <= unused && unused <= r.highBitsPerSecond;
        tally->unsteady += r.claim == AvailableClaim::Unsteady;
        tally->width +=
            (r.highBitsPerSecond - r.lowBitsPerSecond) / config.linkBitsPerSecond * 100 / seeds;
        const double middle = (r.lowBitsPerSecond + r.highBitsPerSecond) / 2;
        tally->middleErrors.push_back(std::abs(middle - unused) / unused * 100);
        tally->bytes += run.sentBytes / 1e6 / seeds;
        tally->micros += run.micros / seeds;
        tally->gap = std::max(tally->gap, run.maxGapFactor);
    }
}
} // namespace

void PrintAvailableTable(int seeds)
{
    std::printf("\n%-6s %-10s %5s %8s %8s %7s %7s %8s %8s %6s %6s\n", "link", "cross", "share",
                "covered", "unsteady", "err50", "err90", "width%", "MB", "s", "gapx");
    const char* names[] = {"Poisson", "constant", "on/off"};
    for (const double linkMbit : {10.0, 100.0})
        for (const CrossKind kind : {CrossKind::Poisson, CrossKind::Constant, CrossKind::OnOff})
            for (int percent = 10; percent <= 90; percent += 20)
            {
                QueuePathConfig config;
                config.linkBitsPerSecond = linkMbit * 1e6;
                config.crossBitsPerSecond = percent / 100.0 * config.linkBitsPerSecond;
                config.crossKind = kind;
                config.replyJitterMicros = 500;
                AvailableTally t;
                MeasureAvailable(config, seeds, &t);
                std::printf("%-6.0f %-10s %4d%% %7.0f%% %7.0f%% %6.1f%% %6.1f%% %7.1f%% %8.2f "
                            "%6.2f %6d\n",
                            linkMbit, names[static_cast<int>(kind)], percent,
                            100.0 * t.covered / seeds, 100.0 * t.unsteady / seeds,
                            Percentile(t.middleErrors, 0.5), Percentile(t.middleErrors, 0.9),
                            t.width, t.bytes, t.micros / 1e6, t.gap);
                std::fflush(stdout);
            }
}
