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
