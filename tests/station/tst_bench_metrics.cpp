// The bench's textfile metrics: the tallies per slot, counted one record at a
// time or read back from the local store (a bench that restarts goes on where
// it stopped); label values from outside escaped so that no text breaks out
// of its quotes; the file replaced atomically, the old one left whole when
// the new one cannot be written; the text and the alert rules checked by
// promtool.
#include <sys/resource.h>

#include <csignal>
#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "station/records/bench_metrics.h"
#include "station/records/local_record_store.h"
#include "support/file_size_limit.h"
#include "support/record_cases.h"

using namespace korvex;
using namespace korvex::station;

using Tallies = std::map<QString, SlotTally>;
Q_DECLARE_METATYPE(Tallies)

namespace korvex::station {
// What QCOMPARE prints of the tallies: "slot passed/failed/consecutive; ...".
inline char *toString(const Tallies &tallies)
{
    QStringList out;
    for (const auto &[slot, t] : tallies)
        out << QStringLiteral("'%1' %2/%3/%4")
                   .arg(slot)
                   .arg(t.passed)
                   .arg(t.failed)
                   .arg(t.consecutiveFailures);
    return QTest::toString(out.join(QStringLiteral("; ")));
}
} // namespace korvex::station

class TstBenchMetrics : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        dir_.emplace();
        QVERIFY(dir_->isValid());
    }
    void countAndSeed_data();
    void countAndSeed();
    void seedReplaces();
    void seedFails();
    void series();
    void hostileLabels_data();
    void hostileLabels();
    void writeReplaces();
    void writeFails_data();
    void writeFails();
    void promtoolChecksMetrics();
    void promtoolChecksRules();
    void readmeShowsTheRules();

private:
    QString path(const QString &name) const { return dir_->filePath(name); }
    std::optional<QTemporaryDir> dir_; // a new one for each test and row
};

namespace {

using test::FileSizeLimit;

constexpr int64_t kStartMs = 1796083200000LL; // 2026-12-01T00:00:00Z
constexpr int64_t kNowMs = kStartMs + 3600000;

// "S1:ok" is an attempt in slot S1 that passed, "S1:timeout" one that failed
// with that code, "@1-2.4:ok" one without a slot at that port, ":ok" one with
// neither; the n-th attempt ends at kStartMs + n s.
std::vector<LineRecord> attempts(const QStringList &sequence)
{
    std::vector<LineRecord> out;
    int n = 0;
    for (const QString &s : sequence) {
        const QString where = s.section(QLatin1Char(':'), 0, 0);
        const QString what = s.section(QLatin1Char(':'), 1);
        ++n;
        LineRecord r = test::makeRecord(QStringLiteral("KVX-%1").arg(n), QStringLiteral("1.0"),
                                        where, QStringLiteral("B07"), kStartMs + n * 1000 - 4200,
                                        what == QLatin1String("ok") ? QString() : what);
        if (what == QLatin1String("interrupted") || what == QLatin1String("removed"))
            r.result = what;
        r.port = where.startsWith(QLatin1Char('@')) ? where.mid(1) : QString();
        r.slot = where.startsWith(QLatin1Char('@')) ? QString() : where;
        out.push_back(r);
    }
    return out;
}

// The value of the series with these labels in an exposition text; "" if absent.
QString valueOf(const QString &text, const QString &series)
{
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (line.startsWith(series + QLatin1Char(' ')))
            return line.mid(series.size() + 1);
    }
    return {};
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

// promtool with these arguments and input: its exit code and output; -1 if it
// is not installed here (and may be missing).
struct Run {
    int exitCode = -1;
    QString output;
};

Run promtool(const QStringList &arguments, const QByteArray &input = {})
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (program.isEmpty())
        return {};
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForStarted(10000))
        return {-2, p.errorString()};
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return {-2, QStringLiteral("promtool did not finish")};
    return {p.exitCode(), QString::fromUtf8(p.readAll())};
}

} // namespace

// The records' tallies, and the ends of the last pass and the last attempt in
// seconds past kStartMs (0: none).
void TstBenchMetrics::countAndSeed_data()
{
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<Tallies>("tallies");
    QTest::addColumn<int>("lastPassS");
    QTest::addColumn<int>("lastRecordS");
    using L = QStringList;
    QTest::newRow("none") << L{} << Tallies{} << 0 << 0;
    QTest::newRow("one pass") << L{"S1:ok"} << Tallies{{"S1", {1, 0, 0}}} << 1 << 1;
    QTest::newRow("one failure") << L{"S1:timeout"} << Tallies{{"S1", {0, 1, 1}}} << 0 << 1;
    QTest::newRow("three in a row") << L{"S1:ok", "S1:timeout", "S1:mismatch", "S1:write-error"}
                                    << Tallies{{"S1", {1, 3, 3}}} << 1 << 4;
    QTest::newRow("a pass ends the run") << L{"S1:timeout", "S1:timeout", "S1:ok", "S1:timeout"}
                                         << Tallies{{"S1", {1, 3, 1}}} << 3 << 4;
    QTest::newRow("passes only") << L{"S1:ok", "S1:ok", "S1:ok"} << Tallies{{"S1", {3, 0, 0}}} << 3
                                 << 3;
    QTest::newRow("stopped and removed count as not passed")
        << L{"S1:ok", "S1:interrupted", "S1:removed"} << Tallies{{"S1", {1, 2, 2}}} << 1 << 3;
    QTest::newRow("slots apart") << L{"S1:timeout", "S2:ok", "S1:timeout", "S2:timeout",
                                      "S1:timeout", "S2:ok", "S3:ok"}
                                 << Tallies{{"S1", {0, 3, 3}}, {"S2", {2, 1, 0}}, {"S3", {1, 0, 0}}}
                                 << 7 << 7;
    QTest::newRow("the port without a slot, then nothing")
        << L{"@1-2.4:ok", "@1-2.4:timeout", ":timeout", "S1:ok"}
        << Tallies{{"", {0, 1, 1}}, {"1-2.4", {1, 1, 1}}, {"S1", {1, 0, 0}}} << 4 << 4;
}

// Counting every record, and reading the first k from the store then counting
// the rest, give the same tallies and series for every k.
void TstBenchMetrics::countAndSeed()
{
    QFETCH(QStringList, records);
    QFETCH(Tallies, tallies);
    QFETCH(int, lastPassS);
    QFETCH(int, lastRecordS);
    const std::vector<LineRecord> all = attempts(records);
    BenchMetrics counted(QStringLiteral("B07"));
    for (const LineRecord &r : all)
        counted.count(r);
    QCOMPARE(counted.slotTallies(), tallies);
    const QString text = counted.text(kNowMs);
    auto at = [](int s) {
        return s == 0 ? QStringLiteral("0") : QString::number(kStartMs / 1000 + s);
    };
    QCOMPARE(valueOf(text, "korvex_last_pass_timestamp_seconds{station=\"B07\"}"), at(lastPassS));
    QCOMPARE(valueOf(text, "korvex_last_record_timestamp_seconds{station=\"B07\"}"),
             at(lastRecordS));
    for (size_t k = 0; k <= all.size(); ++k) {
        LocalRecordStore store;
        QVERIFY(store.open(path(QStringLiteral("store-%1.sqlite").arg(k))).ok());
        for (size_t i = 0; i < k; ++i)
            QVERIFY(store.commit(all[i]).ok());
        BenchMetrics seeded(QStringLiteral("B07"));
        const Error e = seeded.seed(store.database());
        QVERIFY2(e.ok(), qPrintable(e.message()));
        for (size_t i = k; i < all.size(); ++i)
            seeded.count(all[i]);
        QCOMPARE(seeded.slotTallies(), tallies);
        QCOMPARE(seeded.text(kNowMs), text);
    }
}

// Seeding twice from the same store counts its records once.
void TstBenchMetrics::seedReplaces()
{
    LocalRecordStore store;
    QVERIFY(store.open(path(QStringLiteral("store.sqlite"))).ok());
    for (const LineRecord &r : attempts({"S1:ok", "S1:timeout"}))
        QVERIFY(store.commit(r).ok());
    BenchMetrics m(QStringLiteral("B07"));
    m.count(attempts({"S9:ok"}).front());
    QVERIFY(m.seed(store.database()).ok());
    QVERIFY(m.seed(store.database()).ok());
    QCOMPARE(m.slotTallies(), (Tallies{{"S1", {1, 1, 1}}}));
}

// A store that is not open, or not a record store, is an error naming it; the
// tallies stay as they were.
void TstBenchMetrics::seedFails()
{
    BenchMetrics m(QStringLiteral("B07"));
    m.count(attempts({"S1:ok"}).front());
    {
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "other");
        other.setDatabaseName(path(QStringLiteral("other.sqlite")));
        QVERIFY(other.open());
        const Error e = m.seed(other);
        QCOMPARE(e.code(), ErrorCode::StoreFailed);
        QVERIFY2(e.message().contains(path(QStringLiteral("other.sqlite"))),
                 qPrintable(e.message()));
        other.close();
        QVERIFY(!m.seed(other).ok());
    }
    QSqlDatabase::removeDatabase("other");
    QCOMPARE(m.slotTallies(), (Tallies{{"S1", {1, 0, 0}}}));
}

// Every family has its HELP and TYPE; the backlog's series; the times to the
// millisecond.
void TstBenchMetrics::series()
{
    BenchMetrics m(QStringLiteral("B07"));
    const QString empty = m.text(kNowMs);
    QCOMPARE(valueOf(empty, "korvex_line_store_records_waiting{station=\"B07\"}"), "0");
    QVERIFY(!empty.contains("korvex_line_store_oldest_waiting_timestamp_seconds{"));
    LineRecord r = attempts({"S1:ok"}).front();
    r.endMs = kStartMs + 234;
    m.count(r);
    m.setBacklog(Backlog{5, kStartMs + 7});
    const QString text = m.text(kNowMs);
    const QString start = QString::number(kStartMs / 1000);
    QCOMPARE(valueOf(text, "korvex_units_passed_total{station=\"B07\",slot=\"S1\"}"), "1");
    QCOMPARE(valueOf(text, "korvex_units_failed_total{station=\"B07\",slot=\"S1\"}"), "0");
    QCOMPARE(valueOf(text, "korvex_slot_consecutive_failures{station=\"B07\",slot=\"S1\"}"), "0");
    QCOMPARE(valueOf(text, "korvex_line_store_records_waiting{station=\"B07\"}"), "5");
    QCOMPARE(valueOf(text, "korvex_line_store_oldest_waiting_timestamp_seconds{station=\"B07\"}"),
             start + ".007");
    QCOMPARE(valueOf(text, "korvex_last_pass_timestamp_seconds{station=\"B07\"}"), start + ".234");
    const QStringList families = {"korvex_units_passed_total",
                                  "korvex_units_failed_total",
                                  "korvex_slot_consecutive_failures",
                                  "korvex_line_store_records_waiting",
                                  "korvex_line_store_oldest_waiting_timestamp_seconds",
                                  "korvex_last_pass_timestamp_seconds",
                                  "korvex_last_record_timestamp_seconds"};
    for (const QString &f : families) {
        const QString type = f.endsWith("_total") ? "counter" : "gauge";
        QVERIFY2(text.contains("\n# HELP " + f + " "), qPrintable(f));
        QVERIFY2(text.contains("\n# TYPE " + f + " " + type + "\n"), qPrintable(f));
    }
    QVERIFY(text.endsWith('\n'));
}

void TstBenchMetrics::hostileLabels_data()
{
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("slot");
    QTest::addColumn<QString>("labels"); // as the text must give them
    QTest::newRow("quote and backslash") << "B\"07\\"
                                         << "S\\\"1"
                                         << "station=\"B\\\"07\\\\\",slot=\"S\\\\\\\"1\"";
    QTest::newRow("line feed") << "B07\nkorvex_units_passed_total{station=\"x\"} 1e9"
                               << "S1\n"
                               << "station=\"B07\\nkorvex_units_passed_total{station=\\\"x\\\"} "
                                  "1e9\",slot=\"S1\\n\"";
    QTest::newRow("an escape spelt out") << "B07\\n"
                                         << "S1"
                                         << "station=\"B07\\\\n\",slot=\"S1\"";
    QTest::newRow("closing the braces")
        << "B07\"} 1\n# TYPE x counter"
        << "\"}"
        << "station=\"B07\\\"} 1\\n# TYPE x counter\",slot=\"\\\"}\"";
    QTest::newRow("other control characters kept")
        << QStringLiteral("B07\t\r\x1b[31m\x7f") << QStringLiteral("\x01")
        << QStringLiteral("station=\"B07\t\r\x1b[31m\x7f\",slot=\"\x01\"");
    QTest::newRow("NUL and a lone surrogate")
        << QString(QChar(0)) + "B07" << QString(QChar(0xD800)) + "S1"
        << QStringLiteral("station=\"\uFFFDB07\",slot=\"\uFFFDS1\"");
    QTest::newRow("other scripts") << QStringLiteral("Prüfplatz 检查") << QStringLiteral("✓")
                                   << QStringLiteral("station=\"Prüfplatz 检查\",slot=\"✓\"");
    QTest::newRow("the hostile record's")
        << test::hostileRecord().station << test::hostileRecord().slot
        << QStringLiteral(R"(station="bench\\N\\\\$$ $1 ?",slot="A1)")
               + QStringLiteral("\t\r\\n\x1b[31m\x01\x7f\"");
    QTest::newRow("empty") << ""
                           << ""
                           << "station=\"\",slot=\"\"";
}

// Each series of a hostile station and slot is one line with the value where
// it belongs, no text starts a line of its own, and promtool reads it.
void TstBenchMetrics::hostileLabels()
{
    QFETCH(QString, station);
    QFETCH(QString, slot);
    QFETCH(QString, labels);
    BenchMetrics m(station);
    LineRecord failed = attempts({"S1:timeout"}).front();
    failed.slot = slot;
    m.count(failed);
    m.count(failed);
    const QString text = m.text(kNowMs);
    QCOMPARE(valueOf(text, "korvex_units_failed_total{" + labels + "}"), "2");
    QCOMPARE(valueOf(text, "korvex_slot_consecutive_failures{" + labels + "}"), "2");
    for (const QString &line : text.split('\n', Qt::SkipEmptyParts))
        QVERIFY2(line.startsWith("korvex_") || line.startsWith("# "), qPrintable(line));
    const Run run = promtool({"check", "metrics"}, text.toUtf8());
    if (run.exitCode != -1)
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
}

// The file holds the text, readable by the collector's user, with nothing left
// beside it; a second write replaces it.
void TstBenchMetrics::writeReplaces()
{
    const QString file = path(QStringLiteral("korvex.prom"));
    BenchMetrics m(QStringLiteral("B07"));
    QVERIFY(m.write(file, kNowMs).ok());
    QCOMPARE(readAll(file), m.text(kNowMs).toUtf8());
    m.count(attempts({"S1:ok"}).front());
    const Error e = m.write(file, kNowMs + 1);
    QVERIFY2(e.ok(), qPrintable(e.message()));
    QCOMPARE(readAll(file), m.text(kNowMs + 1).toUtf8());
    QVERIFY(QFileInfo(file).permissions().testFlag(QFileDevice::ReadOther));
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"korvex.prom"});
}

void TstBenchMetrics::writeFails_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("the disk full") << "full";
    QTest::newRow("a folder in the file's place") << "folder";
    QTest::newRow("no folder") << "missing";
}

// A write that fails names the path and leaves the old file whole, with no
// new file beside it.
void TstBenchMetrics::writeFails()
{
    QFETCH(QString, how);
    const QString folder = path(QStringLiteral("textfile"));
    QVERIFY(QDir().mkpath(folder));
    QString file = folder + "/korvex.prom";
    BenchMetrics m(QStringLiteral("B07"));
    m.count(attempts({"S1:ok"}).front());
    QVERIFY(m.write(file, kNowMs).ok());
    const QByteArray old = readAll(file);
    m.count(attempts({"S2:timeout"}).front());
    Error e;
    if (how == "full") {
        const FileSizeLimit limit(64);
        e = m.write(file, kNowMs + 1);
    } else if (how == "folder") {
        file = folder + "/korvex-folder.prom";
        QVERIFY(QDir().mkpath(file));
        e = m.write(file, kNowMs + 1);
    } else {
        e = m.write(folder + "/gone/korvex.prom", kNowMs + 1);
        file = folder + "/gone/korvex.prom";
    }
    QCOMPARE(e.code(), ErrorCode::FileWriteError);
    QVERIFY(e.systemError() != 0);
    QVERIFY2(e.message().contains(file), qPrintable(e.message()));
    QCOMPARE(readAll(folder + "/korvex.prom"), old);
    QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden
                                              | QDir::NoDotAndDotDot);
    left.removeAll("korvex-folder.prom");
    QCOMPARE(left, QStringList{"korvex.prom"});
}

// promtool reads the text of a busy bench without a complaint.
void TstBenchMetrics::promtoolChecksMetrics()
{
    BenchMetrics m(QStringLiteral("B07"));
    for (const LineRecord &r : attempts({"S1:ok", "S2:timeout", "@1-2.4:ok", ":removed"}))
        m.count(r);
    m.setBacklog(Backlog{3, kStartMs});
    const Run run = promtool({"check", "metrics"}, m.text(kNowMs).toUtf8());
    if (run.exitCode == -1) {
        if (qEnvironmentVariableIsEmpty("KORVEX_REQUIRE_PROMTOOL"))
            QSKIP("promtool is not installed (Debian's prometheus)");
        QFAIL("promtool is not installed, and KORVEX_REQUIRE_PROMTOOL asks for it");
    }
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    QVERIFY2(run.output.trimmed().isEmpty(), qPrintable(run.output));
}

// The alert rules are valid, and their unit tests (each alert firing when it
// should and only then) pass.
void TstBenchMetrics::promtoolChecksRules()
{
    const QString source = QStringLiteral(KORVEX_SOURCE_DIR);
    const QString rules = source + "/packaging/prometheus/korvex-bench.rules.yml";
    const QString tests = source + "/tests/station/korvex-bench.rules.test.yml";
    QVERIFY(QFileInfo::exists(rules));
    QVERIFY(QFileInfo::exists(tests));
    const Run check = promtool({"check", "rules", rules});
    if (check.exitCode == -1) {
        if (qEnvironmentVariableIsEmpty("KORVEX_REQUIRE_PROMTOOL"))
            QSKIP("promtool is not installed (Debian's prometheus)");
        QFAIL("promtool is not installed, and KORVEX_REQUIRE_PROMTOOL asks for it");
    }
    QVERIFY2(check.exitCode == 0, qPrintable(check.output));
    QVERIFY2(check.output.contains("SUCCESS: 2 rules found"), qPrintable(check.output));
    // The test file names the rules file relative to itself.
    const Run test = promtool({"test", "rules", tests});
    QVERIFY2(test.exitCode == 0, qPrintable(test.output));
    QVERIFY2(test.output.contains("SUCCESS"), qPrintable(test.output));
}

// The README's "Monitoring a line" shows the rules file as it is, line by line.
void TstBenchMetrics::readmeShowsTheRules()
{
    const QString source = QStringLiteral(KORVEX_SOURCE_DIR);
    const QString readme = QString::fromUtf8(readAll(source + "/README.md"));
    QString shown;
    for (const QString &line :
         QString::fromUtf8(readAll(source + "/packaging/prometheus/korvex-bench.rules.yml"))
             .split('\n'))
        shown += line.isEmpty() ? QStringLiteral("\n") : "    " + line + "\n";
    QVERIFY(shown.size() > 100);
    QVERIFY2(readme.contains("\n\n" + shown),
             "README.md does not show packaging/prometheus/korvex-bench.rules.yml as it is");
}

QTEST_GUILESS_MAIN(TstBenchMetrics)
#include "tst_bench_metrics.moc"
