// The application object: starts the socket layer, names the profile and runs the dialog.
#pragma once

#include "platform/mfc/afxwin.h"
#include "platform/probe_environment.h"

class CProbeApp : public CWinApp
{
public:
    CProbeApp();

    // Runs on the system's sockets and clock.
    BOOL InitInstance() override;
    // Starts the socket layer of environment and runs the dialog on it; FALSE, as no main
    // loop follows.
    BOOL RunOn(const ProbeEnvironment& environment);
    void OnLostDisplay() override;
};

extern CProbeApp theApp;
