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

std::string SystemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Closes fd on scope exit.
class CFd
{
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};
} // namespace

bool RunProgram(const std::vector<std::string>& argv, int timeoutMs, std::string* output)
{
    int pipeFds[2];
    if (argv.empty() || pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The emulator blocks the signals it reads through a signalfd; its children must not
    // inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipeFds[1]);
    if (spawned != 0)
    {
        close(pipeFds[0]);
        if (output)
            *output = std::string("cannot run ") + argv[0] + ": " + std::strerror(spawned);
        return false;
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text;
    bool timedOut = false;
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
        {
            timedOut = true;
            break;
        }
        pollfd entry{pipeFds[0], POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
        {
            timedOut = ready == 0;
            break;
        }
        char chunk[1024];
        const ssize_t count = read(pipeFds[0], chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        text.append(chunk, static_cast<size_t>(count));
    }
    close(pipeFds[0]);
    if (timedOut)
        kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (output)
        *output = timedOut ? text + "(timed out)" : text;
    return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string NamespaceName(const std::string& prefix, pid_t pid, char side)
{
    return prefix + std::to_string(pid) + "-" + side;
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

int OpenTunInNamespace(const std::string& ns, const std::string& device, std::string* error)
{
    CFd home(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    CFd target(open((NETNS_DIR + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (home.Get() < 0 || target.Get() < 0)
    {
        *error = SystemError("cannot open the namespace " + ns);
        return -1;
    }
    // The device is made in the namespace of the thread that creates it, so it never
    // appears in ours.
    if (setns(target.Get(), CLONE_NEWNET) != 0)
    {
        *error = SystemError("cannot enter the namespace " + ns);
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
    if (setns(home.Get(), CLONE_NEWNET) != 0)
    {
        // Going on in the wrong namespace would put everything else in the wrong place.
        *error = SystemError("cannot return to the original namespace");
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
