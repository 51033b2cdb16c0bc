// The bench's settings file: what each name sets, the defaults without a file,
// and the errors of a file that cannot be read or holds a value its name does
// not take.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "station/records/bench_settings.h"

using namespace korvex;
using namespace korvex::station;

class TstBenchSettings : public QObject {
    Q_OBJECT
private slots:
    void values_data();
    void values();
    void refused_data();
    void refused();
};

namespace {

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
    QTest::newRow("no file") << QByteArray() << BenchSettings{};
    QTest::newRow("all of them")
        << QByteArray("# bench 7\nstation-id = B07\nline-store = postgresql://db/line\n"
                      "local-store = /var/lib/korvex/b07.sqlite\n"
                      "metrics-file = /var/lib/prometheus/node-exporter/korvex.prom\n"
                      "operator-prompt = yes\n")
        << BenchSettings{QStringLiteral("B07"), QStringLiteral("postgresql://db/line"),
                         QStringLiteral("/var/lib/korvex/b07.sqlite"),
                         QStringLiteral("/var/lib/prometheus/node-exporter/korvex.prom"), true};
    QTest::newRow("spaces, unknown names, last counts")
        << QByteArray("  station-id=B 2  \nslots = /x\nstation-id = B3\r\noperator-prompt=no\n")
        << BenchSettings{QStringLiteral("B3"), {}, {}, {}, false};
    QTest::newRow("commented out")
        << QByteArray("# operator-prompt = maybe\n#line-store = x\n") << BenchSettings{};
    QTest::newRow("prompt spelled otherwise")
        << QByteArray("operator-prompt = On\n") << BenchSettings{{}, {}, {}, {}, true};
    QTest::newRow("a NUL in a value")
        << QByteArray("station-id = B\0x\n", 17) << BenchSettings{QStringLiteral("B\uFFFDx")};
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
    QCOMPARE(got.value, settings);
}

void TstBenchSettings::refused_data()
{
    QTest::addColumn<QByteArray>("text"); // empty: a folder where the file belongs
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("names");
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

QTEST_GUILESS_MAIN(TstBenchSettings)
#include "tst_bench_settings.moc"
