#include "device/linux/sysfs_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace korvex {

namespace {

constexpr size_t kReadChunkBytes = 4096;

// Reads fd to its end into out; false on a read error or when out would grow
// beyond maxBytes.
bool readAll(int fd, size_t maxBytes, std::string &out)
{
    char chunk[kReadChunkBytes];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (out.size() + size_t(n) > maxBytes) {
            errno = EFBIG;
            return false;
        }
        out.append(chunk, size_t(n));
    }
}

} // namespace

std::optional<std::string> readSysfsFile(const std::string &path, size_t maxBytes)
{
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    const bool ok = readAll(fd, maxBytes, text);
    const int readErrno = errno;
    ::close(fd);
    if (!ok) {
        errno = readErrno;
        return std::nullopt;
    }
    return text;
}

} // namespace korvex
