// korvex-flash's command line, its device choice, its file checks and its
// exit codes: pure functions, no device.
#include <QtTest>

#include "flash/cli_options.h"
#include "flash/device_run.h"
#include "flash/flash_engine.h"
#include "flash/reporter.h"

#include <cstdio>

using namespace korvex;
using namespace korvex::flash;

Q_DECLARE_METATYPE(korvex::flash::Outcome)

namespace {

HidDeviceInfo korvexInfo(const QString &path, const QString &serial, uint16_t pid = kKorvexProductIdA,
                         uint16_t inputLength = 129)
{
    HidDeviceInfo d;
    d.path = path;
    d.attributes.VendorID = kKorvexVendorId;
    d.attributes.ProductID = pid;
    d.caps.InputReportByteLength = inputLength;
    d.caps.OutputReportByteLength = 517;
    d.serialNumber = serial;
    d.productName = QStringLiteral("Korvex Simulator");
    d.hasReadWriteAccess = true;
    return d;
}

HidDeviceInfo otherInfo(const QString &path)
{
    HidDeviceInfo d = korvexInfo(path, QStringLiteral("MOUSE"));
    d.attributes.VendorID = 0x046D;
    return d;
}

// Devices present in the selection cases, by letter:
//   a: usable 00F8 "A"   b: usable 00F9 "B"   c: 65-byte input "C"
//   d: second device with serial "A"          m: another vendor's device
//   n: usable 00F8 "N" that this process may not open
std::vector<HidDeviceInfo> present(const QString &letters)
{
    std::vector<HidDeviceInfo> list;
    for (const QChar c : letters) {
        switch (c.toLatin1()) {
        case 'a': list.push_back(korvexInfo("/dev/hidraw0", "A")); break;
        case 'b': list.push_back(korvexInfo("/dev/hidraw1", "B", kKorvexProductIdB)); break;
        case 'c': list.push_back(korvexInfo("/dev/hidraw2", "C", kKorvexProductIdA, 65)); break;
        case 'd': list.push_back(korvexInfo("/dev/hidraw3", "A")); break;
        case 'm': list.push_back(otherInfo("/dev/hidraw9")); break;
        case 'n':
            list.push_back(korvexInfo("/dev/hidraw4", "N"));
            list.back().hasReadWriteAccess = false;
            break;
        default: break;
        }
    }
    return list;
}

QStringList paths(const std::vector<HidDeviceInfo> &list)
{
    QStringList out;
    for (const HidDeviceInfo &d : list)
        out << d.path;
    return out;
}

} // namespace

class TstFlashCli : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void parse_data();
    void parse();
    void selection_data();
    void selection();
    void pathThroughALink();
    void files_data();
    void files();
    void exitCodes_data();
    void exitCodes();
    void helpNamesEveryCommandAndExitCode();
    void rateAndEta_data();
    void rateAndEta();
    void progressBars_data();
    void progressBars();
    void humanLinesEscapeControlCharacters();

private:
    QString writeFile(const QString &name, const QByteArray &content);
    QTemporaryDir dir_;
};

void TstFlashCli::initTestCase()
{
    QVERIFY(dir_.isValid());
}

QString TstFlashCli::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = dir_.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void TstFlashCli::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("timeoutS");

    auto row = [](const char *name, QStringList args, int code, Command c = Command::None,
                  QString file = {}, int timeout = kDefaultTimeoutS) {
        QTest::newRow(name) << args << code << int(c) << file << timeout;
    };
    row("download", {"download", "fw/board.img"}, kExitOk, Command::Download, "fw/board.img");
    row("options before and after", {"--fast", "write-main", "a.img", "--timeout", "5"}, kExitOk,
        Command::WriteMain, "a.img", 5);
    row("timeout with =", {"--timeout=7", "write-flash", "b.bit"}, kExitOk, Command::WriteFlash, "b.bit", 7);
    row("read-flash", {"read-flash", "out.bin", "--serial", "X"}, kExitOk, Command::ReadFlash, "out.bin");
    row("file after --", {"write-fpga", "--", "-odd.bit"}, kExitOk, Command::WriteFpga, "-odd.bit");
    row("status", {"status"}, kExitOk, Command::Status);
    row("i2c by path", {"i2c", "--path", "/dev/hidraw3"}, kExitOk, Command::I2c);
    row("list json", {"list", "--json"}, kExitOk, Command::List);
    row("all watch", {"--all", "--watch", "download", "x.bit"}, kExitOk, Command::Download, "x.bit");
    row("help wins", {"download", "--help"}, kExitOk, Command::Help);
    row("help command", {"help"}, kExitOk, Command::Help);
    row("version", {"-V"}, kExitOk, Command::Version);
    row("nothing", {}, kExitUsage);
    row("unknown command", {"flash-it"}, kExitUsage);
    row("unknown option", {"--turbo", "status"}, kExitUsage);
    row("file missing", {"download"}, kExitUsage);
    row("extra argument", {"status", "extra"}, kExitUsage);
    row("two files", {"write-main", "a.img", "b.img"}, kExitUsage);
    row("timeout zero", {"--timeout", "0", "status"}, kExitUsage);
    row("timeout text", {"--timeout", "soon", "status"}, kExitUsage);
    row("timeout missing value", {"status", "--timeout"}, kExitUsage);
    row("serial missing value", {"status", "--serial"}, kExitUsage);
    row("serial and path", {"status", "--serial", "A", "--path", "/dev/hidraw0"}, kExitUsage);
    row("all and serial", {"--all", "--serial", "A", "download", "x.img"}, kExitUsage);
    row("watch without all", {"--watch", "download", "x.img"}, kExitUsage);
    row("watch of a query", {"--all", "--watch", "status"}, kExitUsage);
    row("read-flash of all", {"--all", "read-flash", "o.bin"}, kExitUsage);
    row("list with a choice", {"list", "--serial", "A"}, kExitUsage);
}

void TstFlashCli::parse()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(int, command);
    QFETCH(QString, file);
    QFETCH(int, timeoutS);

    const ParseResult r = parseCommandLine(args);
    QCOMPARE(r.exitCode, exitCode);
    if (exitCode != kExitOk) {
        QVERIFY2(!r.error.isEmpty(), "a usage error says what is wrong");
        return;
    }
    QCOMPARE(int(r.options.command), command);
    QCOMPARE(r.options.file, file);
    QCOMPARE(r.options.timeoutS, timeoutS);
}

void TstFlashCli::selection_data()
{
    QTest::addColumn<QString>("devices");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("chosen");
    QTest::addColumn<QString>("errorMentions");
    QTest::addColumn<int>("refused");

    QTest::newRow("one usable") << "a" << QStringList{} << int(kExitOk) << QStringList{"/dev/hidraw0"} << "" << 0;
    QTest::newRow("one usable beside others") << "mca" << QStringList{} << int(kExitOk)
                                              << QStringList{"/dev/hidraw0"} << "" << 0;
    QTest::newRow("none") << "" << QStringList{} << int(kExitNoDevice) << QStringList{}
                          << "no Korvex device is connected" << 0;
    QTest::newRow("only another vendor") << "m" << QStringList{} << int(kExitNoDevice) << QStringList{} << "" << 0;
    QTest::newRow("only unusable") << "c" << QStringList{} << int(kExitNoDevice) << QStringList{}
                                   << "/dev/hidraw2" << 0;
    QTest::newRow("two without choice") << "ab" << QStringList{} << int(kExitNoDevice) << QStringList{}
                                        << "/dev/hidraw1" << 0;
    QTest::newRow("serial picks") << "ab" << QStringList{"--serial", "B"} << int(kExitOk)
                                  << QStringList{"/dev/hidraw1"} << "" << 0;
    QTest::newRow("serial unknown") << "ab" << QStringList{"--serial", "Z"} << int(kExitNoDevice)
                                    << QStringList{} << "serial Z" << 0;
    QTest::newRow("serial twice") << "ad" << QStringList{"--serial", "A"} << int(kExitNoDevice)
                                  << QStringList{} << "--path" << 0;
    QTest::newRow("serial of an unusable device") << "ac" << QStringList{"--serial", "C"}
                                                  << int(kExitNoDevice) << QStringList{} << "not usable" << 0;
    QTest::newRow("path picks") << "ad" << QStringList{"--path", "/dev/hidraw3"} << int(kExitOk)
                                << QStringList{"/dev/hidraw3"} << "" << 0;
    QTest::newRow("path of another vendor") << "am" << QStringList{"--path", "/dev/hidraw9"}
                                            << int(kExitNoDevice) << QStringList{} << "/dev/hidraw9" << 0;
    QTest::newRow("all usable") << "acbm" << QStringList{"--all"} << int(kExitOk)
                                << QStringList{"/dev/hidraw0", "/dev/hidraw1"} << "" << 0;
    QTest::newRow("all of none") << "c" << QStringList{"--all"} << int(kExitNoDevice) << QStringList{} << "" << 0;
    QTest::newRow("watch of none waits") << "" << QStringList{"--all", "--watch"} << int(kExitOk)
                                         << QStringList{} << "" << 0;
    QTest::newRow("only one, without access") << "n" << QStringList{} << int(kExitNoDevice)
                                              << QStringList{} << "no permission to open /dev/hidraw4" << 0;
    QTest::newRow("serial of a device without access") << "an" << QStringList{"--serial", "N"}
                                                       << int(kExitNoDevice) << QStringList{} << "plugdev" << 0;
    QTest::newRow("all, one without access") << "an" << QStringList{"--all"} << int(kExitOk)
                                             << QStringList{"/dev/hidraw0"} << "" << 1;
    QTest::newRow("all, none with access") << "n" << QStringList{"--all"} << int(kExitNoDevice)
                                           << QStringList{} << "no permission" << 0;
}

void TstFlashCli::selection()
{
    QFETCH(QString, devices);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, chosen);
    QFETCH(QString, errorMentions);
    QFETCH(int, refused);

    const ParseResult parsed = parseCommandLine(args + QStringList{"download", "x.img"});
    QCOMPARE(parsed.exitCode, int(kExitOk));
    const Selection s = selectDevices(present(devices), parsed.options);
    QCOMPARE(s.exitCode, exitCode);
    QCOMPARE(paths(s.devices), chosen);
    QCOMPARE(int(s.refused.size()), refused);
    if (exitCode != kExitOk)
        QVERIFY2(s.error.contains(errorMentions), qPrintable(s.error));
    if (errorMentions.contains("permission"))
        QVERIFY2(!s.error.contains("no usable"), qPrintable(s.error));   // the device is there
}

void TstFlashCli::pathThroughALink()
{
    const QString node = QFileInfo(writeFile("hidraw7", {})).canonicalFilePath();
    const QString link = dir_.filePath("korvex-bench-1");
    QVERIFY(QFile::link(node, link));
    std::vector<HidDeviceInfo> list = present("ab");
    list.push_back(korvexInfo(node, "L"));
    const ParseResult parsed = parseCommandLine({"--path", link, "status"});
    const Selection s = selectDevices(list, parsed.options);
    QCOMPARE(s.exitCode, int(kExitOk));
    QCOMPARE(paths(s.devices), QStringList{node});
}

void TstFlashCli::files_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("create");   // name=content-kind: cy, bit, junk, big, empty
    QTest::addColumn<QString>("argument");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("parts");

    QTest::newRow("download both") << "download" << QStringList{"b.img=cy", "b.bit=bit"} << "b.txt"
                                   << int(kExitOk) << QStringList{"part1", "part2"};
    QTest::newRow("download bitstream only") << "download" << QStringList{"c.bit=bit"} << "c.img"
                                             << int(kExitOk) << QStringList{"part2"};
    QTest::newRow("download nothing there") << "download" << QStringList{} << "none.img"
                                            << int(kExitFile) << QStringList{};
    QTest::newRow("download unrecognised image") << "download" << QStringList{"d.img=junk", "d.bit=bit"}
                                                 << "d.bit" << int(kExitFile) << QStringList{};
    QTest::newRow("download empty bitstream") << "download" << QStringList{"e.bit=empty"} << "e.bit"
                                              << int(kExitFile) << QStringList{};
    QTest::newRow("write-main image") << "write-main" << QStringList{"f.img=cy"} << "f.img"
                                      << int(kExitOk) << QStringList{"part1"};
    QTest::newRow("write-main bitstream") << "write-main" << QStringList{"g.bit=bit"} << "g.bit"
                                          << int(kExitFile) << QStringList{};
    QTest::newRow("write-flash too large") << "write-flash" << QStringList{"h.bit=big"} << "h.bit"
                                           << int(kExitFile) << QStringList{};
    QTest::newRow("write-flash missing") << "write-flash" << QStringList{} << "i.bit"
                                         << int(kExitFile) << QStringList{};
    QTest::newRow("write-fpga any content") << "write-fpga" << QStringList{"j.rbf=junk"} << "j.rbf"
                                            << int(kExitOk) << QStringList{};
    QTest::newRow("write-fpga folder") << "write-fpga" << QStringList{"k.dir=dir"} << "k.dir"
                                       << int(kExitFile) << QStringList{};
    QTest::newRow("read-flash new file") << "read-flash" << QStringList{} << "out.bin"
                                         << int(kExitOk) << QStringList{};
    QTest::newRow("read-flash into a missing folder") << "read-flash" << QStringList{} << "no/such/out.bin"
                                                      << int(kExitFile) << QStringList{};
}

void TstFlashCli::files()
{
    QFETCH(QString, command);
    QFETCH(QStringList, create);
    QFETCH(QString, argument);
    QFETCH(int, exitCode);
    QFETCH(QStringList, parts);

    for (const QString &entry : create) {
        const QString name = entry.section('=', 0, 0);
        const QString kind = entry.section('=', 1);
        if (kind == "dir") {
            QVERIFY(QDir(dir_.path()).mkpath(name));
            continue;
        }
        QByteArray content;
        if (kind == "cy")
            content = QByteArray("CY") + QByteArray(1000, '\x11');
        else if (kind == "bit")
            content = QByteArray("\xFF\x00", 2) + QByteArray(1000, '\x22');
        else if (kind == "junk")
            content = QByteArray("#!junk");
        else if (kind == "big")
            content = QByteArray("\xFF\x00", 2) + QByteArray(int(kMaxImageBytes), '\x33');
        writeFile(name, content);
    }
    const ParseResult parsed = parseCommandLine({command, dir_.filePath(argument)});
    QCOMPARE(parsed.exitCode, int(kExitOk));
    const FilePlan plan = checkFiles(parsed.options);
    QCOMPARE(plan.exitCode, exitCode);
    if (exitCode != kExitOk) {
        QVERIFY(!plan.error.isEmpty());
        return;
    }
    QStringList got(plan.parts.begin(), plan.parts.end());
    QCOMPARE(got, parts);
}

void TstFlashCli::exitCodes_data()
{
    QTest::addColumn<QList<int>>("outcomes");
    QTest::addColumn<int>("exitCode");

    auto o = [](std::initializer_list<Outcome> l) {
        QList<int> v;
        for (Outcome x : l)
            v << int(x);
        return v;
    };
    QTest::newRow("all ok") << o({Outcome::Ok, Outcome::Ok}) << 0;
    QTest::newRow("one failed") << o({Outcome::Ok, Outcome::Failed, Outcome::Ok}) << 1;
    QTest::newRow("one removed") << o({Outcome::Removed, Outcome::Ok}) << 1;
    QTest::newRow("unusable device") << o({Outcome::Unusable}) << 3;
    QTest::newRow("file problem") << o({Outcome::Ok, Outcome::FileProblem}) << 4;
    QTest::newRow("failure beats a file problem") << o({Outcome::FileProblem, Outcome::Failed}) << 1;
    QTest::newRow("interrupted") << o({Outcome::Ok, Outcome::Interrupted}) << 130;
    QTest::newRow("interrupted beats a failure") << o({Outcome::Failed, Outcome::Interrupted}) << 130;
    QTest::newRow("single interrupted") << o({Outcome::Interrupted}) << 130;
}

void TstFlashCli::exitCodes()
{
    QFETCH(QList<int>, outcomes);
    QFETCH(int, exitCode);
    std::vector<RunResult> results;
    for (int v : outcomes)
        results.push_back({Outcome(v), {}});
    QCOMPARE(combinedExitCode(results), exitCode);
    if (results.size() == 1)
        QCOMPARE(exitCodeOf(results.front().outcome), exitCode);
}

void TstFlashCli::helpNamesEveryCommandAndExitCode()
{
    const QString help = usageText();
    for (const char *word : {"list", "download FILE", "write-main FILE", "write-flash FILE",
                             "write-fpga FILE", "read-flash OUT", "status", "i2c", "--serial",
                             "--path", "--all", "--watch", "--fast", "--timeout", "--json",
                             "--quiet", "--help", "--version"})
        QVERIFY2(help.contains(QLatin1String(word)), word);
    for (const char *code : {"  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "  130 "})
        QVERIFY2(help.contains(QLatin1String(code)), code);
}

void TstFlashCli::rateAndEta_data()
{
    QTest::addColumn<double>("bytesPerSecond");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("eta");
    QTest::newRow("nothing yet") << 0.0 << "-- KiB/s" << -1.0 << "--:--";
    QTest::newRow("window pace") << 10240.0 << "10.0 KiB/s" << 65.4 << "1:05";
    QTest::newRow("fast") << 3.5 * 1024 * 1024 << "3.5 MiB/s" << 0.4 << "0:00";
    QTest::newRow("hours") << 100.0 << "0.1 KiB/s" << 3725.0 << "1:02:05";
    QTest::newRow("not a number") << std::nan("") << "-- KiB/s" << std::nan("") << "--:--";
}

void TstFlashCli::rateAndEta()
{
    QFETCH(double, bytesPerSecond);
    QFETCH(QString, rate);
    QFETCH(double, seconds);
    QFETCH(QString, eta);
    QCOMPARE(formatRate(bytesPerSecond), rate);
    QCOMPARE(formatEta(seconds), eta);
}

namespace {
QByteArray contentOf(FILE *f)
{
    std::fflush(f);
    std::rewind(f);
    QFile in;
    in.open(f, QIODevice::ReadOnly);
    return in.readAll();
}
} // namespace

void TstFlashCli::progressBars_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<bool>("quiet");
    QTest::newRow("terminal") << true << false;
    QTest::newRow("pipe") << false << false;
    QTest::newRow("terminal, quiet") << true << true;
}

// One bar line per device, drawn only by the redraw (at most 10 a second);
// no bar at all on a pipe or with --quiet.
void TstFlashCli::progressBars()
{
    QFETCH(bool, terminal);
    QFETCH(bool, quiet);
    Options o;
    o.quiet = quiet;
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    {
        Reporter r(o, out, err, terminal);
        r.setPrefixed(true);
        r.start("DEV-1", Command::Download);
        r.start("DEV-2", Command::Download);
        for (int i = 1; i <= 50; ++i) {
            r.progress("DEV-1", "part1", 512 * i, 51200);
            r.progress("DEV-2", "part2", 1024 * i, 102400);
        }
        QCOMPARE(contentOf(err), QByteArray());   // nothing until a redraw is due
        r.redraw();
        r.redraw();                               // nothing changed: no second drawing
        const QByteArray drawn = contentOf(err);
        if (!terminal || quiet) {
            QCOMPARE(drawn, QByteArray());
        } else {
            QCOMPARE(drawn.count("DEV-1 part1 ["), 1);
            QCOMPARE(drawn.count("DEV-2 part2 ["), 1);
            QVERIFY(drawn.contains("25600/51200 B  50%"));
            QVERIFY(drawn.contains("51200/102400 B  50%"));
            QVERIFY(drawn.contains("ETA "));
            QVERIFY(drawn.contains("/s"));
        }
        r.log("DEV-1", "Erase part2 ... ");
    }
    const QByteArray all = contentOf(err);
    QCOMPARE(all.contains("[DEV-1] Erase part2 ... \n"), !quiet);
    std::fclose(out);
    std::fclose(err);
}

void TstFlashCli::humanLinesEscapeControlCharacters()
{
    Options o;
    o.json = true;
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    {
        Reporter r(o, out, err, false);
        r.setPrefixed(true);
        r.log("EVIL\nSERIAL", "ERROR: bad\rname\x1b[2J", /*isError=*/true);
    }
    // One line each: a serial number or a file name cannot start a new line
    // or send a terminal control sequence.
    const QByteArray human = contentOf(err);
    QCOMPARE(human, QByteArray("[EVIL\\nSERIAL] ERROR: bad\\rname\\x1B[2J\n"));
    const QByteArray json = contentOf(out);
    QCOMPARE(json.count('\n'), 1);
    QVERIFY(json.contains("\"message\":\"ERROR: bad\\\\rname\\\\x1B[2J\""));
    std::fclose(out);
    std::fclose(err);
}

QTEST_GUILESS_MAIN(TstFlashCli)
#include "tst_flash_cli.moc"
