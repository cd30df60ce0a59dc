// The status lines of a measurement as the tests expect them, and the estimator's formula
// worked out here apart from the engine, so that a test never checks the engine's figure
// against the engine itself.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/measurement.h"

// The probes' data sizes as the tests know them, apart from the engine's.
constexpr int EXPECTED_SMALL_DATA_BYTES = 32;
constexpr int EXPECTED_LARGE_DATA_BYTES = 1032;

// A reply line "Reply[N] from: ADDRESS: bytes=B time=Tms TTL=X", taken apart.
struct ReplyLine
{
    int number = 0;
    std::string from;
    int bytes = 0;
    long timeMs = 0;
    int ttl = 0;
};

// Parses a reply line; false if text is not exactly one.
bool ParseReplyLine(const std::string& text, ReplyLine* reply);

// "Pinging HOST [ADDRESS] with N bytes of data:"
std::string PingingLine(const std::string& host, const std::string& address, int dataBytes);

// The formula on round-trip times in ms, by probe: pairs with both times present, times 8000,
// over the sum of large minus the sum of small. Negative when there is no estimate.
double EstimateFromTimes(const std::map<int, double>& small, const std::map<int, double>& large);

// The line the estimator must print for these round-trip times in sending order (-1 for a
// lost probe).
std::string ExpectedResultLine(const std::vector<long>& smallTimes,
                               const std::vector<long>& largeTimes);

// The status lines of a measurement of count probes per size to host at address in which no
// probe was answered.
std::vector<StatusLine> UnansweredLines(const std::string& host, const std::string& address,
                                        int count);

// The texts of lines, in order.
std::vector<std::string> Texts(const std::vector<StatusLine>& lines);

// Whether text is a capacity line that gives a number (not a lower bound, not "nothing").
bool IsMeasuredCapacityLine(const std::string& text);
// The figure of such a line in kbit/s; false for any other text.
bool ParseCapacityLine(const std::string& text, double* kbps);
// The bound of a capacity line that gives a lower bound, in kbit/s; false for any other text.
bool ParseCapacityLowerBound(const std::string& text, double* kbps);
