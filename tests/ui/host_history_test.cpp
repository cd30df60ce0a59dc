// The host list kept in the profile: loaded when the dialog opens, saved when it closes.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include "platform/non_copyable.h"
#include "tests/support/scripted_network.h"
#include "tests/support/wait.h"
#include "tests/support/case_name.h"
#include "tests/ui/ui_harness.h"
#include "ui/app.h"

namespace
{
namespace fs = std::filesystem;

// Each test gets a configuration folder of its own, as a fresh user would.
class HostHistory : public FreshProfileTest
{
protected:
    // The file of Ostrel itself, started as a program, rather than the tests' own.
    std::string ProgramFile() const
    {
        return (fs::path(m_home) / "Tolmir" / "Ostrel.conf").string();
    }
    static std::string ReadText(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void WriteProgramFile(const std::string& text) const
    {
        fs::create_directories(fs::path(ProgramFile()).parent_path());
        std::ofstream(ProgramFile(), std::ios::binary) << text;
    }
    std::vector<std::string> FolderEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(ProgramFile()).parent_path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Opens the dialog, reads its host list and closes it with the Close button.
std::vector<std::string> OpenAndClose(std::vector<std::string>* entries = nullptr)
{
    std::vector<std::string> shown;
    CProbeDlgView dlg;
    const INT_PTR result = RunModal(dlg,
                                    [&]
                                    {
                                        shown = dlg.HostEntries();
                                        dlg.Press(IDCANCEL);
                                    });
    EXPECT_EQ(result, IDCANCEL);
    if (entries)
        *entries = shown;
    return shown;
}

struct StoredCase
{
    const char* name;
    std::string stored;
    std::vector<std::string> shown;
    const char* savedAfter; // the whole file after Close
};

void PrintTo(const StoredCase& c, std::ostream* os)
{
    *os << c.name;
}

// text (ASCII and Latin-1 only) as UTF-16 with its byte order mark.
std::string Utf16(const std::string& text, bool bigEndian)
{
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : text)
    {
        const char low = c;
        const char high = '\0';
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

// The profile file escapes the '#' of the value names ("Host\#0"); a file written by hand
// without the escape reads the same.
const StoredCase g_storedCases[] = {
    {"sorted_on_load_and_saved_in_list_order",
     "[MRU]\nEntries=2\nHost\\#0=zeta\nHost\\#1=alpha\n",
     {"alpha", "zeta"},
     "[MRU]\nEntries=2\nHost\\#0=alpha\nHost\\#1=zeta\n"},
    {"names_written_by_hand_without_the_escape_load",
     "[MRU]\nEntries=2\nHost#0=zeta\nHost#1=alpha\n",
     {"alpha", "zeta"},
     "[MRU]\nEntries=2\nHost\\#0=alpha\nHost\\#1=zeta\n"},
    {"a_name_stored_twice_shows_and_saves_twice",
     "[MRU]\nEntries=2\nHost\\#0=same\nHost\\#1=same\n",
     {"same", "same"},
     "[MRU]\nEntries=2\nHost\\#0=same\nHost\\#1=same\n"},
    {"values_past_the_count_stay_unread_and_stay",
     "[MRU]\nEntries=1\nHost\\#0=kept\nHost\\#1=left\nHost\\#2=over\n",
     {"kept"},
     "[MRU]\nEntries=1\nHost\\#0=kept\nHost\\#1=left\nHost\\#2=over\n"},
    // A gap loads nothing; the value past the new count stays, as any left from a longer list.
    {"a_missing_value_below_the_last_is_no_entry",
     "[MRU]\nEntries=3\nHost\\#0=b\nHost\\#2=c\n",
     {"b", "c"},
     "[MRU]\nEntries=2\nHost\\#0=b\nHost\\#2=c\nHost\\#1=c\n"},
    {"negative_count_loads_every_host",
     "[MRU]\nEntries=-1\nHost\\#0=x\n",
     {"x"},
     "[MRU]\nEntries=1\nHost\\#0=x\n"},
    {"huge_count_loads_what_is_there",
     "[MRU]\nEntries=2147483647\nHost\\#0=y\nHost\\#1=x\n",
     {"x", "y"},
     "[MRU]\nEntries=2\nHost\\#0=x\nHost\\#1=y\n"},
    {"count_that_is_no_number_loads_every_host",
     "[MRU]\nEntries=abc\nHost\\#0=x\n",
     {"x"},
     "[MRU]\nEntries=1\nHost\\#0=x\n"},
    // Text that is not UTF-8 shows as Latin-1 and is saved as its own bytes; the other hosts
    // are still read as UTF-8.
    {"one_invalid_byte_spoils_no_other_host",
     "[MRU]\nEntries=2\nHost\\#0=b\xc3\xbc\x63her\nHost\\#1=m\xfc.example\n",
     {"b\xc3\xbc\x63her", "m\xc3\xbc.example"},
     "[MRU]\nEntries=2\nHost\\#0=b\xc3\xbc\x63her\nHost\\#1=m\xfc.example\n"},
    // Files from other editors: the hosts show, and the file is written back as UTF-8 with
    // line feeds.
    {"utf16_little_endian_with_byte_order_mark",
     Utf16("[MRU]\r\nEntries=2\r\nHost\\#0=zeta\r\nHost\\#1=caf\xe9\r\n", false),
     {"caf\xc3\xa9", "zeta"},
     "[MRU]\nEntries=2\nHost\\#0=caf\xc3\xa9\nHost\\#1=zeta\n"},
    {"utf16_big_endian_with_byte_order_mark",
     Utf16("[MRU]\nEntries=2\nHost#0=zeta\nHost#1=alpha\n", true),
     {"alpha", "zeta"},
     "[MRU]\nEntries=2\nHost\\#0=alpha\nHost\\#1=zeta\n"},
    {"utf8_byte_order_mark_before_the_section",
     "\xEF\xBB\xBF[MRU]\nEntries=1\nHost\\#0=alpha\n",
     {"alpha"},
     "[MRU]\nEntries=1\nHost\\#0=alpha\n"},
    {"carriage_returns_alone_end_lines",
     "[MRU]\rEntries=2\rHost\\#0=zeta\rHost\\#1=alpha\r",
     {"alpha", "zeta"},
     "[MRU]\nEntries=2\nHost\\#0=alpha\nHost\\#1=zeta\n"},
    {"carriage_return_line_feed_ends_lines",
     "[MRU]\r\nEntries=2\r\nHost\\#0=zeta\r\nHost\\#1=alpha\r\n",
     {"alpha", "zeta"},
     "[MRU]\nEntries=2\nHost\\#0=alpha\nHost\\#1=zeta\n"},
    {"an_unclosed_section_name_opens_the_section",
     "[MRU\nEntries=2\nHost\\#0=zeta\nHost\\#1=alpha\n",
     {"alpha", "zeta"},
     "[MRU]\nEntries=2\nHost\\#0=alpha\nHost\\#1=zeta\n"},
    // Lines that are neither sections, values nor comments are the user's: they stay, in place.
    {"lines_of_free_text_stay_where_they_are",
     "my hosts, kept by hand\n[MRU] ; the list\nwork ones first\n=oops\nEntries=2\n"
     "Host\\#0=zeta\nHost\\#1=alpha\nno equals sign\n[Other]\nfree text\n",
     {"alpha", "zeta"},
     "my hosts, kept by hand\n[MRU] ; the list\nwork ones first\n=oops\nEntries=2\n"
     "Host\\#0=alpha\nHost\\#1=zeta\nno equals sign\n[Other]\nfree text\n"},
    {"names_with_odd_characters_round_trip",
     "[MRU]\nEntries=2\nHost\\#0=h$HOME.example\nHost\\#1=caf\xc3\xa9.example\n",
     {"caf\xc3\xa9.example", "h$HOME.example"},
     "[MRU]\nEntries=2\nHost\\#0=caf\xc3\xa9.example\nHost\\#1=h$HOME.example\n"},
};

class StoredHistory : public HostHistory, public testing::WithParamInterface<StoredCase>
{
};
} // namespace

TEST_P(StoredHistory, LoadsIntoTheListAndSavesOnClose)
{
    const StoredCase& c = GetParam();
    WriteFile(c.stored);
    EXPECT_EQ(OpenAndClose(), c.shown);
    EXPECT_EQ(FileText(), c.savedAfter);
}

INSTANTIATE_TEST_SUITE_P(Files, StoredHistory, testing::ValuesIn(g_storedCases),
                         CaseName<StoredCase>);

TEST_F(HostHistory, FirstStartIsEmptyAndAResolvedHostIsSavedOnClose)
{
    if (!CanOpenIcmpSocket())
        GTEST_SKIP() << "measuring 127.0.0.1 needs an ICMP socket, raw or datagram";
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 EXPECT_TRUE(dlg.HostEntries().empty());
                 dlg.Control<wxTextCtrl>(IDC_RETRIES)->SetValue("1");
                 dlg.Control<wxComboBox>(IDC_HOSTS)->SetValue("127.0.0.1");
                 dlg.Press(IDC_START);
                 ASSERT_TRUE(WaitFor([&] { return dlg.Control<wxButton>(IDC_START)->IsEnabled(); },
                                     std::chrono::seconds(30)));
                 dlg.Press(IDCANCEL);
             });
    EXPECT_EQ(FileText(), "[MRU]\nEntries=1\nHost\\#0=127.0.0.1\n");
    EXPECT_EQ(OpenAndClose(), std::vector<std::string>{"127.0.0.1"}) << "and it comes back";
}

// The host joins the list once its run has resolved it, not only when the run ends: a
// measurement closed while its first run still waits for replies keeps the host it resolved.
TEST_F(HostHistory, AHostClosedWhileItsFirstRunWaitsIsSaved)
{
    // The first reply wait holds until the dialog is closed.
    CScriptedNetwork net;
    std::atomic<bool> waiting{false};
    std::atomic<bool> closed{false};
    net.onSelect = [&]
    {
        waiting = true;
        PollUntil([&] { return closed.load(); }, std::chrono::seconds(20));
    };
    {
        CProbeDlgView dlg(net.Environment());
        RunModal(dlg,
                 [&]
                 {
                     dlg.StartMeasuring("resolved.test", "5");
                     ASSERT_TRUE(WaitFor([&] { return waiting && dlg.List()->GetItemCount() > 0; }))
                         << "the run never started its first probe";
                     dlg.Press(IDCANCEL);
                 });
        closed = true;
    }
    EXPECT_EQ(FileText(), "[MRU]\nEntries=1\nHost\\#0=resolved.test\n");
}

TEST_F(HostHistory, MissingFoldersAreCreated)
{
    UseConfigHome((fs::path(m_home) / "not" / "there" / "yet").string());
    ASSERT_FALSE(fs::exists(m_home));
    OpenAndClose();
    EXPECT_EQ(FileText(), "[MRU]\nEntries=0\n");
}

TEST_F(HostHistory, ProgramKilledWhileRunningLeavesTheSavedFileIntact)
{
    const std::string saved = "[MRU]\nEntries=2\nHost#0=alpha\nHost#1=zeta\n";
    WriteProgramFile(saved);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        setenv("XDG_CONFIG_HOME", m_home.c_str(), 1);
        execl(OSTREL_BINARY, OSTREL_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    // The program is running once its window is on the screen.
    const std::string search = "timeout 20 xdotool search --sync --onlyvisible --pid " +
                               std::to_string(child) + " >/dev/null 2>&1";
    const int found = std::system(search.c_str());
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(found, 0) << "the program's window never showed";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(ReadText(ProgramFile()), saved);
    for (const auto& entry : fs::directory_iterator(fs::path(ProgramFile()).parent_path()))
        EXPECT_EQ(entry.path(), fs::path(ProgramFile())) << "no temporary file is left behind";
}

namespace
{
// Ostrel itself, started as a user starts it, on the test's configuration folder: its
// standard error goes to a file, and it is closed through its window.
class RunningProgram : private CNonCopyable
{
public:
    RunningProgram(const std::string& configHome, const std::string& binary = OSTREL_BINARY)
        : m_errorsPath(configHome + "/stderr.txt")
    {
        fs::create_directories(configHome);
        m_pid = fork();
        if (m_pid == 0)
        {
            setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
            FILE* errors = std::fopen(m_errorsPath.c_str(), "w");
            if (errors)
                dup2(fileno(errors), STDERR_FILENO);
            execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~RunningProgram()
    {
        if (m_pid > 0 && !m_exited)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    // Whether the program's window showed within the limit; it gets the keyboard focus.
    bool WaitForWindow(int seconds = 20)
    {
        const std::string search = "timeout " + std::to_string(seconds) +
                                   " xdotool search --sync --onlyvisible --pid " +
                                   std::to_string(m_pid) + " 2>/dev/null";
        FILE* output = popen(search.c_str(), "r");
        if (output == nullptr)
            return false;
        unsigned long window = 0;
        const bool found = std::fscanf(output, "%lu", &window) == 1;
        pclose(output);
        m_window = window;
        if (!found)
            return false;
        const std::string activate =
            "xdotool windowactivate --sync " + std::to_string(m_window) + " >/dev/null 2>&1";
        return std::system(activate.c_str()) == 0;
    }
    void PressEscape() { std::system("xdotool key Escape"); }
    // Waits for a window of the program besides its dialog (a message box) and closes it with
    // Esc; whether one showed within the limit.
    bool DismissMessageBox(int seconds = 20)
    {
        unsigned long box = 0;
        const bool shown = PollUntil(
            [&]
            {
                const std::string search =
                    "xdotool search --onlyvisible --pid " + std::to_string(m_pid) + " 2>/dev/null";
                FILE* output = popen(search.c_str(), "r");
                if (output == nullptr)
                    return false;
                for (unsigned long window = 0; std::fscanf(output, "%lu", &window) == 1;)
                    if (window != m_window)
                        box = window;
                pclose(output);
                return box != 0;
            },
            std::chrono::seconds(seconds), std::chrono::milliseconds(50));
        if (!shown)
            return false;
        // The key goes to the focused window: GTK ignores keys sent to a window directly.
        const std::string close = "xdotool windowactivate --sync " + std::to_string(box) +
                                  " >/dev/null 2>&1 && xdotool key Escape";
        return std::system(close.c_str()) == 0;
    }
    // What the title bar's close box asks of the window manager.
    void PressCloseBox() { ASSERT_TRUE(RequestCloseOfXWindow(m_window)); }
    // The exit status once the program has ended, or -1 if it had not within the limit (it
    // is killed then).
    int WaitForExit(int seconds = 20)
    {
        int status = 0;
        if (!PollUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                       std::chrono::seconds(seconds), std::chrono::milliseconds(50)))
            return -1;
        m_exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Errors() const
    {
        std::ifstream in(m_errorsPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    pid_t Pid() const { return m_pid; }

private:
    std::string m_errorsPath;
    pid_t m_pid = -1;
    unsigned long m_window = 0;
    bool m_exited = false;
};

// Histories that Ostrel itself opens and closes: the file is written, the program started
// and closed with Esc, and the file it leaves tells what its list held.
class ProgramHistory : public HostHistory
{
protected:
    // Starts the program, closes it with Esc once its window shows and expects a clean end.
    void OpenAndEscape()
    {
        RunningProgram program(m_home);
        ASSERT_TRUE(program.WaitForWindow()) << "the window never showed";
        program.PressEscape();
        EXPECT_EQ(program.WaitForExit(), 0) << program.Errors();
        EXPECT_EQ(program.Errors().find("ssert"), std::string::npos) << program.Errors();
    }
};

struct ProgramCase
{
    const char* name;
    std::string stored;
    std::string savedAfter;
};

void PrintTo(const ProgramCase& c, std::ostream* os)
{
    *os << c.name;
}

const ProgramCase g_programCases[] = {
    {"count_below_zero_loads_every_host", "[MRU]\nEntries=-1\nHost\\#0=c\nHost\\#2=a\nHost\\#1=b\n",
     "[MRU]\nEntries=3\nHost\\#0=a\nHost\\#2=c\nHost\\#1=b\n"},
    {"count_of_letters_loads_every_host", "[MRU]\nEntries=abc\nHost#0=c\nHost#1=b\nHost#2=a\n",
     "[MRU]\nEntries=3\nHost\\#0=a\nHost\\#1=b\nHost\\#2=c\n"},
    {"count_past_any_integer_loads_every_host",
     "[MRU]\nEntries=99999999999999999999\nHost\\#0=c\nHost\\#1=b\nHost\\#2=a\n",
     "[MRU]\nEntries=3\nHost\\#0=a\nHost\\#1=b\nHost\\#2=c\n"},
    {"a_missing_count_loads_every_host", "[MRU]\nHost\\#0=b\nHost\\#1=a\n",
     "[MRU]\nHost\\#0=a\nHost\\#1=b\nEntries=2\n"},
    // Positions far apart: the load takes no longer than the values there are, and the gap
    // becomes no empty entries.
    {"huge_count_and_far_positions_open_at_once",
     "[MRU]\nEntries=2147483647\nHost\\#0=a\nHost\\#2000000000=b\n",
     "[MRU]\nEntries=2\nHost\\#0=a\nHost\\#2000000000=b\nHost\\#1=b\n"},
    {"a_gap_of_ten_thousand_writes_no_empty_lines",
     "[MRU]\nEntries=2147483647\nHost\\#0=a\nHost\\#10000=b\n",
     "[MRU]\nEntries=2\nHost\\#0=a\nHost\\#10000=b\nHost\\#1=b\n"},
    {"malformed_lines_stay_in_place",
     "=oops\n[MRU]\n=oops\n \t= also\nno equals sign\nEntries=2\nHost\\#0=b\nHost\\#1=a\n"
     "[unclosed\nvalue=1\n",
     "=oops\n[MRU]\n=oops\n \t= also\nno equals sign\nEntries=2\nHost\\#0=a\nHost\\#1=b\n"
     "[unclosed]\nvalue=1\n"},
    // One byte that is no UTF-8 spoils neither the other hosts nor itself.
    {"an_invalid_byte_keeps_every_host_as_stored",
     "[MRU]\nEntries=3\nHost\\#0=z\xc3\xbc.example\nHost\\#1=m\xfc.example\n"
     "Host\\#2=b\xc3\xbc\x63her.example\n",
     "[MRU]\nEntries=3\nHost\\#0=b\xc3\xbc\x63her.example\nHost\\#1=m\xfc.example\n"
     "Host\\#2=z\xc3\xbc.example\n"},
    {"other_sections_and_comments_stay", "; kept\n[Other]\nKey=1\n[MRU]\nEntries=1\nHost\\#0=a\n",
     "; kept\n[Other]\nKey=1\n[MRU]\nEntries=1\nHost\\#0=a\n"},
};

class StoredHistoryInTheProgram : public ProgramHistory,
                                  public testing::WithParamInterface<ProgramCase>
{
};
} // namespace

TEST_P(StoredHistoryInTheProgram, OpensAndSavesOnEsc)
{
    const ProgramCase& c = GetParam();
    WriteProgramFile(c.stored);
    OpenAndEscape();
    EXPECT_EQ(WithoutWindowSection(ReadText(ProgramFile())), c.savedAfter);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Ostrel.conf"});
}

INSTANTIATE_TEST_SUITE_P(Files, StoredHistoryInTheProgram, testing::ValuesIn(g_programCases),
                         CaseName<ProgramCase>);

TEST_F(ProgramHistory, FiftyMegabytesOfRandomBytesOpenAndStay)
{
    std::string noise(50 << 20, '\0');
    std::mt19937 random(9);
    for (char& c : noise)
        c = static_cast<char>(random());
    // No line of the noise may be taken for the section.
    const std::string stored = noise + "\n[MRU]\nEntries=1\nHost\\#0=after.noise\n";
    WriteProgramFile(stored);
    OpenAndEscape();
    const std::string saved = WithoutWindowSection(ReadText(ProgramFile()));
    const std::string tail = "[MRU]\nEntries=1\nHost\\#0=after.noise\n";
    ASSERT_GE(saved.size(), tail.size());
    EXPECT_EQ(saved.substr(saved.size() - tail.size()), tail);
}

TEST_F(ProgramHistory, TheCloseBoxSaves)
{
    WriteProgramFile("[MRU]\nEntries=2\nHost#0=zeta\nHost#1=alpha\n");
    RunningProgram program(m_home);
    ASSERT_TRUE(program.WaitForWindow());
    program.PressCloseBox();
    EXPECT_EQ(program.WaitForExit(), 0) << program.Errors();
    EXPECT_EQ(WithoutWindowSection(ReadText(ProgramFile())),
              "[MRU]\nEntries=2\nHost\\#0=alpha\nHost\\#1=zeta\n");
}

TEST_F(ProgramHistory, ARenamedCopyKeepsAFileOfItsOwnName)
{
    const fs::path copy = fs::path(m_home) / "bin" / "Renamed";
    fs::create_directories(copy.parent_path());
    fs::copy_file(OSTREL_BINARY, copy);
    const std::string ostrels = "[MRU]\nEntries=1\nHost#0=ostrels.example\n";
    WriteProgramFile(ostrels);
    const fs::path own = fs::path(m_home) / "Tolmir" / "Renamed.conf";
    std::ofstream(own) << "[MRU]\nEntries=2\nHost#0=zeta\nHost#1=alpha\n";
    {
        RunningProgram program(m_home, copy.string());
        ASSERT_TRUE(program.WaitForWindow());
        program.PressEscape();
        EXPECT_EQ(program.WaitForExit(), 0) << program.Errors();
    }
    EXPECT_EQ(WithoutWindowSection(ReadText(own.string())),
              "[MRU]\nEntries=2\nHost\\#0=alpha\nHost\\#1=zeta\n");
    EXPECT_EQ(ReadText(ProgramFile()), ostrels) << "the original's file is not touched";
}

// What another dialog on the same history saved while this one was open is kept.
TEST_F(ProgramHistory, HostsSavedByAnotherInstanceSinceTheLoadStay)
{
    WriteProgramFile("[MRU]\nEntries=2\nHost\\#0=alpha\nHost\\#1=zeta\n");
    RunningProgram program(m_home);
    ASSERT_TRUE(program.WaitForWindow());
    WriteProgramFile("[MRU]\nEntries=3\nHost\\#0=alpha\nHost\\#1=theirs\nHost\\#2=zeta\n");
    program.PressEscape();
    EXPECT_EQ(program.WaitForExit(), 0) << program.Errors();
    EXPECT_EQ(WithoutWindowSection(ReadText(ProgramFile())),
              "[MRU]\nEntries=3\nHost\\#0=alpha\nHost\\#1=theirs\nHost\\#2=zeta\n");
}

TEST_F(HostHistory, BothDialogsHostsAreSaved)
{
    WriteFile("[MRU]\nEntries=1\nHost\\#0=alpha\n");
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 // This dialog measured "mine" while another one saved "theirs".
                 dlg.Combo().AddString("mine");
                 WriteFile("[MRU]\nEntries=2\nHost\\#0=alpha\nHost\\#1=theirs\n");
                 dlg.Press(IDCANCEL);
             });
    EXPECT_EQ(FileText(), "[MRU]\nEntries=3\nHost\\#0=alpha\nHost\\#1=mine\nHost\\#2=theirs\n");
}

TEST_F(ProgramHistory, AFailedSaveLeavesNoFileBehindAndSaysWhy)
{
    fs::create_directories(ProgramFile());
    std::ofstream(fs::path(ProgramFile()) / "inside") << "x";
    RunningProgram program(m_home);
    ASSERT_TRUE(program.WaitForWindow());
    program.PressEscape();
    EXPECT_TRUE(program.DismissMessageBox()) << "no message box said so";
    EXPECT_EQ(program.WaitForExit(), 0) << program.Errors();
    EXPECT_NE(program.Errors().find("Ostrel.conf"), std::string::npos) << program.Errors();
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Ostrel.conf"});
}

// One close writes one new file, whole, and renames it once; it has the old file's mode.
TEST_F(ProgramHistory, OneCloseWritesTheFileOnceWithItsMode)
{
    WriteProgramFile("[MRU]\nEntries=3\nHost\\#0=a\nHost\\#1=b\nHost\\#2=c\n");
    ASSERT_EQ(chmod(ProgramFile().c_str(), 0604), 0);
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, fs::path(ProgramFile()).parent_path().c_str(),
                                IN_CREATE | IN_MOVED_TO),
              0);
    OpenAndEscape();
    int created = 0;
    int renamed = 0;
    alignas(inotify_event) char buffer[1 << 16];
    ssize_t length = 0;
    while ((length = read(watch, buffer, sizeof buffer)) > 0)
    {
        for (char* p = buffer; p < buffer + length;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            created += (event->mask & IN_CREATE) != 0;
            renamed += (event->mask & IN_MOVED_TO) != 0;
            p += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(renamed, 1);
    struct stat info
    {
    };
    ASSERT_EQ(stat(ProgramFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Ostrel.conf"});
}

namespace
{
// Whether process pid waits for a lock, as the kernel lists it ("->" marks a waiter).
bool WaitsForALock(pid_t pid)
{
    std::ifstream locks("/proc/locks");
    const std::string owner = " " + std::to_string(pid) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(owner) != std::string::npos)
            return true;
    return false;
}
} // namespace

// Two programs closing at once: each re-reads, writes and renames while holding the folder's
// lock, so the second sees what the first saved. The test takes the lock as a second program
// would, and saves a host of its own while the program waits.
TEST_F(ProgramHistory, ASaveWaitsForTheFolderLockAndKeepsWhatWasSavedMeanwhile)
{
    WriteProgramFile("[MRU]\nEntries=2\nHost\\#0=zeta\nHost\\#1=alpha\n");
    RunningProgram program(m_home);
    ASSERT_TRUE(program.WaitForWindow());
    const int folder =
        open(fs::path(ProgramFile()).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(flock(folder, LOCK_EX), 0);
    program.PressEscape();
    const bool waited = PollUntil([&] { return WaitsForALock(program.Pid()); },
                                  std::chrono::seconds(10), std::chrono::milliseconds(10));
    // Another program's save, made under the lock.
    WriteProgramFile("[MRU]\nEntries=3\nHost\\#0=alpha\nHost\\#1=theirs\nHost\\#2=zeta\n");
    flock(folder, LOCK_UN);
    close(folder);
    EXPECT_TRUE(waited) << "the save did not wait for the lock";
    EXPECT_EQ(program.WaitForExit(), 0) << program.Errors();
    EXPECT_EQ(WithoutWindowSection(ReadText(ProgramFile())),
              "[MRU]\nEntries=3\nHost\\#0=alpha\nHost\\#1=theirs\nHost\\#2=zeta\n");
}

namespace
{
class EndedHistory : public ProgramHistory, public testing::WithParamInterface<int>
{
};
} // namespace

// A session that ends (logout, shutdown, the terminal closing, Ctrl+C) ends the program with
// a signal: the history is saved as closing saves it.
TEST_P(EndedHistory, ASignalThatEndsTheProgramSavesTheHistory)
{
    WriteProgramFile("[MRU]\nEntries=2\nHost#0=zeta\nHost#1=alpha\n");
    RunningProgram program(m_home);
    ASSERT_TRUE(program.WaitForWindow());
    kill(program.Pid(), GetParam());
    EXPECT_EQ(program.WaitForExit(), 0) << program.Errors();
    EXPECT_EQ(WithoutWindowSection(ReadText(ProgramFile())),
              "[MRU]\nEntries=2\nHost\\#0=alpha\nHost\\#1=zeta\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedHistory, testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const testing::TestParamInfo<int>& info)
                         { return std::string(sigabbrev_np(info.param)); });

// The X server going away (the session's end) takes the program with it; the history is
// saved first. The program runs on an X server of the test's own, which the test stops.
TEST_F(ProgramHistory, TheDisplayGoingAwaySavesTheHistory)
{
    WriteProgramFile("[MRU]\nEntries=2\nHost#0=zeta\nHost#1=alpha\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0)
    {
        close(ready[0]);
        const std::string fd = std::to_string(ready[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    // The server writes its display number and a line feed once it takes clients.
    std::string number;
    for (char c = 0; number.size() < 16;)
    {
        const ssize_t n = read(ready[0], &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        number += c;
    }
    close(ready[0]);
    const size_t length = number.size();
    const std::string display = ":" + number;
    const std::string previous = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", display.c_str(), 1);
    {
        RunningProgram program(m_home);
        // No window manager runs there to activate the window: it is enough that it shows.
        const std::string search = "timeout 20 xdotool search --sync --onlyvisible --pid " +
                                   std::to_string(program.Pid()) + " >/dev/null 2>&1";
        const bool shown = std::system(search.c_str()) == 0;
        setenv("DISPLAY", previous.c_str(), 1);
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        ASSERT_TRUE(length > 0 && shown) << "no window on " << display;
        EXPECT_NE(program.WaitForExit(), -1) << program.Errors();
    }
    EXPECT_EQ(WithoutWindowSection(ReadText(ProgramFile())),
              "[MRU]\nEntries=2\nHost\\#0=alpha\nHost\\#1=zeta\n");
}

namespace
{
struct SpecialCase
{
    const char* name;
    // Puts something that is no ordinary history in the file's place.
    std::function<void(const std::string& path)> make;
    const char* reason; // what the program says of it
};

void PrintTo(const SpecialCase& c, std::ostream* os)
{
    *os << c.name;
}

const SpecialCase g_specialCases[] = {
    {"fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
     "not a regular file"},
    {"link_to_dev_zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
     "not a regular file"},
    // Sparse: it takes no room on the disk.
    {"file_of_a_hundred_megabytes",
     [](const std::string& path) { fs::resize_file((std::ofstream(path), path), 100 << 20); },
     "too large"},
};

class SpecialHistory : public ProgramHistory, public testing::WithParamInterface<SpecialCase>
{
};
} // namespace

// The dialog opens at once with an empty list, says why, and leaves the file as it was.
TEST_P(SpecialHistory, IsRefusedWithAReasonAndLeftAlone)
{
    const SpecialCase& c = GetParam();
    fs::create_directories(fs::path(ProgramFile()).parent_path());
    c.make(ProgramFile());
    struct stat before
    {
    };
    ASSERT_EQ(lstat(ProgramFile().c_str(), &before), 0);
    RunningProgram program(m_home);
    ASSERT_TRUE(program.WaitForWindow()) << "the window never showed";
    program.PressEscape();
    // Closing says that the history was not saved.
    EXPECT_TRUE(program.DismissMessageBox()) << "no message box said so";
    EXPECT_EQ(program.WaitForExit(), 0) << program.Errors();
    EXPECT_NE(program.Errors().find(ProgramFile() + ": "), std::string::npos) << program.Errors();
    EXPECT_NE(program.Errors().find(c.reason), std::string::npos) << program.Errors();
    struct stat after
    {
    };
    ASSERT_EQ(lstat(ProgramFile().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
}

INSTANTIATE_TEST_SUITE_P(Files, SpecialHistory, testing::ValuesIn(g_specialCases),
                         CaseName<SpecialCase>);

namespace
{
// Answers every message box with OK before it shows and keeps its text; other dialogs run.
class CMessageBoxRecorder : public wxModalDialogHook
{
public:
    CMessageBoxRecorder() { Register(); }
    ~CMessageBoxRecorder() override { Unregister(); }

    std::vector<std::string> m_messages;

protected:
    int Enter(wxDialog* dialog) override
    {
        auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
        if (box == nullptr)
            return wxID_NONE;
        m_messages.push_back(std::string(box->GetMessage().utf8_str()) + "\n" +
                             std::string(box->GetExtendedMessage().utf8_str()));
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}
};

struct UnsavedCase
{
    const char* name;
    // Puts something in the way of the save, given the file's and the folder's path.
    std::function<void(const fs::path& file)> block;
    const char* reason;
};

void PrintTo(const UnsavedCase& c, std::ostream* os)
{
    *os << c.name;
}

const UnsavedCase g_unsavedCases[] = {
    {"folder_in_the_file_place",
     [](const fs::path& file) { fs::create_directories(file / "inside"); }, "Is a directory"},
    {"fifo_in_the_file_place",
     [](const fs::path& file)
     {
         fs::create_directories(file.parent_path());
         ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
     },
     "not a regular file"},
    {"file_in_the_folder_place",
     [](const fs::path& file)
     {
         fs::create_directories(file.parent_path().parent_path());
         std::ofstream(file.parent_path()) << "x";
     },
     "Not a directory"},
};

class UnsavedHistory : public HostHistory, public testing::WithParamInterface<UnsavedCase>
{
};
} // namespace

// A history that cannot be saved is lost for good once the program ends: closing says so, and
// why, in a message box.
TEST_P(UnsavedHistory, ClosingShowsWhyTheHistoryWasNotSaved)
{
    const UnsavedCase& c = GetParam();
    c.block(File());
    CMessageBoxRecorder recorder;
    testing::internal::CaptureStderr();
    OpenAndClose();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(recorder.m_messages.size(), 1u);
    EXPECT_NE(recorder.m_messages[0].find(File()), std::string::npos) << recorder.m_messages[0];
    EXPECT_NE(recorder.m_messages[0].find(c.reason), std::string::npos) << recorder.m_messages[0];
}

INSTANTIATE_TEST_SUITE_P(Files, UnsavedHistory, testing::ValuesIn(g_unsavedCases),
                         CaseName<UnsavedCase>);

// A close that saves shows nothing.
TEST_F(HostHistory, ASavedHistoryShowsNoMessage)
{
    CMessageBoxRecorder recorder;
    OpenAndClose();
    EXPECT_TRUE(recorder.m_messages.empty());
    EXPECT_EQ(FileText(), "[MRU]\nEntries=0\n");
}

// The dialog's size is kept beside the history; a size larger than any screen (edited by hand,
// or from a larger screen) opens a window that fits the screen, and nothing complains.
TEST_F(ProgramHistory, AStoredSizeLargerThanTheScreenFitsTheScreen)
{
    for (const char* size : {"2147483647", "100000"})
    {
        WriteProgramFile(std::string("[MRU]\nEntries=0\n[Window]\nWidth=") + size +
                         "\nHeight=" + size + "\n");
        RunningProgram program(m_home);
        ASSERT_TRUE(program.WaitForWindow()) << size;
        FILE* output = popen("xdotool getactivewindow getwindowgeometry --shell; "
                             "xdotool getdisplaygeometry",
                             "r");
        ASSERT_NE(output, nullptr);
        int width = 0;
        int height = 0;
        int screenWidth = 0;
        int screenHeight = 0;
        char line[256];
        while (std::fgets(line, sizeof line, output))
        {
            std::sscanf(line, "WIDTH=%d", &width);
            std::sscanf(line, "HEIGHT=%d", &height);
            std::sscanf(line, "%d %d", &screenWidth, &screenHeight);
        }
        pclose(output);
        program.PressEscape();
        EXPECT_EQ(program.WaitForExit(), 0) << program.Errors();
        EXPECT_GT(width, 0);
        EXPECT_GT(screenWidth, 0);
        EXPECT_LE(width, screenWidth) << size;
        EXPECT_LE(height, screenHeight) << size;
        EXPECT_EQ(program.Errors(), "") << size;
    }
}
