// Common includes of the engine and the user interface, and DupString.
#pragma once

#include <cassert>
#include <cstring>

#include "platform/cstring.h"
#include "platform/ticks.h"
#include "platform/window_messages.h"
#include "ping_messages.h"

// Copies text into a new NUL-terminated block of length + 1 chars so that it can travel as a
// message parameter. The receiver frees it with FreeString.
inline char* DupString(CString text)
{
    char* block = new char[static_cast<size_t>(text.GetLength()) + 1];
    assert(block != nullptr);
    std::memcpy(block, static_cast<const char*>(text), static_cast<size_t>(text.GetLength()) + 1);
    return block;
}

inline void FreeString(char* block)
{
    delete[] block;
}
