#include "ui/status_list.h"

#include <string>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/datetime.h>
#include <wx/filefn.h>
#include <wx/filedlg.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include "ui/one_line.h"
#include "platform/replace_file.h"
#include "ui/theme.h"

namespace
{
wxString ChooseFileWithDialog(wxWindow* parent, const wxString& folder, const wxString& name)
{
    wxFileDialog dialog(parent, "Save the lines as", folder, name,
                        "Text files (*.txt)|*.txt|All files|*", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
}

// The folder the user keeps documents in (XDG_DOCUMENTS_DIR of user-dirs.dirs, as
// xdg-user-dir reads it), or the home folder if there is none.
wxString DocumentsFolder()
{
    const wxString documents = wxStandardPaths::Get().GetUserDir(wxStandardPaths::Dir_Documents);
    return wxDirExists(documents) ? documents : wxGetHomeDir();
}

// "ostrel-HOST-YYYYMMDD-HHMM.txt" at the local time now, with every character of the host that
// a file name may not hold, or that would be awkward in one, as '_'.
wxString SuggestedFileName(const CString& host)
{
    wxString name = "ostrel-";
    for (wxUniChar c : wxString::FromUTF8(host))
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name << (plain ? c : wxUniChar('_'));
    }
    if (!host.IsEmpty())
        name << '-';
    return name << wxDateTime::Now().Format("%Y%m%d-%H%M") << ".txt";
}

} // namespace

BEGIN_MESSAGE_MAP(CStatusList, CListCtrl)
EVT_KEY_DOWN(CStatusList::OnKeyDown)
EVT_CONTEXT_MENU(CStatusList::OnContextMenu)
EVT_IDLE(CStatusList::OnIdle)
EVT_MENU(wxID_ANY, CStatusList::OnMenuCommand)
END_MESSAGE_MAP()

CStatusList::CStatusList() : m_chooseFile(&ChooseFileWithDialog) {}

void CStatusList::SetFileChooser(FileChooser chooser)
{
    m_chooseFile = std::move(chooser);
}

void CStatusList::SetHost(const CString& host)
{
    m_host = host;
}

CImageList* CStatusList::SetImageList(CImageList* images, int kind)
{
    if (images != nullptr && images->GetWxImageList() != nullptr)
        KeepImagesReadable(*images, ListBackgroundColour());
    return CListCtrl::SetImageList(images, kind);
}

int CStatusList::InsertItem(int item, const char* text, int image)
{
    const int index = CListCtrl::InsertItem(item, text, image);
    m_bLinesUnseen = true;
    return index;
}

void CStatusList::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    UpdateCue();
}

void CStatusList::UpdateCue()
{
    wxListCtrl* list = Lines();
    if (list == nullptr)
        return;
    const long count = list->GetItemCount();
    const bool endInSight = count == 0 || list->GetTopItem() + list->GetCountPerPage() >= count;
    if (endInSight)
        m_bLinesUnseen = false;
    const bool show = m_bLinesUnseen && !endInSight;
    if (!show)
    {
        if (m_pCue != nullptr && m_pCue->IsShown())
            m_pCue->Hide();
        return;
    }
    if (m_pCue == nullptr)
    {
        // A panel of its own: the list draws its lines in a window above its own area, which
        // would cover a button drawn straight on the list.
        m_pCue = new wxPanel(list, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                             "new-lines-cue");
        auto* button = new wxButton(m_pCue, wxID_ANY, wxString::FromUTF8("New lines below \u2193"),
                                    wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
        button->SetToolTip("Show the latest lines");
        button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ShowNewLines(); });
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(button);
        m_pCue->SetSizerAndFit(sizer);
    }
    // In the lower right corner, clear of the vertical scroll bar.
    const wxSize room = list->GetClientSize();
    const wxSize size = m_pCue->GetSize();
    const int gap = list->FromDIP(4);
    const wxPoint place(room.x - size.x - gap - list->FromDIP(14), room.y - size.y - gap);
    if (m_pCue->GetPosition() != place)
        m_pCue->Move(place);
    if (!m_pCue->IsShown())
    {
        m_pCue->Show();
        m_pCue->Raise();
    }
}

void CStatusList::ShowNewLines()
{
    wxListCtrl* list = Lines();
    wxCHECK_RET(list, "no list view");
    if (list->GetItemCount() > 0)
        list->EnsureVisible(list->GetItemCount() - 1);
    m_bLinesUnseen = false;
    UpdateCue();
}

wxListCtrl* CStatusList::Lines() const
{
    return dynamic_cast<wxListCtrl*>(GetWxWindow());
}

void CStatusList::SelectAllLines()
{
    wxListCtrl* list = Lines();
    wxCHECK_RET(list, "no list view");
    for (long i = 0; i < list->GetItemCount(); ++i)
        list->SetItemState(i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
}

wxString CStatusList::LinesText(bool selectedOnly) const
{
    wxListCtrl* list = Lines();
    wxCHECK_MSG(list, wxString(), "no list view");
    wxString text;
    for (long i = 0; i < list->GetItemCount(); ++i)
    {
        if (!selectedOnly || list->GetItemState(i, wxLIST_STATE_SELECTED))
            text << OnOneLine(list->GetItemText(i)) << '\n';
    }
    return text;
}

bool CStatusList::CopyLines(bool selectedOnly) const
{
    const wxString text = LinesText(selectedOnly);
    if (text.empty() || !wxTheClipboard->Open())
        return false;
    const bool copied = wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Close();
    return copied;
}

void CStatusList::SaveLines()
{
    wxListCtrl* list = Lines();
    wxCHECK_RET(list, "no list view");
    const wxString path = m_chooseFile(list, DocumentsFolder(), SuggestedFileName(m_host));
    if (path.empty())
        return;
    std::string reason;
    if (!ReplaceFileText(std::string(path.utf8_str()), std::string(LinesText(false).utf8_str()),
                         &reason))
    {
        wxMessageBox("The lines could not be written to " + path + ": " +
                         wxString::FromUTF8(reason) + ".",
                     wxGetTopLevelParent(list)->GetLabel(), wxOK | wxICON_ERROR, list);
    }
}

void CStatusList::ClearLines()
{
    wxListCtrl* list = Lines();
    wxCHECK_RET(list, "no list view");
    list->DeleteAllItems();
}

void CStatusList::OnKeyDown(wxKeyEvent& event)
{
    if (event.GetModifiers() == wxMOD_CONTROL)
    {
        switch (event.GetKeyCode())
        {
        case 'A':
            SelectAllLines();
            return;
        case 'C':
        case WXK_INSERT:
            CopyLines(true);
            return;
        case 'S':
            if (GetItemCount() > 0)
                SaveLines();
            return;
        default:
            break;
        }
    }
    if (event.GetModifiers() == (wxMOD_CONTROL | wxMOD_SHIFT) && event.GetKeyCode() == 'C')
    {
        CopyLines(false);
        return;
    }
    event.Skip();
}

void CStatusList::OnContextMenu(wxContextMenuEvent& /*event*/)
{
    // GTK hands one right click on a line to the list twice, from the window of its lines and
    // from the list's own: the menu opens once that click has been handled, for the first.
    wxListCtrl* list = Lines();
    wxCHECK_RET(list, "no list view");
    if (m_bMenuPending)
        return;
    m_bMenuPending = true;
    list->CallAfter(
        [this]
        {
            ShowMenu();
            m_bMenuPending = false;
        });
}

void CStatusList::ShowMenu()
{
    wxListCtrl* list = Lines();
    wxCHECK_RET(list, "no list view");
    const bool empty = list->GetItemCount() == 0;
    wxMenu menu;
    menu.Append(ID_COPY_LINES, "&Copy\tCtrl+C");
    menu.Append(ID_COPY_ALL_LINES, "Copy &all\tCtrl+Shift+C");
    menu.Append(ID_SELECT_ALL_LINES, "S&elect all\tCtrl+A");
    menu.Append(ID_SAVE_LINES, "&Save as...\tCtrl+S");
    menu.AppendSeparator();
    menu.Append(ID_CLEAR_LINES, "C&lear");
    menu.Enable(ID_COPY_LINES, list->GetSelectedItemCount() > 0);
    menu.Enable(ID_COPY_ALL_LINES, !empty);
    menu.Enable(ID_SELECT_ALL_LINES, !empty);
    menu.Enable(ID_SAVE_LINES, !empty);
    menu.Enable(ID_CLEAR_LINES, !empty);
    list->PopupMenu(&menu);
}

void CStatusList::OnMenuCommand(wxCommandEvent& event)
{
    switch (event.GetId())
    {
    case ID_COPY_LINES:
        CopyLines(true);
        break;
    case ID_COPY_ALL_LINES:
        CopyLines(false);
        break;
    case ID_SELECT_ALL_LINES:
        SelectAllLines();
        break;
    case ID_SAVE_LINES:
        SaveLines();
        break;
    case ID_CLEAR_LINES:
        ClearLines();
        break;
    default:
        event.Skip();
        break;
    }
}
