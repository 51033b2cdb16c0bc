// Which signing keys a machine trusts, and the site's policy.
//
// Trusted keys are minisign public key files: every *.pub in
// /etc/korvex/trusted-keys.d/ and any file given on the command line. A key
// is its whole public key: two files with one key id and different keys are
// refused, both (KeyIdConflict); the same key twice is one key. The folder,
// its keys and the policy are trust files (release/trust_files.h): owned by
// root and writable by no one else, or refused.
//
// The policy file /etc/korvex/policy holds "name = value" lines, each setting
// at most once; "#" starts a comment. The settings:
//   require-signed = yes|no        only releases signed by a trusted key are sent
//   trust-command-line = yes|no    no: keys given on the command line are refused
//   min-version = V                releases older than V are refused
//   revoked-keys = ID[,ID...]      releases signed by these key ids are refused
// Versions are ordered as dot-separated numbers compared one by one as
// numbers, a missing number counting as 0: 1.10 > 1.9, 1.4 = 1.4.0, 01.2 =
// 1.2. With a min-version, a release whose version is not of that form
// ("1.5-rc1") cannot be ordered and is refused. A key id is written as
// minisign shows it, 1 to 16 hex digits in either case.
// An unknown name or value, or a setting given twice, makes the whole file
// refused with its line: a typo must not quietly weaken a site's policy.
#pragma once

#include <map>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "release/minisign.h"
#include "release/trust_files.h"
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
    // KeyIdConflict when a key of this id with other key bytes is there
    // already: what() the id, prefixed with both files.
    Error add(const PublicKey &key, const QString &source);
    // nullptr when no trusted key has this id.
    const TrustedKey *find(const QByteArray &keyId) const;
    int size() const { return int(keys_.size()); }

private:
    std::map<QByteArray, TrustedKey> keys_;
};

// One key file (no trust-file check): ReleaseUnreadable, WrongFileType or
// KeyMalformed, prefixed with the file.
Result<PublicKey> readPublicKeyFile(const QString &path);
// Every *.pub of folder, a trust folder of owner (one that does not exist
// holds none), and every file of extraFiles; the first file that cannot be
// read or is unsafe stops it, and so does a key id conflict.
Result<KeyRing> loadKeyRing(const QString &folder, const QStringList &extraFiles,
                            uint owner = kTrustOwner);

struct Policy {
    bool requireSigned = false;
    bool trustCommandLine = true;
    QString minVersion;      // empty: none
    QStringList revokedKeys; // as keyIdText() writes them
};

// PolicyMalformed (what() "line N": not "name = value"),
// PolicyUnknownSetting, PolicyBadValue, PolicyRepeatedSetting (what()
// "line N: NAME").
Result<Policy> parsePolicy(const QByteArray &text);
// A trust file of owner: one that does not exist is the default policy (its
// folder still checked); an unsafe or unreadable one is an error; either is
// prefixed with the file.
Result<Policy> loadPolicy(const QString &path, uint owner = kTrustOwner);

// "1.4.2": numbers separated by single dots, as min-version orders them.
bool isOrderedVersion(const QString &version);
// Both ordered versions: < 0, 0 or > 0 as a is older than, the same as or
// newer than b.
int compareVersions(const QString &a, const QString &b);

// Where a run's trust comes from (tests point them elsewhere and pass their
// own uid as the owner).
struct TrustSources {
    QString keysDir = kTrustedKeysDir;
    QString policyFile = kPolicyFile;
    QStringList commandLineKeys; // --trust
    uint owner = kTrustOwner;
};

struct SiteTrust {
    Policy policy;
    KeyRing keys;
};

// The policy, then the keys: the errors of loadPolicy and loadKeyRing, or
// TrustCommandLineRefused (prefixed with the first such key file) when the
// policy sets trust-command-line = no and keys were given.
Result<SiteTrust> loadSiteTrust(const TrustSources &sources);

} // namespace korvex::release
