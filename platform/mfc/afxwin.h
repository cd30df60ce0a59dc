// The window layer of Ostrel's user interface: MFC-style classes over wxWidgets.
#pragma once

#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/message_map.h"
#include "platform/mfc/resources.h"
#include "platform/mfc/types.h"
#include "platform/mfc/winapp.h"
#include "platform/mfc/wnd.h"
