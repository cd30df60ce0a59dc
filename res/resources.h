// Ostrel's resource module: everything res/ builds into the program.
#pragma once

#include "platform/mfc/resources.h"

const CResourceModule& OstrelResources();
