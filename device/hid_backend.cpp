/*
 * Turns the errno of a failed open, read or write into an Error whose kind separates a vanished
 * unit from other failures.
 */
#include "device/hid_backend.h"

#include <cerrno>

namespace korvex {

namespace {

int orEio(int systemError) { return systemError != 0 ? systemError : EIO; }

// Nothing is at the node any more: the unit has gone.
bool gone(int systemError) { return systemError == ENODEV || systemError == ENOENT; }

} // namespace

Error readFailure(int systemError)
{
    return Error(gone(systemError) ? ErrorCode::Removed : ErrorCode::ReadError, orEio(systemError),
                 QStringLiteral("failed to read a report"));
}

Error writeFailure(int systemError)
{
    // The EIO that HandleLink::write passes for a short write becomes WriteError, not Removed.
    return Error(gone(systemError) ? ErrorCode::Removed : ErrorCode::WriteError, orEio(systemError),
                 QStringLiteral("failed to write a report"));
}

Error openFailure(int systemError)
{
    const int code = orEio(systemError);
    // Kept when no test below matches: EBUSY gives NoDevice with EBUSY, 0 gives NoDevice with EIO.
    ErrorCode kind = ErrorCode::NoDevice;
    if (code == EACCES || code == EPERM)
        kind = ErrorCode::NoAccess;
    else if (gone(code))
        kind = ErrorCode::Removed;
    return Error(kind, code, QStringLiteral("failed to open the device"));
}

} // namespace korvex
