// The available-bandwidth search against the queue model: per kind and share of cross
// traffic, how often the range held the unused rate, its width, the claims, bytes and time.
#include "bench/analysis_bench.h"

#include <cstdio>

#include "tests/support/available_phase_run.h"

void PrintAvailableTable(int seeds)
{
    std::printf("\n%-10s %5s %8s %8s %8s %8s %6s %6s\n", "cross", "share", "covered", "unsteady",
                "width%", "MB", "s", "gapx");
    const char* names[] = {"Poisson", "constant", "on/off"};
    for (const CrossKind kind : {CrossKind::Poisson, CrossKind::Constant, CrossKind::OnOff})
        for (int percent = 10; percent <= 90; percent += 20)
        {
            QueuePathConfig config;
            config.linkBitsPerSecond = 10e6;
            config.crossBitsPerSecond = percent / 100.0 * config.linkBitsPerSecond;
            config.crossKind = kind;
            config.replyJitterMicros = 500;
            const double unused = config.linkBitsPerSecond - config.crossBitsPerSecond;
            int covered = 0, unsteady = 0, gap = 1;
            double width = 0, bytes = 0, micros = 0;
            for (int seed = 1; seed <= seeds; ++seed)
            {
                CQueuePath path(config, static_cast<std::uint64_t>(seed));
                const AvailablePhaseRun run =
                    RunAvailablePhase(path, config.linkBitsPerSecond, config.linkBitsPerSecond);
                covered +=
                    run.result.lowBitsPerSecond <= unused && unused <= run.result.highBitsPerSecond;
                unsteady += run.result.claim == AvailableClaim::Unsteady;
                width += (run.result.highBitsPerSecond - run.result.lowBitsPerSecond) /
                         config.linkBitsPerSecond * 100 / seeds;
                bytes += run.sentBytes / 1e6 / seeds;
                micros += run.micros / seeds;
                gap = run.maxGapFactor > gap ? run.maxGapFactor : gap;
            }
            std::printf("%-10s %4d%% %7.0f%% %7.0f%% %7.1f%% %8.2f %6.2f %6d\n",
                        names[static_cast<int>(kind)], percent, 100.0 * covered / seeds,
                        100.0 * unsteady / seeds, width, bytes, micros / 1e6, gap);
        }
}
