/*
 * Turns the site's policy text and minisign key files into the trust data a run works with, and
 * orders release versions. loadSiteTrust takes the policy first, because it decides whether
 * command-line keys may be used at all, and then gathers the folder's keys and the extra files
 * into one KeyRing. The policy and the folder's keys are read through readTrustFile with its owner
 * and mode checks, while extra files go through the plain readSmallFile. Parsing stops at the
 * first bad line or key, so a caller gets the error and not a half-filled policy or ring.
 */
#include "release/trust.h"

#include <algorithm>
#include <set>

#include <QList>
#include <QRegularExpression>

namespace korvex::release {

namespace {

constexpr qint64 kMaxPolicyBytes = qint64(64) * 1024;
constexpr qsizetype kMaxKeyIdDigits = 16;

// The match is exact and case-sensitive: "Yes" or an empty value is refused, and out then keeps
// its old value.
bool yesNo(const QByteArray &value, bool &out)
{
    if (value == "yes" || value == "true" || value == "1") {
        out = true;
        return true;
    }
    if (value == "no" || value == "false" || value == "0") {
        out = false;
        return true;
    }
    return false;
}

// A refusal of the file at path: its name is the context.
Error fileRefusal(ErrorCode code, const QString &path, const QString &what = {})
{
    Error e(code, 0, what);
    e.prefix(path).place.file = path;
    return e;
}

// "ID[,ID...]": each 1 to 16 hex digits, written as keyIdText() does.
bool keyIdList(const QByteArray &value, QStringList &out)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{1,%1}$").arg(kMaxKeyIdDigits));
    // An empty value still splits into one empty piece, so "revoked-keys =" and "A1,,B2" both fail
    // the pattern.
    const QList<QByteArray> ids = value.split(',');
    for (const QByteArray &raw : ids) {
        QString id = QString::fromLatin1(raw.trimmed()).toUpper();
        if (!hex.match(id).hasMatch())
            return false;
        // Ids are kept in the one form keyIdText() gives, so that they can be compared as text:
        // "00af" becomes "AF", and "0000" keeps one digit, "0".
        while (id.size() > 1 && id.startsWith(QLatin1Char('0')))
            id.remove(0, 1);
        out << id;
    }
    return true;
}

// One setting's value; false when it is not one the setting takes.
bool takeSetting(const QByteArray &name, const QByteArray &value, Policy &p)
{
    if (name == "require-signed")
        return yesNo(value, p.requireSigned);
    if (name == "trust-command-line")
        return yesNo(value, p.trustCommandLine);
    if (name == "min-version") {
        // Stored before it is checked, because parsePolicy drops the whole policy when this
        // returns false. An empty value fails the check, so it cannot pass for "no minimum".
        p.minVersion = QString::fromLatin1(value);
        return isOrderedVersion(p.minVersion);
    }
    // Reached for revoked-keys alone, because parsePolicy asks isSetting first. A new setting
    // needs a branch above as well as its name in isSetting, or its value would be read as key
    // ids.
    return keyIdList(value, p.revokedKeys);
}

bool isSetting(const QByteArray &name)
{
    return name == "require-signed" || name == "trust-command-line" || name == "min-version"
           || name == "revoked-keys";
}

// A number without its leading zeros ("007" is "7", "0" stays).
QString withoutLeadingZeros(QString digits)
{
    while (digits.size() > 1 && digits.startsWith(QLatin1Char('0')))
        digits.remove(0, 1);
    return digits;
}

} // namespace

Error KeyRing::add(const PublicKey &key, const QString &source)
{
    const auto it = keys_.find(key.keyId);
    if (it == keys_.end()) {
        keys_.emplace(key.keyId, TrustedKey{key, source});
        return {};
    }
    // The same key from a second file changes nothing; the entry keeps the source it was first
    // added with.
    if (it->second.key.key == key.key)
        return {};
    Error e(ErrorCode::KeyIdConflict, 0, keyIdText(key.keyId));
    e.prefix(source).prefix(it->second.source).place.file = source;
    return e;
}

const TrustedKey *KeyRing::find(const QByteArray &keyId) const
{
    // The pointer returned leads into the map, whose nodes stay where they are when more keys are
    // added.
    const auto it = keys_.find(keyId);
    return it == keys_.end() ? nullptr : &it->second;
}

namespace {

Result<PublicKey> publicKeyOf(Result<QByteArray> text, const QString &path)
{
    if (!text.ok()) {
        // A file too large for minisign text is reported as a bad key, not as an oversized
        // release.
        if (text.error.code() == ErrorCode::ReleaseTooLarge)
            text.error.recode(ErrorCode::KeyMalformed);
        return text.error;
    }
    Result<PublicKey> key = parsePublicKey(text.value);
    // The parser sees only the text, so the path is added here; read errors already carry theirs.
    if (!key.ok())
        return fileRefusal(key.error.code(), path, key.error.what());
    return key;
}

} // namespace

Result<PublicKey> readPublicKeyFile(const QString &path)
{
    return publicKeyOf(readSmallFile(path, kMaxMinisignTextBytes), path);
}

Result<KeyRing> loadKeyRing(const QString &folder, const QStringList &extraFiles, uint owner)
{
    using R = Result<KeyRing>;
    R r;
    if (!folder.isEmpty()) {
        const Result<QStringList> files = listTrustFolder(folder, QStringLiteral(".pub"), owner);
        if (!files.ok())
            return files.error;
        for (const QString &path : files.value) {
            bool missing = false;
            Result<QByteArray> text = readTrustFile(path, kMaxMinisignTextBytes, owner, missing);
            // readTrustFile reports an absent file through missing and leaves the value empty.
            // Setting an error keeps publicKeyOf from parsing that empty text and calling the key
            // malformed.
            if (missing) // gone since the folder was listed
                text.error = fileRefusal(ErrorCode::ReleaseUnreadable, path);
            const Result<PublicKey> key = publicKeyOf(text, path);
            if (!key.ok())
                return key.error;
            if (Error e = r.value.add(key.value, path); !e.ok())
                return e;
        }
    }
    for (const QString &path : extraFiles) {
        const Result<PublicKey> key = readPublicKeyFile(path);
        if (!key.ok())
            return key.error;
        if (Error e = r.value.add(key.value, path); !e.ok())
            return e;
    }
    return r;
}

Result<Policy> parsePolicy(const QByteArray &text)
{
    using R = Result<Policy>;
    R r;
    std::set<QByteArray> seen;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        // The comment goes first, then the blanks, so "min-version = 1.4 # note" leaves
        // "min-version = 1.4". Trimming also takes the "\r" of a CRLF file.
        if (const qsizetype hash = line.indexOf('#'); hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const QString where = QStringLiteral("line %1").arg(i + 1);
        const qsizetype eq = line.indexOf('=');
        // Covers a line without "=" (-1) and one with nothing before it (0).
        if (eq <= 0)
            return Error(ErrorCode::PolicyMalformed, 0, where);
        const QByteArray name = line.left(eq).trimmed();
        const QByteArray value = line.mid(eq + 1).trimmed();
        // An unknown name is not repeated: it is the file's text, not a setting.
        const QString shown = isSetting(name)
                                  ? where + QStringLiteral(": ") + QString::fromLatin1(name)
                                  : where;
        if (!isSetting(name))
            return Error(ErrorCode::PolicyUnknownSetting, 0, shown);
        // A repeat is refused even when both values agree.
        if (!seen.insert(name).second)
            return Error(ErrorCode::PolicyRepeatedSetting, 0, shown);
        if (!takeSetting(name, value, r.value))
            return Error(ErrorCode::PolicyBadValue, 0, shown);
    }
    return r;
}

Result<Policy> loadPolicy(const QString &path, uint owner)
{
    bool missing = false;
    Result<QByteArray> text = readTrustFile(path, kMaxPolicyBytes, owner, missing);
    if (missing)
        return {};
    if (!text.ok())
        return text.error;
    Result<Policy> r = parsePolicy(text.value);
    if (!r.ok())
        return fileRefusal(r.error.code(), path, r.error.what());
    return r;
}

bool isOrderedVersion(const QString &version)
{
    // One to 16 numbers of 1 to 18 digits each: "1.4.2" passes; "", "1..2" and "1.5-rc1" do not.
    static const QRegularExpression re(QStringLiteral("^[0-9]{1,18}(\\.[0-9]{1,18}){0,15}$"));
    return re.match(version).hasMatch();
}

int compareVersions(const QString &a, const QString &b)
{
    const QStringList x = a.split(QLatin1Char('.'));
    const QStringList y = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
        const QString p = withoutLeadingZeros(i < x.size() ? x[i] : QStringLiteral("0"));
        const QString q = withoutLeadingZeros(i < y.size() ? y[i] : QStringLiteral("0"));
        // Without leading zeros the longer number is the larger, and numbers of one length order
        // as text, so nothing is converted and nothing can overflow. For 1.10 and 1.9 the first
        // numbers tie, then "10" has two digits against one, giving 1.
        if (p.size() != q.size())
            return p.size() < q.size() ? -1 : 1;
        if (const int c = p.compare(q); c != 0)
            return c < 0 ? -1 : 1;
    }
    return 0;
}

Result<SiteTrust> loadSiteTrust(const TrustSources &s)
{
    using R = Result<SiteTrust>;
    R r;
    Result<Policy> policy = loadPolicy(s.policyFile, s.owner);
    if (!policy.ok())
        return policy.error;
    r.value.policy = policy.value;
    // Refused before any key file is opened, and not passed over silently: the caller asked for a
    // key the policy does not allow.
    if (!policy.value.trustCommandLine && !s.commandLineKeys.isEmpty())
        return fileRefusal(ErrorCode::TrustCommandLineRefused, s.commandLineKeys.first(),
                           s.policyFile);
    Result<KeyRing> keys = loadKeyRing(s.keysDir, s.commandLineKeys, s.owner);
    if (!keys.ok())
        return keys.error;
    r.value.keys = std::move(keys.value);
    return r;
}

} // namespace korvex::release
