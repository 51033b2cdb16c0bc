// A release's parts as the images of a run: what a front end puts in
// StationRequest::images once the release library has opened a release and
// accepted it (acceptForRun).
#pragma once

#include "release/release_file.h"
#include "station/station_events.h"

namespace korvex::station {

// Each part in sending order, named "<release file>:<entry>"; the release's
// version and file SHA-256; the signing key's id, fingerprint and trusted
// comment when a trusted key signed it; the products it is for.
inline PinnedImages pinnedImagesOf(const release::OpenedRelease &opened,
                                   const release::SignatureCheck &check, const QString &path)
{
    PinnedImages images;
    for (const release::ReleasePart &p : opened.parts)
        images.parts.push_back(PinnedPart{p.part == release::kPart1Name ? Part::Part1 : Part::Part2,
                                          path + QLatin1Char(':') + p.file, p.bytes, p.sha256});
    images.releaseVersion = opened.manifest.version;
    images.releaseSha256 = opened.fileSha256;
    if (check.state == release::SignatureState::Trusted) {
        images.signingKeyId = check.keyId;
        images.signingKeyFingerprint = check.keyFingerprint;
        images.trustedComment = QString::fromUtf8(check.trustedComment);
    }
    for (const QString &id : opened.manifest.productIds)
        images.productIds.push_back(uint16_t(id.toUInt(nullptr, 16)));
    return images;
}

} // namespace korvex::station
