#include "ui/app.h"

#include "res/resource.h"
#include "ui/history.h"
#include "ui/probe_dlg.h"

CProbeApp theApp;

CProbeApp::CProbeApp() : CWinApp(nullptr) {}

BOOL CProbeApp::InitInstance()
{
    return RunOn(SystemEnvironment());
}

BOOL CProbeApp::RunOn(const ProbeEnvironment& environment)
{
    if (!AfxSocketInit(*environment.sockets))
    {
        AfxMessageBox(IDS_SOCKETS_INIT_FAILED);
        return FALSE;
    }

    // Hosting ActiveX controls and the 3-D look of controls have nothing to do here: the
    // toolkit draws its own controls.
    SetRegistryKey("Tolmir");

    CProbeDlg dlg(nullptr, environment);
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;

    // No main loop follows: the program ends, after the dialog's worker has finished.
    return FALSE;
}

void CProbeApp::OnLostDisplay()
{
    // The dialog cannot close any more; its host list is still here, and is saved as closing
    // saves it.
    SaveOpenHostHistories();
}
