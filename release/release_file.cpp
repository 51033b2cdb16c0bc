/*
 * Opens, judges and builds release archives in memory. openRelease reads the entries, matches the
 * parts against the manifest and parses a signature without verifying it; checkSignature verifies
 * it with a key ring, and acceptRelease applies the policy to both results, so a caller needs all
 * three in that order. For writing, manifestFor describes the parts and proves that the manifest
 * reads back, and writeRelease packs them once a given signature matches the manifest bytes it is
 * about to store.
 */
#include "release/release_file.h"

#include <algorithm>

#include <QCryptographicHash>

namespace korvex::release {

namespace {

constexpr qint64 kArchiveOverheadBytes = 1 << 20; // tar headers and gzip framing, generously

// The pointer leads into entries and holds only while that vector is unchanged; it is null when no
// entry has the name.
const ArchiveEntry *findEntry(const std::vector<ArchiveEntry> &entries, const QString &name)
{
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&name](const ArchiveEntry &e) { return e.name == name; });
    return it == entries.end() ? nullptr : &*it;
}

bool namedByManifest(const Manifest &m, const QString &name)
{
    return std::any_of(m.parts.begin(), m.parts.end(),
                       [&name](const ManifestPart &p) { return p.file == name; });
}

// Every entry is the manifest, the signature or a part the manifest names,
// and every part is there, of the size and hash the manifest gives.
Error takeParts(const std::vector<ArchiveEntry> &entries, OpenedRelease &r)
{
    for (const ArchiveEntry &e : entries) {
        if (e.name != kManifestEntry && e.name != kSignatureEntry
            && !namedByManifest(r.manifest, e.name))
            return Error(ErrorCode::UnexpectedEntry, 0, e.name);
    }
    for (const ManifestPart &p : r.manifest.parts) {
        const ArchiveEntry *e = findEntry(entries, p.file);
        if (e == nullptr)
            return Error(ErrorCode::ReleasePartMissing, 0, p.file);
        // The size is compared first, so a part of the wrong length is refused without hashing it.
        if (e->bytes.size() != p.size)
            return Error(ErrorCode::ReleasePartSizeMismatch, 0, p.file);
        const QString sha = sha256Hex(e->bytes);
        if (sha != p.sha256)
            return Error(ErrorCode::ReleasePartHashMismatch, 0, p.file);
        // Parts end up in manifest order, whatever their order in the archive. An error later in
        // the loop leaves r partly filled, and openRelease then drops it.
        r.parts.push_back(ReleasePart{p.part, p.file, e->bytes, sha});
    }
    return {};
}

bool isReservedName(const QString &name)
{
    return name == kManifestEntry || name == kSignatureEntry;
}

} // namespace

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

Result<OpenedRelease> openRelease(const QByteArray &file, const ReadLimits &limits)
{
    using R = Result<OpenedRelease>;
    const Result<std::vector<ArchiveEntry>> entries = readArchive(file, limits);
    if (!entries.ok())
        return entries.error;
    const ArchiveEntry *manifest = findEntry(entries.value, kManifestEntry);
    if (manifest == nullptr)
        return Error(ErrorCode::ManifestMissing);
    Result<Manifest> parsed = parseManifest(manifest->bytes);
    if (!parsed.ok())
        return parsed.error;
    R r;
    r.value.fileSha256 = sha256Hex(file);
    r.value.fileBytes = file.size();
    r.value.manifest = std::move(parsed.value);
    // The signature covers these exact bytes. Writing the parsed manifest out again would lose
    // unknown fields and could change the layout, and a good signature would then fail.
    r.value.manifestBytes = manifest->bytes;
    if (Error e = takeParts(entries.value, r.value); !e.ok())
        return e;
    // A missing signature entry is no error here: signature stays unset and acceptRelease decides.
    // A malformed one does refuse the release.
    if (const ArchiveEntry *sig = findEntry(entries.value, kSignatureEntry); sig != nullptr) {
        const Result<MinisignSignature> s = parseSignature(sig->bytes);
        if (!s.ok())
            return s.error;
        r.value.signature = s.value;
    }
    return r;
}

Result<OpenedRelease> openReleaseFile(const QString &path, const ReadLimits &limits)
{
    // The packed file may exceed the unpacked limit by 1 MiB, which leaves room for headers and
    // framing when the data does not compress.
    const Result<QByteArray> bytes = readSmallFile(path,
                                                   limits.maxTotalBytes + kArchiveOverheadBytes);
    if (!bytes.ok())
        return bytes.error;
    return openRelease(bytes.value, limits);
}

QString keyFingerprint(const PublicKey &key)
{
    // These are the 42 bytes that the key line of a public key file decodes to, so the file's
    // comment line has no effect on the fingerprint.
    return sha256Hex(QByteArrayLiteral("Ed") + key.keyId + key.key);
}

SignatureCheck checkSignature(const OpenedRelease &release, const KeyRing &keys)
{
    SignatureCheck check;
    if (!release.signature)
        return check;
    const MinisignSignature &sig = *release.signature;
    check.keyId = keyIdText(sig.keyId);
    const TrustedKey *key = keys.find(sig.keyId);
    if (key == nullptr) {
        check.state = SignatureState::UnknownKey;
        check.error = Error(ErrorCode::UnknownKey, 0, check.keyId);
        return check;
    }
    check.keySource = key->source;
    check.keyFingerprint = keyFingerprint(key->key);
    check.error = verifySignature(sig, key->key, release.manifestBytes);
    check.state = check.error.ok() ? SignatureState::Trusted : SignatureState::Invalid;
    // The comment is passed on only once its global signature held.
    if (check.state == SignatureState::Trusted)
        check.trustedComment = sig.trustedComment;
    return check;
}

Error acceptForRun(const SignatureCheck &check, bool requireSigned)
{
    if (check.state == SignatureState::Unsigned)
        return requireSigned ? Error(ErrorCode::ReleaseUnsigned) : Error();
    // UnknownKey and Invalid carry an error from checkSignature, so they are refused even when no
    // signature is required; Trusted carries none.
    return check.error;
}

Error acceptRelease(const OpenedRelease &release, const SignatureCheck &check, const Policy &policy,
                    bool requireSigned)
{
    // Revocation comes first, so a revoked key is reported as such even if it is also unknown or
    // the signature is bad. The id is compared as keyIdText writes it, without leading zeros.
    if (release.signature && policy.revokedKeys.contains(check.keyId))
        return Error(ErrorCode::RevokedKey, 0, check.keyId);
    if (Error e = acceptForRun(check, requireSigned || policy.requireSigned); !e.ok())
        return e;
    if (policy.minVersion.isEmpty())
        return {};
    const QString &version = release.manifest.version;
    if (!isOrderedVersion(version))
        return Error(ErrorCode::ReleaseVersionUnordered, 0, version);
    // An equal version passes. With a minVersion of 1.5.0, release 1.4.2 is refused with the text
    // "1.4.2 1.5.0".
    if (compareVersions(version, policy.minVersion) < 0)
        return Error(ErrorCode::ReleaseTooOld, 0, version + QLatin1Char(' ') + policy.minVersion);
    return {};
}

Result<Manifest> manifestFor(const QString &version, const QStringList &productIds,
                             const std::vector<PartInput> &parts, const QString &notes)
{
    using R = Result<Manifest>;
    R r;
    r.value.version = version;
    r.value.productIds = productIds;
    r.value.notes = notes;
    for (const PartInput &p : parts) {
        if (p.bytes.size() > kMaxPartBytes)
            return Error(ErrorCode::EntryTooLarge, 0, p.file);
        if (isReservedName(p.file))
            return Error(ErrorCode::ManifestBadField, 0, p.file);
        r.value.parts.push_back(ManifestPart{p.part, p.file, p.bytes.size(), sha256Hex(p.bytes)});
    }
    // As text, "part1" sorts before "part2", the order a manifest keeps whatever order the caller
    // gave.
    std::sort(r.value.parts.begin(), r.value.parts.end(),
              [](const ManifestPart &a, const ManifestPart &b) { return a.part < b.part; });
    // What is written must read back: the reader's checks are the one rule book.
    const Result<Manifest> back = parseManifest(manifestJson(r.value));
    if (!back.ok())
        return back.error;
    return r;
}

Result<QByteArray> writeRelease(const Manifest &manifest, const std::vector<PartInput> &parts,
                                const QByteArray &signatureText, const KeyRing &keys)
{
    std::vector<ArchiveEntry> entries{{kManifestEntry, manifestJson(manifest)}};
    if (!signatureText.isEmpty()) {
        const Result<MinisignSignature> sig = parseSignature(signatureText);
        if (!sig.ok())
            return sig.error;
        const TrustedKey *key = keys.find(sig.value.keyId);
        if (key == nullptr)
            return Error(ErrorCode::UnknownKey, 0, keyIdText(sig.value.keyId));
        // The same manifest gives the same JSON bytes, so a signature made over earlier
        // manifestJson output still matches here, while a changed field makes it fail.
        if (Error e = verifySignature(sig.value, key->key, entries.front().bytes); !e.ok())
            return e;
        entries.push_back({kSignatureEntry, signatureText});
    }
    for (const ManifestPart &m : manifest.parts) {
        const auto it = std::find_if(parts.begin(), parts.end(),
                                     [&m](const PartInput &p) { return p.file == m.file; });
        // A part that is absent and one whose bytes differ from the manifest's hash give the same
        // error. Inputs the manifest does not name are left out without an error.
        if (it == parts.end() || sha256Hex(it->bytes) != m.sha256)
            return Error(ErrorCode::ReleasePartMissing, 0, m.file);
        entries.push_back({m.file, it->bytes});
    }
    return writeArchive(entries);
}

} // namespace korvex::release
