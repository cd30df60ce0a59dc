#include "platform/ticks.h"

#include <chrono>

#include "platform/stop_signal.h"

namespace
{
class CSystemClock : public CClock
{
public:
    DWORD Ticks() override
    {
        using namespace std::chrono;
        auto now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch());
        return static_cast<DWORD>(now.count());
    }
    bool SleepUnlessStopped(DWORD milliseconds, const CStopSignal* stop) override
    {
        return WaitForStopSignal(stop, static_cast<int>(milliseconds));
    }
};
} // namespace

CClock& SystemClock()
{
    static CSystemClock clock;
    return clock;
}
