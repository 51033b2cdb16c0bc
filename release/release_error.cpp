/*
 * Turns an error code into a fixed text through one switch, with no state and no failure path. The
 * prefix tells what was being handled: release- for the file, its entries and its manifest,
 * signature- and key- for the minisign texts, policy- for the policy. The texts are meant to be
 * stable, so renaming an enumerator must not change its text.
 */
#include "release/release_error.h"

namespace korvex::release {

QString errorCodeName(ErrorCode code)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new code that has no text yet.
    switch (code) {
    case ErrorCode::None:
        return {};
    case ErrorCode::FileUnreadable:
        return QStringLiteral("release-unreadable");
    case ErrorCode::FileTooLarge:
        return QStringLiteral("release-too-large");
    case ErrorCode::NotAnArchive:
        return QStringLiteral("release-not-archive");
    case ErrorCode::UnsafeEntryName:
        return QStringLiteral("release-unsafe-name");
    case ErrorCode::NotARegularFile:
        return QStringLiteral("release-not-regular");
    case ErrorCode::DuplicateEntry:
        return QStringLiteral("release-duplicate-entry");
    case ErrorCode::UnexpectedEntry:
        return QStringLiteral("release-unexpected-entry");
    case ErrorCode::TooManyEntries:
        return QStringLiteral("release-too-many-entries");
    case ErrorCode::EntryTooLarge:
        return QStringLiteral("release-entry-too-large");
    case ErrorCode::TooMuchData:
        return QStringLiteral("release-too-much-data");
    case ErrorCode::ManifestMissing:
        return QStringLiteral("release-no-manifest");
    case ErrorCode::ManifestNotJson:
        return QStringLiteral("release-manifest-json");
    case ErrorCode::ManifestMissingField:
        return QStringLiteral("release-manifest-missing-field");
    case ErrorCode::ManifestBadField:
        return QStringLiteral("release-manifest-bad-field");
    case ErrorCode::ManifestUnknownFormat:
        return QStringLiteral("release-manifest-format");
    case ErrorCode::PartMissing:
        return QStringLiteral("release-part-missing");
    case ErrorCode::PartSizeMismatch:
        return QStringLiteral("release-part-size");
    case ErrorCode::PartHashMismatch:
        return QStringLiteral("release-part-hash");
    case ErrorCode::SignatureMalformed:
        return QStringLiteral("signature-malformed");
    case ErrorCode::KeyMalformed:
        return QStringLiteral("key-malformed");
    case ErrorCode::UnknownKey:
        // Grouped with the signature results: the key itself is not malformed, it is the signer
        // that is not known here.
        return QStringLiteral("signature-unknown-key");
    case ErrorCode::SignatureInvalid:
        return QStringLiteral("signature-invalid");
    case ErrorCode::TrustedCommentInvalid:
        return QStringLiteral("signature-trusted-comment");
    case ErrorCode::Unsigned:
        return QStringLiteral("release-unsigned");
    case ErrorCode::PolicyMalformed:
        return QStringLiteral("policy-malformed");
    case ErrorCode::WriteFailed:
        return QStringLiteral("release-write-failed");
    }
    // Reached only by a value outside the cases above, such as one cast from an integer.
    return QStringLiteral("release-error");
}

} // namespace korvex::release
