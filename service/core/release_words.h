// The release library's errors as sentences for a person: the one wording
// that korvex-flash and the station window share.
#pragma once

#include <QString>

#include "release/release_error.h"

namespace korvex {

// What is wrong, without the file's name: "does not match its signature by key ...".
QString describeReleaseError(release::ErrorCode code, const QString &context);
// "FILE: what is wrong".
QString releaseErrorText(const release::Error &error, const QString &file);

} // namespace korvex
