// Conversions between this layer's values and wx's. Internal to the window layer.
#pragma once

#include <wx/colour.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

#include "platform/cstring.h"
#include "platform/mfc/types.h"

// Text is UTF-8 on both sides.
inline wxString ToWx(const char* text)
{
    return wxString::FromUTF8(text ? text : "");
}

inline CString FromWx(const wxString& text)
{
    return CString(std::string(text.utf8_str()));
}

// wx rectangles hold width and height; ours hold the edges.
inline wxRect ToWx(const CRect& rect)
{
    return wxRect(rect.left, rect.top, rect.Width(), rect.Height());
}

inline CRect FromWx(const wxRect& rect)
{
    return CRect(rect.x, rect.y, rect.x + rect.width, rect.y + rect.height);
}

inline wxPoint ToWx(const CPoint& point)
{
    return wxPoint(point.x, point.y);
}

inline wxColour ToWxColour(COLORREF colour)
{
    return wxColour(static_cast<unsigned char>(GetRValue(colour)),
                    static_cast<unsigned char>(GetGValue(colour)),
                    static_cast<unsigned char>(GetBValue(colour)));
}
