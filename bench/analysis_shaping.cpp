// The shaping analysis against the token-bucket model: per condition, over many seeds, how
// often a shift was found, the kind named right, and the rates' and bursts' errors against
// what the model let through.
#include "bench/analysis_bench.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/shaping_phase_run.h"

namespace
{
constexpr double MBIT = 1e6;
constexpr double KB = 1e3;
constexpr double MB = 1e6;

struct ShapingCondition
{
    std::string name;
    TokenBucketPathConfig config;
    int expectedSteps = 0;
    ShapingKind expectedKind = ShapingKind::None;
    ShapingOptions options;
};

TokenBucketPathConfig Path(double lineMbit, std::vector<TokenBucket> buckets, bool policer)
{
    return LinePacedPath(lineMbit * MBIT, std::move(buckets), policer);
}

std::vector<ShapingCondition> Conditions()
{
    std::vector<ShapingCondition> conditions;
    for (const bool policer : {false, true})
        for (const double rho : {1.0, 10.0, 100.0, 500.0})
            for (const double ratio : {2.0, 10.0})
                for (const double sigma : {8 * KB, 100 * KB, 1 * MB, 10 * MB})
                    for (const double cross : {0.0, 0.3})
                    {
                        if (rho * ratio > 1000)
                            continue;
                        ShapingCondition c;
                        char name[96];
                        std::snprintf(name, sizeof name, "%s %g/%g Mbit/s %g kB%s",
                                      policer ? "policer" : "shaper", rho, rho * ratio, sigma / KB,
                                      cross > 0 ? " +30%" : "");
                        c.name = name;
                        c.config = Path(rho * ratio, {{rho * MBIT, sigma}}, policer);
                        c.config.crossBitsPerSecond = cross * rho * MBIT;
                        c.expectedSteps = 1;
                        c.expectedKind = policer ? ShapingKind::Policer : ShapingKind::Shaper;
                        conditions.push_back(c);
                    }
    for (const bool policer : {false, true})
    {
        ShapingCondition c;
        c.name = policer ? "policer stacked 1 MB/10 MB" : "shaper stacked 1 MB/10 MB";
        c.config = Path(100, {{50 * MBIT, 1 * MB}, {10 * MBIT, 10 * MB}}, policer);
        c.expectedSteps = 2;
        c.expectedKind = policer ? ShapingKind::Policer : ShapingKind::Shaper;
        c.options.secondStepReach = 12;
        conditions.push_back(c);
    }
    for (const double line : {10.0, 100.0})
    {
        ShapingCondition idle;
        idle.name = "unshaped " + std::to_string(int(line)) + " Mbit/s";
        idle.config = Path(line, {}, false);
        conditions.push_back(idle);
        ShapingCondition poisson = idle;
        poisson.name += " +30% Poisson";
        poisson.config.crossBitsPerSecond = 0.3 * line * MBIT;
        conditions.push_back(poisson);
        ShapingCondition onOff = poisson;
        onOff.name = idle.name + " +30% on/off 20 ms";
        onOff.config.onOffMicros = 20000;
        conditions.push_back(onOff);
        ShapingCondition jitter = idle;
        jitter.name += " 2 ms jitter";
        jitter.config.replyJitterMicros = 2000;
        conditions.push_back(jitter);
    }
    return conditions;
}

double Percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))];
}

struct Tally
{
    int runs = 0, found = 0, stepsRight = 0, kindRight = 0, rhoCovered = 0, sigmaWithin = 0;
    std::vector<double> rhoErrors, sigmaErrors, megabytes, seconds;
};

void Measure(const ShapingCondition& c, std::uint64_t seed, Tally* tally)
{
    CTokenBucketPath path(c.config, seed);
    const ShapingPhaseRun run = RunShapingPhase(path, c.config, c.options, {});
    const std::vector<StepTruth> truth = TruthOf(path);
    ++tally->runs;
    tally->megabytes.push_back(run.sentBytes / MB);
    tally->seconds.push_back(run.sentMicros / 1e6);
    const ShapingResult& r = run.result;
    tally->found += r.found ? 1 : 0;
    tally->stepsRight += static_cast<int>(r.steps.size()) == c.expectedSteps ? 1 : 0;
    if (!r.found || c.expectedSteps == 0 || truth.empty())
        return;
    tally->kindRight += r.steps.front().kind == c.expectedKind ? 1 : 0;
    const ShapingStep& step = r.steps.front();
    const StepTruth& t = truth.front();
    const double rhoError = step.sustained.bitsPerSecond / t.sustainedBitsPerSecond - 1;
    tally->rhoErrors.push_back(std::abs(rhoError) * 100);
    tally->rhoCovered += step.sustained.lowBitsPerSecond <= t.sustainedBitsPerSecond &&
                                 t.sustainedBitsPerSecond <= step.sustained.highBitsPerSecond
                             ? 1
                             : 0;
    const double binBytes = t.sustainedBitsPerSecond / 8 * r.binMicros / 1e6;
    const double sigmaError = std::abs(step.burst.bytes - t.burstBytes);
    tally->sigmaErrors.push_back(sigmaError / t.burstBytes * 100);
    tally->sigmaWithin += sigmaError <= std::max(0.1 * t.burstBytes, binBytes) ? 1 : 0;
}
} // namespace

void PrintShapingTable(int seeds)
{
    std::printf("%-38s %5s %6s %6s %6s %7s %7s %6s %7s %6s %6s\n", "condition", "found", "steps",
                "kind", "rho50", "rho90", "rhoCov", "sig50", "sigOK", "MB", "s");
    for (const ShapingCondition& c : Conditions())
    {
        Tally t;
        for (int seed = 1; seed <= seeds; ++seed)
            Measure(c, static_cast<std::uint64_t>(seed), &t);
        const auto share = [&](int n) { return 100.0 * n / t.runs; };
        const double foundRuns = std::max(1, t.found);
        std::printf(
            "%-38s %4.0f%% %5.0f%% %5.0f%% %5.1f%% %6.1f%% %6.0f%% %5.1f%% %6.0f%% %6.2f %6.2f\n",
            c.name.c_str(), share(t.found), share(t.stepsRight), 100.0 * t.kindRight / foundRuns,
            Percentile(t.rhoErrors, 0.5), Percentile(t.rhoErrors, 0.9),
            100.0 * t.rhoCovered / foundRuns, Percentile(t.sigmaErrors, 0.5),
            100.0 * t.sigmaWithin / foundRuns, Percentile(t.megabytes, 0.5),
            Percentile(t.seconds, 0.5));
        std::fflush(stdout);
    }
}
