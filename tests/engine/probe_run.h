// One probe run against a scripted network, for either address family: the fixture collects
// the lines, samples and completion the run posts, and what it posts after the completion.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/PING.h"
#include "engine/estimator.h"
#include "tests/support/measurement.h"
#include "tests/support/scripted_network.h"

using Lines = std::vector<std::string>;

// The path a run takes: the scripted network, the name the test probes and what it resolves to.
struct Ipv4Path
{
    using Network = CScriptedNetwork;
    static constexpr const char* HOST = "target.test";
    static constexpr const char* ADDRESS = "198.18.0.2";
};

struct Ipv6Path
{
    using Network = CScriptedIpv6Network;
    static constexpr const char* HOST = "v6.test";
    static constexpr const char* ADDRESS = "2001:db8::2";
};

template <class Path> class ProbeRunOn : public ::testing::Test
{
protected:
    // Runs take small probes unless a test clears the flag.
    void SetUp() override { g_smallProbes = true; }

    // Runs count probes to host and collects every message up to the completion.
    void Run(int count, const char* host = Path::HOST)
    {
        CPing ping(net.Environment());
        ping.Run(count, host, window.GetSafeHwnd());
        result = {};
        done = CollectUntilDone(window, &result, 1000);
        report = ping.OwnReport();
        trailing.clear();
        CMessageQueue::Message message;
        while (window.WaitForMessage(&message, std::chrono::milliseconds(0)))
        {
            trailing.push_back(reinterpret_cast<char*>(message.lParam));
            FreeString(reinterpret_cast<char*>(message.lParam));
        }
    }

    Lines Texts() const
    {
        Lines texts;
        for (const StatusLine& line : result.lines)
            texts.push_back(line.text);
        return texts;
    }

    std::vector<int> Icons() const
    {
        std::vector<int> icons;
        for (const StatusLine& line : result.lines)
            icons.push_back(line.icon);
        return icons;
    }

    // The first line of a run of the probe size to the path's host.
    static std::string Pinging(int dataBytes)
    {
        return std::string("Pinging ") + Path::HOST + " [" + Path::ADDRESS + "] with " +
               std::to_string(dataBytes) + " bytes of data:";
    }

    // The reply line of probe number from the path's host.
    static std::string Reply(int number, int dataBytes, int milliseconds, int ttl)
    {
        return "Reply[" + std::to_string(number) + "] from: " + Path::ADDRESS +
               ": bytes=" + std::to_string(dataBytes) + " time=" + std::to_string(milliseconds) +
               "ms TTL=" + std::to_string(ttl);
    }

    typename Path::Network net;
    CMessageQueue window;
    MeasurementResult result;
    bool done = false;
    MeasurementReport report; // what the run recorded
    Lines trailing;           // status lines posted after the completion
};
