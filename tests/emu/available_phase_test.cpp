// ostrel-cli --available through the emulated link of 10 Mbit/s each way, with the emulator's
// own cross traffic (Poisson, constant, on/off) in one direction or both: the range it prints
// holds what the cross traffic left, by the emulator's count of the cross traffic's bytes; the
// byte budget holds by the emulator's count of our bytes; SIGINT ends the phase at once.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <unistd.h>

#include "tests/emu/emu_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/json_reader.h"
#include "tests/support/text_file.h"

namespace
{
constexpr int CLI_TIMEOUT_MS = 60000;
constexpr double LINK_KBPS = 10000;
// The benchmark (docs/accuracy.md, "Available bandwidth measured by trains") found the ruler
// within this share of the link of the range in all 63 of its emulator runs (62 within half
// of it), on/off traffic included.
constexpr double TOLERANCE_SHARE = 0.1;
// The capacity run before the phase sends at most this many probes of a frame each.
constexpr double CAPACITY_RUN_BYTES = 300 * 1500;

struct CrossCase
{
    const char* name;
    double upKbps;   // meets the echo requests
    double downKbps; // meets the replies
    const char* kind;
    // The widest range that still says something here: on/off spells move what is left
    // between trains, and the range widens to where they contradicted each other.
    double widestShare;
};

std::ostream& operator<<(std::ostream& out, const CrossCase& c)
{
    return out << c.name;
}

// The range a line states, in Mbit/s; false when it states none.
bool RangeOf(const std::string& output, double* low, double* high)
{
    std::smatch match;
    if (std::regex_search(output, match,
                          std::regex("Available bandwidth \\(round trip\\): (?:unsteady: )?"
                                     "(?:between )?([0-9.]+)(?:\u2013| and )([0-9.]+) Mbit/s")))
    {
        *low = std::stod(match[1]);
        *high = std::stod(match[2]);
        return true;
    }
    if (std::regex_search(output, match,
                          std::regex("Available bandwidth \\(round trip\\): no queue built up to "
                                     "([0-9.]+) Mbit/s")))
    {
        *low = *high = std::stod(match[1]);
        return true;
    }
    return false;
}

class AvailableThroughLink : public EmulatedLinkTest
{
protected:
    bool StartLink(const CrossCase& cross)
    {
        EmulatedLinkTest::SetUp();
        if (IsSkipped())
            return false;
        LinkSettings settings;
        settings.rateUpKbps = LINK_KBPS;
        settings.rateDownKbps = LINK_KBPS;
        settings.delayMs = 2;
        settings.seconds = 120;
        settings.realtime = true; // released on time even while the machine builds
        settings.crossUpKbps = cross.upKbps;
        settings.crossDownKbps = cross.downKbps;
        settings.conditions = {"--cross-kind", cross.kind};
        m_link = std::make_unique<CEmulatedLink>(settings);
        EXPECT_TRUE(m_link->Ok()) << m_link->Error();
        return m_link->Ok();
    }

    std::vector<std::string> Cli(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> argv{OSTREL_CLI, "--available"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.push_back(FAR_ADDRESS);
        return m_link->OnProberSide(argv);
    }

    // The emulator's figures once it stops; skips when it did not keep up, as its figures
    // are then no measurement.
    std::map<std::string, long long> StopLink()
    {
        std::map<std::string, long long> stats = m_link->Stop();
        EXPECT_FALSE(stats.empty()) << "the emulator printed no stats";
        return stats;
    }

    std::unique_ptr<CEmulatedLink> m_link;
};

class AvailableCrossTraffic : public AvailableThroughLink,
                              public ::testing::WithParamInterface<CrossCase>
{
};

TEST_P(AvailableCrossTraffic, RangeHoldsWhatTheCrossTrafficLeft)
{
    const CrossCase& cross = GetParam();
    if (!StartLink(cross))
        return;
    const ProgramResult run = RunProgramToEnd(Cli({"--max-bytes", "20"}), CLI_TIMEOUT_MS);
    const std::map<std::string, long long> stats = StopLink();
    ASSERT_FALSE(stats.empty());
    if (stats.at("up_kept_up") == 0 || stats.at("down_kept_up") == 0)
        GTEST_SKIP() << "the emulator did not keep up: its figures are no measurement";
    ASSERT_TRUE(run.Succeeded()) << run.output;
    double low = 0;
    double high = 0;
    ASSERT_TRUE(RangeOf(run.output, &low, &high)) << run.output;
    // What the cross traffic took each way over the emulator's run, by its own count.
    const double seconds = stats.at("elapsed_ms") / 1000.0;
    const double upMbit = stats.at("up_cross_bytes") * 8 / seconds / 1e6;
    const double downMbit = stats.at("down_cross_bytes") * 8 / seconds / 1e6;
    const double linkMbit = LINK_KBPS / 1000;
    const double left = linkMbit - std::max(upMbit, downMbit);
    const double tolerance = TOLERANCE_SHARE * linkMbit;
    std::printf("%s: %.2f to %.2f Mbit/s, the cross traffic left %.2f\n", cross.name, low, high,
                left);
    EXPECT_LE(low, high) << run.output;
    EXPECT_LE(high - low, cross.widestShare * linkMbit) << run.output;
    EXPECT_LE(low - tolerance, left) << run.output << "cross traffic left " << left;
    EXPECT_GE(high + tolerance, left) << run.output << "cross traffic left " << left;
    EXPECT_NE(run.output.find("Echo crosses both directions"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, AvailableCrossTraffic,
                         ::testing::Values(CrossCase{"PoissonForward30", 3000, 0, "poisson", 0.3},
                                           CrossCase{"ConstantForward50", 5000, 0, "constant", 0.3},
                                           CrossCase{"OnOffForward30", 3000, 0, "onoff:20:20", 0.6},
                                           CrossCase{"PoissonReverse50", 0, 5000, "poisson", 0.3},
                                           CrossCase{"PoissonBoth50", 5000, 5000, "poisson", 0.3},
                                           CrossCase{"PoissonForward70Reverse30", 7000, 3000,
                                                     "poisson", 0.3}),
                         CaseName<CrossCase>);

// A byte budget smaller than the search needs ends it: what went out stays within the budget
// (and the capacity run before it), and the line says the budget ended it.
TEST_F(AvailableThroughLink, KeepsWithinItsByteBudget)
{
    if (!StartLink({"Idle", 0, 0, "poisson", 0}))
        return;
    const ProgramResult run = RunProgramToEnd(Cli({"--max-bytes", "1"}), CLI_TIMEOUT_MS);
    const std::map<std::string, long long> stats = StopLink();
    ASSERT_FALSE(stats.empty());
    ASSERT_TRUE(run.started && !run.timedOut) << run.output;
    EXPECT_LE(stats.at("up_bytes"), 1e6 + CAPACITY_RUN_BYTES) << run.output;
    EXPECT_GT(stats.at("up_bytes"), 0.5e6) << "the trains went out: " << run.output;
    EXPECT_NE(run.output.find("The byte budget ended the search"), std::string::npos) << run.output;
}

// The same search as JSON and metrics: the schema's available object, its range in bits a
// second, the metrics' ends in bytes, and every train's requests counted as sent.
TEST_F(AvailableThroughLink, WritesItsRangeToTheJsonAndTheMetrics)
{
    if (!StartLink({"Busy", 5000, 0, "poisson", 0}))
        return;
    char folder[] = "/tmp/ostrel-available-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string metrics = std::string(folder) + "/ostrel.prom";
    const ProgramResult run =
        RunProgramToEnd(Cli({"--json", "--openmetrics", metrics}), CLI_TIMEOUT_MS);
    const std::string written = ReadFile(metrics);
    std::remove(metrics.c_str());
    ::rmdir(folder);
    ASSERT_TRUE(run.Succeeded()) << run.output;
    JsonValue json;
    ASSERT_TRUE(CJsonReader::Parse(run.output, &json)) << run.output;
    const JsonValue& available = json["available"];
    ASSERT_EQ(available.kind, JsonValue::Object) << run.output;
    ASSERT_EQ(available["low_bits_per_second"].kind, JsonValue::Number) << run.output;
    const double low = available["low_bits_per_second"].number;
    EXPECT_GT(low, 0);
    EXPECT_LT(low, LINK_KBPS * 1000);
    EXPECT_GT(available["trains"].number, 0);

    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        written, match,
        std::regex("ostrel_round_trip_available_low_bytes_per_second\\{[^}]*\\} ([0-9.e+]+)")))
        << written;
    EXPECT_NEAR(std::stod(match[1]), low / 8, low / 8 * 1e-6) << written;
    ASSERT_TRUE(std::regex_search(written, match,
                                  std::regex("ostrel_probes_sent_total\\{[^}]*\\} ([0-9]+)")))
        << written;
    EXPECT_EQ(std::stod(match[1]), available["sent"].number + json["sent"].number) << written;
}

// SIGINT during the trains ends ostrel-cli at once with 130, however much of its budget is
// left.
TEST_F(AvailableThroughLink, EndsAtOnceOnSigint)
{
    if (!StartLink({"Busy", 5000, 0, "poisson", 0}))
        return;
    CChildProcess cli;
    ASSERT_TRUE(cli.Start(Cli({"--max-time", "60", "--max-bytes", "100"})));
    std::string line;
    ASSERT_TRUE(cli.ReadLine(CLI_TIMEOUT_MS, &line));
    ASSERT_NE(line.find("Path capacity"), std::string::npos) << line;
    // The trains have begun once the capacity line is out.
    const auto signalled = std::chrono::steady_clock::now();
    const ProgramResult stopped = cli.Stop(SIGINT, CLI_TIMEOUT_MS);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_EQ(stopped.exitCode, 130) << stopped.output;
    // A train lasts about 0.2 s here and a pause less: far below the minute it had left.
    EXPECT_LT(seconds, 5) << stopped.output;
}
} // namespace

namespace
{
// What --available refuses: options of the modes it is not, each with exit status 2 and the
// message that names the conflict, before anything is sent.
TEST(AvailableOptions, RefusesWhatItDoesNotDo)
{
    struct Case
    {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"-n", "5"}, "--available measures the capacity itself"},
        {{"--capacity"}, "--available measures the capacity itself"},
        {{"--shaping"}, "--available measures the capacity itself"},
        {{"--max-probes", "100"}, "--available measures the capacity itself"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> argv{OSTREL_CLI, "--available"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        argv.push_back(FAR_ADDRESS);
        const ProgramResult run = RunProgramToEnd(argv, CLI_TIMEOUT_MS);
        EXPECT_EQ(run.exitCode, 2) << c.arguments[0] << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos)
            << c.arguments[0] << ": " << run.output;
    }
    // And --help tells of it.
    const ProgramResult help = RunProgramToEnd({OSTREL_CLI, "--help"}, CLI_TIMEOUT_MS);
    EXPECT_NE(help.output.find("--available"), std::string::npos) << help.output;
}
} // namespace
