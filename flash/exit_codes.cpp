/*
 * Turns errors, unit results and lists of statuses into the one number the process exits with. An
 * error code is first tried against two lists of refusals, the second reached through the first,
 * which share the file status; a switch then sorts the rest. A unit's result goes to the station's
 * own mapping, except that a passed unit carrying an error is sent back through the error mapping.
 * Several statuses are folded into one by a fixed ranking. No state is kept between calls.
 */
#include "flash/exit_codes.h"

#include <algorithm>

namespace korvex::flash {

namespace {

// A trust file, or a release the site's rules refuse.
bool isTrustRefusal(ErrorCode code)
{
    // A new refusal code left out of both this list and the next one ends in the default of
    // exitCodeOf, and so exits as a failed device and not as a refused file.
    switch (code) {
    case ErrorCode::WrongFileType:
    case ErrorCode::TrustFileOwner:
    case ErrorCode::TrustFileWritable:
    case ErrorCode::KeyIdConflict:
    case ErrorCode::TrustCommandLineRefused:
    case ErrorCode::PolicyUnknownSetting:
    case ErrorCode::PolicyBadValue:
    case ErrorCode::PolicyRepeatedSetting:
    case ErrorCode::ReleaseTooOld:
    case ErrorCode::ReleaseVersionUnordered:
    case ErrorCode::RevokedKey:
    case ErrorCode::ManifestDuplicateKey:
    case ErrorCode::ArchiveTrailingData:
    case ErrorCode::SignatureNotPrehashed:
        return true;
    default:
        return false;
    }
}

// A release, key or policy file the release library refused.
bool isReleaseRefusal(ErrorCode code)
{
    switch (code) {
    case ErrorCode::ReleaseUnreadable:
    case ErrorCode::ReleaseTooLarge:
    case ErrorCode::NotAnArchive:
    case ErrorCode::UnsafeEntryName:
    case ErrorCode::NotARegularFile:
    case ErrorCode::DuplicateEntry:
    case ErrorCode::UnexpectedEntry:
    case ErrorCode::TooManyEntries:
    case ErrorCode::EntryTooLarge:
    case ErrorCode::TooMuchData:
    case ErrorCode::ManifestMissing:
    case ErrorCode::ManifestNotJson:
    case ErrorCode::ManifestMissingField:
    case ErrorCode::ManifestBadField:
    case ErrorCode::ManifestUnknownFormat:
    case ErrorCode::ReleasePartMissing:
    case ErrorCode::ReleasePartSizeMismatch:
    case ErrorCode::ReleasePartHashMismatch:
    case ErrorCode::SignatureMalformed:
    case ErrorCode::KeyMalformed:
    case ErrorCode::UnknownKey:
    case ErrorCode::SignatureInvalid:
    case ErrorCode::TrustedCommentInvalid:
    case ErrorCode::ReleaseUnsigned:
    case ErrorCode::PolicyMalformed:
    case ErrorCode::ReleaseWriteFailed:
        return true;
    default:
        // Falls through to the trust list, so one call covers both: ReleaseTooOld is not listed
        // here, is found there, and still gives kExitFile.
        return isTrustRefusal(code);
    }
}

} // namespace

int exitCodeOf(const Error &error)
{
    // Has to come before the switch, which names none of these codes and would send them to its
    // default.
    if (isReleaseRefusal(error.code()))
        return kExitFile;
    switch (error.code()) {
    case ErrorCode::None:
        return kExitOk;
    case ErrorCode::Usage:
        return kExitUsage;
    case ErrorCode::NoDevice:
    case ErrorCode::Ambiguous:
    case ErrorCode::Unusable:
    case ErrorCode::NoAccess:
    case ErrorCode::WrongProduct:
        return kExitNoDevice;
    case ErrorCode::FileError:
    case ErrorCode::FileMissing:
    case ErrorCode::FileExists:
    case ErrorCode::FileTooLarge:
    case ErrorCode::FileUnrecognised:
    case ErrorCode::FileWriteError:
    case ErrorCode::PartnerAmbiguous:
    case ErrorCode::PartMissing:
    case ErrorCode::ReleaseRequired:
    case ErrorCode::SlotNames:
        return kExitFile;
    // ErasedNotWritten shares the status of a stop, and therefore also outranks a plain device
    // failure in combinedExitCode.
    case ErrorCode::Interrupted:
    case ErrorCode::Closing:
    case ErrorCode::ErasedNotWritten:
        return kExitInterrupted;
    default:
        // An unlisted code counts as a failure, so a code added later cannot pass for success.
        return kExitDeviceFailed;
    }
}

int exitCodeOf(const station::UnitResult &result)
{
    // A unit that passed but whose OUT could not be written: that file's code.
    if (result.outcome == station::Outcome::Passed && !result.error.ok())
        return exitCodeOf(result.error);
    // An error that comes with an outcome other than Passed is not looked at here: the outcome
    // alone decides.
    return station::resultExitCode(result.outcome);
}

// The order of the ranking decides, not the order or number of the codes: {kExitOk, kExitFile,
// kExitDeviceFailed} gives kExitDeviceFailed, because that is looked for before kExitFile.
int combinedExitCode(const std::vector<int> &codes)
{
    // The first of these that any code is wins.
    for (const int worst : {kExitInterrupted, kExitDeviceFailed, kExitFile, kExitNoDevice}) {
        if (std::find(codes.begin(), codes.end(), worst) != codes.end())
            return worst;
    }
    // The test for an empty list also keeps codes.front() from being reached on an empty vector,
    // which would be undefined.
    return codes.empty()
                   || std::all_of(codes.begin(), codes.end(), [](int c) { return c == kExitOk; })
               ? int(kExitOk)
               : codes.front();
}

} // namespace korvex::flash
