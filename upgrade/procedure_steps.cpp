/*
 * Reads and writes the files around a transfer, checks the bytes to be sent, and builds the errors
 * that tell why a step failed. The readers return either the content or an Error that names the
 * path. loadTransferFile() puts a size limit around loadWholeFile(), and imageBytesProblem()
 * applies the same limit to bytes already in memory.
 */
#include "upgrade/procedure_steps.h"

#include <cerrno>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "device/hid_types.h"
#include "upgrade/procedures.h"

namespace korvex {

bool isRegularFile(const QString &path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

Error fileError(const QString &path, const QString &reason)
{
    Error e(ErrorCode::FileError, 0, reason);
    e.place.file = path;
    e.prefix(QStringLiteral("failed to read %1").arg(path));
    return e;
}

Error fileTooLarge(const QString &path)
{
    Error e(ErrorCode::FileTooLarge, EFBIG, QStringLiteral("larger than a transfer can announce"));
    e.place.file = path;
    // imageBytesProblem() has no path to give; the text then goes without a prefix.
    if (!path.isEmpty())
        e.prefix(path);
    return e;
}

Error imageBytesProblem(const QByteArray &image)
{
    if (image.isEmpty())
        return Error(ErrorCode::FileUnrecognised, 0, QStringLiteral("empty: nothing to send"));
    if (image.size() > kMaxTransferFileBytes)
        return fileTooLarge(QString());
    return {};
}

Result<UpgradedParts> upgradeFailed(Error error, std::optional<ImagePart> erasedPart)
{
    // The Result holds an error and a value side by side, so the caller still learns which part
    // was left erased.
    Result<UpgradedParts> r(std::move(error));
    if (erasedPart)
        r.value.erased.push_back(*erasedPart);
    return r;
}

QString imagePartName(ImagePart part)
{
    return part == ImagePart::Part1 ? QStringLiteral("part1") : QStringLiteral("part2");
}

Stage stageOf(ImagePart part) { return part == ImagePart::Part1 ? Stage::Part1 : Stage::Part2; }

Result<QByteArray> loadWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fileError(path, file.errorString());
    QByteArray content = file.readAll();
    // readAll() cannot report a failure itself, so error() is asked; an empty file passes as empty
    // content.
    if (file.error() != QFileDevice::NoError)
        return fileError(path, file.errorString());
    return content;
}

Result<QByteArray> loadFileHead(const QString &path, qint64 maxBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fileError(path, file.errorString());
    QByteArray head = file.read(maxBytes);
    if (file.error() != QFileDevice::NoError)
        return fileError(path, file.errorString());
    return head;
}

Result<QByteArray> loadTransferFile(const QString &path)
{
    // A missing file has size 0 and passes here, then fails to open in loadWholeFile() as a
    // FileError. 4294967295 bytes are still allowed, one more is not.
    if (QFileInfo(path).size() > kMaxTransferFileBytes)
        return fileTooLarge(path);
    Result<QByteArray> content = loadWholeFile(path);
    // The file may have grown between the look at its size and the read.
    if (content.ok() && content.value.size() > kMaxTransferFileBytes)
        return fileTooLarge(path);
    return content;
}

Error writeWholeFile(const QString &path, const QByteArray &data)
{
    const auto failed = [&path](const QString &reason) {
        Error e(ErrorCode::FileWriteError, 0, reason);
        e.place.file = path;
        return e.prefix(QStringLiteral("failed to write %1").arg(path));
    };
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        return failed(file.errorString());
    if (file.write(data) != data.size()) {
        // Taken before cancelWriting(), which sets an error text of its own.
        const QString reason = file.errorString();
        file.cancelWriting();
        return failed(reason);
    }
    // Flushing or renaming can still fail after write() took all the bytes, so success is known
    // only here.
    if (!file.commit())
        return failed(file.errorString());
    return {};
}

} // namespace korvex
