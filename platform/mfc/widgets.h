// The toolkit windows behind the controls of a dialog template, where a control does more
// than the wx widget does by itself. Internal to the window layer; the control classes in
// controls.h are the interface.
#pragma once

#include <utility>
#include <vector>

#include <wx/combobox.h>
#include <wx/listctrl.h>
#include <wx/spinbutt.h>
#include <wx/textctrl.h>

#include "platform/mfc/resources.h"
#include "platform/non_copyable.h"

class CUpDownWidget;

// An edit box. It may be the buddy of an up-down control, which then follows its text and,
// with UDS_ARROWKEYS, takes its Up and Down keys. With ES_NUMBER the user can type or paste
// only digits, and no more of them than the limit allows (0: no limit); text the program sets
// is taken as it is.
class CEditWidget : public wxTextCtrl
{
public:
    CEditWidget(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, DWORD style);
    ~CEditWidget() override;

    void SetDigitLimit(int digits) { m_digitLimit = digits; }

private:
    friend class CUpDownWidget;

    void OnText(wxCommandEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void OnChar(wxKeyEvent& event);
    void OnPaste(wxClipboardTextEvent& event);
    // Puts typed or pasted text in place of the selection, keeping only what ES_NUMBER allows.
    void InsertTyped(const wxString& typed);
    // Gives the box back the text and selection it had before a key it refused.
    void UndoRefusedKey();

    CUpDownWidget* m_upDown = nullptr;
    bool m_digitsOnly;
    int m_digitLimit = 0;
    wxString m_textBeforeKey;
    std::pair<long, long> m_selectionBeforeKey{0, 0};

    wxDECLARE_EVENT_TABLE();
};

// A combo box with an edit field. With CBS_SORT the list is kept sorted without regard to
// letter case (the toolkit's own sorting follows the locale's collation instead).
class CComboBoxWidget : public wxComboBox
{
public:
    CComboBoxWidget(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, DWORD style);

    // Named apart from wx's IsSorted, which would make wx refuse inserting at a position.
    bool SortsWithoutCase() const { return m_sorted; }

    // Marks changes of the text that the program makes, as opposed to the user's edits.
    class CProgramChange : private CNonCopyable
    {
    public:
        explicit CProgramChange(CComboBoxWidget* box) : m_box(box) { ++m_box->m_programChanges; }
        ~CProgramChange() { --m_box->m_programChanges; }

    private:
        CComboBoxWidget* m_box;
    };
    bool ProgramIsChangingText() const { return m_programChanges > 0; }

    // Appends texts after the last entry. A long list goes in at once: entry by entry, GTK's
    // box takes a minute for 10,000.
    void AppendAll(const std::vector<wxString>& texts);
    // wx counts GTK's list row by row; the entries' client data, which wx keeps beside each
    // entry, has the count at hand.
    unsigned int GetCount() const override
    {
        return static_cast<unsigned int>(m_clientData.GetCount());
    }

private:
    bool m_sorted;
    int m_programChanges = 0;
};

// A list view in report view. Its one column fills the list; a line longer than that is cut
// with an ellipsis and shows whole in a tip while the pointer rests on it (LVS_EX_LABELTIP).
// The focused line is always one in sight: when the keyboard comes to the list, or an arrow
// key is pressed while the focused line is scrolled away, the focus goes to the last line in
// sight and the keys move on from there.
class CListViewWidget : public wxListCtrl
{
public:
    CListViewWidget(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, DWORD style);

private:
    void OnSize(wxSizeEvent& event);
    void OnAllLinesDeleted(wxListEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void OnLinesFocus(wxFocusEvent& event);
    void OnLinesFocusLost(wxFocusEvent& event);
    void OnLinesMotion(wxMouseEvent& event);
    // The column's width: the client area's.
    void FitColumn();
    void BringFocusIntoSight();
    // The room line index needs: its image, its text and the gaps the list leaves around them.
    int LineWidth(long index) const;

    // The window inside the list that shows the lines.
    wxWindow* m_pLines = nullptr;
    // The focus row while the focus is elsewhere; -1 when there is none.
    long m_nFocusLineAway = -1;

    wxDECLARE_EVENT_TABLE();
};

// An up-down control: the toolkit's pair of arrow buttons and a position within a range.
// With UDS_SETBUDDYINT it writes its position into its buddy edit box as a whole number,
// and it takes a whole number typed there as its position.
class CUpDownWidget : public wxSpinButton
{
public:
    CUpDownWidget(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, DWORD style);
    ~CUpDownWidget() override;

    void SetBuddy(CEditWidget* buddy);

    void SetRangeAndKeepPosition(int lower, int upper);
    // Sets the position, kept within the range, and shows it in the buddy.
    void SetPosition(int position);
    int GetPosition() const { return GetValue(); }
    // The position after reading the buddy's text: a whole number within the range becomes
    // the position; anything else is an error and the position stays what it was.
    int ReadPosition(bool* error);

    // Moves the position by delta steps, as an arrow does.
    void Step(int delta);

private:
    friend class CEditWidget;

    void OnSpin(wxSpinEvent& event);
    void BuddyTextChanged();
    void ShowPositionInBuddy();
    // The buddy's text as a position, if it is a whole number within the range.
    bool ParseBuddy(int* position) const;

    CEditWidget* m_buddy = nullptr;
    DWORD m_style;
    bool m_writingBuddy = false;

    wxDECLARE_EVENT_TABLE();
};
