// A release file (board-1.4.2.korvex): one archive holding manifest.json, the
// parts it names and, once signed, manifest.json.minisig (minisign's detached
// signature of manifest.json). Opened entirely in memory: the parts read here
// are the bytes that are sent.
//
// Opening checks the structure and every part against the manifest; whether
// the signature is good and by whom is a separate step against a key ring,
// and whether a run may use the release a third (acceptForRun).
#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "release/archive.h"
#include "release/manifest.h"
#include "release/minisign.h"
#include "device/error.h"
#include "release/trust.h"

namespace korvex::release {

struct ReleasePart {
    QString part; // kPart1Name or kPart2Name
    QString file; // its entry name
    QByteArray bytes;
    QString sha256; // lower-case hex of bytes
};

struct OpenedRelease {
    QString fileSha256; // of the whole release file
    qint64 fileBytes = 0;
    Manifest manifest;
    QByteArray manifestBytes;
    std::vector<ReleasePart> parts; // in sending order, each as the manifest says
    std::optional<MinisignSignature> signature;
};

// Opens a release held in memory: the archive errors, ManifestMissing, the
// manifest's errors, UnexpectedEntry, ReleasePartMissing,
// ReleasePartSizeMismatch, ReleasePartHashMismatch, SignatureMalformed; the
// detail (an entry name, a field) is the error's what().
Result<OpenedRelease> openRelease(const QByteArray &file, const ReadLimits &limits = {});
// Reads the file once (ReleaseUnreadable, ReleaseTooLarge) and opens those bytes.
Result<OpenedRelease> openReleaseFile(const QString &path, const ReadLimits &limits = {});

enum class SignatureState {
    Unsigned,   // no signature in the release
    Trusted,    // signed by a trusted key, manifest and trusted comment intact
    UnknownKey, // signed by a key that is not trusted here
    Invalid,    // signed by a trusted key, but the manifest or trusted comment changed
};

// A key's fingerprint: the lower-case hex SHA-256 of its 42 bytes as the
// public key file holds them (base64 on its second line): the algorithm "Ed",
// the 8-byte key id and the 32-byte Ed25519 key. Two keys of one id differ
// in it. By hand: sed -n 2p KEY.pub | base64 -d | sha256sum
QString keyFingerprint(const PublicKey &key);

struct SignatureCheck {
    SignatureState state = SignatureState::Unsigned;
    QString keyId;             // "AFD4880F8D22DF50"; empty when unsigned
    QString keySource;         // Trusted: the key file
    QString keyFingerprint;    // Trusted and Invalid: keyFingerprint of the trusted key
    QByteArray trustedComment; // as the signature holds it (Trusted only: vouched for)
    Error error;               // Invalid: SignatureInvalid or TrustedCommentInvalid
};

SignatureCheck checkSignature(const OpenedRelease &release, const KeyRing &keys);

// Whether a run may send this release: a signature that is present must be
// good and by a trusted key (UnknownKey, SignatureInvalid,
// TrustedCommentInvalid); with requireSigned an unsigned release is refused
// too (ReleaseUnsigned).
Error acceptForRun(const SignatureCheck &check, bool requireSigned);

// The site's one rule for sending a release, the same in every front end: a
// release signed by a revoked key (RevokedKey, what() the key id), then
// acceptForRun with requireSigned or the policy's require-signed, then, with
// a min-version, a release version that cannot be ordered
// (ReleaseVersionUnordered, what() the version) or is older
// (ReleaseTooOld, what() "VERSION MINIMUM").
Error acceptRelease(const OpenedRelease &release, const SignatureCheck &check, const Policy &policy,
                    bool requireSigned);

// What release create packs: one or both parts, each with its entry name.
struct PartInput {
    QString part; // kPart1Name or kPart2Name
    QString file; // entry name: a plain file name
    QByteArray bytes;
};

// The manifest of these parts (ManifestBadField for a bad version, product,
// name or size; parts are put in sending order).
Result<Manifest> manifestFor(const QString &version, const QStringList &productIds,
                             const std::vector<PartInput> &parts, const QString &notes);
// The release file's bytes. A signature, when given, must be minisign's
// signature of exactly manifestJson(manifest) by a key of keys.
Result<QByteArray> writeRelease(const Manifest &manifest, const std::vector<PartInput> &parts,
                                const QByteArray &signatureText, const KeyRing &keys);

QString sha256Hex(const QByteArray &bytes);

} // namespace korvex::release
