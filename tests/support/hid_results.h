// What a HID handle's read or write gave, as one number that a test compares:
// the byte count, or minus the errno when it failed (a failure always has one).
#pragma once

#include "device/error.h"

namespace korvex::test {

inline int bytesOrErrno(const Result<size_t> &r)
{
    return r.ok() ? int(r.value) : -r.error.systemError();
}

} // namespace korvex::test
