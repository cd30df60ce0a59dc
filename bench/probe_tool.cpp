// ostrel_bench_probe: whole measurements through the engine, for runs inside the emulated
// link's namespaces.
//
//   ostrel_bench_probe measure HOST COUNT [REPEAT]
//       REPEAT measurements (default 1) one after another in this process; prints every
//       status line as "line ICON TEXT", each completion as "done CODE" and then
//       "finished 0|1" for each (PrintMeasurement)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/measurement.h"

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    const int count = argc > 3 ? std::atoi(argv[3]) : 0;
    const int repeat = argc > 4 ? std::atoi(argv[4]) : 1;
    if (mode != "measure" || argc < 4 || argc > 5 || count < 1 || count > 99 || repeat < 1)
    {
        std::fprintf(stderr, "usage: ostrel_bench_probe measure HOST COUNT [REPEAT]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 0; i < repeat; ++i)
    {
        PrintMeasurement(RunMeasurement(argv[2], count), stdout);
    }
    return 0;
}
