// Checks of a measurement's status lines that the network, IPv6 and command-line tests share.
#pragma once

#include <string>
#include <vector>

#include "cli/measurement.h"

// What every reply line of a run must show.
struct ExpectedReplies
{
    std::string address;
    int dataBytes = 0;
    int ttl = 64;
    long longestMs = -1; // the longest time a reply may show; -1: no limit
    bool icons = true;   // the lines carry icons (the command line prints none)
};

// Checks lines[first] to lines[first + count - 1] as the reply lines of one run, numbered from
// 1, and returns their times (-1 for a line that is no reply line).
std::vector<long> ExpectReplyLines(const std::vector<StatusLine>& lines, size_t first, int count,
                                   const ExpectedReplies& expected);

// The same lines, icon and text, in the same order.
void ExpectStatusLines(const std::vector<StatusLine>& expected,
                       const std::vector<StatusLine>& actual);

// The lines as one text, for failure messages.
std::string Show(const MeasurementResult& measurement);

// Lines printed without icons (by the command line) as status lines.
std::vector<StatusLine> WithoutIcons(const std::vector<std::string>& texts);
