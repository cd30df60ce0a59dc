// The command-line front end's driver of whole measurements: what it waits for, and how long.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/measurement.h"
#include "tests/support/scripted_network.h"

namespace
{
// The first lookup takes lookupMs of the scripted clock, as with a slow name server; the runs
// take their own time on it.
class CSlowResolver : public CScriptedNetwork
{
public:
    explicit CSlowResolver(DWORD lookupMs) : m_lookupMs(lookupMs) {}

    // On the lookup's own thread.
    bool GetHostByName(const char* name, int family, SocketAddress* firstAddress) override
    {
        if (!m_slowed.exchange(true))
            now += m_lookupMs;
        return CScriptedNetwork::GetHostByName(name, family, firstAddress);
    }

private:
    DWORD m_lookupMs;
    std::atomic<bool> m_slowed{false};
};
} // namespace

TEST(MeasurementDriver, TheNameLookupIsNotPartOfTheRunsTime)
{
    // Longer than all the time a run of one probe has (5 s and 2.5 s a probe): the answered
    // probe still gives its line, and the measurement its result.
    CSlowResolver network(8000);
    network.steps = {Answer(10), Answer(20)};
    const MeasurementResult result = RunMeasurement("slow.test", 1, {}, Over(network));
    ASSERT_EQ(result.lines.size(), 6u) << "two runs of two lines, the result, the capacity";
    EXPECT_EQ(result.lines[0].text, "Pinging slow.test [198.18.0.2] with 32 bytes of data:");
    EXPECT_EQ(result.lines[1].text, "Reply[1] from: 198.18.0.2: bytes=32 time=10ms TTL=57");
    EXPECT_EQ(result.lines[3].text, "Reply[1] from: 198.18.0.2: bytes=1032 time=20ms TTL=57");
    EXPECT_EQ(result.lines[4].text, "Available bandwidth is: 800 kbit/s");
    EXPECT_TRUE(result.finished);
    EXPECT_TRUE(MeasuredBandwidth(result));
    EXPECT_EQ(result.doneCodes, (std::vector<LPARAM>{1, 1}));
}
