// What the link emulator needs from the system: running ip, network namespaces named after
// the process that made them, and TUN devices opened inside them.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Time limit for one ip command.
constexpr int IP_COMMAND_TIMEOUT_MS = 10000;

// Runs argv (searched in PATH) with every signal at its default and unblocked, waits up to
// timeoutMs (then kills it) and keeps what it printed in *output. True if it exited with 0.
bool RunProgram(const std::vector<std::string>& argv, int timeoutMs, std::string* output = nullptr);

// "<prefix><pid>-<side>", e.g. "ostrel-emu-4711-a".
std::string NamespaceName(const std::string& prefix, pid_t pid, char side);

bool NamespaceExists(const std::string& name);
// Deletes the namespace if it exists; the interfaces inside it go with it.
void DeleteNamespace(const std::string& name);

// Deletes the namespaces with prefix whose process no longer exists: those of an emulator
// that was killed before it could clean up, and whose guardian was killed as well.
void RemoveStaleNamespaces(const std::string& prefix);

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
