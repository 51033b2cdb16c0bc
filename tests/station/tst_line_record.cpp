// The record of one unit attempt: made from the engine's types, its JSON form
// and back, text a store can keep, and the bench it names.
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include "station/records/line_record.h"
#include "support/record_cases.h"

using namespace korvex;
using namespace korvex::station;

// Checks how a unit's attempt becomes a LineRecord and how that record survives storage. Engine
// types go through makeLineRecord, and the fields are compared with what the outcome, images,
// bench and source held. Records then go to JSON and back, with separate checks on the field names
// and on the error for one damaged field. The last tests cover replacing text that a store cannot
// hold, and reading the station name from a settings file. Shared builders supply one set of
// images and one unit, so the expected literals must follow them.
class TstLineRecord : public QObject {
    Q_OBJECT
private slots:
    void fromEngine_data();
    void fromEngine();
    void fromEngineFields();
    void verify_data();
    void verify();
    void jsonRoundTrip();
    void jsonNames();
    void jsonMalformed_data();
    void jsonMalformed();
    void storableText_data();
    void storableText();
    void benchIdentity_data();
    void benchIdentity();
    void benchIdentityUnreadable();
};

namespace {

// The hashes are repeated characters, not digests of the data, so a match later shows that they
// were copied and not computed. The sizes are the byte counts, 100 and 300.
PinnedImages releaseImages()
{
    PinnedImages images;
    images.parts = {{Part::Part1, QStringLiteral("/r/ctl.bin"), QByteArray(100, 'x'),
                     QString(64, QLatin1Char('1'))},
                    {Part::Part2, QStringLiteral("/r/fpga.bit"), QByteArray(300, 'y'),
                     QString(64, QLatin1Char('2'))}};
    images.releaseVersion = QStringLiteral("1.4.2");
    images.releaseSha256 = QString(64, QLatin1Char('f'));
    images.signingKeyId = QStringLiteral("0123456789ABCDEF");
    images.signingKeyFingerprint = QStringLiteral("SHA256:abc");
    images.trustedComment = QStringLiteral("timestamp:1 file:r.korvex");
    return images;
}

// Just the slot varies between callers. The serial, port and product id are repeated as literals
// in fromEngineFields and must change together with it.
UnitRef unitAt(const QString &slot)
{
    UnitRef u;
    u.key = QStringLiteral("/sys/x");
    u.port = QStringLiteral("1-2.3");
    u.slot = slot;
    u.serial = QStringLiteral("KVX-0412");
    u.productId = 0x00F8;
    return u;
}

} // namespace

void TstLineRecord::fromEngine_data()
{
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("code");
    // Turns the enums into int and the literals into QString, so that each row matches the column
    // types. Streaming a value of another type would fail at run time.
    const auto row = [](const char *name, Outcome o, ErrorCode c, const char *result,
                        const char *code) {
        QTest::newRow(name) << int(o) << int(c) << QString::fromLatin1(result)
                            << QString::fromLatin1(code);
    };
    row("passed", Outcome::Passed, ErrorCode::None, "ok", "");
    row("failed timeout", Outcome::Failed, ErrorCode::Timeout, "failed", "timeout");
    row("failed read error", Outcome::Failed, ErrorCode::ReadError, "failed", "read-error");
    // Under the same outcome, a timeout and a read error keep codes of their own, while a file
    // error is recorded as "incomplete".
    row("failed other code", Outcome::Failed, ErrorCode::FileError, "failed", "incomplete");
    row("removed", Outcome::Removed, ErrorCode::Removed, "removed", "removed");
    // The outcome wins over the error here: the timeout does not appear, because the record must
    // say that the unit was left erased.
    row("erased", Outcome::ErasedNotWritten, ErrorCode::Timeout, "erased", "erased-not-written");
    row("mismatch", Outcome::Mismatch, ErrorCode::Mismatch, "mismatch", "mismatch");
    // Result and code differ for this outcome: "unusable" is the result, and "no-access" tells
    // why.
    row("no access", Outcome::NoAccess, ErrorCode::NoAccess, "unusable", "no-access");
    row("wrong product", Outcome::WrongProduct, ErrorCode::WrongProduct, "wrong-product",
        "wrong-product");
}

void TstLineRecord::fromEngine()
{
    QFETCH(int, outcome);
    QFETCH(int, errorCode);
    QFETCH(QString, result);
    QFETCH(QString, code);
    UnitResult r;
    r.outcome = Outcome(outcome);
    r.error = Error(ErrorCode(errorCode), 0, QStringLiteral("no reply"));
    // The prefix goes in front of the text, so "no reply" is expected back as "part2: no reply".
    r.error.prefix(QStringLiteral("part2"));
    r.error.place.chunk = 3;
    r.error.place.part = QStringLiteral("part2");
    const LineRecord rec = makeLineRecord(
        unitAt(QStringLiteral("A1")), r, releaseImages(),
        {QStringLiteral("B1"), QStringLiteral("anna"), QStringLiteral("1.0.0")}, {});
    QCOMPARE(rec.result, result);
    QCOMPARE(rec.code, code);
    // The passed row carries the same error text as the others, and the record must still leave
    // its message empty.
    QCOMPARE(rec.message,
             r.outcome == Outcome::Passed ? QString() : QStringLiteral("part2: no reply"));
    // Place fields that were set go into the record, so chunk is 3. The offset was not set and
    // must be absent, not stored as some default number.
    QCOMPARE(rec.place.value(QStringLiteral("chunk")).toInt(), 3);
    QVERIFY(!rec.place.contains(QStringLiteral("offset")));
}

void TstLineRecord::fromEngineFields()
{
    UnitResult r;
    r.outcome = Outcome::Passed;
    r.attempt = 2;
    r.elapsedMs = 4200;
    RecordSource source;
    source.releaseFile = QStringLiteral("/r/r.korvex");
    source.manifestSha256 = QString(64, QLatin1Char('m'));
    // With 4200 ms elapsed, the end at 10:00:00 puts the start at 09:59:55.800. The start is
    // derived, as the source gives just the end.
    source.endMs = test::utcMs("2026-12-19T10:00:00Z");
    const BenchIdentity bench{QStringLiteral("B1"), QStringLiteral("anna"),
                              QStringLiteral("1.0.0")};
    const LineRecord a = makeLineRecord(unitAt(QStringLiteral("A1")), r, releaseImages(), bench,
                                        source);
    // The same input a second time, to show that each record gets a uuid of its own.
    const LineRecord b = makeLineRecord(unitAt(QStringLiteral("A1")), r, releaseImages(), bench,
                                        source);
    // fromString gives a null uuid for text it cannot parse, so this checks the form as well as
    // the presence.
    QVERIFY(!QUuid::fromString(a.uuid).isNull());
    QVERIFY(a.uuid != b.uuid);
    QCOMPARE(a.serial, QStringLiteral("KVX-0412"));
    QCOMPARE(a.productId, 0x00F8);
    QCOMPARE(a.port, QStringLiteral("1-2.3"));
    QCOMPARE(a.slot, QStringLiteral("A1"));
    QCOMPARE(a.releaseVersion, QStringLiteral("1.4.2"));
    QCOMPARE(a.releaseFile, source.releaseFile);
    QCOMPARE(a.releaseSha256, QString(64, QLatin1Char('f')));
    QCOMPARE(a.manifestSha256, source.manifestSha256);
    QCOMPARE(a.keyFingerprint, QStringLiteral("SHA256:abc"));
    QCOMPARE(a.trustedComment, QStringLiteral("timestamp:1 file:r.korvex"));
    QCOMPARE(a.files.size(), size_t(2));
    // Index 1 must be the second image, so the order of the parts is kept. The extra parentheses
    // stop the macro from splitting the braces at their commas.
    QCOMPARE(a.files[1], (RecordFile{QStringLiteral("part2"), QStringLiteral("/r/fpga.bit"), 300,
                                     QString(64, QLatin1Char('2'))}));
    QCOMPARE(a.station, QStringLiteral("B1"));
    QCOMPARE(a.operatorName, QStringLiteral("anna"));
    QCOMPARE(a.toolVersion, QStringLiteral("1.0.0"));
    QCOMPARE(a.attempt, 2);
    QCOMPARE(a.endMs, source.endMs);
    QCOMPARE(a.startMs, source.endMs - 4200);
    // The source did not ask for a verify, which is recorded as "off" and not left empty.
    QCOMPARE(a.verify.result, QStringLiteral("off"));
}

void TstLineRecord::verify_data()
{
    QTest::addColumn<bool>("asked");
    QTest::addColumn<int>("kind"); // -1: not reached
    QTest::addColumn<QString>("result");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("offset");
    // The kind of 0 makes verify() fill in a result all the same, so the row shows that a result
    // nobody asked for is ignored.
    QTest::newRow("off") << false << 0 << QStringLiteral("off") << qint64(-1) << qint64(-1);
    // Asked for but without a result: the source's verify stays unset, and that must read
    // differently from "off".
    QTest::newRow("not reached") << true << -1 << QStringLiteral("not-reached") << qint64(-1)
                                 << qint64(-1);
    QTest::newRow("verified") << true << int(VerifyResult::Kind::Verified)
                              << QStringLiteral("verified") << qint64(300) << qint64(-1);
    // A mismatch records where it happened, offset 17, and leaves the byte count at -1. The
    // verified and short rows do the reverse.
    QTest::newRow("mismatch") << true << int(VerifyResult::Kind::Mismatch)
                              << QStringLiteral("mismatch") << qint64(-1) << qint64(17);
    QTest::newRow("short") << true << int(VerifyResult::Kind::Short) << QStringLiteral("short")
                           << qint64(300) << qint64(-1);
}

void TstLineRecord::verify()
{
    QFETCH(bool, asked);
    QFETCH(int, kind);
    QFETCH(QString, result);
    QFETCH(qint64, bytes);
    QFETCH(qint64, offset);
    RecordSource source;
    source.verifyAsked = asked;
    // Every kind gets the same numbers, so the kind alone decides which of them reach the record.
    // Those that do not apply must come out as -1.
    if (kind >= 0)
        source.verify = VerifyResult{VerifyResult::Kind(kind), 300, 17, 0xAA, 0x55};
    const LineRecord rec = makeLineRecord(unitAt({}), UnitResult{}, {}, {}, source);
    QCOMPARE(rec.verify.result, result);
    QCOMPARE(rec.verify.bytes, bytes);
    QCOMPARE(rec.verify.offset, offset);
    // The two byte values belong to a mismatch. In other rows -1 marks them as absent, which no
    // real byte can equal.
    QCOMPARE(rec.verify.expected, result == QLatin1String("mismatch") ? 0xAA : -1);
    QCOMPARE(rec.verify.actual, result == QLatin1String("mismatch") ? 0x55 : -1);
}

void TstLineRecord::jsonRoundTrip()
{
    // Takes each record by value, because the elements of the list are const and the verify part
    // is replaced below.
    for (LineRecord r :
         {test::hostileRecord(), test::makeRecord(QStringLiteral("A"), {}, QStringLiteral("S1"),
                                                  QStringLiteral("B1"), 1)}) {
        // A mismatch fills offset, expected and actual, so these fields take part in the round
        // trip too.
        r.verify = {QStringLiteral("mismatch"), -1, 17, 0xAA, 0x55};
        // Going through text and not just through objects also tests the escaping and parsing of
        // the strings.
        const QByteArray text = QJsonDocument(recordToJson(r)).toJson(QJsonDocument::Compact);
        const Result<LineRecord> back = recordFromJson(QJsonDocument::fromJson(text).object());
        QVERIFY2(back.ok(), qPrintable(back.error.message()));
        QCOMPARE(back.value, r);
    }
}

void TstLineRecord::jsonNames()
{
    // The names the station's JSON-lines record gives these fields already.
    const QJsonObject o = recordToJson(test::makeRecord(QStringLiteral("A"), QStringLiteral("1.0"),
                                                        QStringLiteral("S1"), QStringLiteral("B1"),
                                                        1, QStringLiteral("timeout")));
    // A field renamed in both the writer and the reader would still pass the round trip. Checking
    // the literal names catches that.
    for (const char *name : {"serial", "port", "slot", "files", "release", "attempt", "result",
                             "code", "reason", "verify", "version"})
        QVERIFY2(o.contains(QLatin1String(name)), name);
    const QJsonObject release = o.value(QStringLiteral("release")).toObject();
    for (const char *name : {"version", "file", "sha256", "keyId", "keyFingerprint",
                             "trustedComment", "manifestSha256"})
        QVERIFY2(release.contains(QLatin1String(name)), name);
    const QJsonObject file = o.value(QStringLiteral("files")).toArray().at(0).toObject();
    // QJsonObject returns its keys sorted, hence the alphabetical list. Unlike the contains()
    // checks, this also fails on an extra key.
    QCOMPARE(file.keys(), (QStringList{QStringLiteral("part"), QStringLiteral("path"),
                                       QStringLiteral("sha256"), QStringLiteral("size")}));
    for (const char *name : {"uuid", "productId", "station", "operator", "startMs", "endMs"})
        QVERIFY2(o.contains(QLatin1String(name)), name);
}

void TstLineRecord::jsonMalformed_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("named");
    // Undefined is the sign for jsonMalformed() to remove the field instead of setting it.
    QTest::newRow("no uuid") << "uuid" << QJsonValue(QJsonValue::Undefined) << "uuid";
    QTest::newRow("uuid a number") << "uuid" << QJsonValue(4) << "uuid";
    QTest::newRow("no result") << "result" << QJsonValue(QJsonValue::Undefined) << "result";
    // A number written as text is refused, not converted.
    QTest::newRow("attempt text") << "attempt" << QJsonValue(QStringLiteral("2")) << "attempt";
    QTest::newRow("files an object") << "files" << QJsonValue(QJsonObject()) << "files";
    QTest::newRow("file not object") << "files" << QJsonValue(QJsonArray{1}) << "files";
    // A fault inside a list entry is named by a dotted path without the entry's index:
    // "files.size".
    QTest::newRow("file size text")
        << "files"
        << QJsonValue(QJsonArray{QJsonObject{{QStringLiteral("size"), QStringLiteral("1")}}})
        << "files.size";
    QTest::newRow("verify bytes text")
        << "verify" << QJsonValue(QJsonObject{{QStringLiteral("bytes"), QStringLiteral("x")}})
        << "verify.bytes";
    // An empty list is still the wrong type where an object belongs. It must not pass for a
    // release without fields.
    QTest::newRow("release a list") << "release" << QJsonValue(QJsonArray()) << "release";
    QTest::newRow("key id a number")
        << "release" << QJsonValue(QJsonObject{{QStringLiteral("keyId"), 5}}) << "release.keyId";
}

void TstLineRecord::jsonMalformed()
{
    QFETCH(QString, field);
    QFETCH(QJsonValue, value);
    QFETCH(QString, named);
    // Starts from a well-formed record, so the one field changed below is the sole cause of the
    // error.
    QJsonObject o = recordToJson(test::makeRecord(QStringLiteral("A"), QStringLiteral("1.0"),
                                                  QStringLiteral("S1"), QStringLiteral("B1"), 1));
    if (value.isUndefined())
        o.remove(field);
    else
        o[field] = value;
    const Result<LineRecord> r = recordFromJson(o);
    QCOMPARE(r.error.code(), ErrorCode::RecordMalformed);
    // The error's what() must be exactly the field's name, with no other text around it.
    QCOMPARE(r.error.what(), named);
}

void TstLineRecord::storableText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("stored");
    // Together these two code units encode the single character U+1F600. Either one alone is not
    // valid Unicode text and has no UTF-8 form.
    const QChar high(0xD83D), low(0xDE00);
    QTest::newRow("plain") << "KVX-0412"
                           << "KVX-0412";
    // The NUL is the one control character replaced in these rows. Tabs, line ends, escape and
    // delete pass through unchanged.
    QTest::newRow("control characters kept") << "a\t\r\n\x1b\x01\x7f"
                                             << "a\t\r\n\x1b\x01\x7f";
    // The explicit length of 3 carries the text past the NUL, where a plain literal would end at
    // "a".
    QTest::newRow("nul replaced") << QString::fromUtf16(u"a\0b", 3) << QStringLiteral("a\uFFFDb");
    QTest::newRow("pair kept") << QString(high) + low << QString(high) + low;
    // The lone half becomes one U+FFFD, and the "x" after it must not be swallowed as if it were
    // the second half.
    QTest::newRow("lone high") << QString(high) + QLatin1Char('x') << QStringLiteral("\uFFFDx");
    QTest::newRow("lone low") << QString(low) << QStringLiteral("\uFFFD");
    QTest::newRow("high at end") << QStringLiteral("x") + high << QStringLiteral("x\uFFFD");
}

void TstLineRecord::storableText()
{
    QFETCH(QString, text);
    QFETCH(QString, stored);
    // The qualifier is needed because inside the class the plain name finds this test slot, which
    // hides the function.
    QCOMPARE(station::storableText(text), stored);
}

void TstLineRecord::benchIdentity_data()
{
    QTest::addColumn<QByteArray>("settings"); // empty: no file
    QTest::addColumn<QString>("station");     // empty: the host name
    QTest::newRow("no file") << QByteArray() << QString();
    QTest::newRow("station-id") << QByteArray("station-id = bench-07\n") << "bench-07";
    // The value loses its outer spaces and keeps the inner one, giving "B 2". The other names in
    // the file do not disturb the lookup.
    QTest::newRow("among others") << QByteArray("# line 3\nstore = postgresql:///line\n"
                                                "  station-id=B 2  \nslots = /x\n")
                                  << "B 2";
    QTest::newRow("commented out") << QByteArray("# station-id = old\n") << QString();
    // A name with nothing after the equals sign counts as not set, so the host name is used and
    // not an empty station.
    QTest::newRow("empty value") << QByteArray("station-id =\n") << QString();
    // The later line wins, and it is read although the text ends without a line break.
    QTest::newRow("last counts") << QByteArray("station-id = a\nstation-id = b") << "b";
    // Names are matched whole: "station-identity" must not be taken for "station-id".
    QTest::newRow("other key like it") << QByteArray("station-identity = x\n") << QString();
}

void TstLineRecord::benchIdentity()
{
    QFETCH(QByteArray, settings);
    QFETCH(QString, station);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("station"));
    // Without text no file is made, so the loader gets a path that does not exist. Otherwise the
    // file closes at the end of this block, before it is loaded.
    if (!settings.isEmpty()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(settings);
    }
    const Result<BenchIdentity> b = loadBenchIdentity(path, QStringLiteral("9.9"));
    QVERIFY2(b.ok(), qPrintable(b.error.message()));
    QCOMPARE(b.value.station, station.isEmpty() ? QSysInfo::machineHostName() : station);
    QCOMPARE(b.value.toolVersion, QStringLiteral("9.9"));
    // The operator name depends on who runs the test, so it is checked just for not being empty.
    QVERIFY(!b.value.operatorName.isEmpty());
}

void TstLineRecord::benchIdentityUnreadable()
{
    QTemporaryDir dir;
    // A folder where the file belongs cannot be read as settings.
    const Result<BenchIdentity> b = loadBenchIdentity(dir.path(), QStringLiteral("9.9"));
    // A missing file gives the defaults, but something that is there and cannot be read is an
    // error. Otherwise records could carry the host name while a station id was configured.
    QCOMPARE(b.error.code(), ErrorCode::FileError);
    // The message must hold the path, so that whoever reads it can tell which file to look at.
    QVERIFY(b.error.message().contains(dir.path()));
}

// Runs without a display, on a QCoreApplication. The moc include must follow the class, as the
// generated code needs its full declaration.
QTEST_GUILESS_MAIN(TstLineRecord)
#include "tst_line_record.moc"
