// The files around the procedures: what a transfer may send, how a file is
// read before the first command, and how a read-back is saved. The
// procedures themselves take bytes and never read a file.
#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

#include "device/error.h"
#include "upgrade/procedures.h"

namespace korvex {

// A file that could not be read: code FileError, the file in place.file and
// the system's reason as the text.
Error fileError(const QString &path, const QString &reason);

// The error of a transfer whose file is larger than kMaxTransferFileBytes:
// code FileTooLarge, errno EFBIG.
Error fileTooLarge(const QString &path);
// Bytes already in memory that no procedure may send: FileUnrecognised when
// empty (nothing to write or configure), FileTooLarge beyond what a transfer
// can announce; else ok.
Error imageBytesProblem(const QByteArray &image);

// An upgrade that ended on this error; part, when given, was erased and not
// written again.
Result<UpgradedParts> upgradeFailed(Error error, std::optional<ImagePart> erasedPart = {});

// A file the procedures work on counts only when it exists as a regular file
// (a folder of that name does not).
bool isRegularFile(const QString &path);

// Reads the whole file; a file that cannot be opened or read is a FileError.
Result<QByteArray> loadWholeFile(const QString &path);

// Reads at most maxBytes from the start of the file (fewer when it is shorter);
// a file that cannot be opened or read is a FileError.
Result<QByteArray> loadFileHead(const QString &path, qint64 maxBytes);

// The largest file a transfer sends: the size command announces 32 bits.
constexpr qint64 kMaxTransferFileBytes = 0xFFFFFFFF;

// Reads the whole file a transfer is about to send, before its first command,
// so that a file that cannot be read leaves the unit untouched (FileError). A
// file larger than kMaxTransferFileBytes is refused without being read (its
// size comes from the file system): FileTooLarge.
Result<QByteArray> loadTransferFile(const QString &path);

// Writes data as the whole file in one piece: to a temporary file that
// replaces the target only once everything is on disk, so a failed write never
// leaves a truncated file behind (nor changes an existing one). In a folder the
// user may not create files in, a target the user may write is written in
// place instead. FileWriteError with the file.
Error writeWholeFile(const QString &path, const QByteArray &data);

} // namespace korvex
