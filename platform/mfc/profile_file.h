// The text of a profile file: "[section]" lines, each followed by "name=value" lines, in the
// form wxFileConfig writes (a '\' before special characters of names, "\n", "\t", "\r", "\\"
// in values, quotes around a value that begins with a space). Reading takes the bytes as they
// are, whatever their encoding, except that UTF-16 with a byte order mark is converted and a
// UTF-8 mark dropped; lines end at LF, CR LF or CR. A line that is neither a section, a value,
// a comment nor blank is kept as text where it stands, so that no content of the file can
// stop the program and none is lost. The text written is UTF-8 with LF line ends.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CProfileFile
{
public:
    using Value = std::pair<std::string, std::string>; // name, text

    // Replaces what is held by the profile with what the file's bytes hold.
    void Parse(const std::string& bytes);
    // The profile as it is written to its file.
    std::string Text() const;

    // Replaces what is held by the file at path. A missing file holds nothing; false (with
    // the reason in error) if the file exists but cannot be read, is no regular file (a FIFO
    // or a device) or is larger than any history (64 MiB). Never blocks.
    bool Load(const std::string& path, std::string* error);
    // Writes the profile to a new file beside path, with the mode of the file it replaces,
    // and renames it to path. Where path is a symbolic link the file it leads to is replaced
    // in that way, and the link stays. On failure nothing but path as it was is left; false
    // with the reason in error.
    bool Save(const std::string& path, std::string* error) const;

    // The text of name in section, or nullptr if there is no such value.
    const std::string* Find(const std::string& section, const std::string& name) const;
    // Sets name in section to text; a new value goes after the section's last line.
    void Set(const std::string& section, const std::string& name, const std::string& text);
    // The values of section in the order of the file.
    std::vector<Value> Values(const std::string& section) const;

private:
    struct Line
    {
        bool isValue;
        std::string name; // the value's name; a line kept as text holds that text here
        std::string text;
    };
    struct Section
    {
        std::string name;
        std::string header; // the "[name]" line as the file had it; empty: written anew
        std::vector<Line> lines;
        std::unordered_map<std::string, size_t> valueLines;
    };

    Section& SectionNamed(const std::string& name);
    const Section* FindSection(const std::string& name) const;
    void ParseLine(const char* begin, const char* end, Section** current);

    // The first section has no name: the lines before any "[section]" line.
    std::vector<Section> m_sections;
    std::unordered_map<std::string, size_t> m_sectionIndex;
};
