// Shared by the release tests: keys and signatures made on the spot with the
// minisign program in a temporary folder, and archives written entry by entry
// with libarchive, including the kinds of entries a release must refuse.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace korvex::release::test {

// A key pair made by minisign -G -W (no password) in dir.
struct KeyPair {
    QString publicKeyFile;
    QString secretKeyFile;
    QString keyId; // as minisign's public key comment shows it
};

// False when the program is not found, does not start, runs past 30 seconds, crashes or exits with
// a code other than 0. output gets standard output and error merged, and is filled for a run that
// ended with an error code too, but left as it was when the run did not start or finish.
inline bool runMinisign(const QStringList &args, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStandardPaths::findExecutable(QStringLiteral("minisign")), args);
    if (!p.waitForStarted() || !p.waitForFinished(30000))
        return false;
    if (output != nullptr)
        *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A file that cannot be opened and an empty file look the same here: both give an empty array,
// which callers take as failure.
inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The id is the last thing set, so callers test keyId for emptiness to learn whether the pair was
// made. -f lets a name be used again in the same folder.
inline KeyPair makeKeyPair(const QTemporaryDir &dir, const QString &name)
{
    KeyPair k;
    k.publicKeyFile = dir.filePath(name + QStringLiteral(".pub"));
    k.secretKeyFile = dir.filePath(name + QStringLiteral(".key"));
    if (!runMinisign({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-f"),
                      QStringLiteral("-p"), k.publicKeyFile, QStringLiteral("-s"),
                      k.secretKeyFile}))
        return {};
    // The id is the text after the last space of the first line. An unreadable file splits into
    // one empty line, lastIndexOf gives -1, and the id comes out empty.
    const QByteArray first = readAll(k.publicKeyFile).split('\n').value(0);
    k.keyId = QString::fromLatin1(first.mid(first.lastIndexOf(' ') + 1));
    return k;
}

// minisign's signature of message, made by minisign -S (legacy: -l, the
// message itself signed instead of its hash). Empty on failure.
inline QByteArray signWithMinisign(const QTemporaryDir &dir, const KeyPair &key,
                                   const QByteArray &message, const QString &trustedComment,
                                   bool legacy = false)
{
    // Each call in a folder writes this same file name, so two calls must not run at once on one
    // dir.
    const QString file = dir.filePath(QStringLiteral("to-sign.json"));
    const QString sig = file + QStringLiteral(".minisig");
    // A signature left by an earlier call must not be read back below as the signature of this
    // message.
    QFile::remove(sig);
    if (!writeAll(file, message))
        return {};
    QStringList args{
        QStringLiteral("-S"), QStringLiteral("-s"), key.secretKeyFile, QStringLiteral("-m"), file,
        QStringLiteral("-t"), trustedComment};
    if (legacy)
        args << QStringLiteral("-l");
    return runMinisign(args) ? readAll(sig) : QByteArray();
}

// One entry of a hand-made archive.
struct RawEntry {
    enum class Type { File, Symlink, Hardlink, Folder };
    // Two values make a regular file, such as {"a", "1"}; a link gives its type and target as well
    // and leaves bytes empty.
    RawEntry(QByteArray n, QByteArray b, Type t = Type::File, QByteArray to = {})
        : name(std::move(n)), bytes(std::move(b)), type(t), target(std::move(to))
    {
    }
    QByteArray name;
    QByteArray bytes;
    Type type = Type::File;
    QByteArray target; // Symlink, Hardlink
};

// A pax tar of these entries, as they are, gzip-compressed unless told not to.
inline QByteArray rawTar(const std::vector<RawEntry> &entries, bool gzip)
{
    QByteArray out;
    archive *a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzip)
        archive_write_add_filter_gzip(a);
    // 1 turns padding off. By default libarchive fills the last output block with zeros, and after
    // a gzip stream those would be extra data behind it.
    archive_write_set_bytes_in_last_block(a, 1);
    // libarchive hands over finished blocks through this callback, which appends them to out.
    // Returning the full length tells it that nothing of the block is left to write.
    archive_write_open2(
        a, &out, nullptr,
        [](archive *, void *data, const void *buffer, size_t length) -> la_ssize_t {
            static_cast<QByteArray *>(data)->append(static_cast<const char *>(buffer),
                                                    qsizetype(length));
            return la_ssize_t(length);
        },
        nullptr, nullptr);
    for (const RawEntry &e : entries) {
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.constData());
        archive_entry_set_perm(entry, 0644);
        switch (e.type) {
        case RawEntry::Type::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size goes into the entry's header, so it has to be set before
            // archive_write_header; links and folders have no body and set none.
            archive_entry_set_size(entry, e.bytes.size());
            break;
        case RawEntry::Type::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.target.constData());
            break;
        case RawEntry::Type::Hardlink:
            // A hard link has no file type of its own in libarchive: it is a regular file entry
            // with a link target set.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.target.constData());
            break;
        case RawEntry::Type::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        }
        archive_write_header(a, entry);
        if (e.type == RawEntry::Type::File)
            archive_write_data(a, e.bytes.constData(), size_t(e.bytes.size()));
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and flushes gzip into out, so out is complete only after
    // this call.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

inline QByteArray rawTarGz(const std::vector<RawEntry> &entries) { return rawTar(entries, true); }

// bytes as one gzip stream, whatever they are.
inline QByteArray gzipBytes(const QByteArray &bytes)
{
    QByteArray out;
    archive *a = archive_write_new();
    // The raw format writes the data of a single entry with no header around it, so the gzip
    // stream holds exactly bytes. That lets a caller wrap a tar with something added behind it.
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    // No padding here either: zeros behind the stream would be the trailing data that some tests
    // add on purpose.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open2(
        a, &out, nullptr,
        [](archive *, void *data, const void *buffer, size_t length) -> la_ssize_t {
            static_cast<QByteArray *>(data)->append(static_cast<const char *>(buffer),
                                                    qsizetype(length));
            return la_ssize_t(length);
        },
        nullptr, nullptr);
    archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, "raw");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, bytes.size());
    archive_write_header(a, entry);
    archive_write_data(a, bytes.constData(), size_t(bytes.size()));
    archive_entry_free(entry);
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

} // namespace korvex::release::test
