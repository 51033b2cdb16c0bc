// The container of a release: a POSIX tar archive (pax), gzip-compressed,
// read and written in memory with libarchive. Only plain files with plain
// names are accepted; nothing is ever unpacked to disk.
#pragma once

#include <vector>

#include <QByteArray>
#include <QString>

#include "release/manifest.h"
#include "device/error.h"

namespace korvex::release {

struct ArchiveEntry {
    QString name;
    QByteArray bytes;
};

// What reading may take; beyond it the archive is refused, unread further.
struct ReadLimits {
    int maxEntries = 4;                  // manifest, signature, two parts
    qint64 maxPartBytes = kMaxPartBytes; // any entry but the manifest and signature
    qint64 maxManifestBytes = kMaxManifestBytes;
    qint64 maxSignatureBytes = qint64(8) * 1024;
    qint64 maxTotalBytes = 2 * kMaxPartBytes + kMaxManifestBytes
                           + qint64(8) * 1024; // unpacked, all entries
};

const QString kManifestEntry = QStringLiteral("manifest.json");
const QString kSignatureEntry = QStringLiteral("manifest.json.minisig");

// The entries in archive order: NotAnArchive (also when it is not gzip),
// UnsafeEntryName, NotARegularFile, DuplicateEntry, TooManyEntries,
// EntryTooLarge, TooMuchData, or ArchiveTrailingData when anything but zero
// blocks follows the end of the tar, or anything follows the gzip stream (a
// second archive, a second gzip member): one reading of the file only.
Result<std::vector<ArchiveEntry>> readArchive(const QByteArray &archive, const ReadLimits &limits);

// The archive of these entries, each a plain file (mode 0644, time 0), in order.
Result<QByteArray> writeArchive(const std::vector<ArchiveEntry> &entries);

} // namespace korvex::release
