// The profile functions: values in $XDG_CONFIG_HOME/<key>/<application>.conf.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <pwd.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/case_name.h"
#include "tests/ui/ui_harness.h"
#include "ui/app.h"

namespace
{
namespace fs = std::filesystem;

// The profile functions on a configuration folder of the test's own.
class ProfileTest : public FreshProfileTest
{
};
} // namespace

TEST_F(ProfileTest, MissingValuesGiveTheDefaultsAndNoFile)
{
    EXPECT_EQ(theApp.GetProfileInt("MRU", "Entries", 0), 0u);
    EXPECT_EQ(theApp.GetProfileInt("MRU", "Entries", 7), 7u);
    EXPECT_EQ(std::string(theApp.GetProfileString("MRU", "Host#0", "")), "");
    EXPECT_EQ(std::string(theApp.GetProfileString("MRU", "Host#0", "none")), "none");
    EXPECT_FALSE(fs::exists(m_home)) << "reading creates nothing";
}

TEST_F(ProfileTest, WrittenValuesComeBackInALaterRunExactlyAsWritten)
{
    struct Value
    {
        const char* entry;
        const char* text;
    };
    const Value values[] = {
        {"Host#0", "alpha.example"},
        {"Host#1", "$HOME/not-expanded"},
        {"Host#2", " spaced "},
        {"Host#3", "semi;colon # hash = equals"},
        {"Host#4", ""},
        {"Host#5", "h\xC3\xB6st"},
        {"Host#6", "\"quoted\" back\\slash\nnew\tline\r"},
        {"Host#7", "\xFC not UTF-8"},
    };
    ASSERT_TRUE(theApp.WriteProfileInt("MRU", "Entries", 6));
    for (const Value& value : values)
        ASSERT_TRUE(theApp.WriteProfileString("MRU", value.entry, value.text));
    ASSERT_TRUE(theApp.WriteProfileInt("Other", "Negative", -3));

    Reopen();
    EXPECT_EQ(theApp.GetProfileInt("MRU", "Entries", 0), 6u);
    EXPECT_EQ(theApp.GetProfileInt("Other", "Negative", 0), static_cast<UINT>(-3));
    for (const Value& value : values)
        EXPECT_EQ(std::string(theApp.GetProfileString("MRU", value.entry, "default")), value.text)
            << value.entry;
    // One group per section.
    EXPECT_NE(FileText().find("[MRU]"), std::string::npos) << FileText();
    EXPECT_NE(FileText().find("[Other]"), std::string::npos) << FileText();
}

TEST_F(ProfileTest, AValueThatIsNoNumberReadsAsTheDefault)
{
    ASSERT_TRUE(theApp.WriteProfileString("MRU", "Entries", "many"));
    Reopen();
    EXPECT_EQ(theApp.GetProfileInt("MRU", "Entries", 0), 0u);
    for (const char* text : {"", "5x", "99999999999999999999999"})
    {
        ASSERT_TRUE(theApp.WriteProfileString("MRU", "Entries", text));
        Reopen();
        EXPECT_EQ(theApp.GetProfileInt("MRU", "Entries", 7), 7u) << text;
    }
}

TEST_F(ProfileTest, ASavedFileKeepsItsModeAndANewOneFollowsTheUmask)
{
    const mode_t previous = umask(022);
    ASSERT_TRUE(theApp.WriteProfileInt("MRU", "Entries", 1));
    struct stat info
    {
    };
    ASSERT_EQ(stat(File().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(chmod(File().c_str(), 0600), 0);
    ASSERT_TRUE(theApp.WriteProfileInt("MRU", "Entries", 2));
    ASSERT_EQ(stat(File().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    umask(previous);
}

TEST_F(ProfileTest, AFailedWriteSaysSoAndLeavesNoFileBehind)
{
    fs::create_directories(fs::path(File()) / "a folder in the way");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(theApp.WriteProfileInt("MRU", "Entries", 1));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(File()), std::string::npos) << errors;
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(File()).parent_path()))
    {
        EXPECT_EQ(entry.path(), fs::path(File()));
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

// Several values written together make one new file, not one per value.
TEST_F(ProfileTest, ValuesWrittenTogetherAreSavedOnce)
{
    ASSERT_TRUE(theApp.WriteProfileInt("MRU", "Entries", 0));
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, fs::path(File()).parent_path().c_str(), IN_MOVED_TO), 0);
    ASSERT_TRUE(theApp.WriteProfileValues(
        "MRU", {{"Entries", "2"}, {"Host#0", "alpha"}, {"Host#1", "beta"}}));
    alignas(inotify_event) char buffer[4096];
    const ssize_t length = read(watch, buffer, sizeof buffer);
    close(watch);
    ASSERT_GT(length, 0);
    EXPECT_EQ(static_cast<size_t>(length),
              sizeof(inotify_event) + reinterpret_cast<inotify_event*>(buffer)->len)
        << "one rename";
    EXPECT_EQ(FileText(), "[MRU]\nEntries=2\nHost\\#0=alpha\nHost\\#1=beta\n");
}

TEST_F(ProfileTest, WritingCreatesTheFoldersAndReplacesTheFileWhole)
{
    ASSERT_TRUE(theApp.WriteProfileInt("MRU", "Entries", 1));
    ASSERT_TRUE(fs::is_regular_file(File()));
    struct stat before
    {
    };
    ASSERT_EQ(stat(File().c_str(), &before), 0);

    ASSERT_TRUE(theApp.WriteProfileString("MRU", "Host#0", "beta"));
    struct stat after
    {
    };
    ASSERT_EQ(stat(File().c_str(), &after), 0);
    // A new file took the old one's name, rather than the old one being rewritten in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    // Nothing but the profile is left in the folder.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(File()).parent_path()))
    {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(ProfileTest, TheFolderFollowsTheRegistryKeyAndTheFileTheApplicationName)
{
    theApp.SetRegistryKey("OtherCompany");
    ASSERT_TRUE(theApp.WriteProfileInt("MRU", "Entries", 2));
    EXPECT_TRUE(fs::exists(fs::path(m_home) / "OtherCompany" /
                           (std::string(theApp.m_pszAppName) + ".conf")));
    EXPECT_FALSE(fs::exists(File()));
}

// Folder names are bytes: a configuration folder whose name is no UTF-8 is made and used.
TEST_F(ProfileTest, AConfigHomeWhoseNameIsNoUtf8IsCreatedAndUsed)
{
    UseConfigHome(m_home + "/caf\xE9/conf\xFF");
    ASSERT_TRUE(theApp.WriteProfileInt("MRU", "Entries", 1));
    EXPECT_EQ(WholeFileText(), "[MRU]\nEntries=1\n");
}

namespace
{
struct LinkCase
{
    const char* name;
    // Links from the profile's place, each to the next, relative to the folder they are in
    // ('@' at the start stands for the test's folder); the last leads to the file.
    std::vector<std::string> links;
    bool targetExists;
};

void PrintTo(const LinkCase& c, std::ostream* os)
{
    *os << c.name;
}

class LinkedProfile : public ProfileTest, public testing::WithParamInterface<LinkCase>
{
};

const LinkCase g_linkCases[] = {
    {"absolute", {"@/dotfiles/Ostrel.conf"}, true},
    {"relative", {"../dotfiles/Ostrel.conf"}, true},
    {"through_two_links", {"../dotfiles/link", "Ostrel.conf"}, true},
    {"to_a_file_not_there_yet", {"../dotfiles/Ostrel.conf"}, false},
};
} // namespace

// A profile kept elsewhere (a dotfiles folder) through a symbolic link: saving replaces the
// file the link leads to, and the link stays.
TEST_P(LinkedProfile, SavingReplacesTheTargetAndKeepsTheLink)
{
    const LinkCase& c = GetParam();
    const fs::path dotfiles = fs::path(m_home) / "dotfiles";
    fs::create_directories(dotfiles);
    fs::create_directories(fs::path(File()).parent_path());
    const fs::path target = dotfiles / "Ostrel.conf";
    if (c.targetExists)
        std::ofstream(target) << "[MRU]\nEntries=1\nHost\\#0=alpha\n";
    fs::path from = File();
    for (std::string link : c.links)
    {
        if (link[0] == '@')
            link = m_home + link.substr(1);
        fs::create_symlink(link, from);
        from = from.parent_path() / link;
    }
    ASSERT_TRUE(theApp.WriteProfileString("MRU", "Host#1", "beta"));
    EXPECT_TRUE(fs::is_symlink(File()));
    std::ifstream in(target);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), c.targetExists ? "[MRU]\nEntries=1\nHost\\#0=alpha\nHost\\#1=beta\n"
                                         : "[MRU]\nHost\\#1=beta\n");
    // The new file was made beside the target and nothing else is left there.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dotfiles))
        files += entry.is_symlink() ? 0 : 1;
    EXPECT_EQ(files, 1);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedProfile, testing::ValuesIn(g_linkCases), CaseName<LinkCase>);

// A user with no home folder (no HOME, no entry in the user database): /tmp is no place for
// the profile (another user may have made /tmp/.config first), so it is kept in memory and
// the program says so once. The profile functions run in a child process as such a user,
// with a /tmp of its own.
TEST_F(ProfileTest, WithoutAHomeTheProfileStaysInMemory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /tmp and a user without a home need root";
    uid_t stranger = 61000;
    while (getpwuid(stranger) != nullptr)
        ++stranger;
    int errors[2];
    ASSERT_EQ(pipe(errors), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        dup2(errors[1], STDERR_FILENO);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 || setgid(stranger) != 0 ||
            setuid(stranger) != 0)
            _exit(10);
        unsetenv("HOME");
        unsetenv("XDG_CONFIG_HOME");
        theApp.SetRegistryKey("Tolmir");
        const bool written = theApp.WriteProfileInt("MRU", "Entries", 3) &&
                             theApp.WriteProfileString("MRU", "Host#0", "kept");
        theApp.RereadProfile();
        const bool kept = theApp.GetProfileInt("MRU", "Entries", 0) == 3 &&
                          std::string(theApp.GetProfileString("MRU", "Host#0")) == "kept";
        const bool tmpUntouched = !fs::exists("/tmp/.config");
        _exit((written ? 0 : 1) | (kept ? 0 : 2) | (tmpUntouched ? 0 : 4));
    }
    close(errors[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(errors[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<size_t>(n));
    close(errors[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 10) << "the child could not become a user without a home";
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "writing failed";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the values were not kept in memory";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the profile went to /tmp/.config";
    EXPECT_NE(said.find("no home"), std::string::npos) << said;
    EXPECT_EQ(said.find("no home"), said.rfind("no home")) << "said once: " << said;
}
