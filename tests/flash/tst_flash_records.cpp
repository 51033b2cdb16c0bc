// korvex-flash history and yield over a bench's record store: the text with
// every stored string escaped, the JSON documents, and the refusals.
#include <cstdio>
#include <cstdlib>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include "flash/records_cli.h"
#include "station/records/local_record_store.h"
#include "support/small_line.h"

using namespace korvex;
using namespace korvex::station;

namespace {

// The tests run the history and yield commands inside the test process and check the exit status,
// the text on stdout and the text on stderr. Before the first test, initTestCase fills one store
// file with a known set of records, and the tests read that same file, most of them through
// with(), which adds its path to the arguments. run() collects both output streams in memory and
// hands them back as strings. The refusal table covers commands that must end with a non-zero
// status, a telling message and an empty stdout.
struct Run {
    int status = -1;
    QString out;
    QString err;
};

// runRecordsCommand with its output caught.
Run run(const QStringList &args)
{
    // open_memstream grows these buffers itself and sets pointer and size when the stream is
    // flushed or closed; until then they hold nothing to read.
    char *outText = nullptr, *errText = nullptr;
    size_t outSize = 0, errSize = 0;
    FILE *out = open_memstream(&outText, &outSize);
    FILE *err = open_memstream(&errText, &errSize);
    Run r;
    r.status = exitStatusOf(flash::runRecordsCommand(args, out, err));
    // Both streams are closed before the buffers are read, as that completes the text and its
    // size. The buffers then belong to this function and are freed once copied.
    std::fclose(out);
    std::fclose(err);
    r.out = QString::fromUtf8(outText, qsizetype(outSize));
    r.err = QString::fromUtf8(errText, qsizetype(errSize));
    std::free(outText);
    std::free(errText);
    return r;
}

} // namespace

class TstFlashRecords : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void historyText();
    void historyEscapes();
    void historyJson();
    void yieldText();
    void yieldJson();
    void refused_data();
    void refused();

private:
    // Takes the list by value, so the caller's arguments stay as they are, and puts the store
    // last, after the options under test.
    QStringList with(QStringList args) const
    {
        return args << QStringLiteral("--records") << path_;
    }
    QTemporaryDir dir_;
    QString path_;
    // What was committed, in commit order, so that a test can compare output with the record it
    // came from.
    std::vector<LineRecord> line_;
};

void TstFlashRecords::initTestCase()
{
    path_ = dir_.filePath(QStringLiteral("records.sqlite"));
    LocalRecordStore store;
    QVERIFY(store.open(path_).ok());
    line_ = test::smallLine();
    // The hostile record must stay last: historyEscapes and historyJson fetch it with
    // line_.back().
    line_.push_back(test::hostileRecord());
    for (const LineRecord &r : line_)
        QVERIFY(store.commit(r).ok());
}

void TstFlashRecords::historyText()
{
    const Run r = run(
        with({QStringLiteral("history"), QStringLiteral("--serial"), QStringLiteral("A")}));
    QCOMPARE(r.status, 0);
    const QStringList lines = r.out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    // The first line is from 14 December and the third from 15 December, so the oldest run comes
    // first.
    QCOMPARE(lines[0], QStringLiteral("2026-12-14 08:00:00 UTC  bench B1  slot S1  release 1.0  "
                                      "key RWQkey  operator anna  attempt 1  failed (timeout): "
                                      "part2, chunk 3 of 9: timeout"));
    QVERIFY(lines[2].startsWith(
        QStringLiteral("2026-12-15 11:00:00 UTC  bench B1  slot S2  release 2.0")));
    // Attempt 1 again, although this serial already had an attempt 1 under release 1.0: the number
    // is not a running count over the unit's whole history.
    QVERIFY(lines[2].endsWith(QStringLiteral("attempt 1  ok")));
}

void TstFlashRecords::historyEscapes()
{
    const LineRecord &h = line_.back();
    const Run r = run(with({QStringLiteral("history"), QStringLiteral("--serial"), h.serial}));
    QCOMPARE(r.status, 0);
    // One line: the stored line breaks, tabs and escapes are shown, not obeyed.
    QCOMPARE(r.out.count(u'\n'), 1);
    QVERIFY(!r.out.contains(QChar(0x1b)));
    // The doubled backslashes stand for one each in the output: a tab is printed as backslash and
    // t, the escape byte as \x1B, while the printable [31m after it stays as it is.
    QVERIFY(r.out.contains(QStringLiteral("slot A1\\t\\r\\n\\x1B[31m\\x01\\x7F")));
    QVERIFY(r.out.contains(QStringLiteral("operator o'brien; SELECT pg_sleep(10);")));
}

void TstFlashRecords::historyJson()
{
    const Run r = run(with({QStringLiteral("history"), QStringLiteral("--serial"),
                            line_.back().serial, QStringLiteral("--json")}));
    QCOMPARE(r.status, 0);
    const QJsonArray a = QJsonDocument::fromJson(r.out.toUtf8()).array();
    QCOMPARE(a.size(), 1);
    // The whole record must survive the round trip, control characters included, so the escapes of
    // the text form must not leak into the JSON.
    QCOMPARE(recordFromJson(a.at(0).toObject()).value, line_.back());
}

void TstFlashRecords::yieldText()
{
    const Run r = run(with({QStringLiteral("yield"), QStringLiteral("--by"), QStringLiteral("slot"),
                            QStringLiteral("--release"), QStringLiteral("1.0")}));
    QCOMPARE(r.status, 0);
    // S1 has 3 units: 1 of 3 passed at the first attempt (33.3%), 3 of 3 in the end, over 5
    // attempts. S2 has 2 units, 1 of 2 both times, over 3 attempts. The comparison is exact, so
    // column widths count too.
    QCOMPARE(r.out, QStringLiteral("slot          units  first pass  final pass  attempts\n"
                                   "S1                3       33.3%      100.0%         5\n"
                                   "S2                2       50.0%       50.0%         3\n"));
}

void TstFlashRecords::yieldJson()
{
    const Run r = run(
        with({QStringLiteral("yield"), QStringLiteral("--by"), QStringLiteral("day"),
              QStringLiteral("--since"), QStringLiteral("2026-12-15"), QStringLiteral("--release"),
              QStringLiteral("2.0"), QStringLiteral("--json")}));
    QCOMPARE(r.status, 0);
    const QJsonArray a = QJsonDocument::fromJson(r.out.toUtf8()).array();
    QCOMPARE(a.size(), 1);
    const QJsonObject row = a.at(0).toObject();
    QCOMPARE(row.value(QStringLiteral("day")).toString(), QStringLiteral("2026-12-15"));
    // Two units and two attempts: one passed at once, the other failed and was not tried again, so
    // first and final pass are both 1.
    QCOMPARE(row.value(QStringLiteral("units")).toInt(), 2);
    QCOMPARE(row.value(QStringLiteral("firstPass")).toInt(), 1);
    QCOMPARE(row.value(QStringLiteral("finalPass")).toInt(), 1);
    QCOMPARE(row.value(QStringLiteral("attempts")).toInt(), 2);
}

void TstFlashRecords::refused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("ownStore"); // --records of the test's store added
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::newRow("history without serial") << QStringList{"history"} << true << 2 << "--serial";
    // history takes --serial, yield does not: options are checked against the command they are
    // given to.
    QTest::newRow("unknown option")
        << QStringList{"yield", "--serial", "A"} << true << 2 << "unknown option --serial";
    QTest::newRow("bad by") << QStringList{"yield", "--by", "hour"} << true << 2 << "--by";
    QTest::newRow("bad since") << QStringList{"yield", "--since", "19.12.2026"} << true << 2
                               << "--since";
    // with() appends --records here, so --release is followed by another option, which must not be
    // swallowed as its value.
    QTest::newRow("missing value")
        << QStringList{"yield", "--release"} << true << 2 << "--release needs a value";
    // The second store is the --records that with() adds beside this --store.
    QTest::newRow("two stores") << QStringList{"yield", "--store", "service=line"} << true << 2
                                << "two stores";
    QTest::newRow("password") << QStringList{"yield", "--store", "host=h password=x"} << false << 2
                              << "password";
    // Rows that name their own store pass false, otherwise with() would turn them into the two
    // stores case.
    QTest::newRow("no such store") << QStringList{"yield", "--records", "/nonexistent/r.sqlite"}
                                   << false << 4 << "no record store /nonexistent/r.sqlite";
    QTest::newRow("no such store, as runs name it")
        << QStringList{"history", "--serial", "A", "--local-store", "/nonexistent/l.sqlite"}
        << false << 4 << "no record store /nonexistent/l.sqlite";
    // In a libpq connection string a host that begins with a slash is a socket directory, so this
    // fails locally, without a network.
    QTest::newRow("unreachable") << QStringList{"yield", "--store", "host=/nonexistent dbname=x"}
                                 << false << 1 << "/nonexistent";
}

void TstFlashRecords::refused()
{
    QFETCH(QStringList, args);
    QFETCH(bool, ownStore);
    QFETCH(int, status);
    QFETCH(QString, says);
    const Run r = run(ownStore ? with(args) : args);
    QCOMPARE(r.status, status);
    QVERIFY2(r.err.contains(says), qPrintable(r.err));
    // A refused command leaves stdout empty, so a script reading it gets no partial table.
    QVERIFY(r.out.isEmpty());
}

QTEST_GUILESS_MAIN(TstFlashRecords)
#include "tst_flash_records.moc"
