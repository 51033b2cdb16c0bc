// The line store against a real PostgreSQL 15 made by the test: connection
// text without passwords, the schema made and migrated once, inserts counted
// once per uuid, hostile text kept exactly, and the yield and history queries
// matching the figures worked out by hand.
#include <memory>

#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

#include "station/records/line_store.h"
#include "support/postgres_cluster.h"
#include "support/small_line.h"

using namespace korvex;
using namespace korvex::station;

// Each server test gets its own database in one shared cluster, so rows written by one are not
// seen by another. A database name goes through the cluster's URL, the connection parser and
// LineStore::open, after which the test inserts records and reads them back by store calls,
// queries or plain SQL. The parse tests need no server, but they too run only if the cluster came
// up. The yield rows are the exception to a database per test: the first one run fills a store
// that the later ones query.
class TstLineStore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // Lets the shared store go while the cluster still exists; if no yield row ran, the pointer is
    // null and the reset does nothing.
    void cleanupTestCase() { yieldStore_.reset(); }
    void parse_data();
    void parse();
    void parseRefused_data();
    void parseRefused();
    void migratesOnce();
    void insertIsIdempotent();
    void hostileText();
    void unreachable();
    void yield_data();
    void yield();
    void failuresHoursHistory();
    void rolesOfTheReadme();

private:
    // A new database of the cluster, opened.
    bool openFresh(LineStore &store, const QString &name);
    test::PostgresCluster pg_;
    std::unique_ptr<LineStore> yieldStore_;
};

// A failure here makes Qt Test skip every test function, so a machine without the server reports
// one clear failure instead of one per test.
void TstLineStore::initTestCase()
{
    if (!test::PostgresCluster::available())
        QFAIL("PostgreSQL 15 is not installed (scripts/install-deps.sh)");
    QVERIFY2(pg_.create(), qPrintable(pg_.error()));
}

// Returns false for a failed create, parse or open alike. Each caller passes a name of its own,
// which keeps the tests independent of their order.
bool TstLineStore::openFresh(LineStore &store, const QString &name)
{
    if (!pg_.createDatabase(name))
        return false;
    const Result<LineConnection> c = parseLineConnection(pg_.url(name));
    return c.ok() && store.open(c.value).ok();
}

void TstLineStore::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected"); // key=value, beside the defaults
    // The authority between the slashes is empty, so the socket folder has to come from the query
    // part.
    QTest::newRow("url with socket") << "postgresql:///line?host=/run/pg&user=bench"
                                     << QStringList{"dbname=line", "host=/run/pg", "user=bench"};
    // Percent codes are decoded: line%20a becomes the name "line a".
    QTest::newRow("url with host and port")
        << "postgres://bench@db.line.example:5433/line%20a?sslmode=require"
        << QStringList{"dbname=line a", "host=db.line.example", "port=5433", "sslmode=require",
                       "user=bench"};
    QTest::newRow("url with a service")
        << "postgresql://?service=line" << QStringList{"service=line"};
    QTest::newRow("keywords") << "host=/run/pg dbname=line user=bench"
                              << QStringList{"dbname=line", "host=/run/pg", "user=bench"};
    QTest::newRow("quoted keywords")
        << "dbname = 'the line' application_name='o\\'brien \\\\ x' host=h"
        << QStringList{"application_name=o'brien \\ x", "dbname=the line", "host=h"};
    QTest::newRow("own timeout kept")
        << "service=line connect_timeout=2" << QStringList{"connect_timeout=2", "service=line"};
}

void TstLineStore::parse()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    const Result<LineConnection> c = parseLineConnection(text);
    QVERIFY2(c.ok(), qPrintable(c.error.message()));
    // The parameters the parser adds when the text does not name them. A changed default must be
    // changed here too, as every row is compared with the full set.
    std::map<QString, QString> want = {
        {QStringLiteral("connect_timeout"), QStringLiteral("5")},
        {QStringLiteral("keepalives_idle"), QStringLiteral("10")},
        {QStringLiteral("keepalives_interval"), QStringLiteral("5")},
        {QStringLiteral("keepalives_count"), QStringLiteral("3")},
        {QStringLiteral("tcp_user_timeout"), QStringLiteral("20000")},
        {QStringLiteral("application_name"), QStringLiteral("korvex")}};
    // Splits at the first equals sign only, so a value may hold more of them. An expected key
    // replaces the default: connect_timeout=2 overwrites the 5.
    for (const QString &kv : expected)
        want[kv.section(QLatin1Char('='), 0, 0)] = kv.section(QLatin1Char('='), 1);
    // The whole map is compared, so a parameter nobody asked for fails the row as much as a
    // missing one.
    QCOMPARE(c.value.params, want);
    QVERIFY(!c.value.describe().contains(QLatin1String("password")));
}

void TstLineStore::parseRefused_data()
{
    QTest::addColumn<QString>("text");
    // A password is refused wherever it can be written: before the host, in the query part, or as
    // a keyword with or without quotes.
    QTest::newRow("password in url") << "postgresql://bench:secret@h/line";
    QTest::newRow("password in query") << "postgresql://h/line?password=secret";
    QTest::newRow("password keyword") << "host=h password=secret";
    QTest::newRow("password quoted") << "host=h password='se cret'";
    // Quoting does not make a semicolon acceptable.
    QTest::newRow("semicolon") << "host=h dbname='a;b'";
    QTest::newRow("neither") << "line";
    QTest::newRow("unterminated quote") << "host='h";
    QTest::newRow("no name") << "=h";
    QTest::newRow("bad url") << "postgresql://h:notaport/line";
}

void TstLineStore::parseRefused()
{
    QFETCH(QString, text);
    const Result<LineConnection> c = parseLineConnection(text);
    QCOMPARE(c.error.code(), ErrorCode::Usage);
    // The error must not echo the password; a message that quoted the refused text back would fail
    // the rows that hold this word.
    QVERIFY(!c.error.message().contains(QLatin1String("secret")));
}

void TstLineStore::migratesOnce()
{
    LineStore a;
    QVERIFY(openFresh(a, QStringLiteral("migrate")));
    QCOMPARE(a.schemaVersion().value, 2);
    LineStore b; // a second bench finds the schema made
    // Opens by keyword text where the first store used a URL, so both forms must lead to the same
    // database. The first store is still connected meanwhile.
    QVERIFY(b.open(parseLineConnection(pg_.keywords(QStringLiteral("migrate"))).value).ok());
    QSqlQuery q(b.database());
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM schema_version")) && q.next());
    // Version 2 goes with two rows in schema_version; a second run of the migration that recorded
    // itself again would raise the count.
    QCOMPARE(q.value(0).toInt(), 2);
    // The timeout is a setting of the session, so it has to be read through the store's own
    // connection.
    QVERIFY(q.exec(QStringLiteral("SHOW statement_timeout")) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("10s"));
}

void TstLineStore::insertIsIdempotent()
{
    LineStore store;
    QVERIFY(openFresh(store, QStringLiteral("idempotent")));
    std::vector<LineRecord> batch;
    for (int i = 0; i < 450; ++i) // more than one statement's rows
        batch.push_back(test::makeRecord(QStringLiteral("U%1").arg(i), QStringLiteral("1.0"),
                                         QStringLiteral("S1"), QStringLiteral("B1"), 1000 + i));
    QVERIFY(store.insert(batch).ok());
    QVERIFY(store.insert(batch).ok()); // a reply lost, the batch sent again
    // Sends U400 to U449 again, 50 known records, with the new U450 among them: 450 + 1 = 451 rows
    // must result. A batch that is partly known must neither fail nor lose its new record.
    std::vector<LineRecord> overlap(batch.begin() + 400, batch.end());
    overlap.push_back(test::makeRecord(QStringLiteral("U450"), QStringLiteral("1.0"),
                                       QStringLiteral("S1"), QStringLiteral("B1"), 2000));
    QVERIFY(store.insert(overlap).ok());
    QSqlQuery q(store.database());
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT uuid) FROM unit_record")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 451);
    QCOMPARE(q.value(1).toInt(), 451);
    const Result<std::vector<YieldRow>> y = yieldBy(store.database(), YieldBy::Release, {});
    // Units, first pass, final pass and attempts are all 451, as each unit passed at its one
    // attempt. A resent record that was counted again would show in the attempts even with the
    // table itself right.
    QCOMPARE(y.value, (std::vector<YieldRow>{{QStringLiteral("1.0"), 451, 451, 451, 451}}));
    QCOMPARE(store.find(batch[17].uuid).value, std::vector<LineRecord>{batch[17]});
}

void TstLineStore::hostileText()
{
    LineStore store;
    QVERIFY(openFresh(store, QStringLiteral("hostile")));
    LineRecord withNul = test::hostileRecord();
    // The copy needs its own uuid, or the insert would take it for a record already stored.
    withNul.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The length 6 is given because without it the conversion would stop at the null character and
    // leave just KVX.
    withNul.serial = QString::fromUtf16(u"KVX\0-1", 6);
    const std::vector<LineRecord> records = {test::hostileRecord(), withNul};
    const Error e = store.insert(records);
    QVERIFY2(e.ok(), qPrintable(e.message()));
    QCOMPARE(store.find(records[0].uuid).value, std::vector<LineRecord>{records[0]});
    // U+0000, which PostgreSQL's text cannot hold, arrives as U+FFFD.
    QCOMPARE(store.find(withNul.uuid).value.at(0).serial, QStringLiteral("KVX\uFFFD-1"));
    QSqlQuery q(store.database());
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM unit_record")) && q.next());
    QCOMPARE(q.value(0).toInt(), 2); // the table is still there
    // The second record has another serial, so it must not appear in this history.
    const Result<std::vector<LineRecord>> h = unitHistory(store.database(), records[0].serial);
    QCOMPARE(h.value, std::vector<LineRecord>{records[0]});
}

void TstLineStore::unreachable()
{
    QTemporaryDir empty; // a socket folder no server listens in
    LineStore store;
    // A host that starts with a slash is a socket folder to libpq; with no socket file in it the
    // connection fails without any network.
    const Error e = store.open(
        parseLineConnection(QStringLiteral("host=%1 dbname=line user=x").arg(empty.path())).value);
    QCOMPARE(e.code(), ErrorCode::StoreUnreachable);
    QVERIFY(!store.isOpen());
    // Inserting into a store that never opened reports the same code as the failed open, so a
    // caller can treat both as a server that is away.
    QCOMPARE(store.insert({test::hostileRecord()}).code(), ErrorCode::StoreUnreachable);
}

void TstLineStore::yield_data()
{
    QTest::addColumn<int>("by");
    QTest::addColumn<QString>("release");
    QTest::addColumn<std::vector<YieldRow>>("rows");
    QTest::addColumn<qint64>("fromMs");
    // The enum travels as an int and is turned back into YieldBy in the test.
    for (const test::YieldCase &c : test::smallLineYield())
        QTest::newRow(c.name) << int(c.by) << c.release << c.rows << qint64(c.fromMs);
}

void TstLineStore::yield()
{
    QFETCH(int, by);
    QFETCH(QString, release);
    QFETCH(std::vector<YieldRow>, rows);
    QFETCH(qint64, fromMs);
    // The rows only read after this, so any of them may run first or alone.
    if (!yieldStore_) { // one database for every row
        yieldStore_ = std::make_unique<LineStore>();
        LineStore &store = *yieldStore_;
        QVERIFY(openFresh(store, QStringLiteral("yield")));
        // In two batches, the later attempt of E first.
        std::vector<LineRecord> line = test::smallLine();
        // Records from index 4 on arrive before the first four, so first and final pass must not
        // depend on the order of arrival.
        QVERIFY(store.insert({line.begin() + 4, line.end()}).ok());
        QVERIFY(store.insert({line.begin(), line.begin() + 4}).ok());
    }
    RecordFilter filter;
    filter.release = release;
    filter.fromMs = fromMs;
    const Result<std::vector<YieldRow>> got = yieldBy(yieldStore_->database(), YieldBy(by), filter);
    QVERIFY2(got.ok(), qPrintable(got.error.message()));
    QCOMPARE(got.value, rows);
}

void TstLineStore::failuresHoursHistory()
{
    LineStore store;
    QVERIFY(openFresh(store, QStringLiteral("queries")));
    const std::vector<LineRecord> line = test::smallLine();
    QVERIFY(store.insert(line).ok());
    QCOMPARE(failureCodes(store.database(), {}).value, test::smallLineCodes());
    QCOMPARE(unitsPerHour(store.database(), {}).value, test::smallLineHours());
    RecordFilter r2;
    // Of all the failures in the small line, one timeout belongs to this release.
    r2.release = QStringLiteral("2.0");
    QCOMPARE(failureCodes(store.database(), r2).value,
             (std::vector<CodeCount>{{QStringLiteral("timeout"), 1}}));
    // Unit A's records stand at places 0, 1 and 8 of the line, and the history must return them in
    // that order.
    QCOMPARE(unitHistory(store.database(), QStringLiteral("A")).value,
             (std::vector<LineRecord>{line[0], line[1], line[8]}));
    // An unknown serial gives an empty list.
    QCOMPARE(unitHistory(store.database(), QStringLiteral("nobody")).value.size(), size_t(0));
}

namespace {

// README.md's grants, once the schema exists (run as its owner).
const char *const kGrants[] = {
    "GRANT SELECT ON schema_version TO korvex_bench",
    "GRANT INSERT, SELECT (uuid) ON unit_record TO korvex_bench",
    "GRANT USAGE ON SEQUENCE unit_record_id_seq TO korvex_bench",
    "GRANT SELECT ON schema_version, unit_record, unit_summary, yield_cell TO korvex_reader",
};

// Stops at the first statement that fails and logs it. Each statement is sent by itself because
// PostgreSQL refuses CREATE DATABASE inside a transaction, which several statements in one string
// would form.
bool runAll(const QSqlDatabase &db, const QStringList &statements)
{
    for (const QString &s : statements) {
        QSqlQuery q(db);
        if (!q.exec(s)) {
            qWarning("%s: %s", qPrintable(s), qPrintable(q.lastError().text()));
            return false;
        }
    }
    return true;
}

// Any error counts as a refusal, not just a missing right, so the statement must be valid in every
// other way. One that is allowed really runs.
bool allowed(const QSqlDatabase &db, const QString &statement)
{
    QSqlQuery q(db);
    return q.exec(statement);
}

} // namespace

// Works in a fixed order: the admin makes the roles and the database, the owner's first open makes
// the schema, and only then can the grants name its tables. Roles belong to the whole cluster, not
// to a database, so these names can be created once per cluster.
void TstLineStore::rolesOfTheReadme()
{
    LineStore admin;
    // This database only gives the admin a connection; the roles are tried on roles_line.
    QVERIFY(openFresh(admin, QStringLiteral("roles")));
    QVERIFY(runAll(admin.database(),
                   {QStringLiteral("CREATE ROLE korvex_owner LOGIN"),
                    QStringLiteral("CREATE ROLE korvex_bench LOGIN"),
                    QStringLiteral("CREATE ROLE korvex_reader LOGIN"),
                    QStringLiteral("CREATE DATABASE roles_line OWNER korvex_owner")}));
    // Connects through the socket folder without a password, which the parser would refuse, so the
    // cluster has to admit these roles by name alone.
    const auto as = [this](const char *role) {
        return parseLineConnection(QStringLiteral("host=%1 dbname=roles_line user=%2")
                                       .arg(pg_.socketDir(), QLatin1String(role)))
            .value;
    };
    LineStore owner; // makes the schema
    QVERIFY(owner.open(as("korvex_owner")).ok());
    QStringList grants;
    for (const char *g : kGrants)
        grants << QLatin1String(g);
    QVERIFY(runAll(owner.database(), grants));
    LineStore bench;
    // The grants let the bench read schema_version but not make tables, so opening has to accept a
    // schema that is already there.
    const Error opened = bench.open(as("korvex_bench"));
    QVERIFY2(opened.ok(), qPrintable(opened.message()));
    const std::vector<LineRecord> line = test::smallLine();
    // The bench has no grant on unit_summary or yield_cell, so the insert must succeed without any
    // right of its own there.
    const Error inserted = bench.insert(line);
    QVERIFY2(inserted.ok(), qPrintable(inserted.message()));
    // Sending the batch again must work although uuid is the one column of unit_record the bench
    // may read.
    QVERIFY(bench.insert(line).ok());
    // Selecting all columns needs a right on each of them, so the grant on uuid is not enough.
    QVERIFY(!allowed(bench.database(), QStringLiteral("SELECT * FROM unit_record")));
    QVERIFY(!allowed(bench.database(), QStringLiteral("DELETE FROM unit_record")));
    QVERIFY(!allowed(bench.database(), QStringLiteral("UPDATE yield_cell SET units = 0")));
    LineStore reader;
    QVERIFY(reader.open(as("korvex_reader")).ok());
    // Relies on the first case of smallLineYield being the unfiltered one by release; keep it in
    // front. The figures are those of a single insert although the bench sent the line twice.
    QCOMPARE(yieldBy(reader.database(), YieldBy::Release, {}).value,
             test::smallLineYield().front().rows);
    QCOMPARE(unitHistory(reader.database(), QStringLiteral("A")).value.size(), size_t(3));
    // The server answered and refused, hence StoreFailed and not StoreUnreachable.
    QCOMPARE(reader.insert({test::hostileRecord()}).code(), ErrorCode::StoreFailed);
}

// Runs the tests under QCoreApplication, which is enough to load the SQL driver and needs no
// display.
QTEST_GUILESS_MAIN(TstLineStore)
#include "tst_line_store.moc"
