// When the link emulator kept up with a link: its packets left late against its model by no
// more than these shares of a full frame's time at the link's rate, on average and for 99 %
// of them. Beyond, the spacing of back-to-back packets carries the emulator's error more than
// the link's. The emulator reports it per direction; the benchmarks read it from its figures.
#pragma once

constexpr double KEPT_UP_MEAN_SHARE = 0.05;
constexpr double KEPT_UP_P99_SHARE = 0.25;
constexpr int FULL_FRAME_BYTES = 1500;

// The time a full frame takes at kbps, in microseconds.
inline double FullFrameMicros(double kbps)
{
    return FULL_FRAME_BYTES * 8 * 1000.0 / kbps;
}

// Whether packets that left meanMicros late on average, and 99 % of them within p99Micros,
// kept the pace of a link of kbps.
inline bool KeptUpWith(double kbps, double meanMicros, double p99Micros)
{
    const double frameMicros = FullFrameMicros(kbps);
    return meanMicros <= KEPT_UP_MEAN_SHARE * frameMicros &&
           p99Micros <= KEPT_UP_P99_SHARE * frameMicros;
}
