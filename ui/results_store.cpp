#include "ui/results_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/replace_file.h"

namespace
{
const char* const RESULTS_FOLDER = "ostrel";
const char* const RESULTS_FILE = "results.jsonl";
// The lock every writer takes, a file of its own: the results file itself is replaced when it
// is trimmed, and a lock on the replaced file would guard nothing.
const char* const LOCK_SUFFIX = ".lock";

// What a trim keeps of a bound, in quarters.
constexpr std::size_t KEPT_QUARTERS = 3;

std::string Reason(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// An exclusive lock on the file at path (created if need be) for as long as it lives.
class CFileLock
{
public:
    explicit CFileLock(const std::string& path)
        : m_fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_fd < 0)
        {
            m_error = errno;
            return;
        }
        while (flock(m_fd, LOCK_EX) != 0)
        {
            if (errno != EINTR)
            {
                m_error = errno;
                break;
            }
        }
    }
    ~CFileLock()
    {
        if (m_fd >= 0)
            close(m_fd); // releases the lock
    }
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    // 0 when the lock is held, else why not.
    int Error() const { return m_error; }

private:
    int m_fd;
    int m_error = 0;
};

bool WriteWhole(int fd, const std::string& text, int* error)
{
    // One write: with O_APPEND it lands at the end in one piece. A short one (a full disk) is
    // taken back by the caller rather than completed, which another write could not promise.
    const ssize_t written = write(fd, text.data(), text.size());
    if (written == static_cast<ssize_t>(text.size()))
        return true;
    *error = written < 0 ? errno : ENOSPC;
    return false;
}

bool ReadWhole(int fd, std::string* text, int* error)
{
    text->clear();
    char buffer[65536];
    for (off_t at = 0;;)
    {
        const ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            *error = errno;
            return false;
        }
        if (got == 0)
            return true;
        text->append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

// The newest whole lines of text within maxBytes and maxRecords; the newest line at least,
// however long.
std::string NewestLines(const std::string& text, std::size_t maxBytes, std::size_t maxRecords)
{
    std::size_t start = text.size();
    std::size_t records = 0;
    while (start > 0 && records < maxRecords)
    {
        // start is at the beginning of a line (or the end); find the one before it.
        const std::size_t previousEnd = start - 1;
        const std::size_t newline =
            previousEnd == 0 ? std::string::npos : text.rfind('\n', previousEnd - 1);
        const std::size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
        if (records > 0 && text.size() - lineStart > maxBytes)
            break;
        start = lineStart;
        ++records;
    }
    return text.substr(start);
}

template <class T> bool ReadField(const nlohmann::json& object, const char* name, T* value)
{
    const auto member = object.find(name);
    if (member == object.end())
        return false;
    if constexpr (std::is_same_v<T, std::string>)
    {
        if (!member->is_string())
            return false;
    }
    else if constexpr (std::is_same_v<T, bool>)
    {
        if (!member->is_boolean())
            return false;
    }
    else if constexpr (std::is_integral_v<T>)
    {
        if (!member->is_number_integer())
            return false;
    }
    else
    {
        if (!member->is_number())
            return false;
    }
    *value = member->get<T>();
    return true;
}

// A member that is either null or of T; false when it is neither or missing.
template <class T>
bool ReadNullable(const nlohmann::json& object, const char* name, std::optional<T>* value)
{
    const auto member = object.find(name);
    if (member != object.end() && member->is_null())
    {
        value->reset();
        return true;
    }
    T present{};
    if (!ReadField(object, name, &present))
        return false;
    *value = present;
    return true;
}

// "2026-12-14T13:44:56.208Z", as JsonHead writes it.
bool ParseUtcTime(const std::string& text, std::chrono::system_clock::time_point* when)
{
    std::tm fields{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &fields);
    if (rest == nullptr)
        return false;
    int millis = 0;
    if (*rest == '.')
    {
        char* end = nullptr;
        const long fraction = std::strtol(rest + 1, &end, 10);
        if (end != rest + 4 || fraction < 0)
            return false;
        millis = static_cast<int>(fraction);
        rest = end;
    }
    if (std::strcmp(rest, "Z") != 0)
        return false;
    const time_t seconds = timegm(&fields);
    *when = std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
    return true;
}

bool ReadCapacity(const nlohmann::json& record, StoredResult* result)
{
    const auto capacity = record.find("capacity");
    if (capacity == record.end())
        return false;
    if (capacity->is_null())
        return true;
    std::optional<double> high;
    const bool read =
        capacity->is_object() && ReadField(*capacity, "claim", &result->capacityClaim) &&
        ReadField(*capacity, "bits_per_second", &result->capacityBitsPerSecond) &&
        ReadField(*capacity, "low_bits_per_second", &result->capacityLowBitsPerSecond) &&
        ReadNullable(*capacity, "high_bits_per_second", &high);
    result->capacityHighBitsPerSecond = high.value_or(0);
    return read;
}
} // namespace

std::string DefaultResultsPath()
{
    std::filesystem::path folder;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/')
        folder = dataHome;
    else
    {
        const char* home = std::getenv("HOME");
        folder = std::filesystem::path(home != nullptr ? home : "") / ".local" / "share";
    }
    return (folder / RESULTS_FOLDER / RESULTS_FILE).string();
}

bool StoredResult::CapacityMeasured() const
{
    return capacityClaim == "figure" || capacityClaim == "unsteady";
}

std::optional<StoredResult> ReadStoredResult(const std::string& line)
{
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object())
        return std::nullopt;
    StoredResult result;
    std::string mode;
    std::optional<std::string> address;
    std::optional<long long> kbps;
    bool tickArtefact = false;
    const bool read = ReadField(record, "mode", &mode) && mode == "bandwidth" &&
                      ReadField(record, "host", &result.host) &&
                      ReadField(record, "started_at", &result.startedAtText) &&
                      ParseUtcTime(result.startedAtText, &result.startedAt) &&
                      ReadNullable(record, "address", &address) &&
                      ReadNullable(record, "bandwidth_kbps", &kbps) &&
                      ReadField(record, "bandwidth_tick_artefact", &tickArtefact) &&
                      ReadField(record, "sent", &result.sent) &&
                      ReadField(record, "answered", &result.answered) &&
                      ReadField(record, "finished", &result.finished) &&
                      ReadCapacity(record, &result);
    if (!read)
        return std::nullopt;
    result.address = address.value_or("");
    // A figure that millisecond ticks made up measures nothing, as ostrel-cli counts it.
    if (!tickArtefact)
        result.bandwidthKbps = kbps;
    return result;
}

CResultsStore::CResultsStore(std::string path, ResultsFileBounds bounds)
    : m_path(std::move(path)), m_lockPath(m_path + LOCK_SUFFIX), m_bounds(bounds)
{
}

bool CResultsStore::Append(const std::string& record, std::string* reason)
{
    std::string ignored;
    std::string& why = reason != nullptr ? *reason : ignored;
    std::error_code folderError;
    std::filesystem::create_directories(std::filesystem::path(m_path).parent_path(), folderError);
    if (folderError)
    {
        why = "creating its folder: " + folderError.message();
        return false;
    }
    const CFileLock lock(m_lockPath);
    if (lock.Error() != 0)
    {
        why = Reason("locking it", lock.Error());
        return false;
    }
    // Non-blocking: a FIFO in the file's place must not hold the dialog up; it is refused.
    const int fd = open(m_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
    {
        why = Reason("opening it", errno);
        return false;
    }
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        close(fd);
        why = "it is not a regular file";
        return false;
    }
    std::string line = record + "\n";
    // A line cut short by a program that died while writing it would swallow this one.
    char last = '\n';
    if (info.st_size > 0 && pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
        line.insert(line.begin(), '\n');
    int error = 0;
    bool written = WriteWhole(fd, line, &error);
    if (!written)
    {
        // No half line stays behind.
        if (ftruncate(fd, info.st_size) != 0)
            error = errno;
        why = Reason("writing it", error);
    }
    written = written && KeepWithinBounds(fd, &why);
    close(fd);
    return written;
}

bool CResultsStore::KeepWithinBounds(int fd, std::string* reason) const
{
    std::string text;
    int error = 0;
    if (!ReadWhole(fd, &text, &error))
    {
        *reason = Reason("reading it back", error);
        return false;
    }
    const std::size_t records =
        static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (text.size() <= m_bounds.maxBytes && records <= m_bounds.maxRecords)
        return true;
    const std::string kept =
        NewestLines(text, m_bounds.maxBytes * KEPT_QUARTERS / 4,
                    std::max<std::size_t>(1, m_bounds.maxRecords * KEPT_QUARTERS / 4));
    // Appended to whole, so a reader sees the old file or the trimmed one, never a mix.
    if (!ReplaceFileText(m_path, kept, reason))
    {
        *reason = "trimming it: " + *reason;
        return false;
    }
    return true;
}

std::vector<std::string> CResultsStore::Lines() const
{
    std::vector<std::string> lines;
    // Only a regular file: reading a FIFO in its place would wait for a writer.
    std::error_code error;
    if (!std::filesystem::is_regular_file(m_path, error))
        return lines;
    std::ifstream in(m_path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<StoredResult> CResultsStore::Results(const std::string& host) const
{
    std::vector<StoredResult> results;
    for (const std::string& line : Lines())
    {
        std::optional<StoredResult> result = ReadStoredResult(line);
        if (result && (host.empty() || strcasecmp(result->host.c_str(), host.c_str()) == 0))
            results.push_back(std::move(*result));
    }
    return results;
}

void CResultsStore::RemoveLeftoverTemporaries() const
{
    // Under the lock: a rewrite of another Ostrel that is under way now is no leftover.
    if (!std::filesystem::exists(std::filesystem::path(m_path).parent_path()))
        return;
    const CFileLock lock(m_lockPath);
    if (lock.Error() == 0)
        RemoveStaleTemporaries(m_path);
}
