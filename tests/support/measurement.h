// The tests drive measurements with the same code as the command-line front end.
#pragma once

#include "cli/measurement.h"
#include "tests/support/scripted_network.h"

// Options for a measurement over the scripted network.
inline MeasurementOptions Over(CScriptedNetwork& network)
{
    MeasurementOptions options;
    options.environment = network.Environment();
    return options;
}
