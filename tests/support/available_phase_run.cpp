#include "tests/support/available_phase_run.h"

#include <algorithm>

namespace
{
constexpr int TRAIN_DATAGRAM_BYTES = 1500;
// The usual gap between trains; the search asks for more while a queue a train left drains.
constexpr double BASE_GAP_MICROS = 20000;
} // namespace

AvailablePhaseRun RunAvailablePhase(CQueuePath& path, double capacityBitsPerSecond,
                                    double highestSendableBitsPerSecond,
                                    const AvailableSearchOptions& options)
{
    CAvailableSearch search(capacityBitsPerSecond, highestSendableBitsPerSecond, options);
    AvailablePhaseRun run;
    while (!search.Done())
    {
        const std::vector<ModelTrainProbe> sent =
            path.SendTrain(DEFAULT_TRAIN_PROBES, TRAIN_DATAGRAM_BYTES, search.NextRate(),
                           search.GapMicros(BASE_GAP_MICROS));
        run.maxGapFactor = std::max(run.maxGapFactor, search.GapFactor());
        std::vector<TrainProbe> train;
        for (const ModelTrainProbe& probe : sent)
            train.push_back({probe.sendMicros, probe.roundTripMicros});
        run.sentBytes += DEFAULT_TRAIN_PROBES * TRAIN_DATAGRAM_BYTES;
        search.AddTrain(AnalyseTrain(train));
    }
    run.micros = path.Now();
    run.result = search.Result();
    return run;
}
