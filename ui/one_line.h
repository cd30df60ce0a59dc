// Text that must stay on one line: a status line as it is copied or saved, a host name.
#pragma once

#include <wx/string.h>

// A character that would break a line of text or is no text at all: the C0 and C1 controls,
// DEL and the Unicode line and paragraph separators.
inline bool BreaksLine(wxUniChar c)
{
    const auto code = c.GetValue();
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

// text with a space in place of each character that breaks a line.
inline wxString OnOneLine(const wxString& text)
{
    wxString line;
    line.reserve(text.length());
    for (wxUniChar c : text)
        line << (BreaksLine(c) ? wxUniChar(' ') : c);
    return line;
}
