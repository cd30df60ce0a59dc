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

void WriteProbeReply(CJsonWriter& json, bool timed, std::int64_t roundTripMicros, bool answered,
                     int ttl, bool kernelTimed)
{
    WriteIntegerOrNull(json, "rtt_us", timed, roundTripMicros);
    WriteIntegerOrNull(json, "ttl", answered, ttl);
    json.Key("kernel_timed");
    json.Bool(kernelTimed);
}

void WriteIntegerOrNull(CJsonWriter& json, const char* key, bool present, std::int64_t value)
{
    json.Key(key);
    if (present)
        json.Integer(value);
    else
        json.Null();
}

void WriteReportHead(CJsonWriter& json, const std::string& host, const std::string& address,
                     const char* mode)
{
    json.Key("host");
    json.String(host);
    json.Key("address");
    if (address.empty())
        json.Null();
    else
        json.String(address);
    json.Key("mode");
    json.String(mode);
}

void WriteProbeCounts(CJsonWriter& json, std::int64_t sent, std::int64_t answered)
{
    json.Key("sent");
    json.Integer(sent);
    json.Key("answered");
    json.Integer(answered);
    json.Key("losses");
    json.Integer(sent - answered);
}

void WriteCapacityFigure(CJsonWriter& json, double kbps, double percent, const char* method)
{
    json.Key("bits_per_second");
    json.Number(kbps * 1000);
    json.Key("interval_percent");
    if (percent < 0)
        json.Null();
    else
        json.Number(percent);
    json.Key("method");
    json.String(method);
}
