// The host box of the main dialog: a combo box with an edit field and a sorted list of the
// hosts that resolved. While the user types, the field is completed to the first listed host
// that begins with what was typed, and the added part is selected so that typing on
// replaces it. Deleting characters never completes.
#pragma once

#include "platform/mfc/afxwin.h"

class CHostCombo : public CComboBox
{
public:
    CHostCombo();

    BOOL PreTranslateMessage(MSG* pMsg) override;

    // The host in the box, as a measurement takes it. Pasted text may hold line breaks or other
    // control characters: those at either end go, those inside become spaces, and the box then
    // shows the host so.
    void GetHost(CString& host);

protected:
    void OnEditUpdate();

    // Whether the last key pressed in the box may complete the text.
    BOOL m_bAutoComplete;

    DECLARE_MESSAGE_MAP()
};
