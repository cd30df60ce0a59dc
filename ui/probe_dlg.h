// The main dialog: host box, probe count, status list, Start and Close, and the activity
// indicator that runs between the two host icons while a measurement is under way.
//
// The dialog owns the probe worker. The worker reports only through WM_PING_STATUS and
// WM_PING_DONE posted to the dialog's window; every handler here runs on the user-interface
// thread.
#pragma once

#include "engine/ping_thread.h"
#include "platform/mfc/afxwin.h"
#include "res/resource.h"
#include "ui/host_combo.h"

// The indicator's timer and its period.
constexpr UINT_PTR ANIMATION_TIMER_ID = 4097;
constexpr UINT ANIMATION_PERIOD_MS = 100;
// Pixels the indicator moves per tick.
constexpr int ANIMATION_STEP = 20;

class CProbeDlg : public CDialog
{
public:
    explicit CProbeDlg(CWnd* parent = nullptr);

    enum
    {
        IDD = IDD_MAIN
    };

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnCancel() override;

    // Enables or disables the host box, the count box and Start, in that order.
    void EnableControls(bool enable);

    void OnPaint();
    void OnStart();
    void OnAbout();
    void OnTimer(UINT_PTR id);
    LRESULT OnPingStatus(WPARAM wParam, LPARAM lParam);
    LRESULT OnPingDone(WPARAM wParam, LPARAM lParam);

    // Constructed first: the worker runs before the window exists and outlives the controls.
    CPingThread m_worker;
    CHostCombo m_combo;
    CSpinButtonCtrl m_spin;
    CListCtrl m_list;
    CImageList m_imageList;
    HICON m_hIcon;

    // The indicator, in client pixels: the ends of its track, the strip repainted per tick,
    // whether it shows, the x of the square's centre and its step per tick.
    CPoint m_ptRight;
    CPoint m_ptLeft;
    CRect m_rcTrack;
    int m_bAnimating = 0;
    int m_nPos = 0;
    int m_nStep = 0;

    DECLARE_MESSAGE_MAP()
};
