// Which signing keys a machine trusts, and the site's policy.
//
// Trusted keys are minisign public key files: every *.pub in
// /etc/korvex/trusted-keys.d/ and any file given on the command line.
// The policy file /etc/korvex/policy holds "name = value" lines; "#" starts
// a comment. Its one setting so far:
//   require-signed = yes   only releases signed by a trusted key are sent
// An unknown name or value makes the whole file malformed: a typo must not
// quietly weaken a site's policy.
#pragma once

#include <map>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "release/minisign.h"
#include "device/error.h"

namespace korvex::release {

const QString kTrustedKeysDir = QStringLiteral("/etc/korvex/trusted-keys.d");
const QString kPolicyFile = QStringLiteral("/etc/korvex/policy");

struct TrustedKey {
    PublicKey key;
    QString source; // the file it was read from
};

class KeyRing {
public:
    void add(const PublicKey &key, const QString &source);
    // nullptr when no trusted key has this id.
    const TrustedKey *find(const QByteArray &keyId) const;
    int size() const { return int(keys_.size()); }

private:
    std::map<QByteArray, TrustedKey> keys_;
};

// One key file: ReleaseUnreadable or KeyMalformed, prefixed with the file.
Result<PublicKey> readPublicKeyFile(const QString &path);
// Every *.pub of folder (a folder that does not exist holds none) and every
// file of extraFiles; the first file that cannot be read stops it.
Result<KeyRing> loadKeyRing(const QString &folder, const QStringList &extraFiles);

struct Policy {
    bool requireSigned = false;
};

// PolicyMalformed, what() "line N".
Result<Policy> parsePolicy(const QByteArray &text);
// A file that does not exist is the default policy; an unreadable one is an
// error (ReleaseUnreadable); either is prefixed with the file.
Result<Policy> loadPolicy(const QString &path);

// Reads a whole small file: ReleaseUnreadable (what() the reason), or
// ReleaseTooLarge when it is larger than maxBytes; prefixed with path.
Result<QByteArray> readSmallFile(const QString &path, qint64 maxBytes);

} // namespace korvex::release
