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
