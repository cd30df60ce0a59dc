// What a capacity run found: its probes, the estimate, the notes and the calls that failed.
// The capacity mode shows it whole; the capacity phase of a measurement keeps it in the
// measurement's report, and every output of either is written from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "engine/capacity_statistics.h"
#include "engine/capacity_stop.h"
#include "platform/ticks.h"

struct ModeProbe
{
    int dataBytes = 0;
    int group = -1;              // index of its group; -1 for a sweep probe
    std::int64_t sentMicros = 0; // after the run's first send
    bool answered = false;
    std::int64_t roundTripMicros = 0;
    int ttl = 0;
    bool kernelTimed = false; // both ends stamped by the kernel
    int duplicates = 0;       // copies of its reply after the first
};

// Something that went wrong before or during a run, as its own line shows it.
struct RunFailure
{
    enum Kind
    {
        FailedCall,     // a socket call failed: call and error
        HostNotFound,   // the name did not resolve
        PermissionHint, // after a refused socket: which permission is missing
        IcmpError,      // probes met ICMP errors of one kind from one sender: the fields below
    };
    Kind kind = FailedCall;
    std::string call; // "socket()", "sendto()", ...
    long error = 0;   // its Windows Sockets number
    // IcmpError: the error of family's numbering (ICMP or ICMPv6), who sent it, and how many
    // probes met it. One failure stands for them all, in the place of the first.
    int family = AF_UNSPEC;
    int icmpType = 0;
    int icmpCode = 0;
    std::string from = {}; // initialised, as a failure may be written with its first fields only
    int probes = 0;
};

struct CapacityRunResult
{
    std::string host;
    std::string address;                             // as text, empty if the name did not resolve
    int family = AF_UNSPEC;                          // of the address
    std::chrono::system_clock::time_point startedAt; // on the stamps' clock
    std::vector<ModeProbe> probes;
    DispersionEstimate estimate;
    // The IP datagram of each group probe, header included: a whole frame, or less where the
    // path's MTU is smaller (the size the estimate's groups were sent at).
    int groupDatagramBytes = GROUP_DATAGRAM_BYTES;
    // The largest group size that went unanswered while smaller datagrams came back (a path
    // that drops what it cannot carry, without a word): the groups shrank below it. 0: none.
    int unansweredDatagramBytes = 0;
    SweepEstimate sweep;
    bool rateLimited = false;          // a slower pace lost clearly fewer replies
    bool backToBackUnanswered = false; // the host answers a group's first request alone
    DWORD pauseMs = 0;
    StopReason stop = StopReason::None;
    DWORD elapsedMs = 0;
    std::vector<RunFailure> failures; // in the order they happened (an ICMP error: first met)

    int Sent() const { return static_cast<int>(probes.size()); }
    int Answered() const;
    // Copies of replies beyond the first, over all probes.
    int Duplicates() const;
    bool Measured() const { return estimate.valid; }
    // Whether the far end limits its echo replies, by either verdict.
    bool RepliesLimited() const { return rateLimited || backToBackUnanswered; }
    // Whether probes went out: a run that failed before its first send has nothing to show
    // but its failures.
    bool Ran() const { return !probes.empty(); }
};
