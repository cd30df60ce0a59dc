#include "ui/probe_dlg.h"

#include <algorithm>

#include <wx/toplevel.h>

#include "engine/measurement_cycle.h"
#include "engine/sample_store.h"
#include "ui/about_dlg.h"
#include "ui/history.h"
#include "ui/theme.h"

namespace
{
// The dialog's size and the count of the last run, kept beside the host history.
const char* const WINDOW_SECTION = "Window";
const char* const WIDTH_ENTRY = "Width";
const char* const HEIGHT_ENTRY = "Height";
// 1 when the window was maximised; Width and Height are then the size it had before.
const char* const MAXIMIZED_ENTRY = "Maximized";
const char* const COUNT_ENTRY = "Count";
// 1 when the shaping choice was ticked.
const char* const SHAPING_ENTRY = "MeasureShaping";
// A probe takes about this long: the reply wait, or the pause after a reply.
constexpr DWORD PROBE_DURATION_MS = std::max(REPLY_TIMEOUT_MS, PAUSE_AFTER_REPLY_MS);
// Posted by Stop to the dialog itself, behind everything the stopped work had posted.
constexpr UINT WM_STOPPED_WORK_POSTED = 0x0510;

CString LoadText(UINT id)
{
    CString text;
    AfxLoadString(id, &text);
    return text;
}

// The load phase with its default budgets: what the shaping choice's label promises.
LoadOptions ShapingLoad()
{
    return LoadOptions{};
}
} // namespace

BEGIN_MESSAGE_MAP(CProbeDlg, CDialog)
ON_WM_PAINT()
ON_WM_SIZE()
ON_WM_MOUSEMOVE()
ON_BN_CLICKED(IDC_START, OnStart)
ON_BN_CLICKED(IDC_STOP, OnStop)
ON_WM_TIMER()
ON_BN_CLICKED(IDC_ABOUT, OnAbout)
ON_BN_CLICKED(IDC_RESULTS, OnResults)
ON_MESSAGE(WM_PING_STATUS, OnPingStatus)
ON_MESSAGE(WM_PING_DONE, OnPingDone)
ON_MESSAGE(WM_CAPACITY_DONE, OnCapacityDone)
ON_MESSAGE(WM_STOPPED_WORK_POSTED, OnStoppedWorkPosted)
ON_MESSAGE(WM_LOAD_DONE, OnLoadDone)
END_MESSAGE_MAP()

CProbeDlg::CProbeDlg(CWnd* parent, const ProbeEnvironment& environment)
    : CDialog(IDD, parent), m_worker(environment), m_clock(*environment.clock)
{
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
}

void CProbeDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_RETRIES_SPIN, m_spin);
    DDX_Control(pDX, IDC_STATUS_LIST, m_list);
    DDX_Control(pDX, IDC_HOSTS, m_combo);
    DDX_Control(pDX, IDC_SUMMARY, m_summary);
    DDX_Control(pDX, IDC_RTT_PLOT, m_plot);
    // Bound after the round-trip plot, so that its handlers come first in the plot's window and
    // leave it what they do not draw.
    DDX_Control(pDX, IDC_RTT_PLOT, m_ratePlot);
    DDX_Control(pDX, IDC_MEASURE_SHAPING, m_shaping);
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

    PlaceIndicatorTrack();
    KeepDialogIconsReadable(*this, IDD);

    m_list.InsertColumn(0, "Status", LVCFMT_LEFT, 800, -1);
    m_list.SetImageList(&m_imageList, LVSIL_SMALL);
    CRect rect;
    m_list.GetClientRect(&rect);
    m_list.SetColumnWidth(0, rect.Width());

    m_spin.SetRange(MIN_PROBE_COUNT, MAX_PROBE_COUNT);
    m_spin.SetPos(DEFAULT_PROBE_COUNT);

    GetWindowText(m_strCaption);
    GetDlgItem(IDC_HOSTS)->SetToolTip(LoadText(IDS_TIP_HOSTS));
    GetDlgItem(IDC_RETRIES)->SetToolTip(LoadText(IDS_TIP_COUNT));
    GetDlgItem(IDC_START)->SetToolTip(LoadText(IDS_TIP_START));
    GetDlgItem(IDC_STOP)->SetToolTip(LoadText(IDS_TIP_STOP));
    GetDlgItem(IDC_STOP)->EnableWindow(FALSE);
    GetDlgItem(IDC_MEASURE_SHAPING)->SetToolTip(LoadText(IDS_TIP_SHAPING));
    ShowShapingBudget();
    m_strIndicatorTip = LoadText(IDS_TIP_INDICATOR);
    ShowReport();
    RestoreSettings();

    return TRUE;
}

void CProbeDlg::RestoreSettings()
{
    CWinApp* app = AfxGetApp();
    const int count = static_cast<int>(app->GetProfileInt(WINDOW_SECTION, COUNT_ENTRY, 0));
    if (count >= MIN_PROBE_COUNT && count <= MAX_PROBE_COUNT)
        m_spin.SetPos(count);
    m_shaping.SetCheck(app->GetProfileInt(WINDOW_SECTION, SHAPING_ENTRY, 0) == 1 ? BST_CHECKED
                                                                                 : BST_UNCHECKED);
    // A size from a larger screen, or edited by hand, is kept within this screen.
    const int width = std::min(static_cast<int>(app->GetProfileInt(WINDOW_SECTION, WIDTH_ENTRY, 0)),
                               GetSystemMetrics(SM_CXMAXIMIZED));
    const int height =
        std::min(static_cast<int>(app->GetProfileInt(WINDOW_SECTION, HEIGHT_ENTRY, 0)),
                 GetSystemMetrics(SM_CYMAXIMIZED));
    if (width > 0 && height > 0)
    {
        ResizeClient(width, height);
        CenterWindow();
    }
    // After the normal size, which the window then goes back to when it is restored.
    if (app->GetProfileInt(WINDOW_SECTION, MAXIMIZED_ENTRY, 0) == 1)
        ShowWindow(SW_MAXIMIZE);
}

void CProbeDlg::SaveSettings()
{
    CWinApp* app = AfxGetApp();
    // A maximised window keeps the size it had before, to have it again when restored.
    const CSize client = GetRestoredClientSize();
    app->WriteProfileInt(WINDOW_SECTION, WIDTH_ENTRY, client.cx);
    app->WriteProfileInt(WINDOW_SECTION, HEIGHT_ENTRY, client.cy);
    app->WriteProfileInt(WINDOW_SECTION, MAXIMIZED_ENTRY, IsZoomed() ? 1 : 0);
    app->WriteProfileInt(WINDOW_SECTION, COUNT_ENTRY, m_spin.GetPos32());
    app->WriteProfileInt(WINDOW_SECTION, SHAPING_ENTRY,
                         m_shaping.GetCheck() == BST_CHECKED ? 1 : 0);
}

void CProbeDlg::ShowShapingBudget()
{
    const LoadOptions load = ShapingLoad();
    CString label;
    m_shaping.GetWindowText(label);
    CString budget;
    budget.Format(LoadText(IDS_SHAPING_BUDGET),
                  LoadBudgetText(load.maxBytes, load.maxSeconds).c_str());
    label += budget;
    m_shaping.SetWindowText(label);
}

void CProbeDlg::PlaceIndicatorTrack()
{
    // The track runs from just right of the left icon's bottom-right corner to the right
    // icon's bottom-left corner. Start-up and resizing happen while the window manager may
    // still be placing the window: the icons' places are taken as the layout gave them rather
    // than through the screen.
    CRect rect;
    GetDlgItem(IDC_ICON_LEFT)->GetRectInParent(&rect);
    m_ptLeft = rect.BottomRight();
    m_ptLeft.x += 5;
    GetDlgItem(IDC_ICON_RIGHT)->GetRectInParent(&rect);
    m_ptRight = CPoint(rect.left, rect.bottom);
    // Widened by the square's half width as well: the square starts centred on the left end,
    // and a strip only as wide as the line would leave its left half behind when it moves on.
    m_rcTrack = CRect(m_ptLeft.x, m_ptLeft.y, m_ptRight.x, m_ptLeft.y);
    m_rcTrack.InflateRect(3, 3);
    if (m_nPos > m_ptRight.x)
        m_nPos = m_ptRight.x - 5;
}

void CProbeDlg::OnSize(UINT type, int cx, int cy)
{
    CDialog::OnSize(type, cx, cy);
    if (m_list.GetWxWindow() == nullptr)
        return; // before OnInitDialog
    const CRect before = m_rcTrack;
    PlaceIndicatorTrack();
    if (m_rcTrack != before)
    {
        InvalidateRect(&before, TRUE);
        InvalidateRect(&m_rcTrack, TRUE);
    }
}

void CProbeDlg::OnMouseMove(UINT /*flags*/, CPoint /*point*/)
{
    // The indicator is drawn on the dialog itself: its tip belongs to the band around the
    // track, where the track is now. A tip of the whole dialog would show over every control
    // that has none of its own, once the pointer went there straight from the track.
    CRect band = m_rcTrack;
    band.InflateRect(0, 6);
    SetToolTipRect(&band, m_strIndicatorTip);
}

bool CProbeDlg::ListFollowsNewLines() const
{
    const int count = m_list.GetItemCount();
    const int top = m_list.GetTopIndex();
    const int bottom = top + m_list.GetCountPerPage();
    auto shown = [&](int line) { return line >= top && line < bottom; };
    // Lines the user cleared away, or lines never shown, leave nothing to stay at.
    if (m_nLastShownLine < 0 || m_nLastShownLine >= count)
        return true;
    return shown(m_nLastShownLine) || shown(count - 1);
}

void CProbeDlg::ShowProgressInTitle()
{
    if (m_bMeasuringCapacity)
    {
        ShowPhaseTimeLeft(IDS_TITLE_CAPACITY, m_measurement.Snapshot().capacityBudgetSeconds,
                          m_dwCapacityStartTicks);
        return;
    }
    if (m_bMeasuringLoad)
    {
        ShowPhaseTimeLeft(IDS_TITLE_LOAD, m_measurement.Snapshot().loadBudgetSeconds,
                          m_dwLoadStartTicks);
        return;
    }
    if (m_nProbesPlanned == 0)
    {
        SetWindowText(m_strCaption);
        return;
    }
    const int done = std::min(m_nProbesDone, m_nProbesPlanned);
    const DWORD elapsed = m_clock.Ticks() - m_dwStartTicks;
    const DWORD perProbe = std::max(PROBE_DURATION_MS, done > 0 ? elapsed / done : 0);
    const DWORD left = (m_nProbesPlanned - done) * perProbe;
    CString title;
    title.Format(LoadText(IDS_TITLE_PROGRESS), std::min(done + 1, m_nProbesPlanned),
                 m_nProbesPlanned, static_cast<int>((left + 999) / 1000));
    SetWindowText(title);
}

void CProbeDlg::ShowPhaseTimeLeft(UINT titleId, double budgetSeconds, DWORD startTicks)
{
    const DWORD budgetMs = static_cast<DWORD>(budgetSeconds * 1000);
    const DWORD elapsed = m_clock.Ticks() - startTicks;
    const DWORD left = elapsed < budgetMs ? budgetMs - elapsed : 0;
    CString title;
    title.Format(LoadText(titleId), static_cast<int>((left + 999) / 1000));
    SetWindowText(title);
}

void CProbeDlg::ShowReport()
{
    const MeasurementReport report = m_measurement.Snapshot();
    m_summary.Update(report);
    m_plot.Update(report);
    m_ratePlot.Update(report);
}

void CProbeDlg::EnableControls(bool enable)
{
    // The count box goes with its arrows: a count they changed during a run would not be the
    // run's. A disabled control takes no keys, so the focus must not stay on one: Esc would
    // be lost.
    const int ids[] = {IDC_HOSTS, IDC_RETRIES, IDC_RETRIES_SPIN, IDC_START, IDC_MEASURE_SHAPING};
    bool focusLost = false;
    for (int id : ids)
        focusLost = focusLost || (!enable && GetDlgItem(id)->ContainsFocus());
    for (int id : ids)
        GetDlgItem(id)->EnableWindow(enable);
    if (focusLost)
    {
        GetDlgItem(IDC_STATUS_LIST)->SetFocus();
        m_bFocusMovedByStart = true;
    }
}

void CProbeDlg::OnPaint()
{
    // A minimised window is not drawn under X11: the window manager shows the icon set in
    // OnInitDialog.
    CPaintDC dc(this);
    // Black, as Win32 draws it, unless the theme's background is dark.
    CPen ink;
    ink.CreatePen(PS_SOLID, 1, InkColourOn(*this));
    CPen* previousPen = dc.SelectObject(&ink);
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
    dc.SelectObject(previousPen);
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
    m_combo.GetHost(host);
    m_list.SetHost(host);
    m_bHostKept = false;

    m_bShapingAsked = m_shaping.GetCheck() == BST_CHECKED;
    m_nProbesPlanned = 2 * count;
    m_nProbesDone = 0;
    m_dwStartTicks = m_clock.Ticks();
    ShowProgressInTitle();

    StartMeasurement(m_worker, count, host, GetSafeHwnd(), m_measurement);
    ShowReport();

    m_nPos = m_ptLeft.x;
    m_nStep = ANIMATION_STEP;
    SetTimer(ANIMATION_TIMER_ID, ANIMATION_PERIOD_MS, nullptr);
    m_bAnimating = 1;
    GetDlgItem(IDC_STOP)->EnableWindow(TRUE);
}

void CProbeDlg::OnStop()
{
    // A click that was on its way while the measurement ended finds nothing to stop.
    if (!m_bAnimating)
        return;
    const ReportEvent stopped = StopMeasurement(m_worker, m_measurement);
    // The worker has let go: all it posted for the stopped measurement lies in the queue
    // before this mark, and is dropped up to it.
    if (PostMessage(GetSafeHwnd(), WM_STOPPED_WORK_POSTED, 0, 0))
        ++m_nStopMarksQueued;
    AddStatusLine(m_measurement.TextOf(stopped).c_str(), m_measurement.IconOf(stopped));

    m_nProbesPlanned = 0;
    m_bMeasuringCapacity = false;
    m_bMeasuringLoad = false;
    // Kept as what it is: a measurement the user ended.
    KeepResult(false);
    const bool stopHadFocus = GetDlgItem(IDC_STOP)->ContainsFocus();
    StopMeasuring();
    // Stop is disabled now; Start, beside it, is what the keyboard wants next.
    if (stopHadFocus)
        GetDlgItem(IDC_START)->SetFocus();
    RestoreFocus();
    ShowProgressInTitle();
    ShowReport();
}

LRESULT CProbeDlg::OnStoppedWorkPosted(WPARAM /*wParam*/, LPARAM /*lParam*/)
{
    --m_nStopMarksQueued;
    return 0;
}

void CProbeDlg::OnTimer(UINT_PTR id)
{
    // The phases post no line until they end: their time left counts down here.
    if (m_bMeasuringCapacity || m_bMeasuringLoad)
        ShowProgressInTitle();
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

void CProbeDlg::AddStatusLine(const char* text, int icon)
{
    const bool follow = ListFollowsNewLines();
    const int index = m_list.InsertItem(m_list.GetItemCount(), text, icon);
    if (follow)
    {
        m_list.EnsureVisible(index, FALSE);
        m_nLastShownLine = index;
    }
}

LRESULT CProbeDlg::OnPingStatus(WPARAM wParam, LPARAM lParam)
{
    char* text = reinterpret_cast<char*>(lParam);
    const bool stale = FromStoppedWork();
    if (!stale)
        AddStatusLine(text, static_cast<int>(wParam));
    FreeString(text);
    if (stale)
        return 0;

    // The run has resolved the host once the report holds its address: the host joins the
    // list then, so that a measurement closed before its run ends still keeps it.
    if (!m_bHostKept && !m_measurement.Snapshot().address.empty())
        KeepHost();

    if (m_nProbesPlanned > 0)
    {
        // Every probe that is done is in the report, answered, lost or never sent.
        m_nProbesDone = m_measurement.Snapshot().Sent();
        ShowProgressInTitle();
    }
    ShowReport();
    return 0;
}

LRESULT CProbeDlg::OnPingDone(WPARAM /*wParam*/, LPARAM lParam)
{
    if (FromStoppedWork())
        return 0;
    const CycleNext next = CompleteRun(m_worker, GetSafeHwnd(), m_measurement, true);
    const bool secondCompletion = next != CycleNext::SecondRun;
    if (secondCompletion)
    {
        m_nProbesPlanned = 0;
        m_bMeasuringCapacity = next == CycleNext::CapacityPhase;
        m_dwCapacityStartTicks = m_clock.Ticks();
        if (!m_bMeasuringCapacity)
            StopMeasuring();
    }

    if (lParam == 1)
    {
        KeepHost();
        GetDlgItem(IDC_HOSTS)->SetFocus();
    }

    if (secondCompletion && !m_bMeasuringCapacity)
    {
        RestoreFocus();
        KeepResult(true);
    }
    ShowProgressInTitle();
    ShowReport();
    return 0;
}

LRESULT CProbeDlg::OnCapacityDone(WPARAM /*wParam*/, LPARAM /*lParam*/)
{
    if (FromStoppedWork())
        return 0;
    m_bMeasuringCapacity = false;
    if (!StartShapingLoad())
    {
        StopMeasuring();
        RestoreFocus();
        KeepResult(true);
    }
    ShowProgressInTitle();
    ShowReport();
    return 0;
}

bool CProbeDlg::StartShapingLoad()
{
    m_bMeasuringLoad =
        m_bShapingAsked && StartLoadPhase(m_worker, GetSafeHwnd(), m_measurement, ShapingLoad());
    m_dwLoadStartTicks = m_clock.Ticks();
    return m_bMeasuringLoad;
}

LRESULT CProbeDlg::OnLoadDone(WPARAM /*wParam*/, LPARAM /*lParam*/)
{
    if (FromStoppedWork())
        return 0;
    m_bMeasuringLoad = false;
    StopMeasuring();
    RestoreFocus();
    KeepResult(true);
    ShowProgressInTitle();
    ShowReport();
    return 0;
}

void CProbeDlg::KeepHost()
{
    CString host;
    GetDlgItem(IDC_HOSTS)->GetWindowText(host);
    if (m_combo.FindStringExact(-1, host) == CB_ERR)
        m_combo.AddString(host);
    m_bHostKept = true;
}

void CProbeDlg::StopMeasuring()
{
    EnableControls(true);
    GetDlgItem(IDC_STOP)->EnableWindow(FALSE);
    m_bAnimating = 0;
    InvalidateRect(&m_rcTrack, TRUE);
    KillTimer(ANIMATION_TIMER_ID);
}

void CProbeDlg::RestoreFocus()
{
    // After a run that did not resolve its host nothing else takes the focus back.
    if (!AnyWindowHasFocus() ||
        (m_bFocusMovedByStart && GetDlgItem(IDC_STATUS_LIST)->ContainsFocus()))
        GetDlgItem(IDC_HOSTS)->SetFocus();
    m_bFocusMovedByStart = false;
}

void CProbeDlg::OnCancel()
{
    // Closing ends the measurement: nothing is sent once the window is gone, and the worker
    // the destructor waits for ends within a moment.
    m_worker.Stop();
    if (m_bAnimating)
        KeepResult(false);
    // The history and the window's settings go to the file in one save.
    CWinApp* app = AfxGetApp();
    app->BeginProfileWrites();
    SaveHostHistory(m_combo);
    SaveSettings();
    if (!app->EndProfileWrites())
        ShowHistoryNotSaved();
    CDialog::OnCancel();
}

void CProbeDlg::KeepResult(bool finished)
{
    m_measurement.SetFinished(finished);
    m_results.MeasurementEnded(dynamic_cast<wxTopLevelWindow*>(GetWxWindow()),
                               m_measurement.Snapshot(), m_clock.Ticks() - m_dwStartTicks);
}

void CProbeDlg::OnResults()
{
    CString host;
    m_combo.GetHost(host);
    const MeasurementReport shown = m_measurement.Snapshot();
    // A measurement is exported once it has ended, as the results file has it.
    const bool shownEnded = !m_bAnimating && !shown.host.empty();
    m_results.ShowMenu(GetDlgItem(IDC_RESULTS)->GetWxWindow(), static_cast<const char*>(host),
                       shown, shownEnded, m_plot);
}

void CProbeDlg::OnAbout()
{
    CAboutDlg dlgAbout;
    dlgAbout.DoModal();
}
