#include "ui/dialog_results.h"

#include <cstdio>

#include <wx/datetime.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/stdpaths.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include "cli/measurement.h"
#include "platform/replace_file.h"
#include "ui/results_export.h"
#include "ui/rtt_plot.h"

namespace
{
wxString ChooseFileWithDialog(wxWindow* parent, const wxString& title, const wxString& folder,
                              const wxString& name, const wxString& wildcard)
{
    wxFileDialog dialog(parent, title, folder, name, wildcard, wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
}

void NotifyOnDesktop(std::unique_ptr<wxNotificationMessage>* kept, wxWindow* parent,
                     const wxString& title, const wxString& message)
{
    // Kept until the next one: libnotify's notification goes with the object. Where no
    // notification service runs the toolkit would log its failure in a window of its own;
    // the urgency hint has asked for attention already.
    *kept = std::make_unique<wxNotificationMessage>(title, message, parent);
    wxLogNull quiet;
    (*kept)->Show(wxNotificationMessage::Timeout_Auto);
}

// The folder the user keeps documents in, or the home folder if there is none.
wxString DocumentsFolder()
{
    const wxString documents = wxStandardPaths::Get().GetUserDir(wxStandardPaths::Dir_Documents);
    return wxDirExists(documents) ? documents : wxGetHomeDir();
}

// "ostrel-HOST-YYYYMMDD-HHMM.EXT" at the local time the measurement started, with every
// character of the host that would be awkward in a file name as '_'.
wxString SuggestedFileName(const MeasurementReport& report, const wxString& extension)
{
    wxString name = "ostrel-";
    for (wxUniChar c : wxString::FromUTF8(report.host))
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name << (plain ? c : wxUniChar('_'));
    }
    if (!report.host.empty())
        name << '-';
    const wxDateTime started(std::chrono::system_clock::to_time_t(report.startedAt));
    return name << started.Format("%Y%m%d-%H%M") << "." << extension;
}

// The result lines of report, for a notification: the available bandwidth and the capacity.
wxString ResultLines(const MeasurementReport& report)
{
    wxString lines;
    for (const ReportEvent& event : report.events)
    {
        if (event.kind == ReportEvent::BandwidthResult || event.kind == ReportEvent::CapacityResult)
            lines << (lines.empty() ? "" : "\n") << wxString::FromUTF8(StatusText(report, event));
    }
    return lines;
}

void ShowWriteFailure(wxWindow* parent, const wxString& path, const std::string& reason)
{
    wxMessageBox(path + " could not be written: " + wxString::FromUTF8(reason), "Ostrel",
                 wxOK | wxICON_ERROR, parent);
}
} // namespace

CDialogResults::CDialogResults()
    : m_chooseFile(ChooseFileWithDialog),
      m_notify([this](wxWindow* parent, const wxString& title, const wxString& message)
               { NotifyOnDesktop(&m_notification, parent, title, message); })
{
    m_store.RemoveLeftoverTemporaries();
}

CDialogResults::~CDialogResults() = default;

void CDialogResults::MeasurementEnded(wxTopLevelWindow* window, const MeasurementReport& report,
                                      DWORD durationMs)
{
    std::string reason;
    if (!m_store.Append(MeasurementJson(report), &reason) && !m_bWriteFailureShown)
    {
        // Not a window: the measurement itself went well, and the next may be written.
        std::fprintf(stderr, "Ostrel: the results file %s could not be written: %s\n",
                     m_store.Path().c_str(), reason.c_str());
        m_bWriteFailureShown = true;
    }
    if (m_history != nullptr)
        m_history->Reload(report.host, m_store);
    if (report.finished)
        AskForAttention(window, report, durationMs);
}

void CDialogResults::AskForAttention(wxTopLevelWindow* window, const MeasurementReport& report,
                                     DWORD durationMs)
{
    if (window == nullptr || window->IsActive())
        return;
    // The urgency hint: the task bar or the window list marks the window until it is seen.
    // (wx's "info" level takes the hint back after five seconds, while the user may be away.)
    window->RequestUserAttention(wxUSER_ATTENTION_ERROR);
    if (durationMs > NOTIFY_AFTER_MS)
        m_notify(window, wxString::FromUTF8("Ostrel measured " + report.host), ResultLines(report));
}

void CDialogResults::ShowMenu(wxWindow* button, const std::string& host,
                              const MeasurementReport& shown, bool shownEnded, const CRttPlot& plot)
{
    wxMenu menu;
    // An '&' in the host is no mnemonic.
    wxString hostText = wxString::FromUTF8(host);
    hostText.Replace("&", "&&");
    menu.Append(ID_HISTORY,
                host.empty() ? wxString("&History...") : "&History of " + hostText + "...");
    menu.AppendSeparator();
    menu.Append(ID_EXPORT_JSON, "Export measurement as &JSON...");
    menu.Append(ID_EXPORT_CSV, "Export measurement as &CSV...");
    menu.AppendSeparator();
    menu.Append(ID_SAVE_PLOT_PNG, "Save round-trip plot as &PNG...");
    menu.Append(ID_SAVE_PLOT_SVG, "Save round-trip plot as &SVG...");
    for (int id : {ID_EXPORT_JSON, ID_EXPORT_CSV, ID_SAVE_PLOT_PNG, ID_SAVE_PLOT_SVG})
        menu.Enable(id, shownEnded);
    wxWindow* parent = button->GetParent();
    const wxPoint below =
        parent->ScreenToClient(button->GetScreenPosition()) + wxPoint(0, button->GetSize().y);
    const int command = parent->GetPopupMenuSelectionFromUser(menu, below);
    if (command != wxID_NONE)
        Run(command, parent, host, shown, plot);
}

void CDialogResults::Run(int command, wxWindow* parent, const std::string& host,
                         const MeasurementReport& shown, const CRttPlot& plot)
{
    switch (command)
    {
    case ID_HISTORY:
        ShowHistory(parent, host);
        break;
    case ID_EXPORT_JSON:
        Export(parent, shown, "Export the measurement as JSON", "json",
               MeasurementJson(shown) + "\n");
        break;
    case ID_EXPORT_CSV:
        Export(parent, shown, "Export the measurement as CSV", "csv", MeasurementCsv(shown));
        break;
    case ID_SAVE_PLOT_PNG:
    case ID_SAVE_PLOT_SVG:
        SavePlot(parent, shown, plot, command == ID_SAVE_PLOT_SVG);
        break;
    default:
        break;
    }
}

void CDialogResults::ShowHistory(wxWindow* parent, const std::string& host)
{
    CHistoryWindow window(parent);
    window.Load(host, m_store);
    window.CentreOnParent();
    m_history = &window;
    window.ShowModal();
    m_history = nullptr;
}

void CDialogResults::Export(wxWindow* parent, const MeasurementReport& shown, const wxString& title,
                            const wxString& extension, const std::string& text)
{
    const wxString wildcard =
        extension.Upper() + " files (*." + extension + ")|*." + extension + "|All files|*";
    const wxString path = m_chooseFile(parent, title, DocumentsFolder(),
                                       SuggestedFileName(shown, extension), wildcard);
    if (path.empty())
        return;
    std::string reason;
    if (!ReplaceFileText(std::string(path.utf8_str()), text, &reason))
        ShowWriteFailure(parent, path, reason);
}

void CDialogResults::SavePlot(wxWindow* parent, const MeasurementReport& shown,
                              const CRttPlot& plot, bool svg)
{
    const wxString extension = svg ? "svg" : "png";
    const wxString path = m_chooseFile(
        parent, "Save the round-trip plot", DocumentsFolder(), SuggestedFileName(shown, extension),
        (svg ? "SVG drawings (*.svg)|*.svg" : "PNG images (*.png)|*.png") +
            wxString("|All files|*"));
    if (path.empty())
        return;
    std::string reason;
    if (!plot.SaveAs(std::string(path.utf8_str()),
                     svg ? CRttPlot::FileFormat::Svg : CRttPlot::FileFormat::Png, &reason))
        ShowWriteFailure(parent, path, reason);
}
