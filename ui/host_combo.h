// The host box of the main dialog: a combo box with an edit field and a sorted list of the
// hosts that resolved.
#pragma once

#include "platform/mfc/afxwin.h"

class CHostCombo : public CComboBox
{
};
