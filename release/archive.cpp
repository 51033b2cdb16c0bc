/*
 * Turns a gzip-compressed tar into named byte arrays and back, all in memory. Reading runs in
 * stages: gunzip unpacks the stream into one buffer, libarchive walks that buffer as a bare tar,
 * readEntries checks a header before taking its data, and endOfTar looks at what is left once the
 * walk has met the end. The first failure stops the read, and no entries are handed out. Writing
 * goes the other way, with libarchive passing its output blocks to appendTo.
 */
#include "release/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <set>

namespace korvex::release {

namespace {

constexpr size_t kReadBlockBytes = size_t(64) * 1024;
constexpr int kFileMode = 0644;
// Added to maxTotalBytes to bound the unpacked tar, because that limit counts entry data alone;
// readData applies the limit itself.
constexpr qint64 kTarOverheadBytes = qint64(1) << 20; // headers, padding, end blocks
constexpr qsizetype kFirstInflateBytes = qsizetype(1) << 20;

struct ReaderDeleter {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive *a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

// Copies the text, which belongs to the archive handle and goes when the handle is freed.
QString messageOf(archive *a)
{
    const char *text = archive_error_string(a);
    return text != nullptr ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
}

qint64 limitFor(const QString &name, const ReadLimits &limits)
{
    if (name == kManifestEntry)
        return limits.maxManifestBytes;
    if (name == kSignatureEntry)
        return limits.maxSignatureBytes;
    return limits.maxPartBytes;
}

// The entry's name, checked; fills error when it may not be taken.
QString checkedName(archive_entry *entry, const std::set<QString> &seen, Error &error)
{
    // A name with no UTF-8 form is taken raw; bytes that are not UTF-8 then decode to U+FFFD, and
    // a null name becomes empty, both of which isPlainFileName refuses.
    const char *utf8 = archive_entry_pathname_utf8(entry);
    const char *raw = utf8 != nullptr ? utf8 : archive_entry_pathname(entry);
    QString name = raw != nullptr ? QString::fromUtf8(raw) : QString();
    // The type comes first, so a directory is reported as NotARegularFile whatever its name. Link
    // targets are tested as well, because a hard link may carry the regular file type.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr
        || archive_entry_symlink(entry) != nullptr)
        error = Error(ErrorCode::NotARegularFile, 0, name);
    else if (!isPlainFileName(name))
        error = Error(ErrorCode::UnsafeEntryName, 0, name);
    else if (seen.count(name) != 0)
        error = Error(ErrorCode::DuplicateEntry, 0, name);
    return name;
}

// Reads one entry's data, stopping at its own limit or the total one.
Error readData(archive *a, const QString &name, qint64 limit, const ReadLimits &limits,
               qint64 &total, QByteArray &out)
{
    char block[kReadBlockBytes];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, block, sizeof block);
        if (n < 0)
            return Error(ErrorCode::NotAnArchive, 0, messageOf(a));
        if (n == 0)
            return {};
        // Tested before appending, so out stays within limit. With a limit of 100000, an entry of
        // that size arrives as 65536 and 34464 bytes and passes; one byte more is refused.
        if (out.size() + n > limit)
            return Error(ErrorCode::EntryTooLarge, 0, name);
        total += n;
        if (total > limits.maxTotalBytes)
            return Error(ErrorCode::TooMuchData, 0, name);
        out.append(block, qsizetype(n));
    }
}

Error readEntries(archive *a, const ReadLimits &limits, std::vector<ArchiveEntry> &entries)
{
    std::set<QString> seen;
    // Carried through the readData calls, so entries within their own limits still count together
    // against maxTotalBytes.
    qint64 total = 0;
    for (;;) {
        archive_entry *entry = nullptr;
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF)
            return {};
        // ARCHIVE_WARN is refused too, not just fatal errors.
        if (status != ARCHIVE_OK)
            return Error(ErrorCode::NotAnArchive, 0, messageOf(a));
        Error error;
        ArchiveEntry e;
        e.name = checkedName(entry, seen, error);
        if (!error.ok())
            return error;
        // With maxEntries at 4, a fifth header finds four entries stored and is refused before its
        // data is read.
        if (int(entries.size()) >= limits.maxEntries)
            return Error(ErrorCode::TooManyEntries, 0, QString::number(limits.maxEntries));
        const qint64 limit = limitFor(e.name, limits);
        // Refuses on the declared size before unpacking the data; readData still counts the bytes,
        // since a header may leave the size unset.
        if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > limit)
            return Error(ErrorCode::EntryTooLarge, 0, e.name);
        if (error = readData(a, e.name, limit, limits, total, e.bytes); !error.ok())
            return error;
        // Must come before the move below, which may empty e.name.
        seen.insert(e.name);
        entries.push_back(std::move(e));
    }
}

// Ends the inflate state alone: the z_stream is a local of gunzip, so there is nothing to delete.
struct InflateEnd {
    void operator()(z_stream *z) const { inflateEnd(z); }
};

// The tar inside bytes: exactly one gzip stream, ending where the file
// ends (ArchiveTrailingData), unpacking to at most maxBytes (TooMuchData).
Error gunzip(const QByteArray &bytes, qint64 maxBytes, QByteArray &tar)
{
    if (bytes.size() < 2 || uchar(bytes[0]) != 0x1f || uchar(bytes[1]) != 0x8b)
        return Error(ErrorCode::NotAnArchive, 0, QStringLiteral("not gzip-compressed"));
    z_stream z{};
    // 16 + MAX_WBITS makes zlib take the gzip format alone and check the trailer's CRC and length.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return Error(ErrorCode::NotAnArchive, 0, QStringLiteral("out of memory"));
    const std::unique_ptr<z_stream, InflateEnd> ender(&z);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    z.avail_in = uInt(bytes.size());
    // The buffer doubles up to maxBytes + 1, where the extra byte makes room to see an overrun.
    // With maxTotalBytes at 163840, maxBytes is 1212416: the buffer starts at 1048576 bytes and
    // its next size is 1212417, not 2097152.
    tar.resize(qsizetype(std::min<qint64>(kFirstInflateBytes, maxBytes + 1)));
    qsizetype done = 0;
    for (;;) {
        // Set anew in each pass, as resize may have moved the buffer.
        z.next_out = reinterpret_cast<Bytef *>(tar.data() + done);
        z.avail_out = uInt(tar.size() - done);
        const int status = inflate(&z, Z_NO_FLUSH);
        done = tar.size() - qsizetype(z.avail_out);
        if (status == Z_STREAM_END)
            break;
        // Z_BUF_ERROR with the buffer full just asks for more room. With room left it means the
        // input ran out before the stream's end, and z.msg is then usually null.
        if (status != Z_OK && !(status == Z_BUF_ERROR && z.avail_out == 0))
            return Error(ErrorCode::NotAnArchive, 0,
                         z.msg != nullptr ? QString::fromLatin1(z.msg)
                                          : QStringLiteral("the gzip stream is cut short"));
        if (done > maxBytes)
            return Error(ErrorCode::TooMuchData, 0, QStringLiteral("gzip"));
        if (z.avail_out == 0)
            tar.resize(qsizetype(std::min<qint64>(qint64(tar.size()) * 2, maxBytes + 1)));
    }
    tar.truncate(done);
    // inflate stops at the end of the first gzip member, so a second one shows up here as unread
    // input.
    if (z.avail_in != 0)
        return Error(ErrorCode::ArchiveTrailingData, 0, QStringLiteral("after the gzip stream"));
    return {};
}

// Past the tar's end (as far as the reader consumed it), only zero blocks.
Error endOfTar(archive *a, const QByteArray &tar)
{
    // With no filter in use this counts bytes of the tar itself, and it marks the end once
    // readEntries has met ARCHIVE_EOF.
    const la_int64_t end = archive_filter_bytes(a, 0);
    if (end < 0 || end > tar.size())
        return Error(ErrorCode::NotAnArchive, 0, QStringLiteral("no end"));
    const auto tail = tar.constData() + end;
    if (std::any_of(tail, tar.constData() + tar.size(), [](char c) { return c != 0; }))
        return Error(ErrorCode::ArchiveTrailingData, 0, QStringLiteral("after the tar archive"));
    return {};
}

// The write callback: data is the pointer given to archive_write_open2, and returning the full
// length reports the block as taken whole.
la_ssize_t appendTo(archive *, void *data, const void *buffer, size_t length)
{
    static_cast<QByteArray *>(data)->append(static_cast<const char *>(buffer), qsizetype(length));
    return la_ssize_t(length);
}

} // namespace

Result<std::vector<ArchiveEntry>> readArchive(const QByteArray &bytes, const ReadLimits &limits)
{
    using R = Result<std::vector<ArchiveEntry>>;
    // Declared before the reader, which reads this buffer without copying it, so that it is
    // destroyed after the reader.
    QByteArray tar;
    if (Error e = gunzip(bytes, limits.maxTotalBytes + kTarOverheadBytes, tar); !e.ok())
        return e;
    Reader a(archive_read_new());
    if (!a)
        return Error(ErrorCode::NotAnArchive, 0, QStringLiteral("out of memory"));
    // The tar alone: no filter, so nothing inside is unpacked twice.
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), tar.constData(), size_t(tar.size())) != ARCHIVE_OK)
        return Error(ErrorCode::NotAnArchive, 0, messageOf(a.get()));
    R r;
    r.error = readEntries(a.get(), limits, r.value);
    if (r.ok())
        r.error = endOfTar(a.get(), tar);
    if (!r.ok())
        r.value.clear();
    return r;
}

Result<QByteArray> writeArchive(const std::vector<ArchiveEntry> &entries)
{
    using R = Result<QByteArray>;
    // Declared before the writer: freeing an archive that is still open closes it, which may call
    // appendTo on r.value.
    R r;
    Writer a(archive_write_new());
    // The last-block size of 1 turns padding off. Otherwise zeros would follow the gzip stream,
    // and gunzip would refuse them as ArchiveTrailingData.
    if (!a || archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK
        || archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK
        || archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK
        || archive_write_open2(a.get(), &r.value, nullptr, appendTo, nullptr, nullptr)
               != ARCHIVE_OK)
        return Error(ErrorCode::ReleaseWriteFailed, 0, a ? messageOf(a.get()) : QString());
    for (const ArchiveEntry &e : entries) {
        const std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        const QByteArray name = e.name.toUtf8();
        archive_entry_set_pathname(entry.get(), name.constData());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), kFileMode);
        // The tar header holds the size, so it is set before the data is written; the count
        // returned below must match it.
        archive_entry_set_size(entry.get(), e.bytes.size());
        archive_entry_set_mtime(entry.get(), 0, 0);
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK
            || archive_write_data(a.get(), e.bytes.constData(), size_t(e.bytes.size()))
                   != la_ssize_t(e.bytes.size()))
            return Error(ErrorCode::ReleaseWriteFailed, 0, messageOf(a.get()));
    }
    // Closing sends the tar's end blocks and the gzip trailer through appendTo; until then r.value
    // is incomplete.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return Error(ErrorCode::ReleaseWriteFailed, 0, messageOf(a.get()));
    return r;
}

} // namespace korvex::release
