// The bench's settings file: what each name sets, the defaults without a file,
// and the errors of a file that cannot be read or holds a value its name does
// not take.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "station/records/bench_settings.h"
#include "station/records/line_record.h"
#include "station/records/record_setup.h"

using namespace korvex;
using namespace korvex::station;

// Runs the settings loader and the record setup built on it over small files, each written into a
// fresh temporary folder. Qt Test calls a _data slot first to fill a table, then runs the slot of
// the same name once per row, so the names in QFETCH must match those in addColumn. One pair
// covers files that load, one covers files that give an error, and the last merges a file with
// command line arguments. Rows with text share one helper that writes it under the name "station".
class TstBenchSettings : public QObject {
    Q_OBJECT
private slots:
    void values_data();
    void values();
    void refused_data();
    void refused();
    void recordSetup_data();
    void recordSetup();
};

namespace {

// The file object closes, and so flushes its text, when this returns; the caller can hand the path
// straight to the loader.
QString writeSettings(const QTemporaryDir &dir, const QByteArray &text)
{
    const QString path = dir.filePath(QStringLiteral("station"));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(text);
    return path;
}

} // namespace

void TstBenchSettings::values_data()
{
    QTest::addColumn<QByteArray>("text"); // empty: no file
    QTest::addColumn<BenchSettings>("settings");
    // The empty text makes values() pass the path of a file that was not written. The load must
    // still succeed, and give the same as a default-constructed BenchSettings.
    QTest::newRow("no file") << QByteArray() << BenchSettings{};
    // The expected fields go by position: station id, line store, local store, metrics file,
    // prompt. A reordered struct would need each of these rows changed.
    QTest::newRow("all of them")
        << QByteArray("# bench 7\nstation-id = B07\nline-store = postgresql://db/line\n"
                      "local-store = /var/lib/korvex/b07.sqlite\n"
                      "metrics-file = /var/lib/prometheus/node-exporter/korvex.prom\n"
                      "operator-prompt = yes\n")
        << BenchSettings{QStringLiteral("B07"), QStringLiteral("postgresql://db/line"),
                         QStringLiteral("/var/lib/korvex/b07.sqlite"),
                         QStringLiteral("/var/lib/prometheus/node-exporter/korvex.prom"), true};
    // "B 2" is replaced by the later "B3", the carriage return before the line end stays out of
    // the value, and the unknown name "slots" is skipped without an error.
    QTest::newRow("spaces, unknown names, last counts")
        << QByteArray("  station-id=B 2  \nslots = /x\nstation-id = B3\r\noperator-prompt=no\n")
        << BenchSettings{QStringLiteral("B3"), {}, {}, {}, false};
    // An operator-prompt of "maybe" is an error when it is live, so a clean load here shows that
    // the commented line was not parsed.
    QTest::newRow("commented out")
        << QByteArray("# operator-prompt = maybe\n#line-store = x\n") << BenchSettings{};
    QTest::newRow("prompt spelled otherwise")
        << QByteArray("operator-prompt = On\n") << BenchSettings{{}, {}, {}, {}, true};
    // The length of 17 is needed because the constructor would otherwise stop at the NUL and drop
    // "x" and the line end. The NUL comes back as U+FFFD, and the text after it is kept.
    QTest::newRow("a NUL in a value")
        << QByteArray("station-id = B\0x\n", 17)
        << BenchSettings{QStringLiteral("B\uFFFDx"), {}, {}, {}, false};
}

void TstBenchSettings::values()
{
    QFETCH(QByteArray, text);
    QFETCH(BenchSettings, settings);
    QTemporaryDir dir;
    const QString path = text.isEmpty() ? dir.filePath(QStringLiteral("none"))
                                        : writeSettings(dir, text);
    const Result<BenchSettings> got = loadBenchSettings(path);
    QVERIFY2(got.ok(), qPrintable(got.error.message()));
    // Comparing the whole struct also catches a field that was set when the row's text did not
    // name it.
    QCOMPARE(got.value, settings);
}

void TstBenchSettings::refused_data()
{
    QTest::addColumn<QByteArray>("text"); // empty: a folder where the file belongs
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("names");
    // The empty names column asks nothing more of the message, since every string contains the
    // empty one. The error code and the path are still checked.
    QTest::newRow("a folder") << QByteArray() << int(ErrorCode::FileError) << QString();
    QTest::newRow("prompt maybe") << QByteArray("station-id = B1\noperator-prompt = maybe\n")
                                  << int(ErrorCode::Usage) << "line 2";
}

void TstBenchSettings::refused()
{
    QFETCH(QByteArray, text);
    QFETCH(int, code);
    QFETCH(QString, names);
    QTemporaryDir dir;
    const QString path = text.isEmpty() ? dir.path() : writeSettings(dir, text);
    const Result<BenchSettings> got = loadBenchSettings(path);
    QCOMPARE(int(got.error.code()), code);
    QVERIFY2(got.error.message().contains(path), qPrintable(got.error.message()));
    QVERIFY2(got.error.message().contains(names), qPrintable(got.error.message()));
}

// Where the records go: the bench's settings file, and a front end's
// --store, --local-store and --record before it; a value the settings do not
// allow, or a line store that is not one, starts nothing.
void TstBenchSettings::recordSetup_data()
{
    QTest::addColumn<QByteArray>("settings");   // null: no settings file
    QTest::addColumn<QStringList>("arguments"); // --store, --local-store, --record
    QTest::addColumn<QString>("error");         // a part of the error; empty: none
    // What comes of it: station (empty: the host name), local store, journal,
    // line store (a part of its description; empty: none), metrics, prompt.
    QTest::addColumn<QStringList>("setup");
    const QByteArray all("# bench B07\n"
                         "station-id = B07\n"
                         "line-store = postgresql:///line?host=/run/pg&user=bench\n"
                         "local-store = /var/lib/korvex/b07.sqlite\n"
                         "metrics-file = /var/lib/node-exporter/korvex.prom\n"
                         "operator-prompt = yes\n");
    QTest::newRow("no settings file")
        << QByteArray() << QStringList{"", "", ""} << "" << QStringList{"", "", "", "", "", "no"};
    // The file gives no journal, so that field stays empty. The line store is written as a URL but
    // described as key=value text, hence the search for "dbname=line".
    QTest::newRow("the settings give everything")
        << all << QStringList{"", "", ""} << ""
        << QStringList{"B07",         "/var/lib/korvex/b07.sqlite",         "",
                       "dbname=line", "/var/lib/node-exporter/korvex.prom", "yes"};
    // Each argument replaces just its own setting: the stores come from the command line, while
    // station, metrics file and prompt still come from the file.
    QTest::newRow("the command line before the settings")
        << all << QStringList{"host=/run/other dbname=line2", "/srv/b07.sqlite", "/srv/b07.jsonl"}
        << "" << QStringList{"B07",
                             "/srv/b07.sqlite",
                             "/srv/b07.jsonl",
                             "dbname=line2",
                             "/var/lib/node-exporter/korvex.prom",
                             "yes"};
    QTest::newRow("only the command line")
        << QByteArray("operator-prompt = no\n")
        << QStringList{"postgresql://db.line/line", "", "/srv/b07.jsonl"} << ""
        << QStringList{"", "", "/srv/b07.jsonl", "db.line", "", "no"};
    // The empty setup list is not indexed, because recordSetup() returns once the error has been
    // checked.
    QTest::newRow("a value the settings do not allow")
        << QByteArray("operator-prompt = maybe\n") << QStringList{"", "", ""} << "operator-prompt"
        << QStringList{};
    // The URL is refused for holding a password, and the error text must not repeat that password.
    QTest::newRow("a password in the line store")
        << QByteArray() << QStringList{"postgresql://bench:secret@db/line", "", ""}
        << "the line store: " << QStringList{};
    QTest::newRow("not a line store") << QByteArray() << QStringList{"mysql://db/line", "", ""}
                                      << "the line store: " << QStringList{};
}

void TstBenchSettings::recordSetup()
{
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QFETCH(QStringList, setup);
    QTemporaryDir dir;
    RecordArguments given;
    given.settingsPath = dir.filePath(QStringLiteral("station"));
    // A null text leaves the file absent. Otherwise the helper's path must equal the one given to
    // the setup, or the row would test a missing file.
    if (!settings.isNull())
        QCOMPARE(writeSettings(dir, settings), given.settingsPath);
    given.lineStore = arguments.at(0);
    given.localStore = arguments.at(1);
    given.journal = arguments.at(2);
    const Result<RecordSetup> got = recordSetupOf(given, QStringLiteral("9.8.7"));
    if (!error.isEmpty()) {
        QVERIFY(!got.ok());
        QVERIFY2(got.error.message().contains(error), qPrintable(got.error.message()));
        // The prefix must appear once, not twice as it would if two layers each added it, and not
        // at all when the settings file is at fault.
        QCOMPARE(got.error.message().count(QStringLiteral("the line store")),
                 error.startsWith(QStringLiteral("the line store")) ? 1 : 0);
        QVERIFY2(!got.error.message().contains(QStringLiteral("secret")),
                 qPrintable(got.error.message()));
        return;
    }
    QVERIFY2(got.ok(), qPrintable(got.error.message()));
    const KeeperOptions &k = got.value.keeper;
    // An empty station column stands for the fallback, which differs between machines, so the
    // expected name is taken from loadBenchIdentity with no settings path.
    const QString station = setup.at(0).isEmpty()
                                ? loadBenchIdentity(QString(), QString()).value.station
                                : setup.at(0);
    QCOMPARE(k.bench.station, station);
    QCOMPARE(k.bench.operatorName, loadBenchIdentity(QString(), QString()).value.operatorName);
    QCOMPARE(k.bench.toolVersion, QStringLiteral("9.8.7"));
    QCOMPARE(k.localPath, setup.at(1));
    QCOMPARE(k.journalPath, setup.at(2));
    // Both sides must agree on whether there is a line store before its description is read. Rows
    // without one skip that check.
    QCOMPARE(k.line.has_value(), !setup.at(3).isEmpty());
    if (k.line)
        QVERIFY2(k.line->describe().contains(setup.at(3)), qPrintable(k.line->describe()));
    QCOMPARE(k.metricsPath, setup.at(4));
    QCOMPARE(got.value.operatorPrompt, setup.at(5) == QLatin1String("yes"));
}

// The guiless main creates a QCoreApplication, so the test needs no display. The moc include below
// is required because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TstBenchSettings)
#include "tst_bench_settings.moc"
