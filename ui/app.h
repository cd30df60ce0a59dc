// The application object: reads the command line, starts the socket layer, names the profile
// and runs the dialog.
#pragma once

#include <string>
#include <vector>

#include "platform/mfc/afxwin.h"
#include "platform/probe_environment.h"

// The exit status of a command line the program does not take.
constexpr int EXIT_USAGE = 2;

class CProbeApp : public CWinApp
{
public:
    CProbeApp();

    // --help and --version answer on the standard output and end the program (0); an unknown
    // option or a second host is said on the standard error and ends it (EXIT_USAGE); a host
    // goes into the dialog's host box, not measured yet.
    int ProcessCommandLine(const std::vector<std::string>& arguments) override;
    // Runs on the system's sockets and clock.
    BOOL InitInstance() override;
    // Starts the socket layer of environment and runs the dialog on it; FALSE, as no main
    // loop follows.
    BOOL RunOn(const ProbeEnvironment& environment);
    void OnLostDisplay() override;

    // The host the command line named, shown in the host box as the dialog opens; empty for
    // none.
    CString m_strStartHost;

private:
    int RefuseUsage(const std::string& problem) const;
};

extern CProbeApp theApp;
