// The release library's errors as sentences for a person: the one wording
// that korvex-flash and the station window share.
#pragma once

#include <QString>

#include "device/error.h"

namespace korvex {

// What is wrong with a release (a key, the policy), without the file's name:
// "does not match its signature by key ...". The error is one of the release
// library's codes; its detail (its context and what()) is worded in.
QString describeReleaseError(const Error &error);
// "FILE: what is wrong".
QString releaseErrorText(const Error &error, const QString &file);

} // namespace korvex
