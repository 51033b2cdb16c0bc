/*
 * Maps error codes, unit outcomes and whole runs to the process exit status. A run is judged in
 * layers: a refusal decides alone, otherwise each unit result gets its own status and these are
 * folded into one, and a failure to keep records is folded in last. An error code is tried against
 * the release and trust groups first and then against a general switch, and a code found in
 * neither counts as a device failure.
 */
#include "service/core/exit_status.h"

#include <algorithm>

namespace korvex {

namespace {

// A trust file, or a release the site's rules refuse.
bool isTrustRefusal(ErrorCode code)
{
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
        // The two groups chain through this default, so the one call in exitStatusOf covers both.
        return isTrustRefusal(code);
    }
}

} // namespace

ExitStatus exitStatusOf(ErrorCode code)
{
    // Has to come before the switch: the release and trust codes are not listed there and would
    // end in its default as kExitDeviceFailed.
    if (isReleaseRefusal(code))
        return kExitFile;
    switch (code) {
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
    case ErrorCode::Interrupted:
    case ErrorCode::Closing:
    case ErrorCode::ErasedNotWritten:
        return kExitInterrupted;
    // Catch-all: a new error code that is given no place in these lists ends as 1.
    default:
        return kExitDeviceFailed;
    }
}

ExitStatus exitStatusOf(station::Outcome outcome)
{
    using station::Outcome;
    // Failed, Removed and Mismatch leave the switch for the return below it, which also gives 1 to
    // a value not listed.
    switch (outcome) {
    case Outcome::Passed:
        return kExitOk;
    case Outcome::Interrupted:
    case Outcome::ErasedNotWritten:
        return kExitInterrupted;
    case Outcome::Unusable:
    case Outcome::NoAccess:
    case Outcome::WrongProduct:
        return kExitNoDevice;
    case Outcome::Failed:
    case Outcome::Removed:
    case Outcome::Mismatch:
        break;
    }
    return kExitDeviceFailed;
}

ExitStatus exitStatusOf(const station::UnitResult &result)
{
    // The error counts only for a unit that passed: Passed with FileWriteError gives 4, while
    // Failed with the same error gives 1.
    if (result.outcome == station::Outcome::Passed && !result.error.ok())
        return exitStatusOf(result.error.code());
    return exitStatusOf(result.outcome);
}

ExitStatus worstExitStatus(const std::vector<ExitStatus> &statuses)
{
    // The order of this list is the ranking, not the size of the numbers: {3, 4} gives 4 and {4,
    // 1, 3} gives 1.
    for (const ExitStatus worst : {kExitInterrupted, kExitDeviceFailed, kExitFile, kExitNoDevice}) {
        if (std::find(statuses.begin(), statuses.end(), worst) != statuses.end())
            return worst;
    }
    // all_of is true for an empty list, so no statuses give 0 and front() is not reached without
    // an element.
    const bool allOk = std::all_of(statuses.begin(), statuses.end(),
                                   [](ExitStatus s) { return s == kExitOk; });
    return allOk ? kExitOk : statuses.front();
}

RunVerdict refusedWith(ErrorCode code)
{
    RunVerdict v;
    v.refusal = code;
    return v;
}

namespace {

ExitStatus unitsStatusOf(const RunVerdict &verdict)
{
    // Once a refusal is set, the results and the flags are not looked at.
    if (verdict.refusal != ErrorCode::None)
        return exitStatusOf(verdict.refusal);
    const auto &results = verdict.results;
    // Comes before the stoppedBeforeAny test, so a watch that is stopped with no unit taken ends
    // with 0 and not 130.
    if (verdict.watch) {
        const bool stopped = std::any_of(results.begin(), results.end(), [](const auto &r) {
            return r.outcome == station::Outcome::Interrupted;
        });
        // Under watch the kind of failure is lost: a unit whose own status is 3 or 4 makes the run
        // 1.
        const bool failed = std::any_of(results.begin(), results.end(),
                                        [](const auto &r) { return exitStatusOf(r) != kExitOk; });
        return stopped ? kExitInterrupted : failed ? kExitDeviceFailed : kExitOk;
    }
    // Without this an empty result list would fold to kExitOk. As soon as there is one result, the
    // units' statuses decide instead.
    if (verdict.stoppedBeforeAny && results.empty())
        return kExitInterrupted;
    std::vector<ExitStatus> statuses;
    statuses.reserve(results.size());
    for (const station::UnitResult &r : results)
        statuses.push_back(exitStatusOf(r));
    return worstExitStatus(statuses);
}

} // namespace

ExitStatus exitStatusOf(const RunVerdict &verdict)
{
    const ExitStatus units = unitsStatusOf(verdict);
    if (verdict.recordsNotKept == ErrorCode::None)
        return units;
    // Lost records can turn a 0 into their own status but cannot hide something worse: units 0
    // with FileWriteError gives 4, units 1 with it stays 1.
    return worstExitStatus({units, exitStatusOf(verdict.recordsNotKept)});
}

} // namespace korvex
