// The metrics file as Prometheus meets it: node_exporter's textfile collector reads the file
// that ostrel-cli --openmetrics wrote, a Prometheus server scrapes node_exporter, and a query
// of its HTTP API gives the capacity of the measured host. Both servers run on loopback ports
// of their own, with their configuration and storage in a scratch folder, and are stopped by
// the test.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/dist/metrics_support.h"
#include "tests/support/case_name.h"
#include "tests/support/probe_output.h"
#include "tools/linkemu/emulated_link.h"

namespace
{
constexpr const char* PROMETHEUS = "/usr/bin/prometheus";
constexpr const char* NODE_EXPORTER = "/usr/bin/prometheus-node-exporter";
// Prometheus starts, scrapes every second and answers within this on a busy machine.
constexpr auto QUERY_DEADLINE = std::chrono::seconds(60);
constexpr int HTTP_TIMEOUT_MS = 5000;
constexpr int SERVER_STOP_TIMEOUT_MS = 10000;
// The slow echo host says it is ready within this.
constexpr int HOST_START_TIMEOUT_MS = 10000;

// A loopback port that was free a moment ago: the kernel's pick for a socket bound to port 0.
int FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// The body of GET path from 127.0.0.1:port (HTTP/1.0, so the server closes when done); "" when
// the server did not answer.
std::string HttpGet(int port, const std::string& path)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string response;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size()))
        {
            pollfd wait{fd, POLLIN, 0};
            char buffer[4096];
            while (poll(&wait, 1, HTTP_TIMEOUT_MS) == 1)
            {
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                response.append(buffer, static_cast<size_t>(got));
            }
        }
    }
    if (fd >= 0)
        close(fd);
    const size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
}

// A server in the background, its output in a log file of the scratch folder.
bool StartLogged(CChildProcess* server, const std::vector<std::string>& argv,
                 const std::string& log)
{
    std::vector<std::string> command{"sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh",
                                     log};
    command.insert(command.end(), argv.begin(), argv.end());
    return server->Start(command);
}

std::string ReadText(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(CliPrometheus, QueryGivesTheCapacityThatTheTextfileCollectorRead)
{
    for (const char* binary : {PROMETHEUS, NODE_EXPORTER})
        if (access(binary, X_OK) != 0)
            GTEST_SKIP() << binary << " is missing: install the Debian packages prometheus and "
                         << "prometheus-node-exporter (scripts/install-deps.sh)";
    SKIP_WITHOUT_ICMP_SOCKET();

    CScratchDir folder;
    ASSERT_TRUE(folder.Ok());
    const std::string textfiles = folder.Path() + "/textfile";
    ASSERT_EQ(0, mkdir(textfiles.c_str(), 0755));

    // Loopback is faster than the stamps resolve: the capacity mode says "above N" there
    // (exit status 1), and the metrics carry N as the capacity's lower bound.
    const CliRun run =
        RunSplit(RunHere, CliCommand({"--capacity", "--max-time", "2", "--json-lines",
                                      "--openmetrics", textfiles + "/ostrel.prom", "127.0.0.1"}));
    const std::vector<JsonValue> lines = ParseJsonLines(run.result.output);
    ASSERT_EQ(1u, lines.size()) << Describe(run);
    ASSERT_EQ(JsonValue::Object, lines[0]["capacity"].kind) << Describe(run);
    ASSERT_EQ("lower_bound", lines[0]["capacity"]["claim"].text) << Describe(run);
    EXPECT_EQ(1, run.result.exitCode) << Describe(run);
    const double capacityBytes = lines[0]["capacity"]["bits_per_second"].number / 8;

    const int exporterPort = FreeLoopbackPort();
    const int prometheusPort = FreeLoopbackPort();
    ASSERT_GT(exporterPort, 0);
    ASSERT_GT(prometheusPort, 0);
    const std::string config = folder.Path() + "/prometheus.yml";
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 1s\n"
                             "scrape_configs:\n"
                             "  - job_name: ostrel\n"
                             "    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << exporterPort << "']\n";

    const std::string exporterLog = folder.Path() + "/node_exporter.log";
    const std::string prometheusLog = folder.Path() + "/prometheus.log";
    CChildProcess exporter;
    CChildProcess prometheus;
    ASSERT_TRUE(StartLogged(&exporter,
                            {NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
                             "--collector.textfile.directory=" + textfiles,
                             "--web.listen-address=127.0.0.1:" + std::to_string(exporterPort)},
                            exporterLog));
    ASSERT_TRUE(StartLogged(&prometheus,
                            {PROMETHEUS, "--config.file=" + config,
                             "--storage.tsdb.path=" + folder.Path() + "/data",
                             "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                            prometheusLog));

    // ostrel_path_capacity_lower_bound_bytes_per_second{host="127.0.0.1"}, escaped for the
    // URL.
    const std::string query =
        "/api/v1/query?query=ostrel_path_capacity_lower_bound_bytes_per_second"
        "%7Bhost%3D%22127.0.0.1%22%7D";
    const auto started = std::chrono::steady_clock::now();
    JsonValue answer;
    std::string body;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() - started < QUERY_DEADLINE)
    {
        body = HttpGet(prometheusPort, query);
        answer = JsonValue();
        found = CJsonReader::Parse(body, &answer) && answer.kind == JsonValue::Object &&
                answer.Has("data") && !answer["data"]["result"].items.empty();
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::printf("queried for %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    ASSERT_TRUE(found) << "last answer: " << body << "\nnode_exporter:\n"
                       << ReadText(exporterLog) << "\nprometheus:\n"
                       << ReadText(prometheusLog) << "\nmetrics file:\n"
                       << ReadText(textfiles + "/ostrel.prom");
    const JsonValue& result = answer["data"]["result"];
    ASSERT_EQ(1u, result.items.size()) << body;
    const JsonValue& metric = result[0]["metric"];
    EXPECT_EQ("ostrel", metric["job"].text);
    EXPECT_EQ("ipv4", metric["family"].text);
    EXPECT_EQ("127.0.0.1", metric["address"].text);
    // The value comes as a string, in the shortest form that reads back as the same double.
    EXPECT_DOUBLE_EQ(capacityBytes, std::strtod(result[0]["value"][1].text.c_str(), nullptr))
        << body;

    // Prometheus shuts down in order on SIGTERM (its storage is closed); node_exporter just
    // dies of it.
    EXPECT_EQ(0, prometheus.Stop(SIGTERM, SERVER_STOP_TIMEOUT_MS).exitCode);
    exporter.Stop(SIGTERM, SERVER_STOP_TIMEOUT_MS);
}

// A metrics file of each mode, with a sample in each family of rates that the path gives it,
// passes promtool's checks and its linter without a word.
struct PromtoolCase
{
    const char* name;
    std::vector<std::string> options;
    bool slowLink;          // the host behind a slow link, else 127.0.0.1
    const char* rateFamily; // a family that must have a sample, so the linter sees it
};

using case_printing::operator<<;

class CliPromtool : public SilentHostTest, public ::testing::WithParamInterface<PromtoolCase>
{
};

TEST_P(CliPromtool, MetricsFileHasNoFinding)
{
    const PromtoolCase& c = GetParam();
    if (!PromtoolSkipReason().empty())
        GTEST_SKIP() << PromtoolSkipReason();
    CScratchDir folder;
    ASSERT_TRUE(folder.Ok());
    const std::string metrics = folder.Path() + "/ostrel.prom";
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--openmetrics", metrics});
    CChildProcess host;
    CliRun run;
    if (c.slowLink)
    {
        // Outlives the measurement; ends by itself if this test is killed.
        std::string ready;
        ASSERT_TRUE(host.Start(m_host->Command(ProbeCommand({"slow-echo", "400", "120"}))) &&
                    host.ReadLine(HOST_START_TIMEOUT_MS, &ready) && ready == "ready")
            << "the slow echo host did not start: " << ready;
        arguments.push_back(HOST);
        run = RunCliInProber(arguments);
    }
    else
    {
        arguments.push_back("127.0.0.1");
        run = RunSplit(RunHere, CliCommand(arguments));
    }
    SCOPED_TRACE(Describe(run));
    const std::string text = ReadText(metrics);
    const Exposition exposition = ParseExposition(text);
    EXPECT_EQ("", exposition.faults) << text;
    EXPECT_EQ(1u, exposition.Find(c.rateFamily).size()) << text;
    ExpectPromtoolAccepts(metrics);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CliPromtool,
    ::testing::Values(PromtoolCase{"PlainLoopback",
                                   {"-n", "1"},
                                   false,
                                   "ostrel_path_capacity_lower_bound_bytes_per_second"},
                      PromtoolCase{"CapacityLoopback",
                                   {"--capacity", "--max-time", "1"},
                                   false,
                                   "ostrel_path_capacity_lower_bound_bytes_per_second"},
                      PromtoolCase{"PlainSlowLink",
                                   {"-n", "3", "--no-capacity"},
                                   true,
                                   "ostrel_available_bandwidth_bytes_per_second"}),
    CaseName<PromtoolCase>);
} // namespace
