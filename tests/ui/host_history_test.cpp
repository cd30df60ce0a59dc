// The host list kept in the profile: loaded when the dialog opens, saved when it closes.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/textctrl.h>

#include "tests/ui/ui_harness.h"
#include "ui/app.h"

namespace
{
namespace fs = std::filesystem;

// Each test gets a configuration folder of its own, as a fresh user would.
class HostHistory : public FreshProfileTest
{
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
    const char* stored;
    std::vector<std::string> shown;
    const char* savedAfter; // the whole file after Close
};

void PrintTo(const StoredCase& c, std::ostream* os)
{
    *os << c.name;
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
    {"a_missing_value_below_the_last_loads_empty",
     "[MRU]\nEntries=3\nHost\\#0=b\nHost\\#2=c\n",
     {"", "b", "c"},
     "[MRU]\nEntries=3\nHost\\#0=\nHost\\#2=c\nHost\\#1=b\n"},
    {"negative_count_loads_nothing",
     "[MRU]\nEntries=-1\nHost\\#0=x\n",
     {},
     "[MRU]\nEntries=0\nHost\\#0=x\n"},
    {"huge_count_loads_what_is_there",
     "[MRU]\nEntries=2147483647\nHost\\#0=y\nHost\\#1=x\n",
     {"x", "y"},
     "[MRU]\nEntries=2\nHost\\#0=x\nHost\\#1=y\n"},
    {"count_that_is_no_number_loads_nothing",
     "[MRU]\nEntries=abc\nHost\\#0=x\n",
     {},
     "[MRU]\nEntries=0\nHost\\#0=x\n"},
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
                         [](const testing::TestParamInfo<StoredCase>& info)
                         { return std::string(info.param.name); });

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
    WriteFile(saved);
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
    EXPECT_EQ(FileText(), saved);
    for (const auto& entry : fs::directory_iterator(fs::path(File()).parent_path()))
        EXPECT_EQ(entry.path(), fs::path(File())) << "no temporary file is left behind";
}
