// The readers of a release's untrusted text: manifest.json (with its check
// for keys given twice), minisign's signature and public key files, the site
// policy, and the archive that holds them. None may crash or read out of
// bounds; what one accepts must hold together.
//
// Input: the first byte picks the reader (modulo 5), the rest is its text.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QJsonDocument>

#include "fuzz/fuzz_check.h"
#include "release/manifest.h"
#include "release/minisign.h"
#include "release/release_file.h"
#include "release/trust.h"

using korvex::ErrorCode;
using korvex::Result;
using namespace korvex::release;

namespace {

// The duplicate-key check never fires on JSON that the JSON writer made
// (which cannot hold a key twice), and agrees with the manifest reader.
void checkCanonical(const QByteArray &text)
{
    const korvex::Error e = findDuplicateKey(text);
    FUZZ_CHECK(e.ok() || e.code() == ErrorCode::ManifestDuplicateKey);
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (doc.isNull())
        return;
    FUZZ_CHECK(findDuplicateKey(doc.toJson(QJsonDocument::Compact)).ok());
    FUZZ_CHECK(findDuplicateKey(doc.toJson(QJsonDocument::Indented)).ok());
    if (!e.ok() && doc.isObject())
        FUZZ_CHECK(parseManifest(text).error.code() == ErrorCode::ManifestDuplicateKey);
}

// An accepted manifest writes out and reads back as itself.
void checkManifest(const QByteArray &text)
{
    checkCanonical(text);
    const Result<Manifest> m = parseManifest(text);
    if (!m.ok()) {
        FUZZ_CHECK(m.error.code() == ErrorCode::ManifestNotJson
                   || m.error.code() == ErrorCode::ManifestDuplicateKey
                   || m.error.code() == ErrorCode::ManifestMissingField
                   || m.error.code() == ErrorCode::ManifestBadField
                   || m.error.code() == ErrorCode::ManifestUnknownFormat);
        return;
    }
    FUZZ_CHECK(!m.value.parts.empty() && m.value.parts.size() <= 2);
    FUZZ_CHECK(m.value.parts.front().part == kPart1Name || m.value.parts.size() == 1);
    for (const ManifestPart &p : m.value.parts) {
        FUZZ_CHECK(isPlainFileName(p.file));
        FUZZ_CHECK(p.size > 0 && p.size <= kMaxPartBytes);
    }
    const Result<Manifest> back = parseManifest(manifestJson(m.value));
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back.value.version == m.value.version);
    FUZZ_CHECK(back.value.productIds == m.value.productIds);
    FUZZ_CHECK(back.value.notes == m.value.notes);
    FUZZ_CHECK(back.value.parts.size() == m.value.parts.size());
    FUZZ_CHECK(manifestJson(back.value) == manifestJson(m.value));
}

// An accepted signature has its fixed sizes, and a key that merely carries
// its key id does not make it verify.
void checkSignatureText(const QByteArray &text)
{
    const Result<MinisignSignature> s = parseSignature(text);
    if (!s.ok()) {
        FUZZ_CHECK(s.error.code() == ErrorCode::SignatureMalformed
                   || s.error.code() == ErrorCode::SignatureNotPrehashed);
        return;
    }
    FUZZ_CHECK(s.value.algorithm == SignatureAlgorithm::Ed25519Hashed);
    FUZZ_CHECK(s.value.keyId.size() == kKeyIdBytes);
    FUZZ_CHECK(s.value.signature.size() == kSignatureBytes);
    FUZZ_CHECK(s.value.globalSignature.size() == kSignatureBytes);
    FUZZ_CHECK(keyIdText(s.value.keyId).size() <= 2 * kKeyIdBytes);
    PublicKey other;
    other.keyId = s.value.keyId;
    other.key = QByteArray(kPublicKeyBytes, '\x01');
    FUZZ_CHECK(verifySignature(s.value, other, text).code() == ErrorCode::SignatureInvalid);
}

void checkPublicKey(const QByteArray &text)
{
    const Result<PublicKey> k = parsePublicKey(text);
    if (!k.ok()) {
        FUZZ_CHECK(k.error.code() == ErrorCode::KeyMalformed);
        return;
    }
    FUZZ_CHECK(k.value.keyId.size() == kKeyIdBytes);
    FUZZ_CHECK(k.value.key.size() == kPublicKeyBytes);
}

// A policy is taken whole or refused with its line; what it takes is in the
// forms the rules compare.
void checkPolicy(const QByteArray &text)
{
    const Result<Policy> p = parsePolicy(text);
    if (!p.ok()) {
        FUZZ_CHECK(p.error.code() == ErrorCode::PolicyMalformed
                   || p.error.code() == ErrorCode::PolicyUnknownSetting
                   || p.error.code() == ErrorCode::PolicyBadValue
                   || p.error.code() == ErrorCode::PolicyRepeatedSetting);
        FUZZ_CHECK(p.error.what().startsWith(QStringLiteral("line ")));
        return;
    }
    if (!p.value.minVersion.isEmpty()) {
        FUZZ_CHECK(isOrderedVersion(p.value.minVersion));
        FUZZ_CHECK(compareVersions(p.value.minVersion, p.value.minVersion) == 0);
        FUZZ_CHECK(compareVersions(p.value.minVersion + QStringLiteral(".1"), p.value.minVersion)
                   > 0);
        FUZZ_CHECK(compareVersions(p.value.minVersion + QStringLiteral(".0"), p.value.minVersion)
                   == 0);
    }
    for (const QString &id : p.value.revokedKeys) {
        FUZZ_CHECK(!id.isEmpty() && id.size() <= 2 * kKeyIdBytes);
        FUZZ_CHECK(id == id.toUpper() && (id == QStringLiteral("0") || !id.startsWith('0')));
    }
}

// The archive under small limits: whatever opens holds parts as its manifest says.
void checkRelease(const QByteArray &bytes)
{
    ReadLimits limits;
    limits.maxPartBytes = 64 * 1024;
    limits.maxManifestBytes = 16 * 1024;
    limits.maxTotalBytes = 160 * 1024;
    const Result<OpenedRelease> r = openRelease(bytes, limits);
    if (!r.ok()) {
        FUZZ_CHECK(r.value.parts.empty());
        return;
    }
    FUZZ_CHECK(r.value.parts.size() == r.value.manifest.parts.size());
    for (size_t i = 0; i < r.value.parts.size(); ++i) {
        FUZZ_CHECK(r.value.parts[i].bytes.size() == r.value.manifest.parts[i].size);
        FUZZ_CHECK(sha256Hex(r.value.parts[i].bytes) == r.value.manifest.parts[i].sha256);
    }
    const SignatureCheck check = checkSignature(r.value, KeyRing());
    FUZZ_CHECK(check.state == SignatureState::Unsigned
               || check.state == SignatureState::UnknownKey);
    FUZZ_CHECK(!acceptForRun(check, true).ok());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray text(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (data[0] % 5) {
    case 0:
        checkManifest(text);
        break;
    case 1:
        checkSignatureText(text);
        break;
    case 2:
        checkPublicKey(text);
        break;
    case 3:
        checkPolicy(text);
        break;
    default:
        checkRelease(text);
        break;
    }
    return 0;
}
