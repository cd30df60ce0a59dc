#include "platform/mfc/widgets.h"

#include <algorithm>
#include <cstdlib>

#include <wx/clipbrd.h>
#include <wx/imaglist.h>

CEditWidget::CEditWidget(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size,
                         DWORD style)
    : wxTextCtrl(parent, id, wxEmptyString, pos, size, (style & ES_RIGHT) ? wxTE_RIGHT : 0),
      m_digitsOnly((style & ES_NUMBER) != 0)
{
}

CEditWidget::~CEditWidget()
{
    if (m_upDown)
        m_upDown->m_buddy = nullptr;
}

void CEditWidget::OnText(wxCommandEvent& event)
{
    if (m_upDown)
        m_upDown->BuddyTextChanged();
    event.Skip();
}

void CEditWidget::OnKeyDown(wxKeyEvent& event)
{
    // GTK removes the selection before it offers a typed character, so a refused one would
    // have taken the selected text with it: what the box held is put back then.
    m_textBeforeKey = GetValue();
    GetSelection(&m_selectionBeforeKey.first, &m_selectionBeforeKey.second);
    if (m_upDown && (m_upDown->m_style & UDS_ARROWKEYS))
    {
        switch (event.GetKeyCode())
        {
        case WXK_UP:
        case WXK_NUMPAD_UP:
            m_upDown->Step(+1);
            return;
        case WXK_DOWN:
        case WXK_NUMPAD_DOWN:
            m_upDown->Step(-1);
            return;
        default:
            break;
        }
    }
    event.Skip();
}

void CEditWidget::OnChar(wxKeyEvent& event)
{
    const wxChar typed = event.GetUnicodeKey();
    if (!m_digitsOnly || event.HasAnyModifiers() || typed == WXK_NONE || typed < WXK_SPACE ||
        typed == WXK_DELETE)
    {
        event.Skip();
        return;
    }
    InsertTyped(wxString(typed));
}

void CEditWidget::OnPaste(wxClipboardTextEvent& event)
{
    wxString pasted;
    if (!m_digitsOnly)
    {
        event.Skip();
        return;
    }
    // A paste removes nothing before it is offered: nothing to give back if it is refused.
    m_textBeforeKey = GetValue();
    GetSelection(&m_selectionBeforeKey.first, &m_selectionBeforeKey.second);
    if (wxTheClipboard->Open())
    {
        wxTextDataObject data;
        if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(data))
            pasted = data.GetText();
        wxTheClipboard->Close();
    }
    InsertTyped(pasted);
}

void CEditWidget::InsertTyped(const wxString& typed)
{
    wxString digits;
    for (wxUniChar c : typed)
    {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    long from = 0;
    long to = 0;
    GetSelection(&from, &to);
    const long kept = static_cast<long>(GetValue().length()) - (to - from);
    if (m_digitLimit > 0)
        digits.Truncate(static_cast<size_t>(std::max(0L, m_digitLimit - kept)));
    if (digits.empty())
    {
        wxBell();
        UndoRefusedKey();
        return;
    }
    WriteText(digits);
}

void CEditWidget::UndoRefusedKey()
{
    const wxString before = m_textBeforeKey;
    const std::pair<long, long> selection = m_selectionBeforeKey;
    const wxString after = GetValue();
    if (after == before)
        return;
    // Once the toolkit has finished with the key, and only if nothing has changed the text
    // since: a key typed after it stays.
    CallAfter(
        [this, before, after, selection]
        {
            if (GetValue() != after)
                return;
            SetValue(before);
            SetSelection(selection.first, selection.second);
        });
}

#ifdef __WXGTK3__
// The few GTK calls that wx does not offer, declared here rather than pulling in GTK's
// development headers.
extern "C"
{
    void* gtk_combo_box_get_model(void* comboBox);
    void gtk_combo_box_set_model(void* comboBox, void* model);
    int gtk_combo_box_get_entry_text_column(void* comboBox);
    void gtk_list_store_insert_with_values(void* listStore, void* iter, int position, ...);
    int gtk_tree_model_get_n_columns(void* treeModel);
    unsigned long gtk_tree_model_get_column_type(void* treeModel, int index);
    void* gtk_list_store_newv(int columns, unsigned long* types);
    void g_object_unref(void* object);
    void gtk_container_forall(void* container, void (*callback)(void*, void*), void* data);
    int g_type_check_instance_is_a(void* instance, unsigned long type);
    unsigned long gtk_button_get_type();
    unsigned long gtk_container_get_type();
    void gtk_widget_set_can_focus(void* widget, int canFocus);
    void gtk_widget_trigger_tooltip_query(void* widget);
}

namespace
{
// The arrow button beside the field: a click still drops the list down, but Tab passes it by.
void KeepButtonOutOfTabOrder(void* child, void* data)
{
    if (g_type_check_instance_is_a(child, gtk_button_get_type()))
        gtk_widget_set_can_focus(child, 0);
    else if (g_type_check_instance_is_a(child, gtk_container_get_type()))
        gtk_container_forall(child, KeepButtonOutOfTabOrder, data); // the box around it
}
} // namespace
#endif

CComboBoxWidget::CComboBoxWidget(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size,
                                 DWORD style)
    : wxComboBox(parent, id, wxEmptyString, pos, size, 0, nullptr, wxCB_DROPDOWN),
      m_sorted((style & CBS_SORT) != 0)
{
#ifdef __WXGTK3__
    // GTK makes the arrow button a tab stop once the list holds an entry, so Tab from the host
    // went there instead of to the next control (and Return then dropped the list down).
    // Alt+Down and a click drop it down, as in Win32, where the arrow takes no focus either.
    gtk_container_forall(GetHandle(), KeepButtonOutOfTabOrder, nullptr);
#endif
}

void CComboBoxWidget::AppendAll(const std::vector<wxString>& texts)
{
#ifdef __WXGTK3__
    void* box = GetHandle();
    void* model = gtk_combo_box_get_model(box);
    if (model != nullptr && texts.size() > 1)
    {
        // The rows go into a new list of the same columns that nothing listens to yet, which
        // then replaces the box's list in one step: a list the box (or anything else) still
        // watched would pay for a signal per row.
        const int column = gtk_combo_box_get_entry_text_column(box);
        std::vector<unsigned long> types(static_cast<size_t>(gtk_tree_model_get_n_columns(model)));
        for (size_t i = 0; i < types.size(); ++i)
            types[i] = gtk_tree_model_get_column_type(model, static_cast<int>(i));
        void* filled = gtk_list_store_newv(static_cast<int>(types.size()), types.data());
        for (unsigned i = 0; i < GetCount(); ++i)
            gtk_list_store_insert_with_values(
                filled, nullptr, -1, column, static_cast<const char*>(GetString(i).utf8_str()), -1);
        for (const wxString& text : texts)
        {
            gtk_list_store_insert_with_values(filled, nullptr, -1, column,
                                              static_cast<const char*>(text.utf8_str()), -1);
            m_clientData.Add(nullptr);
        }
        gtk_combo_box_set_model(box, filled);
        g_object_unref(filled);
        InvalidateBestSize();
        return;
    }
#endif
    for (const wxString& text : texts)
        Append(text);
}

CUpDownWidget::CUpDownWidget(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size,
                             DWORD style)
    : wxSpinButton(parent, id, pos, size, wxSP_HORIZONTAL), m_style(style)
{
    // Win32's default range runs from 100 down to 0; a dialog sets its own.
    SetRange(0, 100);
    SetValue(0);
}

CUpDownWidget::~CUpDownWidget()
{
    if (m_buddy)
        m_buddy->m_upDown = nullptr;
}

void CUpDownWidget::SetBuddy(CEditWidget* buddy)
{
    if (m_buddy)
        m_buddy->m_upDown = nullptr;
    m_buddy = buddy;
    if (m_buddy)
        m_buddy->m_upDown = this;
}

void CUpDownWidget::SetRangeAndKeepPosition(int lower, int upper)
{
    SetRange(std::min(lower, upper), std::max(lower, upper));
    if (m_buddy && (m_style & UDS_SETBUDDYINT) && GetMin() >= 0)
    {
        // A buddy that takes digits only takes as many as the largest position has.
        m_buddy->SetDigitLimit(static_cast<int>(wxString::Format("%d", GetMax()).length()));
    }
}

void CUpDownWidget::SetPosition(int position)
{
    SetValue(std::clamp(position, GetMin(), GetMax()));
    ShowPositionInBuddy();
}

int CUpDownWidget::ReadPosition(bool* error)
{
    int position = 0;
    const bool valid = !(m_style & UDS_SETBUDDYINT) || !m_buddy || ParseBuddy(&position);
    if (valid && (m_style & UDS_SETBUDDYINT) && m_buddy)
        SetValue(position);
    // The box then shows the position that is used instead of its text.
    if (!valid)
        ShowPositionInBuddy();
    if (error)
        *error = !valid;
    return GetValue();
}

void CUpDownWidget::Step(int delta)
{
    SetPosition(GetValue() + delta);
}

void CUpDownWidget::OnSpin(wxSpinEvent& event)
{
    ShowPositionInBuddy();
    event.Skip();
}

void CUpDownWidget::BuddyTextChanged()
{
    int position = 0;
    if (!m_writingBuddy && ParseBuddy(&position))
        SetValue(position);
}

void CUpDownWidget::ShowPositionInBuddy()
{
    if (!(m_style & UDS_SETBUDDYINT) || !m_buddy)
        return;
    // Whole numbers without thousands separators (UDS_NOTHOUSANDS); the range of this layer
    // never needs them.
    m_writingBuddy = true;
    m_buddy->SetValue(wxString::Format("%d", GetValue()));
    m_writingBuddy = false;
}

bool CUpDownWidget::ParseBuddy(int* position) const
{
    if (!m_buddy)
        return false;
    const wxString text = m_buddy->GetValue();
    if (text.empty() || text.length() > 9)
        return false;
    for (wxUniChar c : text)
    {
        if (c < '0' || c > '9')
            return false;
    }
    const int value = std::atoi(text.utf8_str());
    if (value < GetMin() || value > GetMax())
        return false;
    *position = value;
    return true;
}

CListViewWidget::CListViewWidget(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size,
                                 DWORD style)
    : wxListCtrl(parent, id, pos, size, wxLC_REPORT | ((style & WS_BORDER) ? wxBORDER_THEME : 0))
{
    // The lines are drawn in a window of their own inside the list: the pointer and the
    // focus are that window's.
    for (wxWindow* child : GetChildren())
    {
        // The generic list's own member; its class is not declared to the list's users.
        if (static_cast<void*>(child) == static_cast<void*>(m_mainWin))
            m_pLines = child;
    }
    wxCHECK_RET(m_pLines, "the list has no window for its lines");
    m_pLines->Bind(wxEVT_SET_FOCUS, &CListViewWidget::OnLinesFocus, this);
    m_pLines->Bind(wxEVT_KILL_FOCUS, &CListViewWidget::OnLinesFocusLost, this);
    m_pLines->Bind(wxEVT_MOTION, &CListViewWidget::OnLinesMotion, this);
}

int CListViewWidget::LineWidth(long index) const
{
    // The image, the gaps around it and around the text, as the list draws a line.
    int images = 0;
    int imageHeight = 0;
    if (wxImageList* list = GetImageList(wxIMAGE_LIST_SMALL))
        list->GetSize(0, images, imageHeight);
    return GetTextExtent(GetItemText(index)).x + images + FromDIP(16);
}

void CListViewWidget::FitColumn()
{
    if (GetColumnCount() == 0)
        return;
    const int width = GetClientSize().x;
    if (width != GetColumnWidth(0))
        SetColumnWidth(0, width);
}

void CListViewWidget::OnSize(wxSizeEvent& event)
{
    event.Skip();
    // The client area is known once the toolkit has laid the list out.
    CallAfter(&CListViewWidget::FitColumn);
}

void CListViewWidget::OnAllLinesDeleted(wxListEvent& event)
{
    event.Skip();
    // The toolkit removes the lines after it reports this.
    CallAfter(&CListViewWidget::FitColumn);
}

void CListViewWidget::BringFocusIntoSight()
{
    const long count = GetItemCount();
    if (count == 0)
        return;
    const long top = GetTopItem();
    const long bottom = std::min(count, top + std::max(1, GetCountPerPage())) - 1;
    const long focused = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    if (focused >= top && focused <= bottom)
        return;
    // The list makes its first line the focused one and keeps it so while the lines scroll
    // on: Up or Down then jumped back to the start.
    SetItemState(bottom, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
}

void CListViewWidget::OnLinesFocus(wxFocusEvent& event)
{
    event.Skip();
    if (m_nFocusLineAway >= 0 && m_nFocusLineAway < GetItemCount())
        SetItemState(m_nFocusLineAway, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
    m_nFocusLineAway = -1;
    BringFocusIntoSight();
}

void CListViewWidget::OnLinesFocusLost(wxFocusEvent& event)
{
    event.Skip();
    // The list draws its focus row whether it has the focus or not, so that it would show
    // two places of the focus at once: the row goes while the focus is elsewhere, and comes
    // back with it.
    m_nFocusLineAway = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    if (m_nFocusLineAway >= 0)
        SetItemState(m_nFocusLineAway, 0, wxLIST_STATE_FOCUSED);
}

void CListViewWidget::OnKeyDown(wxKeyEvent& event)
{
    event.Skip();
    switch (event.GetKeyCode())
    {
    case WXK_UP:
    case WXK_DOWN:
    case WXK_PAGEUP:
    case WXK_PAGEDOWN:
        BringFocusIntoSight();
        break;
    default:
        break;
    }
}

void CListViewWidget::OnLinesMotion(wxMouseEvent& event)
{
    event.Skip();
    if (m_pLines == nullptr)
        return;
    int flags = 0;
    const long line = HitTest(event.GetPosition(), flags);
    const bool cut = line >= 0 && GetColumnCount() > 0 && LineWidth(line) > GetColumnWidth(0);
    const wxString tip = cut ? GetItemText(line) : wxString();
    if (tip.empty())
    {
        if (m_pLines->GetToolTip() != nullptr)
        {
            m_pLines->UnsetToolTip();
#ifdef __WXGTK3__
            // GTK asked about this move before the tip went: a tip on the screen would stay.
            gtk_widget_trigger_tooltip_query(m_pLines->GetHandle());
#endif
        }
    }
    else if (m_pLines->GetToolTipText() != tip)
        m_pLines->SetToolTip(tip);
}

// clang-format off
wxBEGIN_EVENT_TABLE(CEditWidget, wxTextCtrl)
    EVT_TEXT(wxID_ANY, CEditWidget::OnText)
    EVT_KEY_DOWN(CEditWidget::OnKeyDown)
    EVT_CHAR(CEditWidget::OnChar)
    EVT_TEXT_PASTE(wxID_ANY, CEditWidget::OnPaste)
wxEND_EVENT_TABLE()

wxBEGIN_EVENT_TABLE(CListViewWidget, wxListCtrl)
    EVT_SIZE(CListViewWidget::OnSize)
    EVT_KEY_DOWN(CListViewWidget::OnKeyDown)
    EVT_LIST_DELETE_ALL_ITEMS(wxID_ANY, CListViewWidget::OnAllLinesDeleted)
wxEND_EVENT_TABLE()

wxBEGIN_EVENT_TABLE(CUpDownWidget, wxSpinButton)
    EVT_SPIN(wxID_ANY, CUpDownWidget::OnSpin)
wxEND_EVENT_TABLE()
    // clang-format on
