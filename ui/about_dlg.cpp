#include "ui/about_dlg.h"

#include "ui/compositor.h"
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

void CAboutDlg::OnOK()
{
    // The main window gets the keyboard back at once, so a key pressed next is not lost.
    UnmapBeforeClosing(GetWxWindow());
    CDialog::OnOK();
}

void CAboutDlg::OnCancel()
{
    UnmapBeforeClosing(GetWxWindow());
    CDialog::OnCancel();
}
