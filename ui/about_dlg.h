// The About box: the program's icon and the author credit.
#pragma once

#include "platform/mfc/afxwin.h"
#include "res/resource.h"

class CAboutDlg : public CDialog
{
public:
    CAboutDlg();

    enum
    {
        IDD = IDD_ABOUTBOX
    };

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    // Each way of closing the box (OK, Enter, Esc, the close box) ends here.
    void OnOK() override;
    void OnCancel() override;
};
