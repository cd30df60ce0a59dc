#include "platform/replace_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The links a path may pass through before it counts as a loop, as the kernel counts them.
constexpr int MAX_LINKS = 40;

std::string Folder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that path names once every symbolic link on its end is followed; it need not exist.
bool FollowLinks(std::string path, std::string* target, int* error)
{
    for (int links = 0; links < MAX_LINKS; ++links)
    {
        struct stat info
        {
        };
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        {
            *target = path;
            return true;
        }
        std::string link(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096), '\0');
        const ssize_t length = readlink(path.c_str(), link.data(), link.size());
        if (length < 0)
        {
            *error = errno;
            return false;
        }
        link.resize(static_cast<size_t>(length));
        path = link[0] == '/' ? link : Folder(path) + "/" + link;
    }
    *error = ELOOP;
    return false;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The letters and digits that mkstemp puts in place of its XXXXXX.
constexpr size_t TEMPORARY_SUFFIX_LENGTH = 6;

// The temporary file beside target, as mkstemp wants the pattern: .NAME.XXXXXX.
std::string TemporaryPattern(const std::string& target)
{
    return Folder(target) + "/." + BaseName(target) + "." +
           std::string(TEMPORARY_SUFFIX_LENGTH, 'X');
}

// Whether name is one that TemporaryPattern(target) gives mkstemp to make.
bool IsTemporaryName(const std::string& name, const std::string& target)
{
    const std::string prefix = "." + BaseName(target) + ".";
    if (name.size() != prefix.size() + TEMPORARY_SUFFIX_LENGTH || name.rfind(prefix, 0) != 0)
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) {
                           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                  (c >= '0' && c <= '9');
                       });
}

bool WriteAll(int fd, const std::string& text)
{
    size_t written = 0;
    while (written < text.size())
    {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// The mode a new file gets: what the umask leaves of rw-rw-rw-. Reading the umask means
// setting it; the user-interface thread is the only one that creates files meanwhile.
mode_t NewFileMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Gives the new file the old one's owner and group, where the process may (root may give it
// to anyone); otherwise it is the process's own, as any file it writes.
bool KeepOwner(int fd, const struct stat& old)
{
    return fchown(fd, old.st_uid, old.st_gid) == 0;
}

std::string Reason(int error)
{
    return std::strerror(error);
}
} // namespace

bool ReplaceFileText(const std::string& path, const std::string& text, std::string* reason)
{
    std::string target;
    int error = 0;
    if (!FollowLinks(path, &target, &error))
    {
        *reason = Reason(error);
        return false;
    }
    struct stat old
    {
    };
    const bool exists = stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode))
    {
        // Opening a FIFO for writing waits for a reader, and a device is no file to replace.
        *reason = S_ISDIR(old.st_mode) ? Reason(EISDIR) : "it is not a regular file";
        return false;
    }

    std::string temporary = TemporaryPattern(target);
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
    {
        *reason = Reason(errno);
        return false;
    }
    if (exists)
        KeepOwner(fd, old);
    bool ok = fchmod(fd, exists ? (old.st_mode & 07777) : NewFileMode()) == 0 &&
              WriteAll(fd, text) && fsync(fd) == 0;
    error = errno;
    if (close(fd) != 0 && ok)
    {
        ok = false;
        error = errno;
    }
    if (ok && rename(temporary.c_str(), target.c_str()) != 0)
    {
        ok = false;
        error = errno;
    }
    if (!ok)
    {
        unlink(temporary.c_str());
        *reason = Reason(error);
        return false;
    }
    // The new name reaches the disk with the folder.
    const int folder = open(Folder(target).c_str(), O_RDONLY | O_DIRECTORY);
    if (folder >= 0)
    {
        fsync(folder);
        close(folder);
    }
    return true;
}

bool ReplacedFile(const std::string& path, std::string* target, std::string* reason)
{
    int error = 0;
    if (FollowLinks(path, target, &error))
        return true;
    *reason = Reason(error);
    return false;
}

void RemoveStaleTemporaries(const std::string& target)
{
    DIR* folder = opendir(Folder(target).c_str());
    if (folder == nullptr)
        return;
    // Names checked against the folder's descriptor, so that the folder cannot be swapped
    // for another between the check and the removal.
    const int folderFd = dirfd(folder);
    while (const dirent* entry = readdir(folder))
    {
        struct stat info
        {
        };
        if (IsTemporaryName(entry->d_name, target) &&
            fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && info.st_uid == geteuid())
            unlinkat(folderFd, entry->d_name, 0);
    }
    closedir(folder);
}
