// The main dialog: host box, probe count, status list, Start and Close, and the activity
// indicator that runs between the two host icons while a measurement is under way.
//
// The dialog owns the probe worker. The worker reports only through WM_PING_STATUS,
// WM_PING_DONE, WM_CAPACITY_DONE and WM_LOAD_DONE posted to the dialog's window; every handler
// here runs on the user-interface thread.
#pragma once

#include "engine/ping_thread.h"
#include "platform/mfc/afxwin.h"
#include "platform/probe_environment.h"
#include "res/resource.h"
#include "ui/dialog_results.h"
#include "ui/host_combo.h"
#include "ui/rate_plot.h"
#include "ui/rtt_plot.h"
#include "ui/status_list.h"
#include "ui/summary_panel.h"

// The indicator's timer and its period.
constexpr UINT_PTR ANIMATION_TIMER_ID = 4097;
constexpr UINT ANIMATION_PERIOD_MS = 100;
// Pixels the indicator moves per tick.
constexpr int ANIMATION_STEP = 20;

class CProbeDlg : public CDialog
{
public:
    // Measures over environment's sockets, and times the measurement by its clock.
    explicit CProbeDlg(CWnd* parent = nullptr,
                       const ProbeEnvironment& environment = SystemEnvironment());

    enum
    {
        IDD = IDD_MAIN
    };

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnCancel() override;

    // Enables or disables the host box, the count box with its arrows and Start, in that order.
    void EnableControls(bool enable);

    void OnPaint();
    void OnSize(UINT type, int cx, int cy);
    void OnMouseMove(UINT flags, CPoint point);
    void OnStart();
    void OnStop();
    void OnAbout();
    void OnResults();
    void OnTimer(UINT_PTR id);
    LRESULT OnPingStatus(WPARAM wParam, LPARAM lParam);
    LRESULT OnPingDone(WPARAM wParam, LPARAM lParam);
    LRESULT OnCapacityDone(WPARAM wParam, LPARAM lParam);
    LRESULT OnStoppedWorkPosted(WPARAM wParam, LPARAM lParam);
    LRESULT OnLoadDone(WPARAM wParam, LPARAM lParam);

    // The report of the measurement in progress or last made; the worker writes to it, so it
    // is constructed before the worker and outlives it.
    CMeasurementLog m_measurement;
    // Constructed first after the report: the worker runs before the window exists and
    // outlives the controls.
    CPingThread m_worker;
    CHostCombo m_combo;
    CSpinButtonCtrl m_spin;
    CStatusList m_list;
    CImageList m_imageList;
    HICON m_hIcon;
    // The result summary above the list and the round-trip plot under it, both drawn from
    // m_measurement.
    CSummaryPanel m_summary;
    CRttPlot m_plot;
    // Whether Start goes on to the load phase, and the reply rate over it, drawn in the
    // round-trip plot's place while a load result is shown.
    CButton m_shaping;
    CRatePlot m_ratePlot;
    // The results file, the history window and the exports behind the Results button.
    CDialogResults m_results;

    // The indicator, in client pixels: the ends of its track, the strip repainted per tick,
    // whether it shows, the x of the square's centre and its step per tick.
    CPoint m_ptRight;
    CPoint m_ptLeft;
    CRect m_rcTrack;
    int m_bAnimating = 0;
    int m_nPos = 0;
    int m_nStep = 0;

private:
    // The indicator's track from the host icons where they are now.
    void PlaceIndicatorTrack();
    // Whether a new line should scroll the list: only while the user has not scrolled away
    // from the lines the list last showed.
    bool ListFollowsNewLines() const;
    // Shows in the title how far the measurement has got; the template's caption when idle.
    void ShowProgressInTitle();
    // The measurement has ended: the controls come back, Stop goes and the indicator stops.
    void StopMeasuring();
    // Adds a status line at the end of the list, scrolled into view while the list follows.
    void AddStatusLine(const char* text, int icon);
    // Whether a message from the worker belongs to a measurement that Stop ended: it is then
    // dropped, since the list and the report have moved on.
    bool FromStoppedWork() const { return m_nStopMarksQueued > 0; }
    // Adds the host box's text to its list unless the list holds it already, in any case.
    void KeepHost();
    // Gives the host box the focus where the measurement left it nowhere useful.
    void RestoreFocus();
    // Shows the report as it is now in the summary and the plot.
    void ShowReport();
    // The measurement has ended (finished, or cut short when not): it goes to the results.
    void KeepResult(bool finished);
    void RestoreSettings();
    void SaveSettings();
    // The shaping choice's label with the traffic the load phase may send.
    void ShowShapingBudget();
    // Asks for the load phase when Start was given the shaping choice and the capacity phase
    // got answers; false when the measurement ends here.
    bool StartShapingLoad();
    // The title of a phase that posts no line until it ends: its time left of budgetSeconds.
    void ShowPhaseTimeLeft(UINT titleId, double budgetSeconds, DWORD startTicks);

    // The line last scrolled into view; -1 before the first.
    int m_nLastShownLine = -1;
    // The clock the worker's probes are timed by; the title's time left is read from it too.
    CClock& m_clock;
    // The measurement in progress: its probes in all, those answered or lost so far, and when
    // it started (milliseconds of the tick counter).
    int m_nProbesPlanned = 0;
    int m_nProbesDone = 0;
    DWORD m_dwStartTicks = 0;
    // The capacity phase after the runs is under way, since this tick count.
    bool m_bMeasuringCapacity = false;
    DWORD m_dwCapacityStartTicks = 0;
    // The shaping choice as Start found it, and the load phase under way since this tick count.
    bool m_bShapingAsked = false;
    bool m_bMeasuringLoad = false;
    DWORD m_dwLoadStartTicks = 0;
    CString m_strCaption;
    CString m_strIndicatorTip; // shown over the indicator's track
    // The host of the measurement in progress is in the host box's list.
    bool m_bHostKept = false;
    // Start took the focus from a control it disabled.
    bool m_bFocusMovedByStart = false;
    // Marks that Stop posted behind what the stopped work had queued, not handled yet.
    int m_nStopMarksQueued = 0;

    DECLARE_MESSAGE_MAP()
};
