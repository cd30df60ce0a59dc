#include "platform/ticks.h"

#include <chrono>
#include <thread>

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
    void Sleep(DWORD milliseconds) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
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

DWORD GetTickCount()
{
    return SystemClock().Ticks();
}

void Sleep(DWORD milliseconds)
{
    SystemClock().Sleep(milliseconds);
}

bool SleepUnlessStopped(DWORD milliseconds, const CStopSignal* stop)
{
    return SystemClock().SleepUnlessStopped(milliseconds, stop);
}
