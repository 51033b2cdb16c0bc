// The release library's errors in the words of every front end that opens
// releases (korvex-flash and the station window).
#include "service/core/release_words.h"

#include "release/release_file.h"

namespace korvex {

using release::kMaxPartBytes;

namespace {

// The detail the release library gave: "PATH: line 3", "PATH: reason", a key
// id, an entry name or field; "" when it gave none.
QString detailOf(const Error &e)
{
    QString detail = e.context().join(QStringLiteral(", "));
    if (!detail.isEmpty() && !e.what().isEmpty())
        detail += QStringLiteral(": ");
    return detail + e.what();
}

// The archive and manifest errors.
QString describeArchive(ErrorCode code, const QString &c)
{
    switch (code) {
    case ErrorCode::None:
        return {};
    case ErrorCode::ReleaseUnreadable:
        return QStringLiteral("cannot be read: %1").arg(c);
    case ErrorCode::ReleaseTooLarge:
        return QStringLiteral("is larger than any release or part may be (%1)").arg(c);
    case ErrorCode::NotAnArchive:
        return QStringLiteral("is not a release (a gzip-compressed tar): %1").arg(c);
    case ErrorCode::UnsafeEntryName:
        return QStringLiteral("holds \"%1\", which is not a plain file name (a path, \"..\" or "
                              "an absolute name)")
            .arg(c);
    case ErrorCode::NotARegularFile:
        return QStringLiteral("holds \"%1\" as a link, folder or device, not a plain file").arg(c);
    case ErrorCode::DuplicateEntry:
        return QStringLiteral("holds \"%1\" twice").arg(c);
    case ErrorCode::UnexpectedEntry:
        return QStringLiteral("holds \"%1\", which its manifest does not name").arg(c);
    case ErrorCode::TooManyEntries:
        return QStringLiteral("holds more than %1 entries").arg(c);
    case ErrorCode::EntryTooLarge:
        return QStringLiteral("holds \"%1\", larger than it may be (a part: at most %2 bytes)")
            .arg(c)
            .arg(kMaxPartBytes);
    case ErrorCode::TooMuchData:
        return QStringLiteral("unpacks past the size limit of a release (at \"%1\")").arg(c);
    case ErrorCode::ManifestMissing:
        return QStringLiteral("has no manifest.json");
    case ErrorCode::ManifestNotJson:
        return QStringLiteral("has a manifest.json that is not valid JSON: %1").arg(c);
    case ErrorCode::ManifestMissingField:
        return QStringLiteral("has a manifest without the field \"%1\"").arg(c);
    case ErrorCode::ManifestBadField:
        return QStringLiteral("has a manifest whose field \"%1\" is not valid").arg(c);
    case ErrorCode::ManifestUnknownFormat:
        return QStringLiteral("has a manifest of format %1, which this version does not read")
            .arg(c);
    default:
        return {};
    }
}

} // namespace

QString describeReleaseError(const Error &error)
{
    const QString c = detailOf(error);
    const ErrorCode code = error.code();
    switch (code) {
    case ErrorCode::ReleasePartMissing:
        return QStringLiteral("lacks \"%1\", which its manifest names").arg(c);
    case ErrorCode::ReleasePartSizeMismatch:
        return QStringLiteral("holds \"%1\" with another size than its manifest says").arg(c);
    case ErrorCode::ReleasePartHashMismatch:
        return QStringLiteral("holds \"%1\" with another SHA-256 than its manifest says: the part "
                              "was changed")
            .arg(c);
    case ErrorCode::SignatureMalformed:
        return QStringLiteral("has a signature that cannot be read (%1)").arg(c);
    case ErrorCode::KeyMalformed:
        return QStringLiteral("key file: %1").arg(c);
    case ErrorCode::UnknownKey:
        return QStringLiteral("is signed by key %1, which is not trusted here (add its .pub to "
                              "/etc/korvex/trusted-keys.d/ or give it with --trust)")
            .arg(c);
    case ErrorCode::SignatureInvalid:
        return QStringLiteral("does not match its signature by key %1: the manifest was changed "
                              "after signing")
            .arg(c);
    case ErrorCode::TrustedCommentInvalid:
        return QStringLiteral("does not match its signature by key %1: the trusted comment was "
                              "changed after signing")
            .arg(c);
    case ErrorCode::ReleaseUnsigned:
        return QStringLiteral("is not signed, and only signed releases may be sent here");
    case ErrorCode::PolicyMalformed:
        return QStringLiteral("policy %1 is not valid (it may hold \"require-signed = yes\" or "
                              "\"= no\")")
            .arg(c);
    case ErrorCode::ReleaseWriteFailed:
        return QStringLiteral("cannot be written: %1").arg(c);
    default:
        return describeArchive(code, c);
    }
}

QString releaseErrorText(const Error &error, const QString &file)
{
    return QStringLiteral("%1: %2").arg(file, describeReleaseError(error));
}

} // namespace korvex
