/*
 * Turns minisign key and signature texts into byte fields and checks a message against them. Both
 * parsers split the text into lines, decode a base64 line at one exact length and then cut it at
 * fixed offsets, so the length check must come before the cuts. verifySignature takes the two
 * parsed results and checks two signatures in turn: the one over the message, then the one over
 * that signature and the trusted comment.
 */
#include "release/minisign.h"

#include <sodium.h>

#include <algorithm>

#include <QList>

namespace korvex::release {

namespace {

// The decoded line starts with this tag and the key id: 2 + 8 + 32 = 42 bytes for a key, 2 + 8 +
// 64 = 74 for a signature.
constexpr int kAlgorithmBytes = 2;
constexpr int kHashBytes = 64; // BLAKE2b-512
const QByteArray kUntrustedPrefix = QByteArrayLiteral("untrusted comment: ");
const QByteArray kTrustedPrefix = QByteArrayLiteral("trusted comment: ");

bool sodiumReady()
{
    // sodium_init returns 0 the first time, 1 when already done and -1 on failure. The static
    // keeps one outcome for the whole process, so a failure is not tried again.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The lines of a text: "\n" or "\r\n" ends a line; empty lines at the end
// (a final newline) are dropped.
QList<QByteArray> linesOf(const QByteArray &text)
{
    // An empty text splits into one empty line, which the last loop drops, so the result is an
    // empty list. Empty lines in the middle stay and count.
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Strict base64: the standard alphabet with padding, nothing else.
bool decodeBase64(const QByteArray &text, qsizetype expectedBytes, QByteArray &out)
{
    const auto decoded = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the bytes again must give the same text, so each value has one accepted spelling:
    // "QUI=" passes, while "QUJ=", with a spare bit set, does not. out is left alone on failure.
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok
        || decoded.decoded.size() != expectedBytes || decoded.decoded.toBase64() != text)
        return false;
    out = decoded.decoded;
    return true;
}

bool ed25519Verify(const QByteArray &signature, const QByteArray &message, const QByteArray &key)
{
    // libsodium takes the key and signature as bare pointers and reads 32 and 64 bytes, so the
    // caller must check both sizes first.
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.data()),
                                       reinterpret_cast<const unsigned char *>(message.data()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char *>(key.data()))
           == 0;
}

QByteArray blake2b512(const QByteArray &message)
{
    QByteArray hash(kHashBytes, '\0');
    // The null key of length 0 asks for the plain, unkeyed hash.
    crypto_generichash(reinterpret_cast<unsigned char *>(hash.data()), size_t(hash.size()),
                       reinterpret_cast<const unsigned char *>(message.data()),
                       static_cast<unsigned long long>(message.size()), nullptr, 0);
    return hash;
}

} // namespace

QString keyIdText(const QByteArray &keyId)
{
    // Stored bytes A8 1A D6 FF B8 EA 49 01 reverse to 0149EAB8FFD61AA8 and are shown as
    // 149EAB8FFD61AA8. An id of zeros keeps one digit, "0".
    QByteArray reversed = keyId;
    std::reverse(reversed.begin(), reversed.end());
    QString hex = QString::fromLatin1(reversed.toHex().toUpper());
    // As minisign prints it: a number, without leading zeros.
    while (hex.size() > 1 && hex.startsWith(QLatin1Char('0')))
        hex.remove(0, 1);
    return hex;
}

Result<PublicKey> parsePublicKey(const QByteArray &text)
{
    using R = Result<PublicKey>;
    if (text.size() > kMaxMinisignTextBytes)
        return Error(ErrorCode::KeyMalformed, 0, QStringLiteral("longer than a key file"));
    const QList<QByteArray> lines = linesOf(text);
    if (lines.size() != 2 || !lines[0].startsWith(kUntrustedPrefix))
        return Error(ErrorCode::KeyMalformed, 0,
                     QStringLiteral("not a comment line and a key line"));
    QByteArray raw;
    if (!decodeBase64(lines[1], kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes, raw))
        return Error(ErrorCode::KeyMalformed, 0, QStringLiteral("the key line is not 42 bytes"));
    if (raw.left(kAlgorithmBytes) != QByteArrayLiteral("Ed"))
        return Error(ErrorCode::KeyMalformed, 0, QStringLiteral("not an Ed25519 key"));
    R r;
    r.value.keyId = raw.mid(kAlgorithmBytes, kKeyIdBytes);
    r.value.key = raw.mid(kAlgorithmBytes + kKeyIdBytes);
    return r;
}

Result<MinisignSignature> parseSignature(const QByteArray &text)
{
    using R = Result<MinisignSignature>;
    if (text.size() > kMaxMinisignTextBytes)
        return Error(ErrorCode::SignatureMalformed, 0, QStringLiteral("longer than a signature"));
    const QList<QByteArray> lines = linesOf(text);
    if (lines.size() != 4 || !lines[0].startsWith(kUntrustedPrefix)
        || !lines[2].startsWith(kTrustedPrefix))
        return Error(ErrorCode::SignatureMalformed, 0,
                     QStringLiteral("not the four lines of a signature"));
    QByteArray raw;
    if (!decodeBase64(lines[1], kAlgorithmBytes + kKeyIdBytes + kSignatureBytes, raw))
        return Error(ErrorCode::SignatureMalformed, 0,
                     QStringLiteral("the signature line is not 74 bytes"));
    R r;
    const QByteArray algorithm = raw.left(kAlgorithmBytes);
    if (algorithm == QByteArrayLiteral("ED"))
        r.value.algorithm = SignatureAlgorithm::Ed25519Hashed;
    else if (algorithm == QByteArrayLiteral("Ed"))
        // The legacy form, over the whole message: minisign writes it only
        // when asked; one form of signature for every release.
        return Error(ErrorCode::SignatureNotPrehashed, 0,
                     keyIdText(raw.mid(kAlgorithmBytes, kKeyIdBytes)));
    else
        return Error(ErrorCode::SignatureMalformed, 0, QStringLiteral("unknown algorithm"));
    r.value.keyId = raw.mid(kAlgorithmBytes, kKeyIdBytes);
    r.value.signature = raw.mid(kAlgorithmBytes + kKeyIdBytes);
    // A "\r" at the end of the line is already gone here; the global signature is checked over the
    // bytes that remain.
    r.value.trustedComment = lines[2].mid(kTrustedPrefix.size());
    if (!decodeBase64(lines[3], kSignatureBytes, r.value.globalSignature))
        return Error(ErrorCode::SignatureMalformed, 0,
                     QStringLiteral("the global signature line is not 64 bytes"));
    return r;
}

Error verifySignature(const MinisignSignature &signature, const PublicKey &key,
                      const QByteArray &message)
{
    const QString id = keyIdText(signature.keyId);
    // Sizes are checked again because the structs can be filled without the parsers, and libsodium
    // would read past the end of a short array.
    if (!sodiumReady() || signature.keyId != key.keyId || key.key.size() != kPublicKeyBytes
        || signature.signature.size() != kSignatureBytes
        || signature.globalSignature.size() != kSignatureBytes)
        return Error(ErrorCode::SignatureInvalid, 0, id);
    const QByteArray signedBytes = signature.algorithm == SignatureAlgorithm::Ed25519Hashed
                                       ? blake2b512(message)
                                       : message;
    if (!ed25519Verify(signature.signature, signedBytes, key.key))
        return Error(ErrorCode::SignatureInvalid, 0, id);
    // Reached only when the message signature held, so this error puts the fault in the trusted
    // comment or the global signature.
    if (!ed25519Verify(signature.globalSignature, signature.signature + signature.trustedComment,
                       key.key))
        return Error(ErrorCode::TrustedCommentInvalid, 0, id);
    return {};
}

} // namespace korvex::release
