// The profile functions: values in $XDG_CONFIG_HOME/<key>/<application>.conf.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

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
