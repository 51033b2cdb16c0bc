#include "release/manifest.h"

#include <cmath>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace korvex::release {

namespace {

const QString kFormat = QStringLiteral("format");
const QString kVersion = QStringLiteral("version");
const QString kProductIds = QStringLiteral("productIds");
const QString kParts = QStringLiteral("parts");
const QString kNotes = QStringLiteral("notes");
const QString kPart = QStringLiteral("part");
const QString kFile = QStringLiteral("file");
const QString kSize = QStringLiteral("size");
const QString kSha256 = QStringLiteral("sha256");
constexpr qsizetype kMaxNotesChars = qsizetype(16) * 1024;

bool matches(const QString &pattern, const QString &text)
{
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    return re.match(text).hasMatch();
}

// Fills error with the field's problem, when it is missing or of another type.
bool need(const QJsonObject &o, const QString &key, QJsonValue::Type type, const QString &where,
          Error &error)
{
    if (!o.contains(key)) {
        error = Error(ErrorCode::ManifestMissingField, 0, where + key);
        return false;
    }
    if (o.value(key).type() != type) {
        error = Error(ErrorCode::ManifestBadField, 0, where + key);
        return false;
    }
    return true;
}

// A whole number in [low, high].
bool wholeNumber(const QJsonValue &v, double low, double high, qint64 &out)
{
    const double d = v.toDouble();
    if (!(d >= low && d <= high) || std::floor(d) != d)
        return false;
    out = qint64(d);
    return true;
}

Error readPart(const QJsonValue &value, int index, ManifestPart &part)
{
    const QString where = QStringLiteral("parts[%1].").arg(index);
    if (!value.isObject())
        return Error(ErrorCode::ManifestBadField, 0, QStringLiteral("parts[%1]").arg(index));
    const QJsonObject o = value.toObject();
    Error e;
    if (!need(o, kPart, QJsonValue::String, where, e)
        || !need(o, kFile, QJsonValue::String, where, e)
        || !need(o, kSize, QJsonValue::Double, where, e)
        || !need(o, kSha256, QJsonValue::String, where, e))
        return e;
    part.part = o.value(kPart).toString();
    part.file = o.value(kFile).toString();
    part.sha256 = o.value(kSha256).toString();
    if (part.part != kPart1Name && part.part != kPart2Name)
        return Error(ErrorCode::ManifestBadField, 0, where + kPart);
    if (!isPlainFileName(part.file))
        return Error(ErrorCode::ManifestBadField, 0, where + kFile);
    if (!wholeNumber(o.value(kSize), 1, double(kMaxPartBytes), part.size))
        return Error(ErrorCode::ManifestBadField, 0, where + kSize);
    if (!matches(QStringLiteral("[0-9a-f]{64}"), part.sha256))
        return Error(ErrorCode::ManifestBadField, 0, where + kSha256);
    return {};
}

Error readParts(const QJsonArray &array, std::vector<ManifestPart> &parts)
{
    if (array.isEmpty() || array.size() > 2)
        return Error(ErrorCode::ManifestBadField, 0, kParts);
    for (int i = 0; i < array.size(); ++i) {
        ManifestPart part;
        if (Error e = readPart(array.at(i), i, part); !e.ok())
            return e;
        parts.push_back(part);
    }
    // part1 before part2, each once, in different files.
    if (parts.size() == 2
        && (parts[0].part != kPart1Name || parts[1].part != kPart2Name
            || parts[0].file == parts[1].file))
        return Error(ErrorCode::ManifestBadField, 0, kParts);
    return {};
}

Error readProducts(const QJsonArray &array, QStringList &ids)
{
    if (array.isEmpty())
        return Error(ErrorCode::ManifestBadField, 0, kProductIds);
    for (const QJsonValue v : array) {
        if (!v.isString() || !matches(QStringLiteral("[0-9a-f]{4}"), v.toString()))
            return Error(ErrorCode::ManifestBadField, 0, kProductIds);
        ids << v.toString();
    }
    return {};
}

Error readTop(const QJsonObject &o, Manifest &m)
{
    Error e;
    if (!need(o, kFormat, QJsonValue::Double, {}, e))
        return e;
    qint64 format = 0;
    if (!wholeNumber(o.value(kFormat), kManifestFormat, kManifestFormat, format))
        return Error(ErrorCode::ManifestUnknownFormat, 0,
                     QString::number(o.value(kFormat).toDouble()));
    if (!need(o, kVersion, QJsonValue::String, {}, e)
        || !need(o, kProductIds, QJsonValue::Array, {}, e)
        || !need(o, kParts, QJsonValue::Array, {}, e))
        return e;
    m.version = o.value(kVersion).toString();
    if (!isVersionText(m.version))
        return Error(ErrorCode::ManifestBadField, 0, kVersion);
    if (o.contains(kNotes)) {
        if (!o.value(kNotes).isString() || o.value(kNotes).toString().size() > kMaxNotesChars)
            return Error(ErrorCode::ManifestBadField, 0, kNotes);
        m.notes = o.value(kNotes).toString();
    }
    if (e = readProducts(o.value(kProductIds).toArray(), m.productIds); !e.ok())
        return e;
    return readParts(o.value(kParts).toArray(), m.parts);
}

} // namespace

bool isPlainFileName(const QString &name)
{
    return name.size() <= kMaxFileNameChars
           && matches(QStringLiteral("[A-Za-z0-9_+-][A-Za-z0-9._+-]*"), name);
}

bool isVersionText(const QString &version)
{
    return version.size() <= kMaxVersionChars
           && matches(QStringLiteral("[A-Za-z0-9._+-]+"), version);
}

Result<Manifest> parseManifest(const QByteArray &json)
{
    using R = Result<Manifest>;
    if (json.size() > kMaxManifestBytes)
        return Error(ErrorCode::ManifestNotJson, 0, QStringLiteral("too large"));
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return Error(
            ErrorCode::ManifestNotJson, 0,
            QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset));
    if (!doc.isObject())
        return Error(ErrorCode::ManifestNotJson, 0, QStringLiteral("not an object"));
    R r;
    r.error = readTop(doc.object(), r.value);
    return r;
}

QByteArray manifestJson(const Manifest &m)
{
    QJsonArray parts;
    for (const ManifestPart &p : m.parts) {
        parts.append(QJsonObject{
            {kPart, p.part}, {kFile, p.file}, {kSize, double(p.size)}, {kSha256, p.sha256}});
    }
    const QJsonObject o{{kFormat, m.format},
                        {kVersion, m.version},
                        {kProductIds, QJsonArray::fromStringList(m.productIds)},
                        {kParts, parts},
                        {kNotes, m.notes}};
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

} // namespace korvex::release
