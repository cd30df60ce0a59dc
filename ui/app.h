// The application object: starts the socket layer, names the profile and runs the dialog.
#pragma once

#include "platform/mfc/afxwin.h"

class CProbeApp : public CWinApp
{
public:
    CProbeApp();

    BOOL InitInstance() override;
    void OnLostDisplay() override;
};

extern CProbeApp theApp;
