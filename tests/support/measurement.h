// The tests drive measurements with the same code as the command-line front end.
#pragma once

#include "cli/measurement.h"
