#include "platform/ticks.h"

#include <atomic>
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

CSystemClock g_systemClock;
std::atomic<CClock*> g_clock{&g_systemClock};
} // namespace

DWORD GetTickCount()
{
    return g_clock.load()->Ticks();
}

void Sleep(DWORD milliseconds)
{
    g_clock.load()->Sleep(milliseconds);
}

bool SleepUnlessStopped(DWORD milliseconds, const CStopSignal* stop)
{
    return g_clock.load()->SleepUnlessStopped(milliseconds, stop);
}

CClock* SetClock(CClock* clock)
{
    return g_clock.exchange(clock ? clock : &g_systemClock);
}
