// A small counted string in the spirit of a single-byte text class: the text is stored in a
// std::string (UTF-8 on Linux), formatted printf-style and compared without regard to case.
#pragma once

#include <cstdarg>
#include <string>

class CString
{
public:
    CString() = default;
    CString(const char* text) : m_text(text ? text : "") {}
    CString(std::string text) : m_text(std::move(text)) {}

    int GetLength() const { return static_cast<int>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }

    // printf-style formatting; replaces the current text.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(const char* format, va_list args);

    // Compares ignoring ASCII letter case; returns <0, 0 or >0 like strcmp.
    int CompareNoCase(const char* other) const;

    operator const char*() const { return m_text.c_str(); }
    const std::string& str() const { return m_text; }

    bool operator==(const CString& other) const { return m_text == other.m_text; }
    bool operator!=(const CString& other) const { return m_text != other.m_text; }
    CString& operator+=(const CString& other)
    {
        m_text += other.m_text;
        return *this;
    }

private:
    std::string m_text;
};
