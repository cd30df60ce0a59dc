// A JSON text written piece by piece, for results that scripts read. Commas, quoting and
// escapes are its business; the caller only says what comes next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CJsonWriter
{
public:
    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    // The name of the next member of the object being written.
    void Key(const char* name);
    void String(const std::string& value);
    // A number that is not finite is written as null: JSON has no word for it.
    void Number(double value);
    void Integer(std::int64_t value);
    void Bool(bool value);
    void Null();

    const std::string& Text() const { return m_text; }

private:
    void BeforeValue();
    // An object or array begins or ends with bracket.
    void Open(char bracket);
    void Close(char bracket);

    std::string m_text;
    std::vector<bool> m_empty; // per open object or array: nothing written in it yet
    bool m_afterKey = false;
};

// value as a JSON string literal, quotes included.
std::string JsonQuoted(const std::string& value);

// Both modes' JSON opens with "host", "address" (null where the name did not resolve) and
// "mode", after BeginObject.
void WriteReportHead(CJsonWriter& json, const std::string& host, const std::string& address,
                     const char* mode);
// "sent", "answered" and "losses", after the probes.
void WriteProbeCounts(CJsonWriter& json, std::int64_t sent, std::int64_t answered);
// The members every probe of either mode's JSON ends with: "rtt_us" where timed, "ttl" where
// answered (null otherwise) and "kernel_timed".
void WriteProbeReply(CJsonWriter& json, bool timed, std::int64_t roundTripMicros, bool answered,
                     int ttl, bool kernelTimed);
// A member that holds value where present and null where not.
void WriteIntegerOrNull(CJsonWriter& json, const char* key, bool present, std::int64_t value);
// The figure of either mode's "capacity" object: "bits_per_second", "interval_percent" (null
// where percent is negative, unknown) and "method", after BeginObject.
void WriteCapacityFigure(CJsonWriter& json, double kbps, double percent, const char* method);
