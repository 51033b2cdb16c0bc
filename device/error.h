// The core's one error type. A failure is a code from one enum, the system's
// errno where there is one, and a chain of context that each layer prefixes on
// its way up, in the manner of
//   "part2, chunk 37 of 137 (offset 18944): no reply to command 0x11 within 60 s".
// The typed place (command, chunk, offset, file) travels beside the text so
// that front ends can print it as fields; they map the code to their own words
// and exit codes once and never read the message to decide anything.
#pragma once

#include <cstdint>
#include <utility>

#include <QString>
#include <QStringList>

namespace korvex {

enum class ErrorCode {
    None,
    // --- the exchange with a unit
    Timeout,         // no acknowledgement within the limit
    WriteError,      // a command did not go out (errno)
    ReadError,       // the unit's reports can no longer be read (errno)
    Removed,         // the unit went away
    DeviceChanged,   // the node now belongs to another unit; nothing was sent
    Interrupted,     // a stop ended the run before it was done
    Closing,         // the program ends
    NoDevice,        // no usable unit was found when the run opened it
    ReadBackStalled, // a read-back whose replies stopped bringing data
    NoAnswer,        // a status request got no answer within its second
    // --- a unit's run, judged
    Mismatch,         // the read-back differs from what was sent
    ErasedNotWritten, // stopped or failed after an erase: a new download is needed
    Incomplete,       // a part did not end ok for another reason
    Unusable,         // the unit's report length is not a Korvex one
    NoAccess,         // this user may not open the unit
    WrongProduct,     // the unit's product ID is not one the release names; nothing was sent
    // --- files
    FileError,        // a file could not be read (errno)
    FileMissing,      // a file that was named does not exist
    FileExists,       // an output file exists and was not to be replaced
    FileTooLarge,     // larger than a transfer can announce
    FileUnrecognised, // neither a controller image nor an FPGA bitstream
    FileWriteError,   // an output file could not be written (errno)
    PartnerAmbiguous, // two partner files differ only in case
    PartMissing,      // a part that must be sent has no file
    // --- the command line and the bench
    Usage,
    ReleaseRequired, // the bench takes approved releases only
    SlotNames,       // the slot-names file is malformed
    // --- choosing the units of a run
    Ambiguous, // several units match a choice that takes one
    // --- release files: the detail (an entry name, a field, a key id, a
    // library's own message) is what(); a file read or named is a prefix
    ReleaseUnreadable,       // the release, a key or the policy cannot be read
    ReleaseTooLarge,         // larger than any release (or key, signature, policy) may be
    NotAnArchive,            // not a readable gzip-compressed tar
    UnsafeEntryName,         // an entry name that is not a plain file name ("../x", "/x")
    NotARegularFile,         // a symbolic link, hard link, folder or device entry
    DuplicateEntry,          // the same name twice
    UnexpectedEntry,         // an entry the manifest does not name
    TooManyEntries,          // more entries than a release holds
    EntryTooLarge,           // an entry larger than its kind may be
    TooMuchData,             // the archive unpacks past the total limit
    ManifestMissing,         // no manifest.json
    ManifestNotJson,         // the JSON reader's message and offset
    ManifestMissingField,    // the field
    ManifestBadField,        // the field
    ManifestUnknownFormat,   // the format number found
    ReleasePartMissing,      // the manifest names a file the archive lacks
    ReleasePartSizeMismatch, // a part of another size than its manifest says
    ReleasePartHashMismatch, // a part of another SHA-256 than its manifest says
    SignatureMalformed,      // what is wrong with the signature text
    KeyMalformed,            // what is wrong with the public key text
    UnknownKey,              // signed by a key that is not trusted here: the key id
    SignatureInvalid,        // the manifest does not match its signature: the key id
    TrustedCommentInvalid,   // the trusted comment does not match its signature: the key id
    ReleaseUnsigned,         // a signed release is required and this one has no signature
    PolicyMalformed,         // "line N"
    ReleaseWriteFailed,      // writing an archive failed: the writer's message
    // --- the trust files and the site's rules (the file is a prefix)
    WrongFileType,     // a FIFO, device, folder or link where a regular file (or a folder) belongs
    TrustFileOwner,    // a trust file or folder not owned by root: its owner's uid
    TrustFileWritable, // a trust file or folder that others may write: its mode
    KeyIdConflict,     // two key files, one key id, other keys: the id (both files prefixed)
    TrustCommandLineRefused, // --trust given, and the policy takes the trust folder only
    PolicyUnknownSetting,    // "line N: NAME"
    PolicyBadValue,          // "line N: NAME"
    PolicyRepeatedSetting,   // "line N: NAME"
    ReleaseTooOld,           // "VERSION MINIMUM": older than the policy's min-version
    ReleaseVersionUnordered, // "VERSION": no numeric version to compare with min-version
    RevokedKey,              // signed by a key the policy revokes: the key id
    ManifestDuplicateKey,    // a JSON key twice in one object: its path ("parts[0].size")
    ArchiveTrailingData,     // data after the end of the archive (or a second one)
    SignatureNotPrehashed,   // the legacy "Ed" signature of the whole message
    // --- the record stores (the store's file or server is a prefix)
    RecordMalformed,  // a stored or given record lacks a field or has one of the wrong type: the
                      // field
    StoreUnreachable, // the line store cannot be reached, or the connection was lost: the driver's
                      // text
    StoreFailed,      // a store refused or failed a statement: the driver's text
};

// The stable machine name of a code, the same in every front end's JSON and
// records: "timeout", "write-error", ...; "" for None. No two codes share a
// name.
QString errorCodeName(ErrorCode code);

// Where in a procedure a failure happened; unset fields stay at their defaults.
struct ErrorPlace {
    int command = -1;   // the command code, 0x00..0xFF
    QString part;       // "part1", "part2"
    int chunk = 0;      // 1-based chunk number
    int chunks = 0;     // the part's number of chunks
    qint64 offset = -1; // byte offset of the chunk in its part
    int limitS = 0;     // the wait that ran out, in seconds
    QString file;       // the file concerned
};

class Error {
public:
    Error() = default; // no error
    explicit Error(ErrorCode code, int systemError = 0, QString what = {})
        : code_(code), systemError_(systemError), what_(std::move(what))
    {
    }

    bool ok() const { return code_ == ErrorCode::None; }
    ErrorCode code() const { return code_; }
    int systemError() const { return systemError_; }
    // The innermost text, without context ("no reply to command 0x11 within 60 s").
    const QString &what() const { return what_; }
    // Outermost first.
    const QStringList &context() const { return context_; }

    // Adds context in front; each layer adds its own ("part2", "chunk 3 of 9").
    Error &prefix(const QString &context);
    // The same with a new code (a layer above knows better what it means).
    Error &recode(ErrorCode code)
    {
        code_ = code;
        return *this;
    }

    // "part2, chunk 37 of 137 (offset 18944): no reply to command 0x11 within
    // 60 s"; the system's reason ends it when there is an errno. "" for no error.
    QString message() const;

    ErrorPlace place;

private:
    ErrorCode code_ = ErrorCode::None;
    int systemError_ = 0;
    QString what_;
    QStringList context_;
};

// A value, or the error that kept it from being made. value keeps whatever was
// made before the failure (the bytes read back so far, for one).
template <class T>
struct Result {
    T value{};
    Error error;

    bool ok() const { return error.ok(); }
    Result() = default;
    Result(T v) : value(std::move(v)) {}
    Result(Error e) : error(std::move(e)) {}
    Result(T v, Error e) : value(std::move(v)), error(std::move(e)) {}
};

} // namespace korvex
