#include "engine/sample_store.h"

std::vector<std::int32_t> g_samples;
int g_probeCount = 0;
bool g_measuring = false;
bool g_smallProbes = false;
