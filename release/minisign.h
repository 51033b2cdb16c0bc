// minisign's public key and signature files, read and checked with libsodium.
//
// A public key file is two lines: "untrusted comment: ..." and the base64 of
// 42 bytes: the algorithm "Ed", an 8-byte key id and a 32-byte Ed25519 key.
// A signature file is four lines:
//   untrusted comment: <free text, not covered by any signature>
//   base64 of 74 bytes: the algorithm ("Ed": the message itself is signed;
//     "ED": its BLAKE2b-512 hash is), the signer's 8-byte key id, 64 bytes of
//     Ed25519 signature
//   trusted comment: <text>
//   base64 of 64 bytes: the global signature, Ed25519 over the 64 signature
//     bytes followed by the trusted comment's text
// The key id is shown as minisign shows it: its 8 bytes read as a
// little-endian number, in upper-case hex without leading zeros.
#pragma once

#include <QByteArray>
#include <QString>

#include "device/error.h"

namespace korvex::release {

constexpr int kKeyIdBytes = 8;
constexpr int kPublicKeyBytes = 32;
constexpr int kSignatureBytes = 64;
// Longer key or signature texts are refused unread.
constexpr qsizetype kMaxMinisignTextBytes = qsizetype(8) * 1024;

struct PublicKey {
    QByteArray keyId; // kKeyIdBytes, as stored
    QByteArray key;   // kPublicKeyBytes
};

enum class SignatureAlgorithm {
    Ed25519,       // "Ed": over the message
    Ed25519Hashed, // "ED": over the message's BLAKE2b-512 hash
};

struct MinisignSignature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Ed25519Hashed;
    QByteArray keyId;           // kKeyIdBytes
    QByteArray signature;       // kSignatureBytes
    QByteArray trustedComment;  // the text after "trusted comment: "
    QByteArray globalSignature; // kSignatureBytes
};

// "AFD4880F8D22DF50"; "149EAB8FFD61AA8" for 0149EAB8FFD61AA8
QString keyIdText(const QByteArray &keyId);

// KeyMalformed, what() saying what is wrong.
Result<PublicKey> parsePublicKey(const QByteArray &text);
// SignatureMalformed, what() saying what is wrong; SignatureNotPrehashed
// (what() the key id) for the legacy "Ed" form: only "ED" is taken.
Result<MinisignSignature> parseSignature(const QByteArray &text);

// None, SignatureInvalid (the message is not what was signed) or
// TrustedCommentInvalid (the trusted comment was changed); what() is the key
// id. The key must be the one the signature names.
Error verifySignature(const MinisignSignature &signature, const PublicKey &key,
                      const QByteArray &message);

} // namespace korvex::release
