// The release a station sends: one or two files, read, recognised and hashed
// once, then pinned in memory for the whole run. One chosen file brings its
// partner (same name, the other extension in any case: fw-1.4.img with
// fw-1.4.bit, BOARD.IMG with BOARD.BIT; see station/image_files.h).
// A chosen .korvex file is a release: opened in memory, its signature checked
// against the trusted keys and the site's policy, and its parts pinned.
#pragma once

#include <QStringList>

#include "device/error.h"
#include "release/trust.h"
#include "station/station_events.h"

namespace korvex::stationui {

constexpr qint64 kMaxPartBytes = 64ll << 20; // a larger file is not a Korvex image

// Where the trusted keys and the site's policy are (tests point them elsewhere),
// and the key files given on the command line (--trust).
struct TrustPaths {
    QString keysDir = release::kTrustedKeysDir;
    QString policyFile = release::kPolicyFile;
    QStringList extraKeys;
    uint owner = release::kTrustOwner; // who must own the trust files (root)
};

// The site's policy as the window applies it: a policy that cannot be read or
// is malformed counts as requiring signed releases, and error says why.
struct SitePolicy {
    bool requireSigned = false;
    Error error; // ok when the policy was read
};
SitePolicy readSitePolicy(const TrustPaths &trust);

struct StationRelease {
    station::PinnedImages images;
    QString releaseFile;    // the .korvex file, absolute; empty for loose files
    QString manifestSha256; // of the release's manifest.json; empty for loose files
    QString note;           // a remark: the partner that is not there
};

// Reads the chosen files (one or two loose files, or one .korvex release).
// signedOnly (the window's switch) or the site's policy: only a release signed
// by a trusted key is taken. The error names the file and what is wrong
// ("PATH: failed to open: No such file or directory"); nothing is pinned then.
Result<StationRelease> loadRelease(const QStringList &chosen, const TrustPaths &trust = {},
                                   bool signedOnly = false);

// A name ending .korvex (any case) is a release file.
bool isReleaseFileName(const QString &path);

// A slot-names file (station::parseSlotNames: one "PORT NAME" per line,
// "1-2.3 A1", '#' starts a comment). The error (SlotNames) says which line is
// wrong and why.
Result<station::SlotNames> parseSlotNames(const QByteArray &text);

// "12.3 MiB", "512 KiB", "900 B"
QString sizeText(qint64 bytes);
// The first 12 hex digits, as shown on screen; the whole hash is in the tooltip.
QString shortHash(const QString &sha256);

} // namespace korvex::stationui
