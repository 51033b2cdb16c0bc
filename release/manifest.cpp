/*
 * Reads a release's manifest from JSON under strict rules and writes it back. parseManifest bounds
 * the size, has Qt parse the text, scans the raw bytes for repeated keys, and then lets readTop
 * check the fields and pass the arrays to readProducts and readParts. Errors carry the path of the
 * offending field, such as parts[0].size. The scan needs the raw text because a QJsonObject holds
 * a key once, so a repeat is no longer visible there. The name and version checks are shared with
 * other code.
 */
#include "release/manifest.h"

#include <cmath>
#include <set>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace korvex::release {

namespace {

// Used by both the reading functions and manifestJson, so the two cannot differ in a key's
// spelling.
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

// The pattern must cover the whole text: 64 hex digits followed by a newline do not match as a
// digest.
bool matches(const QString &pattern, const QString &text)
{
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    return re.match(text).hasMatch();
}

// Fills error with the field's problem, when it is missing or of another type.
bool need(const QJsonObject &o, const QString &key, QJsonValue::Type type, const QString &where,
          Error &error)
{
    // Absence is tested apart from type, since value() on a missing key gives Undefined. A key
    // present with null is a ManifestBadField, not a missing one.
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
    // Written as a negated range so that NaN fails as well. The range test comes before the cast,
    // and floor turns away fractions: 2.0 passes, 2.5 does not.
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
    // The checks stop at the first problem, so e names one field. They must precede the reads
    // below, where toString would turn a wrong type into an empty string.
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
    // Zero is refused: a part has at least one byte.
    if (!wholeNumber(o.value(kSize), 1, double(kMaxPartBytes), part.size))
        return Error(ErrorCode::ManifestBadField, 0, where + kSize);
    // Lower case alone is taken; an upper-case digest is refused, not converted.
    if (!matches(QStringLiteral("[0-9a-f]{64}"), part.sha256))
        return Error(ErrorCode::ManifestBadField, 0, where + kSha256);
    return {};
}

Error readParts(const QJsonArray &array, std::vector<ManifestPart> &parts)
{
    // A lone part may be either part1 or part2; the order rule below applies when there are two.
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
        // Four lower-case hex digits, with no prefix: "0a1f" passes, "0A1F" and "0x0a" do not.
        // Repeated ids are kept as given.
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
    // Low and high are the same, so one format number passes. It is checked before the other
    // fields, so that a manifest of another format is reported as such and not as lacking fields.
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
    // Optional: without the key m.notes stays as it was, but a value that is not a string is an
    // error. The limit counts UTF-16 units.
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

// The first character may not be a dot, which rules out "..", and no class holds a slash,
// backslash, colon or space. An empty name fails because the first class needs a character.
// readArchive applies the same test to entry names.
bool isPlainFileName(const QString &name)
{
    return name.size() <= kMaxFileNameChars
           && matches(QStringLiteral("[A-Za-z0-9_+-][A-Za-z0-9._+-]*"), name);
}

// Unlike a file name, a version may begin with a dot; it may not be empty.
bool isVersionText(const QString &version)
{
    return version.size() <= kMaxVersionChars
           && matches(QStringLiteral("[A-Za-z0-9._+-]+"), version);
}

namespace {

// One open object or array of the JSON text being scanned.
struct Level {
    bool object = false;
    // Tells a key from a string value: in {"a":"b"} it is true at "a" and false at "b".
    bool wantKey = false; // an object, after "{" or ","
    int index = 0;        // an array's element
    QString key;          // an object's current key
    // The decoded keys met so far in this object; a nested object has its own Level, so the same
    // key may appear at different depths.
    std::set<QString> keys;
};

// The text of the string whose opening quote is at i; i ends after its
// closing quote. The text is valid JSON already (QJsonDocument read it).
QString jsonString(const QByteArray &json, qsizetype &i)
{
    QString out;
    // Gathers raw bytes up to the next escape, so that a multi-byte UTF-8 character is decoded
    // whole.
    QByteArray run;
    for (++i; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] != '\\') {
            run += json[i];
            continue;
        }
        out += QString::fromUtf8(run);
        run.clear();
        if (++i >= json.size())
            break;
        const char c = json[i];
        // Paired tables: the escape letter at index k in from stands for the character at k in to.
        // For "\n", the n is at index 5, where to holds a newline.
        static const QByteArray from("\"\\/bfnrt");
        static const QByteArray to("\"\\/\b\f\n\r\t");
        if (c == 'u' && i + 4 < json.size()) {
            out += QChar(char16_t(json.mid(i + 1, 4).toUShort(nullptr, 16)));
            i += 4;
        } else if (const qsizetype k = from.indexOf(c); k >= 0) {
            out += QLatin1Char(to[k]);
        }
    }
    ++i;
    return out + QString::fromUtf8(run);
}

// Leaves out the innermost object's key, which the caller adds. For a second "size" in the first
// part, the levels give "parts", "[0]" and nothing, and the caller makes it "parts[0].size".
QString pathOf(const std::vector<Level> &levels)
{
    QString path;
    for (const Level &l : levels) {
        if (!l.object)
            path += QStringLiteral("[%1]").arg(l.index);
        else if (&l != &levels.back())
            path += (path.isEmpty() ? QString() : QStringLiteral(".")) + l.key;
    }
    return path;
}

} // namespace

Error findDuplicateKey(const QByteArray &json)
{
    std::vector<Level> levels;
    for (qsizetype i = 0; i < json.size();) {
        const char c = json[i];
        if (c == '{' || c == '[') {
            levels.push_back(Level{c == '{', c == '{', 0, {}, {}});
            ++i;
        } else if (c == '}' || c == ']') {
            if (!levels.empty())
                levels.pop_back();
            ++i;
        } else if (c == ',') {
            // After a comma an object expects a key again, while an array moves on to its next
            // element.
            if (!levels.empty() && levels.back().object)
                levels.back().wantKey = true;
            else if (!levels.empty())
                ++levels.back().index;
            ++i;
        } else if (c == '"') {
            // Takes the whole string and moves i past it, so brackets and commas inside strings do
            // not reach the branches above.
            const QString text = jsonString(json, i);
            if (levels.empty() || !levels.back().object || !levels.back().wantKey)
                continue;
            Level &l = levels.back();
            l.wantKey = false;
            l.key = text;
            if (!l.keys.insert(text).second) {
                const QString where = pathOf(levels);
                return Error(ErrorCode::ManifestDuplicateKey, 0,
                             where.isEmpty() ? text : where + QLatin1Char('.') + text);
            }
        } else {
            // Colons, white space, numbers and literals do not affect the nesting or the keys.
            ++i;
        }
    }
    return {};
}

Result<Manifest> parseManifest(const QByteArray &json)
{
    using R = Result<Manifest>;
    // Bounds the work before the parser sees the text.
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
    // The JSON reader takes the last of two equal keys; another reader may
    // take the first: what was signed must read one way only.
    if (Error e = findDuplicateKey(json); !e.ok())
        return e;
    R r;
    // On an error r.value may be partly filled, so callers must look at the error first.
    r.error = readTop(doc.object(), r.value);
    return r;
}

// Writes the fields as they stand, without checking them. QJsonObject keeps its keys sorted, so
// the order of the text does not depend on the order here, and notes are written even when empty.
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
