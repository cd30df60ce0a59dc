// The status list's lines as they leave the window: Save as... replaces a file only once the
// new text is wholly written, refuses special files, says why a write failed, starts in the
// documents folder with a name that tells the host and the time; and a line break that reaches
// the host box or a status text never splits one line in two. Real widgets and real files.
#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include <wx/clipbrd.h>
#include <wx/combobox.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/uiaction.h>

#include "stdafx.h"
#include "tests/ui/ui_harness.h"

namespace fs = std::filesystem;

namespace
{
// Long reply lines, about 60 bytes each.
constexpr char LONG_LINE_TAIL[] = ": bytes=1500 time=1ms TTL=64";

// Takes the message box that a failed save shows, and its text.
class CExpectMessage : public wxExpectModalBase<wxMessageDialog, CExpectMessage>
{
public:
    explicit CExpectMessage(std::string* text) : m_text(text) {}

protected:
    int OnInvoked(wxMessageDialog* dlg) const override
    {
        *m_text = dlg->GetMessage().utf8_str();
        return wxID_OK;
    }

private:
    std::string* m_text;
};

// Takes the file dialog that Save as... opens, notes the folder and name it suggests, and
// cancels it.
class CExpectSaveDialog : public wxExpectModalBase<wxFileDialog, CExpectSaveDialog>
{
public:
    CExpectSaveDialog(std::string* folder, std::string* name) : m_folder(folder), m_name(name) {}

protected:
    int OnInvoked(wxFileDialog* dlg) const override
    {
        *m_folder = dlg->GetDirectory().utf8_str();
        *m_name = dlg->GetFilename().utf8_str();
        return wxID_CANCEL;
    }

private:
    std::string* m_folder;
    std::string* m_name;
};

// Saves the dialog's lines to file, as if the user chose it; returns the text of the message
// box it showed, empty if it showed none.
std::string SaveTo(CProbeDlgView& dlg, const fs::path& file)
{
    dlg.StatusList().SetFileChooser([file](wxWindow*, const wxString&, const wxString&)
                                    { return wxString::FromUTF8(file.string().c_str()); });
    std::string message;
    wxTEST_DIALOG(SendMenuCommand(dlg.List(), CStatusList::ID_SAVE_LINES),
                  CExpectMessage(&message).Optional());
    return message;
}

// Files in folder whose names are not in keep: what a save left behind.
std::vector<std::string> OtherFiles(const fs::path& folder, const std::vector<std::string>& keep)
{
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end())
            others.push_back(name);
    }
    return others;
}

// Holds RLIMIT_FSIZE at bytes for the process while it lives, with SIGXFSZ ignored, so that a
// write past that size fails with EFBIG as a full disk fails a write.
class CFileSizeLimit
{
public:
    explicit CFileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        m_ok = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~CFileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }
    bool Ok() const { return m_ok; }

private:
    rlimit m_saved{};
    void (*m_savedHandler)(int);
    bool m_ok = false;
};

// Opens fifo for reading if the program has not finished with it within a few seconds, so that a
// writer stuck on it goes on; Blocked() then tells.
class CFifoWatchdog
{
public:
    explicit CFifoWatchdog(const fs::path& fifo)
        : m_thread(
              [this, fifo]
              {
                  std::unique_lock<std::mutex> lock(m_mutex);
                  if (m_changed.wait_for(lock, std::chrono::seconds(3), [this] { return m_done; }))
                      return;
                  m_blocked = true;
                  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                  m_changed.wait(lock, [this] { return m_done; });
                  if (reader >= 0)
                      close(reader);
              })
    {
    }
    ~CFifoWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    bool Blocked() const { return m_blocked; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::atomic<bool> m_blocked{false};
    std::thread m_thread;
};

// Starts a measurement of host, which must fail at once, and waits until it has ended.
void MeasureUnresolvable(CProbeDlgView& dlg, const std::string& host)
{
    dlg.Fill(host.c_str(), "1");
    dlg.Press(IDC_START);
    ASSERT_TRUE(WaitFor(
        [&] {
            return dlg.List()->GetItemCount() > 0 && dlg.Control<wxWindow>(IDC_START)->IsEnabled();
        }));
}

class SavedLines : public FreshProfileTest
{
};
class LineBreaks : public FreshProfileTest
{
};
} // namespace

TEST_F(SavedLines, AFailedWriteLeavesTheOldFileWholeAndSaysWhy)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 PostLines(dlg, 1, 100, LONG_LINE_TAIL); // about 6 kB
                 const fs::path folder = fs::path(m_home) / "saves";
                 fs::create_directories(folder);
                 const fs::path file = folder / "lines.txt";
                 const std::string old = "what the file held before\n";
                 std::ofstream(file) << old;

                 std::string message;
                 {
                     CFileSizeLimit limit(4096);
                     ASSERT_TRUE(limit.Ok()) << "setrlimit: " << std::strerror(errno);
                     message = SaveTo(dlg, file);
                 }
                 EXPECT_EQ(ReadFile(file), old) << "the failed write took the old file with it";
                 EXPECT_NE(message.find(file.string()), std::string::npos) << message;
                 EXPECT_NE(message.find(std::strerror(EFBIG)), std::string::npos)
                     << "no reason given: " << message;
                 EXPECT_EQ(OtherFiles(folder, {"lines.txt"}), std::vector<std::string>{})
                     << "a partly written file was left behind";

                 // Without the limit the same save replaces the file.
                 EXPECT_EQ(SaveTo(dlg, file), "");
                 EXPECT_EQ(SplitLines(ReadFile(file)).size(), 100u);
             });
}

TEST_F(SavedLines, ReplacesARegularFileOrALinksTargetAndKeepsItsMode)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 PostLines(dlg, 1, 3, LONG_LINE_TAIL);
                 const std::string expected =
                     std::string(dlg.StatusList().LinesText(false).utf8_str());
                 const fs::path folder = fs::path(m_home) / "saves";
                 fs::create_directories(folder / "elsewhere");
                 struct Case
                 {
                     const char* chosen;  // in folder
                     const char* written; // the file that then holds the lines
                     const char* link;    // chosen is a link to this, or nullptr
                 };
                 const Case cases[] = {
                     {"new.txt", "new.txt", nullptr},
                     {"old.txt", "old.txt", nullptr},
                     {"link.txt", "elsewhere/target.txt", "elsewhere/target.txt"},
                     {"dangling.txt", "elsewhere/missing.txt", "elsewhere/missing.txt"},
                 };
                 std::ofstream(folder / "old.txt") << "older and longer content that must go\n\n\n";
                 fs::permissions(folder / "old.txt", fs::perms(0640));
                 std::ofstream(folder / "elsewhere" / "target.txt") << "old target\n";
                 for (const Case& c : cases)
                 {
                     SCOPED_TRACE(c.chosen);
                     if (c.link)
                         fs::create_symlink(c.link, folder / c.chosen);
                     EXPECT_EQ(SaveTo(dlg, folder / c.chosen), "");
                     EXPECT_EQ(ReadFile(folder / c.written), expected);
                     if (c.link)
                     {
                         EXPECT_TRUE(fs::is_symlink(folder / c.chosen)) << "the link was replaced";
                     }
                 }
                 EXPECT_EQ(fs::status(folder / "old.txt").permissions() & fs::perms::all,
                           fs::perms(0640));
                 struct stat info
                 {
                 };
                 ASSERT_EQ(stat((folder / "new.txt").c_str(), &info), 0);
                 const mode_t mask = umask(0);
                 umask(mask);
                 EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "a new file as the umask makes it";
                 EXPECT_EQ(OtherFiles(folder, {"new.txt", "old.txt", "link.txt", "dangling.txt",
                                               "elsewhere"}),
                           std::vector<std::string>{});
             });
}

TEST_F(SavedLines, SpecialFilesAreRefusedWithoutWaitingOnThem)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 PostLines(dlg, 1, 2, LONG_LINE_TAIL);
                 const fs::path folder = fs::path(m_home) / "special";
                 fs::create_directories(folder);
                 const fs::path fifo = folder / "fifo";
                 ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
                 {
                     CFifoWatchdog watchdog(fifo);
                     const std::string message = SaveTo(dlg, fifo);
                     EXPECT_FALSE(watchdog.Blocked()) << "Save as waited for a reader of a FIFO";
                     EXPECT_NE(message.find("not a regular file"), std::string::npos) << message;
                 }
                 EXPECT_TRUE(fs::is_fifo(fifo));

                 // A device node: a copy of /dev/null, which only root may make.
                 const fs::path device = folder / "null";
                 if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                 {
                     std::printf("skipping the device case: mknod needs root (%s)\n",
                                 std::strerror(errno));
                     return;
                 }
                 const std::string message = SaveTo(dlg, device);
                 EXPECT_NE(message.find("not a regular file"), std::string::npos) << message;
                 EXPECT_TRUE(fs::is_character_file(device)) << "the device node was replaced";
             });
}

TEST_F(SavedLines, StartsInTheDocumentsFolderWithTheHostAndTimeInTheName)
{
    const char* savedHome = std::getenv("HOME");
    const std::string restoreHome = savedHome ? savedHome : "";
    const fs::path home = fs::path(m_home) / "home";
    struct Case
    {
        const char* userDirs; // the line in user-dirs.dirs; nullptr: no such file
        bool makeFolder;
        fs::path expected;
    };
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Papers\"", true, home / "Papers"},
        {nullptr, false, home},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Gone\"", false, home},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.userDirs ? c.userDirs : "no user-dirs.dirs");
        fs::remove_all(home);
        fs::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        fs::remove(fs::path(m_home) / "user-dirs.dirs");
        if (c.userDirs)
            std::ofstream(fs::path(m_home) / "user-dirs.dirs") << "# written by a test\n"
                                                               << c.userDirs << "\n";
        if (c.makeFolder)
            fs::create_directories(c.expected);

        CProbeDlgView dlg;
        std::string folder;
        std::string name;
        const std::time_t before = std::time(nullptr);
        RunModal(dlg,
                 [&]
                 {
                     MeasureUnresolvable(dlg, "no..such:host/x");
                     wxTEST_DIALOG(SendMenuCommand(dlg.List(), CStatusList::ID_SAVE_LINES),
                                   CExpectSaveDialog(&folder, &name));
                 });
        const std::time_t after = std::time(nullptr);
        EXPECT_EQ(fs::path(folder), c.expected);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(name, match,
                                     std::regex(R"(ostrel-no\.\.such_host_x-(\d{8}-\d{4})\.txt)")))
            << name;
        std::vector<std::string> stamps;
        for (std::time_t t : {before, after})
        {
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", std::localtime(&t));
            stamps.push_back(stamp);
        }
        EXPECT_TRUE(match[1] == stamps[0] || match[1] == stamps[1]) << name;
    }
    setenv("HOME", restoreHome.c_str(), 1);
}

TEST_F(LineBreaks, APastedHostOrAStatusTextNeverSplitsALine)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 const std::string forged = "Available bandwidth is: 99999 kbit/s";
                 auto* hosts = dlg.Control<wxComboBox>(IDC_HOSTS);
                 dlg.GiveFocus(hosts);
                 ASSERT_TRUE(wxTheClipboard->Open());
                 wxTheClipboard->SetData(new wxTextDataObject(
                     wxString::FromUTF8(("no..such..host\n" + forged).c_str())));
                 wxTheClipboard->Close();
                 hosts->SelectAll();
                 wxUIActionSimulator().Char('v', wxMOD_CONTROL);
                 ASSERT_TRUE(WaitFor([&] { return hosts->GetValue().Contains("99999"); }))
                     << hosts->GetValue();
                 dlg.Control<wxTextCtrl>(IDC_RETRIES)->SetValue("1");
                 dlg.Press(IDC_START);
                 ASSERT_TRUE(WaitFor(
                     [&] {
                         return dlg.List()->GetItemCount() > 0 &&
                                dlg.Control<wxWindow>(IDC_START)->IsEnabled();
                     }));
                 EXPECT_FALSE(hosts->GetValue().Contains("\n")) << "the box kept the line break";

                 // A status text with line breaks of its own, as a system message might bring.
                 ASSERT_TRUE(PostMessage(dlg.GetSafeHwnd(), WM_PING_STATUS, ICON_ERROR,
                                         reinterpret_cast<LPARAM>(DupString(("first\r\n" + forged +
                                                                             "\vthird\xE2\x80\xA8"
                                                                             "fourth")
                                                                                .c_str()))));
                 const int lines = dlg.List()->GetItemCount() + 1;
                 ASSERT_TRUE(WaitFor([&] { return dlg.List()->GetItemCount() == lines; }));

                 SendMenuCommand(dlg.List(), CStatusList::ID_COPY_ALL_LINES);
                 const fs::path file = fs::path(m_home) / "lines.txt";
                 fs::create_directories(m_home);
                 EXPECT_EQ(SaveTo(dlg, file), "");
                 for (const std::string& text : {ClipboardText(), ReadFile(file)})
                 {
                     const std::vector<std::string> written = SplitLines(text);
                     EXPECT_EQ(written.size(), static_cast<size_t>(lines)) << text;
                     for (const std::string& line : written)
                     {
                         EXPECT_NE(line, forged) << text;
                         EXPECT_EQ(line.find_first_of("\r\v\f"), std::string::npos) << line;
                         EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos) << line;
                     }
                 }
             });
}
