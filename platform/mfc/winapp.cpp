#include "platform/mfc/winapp.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/gdicmn.h>
#include <wx/filename.h>
#include <wx/iconbndl.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include "platform/mfc/profile_file.h"
#include "platform/mfc/resources.h"
#include "platform/mfc/toolkit.h"
#include "platform/winsock.h"

// Last: its macros (Bool, Status, None) would reach the headers above.
#include <X11/Xlib.h>

// GLib and GDK, which wx runs on; declared here, as wx's headers do not include theirs.
extern "C"
{
    void g_set_prgname(const char* name);
    void gdk_set_program_class(const char* programClass);
}

namespace
{
CWinApp* g_app = nullptr;

// Icons stay loaded until AfxWinTerm, as resource icons stay with their module in Win32.
std::map<UINT, std::unique_ptr<wxIconBundle>>& IconCache()
{
    static std::map<UINT, std::unique_ptr<wxIconBundle>> cache;
    return cache;
}

// The toolkit's application object. The program's work is done by CWinApp, so this one
// only keeps wx from parsing the command line, which the program does not have.
class CToolkitApp : public wxApp
{
public:
    bool OnInit() override { return true; }
};

// The user's configuration folder; empty when the user has no home folder. A folder that
// anyone may make (under /tmp) is no place for it: another user could make it first.
std::string ConfigHome()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
    {
        const passwd* user = getpwuid(getuid());
        home = user ? user->pw_dir : nullptr;
    }
    if (!home || home[0] != '/')
        return "";
    return std::string(home) + "/.config";
}

// Makes folder and the folders above it that are missing, new ones with mode. Names are
// bytes, whatever their encoding. What cannot be made shows when the file cannot be saved.
void MakeFolders(const std::string& folder, mode_t mode)
{
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1))
    {
        mkdir(folder.substr(0, slash).c_str(), mode);
        if (slash == std::string::npos)
            break;
    }
}

bool g_sessionEnding = false;

// SIGTERM (logout, shutdown), SIGHUP (the terminal closed) or SIGINT (Ctrl+C), called on the
// user-interface thread by the toolkit's event loop, outside the signal handler. The modal
// windows, innermost first, are closed as their close boxes close them: the main dialog then
// saves what closing saves, and the program ends as after Close.
void EndSessionOnSignal(int signal)
{
    // A second signal (a window that did not close, a message box) ends the program at once.
    const bool again = g_sessionEnding;
    g_sessionEnding = true;
    bool closing = false;
    for (auto* node = wxTopLevelWindows.GetLast(); node != nullptr && !again;
         node = node->GetPrevious())
    {
        auto* dialog = dynamic_cast<wxDialog*>(node->GetData());
        if (dialog != nullptr && dialog->IsModal())
        {
            dialog->Close(true);
            closing = true;
        }
    }
    if (!closing)
    {
        // No window to close: the signal ends the program as it would have.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
}

XIOErrorHandler g_displayLostHandler = nullptr;

// The connection to the X server is gone: Xlib calls this and ends the program after it (the
// toolkit's own handler, called last, says so). Nothing may use the display here; the
// application saves what it holds.
int SaveOnDisplayLost(Display* display)
{
    static bool saving = false;
    if (!saving)
    {
        saving = true;
        g_sessionEnding = true;
        if (CWinApp* app = AfxGetApp())
            app->OnLostDisplay();
    }
    if (g_displayLostHandler != nullptr)
        return g_displayLostHandler(display);
    std::_Exit(1);
}

std::string Text(const char* text)
{
    return text ? text : "";
}

// A whole number in the range of long, as wx reads one; anything else is no number.
bool ParseLong(const std::string& text, long* value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    *value = parsed;
    return true;
}
} // namespace

CWinApp::CWinApp(const char* appName)
{
    wxASSERT_MSG(g_app == nullptr, "there is one application object");
    g_app = this;
    if (appName)
    {
        m_appName = appName;
        m_pszAppName = m_appName.c_str();
    }
}

CWinApp::~CWinApp()
{
    if (g_app == this)
        g_app = nullptr;
}

int CWinApp::ProcessCommandLine(const std::vector<std::string>& /*arguments*/)
{
    return CONTINUE_STARTING;
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

void CWinApp::OnLostDisplay() {}

int CWinApp::ExitInstance()
{
    return 0;
}

int CWinApp::Run()
{
    wxTheApp->MainLoop();
    return ExitInstance();
}

void CWinApp::SetRegistryKey(const char* key)
{
    m_registryKey = key ? key : "";
    m_pszRegistryKey = m_registryKey.c_str();
    m_profile.reset();
    m_profileInMemory = false;
}

std::string CWinApp::ProfileFolder() const
{
    std::string folder = ConfigHome();
    if (folder.empty())
        return folder;
    if (!m_registryKey.empty())
        folder += "/" + m_registryKey;
    return folder;
}

std::string CWinApp::ProfilePath() const
{
    const std::string folder = ProfileFolder();
    return folder.empty() ? folder : folder + "/" + m_appName + ".conf";
}

CProfileFile& CWinApp::Profile()
{
    if (!m_profile)
    {
        m_profile = std::make_unique<CProfileFile>();
        m_profileInMemory = ProfilePath().empty();
        if (m_profileInMemory)
        {
            static bool said = false;
            if (!said)
                std::fprintf(stderr,
                             "%s: no home folder: the history is kept only while the "
                             "program runs\n",
                             m_appName.c_str());
            said = true;
            return *m_profile;
        }
        m_loadError.clear();
        m_profileUnreadable = !m_profile->Load(ProfilePath(), &m_loadError);
        if (m_profileUnreadable)
            std::fprintf(stderr, "%s: %s\n", ProfilePath().c_str(), m_loadError.c_str());
    }
    return *m_profile;
}

void CWinApp::RereadProfile()
{
    // Without a file the memory is all there is.
    if (!m_profileInMemory)
        m_profile.reset();
}

void CWinApp::BeginProfileWrites()
{
    if (m_writeDepth++ == 0)
        LockProfileFolder();
}

BOOL CWinApp::EndProfileWrites()
{
    wxCHECK_MSG(m_writeDepth > 0, FALSE, "EndProfileWrites without BeginProfileWrites");
    if (--m_writeDepth > 0)
        return TRUE;
    const BOOL saved = WriteProfileFile();
    UnlockProfileFolder();
    return saved;
}

void CWinApp::LockProfileFolder()
{
    if (m_lockFd >= 0)
        return;
    const std::string folder = ProfileFolder();
    if (folder.empty())
        return;
    MakeFolders(folder, 0700);
    m_lockFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Without the lock (a folder that cannot be made, a file system without locks) the save
    // goes on as before, and a failure of its own says why.
    if (m_lockFd < 0)
        return;
    int result = 0;
    while ((result = flock(m_lockFd, LOCK_EX)) != 0 && errno == EINTR)
        ;
    if (result != 0)
        UnlockProfileFolder();
}

void CWinApp::UnlockProfileFolder()
{
    // Closing the folder lets go of the lock.
    if (m_lockFd >= 0)
        close(m_lockFd);
    m_lockFd = -1;
}

BOOL CWinApp::SaveProfile()
{
    if (m_writeDepth > 0)
        return TRUE;
    // A single write is a save of its own, under the lock.
    LockProfileFolder();
    const BOOL saved = WriteProfileFile();
    UnlockProfileFolder();
    return saved;
}

BOOL CWinApp::WriteProfileFile()
{
    CProfileFile& profile = Profile();
    if (m_profileInMemory)
        return TRUE;
    const std::string path = ProfilePath();
    MakeFolders(ProfileFolder(), 0700);
    // Saving over a file that could not be read would lose what it holds.
    std::string error = "not saved, as it could not be read (" + m_loadError + ")";
    if (!m_profileUnreadable && profile.Save(path, &error))
        return TRUE;
    m_saveError = path + ": " + error;
    std::fprintf(stderr, "%s\n", m_saveError.c_str());
    return FALSE;
}

CString CWinApp::GetProfileError() const
{
    return CString(m_saveError);
}

UINT CWinApp::GetProfileInt(const char* section, const char* entry, int defaultValue)
{
    const std::string* text = Profile().Find(Text(section), Text(entry));
    long value = defaultValue;
    if (text == nullptr || !ParseLong(*text, &value))
        value = defaultValue;
    return static_cast<UINT>(value);
}

CString CWinApp::GetProfileString(const char* section, const char* entry, const char* defaultValue)
{
    const std::string* text = Profile().Find(Text(section), Text(entry));
    return text ? CString(*text) : CString(defaultValue);
}

BOOL CWinApp::WriteProfileInt(const char* section, const char* entry, int value)
{
    Profile().Set(Text(section), Text(entry), std::to_string(value));
    return SaveProfile();
}

BOOL CWinApp::WriteProfileString(const char* section, const char* entry, const char* value)
{
    Profile().Set(Text(section), Text(entry), Text(value));
    return SaveProfile();
}

BOOL CWinApp::WriteProfileValues(const char* section,
                                 const std::vector<std::pair<CString, CString>>& values)
{
    CProfileFile& profile = Profile();
    for (const auto& value : values)
        profile.Set(Text(section), value.first.str(), value.second.str());
    return SaveProfile();
}

std::vector<std::pair<CString, CString>> CWinApp::GetProfileValues(const char* section)
{
    std::vector<std::pair<CString, CString>> values;
    for (auto& value : Profile().Values(Text(section)))
        values.emplace_back(CString(std::move(value.first)), CString(std::move(value.second)));
    return values;
}

HICON CWinApp::LoadIcon(UINT id) const
{
    std::unique_ptr<wxIconBundle>& cached = IconCache()[id];
    if (!cached)
    {
        const IconResource* resource = AfxFindIcon(id);
        if (resource == nullptr)
            return nullptr;
        cached = std::make_unique<wxIconBundle>();
        for (size_t i = 0; i < resource->imageCount; ++i)
            cached->AddIcon(wxIcon(resource->images[i]));
    }
    return cached.get();
}

CWinApp* AfxGetApp()
{
    return g_app;
}

CWnd* AfxGetMainWnd()
{
    return g_app ? g_app->m_pMainWnd : nullptr;
}

void AfxWinInit(const char* executable)
{
    wxCHECK_RET(g_app, "no application object");
    if (g_app->m_pszAppName == nullptr)
    {
        // The executable's base name, as Win32 takes it when there is no title string.
        g_app->m_appName = wxFileName(wxString::FromUTF8(executable)).GetName().utf8_str();
        g_app->m_pszAppName = g_app->m_appName.c_str();
    }
}

void AfxWinTerm()
{
    IconCache().clear();
    if (g_app)
        g_app->m_profile.reset();
}

namespace
{
// Names the program's windows for the desktop before the toolkit opens any: the app id under
// Wayland (GTK takes the program name), and under X11 the class of WM_CLASS stays the
// executable's name, which the desktop entry's StartupWMClass names.
void NameProgramForDesktop(const CWinApp& app)
{
    if (app.m_pszAppId == nullptr)
        return;
    g_set_prgname(app.m_pszAppId);
    gdk_set_program_class(app.m_pszAppName);
}
} // namespace

int AfxWinMain(int argc, char** argv)
{
    CWinApp* app = AfxGetApp();
    if (app != nullptr)
    {
        AfxWinInit(argv[0]);
        const int answered =
            app->ProcessCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        if (answered != CWinApp::CONTINUE_STARTING)
            return answered;
        NameProgramForDesktop(*app);
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool haveDisplay = (display && display[0]) || (wayland && wayland[0]);
    bool started = false;
    if (haveDisplay)
    {
        wxApp::SetInstance(new CToolkitApp);
        started = wxEntryStart(argc, argv);
    }
    if (!started)
    {
        const char* slash = std::strrchr(argv[0], '/');
        const char* name = slash ? slash + 1 : argv[0];
        std::fprintf(stderr,
                     "%s is a desktop program and needs a display, but %s.\n"
                     "Run it from a desktop session, or on a virtual display (xvfb-run is in "
                     "the Debian package xvfb), for example:\n"
                     "  xvfb-run -a %s\n",
                     name,
                     haveDisplay ? "the display could not be opened"
                                 : "none was found (DISPLAY is not set)",
                     argv[0]);
        return 1;
    }
    // The program shows no toolkit log windows; what wx reports goes to the standard error.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxTheApp->CallOnInit();
    // The end of the session reaches the program as a signal or as the loss of the display;
    // either way what the program holds is saved first.
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        wxTheApp->SetSignalHandler(signal, EndSessionOnSignal);
    g_displayLostHandler = XSetIOErrorHandler(SaveOnDisplayLost);

    int exitCode = 0;
    if (app == nullptr)
        exitCode = 1;
    else if (!app->InitInstance())
        exitCode = app->ExitInstance();
    else
        exitCode = app->Run();

    AfxWinTerm();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return exitCode;
}

bool AfxSessionEnding()
{
    return g_sessionEnding;
}

int AfxMessageBox(UINT promptId)
{
    CString prompt;
    AfxLoadString(promptId, &prompt);
    return AfxMessageBox(prompt);
}

int AfxMessageBox(const char* prompt)
{
    CWnd* main = AfxGetMainWnd();
    const char* caption = (g_app && g_app->m_pszAppName) ? g_app->m_pszAppName : "";
    // An OK box without an icon of its own gets the exclamation mark, as in MFC.
    wxMessageDialog box(main ? main->GetWxWindow() : nullptr, ToWx(prompt), ToWx(caption),
                        wxOK | wxICON_EXCLAMATION);
    box.ShowModal();
    return IDOK;
}

int GetSystemMetrics(int index)
{
    const wxRect workArea = wxGetClientDisplayRect();
    switch (index)
    {
    case SM_CXMAXIMIZED:
        return workArea.width;
    case SM_CYMAXIMIZED:
        return workArea.height;
    default:
        return 0;
    }
}

BOOL AfxSocketInit(CSocketApi& sockets)
{
    // POSIX sockets need no start-up call; what can fail is the socket layer itself (no
    // IPv4, no descriptors left). One datagram socket, opened and closed, tells.
    const SOCKET probe = sockets.Socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET)
        return FALSE;
    sockets.CloseSocket(probe);
    return TRUE;
}
