// Figures of the host history, printed rather than checked: how long Ostrel takes from its
// start until its window shows, and from Esc until it has saved and ended, for an empty
// history, 10,000 hosts and a well-formed history of 50 MB.
//
// Run on a display: scripts/with-display.sh build/tests/ui/history_benchmark [program [limit]]
// (program: another build of Ostrel to measure, for a comparison; limit: seconds to wait
// for the window and for the end, 60 unless given).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/mfc/profile_file.h"

namespace
{
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// A history as the program writes it: count hosts, names of about nameLength bytes.
std::string History(int count, size_t nameLength)
{
    std::string text = "[MRU]\nEntries=" + std::to_string(count) + "\n";
    text.reserve(static_cast<size_t>(count) * (nameLength + 16));
    char name[32];
    for (int i = 0; i < count; ++i)
    {
        // Not in sorted order, as hosts measured over time are not.
        std::snprintf(name, sizeof name, "host-%08d", (i * 7919) % count);
        std::string host = name;
        host.append(nameLength > host.size() + 8 ? nameLength - host.size() - 8 : 0, 'x');
        text += "Host\\#" + std::to_string(i) + "=" + host + ".example\n";
    }
    return text;
}

std::string VisibleWindow(pid_t pid)
{
    const std::string search =
        "xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null";
    FILE* output = popen(search.c_str(), "r");
    char line[64] = "";
    const bool found = output != nullptr && std::fgets(line, sizeof line, output) != nullptr;
    if (output)
        pclose(output);
    return found ? std::string(line) : std::string();
}

struct Timing
{
    double open = -1;  // start until the window shows
    double close = -1; // Esc until the process has ended
};

Timing Measure(const char* program, const fs::path& home, const std::string& history,
               double limitSeconds)
{
    fs::remove_all(home);
    fs::create_directories(home / "Tolmir");
    std::ofstream(home / "Tolmir" / "Ostrel.conf", std::ios::binary) << history;

    Timing timing;
    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    if (child == 0)
    {
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string window;
    while ((window = VisibleWindow(child)).empty() && Seconds(Clock::now() - start) < limitSeconds)
        usleep(10 * 1000);
    if (!window.empty())
    {
        timing.open = Seconds(Clock::now() - start);
        std::system(("xdotool windowactivate --sync " + window + " >/dev/null 2>&1").c_str());
        const Clock::time_point escape = Clock::now();
        std::system("xdotool key Escape");
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0 &&
               Seconds(Clock::now() - escape) < limitSeconds)
            usleep(5 * 1000);
        if (kill(child, 0) != 0 || waitpid(child, &status, WNOHANG) == child)
            timing.close = Seconds(Clock::now() - escape);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return timing;
}

// The file alone, without the window: read and parse, then write and replace.
void PrintFileFigures(const fs::path& home, const std::string& history)
{
    const fs::path file = home / "file.conf";
    fs::create_directories(home);
    std::ofstream(file, std::ios::binary) << history;
    CProfileFile profile;
    std::string error;
    const Clock::time_point start = Clock::now();
    profile.Load(file.string(), &error);
    const double read = Seconds(Clock::now() - start);
    const size_t hosts = profile.Values("MRU").size();
    const Clock::time_point written = Clock::now();
    profile.Save(file.string(), &error);
    std::printf("  the file alone: %zu values read in %.3f s, written in %.3f s\n", hosts, read,
                Seconds(Clock::now() - written));
}

void Print(const char* what, size_t bytes, const Timing& timing)
{
    std::printf("%-28s %10.1f MB   open %7.3f s   close %7.3f s%s\n", what, bytes / 1e6,
                timing.open, timing.close,
                timing.open < 0 || timing.close < 0 ? "   (gave up: -1 is past the limit)" : "");
}
} // namespace

int main(int argc, char** argv)
{
    const char* program = argc > 1 ? argv[1] : OSTREL_BINARY;
    if (std::getenv("DISPLAY") == nullptr)
    {
        std::fprintf(stderr, "Needs an X display: scripts/with-display.sh %s\n",
                     "build/tests/ui/history_benchmark");
        return 1;
    }
    const fs::path home =
        fs::temp_directory_path() / ("ostrel-history-bench-" + std::to_string(getpid()));
    // A history far longer than anyone's is measured up to this limit, then given up.
    const double limit = argc > 2 ? std::atof(argv[2]) : 60;
    struct Case
    {
        const char* what;
        std::string history;
    };
    const Case cases[] = {
        {"empty history", ""},
        {"10,000 hosts", History(10000, 24)},
        {"50 MB, 1,000,000 hosts", History(1000000, 40)},
    };
    std::printf("%s\n", program);
    for (const Case& c : cases)
    {
        Print(c.what, c.history.size(), Measure(program, home, c.history, limit));
        PrintFileFigures(home, c.history);
    }
    fs::remove_all(home);
    return 0;
}
