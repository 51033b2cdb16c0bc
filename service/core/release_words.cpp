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
    // The texts are predicates without a subject, because releaseErrorText puts the file's name in
    // front. An empty result means the code is not in this group, so a case added here has to
    // return some text or describeReleaseError will pass it on to describeRule.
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
        // The limit is taken from the release library's constant, so the message follows a change
        // made there.
        return QStringLiteral("holds \"%1\", larger than it may be (a part: at most %2 bytes)")
            .arg(c)
            .arg(kMaxPartBytes);
    case ErrorCode::TooMuchData:
        return QStringLiteral("unpacks past the size limit of a release (at \"%1\")").arg(c);
    case ErrorCode::ManifestMissing:
        // The detail is not used here; the missing name is fixed.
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

// The trust files' and the site rules' errors.
QString describeTrust(const Error &e, const QString &c)
{
    // The owner and mode messages end in a shell command that needs the bare path. It is therefore
    // taken from place and not from c, which has what() joined on.
    const QString file = e.place.file;
    switch (e.code()) {
    case ErrorCode::WrongFileType:
        return QStringLiteral("is refused: %1 where a plain file (for trusted-keys.d, a folder) "
                              "belongs; nothing is read from a FIFO, device or final link")
            .arg(c);
    case ErrorCode::TrustFileOwner:
        // The path fills both places marked %1, and what() has to be the uid alone: with 1000 in
        // it the text reads "owned by uid 1000, not root".
        return QStringLiteral("trust file %1 is owned by uid %2, not root: someone else could "
                              "change what this machine trusts; run chown root %1")
            .arg(file, e.what());
    case ErrorCode::TrustFileWritable:
        // Here what() has to be the mode alone, since it is set straight into the brackets.
        return QStringLiteral("trust file %1 (mode %2) may be written by others: anyone could "
                              "change what this machine trusts; run chmod go-w %1")
            .arg(file, e.what());
    case ErrorCode::KeyIdConflict:
        return QStringLiteral("two key files hold one key id and different keys (%1): neither "
                              "is trusted; remove the one that is not yours")
            .arg(c);
    case ErrorCode::TrustCommandLineRefused:
        // Only what() goes into the sentence, so the policy's name has to be there; the context is
        // left out.
        return QStringLiteral("--trust is refused here: the policy %1 sets trust-command-line "
                              "= no; add the key to the trusted-keys.d folder instead")
            .arg(e.what());
    case ErrorCode::PolicyUnknownSetting:
        // The setting names are written out by hand, so a setting added to the policy has to be
        // added to this text too.
        return QStringLiteral("policy %1: not a setting (require-signed, trust-command-line, "
                              "min-version, revoked-keys)")
            .arg(c);
    case ErrorCode::PolicyBadValue:
        // The examples in the brackets cover each kind of value at once, because the message does
        // not work out which setting was at fault.
        return QStringLiteral("policy %1: not a value this setting takes (yes or no; a version "
                              "such as 1.4.2; key ids separated by commas)")
            .arg(c);
    case ErrorCode::PolicyRepeatedSetting:
        return QStringLiteral("policy %1: the setting is given twice; keep one").arg(c);
    // The end of the chain: a code that no group knows gives an empty text, and releaseErrorText
    // then shows the file's name and a colon with nothing after them.
    default:
        return {};
    }
}

// The site rules' refusals of a release, and the readings it refuses.
QString describeRule(const Error &e, const QString &c)
{
    switch (e.code()) {
    case ErrorCode::ReleaseTooOld:
        // what() carries both versions with a blank between, the release's first: "1.2.0 1.4.2"
        // gives "is version 1.2.0, older than the site's min-version 1.4.2". The second call takes
        // everything after the first blank, so without a blank the site's version comes out empty.
        return QStringLiteral("is version %1, older than the site's min-version %2")
            .arg(e.what().section(QLatin1Char(' '), 0, 0), e.what().section(QLatin1Char(' '), 1));
    case ErrorCode::ReleaseVersionUnordered:
        return QStringLiteral("is version %1, which is not numbers separated by dots and so "
                              "cannot be compared with the site's min-version")
            .arg(c);
    case ErrorCode::RevokedKey:
        return QStringLiteral("is signed by key %1, which the site's policy revokes").arg(c);
    case ErrorCode::ManifestDuplicateKey:
        return QStringLiteral("has a manifest that holds \"%1\" twice: it could be read two "
                              "ways")
            .arg(c);
    case ErrorCode::ArchiveTrailingData:
        // The detail follows the word "data" directly, so it has to read on from there, as a place
        // or a description would.
        return QStringLiteral("holds data %1: a release is one gzip-compressed tar and nothing "
                              "more")
            .arg(c);
    case ErrorCode::SignatureNotPrehashed:
        return QStringLiteral("has a legacy signature by key %1 (minisign -l): sign it again "
                              "without -l")
            .arg(c);
    // Both the error and the finished detail are handed on, because describeTrust also needs the
    // file in place and the bare what().
    default:
        return describeTrust(e, c);
    }
}

} // namespace

QString describeReleaseError(const Error &error)
{
    // Built once here and passed down, so each group words the same detail.
    const QString c = detailOf(error);
    const ErrorCode code = error.code();
    // Handles the codes for parts, signatures and keys, the missing signature, a malformed policy
    // and a failed write itself; the rest go to the groups through the default.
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
        // Unlike most of its neighbours this brings its own subject, so after releaseErrorText it
        // reads "FILE: key file: ...". The policy messages do the same.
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
        // No place for the detail: whatever the error carries is dropped.
        return QStringLiteral("is not signed, and only signed releases may be sent here");
    case ErrorCode::PolicyMalformed:
        return QStringLiteral("policy %1 is not a \"name = value\" line").arg(c);
    case ErrorCode::ReleaseWriteFailed:
        return QStringLiteral("cannot be written: %1").arg(c);
    default: {
        // Each group answers an unknown code with an empty text, which is how the search moves on.
        // The groups share no code apart from None, which is empty in each, so their order does
        // not change a message.
        const QString archive = describeArchive(code, c);
        return archive.isEmpty() ? describeRule(error, c) : archive;
    }
    }
}

QString releaseErrorText(const Error &error, const QString &file)
{
    // One call fills both places in a single pass, so a "%2" inside a file name stays as it is;
    // with two chained calls the second would replace it.
    return QStringLiteral("%1: %2").arg(file, describeReleaseError(error));
}

} // namespace korvex
