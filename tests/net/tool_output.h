// Runs ostrel_net_tool and reads what it prints.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/net/child_process.h"

// The "key=value" lines of the tool's output; other lines are left out.
std::map<std::string, std::string> ParseKeyValues(const std::string& output);

// argv that runs the tool built next to the tests with the given arguments.
std::vector<std::string> ToolCommand(const std::vector<std::string>& arguments);

// "Pinging HOST [ADDRESS] with N bytes of data:"
std::string PingingLine(const std::string& host, const std::string& address, int dataBytes);

// The line the estimator must print for these round-trip times (-1 for a lost probe), worked
// out here independently: pairs with both probes answered count, their sums are compared.
std::string ExpectedResultLine(const std::vector<long>& smallTimes,
                               const std::vector<long>& largeTimes);
