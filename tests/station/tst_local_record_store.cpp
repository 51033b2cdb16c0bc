// The bench's own record store: a record committed is on the disk and reads
// back exactly; the outbox gives the unsent records in commit order; a store
// that cannot write says so, keeps nothing half-written and takes the same
// record again once it can; the yield and history queries over it.
#include <csignal>

#include <sys/resource.h>

#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

#include "station/records/local_record_store.h"
#include "station/records/record_sql.h"
#include "support/file_size_limit.h"
#include "support/small_line.h"

using namespace korvex;
using namespace korvex::station;

// The tests share one temporary folder but not a store: each names its own file there, and
// openFails() makes a folder for each row. A new test has to pick a file name not yet used, or it
// starts with another test's records.
class TstLocalRecordStore : public QObject {
    Q_OBJECT
private slots:
    void init() { QVERIFY(dir_.isValid()); }
    void commitReadsBack();
    void journalAndSync();
    void outboxOrder();
    void commitTwiceStoresOnce();
    void openFails_data();
    void openFails();
    void fullDiskKeepsTheRecord();
    void yield_data();
    void yield();
    void failuresHoursHistory();
    void migratesFromVersion1();

private:
    QString path(const char *name) const { return dir_.filePath(QLatin1String(name)); }
    QTemporaryDir dir_;
};

namespace {

using test::FileSizeLimit;

QString serialOf(int i) { return QStringLiteral("KVX-%1").arg(i, 4, 10, QLatin1Char('0')); }

// The number also sets the start time, i ms after a fixed moment: numbered(5) starts 4 ms after
// numbered(1). That lets a test tell commit order from start order.
LineRecord numbered(int i)
{
    return test::makeRecord(serialOf(i), QStringLiteral("1.0"), QStringLiteral("S1"),
                            QStringLiteral("B1"), test::utcMs("2026-12-14T08:00:00Z") + i);
}

} // namespace

void TstLocalRecordStore::commitReadsBack()
{
    const std::vector<LineRecord> records = {test::hostileRecord(), numbered(1)};
    {
        // Folders a and b do not exist yet, so open() has to make them. The inner scope ends this
        // store before the next one opens the same file.
        LocalRecordStore store;
        QVERIFY2(store.open(path("a/b/records.sqlite")).ok(), "open");
        for (const LineRecord &r : records)
            QVERIFY(store.commit(r).ok());
    }
    LocalRecordStore again; // a new connection reads what the disk holds
    QVERIFY(again.open(path("a/b/records.sqlite")).ok());
    for (const LineRecord &r : records) {
        // find() gives a list, so a record stored twice would show as a size of 2.
        const Result<std::vector<LineRecord>> found = again.find(r.uuid);
        QVERIFY2(found.ok(), qPrintable(found.error.message()));
        QCOMPARE(found.value.size(), size_t(1));
        QCOMPARE(found.value[0], r);
    }
    QCOMPARE(again.find(records[0].uuid).value[0].message.size(), records[0].message.size());
}

void TstLocalRecordStore::journalAndSync()
{
    LocalRecordStore store;
    QVERIFY(store.open(path("sync.sqlite")).ok());
    // The synchronous setting belongs to a connection, not to the file, so the question has to go
    // through the store's own database(); a second connection would answer with its own setting.
    QSqlQuery q(store.database());
    QVERIFY(q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("wal"));
    // With FULL, SQLite syncs the WAL at each commit; with NORMAL a power cut could take back the
    // last commits.
    QVERIFY(q.exec(QStringLiteral("PRAGMA synchronous")) && q.next());
    QCOMPARE(q.value(0).toInt(), 2); // FULL
    QVERIFY(q.exec(QStringLiteral("SELECT MAX(version) FROM schema_version")) && q.next());
    QCOMPARE(q.value(0).toInt(), 2);
}

void TstLocalRecordStore::outboxOrder()
{
    LocalRecordStore store;
    QVERIFY(store.open(path("outbox.sqlite")).ok());
    QCOMPARE(store.backlog().value, Backlog{});
    // The oldest commit time must lie between this reading and one taken after the commits, so the
    // store has to stamp it from the clock.
    const int64_t before = QDateTime::currentMSecsSinceEpoch();
    // Committed in an order their start times do not follow.
    std::vector<LineRecord> records;
    // By commit the first three are 5, 1, 4; by start time they would be 1, 2, 3, and the
    // comparison below would fail.
    for (int i : {5, 1, 4, 2, 3}) {
        records.push_back(numbered(i));
        QVERIFY(store.commit(records.back()).ok());
    }
    const Result<Backlog> waiting = store.backlog();
    QCOMPARE(waiting.value.waiting, int64_t(5));
    QVERIFY(waiting.value.oldestCommittedMs >= before);
    QVERIFY(waiting.value.oldestCommittedMs <= QDateTime::currentMSecsSinceEpoch());
    Result<std::vector<PendingRecord>> first = store.unsent(3);
    QCOMPARE(first.value.size(), size_t(3));
    for (size_t i = 0; i < 3; ++i)
        QCOMPARE(first.value[i].record, records[i]);
    // Numbers 5 and 1 are now sent. Number 4 was handed out too but not marked, so it has to come
    // back: reading the outbox does not empty it. Left are 4, 2, 3, which are records[2] to
    // records[4].
    QVERIFY(store.markSent({first.value[0].seq, first.value[1].seq}).ok());
    const Result<std::vector<PendingRecord>> rest = store.unsent(10);
    QCOMPARE(rest.value.size(), size_t(3));
    QCOMPARE(rest.value[0].record, records[2]);
    QCOMPARE(rest.value[2].record, records[4]);
    QCOMPARE(store.backlog().value.waiting, int64_t(3));
}

void TstLocalRecordStore::commitTwiceStoresOnce()
{
    LocalRecordStore store;
    QVERIFY(store.open(path("twice.sqlite")).ok());
    const LineRecord r = numbered(7);
    QVERIFY(store.commit(r).ok());
    // The second commit answers ok and adds nothing, so a caller unsure whether the first one
    // landed can repeat it.
    QVERIFY(store.commit(r).ok());
    QCOMPARE(store.find(r.uuid).value.size(), size_t(1));
    QCOMPARE(store.backlog().value.waiting, int64_t(1));
    // The yield counts are checked apart from the records: a repeat that left one record but was
    // counted twice would give 2 attempts.
    const Result<std::vector<YieldRow>> y = yieldBy(store.database(), YieldBy::Release, {});
    QCOMPARE(y.value.size(), size_t(1));
    QCOMPARE(y.value[0].attempts, int64_t(1));
}

void TstLocalRecordStore::openFails_data()
{
    QTest::addColumn<QByteArray>("content"); // of a file named "blocker"
    QTest::addColumn<QString>("name");       // the store, below the folder
    QTest::addColumn<int>("code");
    QTest::newRow("folder is a file")
        << QByteArray("x") << "blocker/records.sqlite" << int(ErrorCode::FileWriteError);
    // The file itself can be opened, but 4096 bytes of x carry no SQLite header, so the failure
    // comes from the database and has another code.
    QTest::newRow("not a database")
        << QByteArray(4096, 'x') << "blocker" << int(ErrorCode::StoreFailed);
}

void TstLocalRecordStore::openFails()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, name);
    QFETCH(int, code);
    // Both rows write a file named blocker with different content, so each gets a fresh folder.
    QTemporaryDir dir;
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly) && blocker.write(content) == content.size());
    blocker.close();
    LocalRecordStore store;
    const Error e = store.open(dir.filePath(name));
    QCOMPARE(int(e.code()), code);
    QVERIFY(e.message().contains(dir.filePath(name)));
    QVERIFY(!store.isOpen());
    // Without an open store commit() answers FileWriteError in both rows, also where open() itself
    // gave StoreFailed.
    QCOMPARE(store.commit(numbered(1)).code(), ErrorCode::FileWriteError);
}

void TstLocalRecordStore::fullDiskKeepsTheRecord()
{
    LocalRecordStore store;
    QVERIFY(store.open(path("full.sqlite")).ok());
    std::vector<LineRecord> kept;
    LineRecord refused;
    Error error;
    {
        // No file of this process may grow past 256 KiB more than the store
        // has now: the WAL soon cannot.
        const qint64 now = std::max(QFileInfo(path("full.sqlite")).size(),
                                    QFileInfo(path("full.sqlite-wal")).size());
        // The limit holds for each file by itself, hence the larger of the two as the base. It
        // ends with the block, and the later commit of the refused record needs that.
        FileSizeLimit limit(rlim_t(now + 256 * 1024));
        // The count only stops a store that never fails; error then stays ok and the check after
        // the block reports it.
        for (int i = 0; i < 1000 && error.ok(); ++i) {
            LineRecord r = test::hostileRecord();
            // Under one uuid the repeats would count as the same record and the files would not
            // grow.
            r.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // The record goes to kept when committed and to refused when not; the loop ends on the
            // first refusal, so refused holds that one. The cast to void gives both arms of the
            // choice the same type.
            error = store.commit(r);
            (error.ok() ? kept.push_back(r) : void(refused = r));
        }
    }
    QCOMPARE(error.code(), ErrorCode::FileWriteError);
    QVERIFY(error.message().contains(path("full.sqlite")));
    QVERIFY(!kept.empty());
    QCOMPARE(store.find(refused.uuid).value.size(), size_t(0)); // nothing half-written
    // The caller kept it; once the disk takes it, it is stored once.
    QVERIFY(store.commit(refused).ok());
    // Opened anew so that the counts come from the file, not from the connection that saw the
    // failure.
    store.close();
    QVERIFY(store.open(path("full.sqlite")).ok());
    QCOMPARE(store.backlog().value.waiting, int64_t(kept.size() + 1));
    for (const LineRecord &r : kept)
        QCOMPARE(store.find(r.uuid).value.size(), size_t(1));
    QCOMPARE(store.find(refused.uuid).value.at(0), refused);
}

void TstLocalRecordStore::yield_data()
{
    QTest::addColumn<int>("by");
    QTest::addColumn<QString>("release");
    QTest::addColumn<std::vector<YieldRow>>("rows");
    QTest::addColumn<qint64>("fromMs");
    // QFETCH wants the exact type of the column, and int64_t may be another type than qint64 (long
    // against long long), hence the cast.
    for (const test::YieldCase &c : test::smallLineYield())
        QTest::newRow(c.name) << int(c.by) << c.release << c.rows << qint64(c.fromMs);
}

void TstLocalRecordStore::yield()
{
    QFETCH(int, by);
    QFETCH(QString, release);
    QFETCH(std::vector<YieldRow>, rows);
    QFETCH(qint64, fromMs);
    LocalRecordStore store;
    QVERIFY(store.open(path(QTest::currentDataTag())).ok());
    for (const LineRecord &r : test::smallLine())
        QVERIFY(store.commit(r).ok());
    RecordFilter filter;
    filter.release = release;
    filter.fromMs = fromMs;
    const Result<std::vector<YieldRow>> got = yieldBy(store.database(), YieldBy(by), filter);
    QVERIFY2(got.ok(), qPrintable(got.error.message()));
    QCOMPARE(got.value, rows);
}

void TstLocalRecordStore::failuresHoursHistory()
{
    LocalRecordStore store;
    QVERIFY(store.open(path("queries.sqlite")).ok());
    const std::vector<LineRecord> line = test::smallLine();
    for (const LineRecord &r : line)
        QVERIFY(store.commit(r).ok());
    QCOMPARE(failureCodes(store.database(), {}).value, test::smallLineCodes());
    QCOMPARE(unitsPerHour(store.database(), {}).value, test::smallLineHours());
    RecordFilter day2;
    day2.fromMs = test::utcMs("2026-12-15T00:00:00Z");
    QCOMPARE(
        failureCodes(store.database(), day2).value,
        (std::vector<CodeCount>{{QStringLiteral("removed"), 1}, {QStringLiteral("timeout"), 1}}));
    const Result<std::vector<LineRecord>> a = unitHistory(store.database(), QStringLiteral("A"));
    QCOMPARE(a.value, (std::vector<LineRecord>{line[0], line[1], line[8]}));
    // line[6] was committed before line[7] but comes second here: a unit's history does not follow
    // the commit order.
    const Result<std::vector<LineRecord>> e = unitHistory(store.database(), QStringLiteral("E"));
    QCOMPARE(e.value, (std::vector<LineRecord>{line[7], line[6]})); // by start time
}

void TstLocalRecordStore::migratesFromVersion1()
{
    // A store made by a tool that knew version 1 only, holding the small line.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                                    QStringLiteral("v1"));
        db.setDatabaseName(path("v1.sqlite"));
        QVERIFY(db.open());
        QVERIFY(records::migrate(db, records::Dialect::Sqlite, 1).ok());
        QVERIFY(!db.tables().contains(QStringLiteral("yield_cell")));
        for (const LineRecord &r : test::smallLine()) {
            // The records go in by plain SQL because a LocalRecordStore would bring the file to
            // version 2 on opening it.
            QSqlQuery q(db);
            // The placeholders end in a bracket; chopped(1) takes it off to make room for
            // committed_ms, so (?, ?) would become (?, ?, 1).
            q.prepare(QStringLiteral("INSERT INTO unit_record (%1, committed_ms) VALUES %2")
                          .arg(records::recordColumns().join(QStringLiteral(", ")),
                               records::recordPlaceholders().chopped(1) + QStringLiteral(", 1)")));
            records::bindRecord(q, r);
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
        db.close();
    }
    // Qt wants the QSqlDatabase and QSqlQuery objects of a connection gone before it is removed,
    // so this stands after the block that held them.
    QSqlDatabase::removeDatabase(QStringLiteral("v1"));
    LocalRecordStore store;
    QVERIFY(store.open(path("v1.sqlite")).ok());
    QSqlDatabase db = store.database();
    QCOMPARE(records::schemaVersion(db).value, 2);
    // These are the rows yield() expects of a store that committed the line itself: the migration
    // has to count the records that were there before it.
    for (const test::YieldCase &c : test::smallLineYield()) {
        RecordFilter filter;
        filter.release = c.release;
        filter.fromMs = c.fromMs;
        QCOMPARE(yieldBy(db, c.by, filter).value, c.rows);
    }
    // And records committed after the migration count too.
    QVERIFY(store
                .commit(test::makeRecord(QStringLiteral("F"), QStringLiteral("2.0"),
                                         QStringLiteral("S2"), QStringLiteral("B2"),
                                         test::utcMs("2026-12-15T12:00:00Z")))
                .ok());
    // Release 2.0 is the second row. Its totals hold the migrated records and the new F together,
    // so counts started afresh at the migration would come out too low.
    QCOMPARE(yieldBy(db, YieldBy::Release, {}).value.at(1),
             (YieldRow{QStringLiteral("2.0"), 3, 2, 2, 3}));
}

QTEST_GUILESS_MAIN(TstLocalRecordStore)
#include "tst_local_record_store.moc"
