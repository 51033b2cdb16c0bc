/*
 * Puts bytes under a temporary name beside the target and renames that file into place once it is
 * complete, so the target holds either its old content or the whole new one. OutputFile runs
 * create, write and commit in that order, as keepReadBack does, and copies to stdout instead of
 * renaming when the path is "-". StagedFile runs stage, then place, and unplace when the placed
 * file has to go again. In both classes the temporary name is also the state: while it is empty,
 * later steps refuse and cleanup does nothing.
 */
#include "flash/output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace korvex::flash {

namespace {

// Bounds what commitToStdout holds in memory: 150 KiB go out as blocks of 64, 64 and 22 KiB.
constexpr size_t kCopyBlockBytes = size_t(64) * 1024;
constexpr mode_t kNewFileMode = 0666;
// Used when /proc cannot be read or shows no usable Umask line; new files then get 0644.
constexpr mode_t kFallbackUmask = 022;

// The file-mode creation mask, read without changing it (umask(2) would change
// it for every thread for a moment).
mode_t processUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        // An empty result means the end: a blank line would still carry its newline. The loop does
        // not ask for the file's size, which /proc reports as 0.
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                // The value is octal: "Umask:\t0022" leaves "0022" after the six characters of the
                // label, read in base 8 as 022.
                const uint v = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(v);
            }
        }
    }
    return kFallbackUmask;
}

// Takes the code as an argument so that a caller can save errno before close() or unlink()
// overwrites it.
QString errnoText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

// What kind of thing other than a regular file sits at OUT.
QString nonRegularKind(mode_t mode)
{
    // Can only match because the callers use lstat or AT_SYMLINK_NOFOLLOW; a plain stat would
    // report what the link points to.
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device node");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

// A file problem: the code, and the sentence (with what to do) naming the file.
Error fileError(ErrorCode code, const QString &file, const QString &text)
{
    Error e(code, 0, text);
    e.place.file = file;
    return e;
}

Error writeError(const QString &file, const QString &text)
{
    return fileError(ErrorCode::FileWriteError, file, text);
}

QString folderOf(const QString &path) { return QFileInfo(path).absolutePath(); }

// Writes all n bytes or returns false with errno telling why. One write() may take only part, so
// the loop moves on by what was taken; n of 0 succeeds at once.
bool writeAll(int fd, const char *data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno; without this the caller would report whatever
        // error came before.
        if (w == 0)
            errno = EIO;
        if (w <= 0)
            return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

} // namespace

OutputFile::OutputFile(QString path, bool force) : path_(std::move(path)), force_(force) {}

// After a successful commit temp_ is empty, so this removes nothing.
OutputFile::~OutputFile() { discard(); }

Error OutputFile::check(const QString &path, bool force)
{
    if (path == QLatin1String("-")) {
        if (isatty(STDOUT_FILENO) == 1)
            return writeError(path, QStringLiteral("stdout is a terminal; send it to a file or a "
                                                   "pipe (read-flash - > flash.bin)"));
        return {};
    }
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // lstat sees a link itself, so a link at OUT is refused even when it points to nothing or to a
    // regular file.
    if (lstat(native.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return writeError(
                path,
                QStringLiteral("%1: is %2; read-flash writes regular files only: name a new file")
                    .arg(path, nonRegularKind(st.st_mode)));
        // Tested after the file type, so --force never lets a folder, link or device through.
        if (!force)
            return fileError(
                ErrorCode::FileExists, path,
                QStringLiteral("%1: exists; add --force to replace it, or name a new file")
                    .arg(path));
    } else if (errno != ENOENT) {
        // Only ENOENT means that the name is free; a failure such as EACCES leaves that unknown
        // and is reported.
        return writeError(path, QStringLiteral("%1: %2").arg(path, errnoText(errno)));
    }
    const QString folder = folderOf(path);
    if (!QFileInfo(folder).isDir())
        return writeError(
            path,
            QStringLiteral("%1: the folder %2 does not exist; create it first").arg(path, folder));
    // A rename needs write and search permission on the folder, not on the file it replaces, so
    // the folder is what is tested.
    if (access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        return writeError(
            path,
            QStringLiteral("%1: the folder %2 is not writable for this user; choose another folder")
                .arg(path, folder));
    return {};
}

Error OutputFile::create()
{
    // Repeats the check even if the caller has made it, since OUT may have changed in between.
    if (Error problem = check(path_, force_); !problem.ok())
        return problem;
    // rename() cannot cross file systems, so the temporary file has to share OUT's folder. For
    // stdout the bytes are copied, and any folder will do.
    const QString folder = toStdout() ? QDir::tempPath() : folderOf(path_);
    const QString base = toStdout() ? QStringLiteral("korvex-flash") : QFileInfo(path_).fileName();
    // For /data/flash.bin this is /data/.flash.bin.partial-XXXXXX. mkostemp overwrites the six X
    // in this buffer, which afterwards holds the real name.
    QByteArray pattern = QFile::encodeName(
        QStringLiteral("%1/.%2.partial-XXXXXX").arg(folder, base));
    const int fd = mkostemp(pattern.data(), O_CLOEXEC); // O_CREAT | O_EXCL, mode 0600
    if (fd < 0)
        return writeError(path_, QStringLiteral("%1: cannot create a temporary file in %2: %3")
                                     .arg(path_, folder, errnoText(errno)));
    // fchmod does not apply the umask, so it is masked here: 0666 with umask 022 gives 0644.
    fchmod(fd, kNewFileMode & ~processUmask()); // as an ordinary new file would be
    ::close(fd);
    // Set only once the file exists; from here on discard() and the destructor remove it.
    temp_ = QFile::decodeName(pattern);
    return {};
}

Error OutputFile::write(const QByteArray &data)
{
    if (temp_.isEmpty())
        return writeError(path_, QStringLiteral("%1: no temporary file").arg(path_));
    // O_TRUNC makes a second write() replace the first instead of adding to it; O_NOFOLLOW fails
    // if the name has become a link.
    const int fd = ::open(QFile::encodeName(temp_).constData(),
                          O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return writeError(path_, QStringLiteral("%1: %2").arg(temp_, errnoText(errno)));
    // The data is forced to the disk before commit() renames it, so that a crash cannot leave OUT
    // naming a file whose bytes never arrived.
    const bool ok = writeAll(fd, data.constData(), size_t(data.size())) && ::fsync(fd) == 0;
    // Saved before close(), which may change errno.
    const int e = errno;
    ::close(fd);
    if (!ok)
        return writeError(path_,
                          QStringLiteral("%1: %2; free space on that disk or choose another folder")
                              .arg(temp_, errnoText(e)));
    return {};
}

qint64 OutputFile::tempSize() const
{
    if (temp_.isEmpty())
        return -1;
    struct stat st {};
    if (lstat(QFile::encodeName(temp_).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return qint64(st.st_size);
}

Error OutputFile::commit(qint64 bytes)
{
    if (temp_.isEmpty())
        return writeError(path_, QStringLiteral("%1: nothing was read").arg(path_));
    const QByteArray tmp = QFile::encodeName(temp_);
    // Drops what lies beyond bytes. truncate() also lengthens: asked for more than the file holds,
    // it would fill the rest with zeros.
    if (truncate(tmp.constData(), off_t(bytes)) != 0)
        return writeError(path_, QStringLiteral("%1: %2").arg(temp_, errnoText(errno)));
    if (toStdout())
        return commitToStdout(bytes);
    const QByteArray out = QFile::encodeName(path_);
    struct stat st {};
    // Looked at again because the rename below would replace a link or FIFO as readily as a file.
    if (lstat(out.constData(), &st) == 0 && !S_ISREG(st.st_mode))
        return writeError(path_,
                          QStringLiteral("%1: became %2 during the read; nothing was replaced")
                              .arg(path_, nonRegularKind(st.st_mode)));
    // Without --force a file that appeared during the read stays.
    const unsigned flags = force_ ? 0 : RENAME_NOREPLACE;
    // With RENAME_NOREPLACE the kernel tests for the name and renames in one step, leaving no gap
    // in which another process could create OUT and lose it.
    if (renameat2(AT_FDCWD, tmp.constData(), AT_FDCWD, out.constData(), flags) != 0) {
        const int e = errno;
        if (e == EEXIST)
            return fileError(
                ErrorCode::FileExists, path_,
                QStringLiteral("%1: appeared during the read; add --force to replace it")
                    .arg(path_));
        return writeError(path_, QStringLiteral("%1: %2").arg(path_, errnoText(e)));
    }
    // The temporary name is gone now; clearing it keeps discard() from unlinking whatever might
    // take that name later.
    temp_.clear();
    return {};
}

Error OutputFile::commitToStdout(qint64 bytes)
{
    QFile in(temp_);
    if (!in.open(QIODevice::ReadOnly))
        return writeError(path_, QStringLiteral("%1: %2").arg(temp_, in.errorString()));
    qint64 left = bytes;
    while (left > 0) {
        const QByteArray block = in.read(std::min<qint64>(left, qint64(kCopyBlockBytes)));
        // Empty stands for both the end of the file and a read error. Without this return, left
        // would stop falling and the loop would not end.
        if (block.isEmpty())
            return writeError(path_, QStringLiteral("%1: ended early").arg(temp_));
        if (!writeAll(STDOUT_FILENO, block.constData(), size_t(block.size())))
            return writeError(path_, QStringLiteral("stdout: %1").arg(errnoText(errno)));
        left -= block.size();
    }
    // Reached only on success; after an earlier return the destructor removes the file.
    discard();
    return {};
}

void OutputFile::discard()
{
    if (temp_.isEmpty())
        return;
    ::unlink(QFile::encodeName(temp_).constData());
    temp_.clear();
}

// Each step runs only if the one before it succeeded, and out's destructor removes the temporary
// file after a failure. With 5000 bytes and size 4096, 4096 bytes are written and become OUT.
Error keepReadBack(const QString &path, bool force, const QByteArray &bytes, qint64 size)
{
    OutputFile out(path, force);
    Error problem = out.create();
    if (problem.ok())
        problem = out.write(bytes.left(size));
    if (problem.ok())
        problem = out.commit(size);
    return problem;
}

namespace {

constexpr int kTempNameTries = 64;

// One hook for the whole process, shared by every StagedFile and empty until set.
std::function<void(const QString &)> &beforePlaceHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

} // namespace

void StagedFile::setBeforePlaceHook(std::function<void(const QString &)> hook)
{
    beforePlaceHook() = std::move(hook);
}

StagedFile::StagedFile(QString path) : path_(std::move(path)) {}

StagedFile::~StagedFile()
{
    // Comes before the close because drop() unlinks relative to dir_.
    drop();
    if (dir_ >= 0)
        ::close(dir_);
}

void StagedFile::drop()
{
    if (!temp_.isEmpty())
        ::unlinkat(dir_, temp_.constData(), 0);
    temp_.clear();
}

// The code arrives by value, so the unlink in drop() cannot change the reason that is reported.
Error StagedFile::fail(const QString &what, int code)
{
    drop();
    return writeError(path_, QStringLiteral("%1: %2: %3; free space there or choose another file")
                                 .arg(path_, what, errnoText(code)));
}

Error StagedFile::stage(const QByteArray &bytes)
{
    const QFileInfo target(path_);
    // The folder stays open and later steps name files relative to it, so they act on the same
    // folder even if its path is renamed meanwhile.
    dir_ = ::open(QFile::encodeName(target.absolutePath()).constData(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0)
        return fail(QStringLiteral("its folder cannot be opened"), errno);
    name_ = QFile::encodeName(target.fileName());
    int fd = -1;
    // Only EEXIST, a name already taken, leads to another random name; any other error would
    // repeat and ends the loop.
    for (int i = 0; i < kTempNameTries && fd < 0; ++i) {
        temp_ = "." + name_ + ".partial-"
                + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        fd = ::openat(dir_, temp_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kNewFileMode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int e = errno;
        // The last name tried was not created here and may be another's file, so it is cleared
        // before fail() reaches drop().
        temp_.clear();
        return fail(QStringLiteral("cannot create a temporary file"), e);
    }
    QString step;
    int e = 0;
    if (!writeAll(fd, bytes.constData(), size_t(bytes.size()))) {
        step = QStringLiteral("cannot be written");
        e = errno;
    } else if (::fsync(fd) != 0) {
        step = QStringLiteral("cannot be forced to the disk");
        e = errno;
    }
    // close() runs even after a failed write so the descriptor is not leaked, but its error counts
    // only when no earlier step failed.
    if (::close(fd) != 0 && step.isEmpty()) {
        step = QStringLiteral("cannot be closed");
        e = errno;
    }
    if (!step.isEmpty())
        return fail(step, e);
    return {};
}

Error StagedFile::place(bool replace)
{
    if (temp_.isEmpty())
        return writeError(path_, QStringLiteral("%1: nothing was written").arg(path_));
    if (beforePlaceHook())
        beforePlaceHook()(path_);
    struct stat st {};
    const bool exists = ::fstatat(dir_, name_.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        drop();
        return writeError(
            path_,
            QStringLiteral("%1: is %2; name a new file").arg(path_, nonRegularKind(st.st_mode)));
    }
    // Either rename replaces a name, never what a link at it points to.
    int done = replace ? ::renameat(dir_, temp_.constData(), dir_, name_.constData())
                       : ::renameat2(dir_, temp_.constData(), dir_, name_.constData(),
                                     RENAME_NOREPLACE);
    if (done != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without RENAME_NOREPLACE: a hard link never replaces either.
        done = ::linkat(dir_, temp_.constData(), dir_, name_.constData(), 0);
        if (done == 0)
            ::unlinkat(dir_, temp_.constData(), 0);
    }
    // EEXIST means the target's name was taken, which gets its own code and advice; other errors
    // go through fail().
    if (done != 0) {
        const int e = errno;
        if (e != EEXIST)
            return fail(QStringLiteral("cannot be put in place"), e);
        drop();
        return fileError(
            ErrorCode::FileExists, path_,
            QStringLiteral("%1: exists; add --force to replace it, or name a new file").arg(path_));
    }
    temp_.clear();
    // Set before the folder is forced to the disk, so unplace() can still remove a new file when
    // that last step fails.
    placedNew_ = !exists;
    // fsync on the file covers its bytes, not its name; the rename is lasting only once the folder
    // is on the disk too.
    if (::fsync(dir_) != 0)
        return writeError(path_, QStringLiteral("%1: its folder cannot be forced to the disk: %2")
                                     .arg(path_, errnoText(errno)));
    return {};
}

void StagedFile::unplace()
{
    // Acts once: the flag is cleared below, and a target that existed before place() is left
    // alone.
    if (placedNew_)
        ::unlinkat(dir_, name_.constData(), 0);
    placedNew_ = false;
}

} // namespace korvex::flash
