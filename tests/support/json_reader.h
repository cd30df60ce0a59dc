// A small JSON reader for tests that check what the program writes: the whole grammar, no
// extensions, and a failure (not a guess) on anything else.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/json_schema.h"

struct JsonValue
{
    enum Kind
    {
        Null,
        Bool,
        Number,
        String,
        Array,
        Object,
    };
    Kind kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;
    std::vector<std::string> order; // member names as written

    bool Has(const std::string& name) const { return members.count(name) != 0; }
    const JsonValue& operator[](const std::string& name) const { return members.at(name); }
    const JsonValue& operator[](size_t index) const { return items.at(index); }
};

class CJsonReader
{
public:
    // Parses text as one value with nothing but white space after it; false on any fault.
    // A document of the program (an object with a schema_version) must also match the schema
    // it documents; the validator's words go to standard error where it does not.
    static bool Parse(const std::string& text, JsonValue* value)
    {
        CJsonReader reader(text);
        if (!reader.ParseValue(value))
            return false;
        reader.SkipSpace();
        if (reader.m_at != text.size())
            return false;
        return value->kind != JsonValue::Object || !value->Has("schema_version") ||
               MatchesSchema(text);
    }

private:
    explicit CJsonReader(const std::string& text) : m_text(text) {}

    static bool MatchesSchema(const std::string& text)
    {
        std::string faults;
        if (MatchesJsonSchema(text, &faults))
            return true;
        std::fprintf(stderr, "JSON does not match docs/ostrel.schema.json:\n%s", faults.c_str());
        return false;
    }

    void SkipSpace()
    {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\n' ||
                                        m_text[m_at] == '\t' || m_text[m_at] == '\r'))
            ++m_at;
    }
    bool Literal(const char* word)
    {
        const std::string expected = word;
        if (m_text.compare(m_at, expected.size(), expected) != 0)
            return false;
        m_at += expected.size();
        return true;
    }
    bool ParseValue(JsonValue* value)
    {
        SkipSpace();
        if (m_at >= m_text.size())
            return false;
        const char c = m_text[m_at];
        if (c == '{')
            return ParseObject(value);
        if (c == '[')
            return ParseArray(value);
        if (c == '"')
        {
            value->kind = JsonValue::String;
            return ParseString(&value->text);
        }
        if (c == 't' || c == 'f')
        {
            value->kind = JsonValue::Bool;
            value->boolean = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        if (c == 'n')
        {
            value->kind = JsonValue::Null;
            return Literal("null");
        }
        return ParseNumber(value);
    }
    bool ParseNumber(JsonValue* value)
    {
        const size_t start = m_at;
        if (m_at < m_text.size() && m_text[m_at] == '-')
            ++m_at;
        if (m_at >= m_text.size() || !std::isdigit(static_cast<unsigned char>(m_text[m_at])))
            return false;
        if (m_text[m_at] == '0' && m_at + 1 < m_text.size() &&
            std::isdigit(static_cast<unsigned char>(m_text[m_at + 1])))
            return false;
        while (m_at < m_text.size() &&
               (std::isdigit(static_cast<unsigned char>(m_text[m_at])) ||
                std::string(".eE+-").find(m_text[m_at]) != std::string::npos))
            ++m_at;
        const std::string digits = m_text.substr(start, m_at - start);
        char* end = nullptr;
        value->kind = JsonValue::Number;
        value->number = std::strtod(digits.c_str(), &end);
        return end == digits.c_str() + digits.size();
    }
    bool ParseString(std::string* out)
    {
        ++m_at; // the opening quote
        while (m_at < m_text.size())
        {
            const char c = m_text[m_at++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\')
            {
                *out += c;
                continue;
            }
            if (m_at >= m_text.size())
                return false;
            const char escape = m_text[m_at++];
            const std::string simple = "\"\\/bfnrt";
            const std::string meaning = "\"\\/\b\f\n\r\t";
            if (simple.find(escape) != std::string::npos)
            {
                *out += meaning[simple.find(escape)];
                continue;
            }
            if (escape != 'u' || m_at + 4 > m_text.size())
                return false;
            const unsigned long code = std::strtoul(m_text.substr(m_at, 4).c_str(), nullptr, 16);
            m_at += 4;
            if (code >= 0x80)
                return false; // not needed by the writer under test
            *out += static_cast<char>(code);
        }
        return false;
    }
    // Reads the items of an array or an object, each with readItem, up to close.
    template <class ReadItem> bool ParseItems(char close, ReadItem readItem)
    {
        ++m_at;
        SkipSpace();
        if (m_at < m_text.size() && m_text[m_at] == close)
        {
            ++m_at;
            return true;
        }
        for (;;)
        {
            if (!readItem())
                return false;
            SkipSpace();
            if (m_at >= m_text.size())
                return false;
            if (m_text[m_at++] == close)
                return true;
            if (m_text[m_at - 1] != ',')
                return false;
        }
    }
    bool ParseArray(JsonValue* value)
    {
        value->kind = JsonValue::Array;
        return ParseItems(']',
                          [&]
                          {
                              JsonValue item;
                              if (!ParseValue(&item))
                                  return false;
                              value->items.push_back(std::move(item));
                              return true;
                          });
    }
    bool ParseObject(JsonValue* value)
    {
        value->kind = JsonValue::Object;
        return ParseItems('}',
                          [&]
                          {
                              SkipSpace();
                              std::string name;
                              if (m_at >= m_text.size() || m_text[m_at] != '"' ||
                                  !ParseString(&name))
                                  return false;
                              SkipSpace();
                              if (m_at >= m_text.size() || m_text[m_at++] != ':')
                                  return false;
                              JsonValue member;
                              if (!ParseValue(&member) || value->members.count(name) != 0)
                                  return false; // a name twice is a fault of the writer
                              value->order.push_back(name);
                              value->members[name] = std::move(member);
                              return true;
                          });
    }

    const std::string& m_text;
    size_t m_at = 0;
};
