#include "tools/linkemu/emulated_link.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/linkemu/netns.h"

namespace
{
constexpr int EXEC_FAILED = 127;
// Setting up namespaces and devices takes a few ip commands.
constexpr int READY_TIMEOUT_MS = 20000;
constexpr int STOP_TIMEOUT_MS = 10000;

using Clock = std::chrono::steady_clock;

} // namespace

CChildProcess::~CChildProcess()
{
    if (m_pid > 0)
        Stop(SIGTERM, STOP_TIMEOUT_MS);
}

bool CChildProcess::Start(const std::vector<std::string>& argv)
{
    int pipeFds[2];
    if (m_pid > 0 || argv.empty() || pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    // Built before the fork: the child of a threaded process should only exec.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0)
    {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (child == 0)
    {
        setpgid(0, 0);
        // Whatever happens to us, nothing we started keeps running.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(EXEC_FAILED);
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        execvp(args[0], args.data());
        _exit(EXEC_FAILED);
    }
    setpgid(child, child);
    close(pipeFds[1]);
    m_pid = child;
    m_output = pipeFds[0];
    m_pending.clear();
    return true;
}

bool CChildProcess::Fill(int timeoutMs)
{
    if (m_output < 0)
        return false;
    pollfd entry{m_output, POLLIN, 0};
    int ready = poll(&entry, 1, timeoutMs);
    if (ready < 0 && errno == EINTR)
        return true;
    if (ready <= 0)
        return true;
    char chunk[4096];
    const ssize_t count = read(m_output, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR)
        return true;
    if (count <= 0)
    {
        close(m_output);
        m_output = -1;
        return false;
    }
    m_pending.append(chunk, static_cast<size_t>(count));
    return true;
}

bool CChildProcess::ReadLine(int timeoutMs, std::string* line)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        const size_t end = m_pending.find('\n');
        if (end != std::string::npos)
        {
            *line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return true;
        }
        if (MillisecondsUntil(deadline) == 0 || !Fill(MillisecondsUntil(deadline)))
            return false;
    }
}

ProgramResult CChildProcess::Wait(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The output ends when the program and everything it started have closed it.
    while (m_output >= 0 && MillisecondsUntil(deadline) > 0)
        Fill(MillisecondsUntil(deadline));
    if (m_output >= 0)
    {
        ProgramResult result = Stop(SIGKILL, STOP_TIMEOUT_MS);
        result.timedOut = true;
        return result;
    }
    return Stop(0, STOP_TIMEOUT_MS);
}

ProgramResult CChildProcess::Stop(int signal, int timeoutMs)
{
    ProgramResult result;
    if (m_pid <= 0)
        return result;
    result.started = true;
    if (signal != 0)
        kill(-m_pid, signal);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_output >= 0 && MillisecondsUntil(deadline) > 0)
        Fill(MillisecondsUntil(deadline));
    if (m_output >= 0)
    {
        kill(-m_pid, SIGKILL);
        result.timedOut = true;
        close(m_output);
        m_output = -1;
    }
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.started = result.exitCode != EXEC_FAILED;
    result.output = m_pending;
    m_pending.clear();
    m_pid = -1;
    return result;
}

ProgramResult RunProgramToEnd(const std::vector<std::string>& argv, int timeoutMs)
{
    CChildProcess child;
    if (!child.Start(argv))
        return {};
    return child.Wait(timeoutMs);
}

// The emulator's options for the links of a path: the first has the delay and jitter of
// --delay and --jitter, the others none.
static std::vector<std::string> PathArguments(const LinkSettings& settings)
{
    if (settings.furtherLinks.empty())
        return {"--rate-up", Number(settings.rateUpKbps), "--rate-down",
                Number(settings.rateDownKbps)};
    std::vector<std::string> argv = {"--link-up", Number(settings.rateUpKbps), "--link-down",
                                     Number(settings.rateDownKbps)};
    for (const PathLink& link : settings.furtherLinks)
        argv.insert(argv.end(), {"--link-up", Number(link.upKbps) + ":0:0", "--link-down",
                                 Number(link.downKbps) + ":0:0"});
    return argv;
}

std::vector<std::string> LinkEmulatorCommand(const LinkSettings& settings)
{
    std::vector<std::string> argv = {LinkEmulatorPath(), "--seconds", Number(settings.seconds)};
    const std::vector<std::string> path = PathArguments(settings);
    argv.insert(argv.end(), path.begin(), path.end());
    argv.insert(argv.end(), {"--delay", Number(settings.delayMs), "--jitter",
                             Number(settings.jitterMs), "--cross-up", Number(settings.crossUpKbps),
                             "--cross-down", Number(settings.crossDownKbps), "--duplicate-replies",
                             Number(settings.duplicateReplies)});
    if (settings.replyLimit > 0)
        argv.insert(argv.end(), {"--reply-limit", Number(settings.replyLimit)});
    if (settings.replyJitterMs > 0)
        argv.insert(argv.end(), {"--reply-jitter", Number(settings.replyJitterMs)});
    if (settings.realtime)
        argv.push_back("--realtime");
    argv.insert(argv.end(), settings.conditions.begin(), settings.conditions.end());
    return argv;
}

CEmulatedLink::CEmulatedLink(const LinkSettings& settings)
{
    if (!m_emulator.Start(LinkEmulatorCommand(settings)))
    {
        m_error = std::string("cannot start ") + LinkEmulatorPath();
        return;
    }
    std::string line;
    while (m_emulator.ReadLine(READY_TIMEOUT_MS, &line))
    {
        if (line.rfind("ready ", 0) == 0)
        {
            const std::map<std::string, std::string> words = ParseWords(line);
            m_proberNamespace = words.count("ns_a") ? words.at("ns_a") : "";
            m_farNamespace = words.count("ns_b") ? words.at("ns_b") : "";
            m_ok = !m_proberNamespace.empty() && !m_farNamespace.empty();
            if (!m_ok)
                m_error = "the emulator's ready line names no namespaces: " + line;
            return;
        }
        m_error += line + "\n";
    }
    const ProgramResult result = m_emulator.Stop(SIGTERM, STOP_TIMEOUT_MS);
    m_error = "the link emulator did not come up: " + m_error + result.output;
}

CEmulatedLink::~CEmulatedLink()
{
    Stop();
}

pid_t CEmulatedLink::EmulatorPid() const
{
    return m_emulator.Pid();
}

std::vector<std::string> CEmulatedLink::OnProberSide(const std::vector<std::string>& argv) const
{
    std::vector<std::string> command{"ip", "netns", "exec", m_proberNamespace};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::vector<std::string> CEmulatedLink::OnFarSide(const std::vector<std::string>& argv) const
{
    std::vector<std::string> command{"ip", "netns", "exec", m_farNamespace};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::map<std::string, long long> CEmulatedLink::Stop(std::string* output)
{
    std::map<std::string, long long> stats;
    if (!m_emulator.Running())
        return stats;
    const ProgramResult result = m_emulator.Stop(SIGTERM, STOP_TIMEOUT_MS);
    if (output != nullptr)
        *output = result.output;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("stats ", 0) == 0)
            for (const auto& [key, value] : ParseWords(line))
                stats[key] = std::atoll(value.c_str());
    return stats;
}

const std::string& EmulatedLinkSkipReason()
{
    static const std::string reason = TunUnavailableReason();
    return reason;
}

const char* LinkEmulatorPath()
{
    return OSTREL_LINKEMU;
}

const char* StraySenderPath()
{
    return OSTREL_STRAY_SENDER;
}

std::map<std::string, std::string> ParseWords(const std::string& line)
{
    std::map<std::string, std::string> words;
    std::istringstream stream(line);
    std::string word;
    while (stream >> word)
    {
        const size_t equals = word.find('=');
        if (equals != std::string::npos)
            words[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return words;
}

std::string Number(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}
