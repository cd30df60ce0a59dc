#include "tools/linkemu/netns.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
const char NETNS_DIR[] = "/run/netns/";
const char TUN_DEVICE[] = "/dev/net/tun";
// What a shell reports for a program it could not run; taken as "not started" here too.
constexpr int EXEC_FAILED_STATUS = 127;

using Clock = std::chrono::steady_clock;

std::string SystemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Starts argv with its output on outputFd, in a process group of its own; the emulator blocks
// the signals it reads through a signalfd, and its children must not inherit that. Returns the
// child's pid, or -1 with the reason in *error.
pid_t Spawn(const std::vector<std::string>& argv, int outputFd, std::string* error)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned == 0)
        return child;
    *error = std::string("cannot run ") + argv[0] + ": " + std::strerror(spawned);
    return -1;
}

// Reads the child's output until every process holding the pipe has closed it, or the
// deadline passes. False on timeout.
bool ReadUntilClosed(int fd, Clock::time_point deadline, std::string* output)
{
    char chunk[4096];
    for (;;)
    {
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, MillisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return true;
        output->append(chunk, static_cast<size_t>(count));
    }
}
} // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutMs)
{
    CommandResult result;
    int pipeFds[2];
    if (argv.empty() || pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;
    const pid_t child = Spawn(argv, pipeFds[1], &result.output);
    close(pipeFds[1]);
    if (child < 0)
    {
        close(pipeFds[0]);
        return result;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    result.timedOut = !ReadUntilClosed(pipeFds[0], deadline, &result.output);
    close(pipeFds[0]);
    if (result.timedOut)
        kill(-child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.started = result.exitCode != EXEC_FAILED_STATUS;
    return result;
}

bool RunProgram(const std::vector<std::string>& argv, int timeoutMs, std::string* output)
{
    const CommandResult result = RunCommand(argv, timeoutMs);
    if (output)
        *output = result.timedOut ? result.output + "(timed out)" : result.output;
    return result.Succeeded();
}

std::string CommandLine(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& arg : argv)
        line += (line.empty() ? "" : " ") + arg;
    return line;
}

std::string NamespaceName(const std::string& prefix, pid_t pid, const std::string& suffix)
{
    return prefix + std::to_string(pid) + "-" + suffix;
}

bool NamespaceExists(const std::string& name)
{
    struct stat info;
    return stat((NETNS_DIR + name).c_str(), &info) == 0;
}

void DeleteNamespace(const std::string& name)
{
    if (NamespaceExists(name))
        RunProgram({"ip", "netns", "delete", name}, IP_COMMAND_TIMEOUT_MS);
}

void RemoveStaleNamespaces(const std::string& prefix)
{
    DIR* dir = opendir(NETNS_DIR);
    if (dir == nullptr)
        return;
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || end == nullptr || *end != '-')
            continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : stale)
        DeleteNamespace(name);
}

CEnteredNamespace::CEnteredNamespace(const std::string& name)
{
    m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open((NETNS_DIR + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (m_home < 0 || target < 0)
        m_error = SystemError("cannot open the namespace " + name);
    else if (setns(target, CLONE_NEWNET) != 0)
        m_error = SystemError("cannot enter the namespace " + name);
    else
        m_entered = true;
    if (target >= 0)
        close(target);
}

CEnteredNamespace::~CEnteredNamespace()
{
    Leave();
    if (m_home >= 0)
        close(m_home);
}

bool CEnteredNamespace::Leave()
{
    if (!m_entered)
        return m_error.empty();
    m_entered = false;
    if (setns(m_home, CLONE_NEWNET) == 0)
        return true;
    m_error = SystemError("cannot return to the original namespace");
    return false;
}

int OpenTunInNamespace(const std::string& ns, const std::string& device, std::string* error)
{
    // The device is made in the namespace of the thread that creates it, so it never
    // appears in ours.
    CEnteredNamespace inside(ns);
    if (!inside.Entered())
    {
        *error = inside.Error();
        return -1;
    }
    int fd = open(TUN_DEVICE, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        *error = SystemError(std::string("cannot open ") + TUN_DEVICE);
    }
    else
    {
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &request) != 0)
        {
            *error = SystemError("cannot create the TUN device " + device);
            close(fd);
            fd = -1;
        }
    }
    if (!inside.Leave())
    {
        // Going on in the wrong namespace would put everything else in the wrong place.
        *error = inside.Error();
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

std::string TunUnavailableReason()
{
    if (geteuid() != 0)
        return "the link emulator needs root (network namespaces and TUN devices); uid is " +
               std::to_string(geteuid());
    if (access(TUN_DEVICE, F_OK) != 0)
        RunProgram({"modprobe", "tun"}, IP_COMMAND_TIMEOUT_MS);
    if (access(TUN_DEVICE, R_OK | W_OK) != 0)
        return std::string(TUN_DEVICE) + " is missing and the tun module cannot be loaded";
    if (!RunProgram({"ip", "-V"}, IP_COMMAND_TIMEOUT_MS))
        return "the ip command (iproute2) cannot be run";
    return "";
}

int StopSignalDescriptor()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int stopSignal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stopSignals, stopSignal);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    // Blocked, so a signal that arrives now only becomes pending.
    for (int stopSignal : {SIGTERM, SIGINT, SIGHUP})
        signal(stopSignal, SIG_DFL);
    return signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
}

int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}
