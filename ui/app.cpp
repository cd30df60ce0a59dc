#include "ui/app.h"

#include <cstdio>

#include "res/resource.h"
#include "res/version.h"
#include "ui/history.h"
#include "ui/probe_dlg.h"

CProbeApp theApp;

namespace
{
// %s: the program's name.
const char* const USAGE_TEXT =
    "usage: %s [HOST]\n"
    "Estimates the available bandwidth of the network path to a host, in a dialog.\n"
    "HOST, a name or an address, is put into the host box; Start measures it.\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "The same measurement in a terminal or a script: ostrel-cli (ostrel-cli --help).\n";

// The program's name, as the executable is called.
const char* ProgramName()
{
    const CWinApp* app = AfxGetApp();
    return app && app->m_pszAppName ? app->m_pszAppName : "Ostrel";
}

bool IsOption(const std::string& argument)
{
    return argument.size() > 1 && argument[0] == '-';
}

// The main dialog with the host from the command line in its host box, as if typed, not
// measured.
class CStartDlg : public CProbeDlg
{
public:
    CStartDlg(const ProbeEnvironment& environment, const CString& host)
        : CProbeDlg(nullptr, environment), m_strHost(host)
    {
    }

protected:
    BOOL OnInitDialog() override
    {
        const BOOL result = CProbeDlg::OnInitDialog();
        if (!m_strHost.IsEmpty())
            m_combo.SetWindowText(m_strHost);
        return result;
    }

private:
    CString m_strHost;
};
} // namespace

CProbeApp::CProbeApp() : CWinApp(nullptr)
{
    m_pszAppId = OSTREL_APP_ID;
}

int CProbeApp::ProcessCommandLine(const std::vector<std::string>& arguments)
{
    m_strStartHost.Empty();
    bool optionsEnded = false;
    for (const std::string& argument : arguments)
    {
        if (!optionsEnded && argument == "--")
            optionsEnded = true;
        else if (!optionsEnded && (argument == "-h" || argument == "--help"))
        {
            std::printf(USAGE_TEXT, ProgramName());
            return 0;
        }
        else if (!optionsEnded && argument == "--version")
        {
            std::printf("%s %s\n", ProgramName(), OSTREL_VERSION_TEXT);
            return 0;
        }
        else if (!optionsEnded && IsOption(argument))
            return RefuseUsage("unknown option '" + argument + "'");
        else if (!m_strStartHost.IsEmpty())
            return RefuseUsage("one host at most, not '" + std::string(m_strStartHost.str()) +
                               "' and '" + argument + "'");
        else
            m_strStartHost = argument.c_str();
    }
    return CONTINUE_STARTING;
}

int CProbeApp::RefuseUsage(const std::string& problem) const
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", ProgramName(), problem.c_str(),
                 ProgramName());
    return EXIT_USAGE;
}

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

    CStartDlg dlg(environment, m_strStartHost);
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
