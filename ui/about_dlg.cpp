#include "ui/about_dlg.h"

#include "ui/theme.h"

CAboutDlg::CAboutDlg() : CDialog(IDD) {}

void CAboutDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
}

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    KeepDialogIconsReadable(*this, IDD);
    return TRUE;
}
