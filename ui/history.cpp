#include "ui/history.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include "platform/mfc/afxwin.h"

namespace
{
const char* const HISTORY_SECTION = "MRU";
const char* const ENTRIES_VALUE = "Entries";
const char* const HOST_VALUE_FORMAT = "Host#%d";
const char* const HOST_VALUE_PREFIX = "Host#";

// Hosts whose stored bytes are not UTF-8 show in the list as Latin-1 text, and their own
// bytes are written back in their place: shown text -> stored bytes, for each list from its
// load to its save. The lists here are those loaded and not yet saved.
std::map<const CComboBox*, std::multimap<std::string, std::string>> g_keptBytes;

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
    errno = 0;
    const long value = std::strtol(digits, &end, 10);
    if (errno != 0 || end == digits || *end != '\0' || value < 0 || value > INT_MAX)
        return false;
    *position = static_cast<int>(value);
    return HostValueName(*position) == name;
}

// The positions below the stored count load. A count that is missing or not a whole number
// from 0 to INT_MAX says nothing, and then every stored host loads, so that the next save
// does not write over hosts that were never shown.
long long LoadLimit(const CString* entries)
{
    const long long everything = static_cast<long long>(INT_MAX) + 1;
    if (entries == nullptr || entries->IsEmpty())
        return everything;
    const std::string& text = entries->str();
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return everything;
    errno = 0;
    const long long count = std::strtoll(text.c_str(), nullptr, 10);
    return errno != 0 || count > INT_MAX ? everything : count;
}

// The hosts the profile holds, in the order of their positions. The work depends only on the
// values there are: gaps between positions hold nothing and load nothing.
std::vector<CString> StoredHosts(CWinApp* app)
{
    std::vector<std::pair<CString, CString>> values = app->GetProfileValues(HISTORY_SECTION);
    const CString* entries = nullptr;
    for (const auto& value : values)
        if (value.first.str() == ENTRIES_VALUE)
            entries = &value.second;
    const long long limit = LoadLimit(entries);
    std::vector<std::pair<int, CString*>> positioned;
    for (auto& value : values)
    {
        int position = 0;
        if (PositionOfHostValue(value.first, &position) && position < limit)
            positioned.emplace_back(position, &value.second);
    }
    std::sort(positioned.begin(), positioned.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CString> hosts;
    hosts.reserve(positioned.size());
    for (const auto& host : positioned)
        hosts.push_back(std::move(*host.second));
    return hosts;
}

bool IsUtf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p != end)
    {
        const unsigned char lead = *p++;
        if (lead < 0x80)
            continue;
        int following = 0;
        unsigned int code = 0;
        if (lead >= 0xC2 && lead <= 0xDF)
            following = 1, code = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF)
            following = 2, code = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4)
            following = 3, code = lead & 0x07;
        else
            return false;
        if (end - p < following)
            return false;
        for (int i = 0; i < following; ++i, ++p)
        {
            if ((*p & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (*p & 0x3F);
        }
        const bool overlong =
            (following == 2 && code < 0x800) || (following == 3 && code < 0x10000);
        if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
    }
    return true;
}

std::string Latin1AsUtf8(const std::string& bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            text += c;
        else
        {
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

// The text the list shows for stored bytes; bytes that are no UTF-8 are kept to be saved.
std::string ShownText(const CString& stored, std::multimap<std::string, std::string>* kept)
{
    if (IsUtf8(stored.str()))
        return stored.str();
    std::string shown = Latin1AsUtf8(stored.str());
    kept->emplace(shown, stored.str());
    return shown;
}

// The bytes to save for text shown in the list.
std::string StoredBytes(const std::string& shown, std::multimap<std::string, std::string>* kept)
{
    const auto found = kept->find(shown);
    if (found == kept->end())
        return shown;
    std::string stored = std::move(found->second);
    kept->erase(found);
    return stored;
}

// Another dialog on the same profile may have saved since this one loaded. The list never
// loses a host, so a host stored more often than the list holds it is one of those, and
// joins the list.
void AddHostsSavedElsewhere(CComboBox& combo, const std::vector<CString>& stored,
                            std::multimap<std::string, std::string>* kept)
{
    std::unordered_map<std::string, int> listed;
    const int count = combo.GetCount();
    for (int i = 0; i < count; ++i)
    {
        CString text;
        combo.GetLBText(i, text);
        ++listed[text.str()];
    }
    for (const CString& host : stored)
    {
        std::multimap<std::string, std::string> bytes;
        const std::string shown = ShownText(host, &bytes);
        int& copies = listed[shown];
        if (copies > 0)
        {
            --copies;
            continue;
        }
        combo.AddString(shown.c_str());
        kept->insert(bytes.begin(), bytes.end());
    }
}
} // namespace

void LoadHostHistory(CComboBox& combo)
{
    std::multimap<std::string, std::string>& kept = g_keptBytes[&combo];
    kept.clear();
    std::vector<std::string> shown;
    for (const CString& host : StoredHosts(AfxGetApp()))
        shown.push_back(ShownText(host, &kept));
    combo.AddStrings(std::move(shown));
}

void SaveHostHistory(CComboBox& combo)
{
    CWinApp* app = AfxGetApp();
    std::multimap<std::string, std::string>& kept = g_keptBytes[&combo];
    // From the re-read to the save no other program saves.
    app->BeginProfileWrites();
    app->RereadProfile();
    AddHostsSavedElsewhere(combo, StoredHosts(app), &kept);

    const int count = combo.GetCount();
    std::vector<std::pair<CString, CString>> values;
    values.reserve(static_cast<size_t>(count) + 1);
    values.emplace_back(ENTRIES_VALUE, std::to_string(count));
    for (int i = 0; i < count; ++i)
    {
        CString host;
        combo.GetLBText(i, host);
        values.emplace_back(HostValueName(i), StoredBytes(host.str(), &kept));
    }
    app->WriteProfileValues(HISTORY_SECTION, values);
    app->EndProfileWrites();
    g_keptBytes.erase(&combo);
}

void SaveOpenHostHistories()
{
    std::vector<CComboBox*> open;
    for (const auto& list : g_keptBytes)
        open.push_back(const_cast<CComboBox*>(list.first));
    for (CComboBox* combo : open)
        SaveHostHistory(*combo);
}

void ShowHistoryNotSaved()
{
    if (AfxSessionEnding())
        return;
    const CString reason = AfxGetApp()->GetProfileError();
    CString text("The host history could not be saved: the hosts added since the start are "
                 "lost.\n\n");
    text += reason;
    AfxMessageBox(text);
}
