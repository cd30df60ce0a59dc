// The dialog's status list: the list view with what the dialog adds to it. Several lines can
// be selected, Ctrl+A selects all of them, Ctrl+C copies the selected ones as plain text, one
// line each, Ctrl+Shift+C all of them, Ctrl+S saves them to a text file, and the context menu
// (which shows these keys) copies, selects, saves or clears them. While the list is scrolled
// away from its end and new lines have come in below, a cue says so; a click on it shows them.
#pragma once

#include <functional>

#include <wx/string.h>

#include "platform/mfc/afxwin.h"

class wxCommandEvent;
class wxContextMenuEvent;
class wxIdleEvent;
class wxKeyEvent;
class wxListCtrl;

class CStatusList : public CListCtrl
{
public:
    // The context menu's commands.
    enum
    {
        ID_COPY_LINES = wxID_COPY,
        ID_COPY_ALL_LINES = wxID_HIGHEST + 1,
        ID_SELECT_ALL_LINES = wxID_SELECTALL,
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

    // Adds a line as CListCtrl does; a line the list does not show brings the cue up.
    int InsertItem(int item, const char* text, int image);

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

    // Shows the cue while lines wait below what the list shows, and hides it otherwise.
    void UpdateCue();
    void ShowNewLines();

    void OnKeyDown(wxKeyEvent& event);
    void OnIdle(wxIdleEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);
    void ShowMenu();
    void OnMenuCommand(wxCommandEvent& event);

    FileChooser m_chooseFile;
    CString m_host;
    // Lines came in since the end of the list was last in sight.
    bool m_bLinesUnseen = false;
    wxWindow* m_pCue = nullptr;
    // The context menu asked for opens once the event that asked has been handled.
    bool m_bMenuPending = false;

    DECLARE_MESSAGE_MAP()
};
