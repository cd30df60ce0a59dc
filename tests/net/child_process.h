// Runs a command as a child process with a time limit and collects what it prints.
#pragma once

#include <string>
#include <vector>

struct CommandResult
{
    bool started = false;  // the program could be run at all
    bool timedOut = false; // killed at the time limit
    int exitCode = -1;     // exit status, or -1 if it did not exit normally
    std::string output;    // standard output and standard error, interleaved

    bool Succeeded() const { return started && !timedOut && exitCode == 0; }
};

// Runs argv[0] (searched in PATH) with argv. The child gets its own process group, and the
// whole group is killed when it runs past timeoutMs.
CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutMs);

// The command as one line, for failure messages.
std::string CommandLine(const std::vector<std::string>& argv);
