#include "cli/line_output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// A pipe keeps its bytes in whole pages, the first and the last in part.
constexpr size_t PIPE_PAGE_BYTES = 4096;
constexpr size_t PIPE_PAGE_SLACK = 2 * PIPE_PAGE_BYTES;
// How far a pipe is grown for one text: an ordinary user's limit (/proc/sys/fs/pipe-max-size
// as Linux sets it). A longer text goes out in parts.
constexpr size_t MAX_PIPE_BYTES = 1 << 20;
// How often the room in a pipe is looked at again while the reader has too little:
// poll() says a pipe takes more as soon as one page is free, not when the text fits.
constexpr int ROOM_CHECK_MS = 20;
// A text begun in parts is finished after the stop while the reader still reads; one that
// gets nowhere for this long is given up.
constexpr auto STALLED_READER = std::chrono::seconds(2);
} // namespace

CLineOutput::CLineOutput(int fd) : m_fd(fd)
{
    struct stat info;
    if (fstat(fd, &info) == 0)
    {
        m_isPipe = S_ISFIFO(info.st_mode);
        m_isSocket = S_ISSOCK(info.st_mode);
    }
}

LineWrite CLineOutput::Write(const std::string& text)
{
    if (m_isPipe && text.size() + PIPE_PAGE_SLACK <= MAX_PIPE_BYTES &&
        FitPipeTo(text.size() + PIPE_PAGE_SLACK))
        return WriteToPipe(text);
    if (m_isPipe || m_isSocket)
        return WriteInParts(text, 0);
    return WriteAll(text);
}

size_t CLineOutput::PipeRoom() const
{
    const int size = fcntl(m_fd, F_GETPIPE_SZ);
    int queued = 0;
    if (size < 0 || ioctl(m_fd, FIONREAD, &queued) != 0 || queued < 0)
        return 0;
    const size_t used = static_cast<size_t>(queued) + PIPE_PAGE_SLACK;
    return static_cast<size_t>(size) > used ? static_cast<size_t>(size) - used : 0;
}

bool CLineOutput::FitPipeTo(size_t bytes) const
{
    const int size = fcntl(m_fd, F_GETPIPE_SZ);
    if (size >= 0 && static_cast<size_t>(size) >= bytes)
        return true;
    return fcntl(m_fd, F_SETPIPE_SZ, static_cast<int>(bytes)) >= static_cast<int>(bytes);
}

bool CLineOutput::ReaderGone() const
{
    pollfd pipe{m_fd, 0, 0};
    return poll(&pipe, 1, 0) == 1 && (pipe.revents & POLLERR) != 0;
}

void CLineOutput::PauseForReader() const
{
    // Once stopped, the stop's descriptor is readable for good: only the time ends the pause.
    pollfd stop{Stopped() || m_stop == nullptr ? -1 : m_stop->Descriptor(), POLLIN, 0};
    poll(&stop, 1, ROOM_CHECK_MS);
}

LineWrite CLineOutput::WriteToPipe(const std::string& text)
{
    while (PipeRoom() < text.size() && !ReaderGone())
    {
        if (Stopped())
            return LineWrite::LeftOut;
        PauseForReader();
    }
    // The pipe has room for all of it: the write takes it at once (a pipe that another
    // process fills meanwhile aside).
    return WriteInParts(text, 0);
}

LineWrite CLineOutput::WriteInParts(const std::string& text, size_t offset)
{
    auto progressed = std::chrono::steady_clock::now();
    while (offset < text.size())
    {
        size_t part = text.size() - offset;
        // A reader that went away: the write says so at once (EPIPE).
        if (m_isPipe && !ReaderGone())
            part = std::min(part, PipeRoom());
        if (part > 0)
        {
            const ssize_t written =
                m_isSocket ? send(m_fd, text.data() + offset, part, MSG_DONTWAIT | MSG_NOSIGNAL)
                           : write(m_fd, text.data() + offset, part);
            if (written > 0)
            {
                offset += static_cast<size_t>(written);
                progressed = std::chrono::steady_clock::now();
                continue;
            }
            if (written < 0 && errno != EINTR && errno != EAGAIN)
            {
                m_error = errno;
                return LineWrite::Failed;
            }
        }
        if (Stopped() && offset == 0)
            return LineWrite::LeftOut;
        if (Stopped() && std::chrono::steady_clock::now() - progressed > STALLED_READER)
            return LineWrite::Cut;
        PauseForReader();
    }
    return LineWrite::Whole;
}

LineWrite CLineOutput::WriteAll(const std::string& text)
{
    size_t offset = 0;
    while (offset < text.size())
    {
        const ssize_t written = write(m_fd, text.data() + offset, text.size() - offset);
        if (written > 0)
            offset += static_cast<size_t>(written);
        else if (written < 0 && errno == EAGAIN)
            return WriteInParts(text, offset); // a descriptor set not to wait
        else if (written < 0 && errno != EINTR)
        {
            m_error = errno;
            return LineWrite::Failed;
        }
    }
    return LineWrite::Whole;
}
