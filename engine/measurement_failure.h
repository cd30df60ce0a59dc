// Why a measurement could not probe its host at all, worked out from its report: the one cause
// that the dialog's summary names in words and that ostrel-cli's exit status tells apart from
// a measurement whose probes went out and brought nothing measurable back.
#pragma once

#include <string>

#include "engine/measurement_report.h"

enum class ProbeFailure
{
    None,         // probes went out, whatever came back
    NoPermission, // this user may open neither kind of ICMP socket
    NoSocket,     // the ICMP socket could not be opened for another reason
    NameNotFound, // the name did not resolve (to an address of the family asked for)
    NoRoute,      // no probe left: the system knows no way to the address
    NotSent,      // no probe left, for another reason (the error lines say which)
};

// The cause, for the runs' report or a capacity run's (CapacityModeReport). Any thread.
ProbeFailure ProbeFailureOf(const MeasurementReport& report);

// A cause in words, for the user: what went wrong, and what to do where one thing helps.
struct FailureWords
{
    std::string cause;  // "No route to 198.19.0.1", "Name not found", ...
    std::string remedy; // "run `sudo setcap cap_net_raw+p PATH`" with this program's path; or ""
};
// Empty words for ProbeFailure::None. Any thread.
FailureWords WordsOf(ProbeFailure failure, const MeasurementReport& report);
