// Files and text as the tests read them back.
#pragma once

#include <string>
#include <vector>

// The text of a file; "" if it cannot be read.
std::string ReadFile(const std::string& path);
// A text's lines, without their line feeds.
std::vector<std::string> SplitLines(const std::string& text);
