#include "ui/status_list.h"

#include <string>

#include <wx/clipbrd.h>
#include <wx/datetime.h>
#include <wx/filefn.h>
#include <wx/filedlg.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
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
        default:
            break;
        }
    }
    event.Skip();
}

void CStatusList::OnContextMenu(wxContextMenuEvent& /*event*/)
{
    wxListCtrl* list = Lines();
    wxCHECK_RET(list, "no list view");
    const bool empty = list->GetItemCount() == 0;
    wxMenu menu;
    menu.Append(ID_COPY_LINES, "&Copy\tCtrl+C");
    menu.Append(ID_COPY_ALL_LINES, "Copy &all");
    menu.Append(ID_SAVE_LINES, "&Save as...");
    menu.AppendSeparator();
    menu.Append(ID_CLEAR_LINES, "C&lear");
    menu.Enable(ID_COPY_LINES, list->GetSelectedItemCount() > 0);
    menu.Enable(ID_COPY_ALL_LINES, !empty);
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
