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
    using R = Result<QByteArray>;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return R::failed(ErrorCode::FileUnreadable,
                         QStringLiteral("%1: %2").arg(path, file.errorString()));
    R r;
    r.value = file.read(maxBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return R::failed(ErrorCode::FileUnreadable,
                         QStringLiteral("%1: %2").arg(path, file.errorString()));
    if (r.value.size() > maxBytes)
        return R::failed(ErrorCode::FileTooLarge, path);
    return r;
}

Result<PublicKey> readPublicKeyFile(const QString &path)
{
    const Result<QByteArray> text = readSmallFile(path, kMaxMinisignTextBytes);
    if (!text.ok())
        return Result<PublicKey>::failed(
            text.error.code == ErrorCode::FileTooLarge ? ErrorCode::KeyMalformed : text.error.code,
            text.error.context);
    Result<PublicKey> key = parsePublicKey(text.value);
    if (!key.ok())
        key.error.context = QStringLiteral("%1: %2").arg(path, key.error.context);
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
            return R::failed(key.error.code, key.error.context);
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
            return R::failed(ErrorCode::PolicyMalformed, QStringLiteral("line %1").arg(i + 1));
    }
    return r;
}

Result<Policy> loadPolicy(const QString &path)
{
    using R = Result<Policy>;
    // A dangling link is not "no policy": reading it fails below.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return {};
    const Result<QByteArray> text = readSmallFile(path, kMaxPolicyBytes);
    if (!text.ok())
        return R::failed(ErrorCode::FileUnreadable, text.error.context);
    R r = parsePolicy(text.value);
    if (!r.ok())
        r.error.context = QStringLiteral("%1: %2").arg(path, r.error.context);
    return r;
}

} // namespace korvex::release
