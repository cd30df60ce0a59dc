#include "engine/json_writer.h"

#include <cmath>
#include <cstdio>

std::string JsonQuoted(const std::string& value)
{
    std::string quoted = "\"";
    for (const char c : value)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
        {
            quoted += '\\';
            quoted += c;
        }
        else if (byte < 0x20 || byte == 0x7F)
        {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            quoted += escape;
        }
        else
        {
            // Bytes above 0x7F pass as they are: host names come as UTF-8 or not at all.
            quoted += c;
        }
    }
    return quoted + "\"";
}

void CJsonWriter::BeforeValue()
{
    if (m_afterKey)
    {
        m_afterKey = false;
        return;
    }
    if (!m_empty.empty())
    {
        if (!m_empty.back())
            m_text += ',';
        m_empty.back() = false;
    }
}

void CJsonWriter::BeginObject()
{
    Open('{');
}

void CJsonWriter::EndObject()
{
    Close('}');
}

void CJsonWriter::BeginArray()
{
    Open('[');
}

void CJsonWriter::EndArray()
{
    Close(']');
}

void CJsonWriter::Open(char bracket)
{
    BeforeValue();
    m_text += bracket;
    m_empty.push_back(true);
}

void CJsonWriter::Close(char bracket)
{
    m_text += bracket;
    m_empty.pop_back();
}

void CJsonWriter::Key(const char* name)
{
    BeforeValue();
    m_text += JsonQuoted(name);
    m_text += ':';
    m_afterKey = true;
}

void CJsonWriter::String(const std::string& value)
{
    BeforeValue();
    m_text += JsonQuoted(value);
}

void CJsonWriter::Number(double value)
{
    if (!std::isfinite(value))
    {
        Null();
        return;
    }
    BeforeValue();
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    m_text += text;
}

void CJsonWriter::Integer(std::int64_t value)
{
    BeforeValue();
    m_text += std::to_string(value);
}

void CJsonWriter::Bool(bool value)
{
    BeforeValue();
    m_text += value ? "true" : "false";
}

void CJsonWriter::Null()
{
    BeforeValue();
    m_text += "null";
}
