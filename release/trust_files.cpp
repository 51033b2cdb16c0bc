/*
 * Reads small files and lists folders so that neither a FIFO nor a link swapped in at the end of a
 * path can mislead the caller. For a trust file, resolveTrustPath first follows the links by hand
 * and has checkHolder check the folders around each of them. openNoFollow then opens the path it
 * ends at, and strictCheck judges owner and mode from the fstat of that open descriptor, so the
 * file judged is the file read. Absence travels in the missing flag beside the result, which
 * callers must look at as well as the error.
 */
#include "release/trust_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <QFile>
#include <QFileInfo>

namespace korvex::release {

namespace {

// Sixteen links are followed; a path that is still a link after them is refused, which also ends a
// loop of links.
constexpr int kMaxLinks = 16;
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

QByteArray native(const QString &path) { return QFile::encodeName(path); }

Error fileRefusal(ErrorCode code, const QString &path, const QString &what = {}, int sys = 0)
{
    Error e(code, sys, what);
    e.prefix(path).place.file = path;
    return e;
}

Error systemRefusal(const QString &path, int sys)
{
    return fileRefusal(ErrorCode::ReleaseUnreadable, path,
                       QString::fromLocal8Bit(std::strerror(sys)));
}

QString kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    return QStringLiteral("a regular file");
}

QString parentOf(const QString &path)
{
    // "/etc/korvex" gives "/etc"; "/etc" and "/" both give "/", so a walk upwards always ends at
    // the root.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// The owner and mode of a trust file, or of the folder that holds one.
Error strictCheck(const QString &path, const struct stat &st, uint owner)
{
    if (st.st_uid != owner)
        return fileRefusal(ErrorCode::TrustFileOwner, path, QString::number(st.st_uid));
    // Mode 0644 passes; 0664 has the group's write bit and is refused as "0664". Unlike in
    // checkFolders, a sticky bit does not help here.
    if ((st.st_mode & kOthersWrite) != 0)
        return fileRefusal(ErrorCode::TrustFileWritable, path,
                           QString::asprintf("%04o", unsigned(st.st_mode & 07777)));
    return {};
}

// dir (canonical, existing) and the folders above it: root's or the
// owner's, and writable by others only when sticky (others cannot remove or
// rename what is not theirs there).
Error checkFolders(const QString &dir, uint owner)
{
    struct stat st {};
    // dir must be canonical: cutting off the last name gives the real parent only when the path
    // has no links or ".." in it.
    for (QString d = dir;; d = parentOf(d)) {
        if (stat(native(d).constData(), &st) != 0)
            return systemRefusal(d, errno);
        if (st.st_uid != 0 && st.st_uid != owner)
            return fileRefusal(ErrorCode::TrustFileOwner, d, QString::number(st.st_uid));
        // A /tmp of mode 1777 passes by its sticky bit, while a plain 0775 folder is refused.
        if ((st.st_mode & kOthersWrite) != 0 && (st.st_mode & S_ISVTX) == 0)
            return fileRefusal(ErrorCode::TrustFileWritable, d,
                               QString::asprintf("%04o", unsigned(st.st_mode & 07777)));
        if (d == QStringLiteral("/"))
            return {};
    }
}

// The canonical form of the folder that holds path, checked; a folder that
// does not exist is checked through the nearest one that does (missing).
Error checkHolder(const QString &path, uint owner, QString &holder, bool &missing)
{
    // With no /etc/korvex, the holder of /etc/korvex/policy is not found, so missing is set and
    // /etc is the folder checked. Errors other than ENOENT end the climb at once.
    for (QString dir = parentOf(path);; dir = parentOf(dir)) {
        char real[PATH_MAX];
        if (realpath(native(dir).constData(), real) != nullptr) {
            holder = QFile::decodeName(real);
            return checkFolders(holder, owner);
        }
        if (errno != ENOENT || dir == QStringLiteral("/"))
            return systemRefusal(dir, errno);
        missing = true;
    }
}

// Where path ends after its links, each link's folder checked; missing when
// nothing is there (a link to nothing is an error).
Result<QString> resolveTrustPath(const QString &path, uint owner, bool &missing)
{
    QString current = QFileInfo(path).absoluteFilePath();
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        QString holder;
        if (Error e = checkHolder(current, owner, holder, missing); !e.ok() || missing) {
            if (missing && hop > 0)
                return fileRefusal(ErrorCode::ReleaseUnreadable, path,
                                   QStringLiteral("a link to nothing"));
            return e;
        }
        // The holder is canonical by now, so the last name is the one part of full that can still
        // be a link, and lstat looks at it without following.
        const QString full = holder + QLatin1Char('/') + QFileInfo(current).fileName();
        struct stat st {};
        if (lstat(native(full).constData(), &st) != 0) {
            if (errno != ENOENT)
                return systemRefusal(full, errno);
            // At hop 0 the path asked for is simply absent; after a link was followed, absence
            // means the link is broken, which is an error.
            if (hop > 0)
                return fileRefusal(ErrorCode::ReleaseUnreadable, path,
                                   QStringLiteral("a link to nothing"));
            missing = true;
            return full;
        }
        if (!S_ISLNK(st.st_mode))
            return full;
        const QString target = QFile::symLinkTarget(full);
        if (target.isEmpty())
            return systemRefusal(full, EINVAL);
        // The new path goes round the loop again, so the folders that hold the target are checked
        // like those that hold the link.
        current = QFileInfo(target).isAbsolute() ? target : holder + QLatin1Char('/') + target;
    }
    return fileRefusal(ErrorCode::WrongFileType, path, QStringLiteral("a chain of links"));
}

// Closes the descriptor and frees the int that holds it, so each return after the open releases
// both.
struct FdCloser {
    void operator()(const int *fd) const
    {
        ::close(*fd);
        delete fd;
    }
};
using Fd = std::unique_ptr<int, FdCloser>;

// Opens path without blocking or following a final link; fills st.
Result<int> openNoFollow(const QString &path, int flags, struct stat &st)
{
    // O_NONBLOCK lets the open of a FIFO without a writer return at once; callers then refuse it
    // by its type. With O_NOFOLLOW a final link fails with ELOOP.
    const int fd = ::open(native(path).constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            return fileRefusal(ErrorCode::WrongFileType, path, kindOf(S_IFLNK));
        return systemRefusal(path, errno);
    }
    if (fstat(fd, &st) != 0) {
        // Kept before close(), which may change errno.
        const int sys = errno;
        ::close(fd);
        return systemRefusal(path, sys);
    }
    return fd;
}

Result<QByteArray> readOpened(int fd, const QString &path, const struct stat &st, qint64 maxBytes)
{
    if (!S_ISREG(st.st_mode))
        return fileRefusal(ErrorCode::WrongFileType, path, kindOf(st.st_mode));
    if (st.st_size > maxBytes)
        return fileRefusal(ErrorCode::ReleaseTooLarge, path);
    Result<QByteArray> r;
    // One byte more than the stated size leaves room to notice growth: a 100-byte file gets a
    // 101-byte buffer, 100 bytes are read, and the next read returns 0.
    r.value.resize(qsizetype(st.st_size) + 1);
    qsizetype done = 0;
    while (done < r.value.size()) {
        const ssize_t n = ::read(fd, r.value.data() + done, size_t(r.value.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return systemRefusal(path, errno);
        if (n == 0)
            break;
        done += n;
        // Must come before the buffer grows: past this test the buffer holds at most maxBytes, so
        // the resize below always makes it larger and the loop cannot stall on a full one.
        if (done > maxBytes)
            return fileRefusal(ErrorCode::ReleaseTooLarge, path);
        if (done == r.value.size()) // it grew while being read
            r.value.resize(std::min<qint64>(maxBytes + 1, r.value.size() * 2));
    }
    r.value.truncate(done);
    return r;
}

} // namespace

Result<QByteArray> readSmallFile(const QString &path, qint64 maxBytes)
{
    struct stat st {};
    const Result<int> fd = openNoFollow(path, O_RDONLY, st);
    if (!fd.ok())
        return fd.error;
    const Fd closer(new int(fd.value));
    return readOpened(fd.value, path, st, maxBytes);
}

Result<QByteArray> readTrustFile(const QString &path, qint64 maxBytes, uint owner, bool &missing)
{
    missing = false;
    const Result<QString> full = resolveTrustPath(path, owner, missing);
    if (!full.ok() || missing)
        return full.error;
    struct stat st {};
    const Result<int> fd = openNoFollow(full.value, O_RDONLY, st);
    if (!fd.ok())
        return fd.error;
    const Fd closer(new int(fd.value));
    // Tested ahead of owner and mode, so a device or folder is named as what it is. readOpened
    // tests the type again for readSmallFile's sake.
    if (!S_ISREG(st.st_mode))
        return fileRefusal(ErrorCode::WrongFileType, full.value, kindOf(st.st_mode));
    if (Error e = strictCheck(full.value, st, owner); !e.ok())
        return e;
    return readOpened(fd.value, full.value, st, maxBytes);
}

Result<QStringList> listTrustFolder(const QString &folder, const QString &suffix, uint owner)
{
    bool missing = false;
    const Result<QString> full = resolveTrustPath(folder, owner, missing);
    if (!full.ok() || missing)
        return full.error;
    struct stat st {};
    const Result<int> fd = openNoFollow(full.value, O_RDONLY, st);
    if (!fd.ok())
        return fd.error;
    if (!S_ISDIR(st.st_mode)) {
        ::close(fd.value);
        return fileRefusal(ErrorCode::WrongFileType, full.value,
                           kindOf(st.st_mode) + QStringLiteral(", not a folder"));
    }
    if (Error e = strictCheck(full.value, st, owner); !e.ok()) {
        ::close(fd.value);
        return e;
    }
    // From here closedir() closes the descriptor too, so it must not also be put in an Fd. When
    // fdopendir() fails, the descriptor is still ours to close.
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(fdopendir(fd.value), closedir);
    if (!dir) {
        const int sys = errno;
        ::close(fd.value);
        return systemRefusal(full.value, sys);
    }
    Result<QStringList> r;
    while (const dirent *entry = readdir(dir.get())) {
        const QString name = QFile::decodeName(entry->d_name);
        // Leaving out names that start with a dot drops ".", ".." and hidden files, one named just
        // ".pub" among them.
        if (name.endsWith(suffix) && !name.startsWith(QLatin1Char('.')))
            r.value << full.value + QLatin1Char('/') + name;
    }
    // readdir() gives no fixed order; sorting makes the first file refused the same one on each
    // run.
    r.value.sort();
    return r;
}

} // namespace korvex::release
