#include "flash/exit_codes.h"

#include <algorithm>

namespace korvex::flash {

int exitCodeOf(const Error &error)
{
    switch (error.code()) {
    case ErrorCode::None:
        return kExitOk;
    case ErrorCode::Usage:
        return kExitUsage;
    case ErrorCode::NoDevice:
    case ErrorCode::Unusable:
    case ErrorCode::NoAccess:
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
    default:
        return kExitDeviceFailed;
    }
}

int exitCodeOf(const station::UnitResult &result)
{
    switch (result.outcome) {
    case station::Outcome::Passed:
        return exitCodeOf(result.error); // ok, or OUT could not be written
    case station::Outcome::Interrupted:
    case station::Outcome::ErasedNotWritten:
        return kExitInterrupted;
    case station::Outcome::Unusable:
    case station::Outcome::NoAccess:
        return kExitNoDevice;
    default:
        return kExitDeviceFailed;
    }
}

int combinedExitCode(const std::vector<int> &codes)
{
    // The first of these that any code is wins.
    for (const int worst : {kExitInterrupted, kExitDeviceFailed, kExitFile, kExitNoDevice}) {
        if (std::find(codes.begin(), codes.end(), worst) != codes.end())
            return worst;
    }
    return codes.empty()
                   || std::all_of(codes.begin(), codes.end(), [](int c) { return c == kExitOk; })
               ? int(kExitOk)
               : codes.front();
}

} // namespace korvex::flash
