// A path with one tight link and cross traffic, for the available-bandwidth tests and
// benchmark: our echo requests and the cross traffic share a FIFO queue of a given rate and
// size (the forward direction); the replies cross a return link and meet their own jitter.
// Cross traffic is Poisson, constant-rate or on/off, in 1500-byte packets. Written from the
// queue's definition, apart from the analysis; seeded, so a run repeats.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

enum class CrossKind
{
    Poisson,
    Constant,
    OnOff, // spells of onOffMicros mean length, the rate doubled while on
};

struct QueuePathConfig
{
    double linkBitsPerSecond = 10e6;
    double queueBytes = 0; // 0: 50 ms at the link's rate
    double crossBitsPerSecond = 0;
    CrossKind crossKind = CrossKind::Poisson;
    double onOffMicros = 20000;
    double returnBitsPerSecond = 0; // 0: as fast as the forward link, and idle
    double baseRoundTripMicros = 10000;
    double replyJitterMicros = 0; // each reply's own delay, uniform up to this
};

struct ModelTrainProbe
{
    std::int64_t sendMicros = 0;
    std::int64_t roundTripMicros = -1; // below 0: lost
};

class CQueuePath
{
public:
    CQueuePath(const QueuePathConfig& config, std::uint64_t seed);

    // A train of count requests of datagramBytes at rateBitsPerSecond, starting gapMicros
    // after the previous train's last request.
    std::vector<ModelTrainProbe> SendTrain(int count, int datagramBytes, double rateBitsPerSecond,
                                           double gapMicros);
    double Now() const { return m_now; }

private:
    void CrossUntil(double micros);
    double NextCrossGap();

    QueuePathConfig m_config;
    std::mt19937_64 m_random;
    double m_now = 0;
    double m_linkFree = 0;
    double m_returnFree = 0;
    double m_nextCross = 0;
    double m_crossSwitch = 0;
    bool m_crossOn = true;
};
