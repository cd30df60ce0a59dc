#include "ui/probe_dlg.h"

#include "engine/estimator.h"
#include "ui/about_dlg.h"
#include "ui/history.h"

BEGIN_MESSAGE_MAP(CProbeDlg, CDialog)
ON_WM_PAINT()
ON_BN_CLICKED(IDC_START, OnStart)
ON_WM_TIMER()
ON_BN_CLICKED(IDC_ABOUT, OnAbout)
ON_MESSAGE(WM_PING_STATUS, OnPingStatus)
ON_MESSAGE(WM_PING_DONE, OnPingDone)
END_MESSAGE_MAP()

CProbeDlg::CProbeDlg(CWnd* parent) : CDialog(IDD, parent)
{
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
}

void CProbeDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_RETRIES_SPIN, m_spin);
    DDX_Control(pDX, IDC_STATUS_LIST, m_list);
    DDX_Control(pDX, IDC_HOSTS, m_combo);
}

BOOL CProbeDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    LoadHostHistory(m_combo);

    m_imageList.Create(IDB_STATUS_ICONS, 16, 1, RGB(255, 0, 255));

    // GTK gives a dialog no system menu to add the About item to; the About button leads to
    // the About box.

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    // The indicator's track runs from just right of the left icon's bottom-right corner to
    // the right icon's bottom-left corner.
    CRect rect;
    GetDlgItem(IDC_ICON_LEFT)->GetWindowRect(&rect);
    ScreenToClient(&rect);
    m_ptLeft = rect.BottomRight();
    m_ptLeft.x += 5;
    GetDlgItem(IDC_ICON_RIGHT)->GetWindowRect(&rect);
    ScreenToClient(&rect);
    m_ptRight = CPoint(rect.left, rect.bottom);

    m_list.InsertColumn(0, "Status", LVCFMT_LEFT, 800, -1);
    m_list.SetImageList(&m_imageList, LVSIL_SMALL);
    m_list.GetClientRect(&rect);
    m_list.SetColumnWidth(0, rect.Width());

    // Widened by the square's half width as well: the square starts centred on the left end,
    // and a strip only as wide as the line would leave its left half behind when it moves on.
    m_rcTrack = CRect(m_ptLeft.x, m_ptLeft.y, m_ptRight.x, m_ptLeft.y);
    m_rcTrack.InflateRect(3, 3);

    m_spin.SetRange(1, 99);
    m_spin.SetPos(5);

    return TRUE;
}

void CProbeDlg::EnableControls(bool enable)
{
    GetDlgItem(IDC_HOSTS)->EnableWindow(enable);
    GetDlgItem(IDC_RETRIES)->EnableWindow(enable);
    GetDlgItem(IDC_START)->EnableWindow(enable);
}

void CProbeDlg::OnPaint()
{
    // A minimised window is not drawn under X11: the window manager shows the icon set in
    // OnInitDialog.
    CPaintDC dc(this);
    dc.MoveTo(m_ptLeft);
    dc.LineTo(m_ptRight);
    if (m_bAnimating)
    {
        CRect square(m_nPos, m_ptRight.y, m_nPos, m_ptRight.y);
        square.InflateRect(3, 3);
        CBrush red;
        red.CreateSolidBrush(RGB(255, 0, 0));
        CBrush* previous = dc.SelectObject(&red);
        dc.Rectangle(&square);
        dc.SelectObject(previous);
        red.DeleteObject();
    }
    CDialog::OnPaint();
}

void CProbeDlg::OnStart()
{
    EnableControls(false);

    // A count box that holds no whole number from 1 to 99 leaves the up-down control at its
    // last valid position, which is what counts then.
    const int count = m_spin.GetPos32();

    const int lines = m_list.GetItemCount();
    if (lines > 0)
        m_list.InsertItem(lines, "", ICON_SEPARATOR);

    CString host;
    GetDlgItem(IDC_HOSTS)->GetWindowText(host);

    g_probeCount = count;
    g_smallProbes = true;
    g_measuring = true;

    m_worker.Request(count, host, GetSafeHwnd());
    m_worker.Request(count, host, GetSafeHwnd());

    m_nPos = m_ptLeft.x;
    m_nStep = ANIMATION_STEP;
    SetTimer(ANIMATION_TIMER_ID, ANIMATION_PERIOD_MS, nullptr);
    m_bAnimating = 1;
}

void CProbeDlg::OnTimer(UINT_PTR id)
{
    m_nPos += m_nStep;
    InvalidateRect(&m_rcTrack, TRUE);
    if (m_nPos > m_ptRight.x)
    {
        m_nStep = -ANIMATION_STEP;
        m_nPos = m_ptRight.x - 5;
    }
    if (m_nPos < m_ptLeft.x)
    {
        m_nStep = ANIMATION_STEP;
        m_nPos = m_ptLeft.x + 5;
    }
    CDialog::OnTimer(id);
}

LRESULT CProbeDlg::OnPingStatus(WPARAM wParam, LPARAM lParam)
{
    char* text = reinterpret_cast<char*>(lParam);
    const int index = m_list.InsertItem(m_list.GetItemCount(), text, static_cast<int>(wParam));
    m_list.EnsureVisible(index, FALSE);
    FreeString(text);
    return 0;
}

LRESULT CProbeDlg::OnPingDone(WPARAM /*wParam*/, LPARAM lParam)
{
    // g_measuring is set between Start and the first completion: a clear flag means the
    // measurement's second run has ended.
    const bool secondCompletion = !g_measuring;
    if (secondCompletion)
    {
        EnableControls(true);
        m_bAnimating = 0;
        InvalidateRect(&m_rcTrack, TRUE);
        KillTimer(ANIMATION_TIMER_ID);
    }

    if (lParam == 1)
    {
        CString host;
        GetDlgItem(IDC_HOSTS)->GetWindowText(host);
        if (m_combo.FindStringExact(-1, host) == CB_ERR)
            m_combo.AddString(host);
        GetDlgItem(IDC_HOSTS)->SetFocus();
    }

    if (secondCompletion)
        EstimateBandwidth(GetSafeHwnd());

    g_measuring = false;
    return 0;
}

void CProbeDlg::OnCancel()
{
    // Closing ends the measurement: nothing is sent once the window is gone, and the worker
    // the destructor waits for ends within a moment.
    m_worker.Stop();
    SaveHostHistory(m_combo);
    CDialog::OnCancel();
}

void CProbeDlg::OnAbout()
{
    CAboutDlg dlgAbout;
    dlgAbout.DoModal();
}
