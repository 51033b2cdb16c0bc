#include "upgrade/procedure_steps.h"

#include <cerrno>

#include <QFile>
#include <QFileInfo>

#include "device/hid_types.h"
#include "upgrade/procedures.h"

namespace korvex {

bool isRegularFile(const QString &path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

QByteArray loadWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(path, file.errorString());
    QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FileError(path, file.errorString());
    return content;
}

QByteArray loadFileHead(const QString &path, qint64 maxBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(path, file.errorString());
    QByteArray head = file.read(maxBytes);
    if (file.error() != QFileDevice::NoError)
        throw FileError(path, file.errorString());
    return head;
}

ProcedureResult fileTooLarge(const QString &path)
{
    ProcedureResult r;
    r.outcome = ProcedureOutcome::FileError;
    r.systemError = EFBIG;
    r.file = path;
    r.detail = systemErrorText(EFBIG);
    return r;
}

bool loadTransferFile(ProcedureHost &host, const QString &path, QByteArray &content)
{
    const auto refuse = [&host] {
        host.AddErrorToHistory(QStringLiteral("ERROR: %1 ").arg(QStringLiteral("File too large")));
        return false;
    };
    if (QFileInfo(path).size() > kMaxTransferFileBytes)
        return refuse();
    content = loadWholeFile(path);
    if (content.size() > kMaxTransferFileBytes) {
        // The file grew between the look at its size and the read.
        content.clear();
        return refuse();
    }
    return true;
}

} // namespace korvex
