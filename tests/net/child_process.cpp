#include "tests/net/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr int kExecFailedStatus = 127;

[[noreturn]] void ExecInChild(const std::vector<std::string>& argv, int outputFd)
{
    setpgid(0, 0);
    dup2(outputFd, STDOUT_FILENO);
    dup2(outputFd, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(kExecFailedStatus);
}

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads the child's output until it closes its end or the deadline passes. False on timeout.
bool ReadUntilClosed(int fd, std::chrono::steady_clock::time_point deadline, std::string* output)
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

int ExitCodeOf(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutMs)
{
    CommandResult result;
    int pipeFds[2];
    if (argv.empty() || pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;
    const pid_t child = fork();
    if (child == 0)
        ExecInChild(argv, pipeFds[1]);
    close(pipeFds[1]);
    // Also set here, so that the group exists whichever process runs first.
    if (child > 0)
        setpgid(child, child);
    if (child < 0)
    {
        close(pipeFds[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    result.timedOut = !ReadUntilClosed(pipeFds[0], deadline, &result.output);
    close(pipeFds[0]);
    if (result.timedOut)
        kill(-child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    result.exitCode = ExitCodeOf(status);
    result.started = result.exitCode != kExecFailedStatus;
    return result;
}

std::string CommandLine(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& arg : argv)
        line += (line.empty() ? "" : " ") + arg;
    return line;
}
