/*
 * Builds the record of one attempt from the engine's result and carries it to JSON and back.
 * makeLineRecord gathers unit, images, bench and source into a LineRecord, takes the code and the
 * verify step from helpers that turn enums into names, and passes the whole through storable as
 * its last step. recordToJson leaves out optional parts that are not set; recordFromJson reads the
 * same names through FieldReader, which notes the first field of a wrong type while the reading
 * goes on. loadBenchIdentity supplies the station, login and tool version that makeLineRecord
 * copies.
 */
#include "station/records/line_record.h"

#include <pwd.h>
#include <unistd.h>

#include <QDateTime>
#include <QSysInfo>
#include <QTimeZone>
#include <QJsonArray>
#include <QUuid>

#include "station/records/bench_settings.h"
#include "station/result_names.h"

namespace korvex::station {

namespace {

// Counted in UTF-16 units, as QString::left counts: a station-id of 250 units keeps its first 200.
constexpr int kStationIdMaxChars = 200;

// Verify not asked for stays "off", asked without a result is "not-reached", and a result gives
// its kind's name. Just the numbers belonging to that kind are copied; the others stay -1, which
// verifyToJson takes as unset. A mismatch at offset 0 with 255 sent and 0 read back gives offset
// 0, expected 255, actual 0 and bytes -1.
RecordVerify verifyOf(const RecordSource &source)
{
    RecordVerify v;
    if (!source.verifyAsked)
        return v;
    if (!source.verify) {
        v.result = QStringLiteral("not-reached");
        return v;
    }
    switch (source.verify->kind) {
    case VerifyResult::Kind::Verified:
        v.result = QStringLiteral("verified");
        v.bytes = source.verify->bytes;
        break;
    case VerifyResult::Kind::Mismatch:
        v.result = QStringLiteral("mismatch");
        v.offset = source.verify->offset;
        v.expected = source.verify->expected;
        v.actual = source.verify->actual;
        break;
    case VerifyResult::Kind::Short:
        v.result = QStringLiteral("short");
        v.bytes = source.verify->bytes;
        break;
    }
    return v;
}

// The test for a set field differs: command and offset may be 0 and are unset when negative, while
// chunk, chunks and limitS are unset at 0 or below. Command 0 with chunk 0 and offset 4096 becomes
// {"command": 0, "offset": 4096}. With nothing set the object is empty, and recordToJson then
// leaves out place.
QJsonObject placeOf(const ErrorPlace &place)
{
    QJsonObject o;
    if (place.command >= 0)
        o[QStringLiteral("command")] = place.command;
    if (!place.part.isEmpty())
        o[QStringLiteral("part")] = place.part;
    if (place.chunk > 0)
        o[QStringLiteral("chunk")] = place.chunk;
    if (place.chunks > 0)
        o[QStringLiteral("chunks")] = place.chunks;
    if (place.offset >= 0)
        o[QStringLiteral("offset")] = double(place.offset);
    if (place.limitS > 0)
        o[QStringLiteral("limitS")] = place.limitS;
    if (!place.file.isEmpty())
        o[QStringLiteral("file")] = place.file;
    return o;
}

// Keeps the order of images.parts. The size is that of the bytes held in memory, so the file at
// path is not looked at again.
std::vector<RecordFile> filesOf(const PinnedImages &images)
{
    std::vector<RecordFile> files;
    for (const PinnedPart &p : images.parts)
        files.push_back({partName(p.part), p.path, int64_t(p.bytes.size()), p.sha256});
    return files;
}

} // namespace

// The outcome decides first, and the error's own code counts just for Failed. A Mismatch outcome
// whose error holds ReadError is still recorded as Mismatch; a Failed outcome with Timeout is
// recorded as Timeout.
QString recordCode(const UnitResult &result)
{
    switch (result.outcome) {
    case Outcome::Passed:
        return {};
    case Outcome::Removed:
        return errorCodeName(Code::Removed);
    case Outcome::Interrupted:
        return errorCodeName(Code::Interrupted);
    case Outcome::ErasedNotWritten:
        return errorCodeName(Code::ErasedNotWritten);
    case Outcome::Mismatch:
        return errorCodeName(Code::Mismatch);
    case Outcome::Unusable:
        return errorCodeName(Code::Unusable);
    case Outcome::NoAccess:
        return errorCodeName(Code::NoAccess);
    case Outcome::WrongProduct:
        return errorCodeName(Code::WrongProduct);
    case Outcome::Failed:
        break;
    }
    switch (result.error.code()) { // the codes a failed run can end with
    case Code::Timeout:
    case Code::WriteError:
    case Code::ReadError:
    case Code::NoDevice:
    case Code::ReadBackStalled:
    case Code::Removed:
        return errorCodeName(result.error.code());
    default:
        return errorCodeName(Code::Incomplete);
    }
}

LineRecord makeLineRecord(const UnitRef &unit, const UnitResult &result, const PinnedImages &images,
                          const BenchIdentity &bench, const RecordSource &source)
{
    LineRecord r;
    r.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.serial = unit.serial;
    r.productId = unit.productId;
    r.port = unit.port;
    r.slot = unit.slot;
    r.releaseVersion = images.releaseVersion;
    r.releaseFile = source.releaseFile;
    r.releaseSha256 = images.releaseSha256;
    r.manifestSha256 = source.manifestSha256;
    r.keyId = images.signingKeyId;
    r.keyFingerprint = images.signingKeyFingerprint;
    r.trustedComment = images.trustedComment;
    r.files = filesOf(images);
    r.station = bench.station;
    r.operatorName = bench.operatorName;
    r.toolVersion = bench.toolVersion;
    r.attempt = result.attempt;
    // An end time given by the caller wins; 0 or less means the attempt ends now.
    r.endMs = source.endMs > 0 ? source.endMs : QDateTime::currentMSecsSinceEpoch();
    // A negative elapsed time counts as 0, so the start cannot fall after the end. An end of
    // 1000000 with 2500 ms elapsed starts at 997500.
    r.startMs = r.endMs - std::max<int64_t>(0, result.elapsedMs);
    r.result = resultName(result.outcome);
    r.code = recordCode(result);
    // A passed unit keeps an empty message whatever its error holds, and recordToJson then writes
    // no reason.
    if (result.outcome != Outcome::Passed)
        r.message = result.error.message();
    r.place = placeOf(result.error.place);
    r.verify = verifyOf(source);
    return storable(std::move(r));
}

// Replaces one UTF-16 unit by one, so the length stays the same and the space reserved is enough.
// A high surrogate followed by "B" comes out as U+FFFD and "B".
QString storableText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A proper pair is copied whole, and ++i steps over its low half; otherwise the next round
        // would take that half for a lone surrogate.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out.append(c).append(text.at(++i));
            continue;
        }
        out.append(c.unicode() == 0 || c.isSurrogate() ? QChar(QChar::ReplacementCharacter) : c);
    }
    return out;
}

// Takes its record by value, so the caller's copy stays unchanged. A new text field of LineRecord
// or RecordFile has to be added to these lists, or it reaches the stores as it came.
LineRecord storable(LineRecord r)
{
    for (QString *s :
         {&r.uuid, &r.serial, &r.port, &r.slot, &r.releaseVersion, &r.releaseFile, &r.releaseSha256,
          &r.manifestSha256, &r.keyId, &r.keyFingerprint, &r.trustedComment, &r.station,
          &r.operatorName, &r.toolVersion, &r.result, &r.code, &r.message, &r.verify.result})
        *s = storableText(*s);
    for (RecordFile &f : r.files) {
        f.part = storableText(f.part);
        f.path = storableText(f.path);
        f.sha256 = storableText(f.sha256);
    }
    return r;
}

// The day changes at UTC midnight, not at the bench's local one: 86399999 is still 1970-01-01 and
// 86400000 is 1970-01-02.
QString utcDay(int64_t utcMs)
{
    return QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC).date().toString(Qt::ISODate);
}

namespace {

// Asks the user database by real user id first, then the USER variable, then gives the id as a
// number, so a user without an entry still leaves a name in the record.
QString loginName()
{
    const uid_t uid = ::getuid();
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    // A return of 0 with found still null means that the id has no entry, so both are tested. The
    // name points into buffer and is copied into a QString before buffer goes.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return QString::fromLocal8Bit(found->pw_name);
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? QString::number(uid) : user;
}

} // namespace

// The result is written in each case; a number below 0 is left out, and verifyFromJson turns its
// absence back into -1.
QJsonObject verifyToJson(const RecordVerify &v)
{
    QJsonObject o;
    o[QStringLiteral("result")] = v.result;
    if (v.bytes >= 0)
        o[QStringLiteral("bytes")] = double(v.bytes);
    if (v.offset >= 0)
        o[QStringLiteral("offset")] = double(v.offset);
    if (v.expected >= 0)
        o[QStringLiteral("expected")] = v.expected;
    if (v.actual >= 0)
        o[QStringLiteral("actual")] = v.actual;
    return o;
}

namespace {

QJsonArray filesToJson(const std::vector<RecordFile> &files)
{
    QJsonArray a;
    for (const RecordFile &f : files) {
        QJsonObject o;
        o[QStringLiteral("part")] = f.part;
        o[QStringLiteral("path")] = f.path;
        o[QStringLiteral("size")] = double(f.size);
        o[QStringLiteral("sha256")] = f.sha256;
        a.append(o);
    }
    return a;
}

QJsonObject releaseToJson(const LineRecord &r)
{
    QJsonObject o;
    o[QStringLiteral("version")] = r.releaseVersion;
    o[QStringLiteral("file")] = r.releaseFile;
    o[QStringLiteral("sha256")] = r.releaseSha256;
    o[QStringLiteral("manifestSha256")] = r.manifestSha256;
    o[QStringLiteral("keyId")] = r.keyId;
    o[QStringLiteral("keyFingerprint")] = r.keyFingerprint;
    o[QStringLiteral("trustedComment")] = r.trustedComment;
    return o;
}

} // namespace

// 64-bit numbers are written as double, which holds whole numbers exactly up to 2^53; times in
// milliseconds are far below that.
QJsonObject recordToJson(const LineRecord &r)
{
    QJsonObject o;
    o[QStringLiteral("uuid")] = r.uuid;
    o[QStringLiteral("serial")] = r.serial;
    o[QStringLiteral("productId")] = r.productId;
    o[QStringLiteral("port")] = r.port;
    o[QStringLiteral("slot")] = r.slot;
    // Loose files have no release.
    const QJsonObject release = releaseToJson(r);
    // One non-empty text is enough to write the whole release object, its empty fields included.
    // With all of them empty the key is left out, and releaseFromJson reads that back as empty
    // texts.
    for (const auto &v : release) {
        if (!v.toString().isEmpty()) {
            o[QStringLiteral("release")] = release;
            break;
        }
    }
    o[QStringLiteral("files")] = filesToJson(r.files);
    o[QStringLiteral("station")] = r.station;
    o[QStringLiteral("operator")] = r.operatorName;
    o[QStringLiteral("version")] = r.toolVersion;
    o[QStringLiteral("attempt")] = r.attempt;
    o[QStringLiteral("startMs")] = double(r.startMs);
    o[QStringLiteral("endMs")] = double(r.endMs);
    o[QStringLiteral("result")] = r.result;
    if (!r.code.isEmpty())
        o[QStringLiteral("code")] = r.code;
    if (!r.message.isEmpty())
        o[QStringLiteral("reason")] = r.message;
    if (!r.place.isEmpty())
        o[QStringLiteral("place")] = r.place;
    o[QStringLiteral("verify")] = verifyToJson(r.verify);
    return o;
}

namespace {

// Reads the fields of one JSON object, remembering the first that is of the
// wrong type.
class FieldReader {
public:
    // The prefix where goes in front of the name in bad(): "verify." and "bytes" give
    // "verify.bytes".
    explicit FieldReader(QJsonObject o, QString where = {})
        : o_(std::move(o)), where_(std::move(where))
    {
    }
    // A missing field reads as an empty text and is no failure. A JSON null is present but not a
    // string, so it counts as the wrong type.
    QString text(const char *name)
    {
        const QJsonValue v = o_.value(QLatin1String(name));
        if (!v.isUndefined() && !v.isString())
            fail(name);
        return v.toString();
    }
    // A missing field gives absent, while one of the wrong type is noted and gives 0. A fraction
    // is cut off: 2.7 reads as 2.
    int64_t number(const char *name, int64_t absent)
    {
        const QJsonValue v = o_.value(QLatin1String(name));
        if (v.isUndefined())
            return absent;
        if (!v.isDouble())
            fail(name);
        return int64_t(v.toDouble());
    }
    QJsonObject object(const char *name)
    {
        const QJsonValue v = o_.value(QLatin1String(name));
        if (!v.isUndefined() && !v.isObject())
            fail(name);
        return v.toObject();
    }
    QJsonArray array(const char *name)
    {
        const QJsonValue v = o_.value(QLatin1String(name));
        if (!v.isUndefined() && !v.isArray())
            fail(name);
        return v.toArray();
    }
    // The first failure stays; later ones are dropped. Reading goes on with default values, so the
    // caller has to look at bad() before using what it read.
    void fail(const char *name)
    {
        if (bad_.isEmpty())
            bad_ = where_ + QLatin1String(name);
    }
    const QString &bad() const { return bad_; }
    // Hands a nested reader's failure to the outer one. The name already has its prefix and is
    // taken as it is.
    void take(const FieldReader &other)
    {
        if (bad_.isEmpty())
            bad_ = other.bad_;
    }

private:
    QJsonObject o_;
    QString where_;
    QString bad_;
};

// Without a verify object the result is empty and the numbers are -1. take has to come after the
// last read, or a bad field inside would go unnoticed.
RecordVerify verifyFromJson(FieldReader &outer)
{
    FieldReader in(outer.object("verify"), QStringLiteral("verify."));
    RecordVerify v;
    v.result = in.text("result");
    v.bytes = in.number("bytes", -1);
    v.offset = in.number("offset", -1);
    v.expected = int(in.number("expected", -1));
    v.actual = int(in.number("actual", -1));
    outer.take(in);
    return v;
}

void releaseFromJson(FieldReader &outer, LineRecord &r)
{
    FieldReader in(outer.object("release"), QStringLiteral("release."));
    r.releaseVersion = in.text("version");
    r.releaseFile = in.text("file");
    r.releaseSha256 = in.text("sha256");
    r.manifestSha256 = in.text("manifestSha256");
    r.keyId = in.text("keyId");
    r.keyFingerprint = in.text("keyFingerprint");
    r.trustedComment = in.text("trustedComment");
    outer.take(in);
}

// The braces evaluate their reads from left to right, so with several bad fields the first in that
// order is named. An entry that is not an object is reported as "files" and ends the loop; a bad
// field inside one is "files.size", without the entry's index.
std::vector<RecordFile> filesFromJson(FieldReader &outer)
{
    std::vector<RecordFile> files;
    const QJsonArray given = outer.array("files");
    for (const auto &v : given) {
        if (!v.isObject()) {
            outer.fail("files");
            break;
        }
        FieldReader in(v.toObject(), QStringLiteral("files."));
        files.push_back(
            {in.text("part"), in.text("path"), in.number("size", 0), in.text("sha256")});
        outer.take(in);
    }
    return files;
}

} // namespace

Result<LineRecord> recordFromJson(const QJsonObject &object)
{
    FieldReader in(object);
    LineRecord r;
    r.uuid = in.text("uuid");
    r.serial = in.text("serial");
    r.productId = int(in.number("productId", 0));
    r.port = in.text("port");
    r.slot = in.text("slot");
    releaseFromJson(in, r);
    r.files = filesFromJson(in);
    r.station = in.text("station");
    r.operatorName = in.text("operator");
    r.toolVersion = in.text("version");
    r.attempt = int(in.number("attempt", 1));
    r.startMs = in.number("startMs", 0);
    r.endMs = in.number("endMs", 0);
    r.result = in.text("result");
    r.code = in.text("code");
    r.message = in.text("reason");
    r.place = in.object("place");
    r.verify = verifyFromJson(in);
    // Emptiness is looked at once the types are right. An empty text counts as missing, and uuid
    // is named before result when both are.
    if (in.bad().isEmpty() && (r.uuid.isEmpty() || r.result.isEmpty()))
        in.fail(r.uuid.isEmpty() ? "uuid" : "result");
    if (!in.bad().isEmpty())
        return Error(ErrorCode::RecordMalformed, 0, in.bad());
    return r;
}

// The login and tool version need no settings file; the station does. A refused file ends the call
// with its error rather than falling back to the host name, which serves just for an empty
// station-id.
Result<BenchIdentity> loadBenchIdentity(const QString &settingsPath, const QString &toolVersion)
{
    BenchIdentity bench;
    bench.operatorName = loginName();
    bench.toolVersion = toolVersion;
    Result<BenchSettings> settings = loadBenchSettings(settingsPath);
    if (!settings.ok())
        return settings.error;
    bench.station = settings.value.stationId.left(kStationIdMaxChars);
    if (bench.station.isEmpty())
        bench.station = storableText(QSysInfo::machineHostName());
    return bench;
}

} // namespace korvex::station
