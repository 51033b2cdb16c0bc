// The typed results of reading, checking and writing a release file. Each
// refusal is a code and the one piece of context that tells which (an entry
// name, a field, a key id, a library's own message); front ends word them.
#pragma once

#include <utility>

#include <QString>

namespace korvex::release {

enum class ErrorCode {
    None,
    FileUnreadable,        // the release (or a key, signature, policy) file: context = system text
    FileTooLarge,          // the release file is larger than any release may be
    NotAnArchive,          // not a readable gzip-compressed tar: context = the reader's message
    UnsafeEntryName,       // an entry name that is not a plain file name ("../x", "/x", "a/b")
    NotARegularFile,       // a symbolic link, hard link, folder or device entry
    DuplicateEntry,        // the same name twice
    UnexpectedEntry,       // an entry the manifest does not name
    TooManyEntries,        // more entries than a release holds
    EntryTooLarge,         // an entry larger than its kind may be (a part: the largest image)
    TooMuchData,           // the archive unpacks past the total limit
    ManifestMissing,       // no manifest.json
    ManifestNotJson,       // context = the JSON reader's message and offset
    ManifestMissingField,  // context = the field
    ManifestBadField,      // context = the field
    ManifestUnknownFormat, // context = the format number found
    PartMissing,           // the manifest names a file the archive lacks: context = file name
    PartSizeMismatch,      // context = file name
    PartHashMismatch,      // context = file name
    SignatureMalformed,    // context = what is wrong with the signature text
    KeyMalformed,          // context = what is wrong with the public key text
    UnknownKey,            // signed by a key that is not trusted here: context = key id
    SignatureInvalid,      // the manifest does not match its signature: context = key id
    TrustedCommentInvalid, // the trusted comment does not match its signature: context = key id
    Unsigned,              // a signed release is required and this one has no signature
    PolicyMalformed,       // context = "line N"
    WriteFailed,           // writing an archive failed: context = the writer's message
};

struct Error {
    ErrorCode code = ErrorCode::None;
    QString context;

    bool ok() const { return code == ErrorCode::None; }
};

// A value, or the reason there is none.
template <class T>
struct Result {
    T value{};
    Error error;

    bool ok() const { return error.ok(); }
    static Result failed(ErrorCode code, QString context = {})
    {
        Result r;
        r.error = {code, std::move(context)};
        return r;
    }
};

// The stable machine name of a code, for JSON output and records:
// "release-part-hash", ...; "" for None.
QString errorCodeName(ErrorCode code);

} // namespace korvex::release
