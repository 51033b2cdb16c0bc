#include "device/error.h"

#include "device/hid_types.h"

namespace korvex {

QString errorCodeName(ErrorCode code)
{
    switch (code) {
    case ErrorCode::None:
        return QString();
    case ErrorCode::Timeout:
    case ErrorCode::NoAnswer:
        return QStringLiteral("timeout");
    case ErrorCode::WriteError:
        return QStringLiteral("write-error");
    case ErrorCode::ReadError:
        return QStringLiteral("read-error");
    case ErrorCode::Removed:
        return QStringLiteral("removed");
    case ErrorCode::DeviceChanged:
        return QStringLiteral("device-changed");
    case ErrorCode::Interrupted:
    case ErrorCode::Closing:
        return QStringLiteral("interrupted");
    case ErrorCode::NoDevice:
        return QStringLiteral("no-device");
    case ErrorCode::ReadBackStalled:
        return QStringLiteral("read-back-stalled");
    case ErrorCode::Mismatch:
        return QStringLiteral("mismatch");
    case ErrorCode::ErasedNotWritten:
        return QStringLiteral("erased-not-written");
    case ErrorCode::Incomplete:
        return QStringLiteral("incomplete");
    case ErrorCode::Unusable:
        return QStringLiteral("unusable");
    case ErrorCode::NoAccess:
        return QStringLiteral("no-access");
    case ErrorCode::FileError:
    case ErrorCode::FileMissing:
        return QStringLiteral("file-missing");
    case ErrorCode::FileExists:
        return QStringLiteral("file-exists");
    case ErrorCode::FileTooLarge:
        return QStringLiteral("file-too-large");
    case ErrorCode::FileUnrecognised:
        return QStringLiteral("file-unrecognised");
    case ErrorCode::FileWriteError:
        return QStringLiteral("write-error");
    case ErrorCode::PartnerAmbiguous:
        return QStringLiteral("partner-ambiguous");
    case ErrorCode::PartMissing:
        return QStringLiteral("part-missing");
    case ErrorCode::Usage:
        return QStringLiteral("usage");
    case ErrorCode::ReleaseRequired:
        return QStringLiteral("release-required");
    case ErrorCode::SlotNames:
        return QStringLiteral("slot-names");
    }
    return QString();
}

Error &Error::prefix(const QString &context)
{
    if (!context.isEmpty())
        context_.prepend(context);
    return *this;
}

QString Error::message() const
{
    if (ok())
        return QString();
    QString text = context_.join(QStringLiteral(", "));
    QString inner = what_;
    if (inner.isEmpty())
        inner = errorCodeName(code_);
    if (systemError_ != 0)
        inner += QStringLiteral(": ") + systemErrorText(uint32_t(systemError_));
    if (!text.isEmpty())
        text += QStringLiteral(": ");
    return text + inner;
}

} // namespace korvex
