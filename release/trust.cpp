#include "release/trust.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

namespace korvex::release {

namespace {

constexpr qint64 kMaxPolicyBytes = qint64(64) * 1024;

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

} // namespace

void KeyRing::add(const PublicKey &key, const QString &source)
{
    keys_[key.keyId] = TrustedKey{key, source};
}

const TrustedKey *KeyRing::find(const QByteArray &keyId) const
{
    const auto it = keys_.find(keyId);
    return it == keys_.end() ? nullptr : &it->second;
}

Result<QByteArray> readSmallFile(const QString &path, qint64 maxBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fileRefusal(ErrorCode::ReleaseUnreadable, path, file.errorString());
    Result<QByteArray> r;
    r.value = file.read(maxBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return fileRefusal(ErrorCode::ReleaseUnreadable, path, file.errorString());
    if (r.value.size() > maxBytes)
        return fileRefusal(ErrorCode::ReleaseTooLarge, path);
    return r;
}

Result<PublicKey> readPublicKeyFile(const QString &path)
{
    Result<QByteArray> text = readSmallFile(path, kMaxMinisignTextBytes);
    if (!text.ok()) {
        if (text.error.code() == ErrorCode::ReleaseTooLarge)
            text.error.recode(ErrorCode::KeyMalformed);
        return text.error;
    }
    Result<PublicKey> key = parsePublicKey(text.value);
    if (!key.ok())
        return fileRefusal(key.error.code(), path, key.error.what());
    return key;
}

Result<KeyRing> loadKeyRing(const QString &folder, const QStringList &extraFiles)
{
    using R = Result<KeyRing>;
    QStringList files;
    const QDir dir(folder);
    if (!folder.isEmpty() && dir.exists()) {
        for (const QFileInfo &info :
             dir.entryInfoList({QStringLiteral("*.pub")}, QDir::Files, QDir::Name))
            files << info.filePath();
    }
    files << extraFiles;
    R r;
    for (const QString &path : files) {
        const Result<PublicKey> key = readPublicKeyFile(path);
        if (!key.ok())
            return key.error;
        r.value.add(key.value, path);
    }
    return r;
}

Result<Policy> parsePolicy(const QByteArray &text)
{
    using R = Result<Policy>;
    R r;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (const qsizetype hash = line.indexOf('#'); hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype eq = line.indexOf('=');
        const QByteArray name = eq < 0 ? line : line.left(eq).trimmed();
        const QByteArray value = eq < 0 ? QByteArray() : line.mid(eq + 1).trimmed();
        if (name != "require-signed" || !yesNo(value, r.value.requireSigned))
            return Error(ErrorCode::PolicyMalformed, 0, QStringLiteral("line %1").arg(i + 1));
    }
    return r;
}

Result<Policy> loadPolicy(const QString &path)
{
    // A dangling link is not "no policy": reading it fails below.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return {};
    Result<QByteArray> text = readSmallFile(path, kMaxPolicyBytes);
    if (!text.ok())
        return text.error.recode(ErrorCode::ReleaseUnreadable);
    Result<Policy> r = parsePolicy(text.value);
    if (!r.ok())
        return fileRefusal(r.error.code(), path, r.error.what());
    return r;
}

} // namespace korvex::release
