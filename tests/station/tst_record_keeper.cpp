// The record keeper: every attempt handed to it is committed to the bench's
// store and its journal in the order it came, exactly once; a store that
// cannot take a record holds it and every later one, in order, and settle()
// says so until the store can take them again or another store is chosen; the
// journal's lines are the records; the shipper moves them to a real line
// store; a keeper destroyed with records in flight commits them first.
#include <csignal>
#include <memory>

#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

#include "station/records/record_journal.h"
#include "station/records/record_keeper.h"
#include "support/file_size_limit.h"
#include "support/json_schema_check.h"
#include "support/postgres_cluster.h"
#include "support/record_cases.h"

using namespace korvex;
using namespace korvex::station;

namespace {

using test::FileSizeLimit;

// The plain QTRY_ macros give up after 5 s. Waits for the keeper's own retry or for the line store
// take this bound instead.
constexpr int kWaitMs = 60000; // a bound for a wait that should end far sooner

// Images with the release and signing fields set. The hashes are 64 repeated digits, not computed
// from the bytes, so no test may expect them to match.
PinnedImages releaseImages()
{
    PinnedImages images;
    images.parts = {{Part::Part1, QStringLiteral("/r/ctl.bin"), QByteArray(100, 'x'),
                     QString(64, QLatin1Char('1'))},
                    {Part::Part2, QStringLiteral("/r/fpga.bit"), QByteArray(300, 'y'),
                     QString(64, QLatin1Char('2'))}};
    images.releaseVersion = QStringLiteral("1.4.2");
    images.releaseSha256 = QString(64, QLatin1Char('f'));
    images.signingKeyId = QStringLiteral("1A2B3C4D");
    images.signingKeyFingerprint = QString(64, QLatin1Char('e'));
    // Quotes, a tab and a control byte have to be escaped in JSON, so the journal test sees
    // whether such text survives the way there and back.
    images.trustedComment = QStringLiteral("timestamp:1 \"file\":r.korvex\t\x01");
    return images;
}

// The release and signing fields stay at their defaults here, for the attempts that did not come
// from a release.
PinnedImages looseImages()
{
    PinnedImages images;
    images.parts = {{Part::Fpga, QStringLiteral("/srv/top.bit"), QByteArray(64, 'z'),
                     QString(64, QLatin1Char('3'))}};
    return images;
}

// Slot and port go round by four: units 1 and 5 both get S2 and 1-2.2, but differ in key and
// serial. The metrics test counts on that to hit one slot twice.
UnitRef unitNumber(int i)
{
    UnitRef u;
    u.key = QStringLiteral("/sys/unit%1").arg(i);
    u.port = QStringLiteral("1-2.%1").arg(i % 4 + 1);
    u.slot = QStringLiteral("S%1").arg(i % 4 + 1);
    u.serial = QStringLiteral("KVX-%1").arg(i, 4, 10, QLatin1Char('0'));
    u.productId = 0x00F8;
    return u;
}

UnitResult passed()
{
    UnitResult r;
    r.outcome = Outcome::Passed;
    r.elapsedMs = 4200;
    return r;
}

const BenchIdentity kBench{QStringLiteral("B07"), QStringLiteral("anna"), QStringLiteral("1.0.0")};

// Without a journal, journalPath keeps its default. The short retry lets held records land soon
// after a fault ends; a test that must rule the retry out raises it.
KeeperOptions optionsIn(const QTemporaryDir &dir, bool journal = true)
{
    KeeperOptions o;
    o.localPath = dir.filePath(QStringLiteral("bench.sqlite"));
    if (journal)
        o.journalPath = dir.filePath(QStringLiteral("records.jsonl"));
    o.bench = kBench;
    o.retryMs = 50;
    return o;
}

// The journal's lines as JSON objects.
std::vector<QJsonObject> journalLines(const QString &path)
{
    // No path and no readable file both give no lines, so a missing journal fails in the caller's
    // comparison and not in this reader.
    std::vector<QJsonObject> lines;
    if (path.isEmpty())
        return lines;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : f.readAll().split('\n')) {
        // A final newline leaves an empty last piece, which is no record. A line that is not a
        // JSON object still counts: it becomes an empty object, and its missing uuid shows in the
        // comparison.
        if (!line.isEmpty())
            lines.push_back(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

QStringList journalUuids(const QString &path)
{
    QStringList uuids;
    for (const QJsonObject &o : journalLines(path))
        uuids << o.value(QStringLiteral("uuid")).toString();
    return uuids;
}

// The uuids of a local store, in commit order.
QStringList storeUuids(const QString &path)
{
    // Uses a connection of its own, also while a keeper has the file open, so it sees committed
    // records only.
    LocalRecordStore store;
    // The reason goes out as the only entry, so the caller's comparison fails and shows it; an
    // empty list could pass where no records are expected.
    if (!store.open(path).ok())
        return {QStringLiteral("cannot open %1").arg(path)};
    QSqlQuery q(store.database());
    q.exec(QStringLiteral("SELECT uuid FROM unit_record ORDER BY seq"));
    QStringList uuids;
    while (q.next())
        uuids << q.value(0).toString();
    return uuids;
}

// A sample's value in a metrics file ("name{labels}"), -1 when it has none.
double metric(const QString &path, const QString &series)
{
    // The file is read anew at each call, so QTRY_COMPARE can poll it until the keeper has
    // rewritten it.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        // The space after the series keeps a longer name from matching. In a line like up{a="b"} 2
        // the text after that space is the value, 2. The series must be ASCII, as mid() counts
        // bytes and series.size() UTF-16 units.
        if (line.startsWith(series.toUtf8() + ' '))
            return line.mid(series.size() + 1).toDouble();
    }
    return -1;
}

QStringList uuidsOf(const std::vector<LineRecord> &records)
{
    QStringList uuids;
    for (const LineRecord &r : records)
        uuids << r.uuid;
    return uuids;
}

} // namespace

// keep() hands back the finished record with its uuid, while the commit may still be to come;
// settle() reports whether the records have landed. So the tests collect what keep() returned,
// settle, and compare that list with what the store, the journal and the signals show. Each test
// or row makes a folder of its own, since optionsIn() gives the same file names every time.
class TstRecordKeeper : public QObject {
    Q_OBJECT
private slots:
    void init() { QVERIFY(dir_.isValid()); }
    void committedInOrder_data();
    void committedInOrder();
    void journalLineIsTheRecord_data();
    void journalLineIsTheRecord();
    void heldUntilTheStoreTakesIt_data();
    void heldUntilTheStoreTakesIt();
    void openFails_data();
    void openFails();
    void destroyedWithRecordsInFlight();
    void metricsFollowTheRecords();
    void shipsToTheLineStore();

private:
    QTemporaryDir dir_;
};

void TstRecordKeeper::committedInOrder_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("journal");
    QTest::newRow("one") << 1 << true;
    QTest::newRow("a shift's worth") << 300 << true;
    QTest::newRow("no journal") << 40 << false;
}

void TstRecordKeeper::committedInOrder()
{
    QFETCH(int, count);
    QFETCH(bool, journal);
    QTemporaryDir dir;
    const KeeperOptions options = optionsIn(dir, journal);
    RecordKeeper keeper(options);
    // Both spies are connected before open(), so no signal can slip past them.
    QSignalSpy saved(&keeper, &RecordKeeper::recordSaved);
    QSignalSpy notSaved(&keeper, &RecordKeeper::recordNotSaved);
    QVERIFY2(keeper.open().ok(), "open");
    QCOMPARE(keeper.localPath(), options.localPath);
    std::vector<LineRecord> kept;
    // Nothing waits between the calls, so records can pile up behind the commits, and the order
    // has to hold then too.
    for (int i = 0; i < count; ++i)
        kept.push_back(keeper.keep(unitNumber(i), passed(), releaseImages(), {}));
    const Error e = keeper.settle();
    QVERIFY2(e.ok(), qPrintable(e.message()));
    QCOMPARE(keeper.status().held, 0);
    QVERIFY(keeper.heldRecords().empty());
    // The keeper is still open here: after a settle() without error the records are already there
    // for other readers of the files.
    QCOMPARE(storeUuids(options.localPath), uuidsOf(kept));
    QCOMPARE(journalUuids(options.journalPath), journal ? uuidsOf(kept) : QStringList());
    // Signals may arrive only once the event loop runs, which QTRY_COMPARE sees to. They must then
    // stand in the order of keep().
    QTRY_COMPARE(saved.size(), count);
    for (int i = 0; i < count; ++i)
        QCOMPARE(saved.at(i).at(0).toString(), kept[size_t(i)].uuid);
    QCOMPARE(notSaved.size(), 0);
    LocalRecordStore store;
    QVERIFY(store.open(options.localPath).ok());
    // The lists above compared uuids only; here the last record is read back whole.
    const Result<std::vector<LineRecord>> found = store.find(kept.back().uuid);
    QVERIFY(found.ok());
    QCOMPARE(found.value.size(), size_t(1));
    QCOMPARE(found.value.front(), kept.back());
}

void TstRecordKeeper::journalLineIsTheRecord_data()
{
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<bool>("release");
    QTest::addColumn<bool>("verifyAsked");
    QTest::addColumn<int>("verifyKind"); // -1: not reached
    QTest::newRow("passed, verified") << int(Outcome::Passed) << int(ErrorCode::None) << true
                                      << true << int(VerifyResult::Kind::Verified);
    // Verify was asked for but not reached. The loose files row has no result either, but there
    // nobody asked, and the record has to keep the two apart.
    QTest::newRow("timed out") << int(Outcome::Failed) << int(ErrorCode::Timeout) << true << true
                               << -1;
    QTest::newRow("mismatch") << int(Outcome::Mismatch) << int(ErrorCode::Mismatch) << true << true
                              << int(VerifyResult::Kind::Mismatch);
    QTest::newRow("loose files, no verify")
        << int(Outcome::Passed) << int(ErrorCode::None) << false << false << -1;
    QTest::newRow("erased") << int(Outcome::ErasedNotWritten) << int(ErrorCode::Interrupted)
                            << false << false << -1;
    QTest::newRow("no access") << int(Outcome::NoAccess) << int(ErrorCode::NoAccess) << true
                               << false << -1;
}

void TstRecordKeeper::journalLineIsTheRecord()
{
    QFETCH(int, outcome);
    QFETCH(int, errorCode);
    QFETCH(bool, release);
    QFETCH(bool, verifyAsked);
    QFETCH(int, verifyKind);
    QTemporaryDir dir;
    const KeeperOptions options = optionsIn(dir);
    RecordKeeper keeper(options);
    QVERIFY(keeper.open().ok());
    UnitResult result = passed();
    result.outcome = Outcome(outcome);
    result.attempt = 2;
    // Only an attempt that did not pass carries an error. Its place is filled in too, so the round
    // trip covers those fields as well.
    if (result.outcome != Outcome::Passed) {
        result.error = Error(ErrorCode(errorCode), 0, QStringLiteral("no reply \"within\" 60 s"));
        result.error.place.command = 0x11;
        result.error.place.part = QStringLiteral("part2");
        result.error.place.chunk = 37;
        result.error.place.chunks = 137;
        result.error.place.offset = 18944;
        result.error.prefix(QStringLiteral("part2, chunk 37 of 137"));
    }
    RecordSource source;
    source.verifyAsked = verifyAsked;
    if (verifyKind >= 0)
        source.verify = VerifyResult{VerifyResult::Kind(verifyKind), 300, 17, 0xAB, 0xCD};
    if (release) {
        source.releaseFile = QStringLiteral("/r/r.korvex");
        source.manifestSha256 = QString(64, QLatin1Char('d'));
    }
    // The time has a fraction on purpose: the journal must write it as .250Z and not drop the
    // milliseconds.
    source.endMs = test::utcMs("2026-12-19T10:00:00.250Z");
    const LineRecord record = keeper.keep(unitNumber(3), result,
                                          release ? releaseImages() : looseImages(), source);
    QVERIFY(keeper.settle().ok());

    const std::vector<QJsonObject> lines = journalLines(options.journalPath);
    QCOMPARE(lines.size(), size_t(1));
    // This is a copy, because keys are taken out of it below while the schema check needs the
    // whole line.
    QJsonObject line = lines.front();
    QCOMPARE(line.value(QStringLiteral("event")).toString(), QStringLiteral("result"));
    QCOMPARE(line.value(QStringLiteral("schema")).toInt(), 1);
    QCOMPARE(line.value(QStringLiteral("time")).toString(),
             QStringLiteral("2026-12-19T10:00:00.250Z"));
    QCOMPARE(line.value(QStringLiteral("device")).toString(), record.serial);
    QCOMPARE(line.value(QStringLiteral("durationMs")).toInt(), 4200);
    // These five keys belong to the journal line, not to recordToJson(). With them gone the rest
    // has to match exactly, so a key too many or too few fails.
    for (const char *own : {"event", "schema", "time", "device", "durationMs"})
        line.remove(QLatin1String(own));
    QCOMPARE(line, recordToJson(record));
    const Result<LineRecord> back = recordFromJson(line);
    QVERIFY2(back.ok(), qPrintable(back.error.message()));
    QCOMPARE(back.value, record);

    // The schema is checked on the line with the journal's own keys still in it. The text is
    // written again from the parsed object, so this tests names and values, not the bytes of the
    // file.
    const QString problems = test::jsonSchemaProblems(
        QJsonDocument(lines.front()).toJson(QJsonDocument::Compact) + '\n');
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

// A store that cannot commit (every write of this process refused, as on a
// full disk; or a journal on a full device) holds the record and every later
// one; they land, in order and once, as soon as a store can take them.
void TstRecordKeeper::heldUntilTheStoreTakesIt_data()
{
    // The remedies are the keeper's own retry, a call of settle(), and a change of store or
    // journal with useStore().
    QTest::addColumn<QString>("fault");  // "full disk", "full journal"
    QTest::addColumn<QString>("remedy"); // "wait", "settle", "other store"
    QTest::newRow("full disk, then room again") << "full disk"
                                                << "wait";
    QTest::newRow("full disk, then settle") << "full disk"
                                            << "settle";
    QTest::newRow("full disk, another store") << "full disk"
                                              << "other store";
    QTest::newRow("full journal, another journal") << "full journal"
                                                   << "other store";
}

void TstRecordKeeper::heldUntilTheStoreTakesIt()
{
    QFETCH(QString, fault);
    QFETCH(QString, remedy);
    QTemporaryDir dir;
    KeeperOptions options = optionsIn(dir);
    const bool fullJournal = fault == QLatin1String("full journal");
    // On Linux /dev/full opens like a file but refuses writes for want of space, so open()
    // succeeds and the fault comes with the first line.
    if (fullJournal)
        options.journalPath = QStringLiteral("/dev/full");
    // Held records are tried again on their own only where the remedy is to wait.
    options.retryMs = remedy == QLatin1String("wait") ? 50 : 600000;
    RecordKeeper keeper(options);
    QSignalSpy saved(&keeper, &RecordKeeper::recordSaved);
    QSignalSpy notSaved(&keeper, &RecordKeeper::recordNotSaved);
    QVERIFY(keeper.open().ok());
    std::vector<LineRecord> before;
    // One record lands before the disk fills, to show later that it is neither lost nor taken
    // along to another store. A full journal takes none from the start, so before stays empty.
    if (!fullJournal) {
        before.push_back(keeper.keep(unitNumber(0), passed(), releaseImages(), {}));
        QVERIFY(keeper.settle().ok());
    }
    std::vector<LineRecord> held;
    {
        // With a limit of 1 byte no file can take a record. RLIM_INFINITY sets no bound where the
        // journal alone is at fault.
        FileSizeLimit limit(fullJournal ? RLIM_INFINITY : 1);
        for (int i = 1; i <= 3; ++i)
            held.push_back(keeper.keep(unitNumber(i), passed(), releaseImages(), {}));
        const Error e = keeper.settle();
        QCOMPARE(e.code(), ErrorCode::FileWriteError);
        QVERIFY2(e.message().contains(fullJournal ? options.journalPath : options.localPath),
                 qPrintable(e.message()));
        // A second settle tries again, and is refused again.
        QCOMPARE(keeper.settle().code(), ErrorCode::FileWriteError);
        // The count is still 3 after two refused tries: a try neither drops a record nor queues it
        // again.
        QCOMPARE(keeper.status().held, 3);
        QCOMPARE(keeper.status().heldError.code(), ErrorCode::FileWriteError);
        QCOMPARE(uuidsOf(keeper.heldRecords()), uuidsOf(held));
        // One refusal is expected for each record, in the order of keep(), though settle() was
        // refused twice.
        QTRY_COMPARE(notSaved.size(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(notSaved.at(i).at(0).toString(), held[size_t(i)].uuid);
    }
    // The end of the block lifted the size limit, so the disk has room again. /dev/full goes on
    // refusing, which is why that row has to change the journal.
    QString landedIn = options.localPath;
    QString journalIn = options.journalPath;
    // Only status() is called during the wait, so the keeper's retry has to bring the count to 0
    // by itself. In the settle row neither branch runs, and the settle() after them has to land
    // the records.
    if (remedy == QLatin1String("wait")) {
        QTRY_COMPARE_WITH_TIMEOUT(keeper.status().held, 0, kWaitMs);
    } else if (remedy == QLatin1String("other store")) {
        journalIn = dir.filePath(QStringLiteral("other.jsonl"));
        if (!fullJournal)
            landedIn = dir.filePath(QStringLiteral("other.sqlite"));
        // The held records must go to the pair named here. In the full journal row that is the
        // same store with a new journal.
        const Error e = keeper.useStore(landedIn, journalIn);
        QVERIFY2(e.ok(), qPrintable(e.message()));
        QCOMPARE(keeper.localPath(), landedIn);
        QCOMPARE(keeper.journalPath(), journalIn);
    }
    const Error e = keeper.settle();
    QVERIFY2(e.ok(), qPrintable(e.message()));
    QCOMPARE(keeper.status().held, 0);
    QVERIFY(keeper.heldRecords().empty());
    // Nothing lost and nothing twice, in order.
    const bool sameStore = landedIn == options.localPath;
    // In the same store record 0 stands before the three held ones, four in all; another store has
    // just the three. With the full journal before is empty, and the store must show three, not
    // six, however far a refused try got.
    QCOMPARE(storeUuids(landedIn),
             uuidsOf(sameStore ? before : std::vector<LineRecord>{}) + uuidsOf(held));
    // The store left behind keeps its one record and gets none of the held ones.
    if (!sameStore)
        QCOMPARE(storeUuids(options.localPath), uuidsOf(before));
    const bool sameJournal = journalIn == options.journalPath;
    QCOMPARE(journalUuids(journalIn),
             uuidsOf(sameJournal ? before : std::vector<LineRecord>{}) + uuidsOf(held));
    QTRY_COMPARE(saved.size(), int(before.size() + held.size()));
    QCOMPARE(saved.last().at(0).toString(), held.back().uuid);
}

// Each row spoils one path; plain is a text file that the test writes first.
void TstRecordKeeper::openFails_data()
{
    QTest::addColumn<QString>("local"); // relative to a file that is no folder
    QTest::addColumn<QString>("journal");
    QTest::addColumn<QString>("metrics");
    QTest::newRow("store under a file") << "plain/bench.sqlite"
                                        << ""
                                        << "";
    QTest::newRow("journal under a file") << "bench.sqlite"
                                          << "plain/records.jsonl"
                                          << "";
    QTest::newRow("store is no store") << "plain"
                                       << ""
                                       << "";
    QTest::newRow("metrics under a file") << "bench.sqlite"
                                          << ""
                                          << "plain/korvex.prom";
}

void TstRecordKeeper::openFails()
{
    QFETCH(QString, local);
    QFETCH(QString, journal);
    QFETCH(QString, metrics);
    QTemporaryDir dir;
    QFile plain(dir.filePath(QStringLiteral("plain")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("not a store, not a folder");
    plain.close();
    KeeperOptions options = optionsIn(dir);
    options.localPath = dir.filePath(local);
    // optionsIn() had set a journal; a row that names none clears it, so only the path under test
    // can fail.
    options.journalPath = journal.isEmpty() ? QString() : dir.filePath(journal);
    options.metricsPath = metrics.isEmpty() ? QString() : dir.filePath(metrics);
    RecordKeeper keeper(options);
    const Error e = keeper.open();
    QVERIFY(!e.ok());
    // The message must name the row's one bad path: metrics or journal where the row gives one,
    // else the store.
    const QString named = !metrics.isEmpty()   ? options.metricsPath
                          : !journal.isEmpty() ? options.journalPath
                                               : options.localPath;
    QVERIFY2(e.message().contains(named), qPrintable(e.message()));
    // A bad journal or metrics path is enough to keep the keeper closed, even where the store's
    // path is good.
    QVERIFY(!keeper.isOpen());
    // A record kept all the same is held, not lost.
    const LineRecord r = keeper.keep(unitNumber(1), passed(), releaseImages(), {});
    QVERIFY(!keeper.settle().ok());
    QCOMPARE(uuidsOf(keeper.heldRecords()), QStringList{r.uuid});
}

void TstRecordKeeper::destroyedWithRecordsInFlight()
{
    QTemporaryDir dir;
    const KeeperOptions options = optionsIn(dir);
    std::vector<LineRecord> kept;
    {
        // The destructor has to write whatever is still queued; 500 records without a settle()
        // make it likely that some are.
        RecordKeeper keeper(options);
        QVERIFY(keeper.open().ok());
        for (int i = 0; i < 500; ++i)
            kept.push_back(keeper.keep(unitNumber(i), passed(), releaseImages(), {}));
        // Gone at once, without settle.
    }
    // Whole lists are compared, so a record lost, doubled or out of order at the end shows in the
    // store and in the journal.
    QCOMPARE(storeUuids(options.localPath), uuidsOf(kept));
    QCOMPARE(journalUuids(options.journalPath), uuidsOf(kept));
}

// The bench's metrics start from what its store holds and follow each record.
void TstRecordKeeper::metricsFollowTheRecords()
{
    QTemporaryDir dir;
    KeeperOptions options = optionsIn(dir);
    options.metricsPath = dir.filePath(QStringLiteral("node-exporter/korvex.prom"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("node-exporter"))));
    {
        LocalRecordStore before; // a bench that ran before
        QVERIFY(before.open(options.localPath).ok());
        // An earlier pass and a later timeout in slot S2 make the keeper start with 1 passed, 1
        // failed and a run of 1 failure.
        QVERIFY(before.commit(test::makeRecord("KVX-1", "1.0", "S2", "B07", 1000)).ok());
        QVERIFY(before.commit(test::makeRecord("KVX-2", "1.0", "S2", "B07", 2000, "timeout")).ok());
    }
    // metric() compares text, so the labels must stand in the order in which the keeper writes
    // them.
    const auto series = [](const char *name) {
        return QStringLiteral("%1{station=\"B07\",slot=\"S2\"}").arg(QLatin1String(name));
    };
    RecordKeeper keeper(options);
    QVERIFY(keeper.open().ok());
    // This is read without a wait: the file has to hold the store's totals by the time open()
    // returns.
    QCOMPARE(metric(options.metricsPath, series("korvex_units_passed_total")), 1.0);
    QCOMPARE(metric(options.metricsPath, series("korvex_units_failed_total")), 1.0);
    QCOMPARE(metric(options.metricsPath, series("korvex_slot_consecutive_failures")), 1.0);

    // Unit 1 goes to slot 1 % 4 + 1 = 2, the slot of the earlier records, so the run of failures
    // grows from 1 to 2.
    UnitResult failed = passed();
    failed.outcome = Outcome::Failed;
    failed.error = Error(ErrorCode::Timeout, 0, QStringLiteral("no reply"));
    keeper.keep(unitNumber(1), failed, releaseImages(), {}); // slot S2
    QVERIFY(keeper.settle().ok());
    // settle() answers for the commit, but the metrics file may follow a little later, hence the
    // polling.
    QTRY_COMPARE(metric(options.metricsPath, series("korvex_slot_consecutive_failures")), 2.0);
    QCOMPARE(metric(options.metricsPath, series("korvex_units_failed_total")), 2.0);
    // Unit 5 gives 5 % 4 + 1 = 2 as well, and a single pass sets the run of failures back to 0.
    keeper.keep(unitNumber(5), passed(), releaseImages(), {}); // slot S2 again
    QVERIFY(keeper.settle().ok());
    QTRY_COMPARE(metric(options.metricsPath, series("korvex_units_passed_total")), 2.0);
    QCOMPARE(metric(options.metricsPath, series("korvex_slot_consecutive_failures")), 0.0);
}

// The records wait in the outbox while the server is down, and reach it
// once each when it is back; the backlog the keeper reports follows.
void TstRecordKeeper::shipsToTheLineStore()
{
    // A missing server fails the test and does not skip it, so a run without PostgreSQL cannot
    // pass for a full one.
    if (!test::PostgresCluster::available())
        QFAIL("PostgreSQL 15 is not installed (scripts/install-deps.sh)");
    test::PostgresCluster pg;
    QVERIFY2(pg.create(), qPrintable(pg.error()));
    QTemporaryDir dir;
    KeeperOptions options = optionsIn(dir);
    const Result<LineConnection> line = parseLineConnection(pg.url());
    QVERIFY(line.ok());
    options.line = line.value;
    options.metricsPath = dir.filePath(QStringLiteral("korvex.prom"));
    const QString waiting = QStringLiteral("korvex_line_store_records_waiting{station=\"B07\"}");
    // The cluster is made first and then stopped, so the keeper gets a well-formed address at
    // which nothing answers.
    QVERIFY2(pg.stop(false), qPrintable(pg.error()));
    constexpr int kCount = 60;
    std::vector<LineRecord> kept;
    {
        RecordKeeper keeper(options);
        QSignalSpy changed(&keeper, &RecordKeeper::statusChanged);
        QVERIFY(keeper.open().ok());
        QVERIFY(keeper.status().lineSet);
        for (int i = 0; i < kCount; ++i)
            kept.push_back(keeper.keep(unitNumber(i), passed(), releaseImages(), {}));
        QVERIFY(keeper.settle().ok()); // the local store's commit does not wait for the server
        QTRY_COMPARE_WITH_TIMEOUT(keeper.status().backlog.waiting, int64_t(kCount), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!keeper.status().lineError.ok(), kWaitMs);
        QVERIFY(keeper.status().backlog.oldestCommittedMs > 0);
        QTRY_COMPARE(metric(options.metricsPath, waiting), double(kCount));
        QTRY_VERIFY(!changed.isEmpty());

        QVERIFY2(pg.start(), qPrintable(pg.error()));
        // Nothing asks the keeper to send after the server's start; it has to connect again on its
        // own and empty the outbox.
        QTRY_COMPARE_WITH_TIMEOUT(keeper.status().backlog.waiting, int64_t(0), kWaitMs);
        QVERIFY(keeper.status().lineError.ok());
        QTRY_COMPARE(metric(options.metricsPath, waiting), 0.0);
        // The test asks the server over a connection of its own, so the proof does not rest on the
        // keeper's status. A size of 1 below shows that no record was stored twice.
        LineStore server;
        QVERIFY(server.open(*options.line).ok());
        for (const LineRecord &r : kept) {
            const Result<std::vector<LineRecord>> found = server.find(r.uuid);
            QVERIFY(found.ok());
            QCOMPARE(found.value.size(), size_t(1));
            QCOMPARE(found.value.front(), r);
        }
    }
    // With the keeper gone, the sent marks must be in the bench's own file, or a later start would
    // find the records waiting again.
    LocalRecordStore store;
    QVERIFY(store.open(options.localPath).ok());
    QCOMPARE(store.backlog().value.waiting, int64_t(0));
}

QTEST_GUILESS_MAIN(TstRecordKeeper)
#include "tst_record_keeper.moc"
