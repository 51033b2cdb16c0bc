/*
 * Turns error codes into stable text names and assembles an error's readable message from its
 * context, its own text and the system's reason. A name is looked up through a chain of four
 * switches, each passing a code it does not list to the next, so the last one decides what an
 * unlisted code yields. The message falls back on that name when an error carries no text of its
 * own. Layers add context from the inside out, and the message reads from the outside in.
 */
#include "device/error.h"

#include "device/hid_types.h"

namespace korvex {

namespace {

// The trust files' and the site rules' codes; "" for any other.
QString trustCodeName(ErrorCode code)
{
    // Last link of the lookup chain. Besides trust and policy codes it names release version,
    // archive, record and store codes, so a code missing from the earlier switches may still be
    // found here.
    switch (code) {
    case ErrorCode::WrongFileType:
        return QStringLiteral("wrong-file-type");
    case ErrorCode::TrustFileOwner:
        return QStringLiteral("trust-file-owner");
    case ErrorCode::TrustFileWritable:
        return QStringLiteral("trust-file-writable");
    case ErrorCode::KeyIdConflict:
        return QStringLiteral("key-id-conflict");
    case ErrorCode::TrustCommandLineRefused:
        return QStringLiteral("trust-command-line-refused");
    case ErrorCode::PolicyUnknownSetting:
        return QStringLiteral("policy-unknown-setting");
    case ErrorCode::PolicyBadValue:
        return QStringLiteral("policy-bad-value");
    case ErrorCode::PolicyRepeatedSetting:
        return QStringLiteral("policy-repeated-setting");
    case ErrorCode::ReleaseTooOld:
        return QStringLiteral("release-too-old");
    case ErrorCode::ReleaseVersionUnordered:
        return QStringLiteral("release-version-unordered");
    case ErrorCode::RevokedKey:
        // The text does not always mirror the enumerator: RevokedKey becomes
        // signature-revoked-key. Front ends put these strings in JSON and records, so renaming an
        // enumerator must leave its string alone.
        return QStringLiteral("signature-revoked-key");
    case ErrorCode::ManifestDuplicateKey:
        return QStringLiteral("release-manifest-duplicate-key");
    case ErrorCode::ArchiveTrailingData:
        return QStringLiteral("release-trailing-data");
    case ErrorCode::SignatureNotPrehashed:
        return QStringLiteral("signature-not-prehashed");
    case ErrorCode::RecordMalformed:
        return QStringLiteral("record-malformed");
    case ErrorCode::StoreUnreachable:
        return QStringLiteral("store-unreachable");
    case ErrorCode::StoreFailed:
        return QStringLiteral("store-failed");
    default:
        // A code that no switch lists ends here with an empty name. The default labels also keep a
        // compiler's usual missing-case warning quiet, so a new enumerator needs its case added by
        // hand.
        return QString();
    }
}

// The release files' codes: "release-...", "signature-...", "key-malformed",
// "policy-malformed"; "" for any other.
QString releaseCodeName(ErrorCode code)
{
    // Names starting with "release-" and "signature-" are split between this switch and
    // trustCodeName; check both before adding one, since no two codes may share a name.
    switch (code) {
    case ErrorCode::ReleaseUnreadable:
        return QStringLiteral("release-unreadable");
    case ErrorCode::ReleaseTooLarge:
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
    case ErrorCode::ReleasePartMissing:
        return QStringLiteral("release-part-missing");
    case ErrorCode::ReleasePartSizeMismatch:
        return QStringLiteral("release-part-size");
    case ErrorCode::ReleasePartHashMismatch:
        return QStringLiteral("release-part-hash");
    case ErrorCode::SignatureMalformed:
        return QStringLiteral("signature-malformed");
    case ErrorCode::KeyMalformed:
        return QStringLiteral("key-malformed");
    case ErrorCode::UnknownKey:
        return QStringLiteral("signature-unknown-key");
    case ErrorCode::SignatureInvalid:
        return QStringLiteral("signature-invalid");
    case ErrorCode::TrustedCommentInvalid:
        return QStringLiteral("signature-trusted-comment");
    case ErrorCode::ReleaseUnsigned:
        return QStringLiteral("release-unsigned");
    case ErrorCode::PolicyMalformed:
        return QStringLiteral("policy-malformed");
    case ErrorCode::ReleaseWriteFailed:
        return QStringLiteral("release-write-failed");
    default:
        // Not yet the end of the search: RevokedKey, for one, is absent above and gets its name
        // from the next switch.
        return trustCodeName(code);
    }
}

// The files', the command line's and the choice's codes; "" for any other.
QString fileCodeName(ErrorCode code)
{
    switch (code) {
    // The enumerator is broader than its name: FileError is reported as file-unreadable, while
    // failed writes have their own code below.
    case ErrorCode::FileError:
        return QStringLiteral("file-unreadable");
    case ErrorCode::FileMissing:
        return QStringLiteral("file-missing");
    case ErrorCode::FileExists:
        return QStringLiteral("file-exists");
    case ErrorCode::FileTooLarge:
        return QStringLiteral("file-too-large");
    case ErrorCode::FileUnrecognised:
        return QStringLiteral("file-unrecognised");
    case ErrorCode::FileWriteError:
        return QStringLiteral("file-write-error");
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
    case ErrorCode::Ambiguous:
        return QStringLiteral("ambiguous");
    default:
        // Release, trust and store codes pass through here on their way down the chain.
        return releaseCodeName(code);
    }
}

} // namespace

// Entry point of the chain and the only one of the four lookups visible outside this file.
QString errorCodeName(ErrorCode code)
{
    switch (code) {
    case ErrorCode::None:
        // Success has an empty name, the same result as an unlisted code, so test ok() rather than
        // an empty name.
        return QString();
    case ErrorCode::Timeout:
        return QStringLiteral("timeout");
    case ErrorCode::NoAnswer:
        return QStringLiteral("no-answer");
    case ErrorCode::WriteError:
        return QStringLiteral("write-error");
    case ErrorCode::ReadError:
        return QStringLiteral("read-error");
    case ErrorCode::Removed:
        return QStringLiteral("removed");
    case ErrorCode::DeviceChanged:
        return QStringLiteral("device-changed");
    case ErrorCode::Interrupted:
        return QStringLiteral("interrupted");
    case ErrorCode::Closing:
        return QStringLiteral("closing");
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
    case ErrorCode::WrongProduct:
        return QStringLiteral("wrong-product");
    default:
        // For example, StoreFailed misses here, in fileCodeName and in releaseCodeName, and is
        // found in trustCodeName.
        return fileCodeName(code);
    }
}

// Inserting at the front keeps the list outermost first although inner layers call first: "chunk 3
// of 9", then "part2", is stored as part2, chunk 3 of 9. Returning the object itself lets calls be
// chained.
Error &Error::prefix(const QString &context)
{
    // An empty context would leave a stray ", " in the joined message.
    if (!context.isEmpty())
        context_.prepend(context);
    return *this;
}

QString Error::message() const
{
    // The code alone decides: context or text attached to an error whose code is None is not
    // shown.
    if (ok())
        return QString();
    QString text = context_.join(QStringLiteral(", "));
    QString inner = what_;
    // Without its own text the error shows its code's name, taken now, so a recode() changes the
    // wording here but not a text already set.
    if (inner.isEmpty())
        inner = errorCodeName(code_);
    // Zero means there is no system error. With context part2, code WriteError, no text and a
    // nonzero errno, the result is "part2: write-error: " followed by the system's reason.
    if (systemError_ != 0)
        inner += QStringLiteral(": ") + systemErrorText(uint32_t(systemError_));
    // prefix() keeps out empty entries, so an empty join means no context, and the message then
    // starts directly with the inner text instead of a colon.
    if (!text.isEmpty())
        text += QStringLiteral(": ");
    return text + inner;
}

} // namespace korvex
