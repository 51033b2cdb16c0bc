// korvex-flash's side of release files: release create and release show, a
// release as the FILE of download and verify, and the site's rule on loose
// files (--require-signed, /etc/korvex/policy). The checks themselves are the
// release library's; this words them.
#pragma once

#include <cstdio>

#include <QString>

#include "flash/cli_options.h"
#include "flash/file_plan.h"
#include "service/core/exit_status.h"

namespace korvex::flash {

// A FILE ending .korvex is a release.
bool isReleaseFile(const QString &path);

// Whether loose files may be sent: ok (an empty plan), or the refusal: the
// policy unsafe, unreadable or malformed (the release library's code) or only
// signed releases allowed (ReleaseRequired).
Result<FilePlan> releaseGate(const Options &options);

// download / verify RELEASE.korvex: the release read, checked against the
// trusted keys and by the site's rule (release::acceptRelease), and its parts
// pinned in memory; or the refusal
// (the release library's code when it refused it; FileUnrecognised for a part
// of the wrong kind; FileError when a part cannot be held in memory).
Result<FilePlan> planRelease(const Options &options);

// release create, release show: what the command came to (its refusal, if
// any; a release that show finds withdrawn here counts as refused).
RunVerdict runReleaseCommand(const Options &options, FILE *out, FILE *err);

} // namespace korvex::flash
