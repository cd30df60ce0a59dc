#include "ui/host_combo.h"

#include <wx/combobox.h>

#include "ui/one_line.h"

BEGIN_MESSAGE_MAP(CHostCombo, CComboBox)
ON_CONTROL_REFLECT(CBN_EDITUPDATE, OnEditUpdate)
END_MESSAGE_MAP()

CHostCombo::CHostCombo() : m_bAutoComplete(TRUE) {}

BOOL CHostCombo::PreTranslateMessage(MSG* pMsg)
{
    if (pMsg->message == WM_KEYDOWN)
    {
        m_bAutoComplete = TRUE;
        if (pMsg->wParam == VK_DELETE || pMsg->wParam == VK_BACK)
            m_bAutoComplete = FALSE;
    }
    return CComboBox::PreTranslateMessage(pMsg);
}

void CHostCombo::OnEditUpdate()
{
    if (!m_bAutoComplete)
        return;

    CString text;
    GetWindowText(text);
    const int length = text.GetLength();

    const DWORD sel = GetEditSel();
    const bool selValid = sel != static_cast<DWORD>(CB_ERR);
    const int start = LOWORD(sel);
    const int end = HIWORD(sel);

    if (SelectString(-1, text) == CB_ERR)
    {
        SetWindowText(text);
        if (selValid)
            SetEditSel(start, end);
    }

    if (end < length && selValid)
        SetEditSel(start, end);
    else
        SetEditSel(length, -1);
}

void CHostCombo::GetHost(CString& host)
{
    auto* box = dynamic_cast<wxComboBox*>(GetWxWindow());
    wxCHECK_RET(box, "no combo box");
    const wxString text = box->GetValue();
    const wxString line = OnOneLine(text);
    if (line != text)
    {
        const wxString trimmed = wxString(line).Trim(true).Trim(false);
        SetWindowText(trimmed.utf8_str());
        host = CString(std::string(trimmed.utf8_str()));
        return;
    }
    GetWindowText(host);
}
