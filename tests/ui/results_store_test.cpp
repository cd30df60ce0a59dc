// The results file on a folder of each test's own (XDG_DATA_HOME pointed there): what appends
// leave, the bound, lines that are no record, two processes appending at once, a write cut
// short, and the temporary files a rewrite leaves behind; the CSV export's cells. No display, no
// engine: the records are written by ostrel-cli's JSON writer from reports made here.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cli/measurement.h"
#include "tests/support/finished_report.h"
#include "ui/results_export.h"
#include "ui/results_store.h"

namespace
{
MeasurementReport ReportOf(const std::string& host, int kbps)
{
    return FinishedReport(
        host, std::chrono::system_clock::from_time_t(1800000000) + std::chrono::milliseconds(250),
        kbps);
}

std::string RecordOf(const std::string& host, int kbps)
{
    return MeasurementJson(ReportOf(host, kbps));
}

class ResultsFolder : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = "/tmp/ostrel-results-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        const char* previous = std::getenv("XDG_DATA_HOME");
        m_previous = previous ? previous : "";
        m_hadPrevious = previous != nullptr;
        setenv("XDG_DATA_HOME", m_folder.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_hadPrevious)
            setenv("XDG_DATA_HOME", m_previous.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        std::filesystem::remove_all(m_folder);
    }

    std::string ResultsPath() const { return m_folder + "/ostrel/results.jsonl"; }

    std::string FileText() const
    {
        std::ifstream in(ResultsPath(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void WriteFileText(const std::string& text) const
    {
        std::filesystem::create_directories(m_folder + "/ostrel");
        std::ofstream(ResultsPath(), std::ios::binary) << text;
    }

    // The figures of the records that read, oldest first.
    static std::vector<long long> FiguresOf(const CResultsStore& store)
    {
        std::vector<long long> figures;
        for (const StoredResult& result : store.Results())
            figures.push_back(result.bandwidthKbps.value_or(-1));
        return figures;
    }

    std::string m_folder;
    std::string m_previous;
    bool m_hadPrevious = false;
};

using ResultsStore = ResultsFolder;
} // namespace

TEST_F(ResultsStore, TheFileIsUnderTheDataHomeOrItsDefault)
{
    struct Case
    {
        const char* dataHome; // nullptr: unset
        std::string expected;
    };
    setenv("HOME", "/home/someone", 1);
    const Case cases[] = {
        {"/tmp/data", "/tmp/data/ostrel/results.jsonl"},
        {nullptr, "/home/someone/.local/share/ostrel/results.jsonl"},
        {"", "/home/someone/.local/share/ostrel/results.jsonl"},
        // A relative base directory is invalid and ignored.
        {"relative/data", "/home/someone/.local/share/ostrel/results.jsonl"},
    };
    for (const Case& c : cases)
    {
        if (c.dataHome)
            setenv("XDG_DATA_HOME", c.dataHome, 1);
        else
            unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(DefaultResultsPath(), c.expected) << (c.dataHome ? c.dataHome : "(unset)");
    }
}

TEST_F(ResultsStore, AppendedRecordsReadBackOneALineInOrder)
{
    CResultsStore store;
    ASSERT_EQ(store.Path(), ResultsPath());
    EXPECT_TRUE(store.Results().empty()) << "no file yet";
    std::string reason;
    ASSERT_TRUE(store.Append(RecordOf("Example.test", 812), &reason)) << reason;
    ASSERT_TRUE(store.Append(RecordOf("other.test", 0), &reason)) << reason;
    ASSERT_TRUE(store.Append(RecordOf("example.test", 955), &reason)) << reason;

    EXPECT_EQ(FileText(), RecordOf("Example.test", 812) + "\n" + RecordOf("other.test", 0) + "\n" +
                              RecordOf("example.test", 955) + "\n");
    // The host as the host box compares it: letter case aside.
    const std::vector<StoredResult> results = store.Results("EXAMPLE.test");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].host, "Example.test");
    EXPECT_EQ(results[0].bandwidthKbps, 812);
    EXPECT_EQ(results[1].bandwidthKbps, 955);
    EXPECT_EQ(results[0].address, "198.18.0.2");
    EXPECT_EQ(results[0].sent, 2);
    EXPECT_EQ(results[0].answered, 2);
    EXPECT_TRUE(results[0].finished);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(results[0].startedAt), 1800000000);
    EXPECT_EQ(results[0].startedAtText, "2027-01-15T08:00:00.250Z");
    EXPECT_FALSE(store.Results("other.test")[0].bandwidthKbps.has_value());
}

TEST_F(ResultsStore, RecordsOfRunsThatDidNotResolveOrWereCutShortReadAsWhatTheyAre)
{
    MeasurementReport notFound;
    notFound.host = "nowhere.test";
    notFound.probesPerSize = 5;
    notFound.estimated = true;
    notFound.finished = true;
    MeasurementReport stopped = ReportOf("cut.test", 0);
    stopped.estimated = false;
    stopped.finished = false;
    CResultsStore store;
    ASSERT_TRUE(store.Append(MeasurementJson(notFound)));
    ASSERT_TRUE(store.Append(MeasurementJson(stopped)));
    const std::vector<StoredResult> results = store.Results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].address, "");
    EXPECT_EQ(results[0].sent, 0);
    EXPECT_TRUE(results[0].finished);
    EXPECT_FALSE(results[1].finished);
    EXPECT_FALSE(results[1].bandwidthKbps.has_value());
}

TEST_F(ResultsStore, PastItsBoundTheOldestRecordsGo)
{
    const std::string record = RecordOf("bounded.test", 100);
    struct Case
    {
        const char* name;
        ResultsFileBounds bounds;
        size_t appends;
    };
    const Case cases[] = {
        {"ByRecords", {1u << 30, 8}, 30},
        {"ByBytes", {10 * (record.size() + 1), 1000}, 30},
        // One record larger than the bytes allowed: the newest stays, alone.
        {"ByBytesBelowOneRecord", {record.size() / 2, 1000}, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_folder + "/ostrel");
        CResultsStore store(ResultsPath(), c.bounds);
        for (size_t i = 0; i < c.appends; ++i)
        {
            ASSERT_TRUE(store.Append(RecordOf("bounded.test", 100 + static_cast<int>(i))));
            const std::vector<long long> figures = FiguresOf(store);
            ASSERT_FALSE(figures.empty());
            // The newest ones, in order, ending with the one just appended.
            for (size_t k = 0; k < figures.size(); ++k)
                ASSERT_EQ(figures[k], static_cast<long long>(100 + i - (figures.size() - 1 - k)));
            EXPECT_LE(figures.size(), c.bounds.maxRecords);
            if (figures.size() > 1)
            {
                EXPECT_LE(FileText().size(), c.bounds.maxBytes);
            }
        }
        // A trim keeps three quarters of the bound, so that the next appends do not rewrite
        // the file each time.
        const size_t kept = FiguresOf(store).size();
        if (c.bounds.maxBytes < record.size())
            EXPECT_EQ(kept, 1u);
        else
            EXPECT_GE(kept, std::min(c.bounds.maxRecords, c.bounds.maxBytes / (record.size() + 1)) *
                                3 / 4);
        EXPECT_EQ(store.Lines().size(), FiguresOf(store).size()) << "only whole records";
    }
}

TEST_F(ResultsStore, LinesThatAreNoRecordAreSkippedAndKept)
{
    const std::string good = RecordOf("kept.test", 700);
    std::string wrongType = good;
    wrongType.replace(wrongType.find("\"sent\":2"), 8, "\"sent\":\"two\"");
    std::string badTime = good;
    badTime.replace(badTime.find("T08:00:00.250Z"), 14, "T08:00:00.250");
    const std::vector<std::string> junk = {
        "not json at all",
        "{\"host\": \"kept.test\", \"mode\": \"bandwidth\"",
        "[1, 2, 3]",
        "",
        "\xff\xfe\x00garbage",
        wrongType,
        badTime,
        "{\"mode\": \"capacity\", \"host\": \"kept.test\"}",
        good.substr(0, good.size() / 2),
    };
    std::string text = good + "\n";
    for (const std::string& line : junk)
        text += line + "\n";
    // The last line cut short, as a program that died while writing it leaves it.
    text += good.substr(0, 40);
    WriteFileText(text);

    CResultsStore store;
    EXPECT_EQ(FiguresOf(store), std::vector<long long>({700}));
    ASSERT_TRUE(store.Append(RecordOf("kept.test", 701)));
    EXPECT_EQ(FiguresOf(store), std::vector<long long>({700, 701}))
        << "the cut line must not swallow the next record";
    EXPECT_EQ(FileText(), text + "\n" + RecordOf("kept.test", 701) + "\n")
        << "the lines that do not read stay as they were";
}

TEST_F(ResultsStore, TwoProcessesAppendingAtOnceLoseNoRecordAndCutNoLine)
{
    struct Case
    {
        const char* name;
        ResultsFileBounds bounds;
    };
    constexpr int APPENDS = 150;
    const Case cases[] = {
        {"Unbounded", {}},
        {"TrimmingAsTheyGo", {1u << 30, 40}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_folder + "/ostrel");
        std::vector<pid_t> children;
        for (int child = 0; child < 2; ++child)
        {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0)
            {
                CResultsStore store(ResultsPath(), c.bounds);
                const std::string host = "child" + std::to_string(child) + ".test";
                for (int i = 1; i <= APPENDS; ++i)
                {
                    if (!store.Append(RecordOf(host, i)))
                        _exit(1);
                }
                _exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children)
        {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        CResultsStore store(ResultsPath(), c.bounds);
        const std::vector<std::string> lines = store.Lines();
        EXPECT_EQ(store.Results().size(), lines.size()) << "every line is a whole record";
        bool newestKept = false;
        for (int child = 0; child < 2; ++child)
        {
            std::vector<long long> figures;
            for (const StoredResult& result :
                 store.Results("child" + std::to_string(child) + ".test"))
                figures.push_back(*result.bandwidthKbps);
            // Each child's records in the order it wrote them, none twice. Trimming, the one
            // that ended first may have had all of its records dropped by the other's later
            // appends.
            EXPECT_TRUE(std::adjacent_find(figures.begin(), figures.end(),
                                           std::greater_equal<long long>()) == figures.end());
            newestKept = newestKept || (!figures.empty() && figures.back() == APPENDS);
            if (c.bounds.maxRecords > 2 * APPENDS)
            {
                EXPECT_EQ(figures.size(), static_cast<size_t>(APPENDS));
            }
        }
        EXPECT_TRUE(newestKept) << "the last record appended is in the file";
        EXPECT_LE(lines.size(), c.bounds.maxRecords);
    }
}

TEST_F(ResultsStore, AWriteCutShortLeavesTheFileAsItWas)
{
    CResultsStore store;
    ASSERT_TRUE(store.Append(RecordOf("full.test", 1)));
    const std::string before = FileText();
    // A child whose files may grow only a little further: its append gets a short write, as
    // on a full disk.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = static_cast<rlim_t>(before.size() + 20);
        const rlimit size{limit, limit};
        setrlimit(RLIMIT_FSIZE, &size);
        std::string reason;
        const bool appended = CResultsStore().Append(RecordOf("full.test", 2), &reason);
        _exit(appended ? 1 : reason.find("writing it") != std::string::npos ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the append should fail, saying it could not write";
    EXPECT_EQ(FileText(), before);
    ASSERT_TRUE(store.Append(RecordOf("full.test", 3)));
    EXPECT_EQ(FiguresOf(store), std::vector<long long>({1, 3}));
}

TEST_F(ResultsStore, SomethingElseInTheFilesPlaceIsLeftAloneAndHoldsNothingUp)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string& path)> make;
    };
    const Case cases[] = {
        {"Fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"Folder", [](const std::string& path) { std::filesystem::create_directory(path); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_folder + "/ostrel");
        std::filesystem::create_directories(m_folder + "/ostrel");
        c.make(ResultsPath());
        CResultsStore store;
        std::string reason;
        EXPECT_FALSE(store.Append(RecordOf("odd.test", 1), &reason));
        EXPECT_FALSE(reason.empty());
        EXPECT_TRUE(store.Results().empty());
        EXPECT_FALSE(std::filesystem::is_regular_file(ResultsPath())) << "it is still there";
    }
}

TEST_F(ResultsStore, LeftoverTemporariesOfARewriteAreRemovedAndNothingElse)
{
    CResultsStore store;
    ASSERT_TRUE(store.Append(RecordOf("left.test", 5)));
    const std::filesystem::path folder = m_folder + "/ostrel";
    // What a rewrite that died before its rename leaves, and names that only look alike.
    const std::vector<std::string> leftovers = {".results.jsonl.a1B2c3", ".results.jsonl.ZZZZZZ"};
    const std::vector<std::string> others = {"results.jsonl.bak", ".results.jsonl.abc",
                                             ".other.jsonl.a1B2c3", "notes.txt"};
    for (const auto& name : leftovers)
        std::ofstream(folder / name) << "{\"half\":";
    for (const auto& name : others)
        std::ofstream(folder / name) << "mine";
    store.RemoveLeftoverTemporaries();
    for (const auto& name : leftovers)
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const auto& name : others)
        EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    EXPECT_EQ(FiguresOf(store), std::vector<long long>({5}));
}

TEST_F(ResultsStore, CleaningUpWhereNothingWasEverStoredCreatesNothing)
{
    CResultsStore().RemoveLeftoverTemporaries();
    EXPECT_FALSE(std::filesystem::exists(m_folder + "/ostrel"));
}

TEST(ResultsCsv, CellsAreQuotedAsTheyMustBeAndAHostWithoutProbesHasOneRow)
{
    struct Case
    {
        const char* host;
        const char* cell; // as the host's cell reads in the file
    };
    const Case cases[] = {
        {"plain.test", "plain.test"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        // What a spreadsheet would run as a formula stays text.
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"bad\xff"
         "byte",
         "bad\xef\xbf\xbd"
         "byte"}, // not UTF-8: U+FFFD, as in the JSON
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.host);
        MeasurementReport report;
        report.host = c.host;
        report.probesPerSize = 5;
        report.estimated = true;
        report.finished = true;
        const std::string csv = MeasurementCsv(report);
        // The header, then one row: the host's cell and the probe's cells empty.
        const std::string header = csv.substr(0, csv.find("\r\n") + 2);
        EXPECT_EQ(std::count(header.begin(), header.end(), ','), 19);
        EXPECT_EQ(csv.substr(header.size()), "1970-01-01T00:00:00.000Z," + std::string(c.cell) +
                                                 ",,,5,,,,,,,,,,,,,,,true\r\n");
    }
}
