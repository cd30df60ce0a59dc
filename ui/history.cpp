#include "ui/history.h"

#include <cstdlib>
#include <cstring>

#include "platform/mfc/afxwin.h"

namespace
{
const char* const HISTORY_SECTION = "MRU";
const char* const ENTRIES_VALUE = "Entries";
const char* const HOST_VALUE_FORMAT = "Host#%d";
const char* const HOST_VALUE_PREFIX = "Host#";

CString HostValueName(int position)
{
    CString name;
    name.Format(HOST_VALUE_FORMAT, position);
    return name;
}

// The position a value name stands for, if it is exactly HOST_VALUE_FORMAT of one.
bool PositionOfHostValue(const CString& name, int* position)
{
    const size_t prefixLength = std::strlen(HOST_VALUE_PREFIX);
    if (std::strncmp(name, HOST_VALUE_PREFIX, prefixLength) != 0)
        return false;
    const char* digits = static_cast<const char*>(name) + prefixLength;
    char* end = nullptr;
    const long value = std::strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || value < 0 || value > 0x7FFFFFFF)
        return false;
    *position = static_cast<int>(value);
    return HostValueName(*position) == name;
}

// A count larger than the values stored (a damaged or hand-edited file) would only add empty
// entries past the last host, and could take for ever: loading stops after the highest
// position that has a value.
int LoadableCount(CWinApp* app, int entries)
{
    int highest = -1;
    for (const CString& name : app->GetProfileValueNames(HISTORY_SECTION))
    {
        int position = 0;
        if (PositionOfHostValue(name, &position) && position > highest)
            highest = position;
    }
    return entries < highest + 1 ? entries : highest + 1;
}
} // namespace

void LoadHostHistory(CComboBox& combo)
{
    CWinApp* app = AfxGetApp();
    const int entries = static_cast<int>(app->GetProfileInt(HISTORY_SECTION, ENTRIES_VALUE, 0));
    const int count = LoadableCount(app, entries);
    for (int i = 0; i < count; ++i)
        combo.AddString(app->GetProfileString(HISTORY_SECTION, HostValueName(i), ""));
}

void SaveHostHistory(CComboBox& combo)
{
    CWinApp* app = AfxGetApp();
    const int count = combo.GetCount();
    app->WriteProfileInt(HISTORY_SECTION, ENTRIES_VALUE, count);
    for (int i = 0; i < count; ++i)
    {
        CString host;
        combo.GetLBText(i, host);
        app->WriteProfileString(HISTORY_SECTION, HostValueName(i), host);
    }
}
