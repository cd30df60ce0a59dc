#include "tests/net/tool_output.h"

#include <sstream>

std::map<std::string, std::string> ParseKeyValues(const std::string& output)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        const auto equals = line.find('=');
        if (equals != std::string::npos && equals > 0 && line.find(' ') > equals)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

std::vector<std::string> ToolCommand(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{OSTREL_NET_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

std::string PingingLine(const std::string& host, const std::string& address, int dataBytes)
{
    return "Pinging " + host + " [" + address + "] with " + std::to_string(dataBytes) +
           " bytes of data:";
}

std::string ExpectedResultLine(const std::vector<long>& smallTimes,
                               const std::vector<long>& largeTimes)
{
    long valid = 0;
    long sumSmall = 0;
    long sumLarge = 0;
    for (size_t i = 0; i < smallTimes.size() && i < largeTimes.size(); ++i)
    {
        if (smallTimes[i] < 0 || largeTimes[i] < 0)
            continue;
        ++valid;
        sumSmall += smallTimes[i];
        sumLarge += largeTimes[i];
    }
    if (valid == 0 || sumLarge <= sumSmall)
        return "Cannot measure available bandwidth";
    return "Available bandwidth is: " + std::to_string(valid * 8000 / (sumLarge - sumSmall)) +
           " kbit/s";
}
