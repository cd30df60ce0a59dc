#include "ui/status_list.h"

#include <fstream>
#include <string>

#include <wx/clipbrd.h>
#include <wx/filedlg.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>

namespace
{
wxString ChooseFileWithDialog(wxWindow* parent, const wxString& folder, const wxString& name)
{
    wxFileDialog dialog(parent, "Save the lines as", folder, name,
                        "Text files (*.txt)|*.txt|All files|*", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
}

bool WriteText(const wxString& path, const wxString& lines)
{
    std::ofstream file(std::string(path.utf8_str()), std::ios::binary | std::ios::trunc);
    // The buffer may point into the string, which must outlive it.
    const wxScopedCharBuffer text = lines.utf8_str();
    file.write(text.data(), static_cast<std::streamsize>(text.length()));
    file.close();
    return !file.fail();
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
            text << list->GetItemText(i) << '\n';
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
    const wxString path = m_chooseFile(list, wxString(), "ostrel.txt");
    if (path.empty())
        return;
    if (!WriteText(path, LinesText(false)))
    {
        wxMessageBox("The lines could not be written to " + path + ".",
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
