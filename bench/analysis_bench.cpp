// ostrel_analysis_bench [--seeds N] [--shaping|--available]: the load phases' arithmetic
// against the tests' path models (token buckets; a queue with cross traffic), per condition.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/analysis_bench.h"

int main(int argc, char** argv)
{
    int seeds = 40;
    bool shaping = true;
    bool available = true;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--seeds") == 0 && i + 1 < argc)
            seeds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--shaping") == 0)
            available = false;
        else if (std::strcmp(argv[i], "--available") == 0)
            shaping = false;
        else
        {
            std::fprintf(stderr, "usage: %s [--seeds N] [--shaping|--available]\n", argv[0]);
            return 2;
        }
    }
    if (shaping)
        PrintShapingTable(seeds);
    if (available)
        PrintAvailableTable(seeds);
    return 0;
}
