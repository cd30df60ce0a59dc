#include "platform/mfc/profile_file.h"

#include "platform/replace_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Far more than any history holds; a larger file is no history and is not read whole.
constexpr off_t MAX_FILE_SIZE = off_t{64} << 20;

// Only ASCII white space: bytes of other encodings are text.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool IsAsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The end of a name that runs to the first stop character not preceded by '\'.
const char* EndOfEscaped(const char* begin, const char* end, char stop)
{
    const char* p = begin;
    while (p != end && *p != stop)
    {
        if (*p == '\\' && p + 1 != end)
            ++p;
        ++p;
    }
    return p;
}

std::string UnescapeName(const char* begin, const char* end)
{
    std::string name;
    name.reserve(static_cast<size_t>(end - begin));
    for (const char* p = begin; p != end; ++p)
    {
        if (*p == '\\' && ++p == end)
            break;
        name += *p;
    }
    return name;
}

std::string EscapeName(const std::string& name)
{
    std::string escaped;
    escaped.reserve(name.size());
    for (const char c : name)
    {
        const bool plain = static_cast<unsigned char>(c) >= 127 || IsAsciiAlnum(c) ||
                           std::strchr("@_/-!.*%()", c) != nullptr;
        if (!plain)
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string UnescapeValue(const char* begin, const char* end)
{
    std::string value;
    value.reserve(static_cast<size_t>(end - begin));
    const bool quoted = begin != end && *begin == '"';
    for (const char* p = quoted ? begin + 1 : begin; p != end; ++p)
    {
        if (*p == '\\')
        {
            if (++p == end)
                break;
            switch (*p)
            {
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            default:
                value += *p;
            }
        }
        else if (*p != '"' || !quoted)
            value += *p;
        // A quote inside a quoted value is the closing one or stray; neither is text.
    }
    return value;
}

std::string EscapeValue(const std::string& value)
{
    if (value.empty())
        return value;
    const bool quote = IsSpace(value[0]) || value[0] == '\n' || value[0] == '"';
    std::string escaped;
    escaped.reserve(value.size() + 2);
    if (quote)
        escaped += '"';
    for (const char c : value)
    {
        switch (c)
        {
        case '\n':
            escaped += "\\n";
            break;
        case '\r':
            escaped += "\\r";
            break;
        case '\t':
            escaped += "\\t";
            break;
        case '\\':
            escaped += "\\\\";
            break;
        case '"':
            escaped += quote ? "\\\"" : "\"";
            break;
        default:
            escaped += c;
        }
    }
    if (quote)
        escaped += '"';
    return escaped;
}

void AppendUtf8(unsigned int code, std::string* text)
{
    if (code < 0x80)
        *text += static_cast<char>(code);
    else if (code < 0x800)
    {
        *text += static_cast<char>(0xC0 | (code >> 6));
        *text += static_cast<char>(0x80 | (code & 0x3F));
    }
    else if (code < 0x10000)
    {
        *text += static_cast<char>(0xE0 | (code >> 12));
        *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *text += static_cast<char>(0x80 | (code & 0x3F));
    }
    else
    {
        *text += static_cast<char>(0xF0 | (code >> 18));
        *text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-16 (after its byte order mark) as UTF-8; a surrogate without its partner becomes
// U+FFFD, and an odd last byte is no character.
std::string Utf16AsUtf8(const std::string& bytes, size_t start, bool bigEndian)
{
    auto unit = [&](size_t i)
    {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (first << 8 | second) : (second << 8 | first);
    };
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = start; i + 1 < bytes.size(); i += 2)
    {
        unsigned int code = static_cast<unsigned int>(unit(i));
        if (code >= 0xD800 && code <= 0xDBFF && i + 3 < bytes.size())
        {
            const unsigned int low = static_cast<unsigned int>(unit(i + 2));
            if (low >= 0xDC00 && low <= 0xDFFF)
            {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (code >= 0xD800 && code <= 0xDFFF)
            code = 0xFFFD;
        AppendUtf8(code, &text);
    }
    return text;
}

// The file's text in UTF-8, as it is written back: a UTF-8 byte order mark is dropped and
// UTF-16 (known by its mark) converted. Text without a mark is taken byte for byte.
std::string AsUtf8(const std::string& bytes)
{
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return bytes.substr(3);
    if (bytes.compare(0, 2, "\xFF\xFE") == 0)
        return Utf16AsUtf8(bytes, 2, false);
    if (bytes.compare(0, 2, "\xFE\xFF") == 0)
        return Utf16AsUtf8(bytes, 2, true);
    return bytes;
}

std::string Reason(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

} // namespace

void CProfileFile::Parse(const std::string& bytes)
{
    m_sections.clear();
    m_sectionIndex.clear();
    Section* current = &SectionNamed("");
    const std::string text = AsUtf8(bytes);
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end)
    {
        // A line ends at LF, CR LF or a CR alone (as older Mac editors write).
        const char* lineEnd = p;
        while (lineEnd != end && *lineEnd != '\n' && *lineEnd != '\r')
            ++lineEnd;
        ParseLine(p, lineEnd, &current);
        p = lineEnd;
        if (p != end && *p == '\r')
            ++p;
        if (p != end && *p == '\n')
            ++p;
    }
}

void CProfileFile::ParseLine(const char* begin, const char* end, Section** current)
{
    // A line that is not understood is the user's text: it stays, in its place.
    auto keepAsText = [&] { (*current)->lines.push_back({false, std::string(begin, end), ""}); };
    // A NUL cannot be part of a name or a value that the program hands on as C text.
    if (std::memchr(begin, '\0', end - begin) != nullptr)
        return keepAsText();
    const char* start = begin;
    while (start != end && IsSpace(*start))
        ++start;
    if (start == end || *start == ';' || *start == '#')
        return keepAsText();
    if (*start == '[')
    {
        const char* close = EndOfEscaped(start + 1, end, ']');
        const bool closed = close != end;
        // A name whose ']' is missing still names the section that follows: taking the
        // values below it for another section would hide them for good.
        while (!closed && close != start + 1 && IsSpace(close[-1]))
            --close;
        const std::string name = UnescapeName(start + 1, close);
        if (name.empty())
            return keepAsText();
        const bool known = m_sectionIndex.count(name) != 0;
        *current = &SectionNamed(name);
        // A closed header is written back as it stands (with any text after the ']'); an
        // unclosed one is written mended.
        if (!known && closed)
            (*current)->header.assign(begin, end);
        return;
    }
    const char* equals = EndOfEscaped(start, end, '=');
    if (equals == end)
        return keepAsText();
    const char* nameEnd = equals;
    while (nameEnd != start && IsSpace(nameEnd[-1]) &&
           !(nameEnd - 1 != start && nameEnd[-2] == '\\'))
        --nameEnd;
    std::string name = UnescapeName(start, nameEnd);
    if (name.empty())
        return keepAsText();
    const char* valueStart = equals + 1;
    while (valueStart != end && IsSpace(*valueStart))
        ++valueStart;
    Section& section = **current;
    const std::string value = UnescapeValue(valueStart, end);
    const auto found = section.valueLines.find(name);
    if (found != section.valueLines.end())
    {
        // As the file is read top to bottom, a later line for the same name wins.
        section.lines[found->second].text = value;
        return;
    }
    section.valueLines.emplace(name, section.lines.size());
    section.lines.push_back({true, std::move(name), value});
}

std::string CProfileFile::Text() const
{
    std::string text;
    for (const Section& section : m_sections)
    {
        if (!section.header.empty())
            text += section.header + "\n";
        else if (!section.name.empty())
            text += "[" + EscapeName(section.name) + "]\n";
        for (const Line& line : section.lines)
        {
            if (line.isValue)
                text += EscapeName(line.name) + "=" + EscapeValue(line.text) + "\n";
            else
                text += line.name + "\n";
        }
    }
    return text;
}

bool CProfileFile::Load(const std::string& path, std::string* error)
{
    Parse("");
    // Not blocking: a FIFO in the file's place would wait for a writer, and the dialog with it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        *error = Reason("cannot open", errno);
        return false;
    }
    std::string text;
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0)
    {
        *error = Reason("cannot read", errno);
        close(fd);
        return false;
    }
    if (S_ISDIR(info.st_mode))
    {
        // A folder holds no values; saving over it fails, and says so.
        close(fd);
        return true;
    }
    // A device (/dev/zero), FIFO or socket has no end, or no history.
    if (!S_ISREG(info.st_mode))
    {
        *error = "cannot read: not a regular file";
        close(fd);
        return false;
    }
    const std::string tooLarge =
        "cannot read: too large (over " + std::to_string(MAX_FILE_SIZE >> 20) + " MiB)";
    if (info.st_size > MAX_FILE_SIZE)
    {
        *error = tooLarge;
        close(fd);
        return false;
    }
    text.reserve(static_cast<size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;)
    {
        // The file may grow while it is read.
        if (text.size() > static_cast<size_t>(MAX_FILE_SIZE))
        {
            *error = tooLarge;
            close(fd);
            return false;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            *error = Reason("cannot read", errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    Parse(text);
    return true;
}

bool CProfileFile::Save(const std::string& name, std::string* error) const
{
    // A link (to a dotfiles folder, say) stays a link: the file it leads to is replaced.
    return ReplaceFileText(name, Text(), error);
}

const std::string* CProfileFile::Find(const std::string& section, const std::string& name) const
{
    const Section* found = FindSection(section);
    if (found == nullptr)
        return nullptr;
    const auto line = found->valueLines.find(name);
    return line == found->valueLines.end() ? nullptr : &found->lines[line->second].text;
}

void CProfileFile::Set(const std::string& section, const std::string& name, const std::string& text)
{
    Section& target = SectionNamed(section);
    const auto line = target.valueLines.find(name);
    if (line != target.valueLines.end())
    {
        target.lines[line->second].text = text;
        return;
    }
    // After the section's last value, so that comment lines closing it stay where they are.
    size_t position = target.lines.size();
    while (position > 0 && !target.lines[position - 1].isValue)
        --position;
    if (position == 0)
        position = target.lines.size();
    if (position != target.lines.size())
    {
        for (auto& entry : target.valueLines)
            if (entry.second >= position)
                ++entry.second;
    }
    target.valueLines.emplace(name, position);
    target.lines.insert(target.lines.begin() + static_cast<std::ptrdiff_t>(position),
                        {true, name, text});
}

std::vector<CProfileFile::Value> CProfileFile::Values(const std::string& section) const
{
    std::vector<Value> values;
    const Section* found = FindSection(section);
    if (found == nullptr)
        return values;
    for (const Line& line : found->lines)
        if (line.isValue)
            values.emplace_back(line.name, line.text);
    return values;
}

CProfileFile::Section& CProfileFile::SectionNamed(const std::string& name)
{
    const auto found = m_sectionIndex.find(name);
    if (found != m_sectionIndex.end())
        return m_sections[found->second];
    m_sectionIndex.emplace(name, m_sections.size());
    m_sections.push_back({name, {}, {}, {}});
    return m_sections.back();
}

const CProfileFile::Section* CProfileFile::FindSection(const std::string& name) const
{
    const auto found = m_sectionIndex.find(name);
    return found == m_sectionIndex.end() ? nullptr : &m_sections[found->second];
}
