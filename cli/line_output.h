// ostrel-cli's standard output. Each text (whole lines) is written whole or not at all, so
// that a reader never gets a cut line (docs/json.md), and a write that waits for a reader who
// stalls gives way to the stop switch: a signal ends the program, not the reader.
#pragma once

#include <cstddef>
#include <string>

#include "cli/stop_switch.h"
#include "platform/non_copyable.h"

enum class LineWrite
{
    Whole,
    LeftOut, // the stop came while the reader had no room for it: nothing of it was written
    Cut,     // longer than a pipe can hold, begun, and the reader stopped reading after the stop
    Failed,  // the write failed: Error() says why
};

class CLineOutput : private CNonCopyable
{
public:
    explicit CLineOutput(int fd);

    // What ends a wait for the reader from now on; none: the wait lasts as long as the reader
    // takes.
    void SetStop(const CStopSwitch* stop) { m_stop = stop; }
    LineWrite Write(const std::string& text);
    // The errno of the failed write.
    int Error() const { return m_error; }

private:
    bool Stopped() const { return m_stop != nullptr && m_stop->Raised(); }
    // Bytes the pipe takes at once without a wait; 0 where unknown.
    size_t PipeRoom() const;
    // Makes the pipe hold bytes at once, where the kernel lets it; whether it does.
    bool FitPipeTo(size_t bytes) const;
    // Whether the pipe has no reader left.
    bool ReaderGone() const;
    // Waits a moment for the reader, or less where the stop comes first.
    void PauseForReader() const;
    // A pipe that can hold the text: once it has room, one write.
    LineWrite WriteToPipe(const std::string& text);
    // As much at a time as the reader takes, from offset on.
    LineWrite WriteInParts(const std::string& text, size_t offset);
    // A file or a terminal: writes that take what they are given.
    LineWrite WriteAll(const std::string& text);

    int m_fd;
    bool m_isPipe = false;
    bool m_isSocket = false;
    const CStopSwitch* m_stop = nullptr;
    int m_error = 0;
};
