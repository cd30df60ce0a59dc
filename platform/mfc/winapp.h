// The application object, its start-up, the message box and the profile functions.
//
// A program defines one global object of a CWinApp subclass and calls AfxWinMain from main.
// AfxWinMain names the application after the executable, hands it the command line, starts the
// toolkit, runs InitInstance and, if that returns TRUE, the main loop; a signal that ends the
// session closes the modal windows as their close boxes do. The profile functions keep values
// in $XDG_CONFIG_HOME/<registry key>/<application name>.conf (~/.config when the variable is
// not set), one group per section; the file is replaced whole, at once, on every write. A user
// without a home folder has the profile in memory only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/cstring.h"
#include "platform/mfc/wnd.h"
#include "platform/non_copyable.h"

class CProfileFile;

class CWinApp : private CNonCopyable
{
public:
    // appName: the application's name; nullptr takes the executable's base name.
    explicit CWinApp(const char* appName = nullptr);
    virtual ~CWinApp();

    // Called before the toolkit starts (there may be no display), with the arguments after
    // the program's name. Returns CONTINUE_STARTING, or the exit code to end with at once
    // (an answer given on the terminal, a usage error). The default takes every argument.
    virtual int ProcessCommandLine(const std::vector<std::string>& arguments);
    static constexpr int CONTINUE_STARTING = -1;
    // The program's start-up; FALSE ends it without a main loop.
    virtual BOOL InitInstance();
    // Called as the program ends; returns its exit code.
    virtual int ExitInstance();
    // The main loop, for programs whose InitInstance returns TRUE.
    virtual int Run();
    // The connection to the display is lost (the session ended) and the program ends as soon
    // as this returns: save what must not be lost, without touching any window.
    virtual void OnLostDisplay();

    // From now on the profile lives under key (the company's name).
    void SetRegistryKey(const char* key);

    UINT GetProfileInt(const char* section, const char* entry, int defaultValue);
    CString GetProfileString(const char* section, const char* entry,
                             const char* defaultValue = nullptr);
    BOOL WriteProfileInt(const char* section, const char* entry, int value);
    BOOL WriteProfileString(const char* section, const char* entry, const char* value);
    // The values that section holds, as name and text, in the order they are stored.
    std::vector<std::pair<CString, CString>> GetProfileValues(const char* section);
    // Sets every value of values (name, text) in section, keeps the section's other values,
    // and saves the profile once.
    BOOL WriteProfileValues(const char* section,
                            const std::vector<std::pair<CString, CString>>& values);
    // Forgets what the profile holds in memory: the next call reads the file again, with
    // what other programs saved since.
    void RereadProfile();
    // Between these two the write functions change the profile in memory only; the end saves
    // it once, so that values written together reach the file in one replacement. Pairs may
    // nest; the outermost end saves. From the beginning to the end the profile's folder is
    // locked against other programs' saves, so that a re-read (RereadProfile) made in
    // between sees the file that the save replaces.
    void BeginProfileWrites();
    BOOL EndProfileWrites();
    // Why the last save that failed failed: the file's path and the reason.
    CString GetProfileError() const;

    // The icon resource id in all its sizes; it stays loaded while the program runs.
    HICON LoadIcon(UINT id) const;

    CWnd* m_pMainWnd = nullptr;
    const char* m_pszAppName = nullptr;
    const char* m_pszRegistryKey = nullptr;
    // The name the desktop knows the program by, its desktop entry's name without
    // ".desktop": the window's app id under Wayland. nullptr leaves the executable's name.
    const char* m_pszAppId = nullptr;

private:
    friend void AfxWinInit(const char* executable);
    friend void AfxWinTerm();

    CProfileFile& Profile();
    std::string ProfileFolder() const;
    std::string ProfilePath() const;
    // Saves now, unless a BeginProfileWrites is open.
    BOOL SaveProfile();
    BOOL WriteProfileFile();
    // Waits for the exclusive lock on the profile's folder, which every save holds.
    void LockProfileFolder();
    void UnlockProfileFolder();

    std::string m_appName;
    std::string m_registryKey;
    std::unique_ptr<CProfileFile> m_profile;
    bool m_profileUnreadable = false;
    // No home folder: the profile lives in memory only, and no file is read or written.
    bool m_profileInMemory = false;
    std::string m_loadError;
    std::string m_saveError;
    int m_writeDepth = 0;
    int m_lockFd = -1;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();

// The program's main function: the command line, toolkit start-up, InitInstance, Run or
// ExitInstance, clean-up. Without a display it says how to run the program and returns 1.
int AfxWinMain(int argc, char** argv);
// The steps of AfxWinMain around InitInstance, for hosts that start the toolkit themselves
// (tests): the application name from the executable, and the release of what was loaded.
void AfxWinInit(const char* executable);
void AfxWinTerm();

// Whether the session is ending: the program was asked to end by a signal (SIGTERM, SIGHUP,
// SIGINT), which closes its modal windows as their close boxes do, or lost its display.
// Nobody is there to answer a question then.
bool AfxSessionEnding();

// Shows string resource promptId in an OK box captioned with the application's name.
// Returns the button pressed (IDOK).
int AfxMessageBox(UINT promptId);
// The same for a text of the program's own.
int AfxMessageBox(const char* prompt);

// The size of a maximized window on the primary screen: its work area.
constexpr int SM_CXMAXIMIZED = 61;
constexpr int SM_CYMAXIMIZED = 62;
// The metric index (one of the above); 0 for any other.
int GetSystemMetrics(int index);

class CSocketApi;
// Makes sure the process can use IPv4 sockets through sockets. FALSE if it cannot.
BOOL AfxSocketInit(CSocketApi& sockets);
