// korvex-flash's command line, its device choice, its file checks and its
// exit codes: pure functions, no device.
#include <QtTest>

#include "flash/cli_options.h"
#include "flash/file_plan.h"
#include "flash/flash_engine.h"
#include "flash/output_file.h"
#include "flash/reporter.h"
#include "flash/signal_watch.h"
#include "flash/station_sink.h"
#include "service/core/exit_status.h"
#include "service/core/unit_words.h"
#include "flash/result_words.h"
#include "station/unit_run.h"
#include "station/station_engine.h"
#include "support/json_schema_check.h"
#include "support/unit_result_table.h"

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace korvex;
using namespace korvex::flash;

namespace {

// Builds the device record that most cases start from. With the default arguments the unit counts
// as usable: 129-byte input reports, 517-byte output reports, access granted. A variant changes
// one property, so a row that fails points at that property; passing 65 as inputLength, for
// example, gives the unit that selection() expects to be refused with "input report is 65 bytes".
// If the usability rule of the station code moves, these defaults must move with it, or rows that
// expect a usable unit fail together.
HidDeviceInfo korvexInfo(const QString &path, const QString &serial,
                         uint16_t pid = kKorvexProductIdA, uint16_t inputLength = 129)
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

// Differs from a usable unit in its vendor ID and serial, and keeps the product ID and report
// lengths. A device that unitsOf() drops is therefore dropped for its vendor and not for some
// other property.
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
    // The list keeps the order of the letters, and the expected lists in selection_data() rely on
    // it: "acbm" gives hidraw0, hidraw2, hidraw1, hidraw9 in that order. A letter without a case
    // adds no device.
    std::vector<HidDeviceInfo> list;
    for (const QChar c : letters) {
        switch (c.toLatin1()) {
        case 'a':
            list.push_back(korvexInfo("/dev/hidraw0", "A"));
            break;
        case 'b':
            list.push_back(korvexInfo("/dev/hidraw1", "B", kKorvexProductIdB));
            break;
        case 'c':
            list.push_back(korvexInfo("/dev/hidraw2", "C", kKorvexProductIdA, 65));
            break;
        case 'd':
            // Same serial as 'a' on another node, so --serial A matches two units and the node
            // path is what tells them apart.
            list.push_back(korvexInfo("/dev/hidraw3", "A"));
            break;
        case 'm':
            list.push_back(otherInfo("/dev/hidraw9"));
            break;
        case 'n':
            list.push_back(korvexInfo("/dev/hidraw4", "N"));
            // korvexInfo() grants access and has no parameter for it, so the flag is cleared on
            // the element just added. The unit stays a match by vendor, product and report length,
            // which leaves the missing permission as its one reason for refusal.
            list.back().hasReadWriteAccess = false;
            break;
        default:
            break;
        }
    }
    return list;
}

// A unit's result by the name the output gives it: "ok", "failed" (a
// time-out), "removed", "mismatch", "interrupted", "erased", "unusable" and
// "file" (passed, but OUT could not be written).
korvex::station::UnitResult unitResult(const QString &name)
{
    using korvex::station::Outcome;
    // A name that is not in the table leaves this default result as it is. exitCodes() guards
    // against a mistyped row by checking that resultName() gives the row's name back.
    korvex::station::UnitResult r;
    // Outcome and error code are set as a pair because some results need both to be told apart:
    // "ok" and "file" share Outcome::Passed, and the FileExists code is what makes the second one
    // a file problem with exit status 4.
    const std::pair<const char *, std::pair<Outcome, ErrorCode>> kinds[] = {
        {"ok", {Outcome::Passed, ErrorCode::None}},
        {"failed", {Outcome::Failed, ErrorCode::Timeout}},
        {"removed", {Outcome::Removed, ErrorCode::Removed}},
        {"mismatch", {Outcome::Mismatch, ErrorCode::Mismatch}},
        {"interrupted", {Outcome::Interrupted, ErrorCode::Interrupted}},
        {"erased", {Outcome::ErasedNotWritten, ErrorCode::ErasedNotWritten}},
        {"unusable", {Outcome::Unusable, ErrorCode::Unusable}},
        {"file", {Outcome::Passed, ErrorCode::FileExists}},
    };
    for (const auto &[n, kind] : kinds) {
        if (name == QLatin1String(n)) {
            r.outcome = kind.first;
            r.error = Error(kind.second);
        }
    }
    return r;
}

// The Korvex units among the devices, as the station engine holds them.
std::vector<korvex::station::PresentUnit> unitsOf(const std::vector<HidDeviceInfo> &list)
{
    // The indexes that chooseUnits() returns count in this filtered list, not in the device list
    // it was made from. For "mca" the units are a and c at 0 and 1, although a stands at 1 among
    // the devices.
    std::vector<korvex::station::PresentUnit> units;
    for (const HidDeviceInfo &d : list) {
        // Units that cannot be used stay in the list with their usability, since the choice has to
        // count them and give their reason. Devices of another vendor are left out here, so a
        // --path that names one finds no unit.
        if (isKorvexDevice(d.attributes))
            units.push_back({korvex::station::unitRefOf(d, {}), korvex::station::usabilityOf(d)});
    }
    return units;
}

// The station engine's choice for the options, and korvex-flash's words for
// a choice that took none.
struct Choice {
    // The defaults describe a start with nothing refused and nothing taken, which is what
    // chooseFor() returns unchanged for a watch.
    int exitCode = kExitOk;
    QStringList chosen; // usable units taken
    int refused = 0;    // units taken that cannot be flashed (each a failure)
    // Message and code name of a choice that failed as a whole. Both stay empty when units were
    // taken, even if some of those were refused.
    QString error;
    QString code;
};

// Follows the program's way from options to units without opening a device: filter the devices to
// units, turn the options into a request, let chooseUnits() decide, then translate. A choice that
// fails as a whole gives an exit code, a message and a code name. A choice that succeeds is split
// into usable nodes and a count of refused units, and exitCode stays kExitOk even when that count
// is not zero.
Choice chooseFor(const std::vector<HidDeviceInfo> &list, const Options &options)
{
    using namespace korvex::station;
    const std::vector<PresentUnit> units = unitsOf(list);
    // The code below reads the watch flag and the choice from the request, so an empty file plan
    // is enough here.
    const StationRequest request = stationRequestOf(options, FilePlan{});
    Choice out;
    if (request.watch) // a watch takes the units as they come: nothing to refuse at start
        return out;
    const UnitChoiceResult c = chooseUnits(units, request.choice);
    if (!c.ok) {
        // The units and the matching ones go along with the problem, so the message can name nodes
        // and reasons; selection_data() expects "/dev/hidraw1" or "input report is 65 bytes" in
        // such messages.
        const Error e = choiceError(c.problem, units, c.matching, options);
        out.exitCode = exitStatusOf(e.code());
        out.error = e.message();
        out.code = errorCodeName(e.code());
        return out;
    }
    // With "acbm" and --all the units are a, c, b at 0, 1, 2. Indexes 0 and 2 add /dev/hidraw0 and
    // /dev/hidraw1 to chosen, and index 1, the 65-byte unit, raises refused to 1.
    for (size_t i : c.chosen) {
        if (units[i].use == Usability::Usable)
            out.chosen << units[i].unit.node;
        else
            ++out.refused;
    }
    return out;
}

} // namespace

// Qt Test calls the private slots in the order of their declaration, with initTestCase() first. A
// slot whose name ends in _data is not a test: it fills the table for the slot of the same name,
// which then runs once per row. A new test therefore needs its declaration here as well as its
// body, and a _data partner if it fetches columns.
class TstFlashCli : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void parse_data();
    void parse();
    void optionValues();
    void selection_data();
    void selection();
    void severalWhereOneIsWanted_data();
    void severalWhereOneIsWanted();
    void pathThroughALink();
    void files_data();
    void files();
    void outputFileRefusals_data();
    void outputFileRefusals();
    void outputFileAppearingMeanwhile();
    void exitCodes_data();
    void exitCodes();
    void unitResultNamesAreTheStations_data();
    void unitResultNamesAreTheStations();
    void exitCodesOfErrors_data();
    void exitCodesOfErrors();
    void exitCodeOfAFailedUnitIsItsOutcome();
    void errorCodeNamesAreOneToOne();
    void unitDisplayNames_data();
    void unitDisplayNames();
    void helpNamesEveryCommandAndExitCode();
    void rateAndEta_data();
    void rateAndEta();
    void progressBars_data();
    void progressBars();
    void humanLinesEscapeControlCharacters();
    void deviceStringsEscapedInText_data();
    void deviceStringsEscapedInText();
    void barsFitTheTerminal_data();
    void barsFitTheTerminal();
    void plainProgressLines();
    void repliesGoToStdout_data();
    void repliesGoToStdout();
    void stdoutWriteErrors_data();
    void stdoutWriteErrors();
    void signalEndsTheProcessByItself_data();
    void signalEndsTheProcessByItself();
    void everyEventMatchesTheSchema();
    void aFailureNamesItsPlace_data();
    void aFailureNamesItsPlace();
    void noPlaceNoFields();
    void readBackComparison_data();
    void readBackComparison();
    void resultLines_data();
    void resultLines();
    void resultNamesTheSentParts_data();
    void resultNamesTheSentParts();
    void schemaRefuses_data();
    void schemaRefuses();
    void schemaAccepts_data();
    void schemaAccepts();

private:
    // Creates or overwrites a file in dir_ and returns its full path, ready for use as a
    // command-line argument.
    QString writeFile(const QString &name, const QByteArray &content);
    // One folder for the whole run, removed with the test object. Files made by one row are still
    // there for the next, so the rows of files_data() use file names of their own; a reused name
    // could turn up as a partner in a row that expects none.
    QTemporaryDir dir_;
};

// Runs once before the tests. If it fails, Qt Test skips the others, which is better than a long
// list of failures that all come from the missing folder.
void TstFlashCli::initTestCase() { QVERIFY(dir_.isValid()); }

// QVERIFY cannot be used here because it leaves the function with a plain return, and this one
// returns a value. A failed write ends the whole program through qFatal instead. The QFile is
// closed when it goes out of scope, so the content has left its buffer before the caller looks at
// the file.
QString TstFlashCli::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = dir_.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// One row per command line. The table covers which options go with which command, which exclude
// each other, and the limits of their values. Refused lines expect the usage status; accepted ones
// expect the command, the first file and the time-out. Other option values are checked in
// optionValues().
void TstFlashCli::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("timeoutS");

    // The defaults serve the rows that expect a refusal: parse() returns before it looks at
    // command, file and time-out there, so such a row needs its arguments and exit code alone. The
    // command travels as an int because the column is declared as one.
    auto row = [](const char *name, QStringList args, int code, Command c = Command::None,
                  QString file = {}, int timeout = kDefaultTimeoutS) {
        QTest::newRow(name) << args << code << int(c) << file << timeout;
    };
    row("download", {"download", "fw/board.img"}, kExitOk, Command::Download, "fw/board.img");
    // Options may stand on both sides of the command. The word after --timeout belongs to it, so
    // "5" must not be taken for a second file, while --fast takes no value and leaves "write-main"
    // to be the command.
    row("options before and after", {"--fast", "write-main", "a.img", "--timeout", "5"}, kExitOk,
        Command::WriteMain, "a.img", 5);
    // The joined spelling, --timeout=7, must give the same result as the spelling with a space in
    // the row above.
    row("timeout with =", {"--timeout=7", "write-flash", "b.bit"}, kExitOk, Command::WriteFlash,
        "b.bit", 7);
    row("read-flash", {"read-flash", "out.bin", "--serial", "X"}, kExitOk, Command::ReadFlash,
        "out.bin");
    // After a lone "--" a word is a file name even if it starts with a dash.
    row("file after --", {"write-fpga", "--", "-odd.bit"}, kExitOk, Command::WriteFpga, "-odd.bit");
    row("status", {"status"}, kExitOk, Command::Status);
    row("i2c by path", {"i2c", "--path", "/dev/hidraw3"}, kExitOk, Command::I2c);
    row("list json", {"list", "--json"}, kExitOk, Command::List);
    row("all watch", {"--all", "--watch", "download", "x.bit"}, kExitOk, Command::Download,
        "x.bit");
    // "download" without its file is a usage error in a row further down; --help lifts that and
    // turns the line into the help command with exit status 0.
    row("help wins", {"download", "--help"}, kExitOk, Command::Help);
    row("help command", {"help"}, kExitOk, Command::Help);
    row("version", {"-V"}, kExitOk, Command::Version);
    row("nothing", {}, kExitUsage);
    row("unknown command", {"flash-it"}, kExitUsage);
    row("unknown option", {"--turbo", "status"}, kExitUsage);
    row("file missing", {"download"}, kExitUsage);
    row("extra argument", {"status", "extra"}, kExitUsage);
    row("two files", {"write-main", "a.img", "b.img"}, kExitUsage);
    // Zero, a word and a missing value are three ways to get no usable time-out. Each must end as
    // a usage error rather than fall back to the default, which would hide the mistake.
    row("timeout zero", {"--timeout", "0", "status"}, kExitUsage);
    row("timeout text", {"--timeout", "soon", "status"}, kExitUsage);
    row("timeout missing value", {"status", "--timeout"}, kExitUsage);
    row("serial missing value", {"status", "--serial"}, kExitUsage);
    // --serial, --path and --all are different answers to the question which unit to take, so a
    // line that gives two of them is refused instead of letting one win.
    row("serial and path", {"status", "--serial", "A", "--path", "/dev/hidraw0"}, kExitUsage);
    row("all and serial", {"--all", "--serial", "A", "download", "x.img"}, kExitUsage);
    // --watch is accepted together with --all and a download. Without --all, or with status, it is
    // refused.
    row("watch without all", {"--watch", "download", "x.img"}, kExitUsage);
    row("watch of a query", {"--all", "--watch", "status"}, kExitUsage);
    // A read of several units would have a single OUT for the contents of all of them.
    row("read-flash of all", {"--all", "read-flash", "o.bin"}, kExitUsage);
    row("list with a choice", {"list", "--serial", "A"}, kExitUsage);
    // download takes up to two files, where write-main above refuses a second one. The first lands
    // in file; the second goes to secondFile, which optionValues() checks.
    row("download two files", {"download", "a.img", "b.bit"}, kExitOk, Command::Download, "a.img");
    row("download three files", {"download", "a.img", "b.bit", "c.bit"}, kExitUsage);
    row("verify", {"verify", "fw.bit"}, kExitOk, Command::Verify, "fw.bit");
    row("verify without a file", {"verify"}, kExitUsage);
    row("--verify on write-flash", {"--verify", "write-flash", "b.bit"}, kExitOk,
        Command::WriteFlash, "b.bit");
    // The same option is accepted for write-flash just above: whether --verify fits depends on the
    // command, and a command it does not fit refuses it instead of ignoring it.
    row("--verify on write-main", {"--verify", "write-main", "a.img"}, kExitUsage);
    row("--dry-run download", {"--dry-run", "download", "a.img"}, kExitOk, Command::Download,
        "a.img");
    row("--dry-run status", {"--dry-run", "status"}, kExitUsage);
    // A dry run goes with download but not with status, nor with a watch, even when the rest of
    // the watch line is valid.
    row("--dry-run --watch", {"--dry-run", "--all", "--watch", "download", "a.img"}, kExitUsage);
    row("--again with --watch", {"--all", "--watch", "--again", "download", "a.img"}, kExitOk,
        Command::Download, "a.img");
    // --again qualifies a watch. The row before has the same download with --all and --watch and
    // is accepted, so the missing --watch is what this refusal rests on.
    row("--again without --watch", {"--again", "download", "a.img"}, kExitUsage);
    // A lone "-" means standard output for read-flash. The next row shows that it is not accepted
    // as a file to write to a unit.
    row("read-flash to stdout", {"read-flash", "-"}, kExitOk, Command::ReadFlash, "-");
    row("- is no firmware file", {"write-main", "-"}, kExitUsage);
    row("read-flash --force", {"--force", "read-flash", "o.bin"}, kExitOk, Command::ReadFlash,
        "o.bin");
    row("write-fpga --force", {"--force", "write-fpga", "x.rbf"}, kExitOk, Command::WriteFpga,
        "x.rbf");
    // --force is accepted for read-flash and write-fpga in the rows above; for download it is a
    // usage error.
    row("--force on download", {"--force", "download", "a.img"}, kExitUsage);
    row("--size 64K", {"--size", "64K", "read-flash", "o.bin"}, kExitOk, Command::ReadFlash,
        "o.bin");
    // 1M is 1048576 bytes, the largest size accepted. The row below asks for 1048577, one byte
    // more, and is refused, so the two rows hold both sides of the limit.
    row("--size 1M", {"--size=1M", "read-flash", "o.bin"}, kExitOk, Command::ReadFlash, "o.bin");
    row("--size over 1 MiB", {"--size", "1048577", "read-flash", "o.bin"}, kExitUsage);
    row("--size zero", {"--size", "0", "read-flash", "o.bin"}, kExitUsage);
    row("--size on download", {"--size", "10", "download", "a.img"}, kExitUsage);
    row("--progress=plain", {"--progress=plain", "status"}, kExitOk, Command::Status);
    row("--progress bar", {"--progress", "bar", "status"}, kExitOk, Command::Status);
    row("--progress=fancy", {"--progress=fancy", "status"}, kExitUsage);
    row("--both download", {"--both", "download", "a.img"}, kExitOk, Command::Download, "a.img");
    // --both demands two parts, and write-main sends one, so the option fits download alone of
    // these two commands.
    row("--both on write-main", {"--both", "write-main", "a.img"}, kExitUsage);
    row("--record of a download", {"--record", "r.jsonl", "download", "a.img"}, kExitOk,
        Command::Download, "a.img");
    // Two kinds of record at once, one option joined with "=" and one with its value as the next
    // word. The file and the options may again come in either order.
    row("records of verify",
        {"verify", "b.bit", "--local-store=b.sqlite", "--store", "postgresql:///line?host=/run/pg"},
        kExitOk, Command::Verify, "b.bit");
    row("--record without a file", {"write-fpga", "x.rbf", "--record"}, kExitUsage);
    // Records belong to runs that work on a unit with a file. status is refused here, and the dry
    // run below is refused for its --local-store.
    row("--record of status", {"--record", "r.jsonl", "status"}, kExitUsage);
    row("--local-store of a dry run", {"-n", "--local-store", "b.sqlite", "download", "a.img"},
        kExitUsage);
    // A store address that carries a password is a usage error, although the same scheme without
    // one is accepted in the verify row above.
    row("--store with a password",
        {"--store", "postgresql://u:secret@db/line", "download", "a.img"}, kExitUsage);
    // A bare word has no scheme to tell what kind of store it means, so it is refused while the
    // command line is read and not when the first record is written.
    row("--store of no kind", {"--store", "line-db", "download", "a.img"}, kExitUsage);
}

// Checks the exit status first, then either the wording of the refusal or the parsed values. The
// file names in the rows need not exist, because parsing does not look at the files; that is the
// work of checkFiles() in files().
void TstFlashCli::parse()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(int, command);
    QFETCH(QString, file);
    QFETCH(int, timeoutS);

    const Result<Options> r = parseCommandLine(args);
    // Serves accepted and refused rows alike: a successful result carries ErrorCode::None, whose
    // status is kExitOk, as the "none" row of exitCodesOfErrors_data() holds.
    QCOMPARE(int(exitStatusOf(r.error.code())), exitCode);
    if (exitCode != kExitOk) {
        QCOMPARE(r.error.code(), ErrorCode::Usage);
        // A usage error names what is wrong: an option or word of the command line.
        const QString said = r.error.message();
        // An option counts as named when the message contains its part before "=", so
        // "--progress=fancy" is looked up as "--progress". A lone "-" is left out by the size
        // test, since a single dash would be found in any message that has a hyphen in it.
        bool named = false;
        for (const QString &a : args)
            named = named
                    || (a.startsWith('-') && a.size() > 1 && said.contains(a.section('=', 0, 0)));
        // The fallback words serve rows that have no option to name, such as the empty line or two
        // files for write-main.
        QVERIFY2(named || said.contains("command") || said.contains("file name")
                     || said.contains("argument"),
                 qPrintable(said));
        // On a refusal the value holds nothing to rely on, so the comparisons below are for
        // accepted lines.
        return;
    }
    QCOMPARE(int(r.value.command), command);
    QCOMPARE(r.value.file, file);
    QCOMPARE(r.value.timeoutS, timeoutS);
}

// The values of the newer options, as parsed.
void TstFlashCli::optionValues()
{
    // Covers the fields that have no column in parse_data(). Each assignment to r replaces the
    // whole result, so an option from an earlier line cannot carry over into a later check.
    Result<Options> r = parseCommandLine({"download", "a.img", "b.bit", "--dry-run"});
    QCOMPARE(r.value.secondFile, QStringLiteral("b.bit"));
    QVERIFY(r.value.dryRun);
    r = parseCommandLine({"--size", "64K", "read-flash", "o.bin", "--force"});
    // The suffix K counts in 1024: 64 * 1024 = 65536.
    QCOMPARE(r.value.readSize, qint64(65536));
    QVERIFY(r.value.force);
    // Without --size the read covers 1048576 bytes, which is also the largest value --size
    // accepts.
    QCOMPARE(parseCommandLine({"read-flash", "o.bin"}).value.readSize, qint64(1048576));
    QCOMPARE(parseCommandLine({"--progress=plain", "status"}).value.progress, ProgressMode::Plain);
    QCOMPARE(parseCommandLine({"--no-progress", "status"}).value.progress, ProgressMode::None);
    // Auto is kept as it is by the parser. progressStyle() settles it later, when it is known
    // whether the output is a terminal.
    QCOMPARE(parseCommandLine({"status"}).value.progress, ProgressMode::Auto);
    r = parseCommandLine({"--all", "--watch", "--again", "--verify", "download", "a.img"});
    QVERIFY(r.value.again && r.value.verify);
}

// A row holds the devices as letters for present(), the options, and what chooseFor() must make of
// them. The values must be streamed in the order of the columns and with their exact types, hence
// the casts to int. A row that expects a refusal must fill errorMentions; selection() fails it
// otherwise.
void TstFlashCli::selection_data()
{
    QTest::addColumn<QString>("devices");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("chosen");
    QTest::addColumn<QString>("errorMentions");
    QTest::addColumn<int>("refused");

    QTest::newRow("one usable") << "a" << QStringList{} << int(kExitOk)
                                << QStringList{"/dev/hidraw0"} << "" << 0;
    // Another vendor's mouse and a unit with the wrong report length do not make the choice
    // ambiguous: one usable unit remains and is taken without an option.
    QTest::newRow("one usable beside others")
        << "mca" << QStringList{} << int(kExitOk) << QStringList{"/dev/hidraw0"} << "" << 0;
    QTest::newRow("none") << "" << QStringList{} << int(kExitNoDevice) << QStringList{}
                          << "no Korvex device is connected" << 0;
    QTest::newRow("only another vendor") << "m" << QStringList{} << int(kExitNoDevice)
                                         << QStringList{} << "no Korvex device is connected" << 0;
    QTest::newRow("only unusable")
        << "c" << QStringList{} << int(kExitNoDevice) << QStringList{} << "/dev/hidraw2" << 0;
    // With two usable units nothing is picked by position in the list. This row checks that the
    // message lists the nodes; "two without choice, codes" below repeats the case to check that it
    // also names the options that settle it.
    QTest::newRow("two without choice")
        << "ab" << QStringList{} << int(kExitNoDevice) << QStringList{} << "/dev/hidraw1" << 0;
    QTest::newRow("serial picks") << "ab" << QStringList{"--serial", "B"} << int(kExitOk)
                                  << QStringList{"/dev/hidraw1"} << "" << 0;
    QTest::newRow("serial unknown") << "ab" << QStringList{"--serial", "Z"} << int(kExitNoDevice)
                                    << QStringList{} << "serial Z" << 0;
    // The serial cannot settle it when two units share it, so the message has to point to --path.
    QTest::newRow("serial twice") << "ad" << QStringList{"--serial", "A"} << int(kExitNoDevice)
                                  << QStringList{} << "--path" << 0;
    // A usable unit is connected too, but the user named the other one. The run must be refused
    // and must not turn to the usable unit instead.
    QTest::newRow("serial of an unusable device")
        << "ac" << QStringList{"--serial", "C"} << int(kExitNoDevice) << QStringList{}
        << "not usable" << 0;
    QTest::newRow("path picks") << "ad" << QStringList{"--path", "/dev/hidraw3"} << int(kExitOk)
                                << QStringList{"/dev/hidraw3"} << "" << 0;
    // The node exists among the devices, yet unitsOf() has dropped it for its vendor, so the path
    // matches no unit and the message repeats it.
    QTest::newRow("path of another vendor")
        << "am" << QStringList{"--path", "/dev/hidraw9"} << int(kExitNoDevice) << QStringList{}
        << "/dev/hidraw9" << 0;
    // The 65-byte unit counts: it is refused with its reason (and so fails the run).
    QTest::newRow("all, one unusable") << "acbm" << QStringList{"--all"} << int(kExitOk)
                                       << QStringList{"/dev/hidraw0", "/dev/hidraw1"} << "" << 1;
    // Compare the row before: --all goes ahead as long as one unit can be used and counts the rest
    // as refused. With no usable unit it fails as a whole, so refused stays 0 and the reason is
    // found in the message.
    QTest::newRow("all of one unusable") << "c" << QStringList{"--all"} << int(kExitNoDevice)
                                         << QStringList{} << "input report is 65 bytes" << 0;
    QTest::newRow("all of nothing") << "m" << QStringList{"--all"} << int(kExitNoDevice)
                                    << QStringList{} << "no Korvex device is connected" << 0;
    // The same empty list is a refusal in the row "none". A watch leaves chooseFor() before the
    // choice is made, so no unit has to be there at the start.
    QTest::newRow("watch of none waits")
        << "" << QStringList{"--all", "--watch"} << int(kExitOk) << QStringList{} << "" << 0;
    QTest::newRow("two without choice, codes") << "ab" << QStringList{} << int(kExitNoDevice)
                                               << QStringList{} << "--serial or --path" << 0;
    // A unit that is connected but may not be opened needs another message than a missing one.
    // selection() also checks, for rows that mention permission, that "no usable" does not appear.
    QTest::newRow("only one, without access")
        << "n" << QStringList{} << int(kExitNoDevice) << QStringList{}
        << "no permission to open /dev/hidraw4" << 0;
    // The advice on access has to name the group to join, and must be given for a unit picked by
    // serial as well.
    QTest::newRow("serial of a device without access")
        << "an" << QStringList{"--serial", "N"} << int(kExitNoDevice) << QStringList{} << "plugdev"
        << 0;
    QTest::newRow("all, one without access")
        << "an" << QStringList{"--all"} << int(kExitOk) << QStringList{"/dev/hidraw0"} << "" << 1;
    QTest::newRow("all, none with access") << "n" << QStringList{"--all"} << int(kExitNoDevice)
                                           << QStringList{} << "no permission" << 0;
}

// Sends the row's options through the real parser, so a row cannot test a choice that the command
// line would not accept, and then through chooseFor().
void TstFlashCli::selection()
{
    QFETCH(QString, devices);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, chosen);
    QFETCH(QString, errorMentions);
    QFETCH(int, refused);

    // The options alone are no valid line, so a download is added. x.img is not created: neither
    // parsing nor the choice opens it.
    const Result<Options> parsed = parseCommandLine(args + QStringList{"download", "x.img"});
    QVERIFY2(parsed.ok(), qPrintable(parsed.error.message()));
    const Choice s = chooseFor(present(devices), parsed.value);
    QCOMPARE(s.exitCode, exitCode);
    QCOMPARE(s.chosen, chosen);
    QCOMPARE(s.refused, refused);
    if (exitCode != kExitOk) {
        // contains() is true for an empty string. Without this guard a refusal row with no
        // expected words would pass whatever the message says.
        QVERIFY2(!errorMentions.isEmpty(), "every refusal row names what its message says");
        QVERIFY2(s.error.contains(errorMentions), qPrintable(s.error));
        QVERIFY2(!s.code.isEmpty(), "a refusal has its code");
    }
    if (errorMentions.contains("permission"))
        QVERIFY2(!s.error.contains("no usable"), qPrintable(s.error)); // the device is there
}

// Several units that match where one is wanted: the code says so (its own,
// not "no-device"), with the exit status of no usable unit.
void TstFlashCli::severalWhereOneIsWanted_data()
{
    // The third row is the contrast: a serial that nobody has ends with the same exit status as
    // the other two but with another code, so a script that needs the difference has to read the
    // code.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("code");
    QTest::newRow("two, no choice") << QStringList{} << "ambiguous";
    QTest::newRow("serial twice") << QStringList{"--serial", "A"} << "ambiguous";
    QTest::newRow("serial unknown") << QStringList{"--serial", "Z"} << "no-device";
}

void TstFlashCli::severalWhereOneIsWanted()
{
    QFETCH(QStringList, args);
    const Result<Options> parsed = parseCommandLine(args + QStringList{"download", "x.img"});
    QVERIFY2(parsed.ok(), qPrintable(parsed.error.message()));
    // "ad" is two usable units on different nodes that share serial A. Both match without an
    // option and both match --serial A, while --serial Z matches neither.
    const Choice s = chooseFor(present("ad"), parsed.value);
    // QTEST fetches the expected value from the column of that name, so there is no QFETCH for it.
    QTEST(s.code, "code");
    QCOMPARE(s.exitCode, int(kExitNoDevice));
}

// A --path may be a symbolic link, such as a stable name for a bench port. It has to be resolved
// before it is compared with the nodes, and the result must carry the node itself and not the
// link.
void TstFlashCli::pathThroughALink()
{
    // An ordinary file serves as the node, since the choice compares paths and opens nothing. The
    // canonical form is needed because the temporary folder may itself lie behind a link; the
    // resolved --path would then differ from the plain path as text.
    const QString node = QFileInfo(writeFile("hidraw7", {})).canonicalFilePath();
    const QString link = dir_.filePath("korvex-bench-1");
    QVERIFY(QFile::link(node, link));
    std::vector<HidDeviceInfo> list = present("ab");
    // Added beside two other usable units, so the success below can come from the path alone;
    // without a match by path the choice would be ambiguous.
    list.push_back(korvexInfo(node, "L"));
    const Result<Options> parsed = parseCommandLine({"--path", link, "status"});
    const Choice s = chooseFor(list, parsed.value);
    QCOMPARE(s.exitCode, int(kExitOk));
    QCOMPARE(s.chosen, QStringList{node});
}

// Each row creates its files, runs one command line through the parser and checkFiles(), and names
// the parts that would be sent or the code of the refusal. The rows cover how the kind of a file
// is recognised, how a download finds the partner of the file it was given, and what --force and
// --both change.
void TstFlashCli::files_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("create");    // name=content-kind: cy, bit, junk, big, empty, dir
    QTest::addColumn<QStringList>("arguments"); // file arguments; "--force" is passed as the option
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("sent"); // part=name in sending order, or the error code
    QTest::addColumn<QString>("mentions"); // what the error or the note says

    // mentions may be left out: an empty text is contained in whatever the message or note says.
    // On a refusal, sent holds the code name as its single entry.
    auto row = [](const char *name, const char *command, QStringList create, QStringList args,
                  int code, QStringList sent, QString mentions = {}) {
        QTest::newRow(name) << command << create << args << code << sent << mentions;
    };
    row("download, image and its partner", "download", {"b.img=cy", "b.bit=bit"}, {"b.img"},
        kExitOk, {"part1=b.img", "part2=b.bit"});
    // Naming the bitstream finds the image, and part1 still goes first: the order follows the
    // parts and not the command line.
    row("download, bitstream and its partner", "download", {"b2.img=cy", "b2.bit=bit"}, {"b2.bit"},
        kExitOk, {"part1=b2.img", "part2=b2.bit"});
    // The first-dot rule is the window's: a command line names its files.
    row("download, dotted name", "download",
        {"fw-1.img=cy", "fw-1.bit=bit", "fw-1.4.2.img=cy", "fw-1.4.2.bit=bit"}, {"fw-1.4.2.img"},
        kExitOk, {"part1=fw-1.4.2.img", "part2=fw-1.4.2.bit"});
    // The partner's name is made by replacing what follows the last dot, so fw-2.4.img asks for
    // fw-2.4.bit. fw-2.bit is there to show that a cut at the first dot, which would find it, is
    // not what happens. A missing partner is no error: part1 goes alone and the note says why.
    row("download, dotted name without partner", "download", {"fw-2.bit=bit", "fw-2.4.img=cy"},
        {"fw-2.4.img"}, kExitOk, {"part1=fw-2.4.img"}, "fw-2.4.bit does not exist");
    // The two names have nothing in common, so no partner rule can apply. Content decides which
    // file is which part, and part1 is sent first although it was named second.
    row("download, two files in any order", "download", {"x.bit=bit", "y.img=cy"},
        {"x.bit", "y.img"}, kExitOk, {"part1=y.img", "part2=x.bit"});
    // The extension .bin says nothing; the leading "CY" makes it part1, and the partner is then
    // looked for under the same base name.
    row("download, kind by content not name", "download", {"main.bin=cy", "main.bit=bit"},
        {"main.bin"}, kExitOk, {"part1=main.bin", "part2=main.bit"});
    // Two images leave no bitstream for part2. The pair is refused as a whole rather than sending
    // one of them.
    row("download, two of a kind", "download", {"p.img=cy", "q.img=cy"}, {"p.img", "q.img"},
        kExitFile, {"file-unrecognised"}, "both");
    // m.bit would be the partner of m.img, but the file that was named is missing. The run fails
    // and does not go on with the partner alone.
    row("download, named file missing", "download", {"m.bit=bit"}, {"m.img"}, kExitFile,
        {"file-missing"}, "m.img: no such file");
    // A partner that exists but has the wrong content is an error too. It is not treated like a
    // missing partner, which would allow a download of half the firmware with no more than a note.
    row("download, unrecognised partner", "download", {"d.img=junk", "d.bit=bit"}, {"d.bit"},
        kExitFile, {"file-unrecognised"}, "d.img");
    row("download, empty bitstream", "download", {"e.bit=empty"}, {"e.bit"}, kExitFile,
        {"file-unrecognised"}, "e.bit");
    // The partner's extension in any case; the rest of the name as given.
    row("download, upper-case partner", "download", {"BOARD.IMG=cy", "BOARD.BIT=bit"},
        {"BOARD.IMG"}, kExitOk, {"part1=BOARD.IMG", "part2=BOARD.BIT"});
    row("download, lower-case file, upper-case partner", "download", {"lo.img=cy", "lo.BIT=bit"},
        {"lo.img"}, kExitOk, {"part1=lo.img", "part2=lo.BIT"});
    row("download, mixed-case partner of a bitstream", "download", {"mx.Img=cy", "mx.bit=bit"},
        {"mx.bit"}, kExitOk, {"part1=mx.Img", "part2=mx.bit"});
    // Two candidates differ in the case of their extension, and the one written like the named
    // file's wins: .IMG goes with .BIT. The row creates two.bit and two.BIT side by side, so the
    // temporary folder must be on a file system that tells upper and lower case apart.
    row("download, two partners: the one in the file's case", "download",
        {"two.IMG=cy", "two.bit=bit", "two.BIT=bit"}, {"two.IMG"}, kExitOk,
        {"part1=two.IMG", "part2=two.BIT"});
    // .Img matches the case of neither candidate, so there is no ground to prefer one and the
    // download is refused. The comma and space after the expected name show that the message goes
    // on to list another.
    row("download, two partners, neither in the file's case", "download",
        {"amb.Img=cy", "amb.bit=bit", "amb.BIT=bit"}, {"amb.Img"}, kExitFile, {"partner-ambiguous"},
        "amb.BIT, ");
    // Ignoring case is limited to the extension. NM.bit differs in the base name, so it is not the
    // partner of nm.img.
    row("download, the name's other letters must match", "download", {"nm.img=cy", "NM.bit=bit"},
        {"nm.img"}, kExitOk, {"part1=nm.img"}, "nm.bit does not exist");
    // The name in the note follows the case of the file that was given: .IMG leads to .BIT.
    row("download, upper-case file without partner", "download", {"UP.IMG=cy"}, {"UP.IMG"}, kExitOk,
        {"part1=UP.IMG"}, "UP.BIT does not exist");
    // --both: both parts or nothing.
    row("download --both, partner there", "download", {"bo.img=cy", "bo.bit=bit"},
        {"bo.img", "--both"}, kExitOk, {"part1=bo.img", "part2=bo.bit"});
    // Without --both a lone image is sent with a note, as for fw-2.4.img above. With it the same
    // situation is an error, and the message names the part that was found.
    row("download --both, partner missing", "download", {"solo.img=cy"}, {"solo.img", "--both"},
        kExitFile, {"part-missing"}, "only part1");
    row("download --both, bitstream alone", "download", {"solo2.bit=bit"}, {"solo2.bit", "--both"},
        kExitFile, {"part-missing"}, "only part2");
    row("write-main image", "write-main", {"f.img=cy"}, {"f.img"}, kExitOk, {"part1=f.img"});
    // write-main accepts an image alone. The message quotes the two leading characters it looked
    // for.
    row("write-main bitstream", "write-main", {"g.bit=bit"}, {"g.bit"}, kExitFile,
        {"file-unrecognised"}, "\"CY\"");
    // "big" is two leading bytes plus kMaxImageBytes of filling, so the file is two bytes over the
    // limit and has a valid start. Its size is then the reason for the refusal.
    row("write-flash too large", "write-flash", {"h.bit=big"}, {"h.bit"}, kExitFile,
        {"file-too-large"}, "too large");
    row("write-flash missing", "write-flash", {}, {"i.bit"}, kExitFile, {"file-missing"},
        "no such file");
    row("write-fpga bitstream", "write-fpga", {"j.rbf=bit"}, {"j.rbf"}, kExitOk, {"fpga=j.rbf"});
    // The message has to offer --force, which the next row uses to send the same content.
    row("write-fpga other content", "write-fpga", {"j2.rbf=junk"}, {"j2.rbf"}, kExitFile,
        {"file-unrecognised"}, "--force");
    row("write-fpga other content, --force", "write-fpga", {"j3.rbf=junk"}, {"j3.rbf", "--force"},
        kExitOk, {"fpga=j3.rbf"});
    // --force lifts the check of the content, not the check that there is content: an empty file
    // stays refused.
    row("write-fpga empty", "write-fpga", {"j4.rbf=empty"}, {"j4.rbf", "--force"}, kExitFile,
        {"file-unrecognised"}, "empty");
    // A folder is reported with the code of a missing file, since there is no file of that name to
    // read.
    row("write-fpga folder", "write-fpga", {"k.dir=dir"}, {"k.dir"}, kExitFile, {"file-missing"},
        "k.dir");
    row("verify bitstream", "verify", {"v.bit=bit"}, {"v.bit"}, kExitOk, {"verify=v.bit"});
    // verify accepts the bitstream kind. An image is refused with the leading bytes that were
    // expected.
    row("verify image", "verify", {"v.img=cy"}, {"v.img"}, kExitFile, {"file-unrecognised"},
        "FF 00");
    // read-flash sends nothing, so the plan has no files and the check is about OUT instead: new
    // is accepted, existing needs --force.
    row("read-flash new file", "read-flash", {}, {"out.bin"}, kExitOk, {});
    row("read-flash existing file", "read-flash", {"old.bin=junk"}, {"old.bin"}, kExitFile,
        {"file-exists"}, "--force");
    row("read-flash existing file, --force", "read-flash", {"old2.bin=junk"},
        {"old2.bin", "--force"}, kExitOk, {});
    // The folder of OUT must exist; it is not created on the way. Together with the next row this
    // shows that such problems are found before a unit is read.
    row("read-flash into a missing folder", "read-flash", {}, {"no/such/out.bin"}, kExitFile,
        {"file-write-error"}, "does not exist");
    // --force allows an existing file to be replaced. It does not extend to a folder.
    row("read-flash onto a folder", "read-flash", {"rd.dir=dir"}, {"rd.dir", "--force"}, kExitFile,
        {"file-write-error"}, "a folder");
}

// Prepares the files of the row, builds the command line as a user would give it, and compares the
// plan with the row. The contents are kept so that size and hash in the plan can be checked
// against what was written.
void TstFlashCli::files()
{
    QFETCH(QString, command);
    QFETCH(QStringList, create);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, sent);
    QFETCH(QString, mentions);

    QHash<QString, QByteArray> contents;
    for (const QString &entry : create) {
        const QString name = entry.section('=', 0, 0);
        const QString kind = entry.section('=', 1);
        // A folder has no content to remember, so the loop goes on before the file is written.
        if (kind == "dir") {
            QVERIFY(QDir(dir_.path()).mkpath(name));
            continue;
        }
        // The kind "empty" has no branch below: the content stays empty and a file of 0 bytes is
        // written.
        QByteArray content;
        // The file's name is added at the end of the content, so an image and its partner, or two
        // images, never share a hash and a mix-up between them shows. "b.img" holds 2 + 1000 + 5 =
        // 1007 bytes. The bitstream kinds give the length 2 explicitly, because the zero byte
        // would otherwise end the string after FF.
        if (kind == "cy")
            content = QByteArray("CY") + QByteArray(1000, '\x11') + name.toLatin1();
        else if (kind == "bit")
            content = QByteArray("\xFF\x00", 2) + QByteArray(1000, '\x22') + name.toLatin1();
        else if (kind == "junk")
            content = QByteArray("#!junk");
        else if (kind == "big")
            content = QByteArray("\xFF\x00", 2) + QByteArray(int(kMaxImageBytes), '\x33');
        contents[name] = content;
        writeFile(name, content);
    }
    QStringList args{command};
    // File arguments become full paths in the temporary folder, while words that start with "--"
    // go through as options.
    for (const QString &a : arguments)
        args << (a.startsWith("--") ? a : dir_.filePath(a));
    const Result<Options> parsed = parseCommandLine(args);
    QVERIFY2(parsed.ok(), qPrintable(parsed.error.message()));
    const Result<FilePlan> checked = checkFiles(parsed.value);
    QCOMPARE(int(exitStatusOf(checked.error.code())), exitCode);
    if (exitCode != kExitOk) {
        // value(0) gives an empty string for an empty list, so a refusal row without a code fails
        // the comparison instead of stopping the program.
        QCOMPARE(errorCodeName(checked.error.code()), sent.value(0));
        QVERIFY2(checked.error.message().contains(mentions), qPrintable(checked.error.message()));
        return;
    }
    const FilePlan &plan = checked.value;
    QStringList got;
    for (const PlannedFile &f : plan.files) {
        // The plan holds full paths; the rows hold the short names, so the folder is taken off
        // again.
        const QString name = QDir(dir_.path()).relativeFilePath(f.path);
        got << QStringLiteral("%1=%2").arg(partName(f.part), name);
        // Size and SHA-256 of what will be sent, for the announcement.
        QCOMPARE(f.size, qint64(contents.value(name).size()));
        // The plan keeps the hash as lower-case hexadecimal text, the form toHex() gives.
        QCOMPARE(
            f.sha256,
            QCryptographicHash::hash(contents.value(name), QCryptographicHash::Sha256).toHex());
    }
    QCOMPARE(got, sent);
    // The note is free text for a plan that goes ahead, for example the name of a partner that was
    // not found. Rows without expected words pass here whatever it says.
    QVERIFY2(plan.note.contains(mentions), qPrintable(plan.note));
}

// The refusal text also steers the test: a row with one goes through the checks of a refused file,
// a row without goes on to write and commit. Among the rows with --force the existing regular file
// is the one that --force lets through; link, FIFO, device and folder are refused with it as well.
// The dangling link shows that the link itself is looked at, since following it would find nothing
// there.
void TstFlashCli::outputFileRefusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("refusal"); // empty: accepted
    QTest::newRow("new file") << "new" << false << "";
    QTest::newRow("existing file") << "file" << false << "exists; add --force";
    QTest::newRow("existing file, --force") << "file" << true << "";
    QTest::newRow("symlink") << "symlink" << false << "is a symbolic link";
    QTest::newRow("symlink, --force") << "symlink" << true << "is a symbolic link";
    QTest::newRow("dangling symlink") << "dangling" << false << "is a symbolic link";
    QTest::newRow("FIFO, --force") << "fifo" << true << "is a FIFO";
    QTest::newRow("device node, --force") << "devnull" << true << "is a device node";
    QTest::newRow("folder, --force") << "folder" << true << "is a folder";
}

// read-flash's OUT: only a regular file, replaced only with --force; the
// temporary file is new (O_EXCL) in OUT's folder and gone afterwards.
void TstFlashCli::outputFileRefusals()
{
    QFETCH(QString, kind);
    QFETCH(bool, force);
    QFETCH(QString, refusal);
    // A folder per row, so that the count of files at the end sees this row's files alone.
    QTemporaryDir folder(dir_.filePath("out-XXXXXX"));
    QVERIFY(folder.isValid());
    QString out = folder.filePath("flash.bin");
    // The file that the link rows point at, and the source of the copy for the row "existing
    // file". Its six bytes are read back at the end of a refused row to show that nothing was
    // written through the link.
    const QString target = folder.filePath("target.bin");
    QFile t(target);
    QVERIFY(t.open(QIODevice::WriteOnly) && t.write("target") == 6);
    t.close();
    // "new" has no branch, so OUT does not exist. For "devnull" OUT moves out of the folder to the
    // real device. The FIFO gets no reader, so code that opened it for writing could wait for one
    // without end; the refusal has to come before such an open.
    if (kind == "file")
        QVERIFY(QFile::copy(target, out));
    else if (kind == "symlink")
        QVERIFY(QFile::link(target, out));
    else if (kind == "dangling")
        QVERIFY(QFile::link(folder.filePath("nowhere"), out));
    else if (kind == "fifo")
        QCOMPARE(mkfifo(QFile::encodeName(out).constData(), 0600), 0);
    else if (kind == "devnull")
        out = QStringLiteral("/dev/null");
    else if (kind == "folder")
        QVERIFY(QDir(folder.path()).mkdir("flash.bin"));

    // check() is the early test, made before a unit is touched; create() runs on its own later and
    // must come to the same result. Both are called for each row, and their messages are compared
    // below.
    const Error problem = OutputFile::check(out, force);
    OutputFile file(out, force);
    const Error created = file.create();
    if (!refusal.isEmpty()) {
        QVERIFY2(problem.message().contains(refusal), qPrintable(problem.message()));
        QCOMPARE(created.message(), problem.message());
        // A file that is there and may not be replaced, or anything else.
        QCOMPARE(created.code(),
                 kind == "file" ? ErrorCode::FileExists : ErrorCode::FileWriteError);
        // An empty path shows that a refused create() has made no temporary file.
        QVERIFY(file.tempPath().isEmpty());
        // /dev/null must still be a character device. Renaming a finished file over it would
        // replace the node if the test runs with enough rights.
        struct stat st {};
        QCOMPARE(lstat("/dev/null", &st), 0);
        QVERIFY(S_ISCHR(st.st_mode));
        QFile target2(target);
        QVERIFY(target2.open(QIODevice::ReadOnly));
        QCOMPARE(target2.readAll(), QByteArray("target")); // a link's target is untouched
        return;
    }
    QVERIFY2(problem.ok() && created.ok(), qPrintable(problem.message() + created.message()));
    // The temporary file has to be in the same folder as OUT so that a rename can put it in place:
    // a rename does not work across file systems.
    QCOMPARE(QFileInfo(file.tempPath()).absolutePath(), folder.path());
    // The name must not be one that follows from OUT alone, since two runs would then meet in the
    // same file.
    QVERIFY(file.tempPath() != out + ".partial");
    // Created while the first still holds its own file, as two runs at the same time would do. It
    // is discarded before the count below, where its file would otherwise be one too many.
    OutputFile second(out, force);
    QVERIFY(second.create().ok());
    QVERIFY(second.tempPath() != file.tempPath()); // each run has its own
    second.discard();
    // Written through the path, not through OutputFile, and longer than the size that is
    // committed: of the 3000 bytes commit(1000) has to keep 1000.
    QFile tmp(file.tempPath());
    QVERIFY(tmp.open(QIODevice::WriteOnly) && tmp.write(QByteArray(3000, 'x')) == 3000);
    tmp.close();
    // An empty message means success. Comparing the text and not a flag puts the reason into the
    // test log if the commit fails.
    QCOMPARE(file.commit(1000).message(), QString());
    QCOMPARE(QFileInfo(out).size(), qint64(1000));
    // Two files must remain, target.bin and flash.bin. Hidden and system entries are counted too,
    // since a temporary file left behind could be one of them.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 2);
}

// A file that appears at OUT during the read is not replaced without --force.
void TstFlashCli::outputFileAppearingMeanwhile()
{
    // Nothing is at OUT when create() runs, so its own check passes. The file written next makes
    // that answer out of date, and commit() has to look again at the moment it puts the result in
    // place.
    QTemporaryDir folder(dir_.filePath("late-XXXXXX"));
    const QString out = folder.filePath("late.bin");
    OutputFile file(out, false);
    QVERIFY(file.create().ok());
    QFile other(out);
    QVERIFY(other.open(QIODevice::WriteOnly) && other.write("theirs") == 6);
    other.close();
    // The size plays no part: the refusal has to come whatever was read. It uses the same code and
    // the same advice as a file that was there from the start.
    const Error late = file.commit(0);
    QCOMPARE(late.code(), ErrorCode::FileExists);
    QVERIFY2(late.message().contains("--force"), qPrintable(late.message()));
    QVERIFY(other.open(QIODevice::ReadOnly));
    QCOMPARE(other.readAll(), QByteArray("theirs"));
    // Taken before discard(), because the object may forget the path with the file. After a
    // refused commit the caller still has to call discard() to be rid of the temporary file.
    const QString temp = file.tempPath();
    file.discard();
    QVERIFY(!QFileInfo::exists(temp));
}

// The rows fix an order among results: interrupted (130) wins over a failed unit (1), which wins
// over a file problem (4), which wins over ok (0).
void TstFlashCli::exitCodes_data()
{
    QTest::addColumn<QStringList>("results");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("all ok") << QStringList{"ok", "ok"} << 0;
    QTest::newRow("one failed") << QStringList{"ok", "failed", "ok"} << 1;
    QTest::newRow("one removed") << QStringList{"removed", "ok"} << 1;
    QTest::newRow("unusable device") << QStringList{"unusable"} << 3;
    QTest::newRow("file problem") << QStringList{"ok", "file"} << 4;
    QTest::newRow("failure beats a file problem") << QStringList{"file", "failed"} << 1;
    QTest::newRow("interrupted") << QStringList{"ok", "interrupted"} << 130;
    QTest::newRow("interrupted beats a failure") << QStringList{"failed", "interrupted"} << 130;
    QTest::newRow("single interrupted") << QStringList{"interrupted"} << 130;
    QTest::newRow("single erased") << QStringList{"erased"} << 130;
    QTest::newRow("single mismatch") << QStringList{"mismatch"} << 1;
}

// Turns each name into a result and each result into its own status, then merges them as the end
// of a run does.
void TstFlashCli::exitCodes()
{
    QFETCH(QStringList, results);
    QFETCH(int, exitCode);
    std::vector<ExitStatus> codes;
    for (const QString &name : results) {
        const station::UnitResult r = unitResult(name);
        QCOMPARE(resultName(r), name); // the row's result is what the output calls it
        codes.push_back(exitStatusOf(r));
    }
    // The worst status is not the highest number: "file" and "failed" give 4 and 1, and the run
    // ends with 1.
    QCOMPARE(int(worstExitStatus(codes)), exitCode);
    // With a single unit there is nothing to merge, so the unit's own status must already be the
    // row's.
    if (results.size() == 1)
        QCOMPARE(int(codes.front()), exitCode);
}

// Each unit's result named and ended as the station's record names it: the
// shared table.
void TstFlashCli::unitResultNamesAreTheStations_data() { korvex::test::addUnitResultRows(); }

void TstFlashCli::unitResultNamesAreTheStations()
{
    QFETCH(int, outcome);
    station::UnitResult r;
    // The shared table carries the outcome as a number, so it is cast back here.
    r.outcome = station::Outcome(outcome);
    // The same code is used for the outcomes other than Passed, so name and exit status can match
    // the table only if they follow from the outcome. Passed must stay without a code, since a
    // passed unit with a file's code is named "file".
    if (r.outcome != station::Outcome::Passed)
        r.error = Error(ErrorCode::Timeout);
    QTEST(resultName(r), "result");
    QTEST(int(exitStatusOf(r)), "exitCode");
}

// A refusal before any unit: its exit status follows from its code alone.
void TstFlashCli::exitCodesOfErrors_data()
{
    // Statuses are grouped by what went wrong: the choice of a unit gives kExitNoDevice, a file on
    // disk gives kExitFile, the unit itself gives kExitDeviceFailed. FileWriteError and WriteError
    // are close in name but fall into different groups.
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("none") << int(ErrorCode::None) << int(kExitOk);
    QTest::newRow("usage") << int(ErrorCode::Usage) << int(kExitUsage);
    QTest::newRow("no device") << int(ErrorCode::NoDevice) << int(kExitNoDevice);
    QTest::newRow("no access") << int(ErrorCode::NoAccess) << int(kExitNoDevice);
    QTest::newRow("unusable") << int(ErrorCode::Unusable) << int(kExitNoDevice);
    QTest::newRow("file missing") << int(ErrorCode::FileMissing) << int(kExitFile);
    QTest::newRow("file exists") << int(ErrorCode::FileExists) << int(kExitFile);
    QTest::newRow("file too large") << int(ErrorCode::FileTooLarge) << int(kExitFile);
    QTest::newRow("unrecognised") << int(ErrorCode::FileUnrecognised) << int(kExitFile);
    QTest::newRow("write error of a file") << int(ErrorCode::FileWriteError) << int(kExitFile);
    QTest::newRow("partner ambiguous") << int(ErrorCode::PartnerAmbiguous) << int(kExitFile);
    QTest::newRow("part missing") << int(ErrorCode::PartMissing) << int(kExitFile);
    QTest::newRow("release required") << int(ErrorCode::ReleaseRequired) << int(kExitFile);
    QTest::newRow("slot names") << int(ErrorCode::SlotNames) << int(kExitFile);
    QTest::newRow("interrupted") << int(ErrorCode::Interrupted) << int(kExitInterrupted);
    QTest::newRow("time-out") << int(ErrorCode::Timeout) << int(kExitDeviceFailed);
    QTest::newRow("write error") << int(ErrorCode::WriteError) << int(kExitDeviceFailed);
    QTest::newRow("ambiguous") << int(ErrorCode::Ambiguous) << int(kExitNoDevice);
    // Every refusal of a release, key or policy file is a file's.
    for (const ErrorCode c : {ErrorCode::ReleaseUnreadable,
                              ErrorCode::ReleaseTooLarge,
                              ErrorCode::NotAnArchive,
                              ErrorCode::UnsafeEntryName,
                              ErrorCode::NotARegularFile,
                              ErrorCode::DuplicateEntry,
                              ErrorCode::UnexpectedEntry,
                              ErrorCode::TooManyEntries,
                              ErrorCode::EntryTooLarge,
                              ErrorCode::TooMuchData,
                              ErrorCode::ManifestMissing,
                              ErrorCode::ManifestNotJson,
                              ErrorCode::ManifestMissingField,
                              ErrorCode::ManifestBadField,
                              ErrorCode::ManifestUnknownFormat,
                              ErrorCode::ReleasePartMissing,
                              ErrorCode::ReleasePartSizeMismatch,
                              ErrorCode::ReleasePartHashMismatch,
                              ErrorCode::SignatureMalformed,
                              ErrorCode::KeyMalformed,
                              ErrorCode::UnknownKey,
                              ErrorCode::SignatureInvalid,
                              ErrorCode::TrustedCommentInvalid,
                              ErrorCode::ReleaseUnsigned,
                              ErrorCode::PolicyMalformed,
                              ErrorCode::ReleaseWriteFailed})
        QTest::newRow(qPrintable(errorCodeName(c))) << int(c) << int(kExitFile);
}

// parse() and files() lean on the "none" row: they compare the status of a result's error without
// asking first whether there was one.
void TstFlashCli::exitCodesOfErrors()
{
    QFETCH(int, code);
    QFETCH(int, exitCode);
    QCOMPARE(int(exitStatusOf(ErrorCode(code))), exitCode);
}

// A unit that failed with a file's code is still a unit that failed (exit 1);
// one stopped after an erase needs a new download whatever ended it (130).
// Each code has a name of its own, and each code the published schema names
// is still the name of a code.
void TstFlashCli::errorCodeNamesAreOneToOne()
{
    // Maps each name to the number of its code. The loop below goes through the numbers one by
    // one, so it relies on the enum having no gaps and on StoreFailed being the last entry; a code
    // added behind it would not be checked until the bound is moved.
    std::map<QString, int> codeOf;
    // StoreFailed is the enum's last code.
    for (int c = int(ErrorCode::None) + 1; c <= int(ErrorCode::StoreFailed); ++c) {
        const QString name = errorCodeName(ErrorCode(c));
        QVERIFY2(!name.isEmpty(), qPrintable(QStringLiteral("code %1 has no name").arg(c)));
        // emplace() leaves an existing entry alone and returns false, with the iterator on the
        // earlier code. That is how the message can name both codes that share the name.
        const auto [it, fresh] = codeOf.emplace(name, c);
        QVERIFY2(fresh, qPrintable(QStringLiteral("codes %1 and %2 are both \"%3\"")
                                       .arg(it->second)
                                       .arg(c)
                                       .arg(name)));
    }
    // The path is put together at compile time from KORVEX_SOURCE_DIR, so the test reads the
    // schema of the source tree and does not depend on the folder it is started from.
    QFile file(QStringLiteral(KORVEX_SOURCE_DIR "/docs/korvex-flash-events.schema.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray published = QJsonDocument::fromJson(file.readAll())
                                     .object()
                                     .value("$defs")
                                     .toObject()
                                     .value("code")
                                     .toObject()
                                     .value("enum")
                                     .toArray();
    // A missing step in the chain above gives an empty array and no error. Without this lower
    // bound the loop below would then have nothing to check and the test would pass.
    QVERIFY(published.size() > 40);
    // Checked in one direction: a name in the schema must belong to a code, while a code may be
    // absent from the schema.
    for (const QJsonValue &name : published)
        QVERIFY2(codeOf.count(name.toString()) == 1, qPrintable(name.toString()));
}

// A unit's name in the arrival and removal lines, as the window's activity
// log names it.
void TstFlashCli::unitDisplayNames_data()
{
    // A product name is used when there is one; otherwise the vendor and product IDs take its
    // place. The serial is added when it is not empty.
    QTest::addColumn<int>("productId");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("name");
    QTest::newRow("product and serial") << 0xF8 << "Korvex Board"
                                        << "A1B2"
                                        << "Korvex Board (Serial=A1B2)";
    QTest::newRow("product only") << 0xF8 << "Korvex Board"
                                  << ""
                                  << "Korvex Board";
    QTest::newRow("serial only") << 0xF9 << ""
                                 << "77"
                                 << "Device VID=04B4 PID=00F9 (Serial=77)";
    QTest::newRow("no strings") << 0xF8 << ""
                                << ""
                                << "Device VID=04B4 PID=00F8";
    // Four digits fill the field as they are, where 0xF8 in the row above needs two leading zeros
    // to become 00F8.
    QTest::newRow("a product ID of four hex digits") << 0xABCD << ""
                                                     << ""
                                                     << "Device VID=04B4 PID=ABCD";
    // QString::arg() replaces markers in whatever text it is applied to. If the product were put
    // in first and the serial by a second call, the "%1" of the product would be replaced by the
    // serial, so the text must be built in a way that leaves such signs alone.
    QTest::newRow("percent signs are text") << 0xF8 << "%1 board"
                                            << "%1%s"
                                            << "%1 board (Serial=%1%s)";
}

// Sets the fields the name is made of and leaves the others at their defaults. The vendor is the
// same in all rows, which is why the expected names without a product share VID=04B4.
void TstFlashCli::unitDisplayNames()
{
    QFETCH(int, productId);
    QFETCH(QString, product);
    QFETCH(QString, serial);
    HidDeviceInfo info;
    info.attributes.VendorID = kKorvexVendorId;
    info.attributes.ProductID = uint16_t(productId);
    info.productName = product;
    info.serialNumber = serial;
    QTEST(unitDisplayName(info), "name");
}

// For a unit that was worked on, the outcome decides the exit status and not the error code.
// NoDevice alone maps to kExitNoDevice in exitCodesOfErrors_data(), but a unit that failed with it
// gives kExitDeviceFailed.
void TstFlashCli::exitCodeOfAFailedUnitIsItsOutcome()
{
    station::UnitResult r;
    r.outcome = station::Outcome::Failed;
    r.error = Error(ErrorCode::FileError);
    QCOMPARE(int(exitStatusOf(r)), int(kExitDeviceFailed));
    r.error = Error(ErrorCode::NoDevice);
    QCOMPARE(int(exitStatusOf(r)), int(kExitDeviceFailed));
    r.outcome = station::Outcome::ErasedNotWritten;
    r.error = Error(ErrorCode::Timeout); // failed after an erase: a new download is needed
    QCOMPARE(int(exitStatusOf(r)), int(kExitInterrupted));
    // A unit that could not be opened is named "unusable" like one with wrong reports, so the
    // error code is what keeps the two apart in the output.
    r.outcome = station::Outcome::NoAccess;
    r.error = Error(ErrorCode::NoAccess);
    QCOMPARE(int(exitStatusOf(r)), int(kExitNoDevice));
    QCOMPARE(resultName(r), QStringLiteral("unusable"));
}

// The help text is written by hand, so a new command or option has to be added both there and to
// this list. The words are searched as plain text, including the file argument where a command has
// one.
void TstFlashCli::helpNamesEveryCommandAndExitCode()
{
    const QString help = usageText();
    for (const char *word : {"list",
                             "download FILE [FILE]",
                             "write-main FILE",
                             "write-flash FILE",
                             "write-fpga FILE",
                             "read-flash OUT",
                             "verify FILE",
                             "status",
                             "i2c",
                             "--serial",
                             "--path",
                             "--all",
                             "--watch",
                             "--again",
                             "--fast",
                             "--timeout",
                             "--json",
                             "--quiet",
                             "--help",
                             "--version",
                             "--verify",
                             "--dry-run",
                             "--force",
                             "--size",
                             "--progress",
                             "--no-progress",
                             "--both",
                             "--debug"})
        QVERIFY2(help.contains(QLatin1String(word)), word);
    // One 40-line screen, 80 columns.
    const QStringList lines = help.split('\n');
    // split() returns an empty last piece for a text that ends in a newline, so 40 lines give 41
    // pieces.
    QVERIFY2(lines.size() <= 41 && help.endsWith('\n'), qPrintable(QString::number(lines.size())));
    for (const QString &line : lines)
        QVERIFY2(line.size() < 80, qPrintable(line));
    // The spaces on both sides are part of the search: without them "1" and "3" would already be
    // found inside "130".
    for (const char *code : {"  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "  130 "})
        QVERIFY2(help.contains(QLatin1String(code)), code);
}

// Zero bytes per second and a negative time both mean that nothing is known yet, and are shown as
// dashes. 10240 bytes per second are 10240 / 1024 = 10.0 KiB/s, and 65.4 seconds are 1:05.
void TstFlashCli::rateAndEta_data()
{
    QTest::addColumn<double>("bytesPerSecond");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("eta");
    QTest::newRow("nothing yet") << 0.0 << "-- KiB/s" << -1.0 << "--:--";
    QTest::newRow("window pace") << 10240.0 << "10.0 KiB/s" << 65.4 << "1:05";
    // 3.5 * 1024 * 1024 is past one MiB per second, so the unit changes. A time under half a
    // second shows as 0:00 and not as dashes, since it is known.
    QTest::newRow("fast") << 3.5 * 1024 * 1024 << "3.5 MiB/s" << 0.4 << "0:00";
    // 100 / 1024 rounds to 0.1. 3725 seconds are 3600 + 2 * 60 + 5, and from an hour on the
    // minutes take two digits.
    QTest::newRow("hours") << 100.0 << "0.1 KiB/s" << 3725.0 << "1:02:05";
    // A comparison with NaN is false, so a test such as "not above zero" written the other way
    // round would let it through to the number format.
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
// Returns the whole content of the stream so far, not just what is new. The flush brings buffered
// output into the file and the rewind lets the read start at the beginning; the read leaves the
// position at the end, so a reporter that is still in use goes on behind it. Closing the QFile
// does not close the FILE, which the caller still has to do.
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
    // The row without a terminal also sets the progress mode to None in the test, so it covers a
    // pipe on which plain lines were turned off. Plain lines are the subject of
    // plainProgressLines().
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<bool>("quiet");
    QTest::newRow("terminal") << true << false;
    QTest::newRow("pipe, --progress=none") << false << false;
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
    if (!terminal)
        o.progress = ProgressMode::None;
    // Temporary files take the place of stdout and stderr and disappear when closed. Having one
    // for each stream lets a test say where a text went.
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    {
        // The block ends the reporter before the streams are read for the last time and closed, so
        // whatever it writes at its end is included and it never holds a closed FILE. The other
        // reporter tests use the same form.
        Reporter r(o, out, err, progressStyle(o, terminal));
        // A temporary file has no width, so the test supplies one. 100 columns leave room for the
        // rate and the time left, which are checked below.
        r.setColumnsSource([] { return 100; });
        r.setPrefixed(true);
        r.start("DEV-1", Command::Download);
        r.start("DEV-2", Command::Download);
        // The last round reaches 512 * 50 = 25600 of 51200 bytes and 1024 * 50 = 51200 of 102400,
        // so both bars stand at 50 %.
        for (int i = 1; i <= 50; ++i) {
            r.progress("DEV-1", "part1", 512 * i, 51200);
            r.progress("DEV-2", "part2", 1024 * i, 102400);
        }
        QCOMPARE(contentOf(err), QByteArray()); // nothing until a redraw is due
        r.redraw();
        r.redraw(); // nothing changed: no second drawing
        const QByteArray drawn = contentOf(err);
        if (!terminal || quiet) {
            QCOMPARE(drawn, QByteArray());
        } else {
            // A count of exactly one covers two things: fifty updates end in one bar per device,
            // and the second redraw() added nothing.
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
    // Ordinary lines do not depend on the terminal. They appear with the device in brackets and
    // are left out with --quiet.
    QCOMPARE(all.contains("[DEV-1] Erase part2 ... \n"), !quiet);
    std::fclose(out);
    std::fclose(err);
}

void TstFlashCli::humanLinesEscapeControlCharacters()
{
    // With JSON on, log() writes the record to stdout and the readable line to stderr, so one call
    // shows both ways of escaping.
    Options o;
    o.json = true;
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    {
        Reporter r(o, out, err, ProgressStyle::None);
        r.setPrefixed(true);
        // Holds a newline in the device name, and a carriage return and the sequence that clears a
        // terminal in the text. As an error line it would be shown even when ordinary lines are
        // not.
        r.log("EVIL\nSERIAL", "ERROR: bad\rname\x1b[2J", /*isError=*/true);
    }
    // One line each: a serial number or a file name cannot start a new line
    // or send a terminal control sequence.
    const QByteArray human = contentOf(err);
    QCOMPARE(human, QByteArray("[EVIL\\nSERIAL] ERROR: bad\\rname\\x1B[2J\n"));
    const QByteArray json = contentOf(out);
    // One newline in the output means one record: the newline inside the serial must not split it.
    QCOMPARE(json.count('\n'), 1);
    // JSON escapes the text once, by its own rules: parsed back, it is the text.
    const QJsonObject o2 = QJsonDocument::fromJson(json).object();
    QCOMPARE(o2.value("line").toString(), QStringLiteral("ERROR: bad\rname\x1b[2J"));
    QCOMPARE(o2.value("device").toString(), QStringLiteral("EVIL\nSERIAL"));
    // Checked on the raw bytes as well, because parsing alone would not show whether the text had
    // been escaped twice or which form was used.
    QVERIFY(json.contains("\"line\":\"ERROR: bad\\rname\\u001b[2J\""));
    std::fclose(out);
    std::fclose(err);
}

// A serial with a direction override, or with an invisible character, would
// show reordered or look like another one: the text output shows it escaped,
// the listing on stdout as the lines on stderr. JSON keeps the true string.
void TstFlashCli::deviceStringsEscapedInText_data()
{
    // The expected form is a backslash, the letter u and four upper-case hexadecimal digits for
    // the character, with the rest of the serial unchanged.
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("right-to-left override")
        << QString::fromUtf16(u"SN\u202E4321") << QByteArray("SN\\u202E4321");
    QTest::newRow("isolate") << QString::fromUtf16(u"\u2067SN1\u2069")
                             << QByteArray("\\u2067SN1\\u2069");
    QTest::newRow("zero width space")
        << QString::fromUtf16(u"SN\u200B1") << QByteArray("SN\\u200B1");
    // Built from a QChar because fromUtf16() takes this character at the start of a text as a byte
    // order mark and removes it, which would leave nothing to test.
    QTest::newRow("byte order mark") << QString(QChar(0xFEFF)) + "SN1" << QByteArray("\\uFEFFSN1");
}

void TstFlashCli::deviceStringsEscapedInText()
{
    QFETCH(QString, serial);
    QFETCH(QByteArray, shown);
    const HidDeviceInfo info = korvexInfo("/dev/hidraw0", serial);
    // The lines on stderr have to be escaped in both modes. What changes with JSON is stdout: the
    // listing in one case, records with the true serial in the other.
    for (const bool json : {false, true}) {
        Options o;
        o.json = json;
        FILE *out = std::tmpfile();
        FILE *err = std::tmpfile();
        {
            Reporter r(o, out, err, ProgressStyle::None);
            r.setPrefixed(true);
            r.listDevice(info, true);
            r.arrival(info);
            // deviceKey() gives the name used in brackets; for this device it is the serial, so
            // the escaped serial is expected there.
            r.log(deviceKey(info), "Erase part1 ...");
        }
        const QByteArray text = contentOf(out);
        const QByteArray human = contentOf(err);
        QVERIFY2(human.contains("Korvex Simulator (Serial=" + shown + ") present.\n"),
                 human.constData());
        QVERIFY2(human.contains("[" + shown + "] Erase part1 ...\n"), human.constData());
        if (!json) {
            // The whole line is compared, so the columns are fixed too: node, product ID,
            // usability, a dash, serial and product name.
            QCOMPARE(text, "/dev/hidraw0  00F8  usable     -  " + shown + "  Korvex Simulator\n");
        } else {
            // The true string, as UTF-8 between the quotes: none of these
            // characters is one JSON escapes.
            const QByteArray first = text.left(text.indexOf('\n'));
            // The first record comes from listDevice(), the first call above. The later ones are
            // not looked at here.
            QVERIFY(first.contains("\"event\":\"device\""));
            QVERIFY(first.contains("\"serial\":\"" + serial.toUtf8() + '"'));
            QVERIFY(first.contains("\"device\":\"" + serial.toUtf8() + '"'));
            QVERIFY(!first.contains(shown));
        }
        std::fclose(out);
        std::fclose(err);
    }
}

void TstFlashCli::barsFitTheTerminal_data()
{
    // With the long device key used below, the rate and the time left fit at 120 columns and have
    // to be dropped at 80 and less. The row with 200 columns keeps the width it started with.
    QTest::addColumn<int>("columns");
    QTest::addColumn<bool>("rateShown");
    QTest::newRow("120 columns") << 120 << true;
    QTest::newRow("80 columns") << 80 << false;
    QTest::newRow("60 columns") << 60 << false;
    QTest::newRow("40 columns") << 40 << false;
    QTest::newRow("20 columns") << 20 << false;
    QTest::newRow("200 columns") << 200 << true;
}

// Every bar line fits the terminal's width as it is at each redraw (the last
// column stays free), for a long device key and a megabyte-sized part.
void TstFlashCli::barsFitTheTerminal()
{
    QFETCH(int, columns);
    QFETCH(bool, rateShown);
    Options o;
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    int width = 200; // the terminal is resized to `columns` before the redraw
    {
        Reporter r(o, out, err, ProgressStyle::Bars);
        // The lambda holds a reference to width, so the assignment further down takes effect at
        // the next redraw, like a terminal that is resized while a bar is shown. The variable is
        // declared outside the block so that it outlives the reporter.
        r.setColumnsSource([&width] { return width; });
        r.setPrefixed(true);
        r.start("SERIAL-LONG-0001@/dev/hidraw12", Command::Download);
        r.progress("SERIAL-LONG-0001@/dev/hidraw12", "part2", 524288, 1048576);
        r.redraw();
        // The sequence that clears the rest of a line follows the text of the bar, so its position
        // is the length of the bar drawn at 200 columns.
        const int oldLength = int(contentOf(err).indexOf("\x1b[K")); // the 200-column line
        QVERIFY(oldLength > 60);
        width = columns;
        // 512 bytes more than before. An update is needed because a redraw with nothing changed
        // draws nothing, as progressBars() shows.
        r.progress("SERIAL-LONG-0001@/dev/hidraw12", "part2", 524800, 1048576);
        // contentOf() returns everything from the start, so the size up to here is remembered and
        // cut off the next result.
        const qint64 before = contentOf(err).size();
        r.redraw();
        const QByteArray drawn = contentOf(err).mid(before);
        // The bar drawn at 200 columns is erased as the rows it fills now.
        const QByteArray up =
            QStringLiteral("\x1b[%1A").arg((oldLength + columns - 1) / columns).toLatin1();
        // The cursor must first go up by the rows that the old bar fills at the new width, rounded
        // up. A bar of 100 characters would fill (100 + 39) / 40 = 3 rows at 40 columns; going up
        // one row would leave parts of it on the screen.
        QVERIFY2(drawn.startsWith(up), drawn.left(12).toHex().constData());
        const QList<QByteArray> lines = drawn.split('\n');
        int bars = 0;
        for (QByteArray line : lines) {
            // What stands before the "clear to the end of the screen" sequence moves the cursor
            // and takes no room in the line. The sequence is three bytes long, hence at + 3;
            // afterwards the clearing of the line is taken out too, and what is left is the
            // visible text.
            const qsizetype at = line.lastIndexOf("\x1b[J");
            if (at >= 0)
                line = line.mid(at + 3);
            line.replace("\x1b[K", "");
            if (line.isEmpty())
                continue;
            ++bars;
            QVERIFY2(line.size() <= columns - 1, line.constData());
            QCOMPARE(line.contains("/s ETA"), rateShown);
        }
        // Makes sure that the loop found a bar to check. With none, the width test above would not
        // have run.
        QCOMPARE(bars, 1);
    }
    std::fclose(out);
    std::fclose(err);
}

// Without a terminal: a plain line per 10 % or per 5 s, whichever is first.
void TstFlashCli::plainProgressLines()
{
    Options o;
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    // The reporter's time in milliseconds, moved by hand, so the 5-second rule is tested without
    // waiting.
    qint64 now = 0;
    {
        Reporter r(o, out, err, progressStyle(o, false));
        r.setClock([&now] { return now; });
        const qint64 total = 1000000;
        // 1001 updates of 1000 bytes, 10 ms apart. A hundred of them make 10 % in one second, so
        // the percentage is reached long before five seconds have passed, and the time rule adds
        // no line here.
        for (qint64 b = 0; b <= total; b += 1000) {
            now += 10; // 10 s for the whole part: 10 % a second
            r.progress("DEV", "part2", b, total);
        }
        // Slow: 1 % per 2 s, so the 5 s lines come first.
        for (qint64 b = 0; b <= total / 10; b += total / 100) {
            // One percent per 2 s: after a line the next three updates are 2, 4 and 6 s on, and
            // the third is the first past 5 s. The last update, at 10 %, comes 2 s and one point
            // after the line at 9 % and gives no line, so the 10 % are counted from the last line
            // and not at round numbers.
            now += 2000;
            r.progress("SLOW", "read-back", b, total);
        }
    }
    const QByteArray all = contentOf(err);
    const QList<QByteArray> lines = all.trimmed().split('\n');
    QStringList dev, slow;
    // A line that does not belong to DEV counts as slow, so an unexpected line would show up in
    // the size check of that list.
    for (const QByteArray &l : lines)
        (l.startsWith("DEV ") ? dev : slow) << QString::fromLatin1(l);
    QCOMPARE(dev.size(), 11); // 0 %, 10 %, ..., 100 %
    QVERIFY2(dev.first().startsWith("DEV part2: 0% (0/1000000 B"), qPrintable(dev.first()));
    QVERIFY2(dev.last().startsWith("DEV part2: 100% (1000000/1000000 B"), qPrintable(dev.last()));
    // Without a terminal no control sequence may appear, since the output may end up in a file.
    QVERIFY(!all.contains('\x1b'));
    QVERIFY2(slow.size() == 4, qPrintable(slow.join('|'))); // 0 %, then 3, 6, 9 % (each 6 s on)
    QVERIFY2(slow.at(1).startsWith("SLOW read-back: 3%"), qPrintable(slow.join('|')));
    std::fclose(out);
    std::fclose(err);
}

void TstFlashCli::repliesGoToStdout_data()
{
    // The third row is the contrast: with download a reply is a detail for debugging and stays on
    // stderr.
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("onStdout");
    QTest::newRow("status") << int(Command::Status) << true;
    QTest::newRow("i2c") << int(Command::I2c) << true;
    QTest::newRow("download --debug") << int(Command::Download) << false;
}

// The replies of status and i2c are what the command is for: stdout, so that
// "status > f" keeps them. Other lines stay on stderr.
void TstFlashCli::repliesGoToStdout()
{
    QFETCH(int, command);
    QFETCH(bool, onStdout);
    Options o;
    // The reporter takes the command from the options to decide where a reply goes, so it has to
    // be set before the reporter is made.
    o.command = Command(command);
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    {
        Reporter r(o, out, err, ProgressStyle::None);
        // Sent and received bytes come through different methods, log() and reply(). The target is
        // decided by the method and the command, not by the first letter of the text.
        r.log("DEV", "W 00  F0 08 00 00 ");
        r.reply("DEV", "R  00  F0 08 00 08 4B 56 58 01 ");
        // A log line is a log line, whatever it starts with.
        r.log("DEV", "R  is not a reply");
    }
    const QByteArray stdoutText = contentOf(out);
    const QByteArray stderrText = contentOf(err);
    // The two comparisons are opposites, so the reply must be on exactly one of the streams.
    QCOMPARE(stdoutText.contains("R  00  F0 08"), onStdout);
    QCOMPARE(stderrText.contains("R  00  F0 08"), !onStdout);
    QVERIFY(stderrText.contains("W 00  F0 08"));
    QVERIFY(stderrText.contains("R  is not a reply"));
    QVERIFY(!stdoutText.contains("R  is not a reply"));
    std::fclose(out);
    std::fclose(err);
}

void TstFlashCli::stdoutWriteErrors_data()
{
    // /dev/full is a Linux device on which a write fails for lack of space. It gives the error of
    // a full disk without filling one.
    QTest::addColumn<QString>("where");
    QTest::addColumn<int>("error");
    QTest::newRow("full disk") << "/dev/full" << int(ENOSPC);
    QTest::newRow("closed pipe") << "pipe" << int(EPIPE);
}

// A write to stdout that fails is remembered (the exit code tells it); a
// closed pipe shows as EPIPE, which ends the output quietly.
void TstFlashCli::stdoutWriteErrors()
{
    QFETCH(QString, where);
    QFETCH(int, error);
    // A write to a pipe without a reader raises SIGPIPE, which would end the test program.
    // Ignored, it lets the write fail with EPIPE instead. The setting holds for the rest of the
    // process.
    signal(SIGPIPE, SIG_IGN);
    FILE *out = nullptr;
    if (where == "pipe") {
        int fds[2];
        QCOMPARE(pipe(fds), 0);
        ::close(fds[0]);
        // The read end was closed just before, so the first write that reaches the pipe fails.
        // fdopen() takes over the write end, and the fclose() below closes it.
        out = fdopen(fds[1], "w");
    } else {
        out = std::fopen(qPrintable(where), "w");
    }
    QVERIFY(out);
    FILE *err = std::tmpfile();
    Options o;
    o.json = true;
    {
        Reporter r(o, out, err, ProgressStyle::None);
        QCOMPARE(r.stdoutError(), 0);
        // A note does not write to stdout, so the error must stay 0 although the stream is already
        // broken.
        r.note("nothing on stdout yet");
        QCOMPARE(r.stdoutError(), 0);
        // In JSON mode this writes the first record to stdout. The error is expected right after
        // the call, so the reporter has to flush: in the buffer of the stream the record would
        // still look written.
        r.start("DEV", Command::Download);
        QCOMPARE(r.stdoutError(), error);
    }
    std::fclose(out);
    std::fclose(err);
}

void TstFlashCli::signalEndsTheProcessByItself_data()
{
    // The last row imitates a program started with the signal already ignored, as nohup does for
    // SIGHUP. The other rows start from the default action.
    QTest::addColumn<int>("sig");
    QTest::addColumn<bool>("inheritedIgnored");
    QTest::newRow("SIGINT") << SIGINT << false;
    QTest::newRow("SIGTERM") << SIGTERM << false;
    QTest::newRow("SIGHUP") << SIGHUP << false;
    QTest::newRow("SIGINT ignored by the parent") << SIGINT << true;
}

// In a child: the watch takes the signal; dieBy then ends the child by it, so
// a shell sees the death by the signal. An inherited SIG_IGN stays: the
// signal is neither watched nor deadly.
void TstFlashCli::signalEndsTheProcessByItself()
{
    QFETCH(int, sig);
    QFETCH(bool, inheritedIgnored);
    // The child reports through its exit code: 10 if the watch did not start as expected, 11 for a
    // wrong pending state, 12 when an ignored signal left no trace, 13 if dieBy() returned. It
    // leaves by _exit() so that it neither runs the remaining tests nor removes the temporary
    // folder that the parent still uses.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Has to be set before the watch is made, because the watch looks at the action it finds
        // in order to leave an ignored signal alone.
        if (inheritedIgnored)
            signal(sig, SIG_IGN);
        SignalWatch watch;
        if (!watch.ok() || watch.ignored(sig) != inheritedIgnored)
            _exit(10);
        raise(sig);
        sigset_t pending;
        sigpending(&pending);
        // A signal that is watched is blocked, so raise() leaves it pending and the child lives
        // on. An ignored one is dropped at once and is not pending. The two flags must therefore
        // differ.
        const bool pendingNow = sigismember(&pending, sig) == 1;
        if (pendingNow == inheritedIgnored)
            _exit(11); // blocked and pending, unless ignored
        if (inheritedIgnored)
            _exit(12); // ignored: gone without a trace
        // Ends the child with the signal's default action, so the call is not expected to come
        // back. The line after it gives the parent a code of its own for the case that it does.
        SignalWatch::dieBy(sig);
        _exit(13);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    if (inheritedIgnored) {
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 12);
    } else {
        // A death by the signal is not the same as an exit with 128 plus its number: a calling
        // shell can tell them apart and stop its own script for the first.
        QVERIFY2(WIFSIGNALED(status), qPrintable(QString::number(status)));
        QCOMPARE(WTERMSIG(status), sig);
    }
}

// Each kind of event the reporter writes is valid under the published schema;
// and the checker does refuse a line that is not.
void TstFlashCli::everyEventMatchesTheSchema()
{
    // Calls the reporting methods in JSON mode one after another and sends the collected lines to
    // the schema checker. A new kind of event should be added here, together with the count of
    // lines below.
    Options o;
    o.json = true;
    o.command = Command::Status;
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    {
        Reporter r(o, out, err, ProgressStyle::None);
        // The newline in the serial makes sure that the records stay one line each when a value
        // needs escaping.
        const HidDeviceInfo info = korvexInfo("/dev/hidraw0", "A\nB");
        r.listDevice(info, true);
        r.deviceChosen(info);
        // Two lists matched by position: part and path in the first, size and hash in the second.
        // The hashes have 64 characters, the length of a SHA-256 in hexadecimal.
        r.filesPlanned({{"part1", "fw.img"}, {"part2", "fw.bit"}},
                       {{40960, QByteArray(64, 'a')}, {65536, QByteArray(64, '0')}});
        r.dryRun("A", "download: part1 fw.img");
        r.start("A", Command::Download);
        r.log("A", "Erase part1 ...");
        r.log("A", "ERROR: Timeout ");
        r.log("A", "R  00  F0 08 00 08 ");
        r.progress("A", "part2", 512, 1024);
        r.partDone("A", "part2");
        r.verified("A", 65536);
        r.mismatch("A", 4660, 0x12, 0xED);
        r.noReadBack("A", "part1");
        r.result({"A", unitResult("ok"), {}});
        r.result({"B", unitResult("failed"), "no acknowledgement within 60 s"});
        r.result({"C", unitResult("mismatch"), "first difference at offset 4660"});
        r.error(Error(ErrorCode::Ambiguous, 0, "2 usable Korvex devices"));
        r.summary({{"A", unitResult("ok"), {}}}, 0);
    }
    std::rewind(out);
    QFile in;
    QVERIFY(in.open(out, QIODevice::ReadOnly));
    const QByteArray lines = in.readAll();
    // Each of the 18 calls above must give one record: neither the progress update nor a log line
    // may be left out, and no value may break a record in two.
    QCOMPARE(lines.count('\n'), 18);
    QCOMPARE(korvex::test::jsonSchemaProblems(lines), QString());
    // The first line lacks the schema number and the time, the second is a failed result without a
    // code, the third has a code that does not exist. They prove that the empty answer above means
    // valid lines and not a checker that accepts everything.
    const QByteArray bad[] = {
        R"({"event":"start","device":"A","command":"download"})", // no schema, no time
        R"({"event":"result","device":"A","result":"failed","exitCode":1,"schema":1,"time":"2026-12-16T06:00:00.000Z"})",
        R"({"event":"error","code":"oops","message":"x","schema":1,"time":"2026-12-16T06:00:00.000Z"})",
    };
    for (const QByteArray &line : bad)
        QVERIFY2(!korvex::test::jsonSchemaProblems(line + '\n').isEmpty(), line.constData());
    std::fclose(out);
    std::fclose(err);
}

void TstFlashCli::aFailureNamesItsPlace_data()
{
    // The same failure told in two ways. With context the message already names part, chunk and
    // offset, so the line must not add them again; without it the line puts the place in front and
    // also spells out the command.
    QTest::addColumn<bool>("withContext"); // the layers prefixed it; else the place alone
    QTest::addColumn<QString>("line");
    QTest::newRow("context") << true
                             << "1-2: failed: no acknowledgement: part2, chunk 37 of 137 (offset "
                                "18944): no reply to command 0x11 within 60 s; check the cable "
                                "and the unit, then run again (--timeout sets the limit)";
    QTest::newRow("place alone")
        << false
        << "1-2: failed: no acknowledgement: part2, chunk 37 of 137, offset 18944, command 0x11: "
           "no reply to command 0x11 within 60 s; check the cable and the unit, then run again "
           "(--timeout sets the limit)";
}

// A failure that carries a place names the command, the part and the chunk
// and offset: in the human result line and as fields of the JSON result,
// with the error's whole message.
void TstFlashCli::aFailureNamesItsPlace()
{
    QFETCH(bool, withContext);
    QFETCH(QString, line);
    Error e(ErrorCode::Timeout, 0, "no reply to command 0x11 within 60 s");
    // The place is kept as separate fields beside the message. The JSON record takes its numbers
    // from here, so they are there whether or not the message mentions them.
    e.place.command = 0x11;
    e.place.part = "part2";
    e.place.chunk = 37;
    e.place.chunks = 137;
    e.place.offset = 18944;
    e.place.limitS = 60;
    if (withContext) {
        // prefix() puts its text in front of what is there, so the inner layer comes first: chunk,
        // then part. The other order would give "chunk 37 of 137 (offset 18944), part2".
        e.prefix("chunk 37 of 137 (offset 18944)");
        e.prefix("part2");
    }
    station::UnitResult result;
    result.outcome = station::Outcome::Failed;
    result.error = e;
    station::UnitRef at = station::unitRefOf(korvexInfo("/dev/hidraw0", "A"), {});
    // Without a port the unit would be named in another way; the expected line starts with this
    // port, not with the serial "A".
    at.port = "1-2";
    Result<Options> parsed = parseCommandLine({"download", "fw.img"});
    QVERIFY(parsed.ok());
    Options o = parsed.value;
    o.json = true;
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    {
        Reporter r(o, out, err, ProgressStyle::None);
        FlashSink sink(r, o);
        // The way a finished unit takes in a real run: the sink receives the unit and its result,
        // makes the reason and the advice from the error, and hands both to the reporter.
        sink.unitFinished(at, result);
    }
    // The whole of stderr is compared, so the failure may give one line and no more.
    QCOMPARE(QString::fromUtf8(contentOf(err)), line + '\n');
    const QByteArray jsonText = contentOf(out);
    const QJsonObject record = QJsonDocument::fromJson(jsonText.trimmed()).object();
    QCOMPARE(record.value("event").toString(), QStringLiteral("result"));
    QCOMPARE(record.value("code").toString(), QStringLiteral("timeout"));
    QCOMPARE(record.value("exitCode").toInt(), int(kExitDeviceFailed));
    // The default of -1 keeps a missing field apart from a command with the number 0.
    QCOMPARE(record.value("command").toInt(-1), 0x11);
    QCOMPARE(record.value("part").toString(), QStringLiteral("part2"));
    QCOMPARE(record.value("chunk").toInt(), 37);
    QCOMPARE(record.value("chunks").toInt(), 137);
    QCOMPARE(record.value("offset").toInteger(), qint64(18944));
    // The record carries the error's own message without the advice that the readable line adds at
    // its end.
    QCOMPARE(record.value("message").toString(), e.message());
    QCOMPARE(korvex::test::jsonSchemaProblems(jsonText), QString());
    std::fclose(out);
    std::fclose(err);
}

// A result without a place has none of the place's fields; ok has no message.
void TstFlashCli::noPlaceNoFields()
{
    // A removed unit has an error but no place, and an ok unit has neither. Leaving a field out
    // differs from writing 0: offset 0 is a real place, the first byte.
    Options o;
    o.json = true;
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    {
        Reporter r(o, out, err, ProgressStyle::None);
        r.result({"A", unitResult("removed"), "device removed"});
        r.result({"B", unitResult("ok"), {}});
    }
    const QList<QByteArray> lines = contentOf(out).trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    for (const QByteArray &l : lines) {
        const QJsonObject record = QJsonDocument::fromJson(l).object();
        for (const char *field : {"command", "part", "chunk", "chunks", "offset"})
            QVERIFY2(!record.contains(field), l.constData());
        // The message has to be present exactly when the result is not "ok".
        QCOMPARE(record.contains("message"), record.value("result") != "ok");
    }
    std::fclose(out);
    std::fclose(err);
}

void TstFlashCli::readBackComparison_data()
{
    // Expected texts for a file of 1000 bytes compared with what was read back: equal, different
    // in one byte, or too short.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("readBack");
    QTest::addColumn<QString>("text");
    // 2 + 998 = 1000 bytes. The length 2 is given because the text holds a zero byte.
    const QByteArray bit = QByteArray("\xFF\x00", 2) + QByteArray(998, '\x5A');
    QByteArray wrong = bit + QByteArray(120, '\xFF');
    // One byte is changed at offset 700, which is 2 * 256 + 11 * 16 + 12, or 0x2BC. The 120 bytes
    // behind the end are different too, but they lie past the file and must not be reported.
    wrong[700] = char(0xA5);
    // A read may go past the end of the file because the last reply brings more than was needed.
    // The 40 extra bytes do not count.
    QTest::newRow("equal, last reply past the end")
        << bit << bit + QByteArray(40, '\xFF') << "verified 1000 bytes";
    QTest::newRow("one wrong byte")
        << bit << wrong << "first difference at offset 700 (0x2BC): file 5A, device A5";
    // One byte was read, and it is wrong: the read-back is both short and different. The
    // difference is what has to be reported.
    QTest::newRow("first byte") << bit << QByteArray("\x00", 1)
                                << "first difference at offset 0 (0x0): file FF, device 00";
    QTest::newRow("short") << bit << bit.left(880) << "read back only 880 of 1000 bytes";
    // An empty read-back must not pass as equal just because no byte differed.
    QTest::newRow("nothing read") << bit << QByteArray() << "read back only 0 of 1000 bytes";
}

void TstFlashCli::readBackComparison()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, readBack);
    QFETCH(QString, text);
    const station::VerifyResult c = station::compareWithPinned(file, readBack);
    QCOMPARE(describe(c, file.size()), text);
    // The kind of the result and its text are made in different places, so they are checked
    // against each other: Verified if and only if the text says so.
    QCOMPARE(c.kind == station::VerifyResult::Kind::Verified, text.startsWith("verified"));
}

void TstFlashCli::resultLines_data()
{
    // The reason is left out when it is empty or only repeats the name of the result, and follows
    // a colon otherwise.
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("line");
    QTest::newRow("ok") << "ok"
                        << ""
                        << "DEV: ok";
    QTest::newRow("interrupted") << "interrupted"
                                 << "interrupted"
                                 << "DEV: interrupted";
    QTest::newRow("interrupted, with advice")
        << "interrupted"
        << "stopped by a signal before the end; run the command again"
        << "DEV: interrupted: stopped by a signal before the end; run the command again";
    QTest::newRow("mismatch")
        << "mismatch"
        << "first difference at offset 7 (0x7): file 00, device FF"
        << "DEV: mismatch: first difference at offset 7 (0x7): file 00, device FF";
}

// A result line names the outcome once ("interrupted: interrupted" was a
// defect), then the reason when it adds something.
void TstFlashCli::resultLines()
{
    QFETCH(QString, outcome);
    QFETCH(QString, reason);
    QFETCH(QString, line);
    Options o;
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    const station::UnitResult result = unitResult(outcome);
    {
        Reporter r(o, out, err, ProgressStyle::None);
        r.result({"DEV", result, reason});
    }
    QCOMPARE(QString::fromUtf8(contentOf(err)), line + '\n');
    // Works for the outcomes in this table: ok gives 0, interrupted 130, and the remaining one,
    // mismatch, 1. A row with "file" or "unusable" would need its own number here.
    QCOMPARE(int(exitStatusOf(result)), outcome == "ok" ? 0 : outcome == "interrupted" ? 130 : 1);
    std::fclose(out);
    std::fclose(err);
}

// A download of one part says which part was sent on its result line (also
// with --quiet) and in the result record; every download and write-* record
// names its parts.
void TstFlashCli::resultNamesTheSentParts_data()
{
    // The readable line and the record follow different rules. The line says "only" when a
    // download has sent one of its two parts; the record lists the parts whenever the command
    // sends any.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("line"); // on stderr; empty: none
    QTest::addColumn<QStringList>("json");
    const QStringList one{"part1"};
    const QStringList two{"part1", "part2"};
    const QString failedLine = "DEV: failed: no acknowledgement within 60 s";
    // --quiet normally leaves out the line of a unit that passed, as in "download of both, quiet".
    // A download of one part keeps its line, because an incomplete firmware must not go unnoticed.
    QTest::newRow("download of part1, quiet") << "download" << one << true << "ok"
                                              << "DEV: ok (part1 only)" << one;
    QTest::newRow("download of part2") << "download" << QStringList{"part2"} << false << "ok"
                                       << "DEV: ok (part2 only)" << QStringList{"part2"};
    QTest::newRow("download of part1 failed")
        << "download" << one << true << "failed" << failedLine + " (part1 only)" << one;
    QTest::newRow("download of both") << "download" << two << false << "ok"
                                      << "DEV: ok" << two;
    QTest::newRow("download of both, quiet") << "download" << two << true << "ok"
                                             << "" << two;
    // One part is what write-main is meant to send, so "only" would be misleading.
    QTest::newRow("write-main") << "write-main" << one << false << "ok"
                                << "DEV: ok" << one;
    // verify sends nothing. Its entry in the plan is no part in this sense, so the record has no
    // parts field at all.
    QTest::newRow("verify names no part") << "verify" << QStringList{"verify"} << false << "ok"
                                          << "DEV: ok" << QStringList{};
}

void TstFlashCli::resultNamesTheSentParts()
{
    QFETCH(QString, command);
    QFETCH(QStringList, parts);
    QFETCH(bool, quiet);
    QFETCH(QString, outcome);
    QFETCH(QString, line);
    QFETCH(QStringList, json);
    // Goes through the parser so that the options carry the command, on which the wording depends.
    // fw.img is not opened.
    const Result<Options> parsed = parseCommandLine({command, "fw.img"});
    QVERIFY2(parsed.ok(), qPrintable(parsed.error.message()));
    Options o = parsed.value;
    o.json = true;
    o.quiet = quiet;
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    {
        Reporter r(o, out, err, ProgressStyle::None);
        std::vector<std::pair<QString, QString>> partPath;
        std::vector<std::pair<qint64, QByteArray>> sizeSha;
        for (const QString &p : parts) {
            // Path, size and hash are invented; the name of the part is what matters. The hash has
            // 64 hexadecimal digits so that the record passes the schema check at the end.
            partPath.emplace_back(p, p + ".file");
            sizeSha.emplace_back(10, QByteArray(64, 'a'));
        }
        // Has to come before result(): the reporter takes the parts from the plan it was given,
        // and result() itself is not told them.
        r.filesPlanned(partPath, sizeSha);
        const bool ok = outcome == "ok";
        r.result({"DEV", unitResult(outcome), ok ? QString() : "no acknowledgement within 60 s"});
    }
    const QStringList errLines = QString::fromUtf8(contentOf(err)).split('\n', Qt::SkipEmptyParts);
    // The announcement of the files can put lines of its own on stderr, so the lines that start
    // with the unit's name are picked out.
    const QStringList resultLines = errLines.filter(QRegularExpression("^DEV: "));
    QCOMPARE(resultLines, line.isEmpty() ? QStringList() : QStringList{line});
    const QByteArray jsonText = contentOf(out);
    const QList<QByteArray> records = jsonText.split('\n');
    // The first record is the announcement of the files and the second the result. Checking the
    // size first keeps the access to records[1] within the list.
    QVERIFY(records.size() >= 2);
    const QJsonObject result = QJsonDocument::fromJson(records[1]).object();
    QCOMPARE(result.value("event").toString(), QStringLiteral("result"));
    QCOMPARE(result.contains("parts"), !json.isEmpty());
    QStringList got;
    for (const QJsonValue &v : result.value("parts").toArray())
        got << v.toString();
    QCOMPARE(got, json);
    QCOMPARE(korvex::test::jsonSchemaProblems(jsonText), QString());
    std::fclose(out);
    std::fclose(err);
}

namespace {
// The end that each valid record shares. Rows that test the time itself do not use it and write
// their record out in full.
const char kTime[] = R"("schema":1,"time":"2026-12-16T06:00:00.000Z")";
// Puts the given fields and the shared end into braces. A row built with it has a valid schema
// number and time, so what the checker finds must lie in the fields of the row.
QByteArray line(const char *fields) { return QByteArray("{") + fields + "," + kTime + "}"; }
} // namespace

// Lines the schema refuses, each for its own reason (a word of what the
// checker says): the schema is strict, and the checker applies it.
void TstFlashCli::schemaRefuses_data()
{
    // Each row is meant to break one rule, and "why" holds part of the checker's message for that
    // rule. If the checker words its messages differently, the texts have to follow.
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("why");
    QTest::newRow("unknown field in result")
        << line(R"("event":"result","device":"A","result":"ok","exitCode":0,"speed":1)")
        << "'speed' was unexpected";
    QTest::newRow("unknown field in progress") << line(
        R"("event":"progress","device":"A","part":"part1","bytes":1,"total":2,"percent":50,"eta":3)")
                                               << "'eta' was unexpected";
    QTest::newRow("unknown field in files")
        << line(
               R"("event":"files","files":[{"part":"part1","path":"a","size":1,"sha256":"%1"}],"note":"x")")
               .replace("%1", QByteArray(64, 'a'))
        << "'note' was unexpected";
    QTest::newRow("unknown field in error")
        << line(R"("event":"error","code":"no-device","message":"x","device":"A")")
        << "'device' was unexpected";
    // The exit code is tied to the result: a failed unit must have 1, and an ok unit, in the next
    // row, must have 0.
    QTest::newRow("failed with exit code 0") << line(
        R"("event":"result","device":"A","result":"failed","code":"timeout","reason":"r","exitCode":0)")
                                             << "1 was expected";
    QTest::newRow("ok with exit code 1")
        << line(R"("event":"result","device":"A","result":"ok","exitCode":1)") << "0 was expected";
    QTest::newRow("ok with a code")
        << line(R"("event":"result","device":"A","result":"ok","code":"timeout","exitCode":0)")
        << "should not be valid";
    // Results with a single cause have a fixed code: "removed" allows the code removed, and
    // "mismatch" in the next row its own.
    QTest::newRow("removed with code mismatch") << line(
        R"("event":"result","device":"A","result":"removed","code":"mismatch","reason":"r","exitCode":1)")
                                                << "'removed' was expected";
    QTest::newRow("mismatch with code timeout") << line(
        R"("event":"result","device":"A","result":"mismatch","code":"timeout","reason":"r","exitCode":1)")
                                                << "'mismatch' was expected";
    QTest::newRow("interrupted with exit code 1") << line(
        R"("event":"result","device":"A","result":"interrupted","code":"interrupted","reason":"r","exitCode":1)")
                                                  << "130 was expected";
    // A failed result takes its code from a list. The codes that have a result of their own are
    // not in it, so the same end cannot be written in two ways.
    QTest::newRow("failed with code mismatch") << line(
        R"("event":"result","device":"A","result":"failed","code":"mismatch","reason":"r","exitCode":1)")
                                               << "is not one of";
    QTest::newRow("failed without code")
        << line(R"("event":"result","device":"A","result":"failed","reason":"r","exitCode":1)")
        << "'code' is a required property";
    // slot, port and serial mark a result of the station, and such a result must also tell which
    // attempt it was.
    QTest::newRow("a station result without its attempt") << line(
        R"("event":"result","device":"A","result":"ok","exitCode":0,"slot":"","port":"1-2","serial":"A")")
                                                          << "'attempt' is a dependency";
    QTest::newRow("parts named twice") << line(
        R"("event":"result","device":"A","result":"ok","exitCode":0,"parts":["part1","part1"])")
                                       << "non-unique";
    // The time is checked as text, number by number. This row and the five that follow each hold a
    // value just outside what a calendar or a clock allows.
    QTest::newRow("month 13, day 99, hour 99") << QByteArray(
        R"({"event":"summary","passed":0,"failed":0,"exitCode":0,"schema":1,"time":"2026-13-99T99:99:99.999Z"})")
                                               << "does not match";
    QTest::newRow("day 32") << QByteArray(
        R"({"event":"summary","passed":0,"failed":0,"exitCode":0,"schema":1,"time":"2026-01-32T10:00:00.000Z"})")
                            << "does not match";
    // The number of days depends on the month: the 30th exists, but not in February, as the 31st
    // does not exist in April.
    QTest::newRow("30 February") << QByteArray(
        R"({"event":"summary","passed":0,"failed":0,"exitCode":0,"schema":1,"time":"2026-02-30T10:00:00.000Z"})")
                                 << "does not match";
    QTest::newRow("31 April") << QByteArray(
        R"({"event":"summary","passed":0,"failed":0,"exitCode":0,"schema":1,"time":"2026-04-31T10:00:00.000Z"})")
                              << "does not match";
    // Hours end at 23, so midnight belongs to the next day as 00:00.
    QTest::newRow("hour 24") << QByteArray(
        R"({"event":"summary","passed":0,"failed":0,"exitCode":0,"schema":1,"time":"2026-01-01T24:00:00.000Z"})")
                             << "does not match";
    QTest::newRow("minute 60") << QByteArray(
        R"({"event":"summary","passed":0,"failed":0,"exitCode":0,"schema":1,"time":"2026-01-01T10:60:00.000Z"})")
                               << "does not match";
    QTest::newRow("missing required field")
        << line(R"("event":"part","device":"A","part":"part1")") << "'status' is a required";
    QTest::newRow("no schema, no time")
        << QByteArray(R"({"event":"start","device":"A","command":"download"})") << "required";
    QTest::newRow("unknown code") << line(R"("event":"error","code":"oops","message":"x")")
                                  << "is not one of";
    // Two fields that are valid alone and contradict each other: a run with a failed unit cannot
    // end with 0.
    QTest::newRow("summary: a failure with exit code 0")
        << line(R"("event":"summary","passed":0,"failed":1,"exitCode":0)") << "should not be valid";
    // The units in a summary follow the same rule as a single result: an ok unit has no code.
    QTest::newRow("summary unit: ok with a code") << line(
        R"("event":"summary","passed":1,"failed":0,"exitCode":0,"units":[{"device":"A","slot":"","port":"","serial":"A","result":"ok","code":"timeout","attempts":1}])")
                                                  << "should not be valid";
    // A verify record has several permitted forms, and a record that fits none gives this general
    // message. A verified one must say how many bytes were compared.
    QTest::newRow("verified without bytes")
        << line(R"("event":"verify","device":"A","part":"part2","result":"verified")")
        << "is not valid under any";
    // Fields of a place describe where a failure happened, so an ok result must not have them.
    // noPlaceNoFields() checks the same rule on what the reporter writes.
    QTest::newRow("a place on an ok result")
        << line(R"("event":"result","device":"A","result":"ok","exitCode":0,"chunk":3)")
        << "should not be valid";
    QTest::newRow("a message on an ok result")
        << line(R"("event":"result","device":"A","result":"ok","exitCode":0,"message":"m")")
        << "should not be valid";
    // The command is one byte, so 255 is the highest value and 256 the first that is refused.
    QTest::newRow("command past a byte") << line(
        R"("event":"result","device":"A","result":"failed","code":"timeout","reason":"r","exitCode":1,"command":256)")
                                         << "is greater than the maximum";
    // Chunks are counted from 1, while an offset, in the next row, may be 0 but not less.
    QTest::newRow("chunk 0") << line(
        R"("event":"result","device":"A","result":"failed","code":"timeout","reason":"r","exitCode":1,"chunk":0)")
                             << "is less than the minimum";
    QTest::newRow("negative offset") << line(
        R"("event":"result","device":"A","result":"failed","code":"timeout","reason":"r","exitCode":1,"offset":-1)")
                                     << "is less than the minimum";
    QTest::newRow("a place's part that is no part") << line(
        R"("event":"result","device":"A","result":"failed","code":"timeout","reason":"r","exitCode":1,"part":"part3")")
                                                    << "is not one of";
    // The bytes are there this time. What is refused is the part: a verified result exists for
    // part2 and not for part1.
    QTest::newRow("part1 verified")
        << line(R"("event":"verify","device":"A","part":"part1","result":"verified","bytes":4)")
        << "is not valid under any";
}

// "1 invalid" makes sure that the line was read as one record and refused, and the words of the
// row that it was refused for the expected reason.
void TstFlashCli::schemaRefuses()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, why);
    const QString said = korvex::test::jsonSchemaProblems(json + '\n');
    QVERIFY2(said.contains("1 invalid") && said.contains(why), qPrintable(said));
}

void TstFlashCli::schemaAccepts_data()
{
    // The counterpart of schemaRefuses_data(): lines near the limits of the schema that must stay
    // valid, so that a stricter rule does not shut out records that the program writes.
    QTest::addColumn<QByteArray>("json");
    // All fields of a station result together, including the attempt whose absence is refused
    // above.
    QTest::newRow("station result") << line(
        R"("event":"result","device":"A","result":"failed","code":"removed","reason":"r","exitCode":1,"slot":"A1","port":"1-2","serial":"A","attempt":2,"parts":["part1"])");
    QTest::newRow("erased") << line(
        R"("event":"result","device":"A","result":"erased","code":"erased-not-written","reason":"r","exitCode":130)");
    // The result "unusable" allows the code no-access as well, which matches
    // exitCodeOfAFailedUnitIsItsOutcome().
    QTest::newRow("unusable without access") << line(
        R"("event":"result","device":"A","result":"unusable","code":"no-access","reason":"r","exitCode":3)");
    QTest::newRow("file") << line(
        R"("event":"result","device":"A","result":"file","code":"file-exists","reason":"r","exitCode":4)");
    // 2028 is a leap year, so the day exists, and 23:59:59.999 is the last time the format can
    // express. The summary also shows that 130 is allowed with no failed unit.
    QTest::newRow("29 February, last millisecond of the day") << QByteArray(
        R"({"event":"summary","passed":0,"failed":0,"exitCode":130,"schema":1,"time":"2028-02-29T23:59:59.999Z"})");
    QTest::newRow("31 December") << QByteArray(
        R"({"event":"summary","passed":1,"failed":0,"exitCode":0,"schema":1,"time":"2026-12-31T00:00:00.000Z"})");
    // The record of the failure in aFailureNamesItsPlace(): command 0x11 is written as the number
    // 17.
    QTest::newRow("a time-out with its place") << line(
        R"("event":"result","device":"A","result":"failed","code":"timeout","reason":"r","exitCode":1,"command":17,"part":"part2","chunk":37,"chunks":137,"offset":18944,"message":"part2, chunk 37 of 137 (offset 18944): no reply to command 0x11 within 60 s")");
    // The fields of a place do not depend on each other: a command may stand without part, chunk
    // or offset.
    QTest::newRow("a write error at a command alone") << line(
        R"("event":"result","device":"A","result":"failed","code":"write-error","reason":"r","exitCode":1,"command":1,"message":"m")");
    QTest::newRow("a malformed slots file")
        << line(R"("event":"error","code":"slot-names","message":"m")");
    QTest::newRow("--both refusal")
        << line(R"("event":"error","code":"part-missing","message":"m")");
}

// The checker answers with its list of problems, so an empty text means that the line is valid,
// and a failure shows the reasons in the test log.
void TstFlashCli::schemaAccepts()
{
    QFETCH(QByteArray, json);
    QCOMPARE(korvex::test::jsonSchemaProblems(json + '\n'), QString());
}

// Gives the program a main() with a QCoreApplication and no graphics, so it runs without a
// display. The moc output is included below because a class with Q_OBJECT that is defined in a
// .cpp file needs its generated code in the same unit.
QTEST_GUILESS_MAIN(TstFlashCli)
#include "tst_flash_cli.moc"
