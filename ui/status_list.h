// The dialog's status list: the list view with what the dialog adds to it. Several lines can
// be selected, Ctrl+A selects all of them, Ctrl+C copies the selected ones as plain text, one
// line each, and the context menu copies, saves to a text file or clears them.
#pragma once

#include <functional>

#include <wx/string.h>

#include "platform/mfc/afxwin.h"

class wxCommandEvent;
class wxContextMenuEvent;
class wxListCtrl;

class CStatusList : public CListCtrl
{
public:
    // The context menu's commands.
    enum
    {
        ID_COPY_LINES = wxID_COPY,
        ID_COPY_ALL_LINES = wxID_HIGHEST + 1,
        ID_SAVE_LINES = wxID_SAVEAS,
        ID_CLEAR_LINES = wxID_CLEAR,
    };

    // Asks the user for the file to save the lines in, starting in folder with name suggested;
    // an empty path means the user cancelled.
    using FileChooser =
        std::function<wxString(wxWindow* parent, const wxString& folder, const wxString& name)>;

    // Save as... asks through the toolkit's file dialog.
    CStatusList();
    // ... or through chooser.
    void SetFileChooser(FileChooser chooser);

    // The host the lines are about, for the name Save as... suggests.
    void SetHost(const CString& host);

    // Shows images beside the lines, as CListCtrl does, with their outlines first made
    // readable on the list's background.
    CImageList* SetImageList(CImageList* images, int kind);

    // The lines (all, or only the selected ones), each ended by a newline. A line break or
    // other control character inside a line's text is written as a space: one line of the
    // list is one line of text.
    wxString LinesText(bool selectedOnly) const;
    bool CopyLines(bool selectedOnly) const;
    // Asks for a file, starting in the user's documents folder with a name that tells the host
    // and the time, and writes every line to it; says so, and why, if that fails.
    void SaveLines();
    void ClearLines();

private:
    wxListCtrl* Lines() const;
    void SelectAllLines();

    void OnKeyDown(wxKeyEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);
    void OnMenuCommand(wxCommandEvent& event);

    FileChooser m_chooseFile;
    CString m_host;

    DECLARE_MESSAGE_MAP()
};
