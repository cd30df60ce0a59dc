// What the link emulator and the namespace tests need from the system: running programs
// with a time limit, network namespaces named after the process that made them, and TUN
// devices opened inside them.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/non_copyable.h"

// Time limit for one ip command.
constexpr int IP_COMMAND_TIMEOUT_MS = 10000;

struct CommandResult
{
    bool started = false;  // the program could be run at all
    bool timedOut = false; // killed at the time limit
    int exitCode = -1;     // exit status, or -1 if it did not exit normally
    std::string output;    // standard output and standard error, interleaved

    bool Succeeded() const { return started && !timedOut && exitCode == 0; }
};

// Milliseconds left until deadline, 0 once it has passed: the timeout poll() takes.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline);

// Runs argv[0] (searched in PATH) with argv, standard input on /dev/null and every signal at
// its default and unblocked. The child gets its own process group, and the whole group is
// killed when it runs past timeoutMs.
CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutMs);

// The same, keeping what it printed in *output ("(timed out)" added when it was killed). True
// if it exited with 0.
bool RunProgram(const std::vector<std::string>& argv, int timeoutMs, std::string* output = nullptr);

// The command as one line, for messages.
std::string CommandLine(const std::vector<std::string>& argv);

// "<prefix><pid>-<suffix>", e.g. "ostrel-emu-4711-a" or "ostrel-test-4711-3".
std::string NamespaceName(const std::string& prefix, pid_t pid, const std::string& suffix);

bool NamespaceExists(const std::string& name);
// Deletes the namespace if it exists; the interfaces inside it go with it.
void DeleteNamespace(const std::string& name);

// Deletes the namespaces with prefix whose process no longer exists: those of an emulator
// that was killed before it could clean up, and whose guardian was killed as well.
void RemoveStaleNamespaces(const std::string& prefix);

// Moves the calling thread into the named network namespace until Leave() or the
// destructor; threads it starts meanwhile stay there.
class CEnteredNamespace : CNonCopyable
{
public:
    explicit CEnteredNamespace(const std::string& name);
    ~CEnteredNamespace();

    bool Entered() const { return m_entered; }
    // Why the thread could not enter the namespace or come back from it.
    const std::string& Error() const { return m_error; }
    // Returns the thread to the namespace it came from; false if it could not.
    bool Leave();

private:
    int m_home = -1;
    bool m_entered = false;
    std::string m_error;
};

// Creates a TUN device (IP packets, no extra header) named device inside the namespace and
// returns its non-blocking descriptor, or -1 with the reason in *error. The device lives as
// long as the descriptor.
int OpenTunInNamespace(const std::string& ns, const std::string& device, std::string* error);

// Why TUN devices cannot be made here, or "" when they can; loads the tun module if needed.
std::string TunUnavailableReason();

// Blocks SIGTERM, SIGINT and SIGHUP and returns a non-blocking signalfd that reads them, so a
// program's poll loop sees a stop request; -1 on failure. Their default action is taken back
// first: a shell starts background jobs with SIGINT ignored, and an ignored signal never
// reaches the descriptor.
int StopSignalDescriptor();
