// The benchmarks' and tests' side of the link emulator: starts ostrel-linkemu, waits until
// the link is up, runs programs on either side of it and stops it again.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/non_copyable.h"
#include "tools/linkemu/link_addresses.h"
#include "tools/linkemu/netns.h"

// What a program run to its end left behind, as for the short commands of netns.h.
using ProgramResult = CommandResult;

// A program running in the background with its own process group, its output in a pipe.
// It is sent SIGTERM if this process dies, and stopped by the destructor.
class CChildProcess : private CNonCopyable
{
public:
    CChildProcess() = default;
    ~CChildProcess();

    bool Start(const std::vector<std::string>& argv);
    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // Reads output until a whole line has come (returned without its newline), the output
    // ends, or timeoutMs pass. False if no line came.
    bool ReadLine(int timeoutMs, std::string* line);
    // Sends signal to the group, waits up to timeoutMs (then SIGKILL) and returns what the
    // program printed after the lines already read, with its exit status.
    ProgramResult Stop(int signal, int timeoutMs);
    // Waits up to timeoutMs for the program to end by itself, then stops it like Stop.
    ProgramResult Wait(int timeoutMs);

private:
    // Reads what is there within timeoutMs into m_pending; false once the output ended.
    bool Fill(int timeoutMs);

    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_pending;
};

// Runs argv to its end, killing it after timeoutMs.
ProgramResult RunProgramToEnd(const std::vector<std::string>& argv, int timeoutMs);

// One link of a path, its rate each way.
struct PathLink
{
    double upKbps = 0;
    double downKbps = 0;
};

struct LinkSettings
{
    double rateUpKbps = 1000;   // prober to far side
    double rateDownKbps = 1000; // far side to prober
    // Links in series behind that one, in order from the prober's side, each with its own
    // rate and queue but no delay or jitter of its own; the cross traffic goes to the slowest
    // link. Empty: a path of one link.
    std::vector<PathLink> furtherLinks;
    double delayMs = 5; // one way, each direction
    double jitterMs = 0;
    double crossUpKbps = 0;
    double crossDownKbps = 0;
    int duplicateReplies = 0;
    double replyLimit = 0; // echo replies a second the far side sends at most; 0: no limit
    // The far side holds each echo reply for its own time, evenly from 0 to this, before it
    // sends it, as a busy host does; replies may overtake each other. 0: it answers at once.
    double replyJitterMs = 0;
    double seconds = 600; // the emulator stops by itself after this
    bool realtime = false;
    // Further options of the emulator, as its --help lists them, e.g. {"--shaper-up",
    // "10000:1000000"}: token buckets, kinds of cross traffic, links that batch.
    std::vector<std::string> conditions;
};

// The command line of ostrel-linkemu for settings.
std::vector<std::string> LinkEmulatorCommand(const LinkSettings& settings);

class CEmulatedLink : private CNonCopyable
{
public:
    // Starts the emulator and waits until the link is up; see Ok() and Error().
    explicit CEmulatedLink(const LinkSettings& settings);
    ~CEmulatedLink();

    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }
    const std::string& ProberNamespace() const { return m_proberNamespace; }
    const std::string& FarNamespace() const { return m_farNamespace; }
    pid_t EmulatorPid() const;

    // argv run inside the prober's or the far side's namespace.
    std::vector<std::string> OnProberSide(const std::vector<std::string>& argv) const;
    std::vector<std::string> OnFarSide(const std::vector<std::string>& argv) const;

    // Stops the emulator and returns the numbers of its "stats" line (empty if it printed
    // none, e.g. because it was already gone); output, if given, receives all it printed then.
    std::map<std::string, long long> Stop(std::string* output = nullptr);

private:
    CChildProcess m_emulator;
    bool m_ok = false;
    std::string m_error;
    std::string m_proberNamespace;
    std::string m_farNamespace;
};

// Why the emulated link cannot be used here (not root, no TUN, no ip), or "".
const std::string& EmulatedLinkSkipReason();

// Paths of the programs built beside this library.
const char* LinkEmulatorPath();
const char* StraySenderPath();

// "key=value" words of a line, e.g. of the emulator's "ready" and "stats" lines.
std::map<std::string, std::string> ParseWords(const std::string& line);

// value as the emulator's options take it: the shortest decimal form ("10", "2.5").
std::string Number(double value);
