// What the dialog does with the measurements it makes: appends each one that ends to the
// results file, offers the Results menu (the host's history, the shown measurement exported
// as JSON or CSV, the round-trip plot saved as PNG or SVG) and, when a measurement ends while
// the window is in the background, asks for the user's attention. User-interface thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <wx/string.h>

#include "engine/measurement_report.h"
#include "ui/history_view.h"
#include "ui/results_store.h"

class CRttPlot;
class wxNotificationMessage;
class wxTopLevelWindow;
class wxWindow;

// A measurement that ended after this long while the window was in the background also
// shows a desktop notification.
constexpr DWORD NOTIFY_AFTER_MS = 30000;

class CDialogResults
{
public:
    enum Command
    {
        ID_HISTORY = 6001,
        ID_EXPORT_JSON,
        ID_EXPORT_CSV,
        ID_SAVE_PLOT_PNG,
        ID_SAVE_PLOT_SVG,
    };

    // Asks the user for the file to write: title, starting in folder with name suggested,
    // files of wildcard; an empty path means the user cancelled.
    using FileChooser =
        std::function<wxString(wxWindow* parent, const wxString& title, const wxString& folder,
                               const wxString& name, const wxString& wildcard)>;
    // Shows a desktop notification.
    using Notifier =
        std::function<void(wxWindow* parent, const wxString& title, const wxString& message)>;

    // Keeps the results in the file for this user (XDG_DATA_HOME), removing what a rewrite of
    // it left behind.
    CDialogResults();
    ~CDialogResults();

    // Through the toolkit's file dialog and notification, unless a test says otherwise.
    void SetFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }
    void SetNotifier(Notifier notifier) { m_notify = std::move(notifier); }

    // A measurement has ended, finished or cut short (report.finished says which), durationMs
    // after it started: into the file it goes, an open history of its host shows it, and a
    // window in the background asks for attention.
    void MeasurementEnded(wxTopLevelWindow* window, const MeasurementReport& report,
                          DWORD durationMs);

    // Shows the Results menu under button and carries out what the user chooses. host is the
    // host box's; shown the measurement the dialog shows, exported only once it has ended.
    void ShowMenu(wxWindow* button, const std::string& host, const MeasurementReport& shown,
                  bool shownEnded, const CRttPlot& plot);
    void Run(int command, wxWindow* parent, const std::string& host, const MeasurementReport& shown,
             const CRttPlot& plot);

    // The history window while it is open, or nullptr.
    CHistoryWindow* HistoryWindow() const { return m_history; }

private:
    void ShowHistory(wxWindow* parent, const std::string& host);
    // Asks for a file and writes text to it; says why when it cannot.
    void Export(wxWindow* parent, const MeasurementReport& shown, const wxString& title,
                const wxString& extension, const std::string& text);
    void SavePlot(wxWindow* parent, const MeasurementReport& shown, const CRttPlot& plot, bool svg);
    void AskForAttention(wxTopLevelWindow* window, const MeasurementReport& report,
                         DWORD durationMs);

    CResultsStore m_store;
    FileChooser m_chooseFile;
    Notifier m_notify;
    // The history window while it runs modally.
    CHistoryWindow* m_history = nullptr;
    std::unique_ptr<wxNotificationMessage> m_notification;
    // The file could not be written: said once, not after every measurement.
    bool m_bWriteFailureShown = false;
};
