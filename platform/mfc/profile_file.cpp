#include "platform/mfc/profile_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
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

std::string Reason(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

bool WriteAll(int fd, const std::string& text)
{
    size_t written = 0;
    while (written < text.size())
    {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// A new file beside path, created with the mode a new file gets (the umask applies).
int CreateTemporaryBeside(const std::string& path, std::string* temporaryPath)
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        *temporaryPath = path + "." + std::to_string(random() % 1000000) + ".tmp";
        const int fd = open(temporaryPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}
} // namespace

void CProfileFile::Parse(const std::string& text)
{
    m_sections.clear();
    m_sectionIndex.clear();
    Section* current = &SectionNamed("");
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end)
    {
        const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (lineEnd == nullptr)
            lineEnd = end;
        const char* textEnd = lineEnd;
        if (textEnd != p && textEnd[-1] == '\r')
            --textEnd;
        ParseLine(p, textEnd, &current);
        p = lineEnd == end ? end : lineEnd + 1;
    }
}

void CProfileFile::ParseLine(const char* begin, const char* end, Section** current)
{
    // A NUL cannot be part of a name or a value that the program hands on as C text.
    if (std::memchr(begin, '\0', end - begin) != nullptr)
        return;
    const char* start = begin;
    while (start != end && IsSpace(*start))
        ++start;
    if (start == end || *start == ';' || *start == '#')
    {
        (*current)->lines.push_back({false, std::string(begin, end), ""});
        return;
    }
    if (*start == '[')
    {
        const char* close = EndOfEscaped(start + 1, end, ']');
        if (close != end)
            *current = &SectionNamed(UnescapeName(start + 1, close));
        return;
    }
    const char* equals = EndOfEscaped(start, end, '=');
    if (equals == end)
        return;
    const char* nameEnd = equals;
    while (nameEnd != start && IsSpace(nameEnd[-1]) &&
           !(nameEnd - 1 != start && nameEnd[-2] == '\\'))
        --nameEnd;
    std::string name = UnescapeName(start, nameEnd);
    if (name.empty())
        return;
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
        if (!section.name.empty())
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
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
    {
        // A folder holds no values; saving over it fails, and says so.
        close(fd);
        return true;
    }
    if (info.st_size > 0)
        text.reserve(static_cast<size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;)
    {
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

bool CProfileFile::Save(const std::string& path, std::string* error) const
{
    std::string temporaryPath;
    const int fd = CreateTemporaryBeside(path, &temporaryPath);
    if (fd < 0)
    {
        *error = Reason("cannot create a file beside it", errno);
        return false;
    }
    struct stat replaced
    {
    };
    std::string failure;
    if (stat(path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode) &&
        fchmod(fd, replaced.st_mode & 07777) != 0)
        failure = Reason("cannot give the new file the mode of the old", errno);
    else if (!WriteAll(fd, Text()) || fsync(fd) != 0)
        failure = Reason("cannot write", errno);
    if (close(fd) != 0 && failure.empty())
        failure = Reason("cannot write", errno);
    if (failure.empty() && rename(temporaryPath.c_str(), path.c_str()) != 0)
        failure = Reason("cannot replace it", errno);
    if (failure.empty())
        return true;
    unlink(temporaryPath.c_str());
    *error = failure;
    return false;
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
    m_sections.push_back({name, {}, {}});
    return m_sections.back();
}

const CProfileFile::Section* CProfileFile::FindSection(const std::string& name) const
{
    const auto found = m_sectionIndex.find(name);
    return found == m_sectionIndex.end() ? nullptr : &m_sections[found->second];
}
