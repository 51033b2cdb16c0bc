/*
 * Turns the words of the command line into an Options value or a usage error, and holds the help
 * and version texts. parseCommandLine walks the words once: options go straight into one Options
 * through tables of member pointers and a chain of take helpers, and the other words are
 * collected. takeCommand then finds the command and its files among those words. checkCombination
 * runs last, because its rules depend on the command, which may stand after its options. Requests
 * for help or the program's version return before those rules are applied.
 */
#include "flash/cli_options.h"

#include <array>
#include <cstring>
#include <utility>

#include <QCoreApplication>

#include "station/records/line_store.h"

namespace korvex::flash {

namespace {

// One command as it is typed, with its enum value. takesFile means that a file name is required:
// checkCombination refuses the command without one. For read-flash that file is the output.
struct CommandEntry {
    const char *name;
    Command command;
    bool takesFile;
};

// Parsing, commandName and commandTakesFile all read this table, so a new command needs a row
// here. The 12 must match the rows: one row too many does not compile, one too few leaves an entry
// with a null name. Two-word names hold one space, as takeCommand joins them.
constexpr std::array<CommandEntry, 12> kCommands{{
    {"list", Command::List, false},
    {"download", Command::Download, true},
    {"write-main", Command::WriteMain, true},
    {"write-flash", Command::WriteFlash, true},
    {"write-fpga", Command::WriteFpga, true},
    {"read-flash", Command::ReadFlash, true},
    {"verify", Command::Verify, true},
    {"status", Command::Status, false},
    {"i2c", Command::I2c, false},
    {"help", Command::Help, false},
    {"release create", Command::ReleaseCreate, false},
    {"release show", Command::ReleaseShow, true},
}};

// The plain Error suits helpers that return Error or Result<bool>; usageError below wraps the same
// error for functions that return Result<Options>.
Error usage(const QString &why) { return Error(ErrorCode::Usage, 0, why); }
Result<Options> usageError(const QString &why) { return usage(why); }

// A missing value arrives as a null string, which toInt refuses, so callers need no check of their
// own. seconds is written only on success.
bool parseTimeout(const QString &text, int &seconds)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < 1 || v > kMaxTimeoutS)
        return false;
    seconds = v;
    return true;
}

// --size: 1 .. 1 MiB, in bytes, or with a K/KiB or M/MiB suffix.
bool parseSize(const QString &text, qint64 &bytes)
{
    QString digits = text.trimmed();
    qint64 unit = 1;
    for (const auto &[suffix, factor] :
         {std::pair{"KiB", 1024ll}, {"K", 1024ll}, {"MiB", 1ll << 20}, {"M", 1ll << 20}}) {
        // The suffix is matched in any case and cut off, which leaves the bare number: "64K"
        // becomes "64" with unit 1024. Without a suffix the unit stays 1.
        if (digits.endsWith(QLatin1String(suffix), Qt::CaseInsensitive)) {
            digits.chop(qsizetype(std::strlen(suffix)));
            unit = factor;
            break;
        }
    }
    bool ok = false;
    const qint64 v = digits.toLongLong(&ok);
    // Dividing the limit instead of multiplying v keeps a huge number from overflowing. "64K" may
    // go up to 1048576 / 1024 = 1024, so 64 passes and gives 65536 bytes; "2M" may go up to 1 and
    // is refused.
    if (!ok || v < 1 || v > kReadFlashMaxBytes / unit)
        return false;
    bytes = v * unit;
    return true;
}

bool parseProgress(const QString &text, ProgressMode &mode)
{
    for (ProgressMode m :
         {ProgressMode::Auto, ProgressMode::Bar, ProgressMode::Plain, ProgressMode::None}) {
        // Comparing with progressModeName keeps the spelling of the modes in one place. The match
        // is exact and case-sensitive, and a missing value (null) matches none.
        if (text == progressModeName(m)) {
            mode = m;
            return true;
        }
    }
    return false;
}

// Options that take a value: --name VALUE or --name=VALUE.
bool takeValue(const QStringList &args, int &i, const QString &name, QString &value)
{
    const QString &a = args.at(i);
    // The '=' is part of the prefix, so a longer option that merely begins with this name is not
    // taken for it. "--size=64K" gives "64K"; "--size=" gives an empty string that is not null,
    // which callers can tell from a missing value.
    if (a.startsWith(name + QLatin1Char('='))) {
        value = a.mid(name.size() + 1);
        return true;
    }
    if (a != name)
        return false;
    if (i + 1 >= args.size()) {
        value = QString(); // a null string: the value is missing
        return true;
    }
    // Moves the caller's index onto the value, so the main loop does not read it again as a word
    // of its own. The next word is taken whatever it looks like, even with a leading dash.
    value = args.at(++i);
    return true;
}

// The release options' rules: ok, or the usage error they break.
Error releaseOptionsError(const Options &o)
{
    const bool creating = o.command == Command::ReleaseCreate;
    // These checks can rely on isEmpty because takeReleaseOption refuses empty values: an empty
    // member means that the option was not given.
    if (creating && (o.releaseVersion.isEmpty() || o.releaseOut.isEmpty()))
        return usage(QStringLiteral("release create needs --version V and -o FILE"));
    if (creating && o.releaseImg.isEmpty() && o.releaseBit.isEmpty())
        return usage(QStringLiteral("release create needs --img FILE, --bit FILE or both"));
    // The joined string is empty only when every one of these options is absent, so one test
    // covers all six.
    if (!creating
        && !(o.releaseImg + o.releaseBit + o.releaseVersion + o.releaseOut + o.releaseNotes
             + o.releaseSignature)
                .isEmpty())
        return usage(
            QStringLiteral("--img, --bit, --version V, -o, --notes and --signature belong to "
                           "release create"));
    if (!creating && !o.releaseProducts.isEmpty())
        return usage(QStringLiteral("--product belongs to release create"));
    // Besides both release commands, a key is accepted with the commands that read a file to send
    // or compare: the four that write a device, and verify.
    if (!o.trust.isEmpty() && !creating && o.command != Command::ReleaseShow
        && !commandWritesDevice(o.command) && o.command != Command::Verify)
        return usage(
            QStringLiteral("--trust names a key for releases: use it with download, verify "
                           "or release"));
    if (o.requireSigned && !commandWritesDevice(o.command) && o.command != Command::Verify)
        return usage(QStringLiteral("--require-signed guards what is sent: use it with download, "
                                    "write-* or verify"));
    return {};
}

// The flags that belong to some commands only: ok, or the usage error.
Error commandFlagsError(const Options &o)
{
    // --force has a meaning for just these three commands and is refused elsewhere, so that it
    // never passes without effect.
    if (o.force && o.command != Command::ReadFlash && o.command != Command::WriteFpga
        && o.command != Command::ReleaseCreate)
        return usage(
            QStringLiteral("--force lets read-flash and release create replace a file or "
                           "write-fpga send a file not starting with FF 00; %1 takes no --force")
                .arg(commandName(o.command)));
    if (o.both && o.command != Command::Download)
        return usage(QStringLiteral(
            "--both makes a download send both parts or nothing: use it with download"));
    // keepsRecords is false for a dry run too, so "download --dry-run --record FILE" ends here
    // although download by itself keeps records.
    if (!(o.recordFile + o.store + o.localStore).isEmpty() && !keepsRecords(o))
        return usage(QStringLiteral("--record, --store and --local-store keep the records of a run "
                                    "that sends firmware (download, write-*, verify; not "
                                    "--dry-run): %1 keeps none")
                         .arg(commandName(o.command)));
    return {};
}

// Cross-option rules, once every argument is known.
Result<Options> checkCombination(Result<Options> r)
{
    // A reference into the by-value parameter: the rules read it, and the same r is returned
    // unchanged when none is broken. The first broken rule decides the message.
    Options &o = r.value;
    // Must come first, since the later rules and their messages take the command as known.
    if (o.command == Command::None)
        return usageError(QStringLiteral("no command given (try --help)"));
    if (Error e = releaseOptionsError(o); !e.ok())
        return e;
    if (commandTakesFile(o.command) && o.file.isEmpty())
        return usageError(QStringLiteral("%1 needs a file name").arg(commandName(o.command)));
    // isNull, not isEmpty, tells whether an option was given: "--serial=" stores an empty serial
    // that still counts as a choice. Each test adds 0 or 1, so a sum above 1 means two competing
    // choices.
    if (int(!o.serial.isNull()) + int(!o.path.isNull()) + int(!o.port.isNull()) > 1)
        return usageError(
            QStringLiteral("--serial, --path and --port each pick one device; give one of them"));
    if (o.all && !o.port.isNull())
        return usageError(QStringLiteral("--all works on every device; it takes no --port"));
    if (o.command == Command::List && !o.port.isNull())
        return usageError(QStringLiteral("list shows every device; it takes no --port"));
    if (o.all && (!o.serial.isNull() || !o.path.isNull()))
        return usageError(
            QStringLiteral("--all works on every device; it takes no --serial or --path"));
    // Checked before the next rule, so --watch without --all gets this message whatever the
    // command is.
    if (o.watch && !o.all)
        return usageError(QStringLiteral("--watch needs --all"));
    if (o.watch && !commandWritesDevice(o.command))
        return usageError(
            QStringLiteral("--watch flashes devices: use it with download or write-*"));
    if (o.all && o.command == Command::ReadFlash)
        return usageError(QStringLiteral("read-flash reads one device into one file: it takes no "
                                         "--all; pick the device with --serial or --path"));
    if (o.command == Command::List && (o.all || !o.serial.isNull() || !o.path.isNull()))
        return usageError(
            QStringLiteral("list shows every device; it takes no --serial, --path or --all"));
    if (o.verify && o.command != Command::Download && o.command != Command::WriteFlash)
        return usageError(QStringLiteral(
            "--verify checks a written bitstream: use it with download or write-flash "
            "(or run verify FILE)"));
    // verify and read-flash write nothing to the device but still choose one and talk to it, so a
    // dry run has something to show for them as well.
    if (o.dryRun && !commandWritesDevice(o.command) && o.command != Command::Verify
        && o.command != Command::ReadFlash)
        return usageError(
            QStringLiteral(
                "--dry-run shows what a download, write-*, verify or read-flash would do; "
                "%1 sends nothing to hold back")
                .arg(commandName(o.command)));
    if (o.dryRun && o.watch)
        return usageError(
            QStringLiteral("--dry-run shows one choice of devices; it takes no --watch"));
    if (o.again && !o.watch)
        return usageError(QStringLiteral(
            "--again belongs to --watch (without --watch every run flashes anyway)"));
    // A size other than the maximum is the sign that --size was given; there is no separate flag
    // for it.
    if (o.readSize != kReadFlashMaxBytes && o.command != Command::ReadFlash)
        return usageError(
            QStringLiteral("--size sets how much read-flash reads; %1 takes no --size")
                .arg(commandName(o.command)));
    if (Error e = commandFlagsError(o); !e.ok())
        return e;
    // parseCommandLine lets a lone "-" through as an ordinary word, so it can arrive here as the
    // file of any command that takes one.
    if (o.file == QLatin1String("-") && o.command != Command::ReadFlash)
        return usageError(
            QStringLiteral("- (stdout) is only an OUT of read-flash; give %1 a file name")
                .arg(commandName(o.command)));
    return r;
}

} // namespace

// Gives the name as typed, for messages. A command without a row in kCommands, such as None or
// Version, gives a null string.
QString commandName(Command c)
{
    for (const CommandEntry &e : kCommands) {
        if (e.command == c)
            return QString::fromLatin1(e.name);
    }
    return QString();
}

bool commandTakesFile(Command c)
{
    for (const CommandEntry &e : kCommands) {
        if (e.command == c)
            return e.takesFile;
    }
    return false;
}

// These names are also the accepted values of --progress, because parseProgress compares with
// them. Changing one changes the command line, and usageText spells them out separately.
QString progressModeName(ProgressMode m)
{
    switch (m) {
    case ProgressMode::Auto:
        return QStringLiteral("auto");
    case ProgressMode::Bar:
        return QStringLiteral("bar");
    case ProgressMode::Plain:
        return QStringLiteral("plain");
    case ProgressMode::None:
        return QStringLiteral("none");
    }
    return QString();
}

// verify and read-flash are left out because they only read; rules that should cover them name
// them beside this call. A new command that writes must be added here, or --watch, --dry-run and
// the record options will refuse it.
bool commandWritesDevice(Command c)
{
    return c == Command::Download || c == Command::WriteMain || c == Command::WriteFlash
           || c == Command::WriteFpga;
}

// verify counts although it writes nothing to the device. A dry run keeps no records, whatever the
// command.
bool keepsRecords(const Options &options)
{
    return !options.dryRun
           && (commandWritesDevice(options.command) || options.command == Command::Verify);
}

namespace {

// The options that only switch something on.
struct FlagEntry {
    const char *longName;
    const char *shortName; // nullptr: none
    // Points at the bool in Options that the flag sets, so a new switch needs just a row in kFlags
    // and its member.
    bool Options::*member;
};
const FlagEntry kFlags[] = {
    {"--all", nullptr, &Options::all},     {"--watch", nullptr, &Options::watch},
    {"--fast", nullptr, &Options::fast},   {"--json", nullptr, &Options::json},
    {"--quiet", "-q", &Options::quiet},    {"--verify", nullptr, &Options::verify},
    {"--dry-run", "-n", &Options::dryRun}, {"--again", nullptr, &Options::again},
    {"--both", nullptr, &Options::both},   {"--force", "-f", &Options::force},
    {"--debug", nullptr, &Options::debug}, {"--require-signed", nullptr, &Options::requireSigned},
};

// Returns false when the word is no flag, and parseCommandLine then tries the options with a
// value. The whole word must match, so short flags cannot be joined: "-qn" is not -q and -n.
bool takeFlag(const QString &a, Options &o)
{
    for (const FlagEntry &f : kFlags) {
        if (a == QLatin1String(f.longName)
            || (f.shortName != nullptr && a == QLatin1String(f.shortName))) {
            o.*f.member = true;
            return true;
        }
    }
    // Not in kFlags because it sets a mode instead of a bool. It shares o.progress with
    // --progress, so the later of the two wins.
    if (a == QLatin1String("--no-progress")) {
        o.progress = ProgressMode::None;
        return true;
    }
    return false;
}

Error needsValue(const char *option)
{
    return usage(QStringLiteral("%1 needs a value").arg(QLatin1String(option)));
}

// The release options with a value; --version takes one only after "release
// create" (elsewhere it prints the program's version).
Result<bool> takeReleaseOption(const QStringList &args, int &i, Options &o)
{
    // -o and --output fill the same member. When an option is repeated, the last value stays.
    const struct {
        const char *name;
        QString Options::*member;
    } single[] = {
        {"--img", &Options::releaseImg},        {"--bit", &Options::releaseBit},
        {"--notes", &Options::releaseNotes},    {"--signature", &Options::releaseSignature},
        {"-o", &Options::releaseOut},           {"--output", &Options::releaseOut},
        {"--version", &Options::releaseVersion}};
    QString value;
    for (const auto &opt : single) {
        if (takeValue(args, i, QLatin1String(opt.name), value)) {
            // Refuses a missing value and an empty one alike, which lets releaseOptionsError read
            // an empty member as "not given".
            if (value.isEmpty())
                return needsValue(opt.name);
            o.*opt.member = value;
            return true;
        }
    }
    // These two may be repeated: each use appends to its list instead of replacing the earlier
    // value.
    for (const auto &[name, list] : {std::pair{"--trust", &Options::trust},
                                     std::pair{"--product", &Options::releaseProducts}}) {
        if (takeValue(args, i, QLatin1String(name), value)) {
            if (value.isEmpty())
                return needsValue(name);
            (o.*list) << value;
            return true;
        }
    }
    return false;
}

// --record FILE and --local-store FILE.
Result<bool> takeRecordFile(const QStringList &args, int &i, Options &o)
{
    for (const auto &[name, member] : {std::pair{"--record", &Options::recordFile},
                                       std::pair{"--local-store", &Options::localStore}}) {
        QString value;
        if (!takeValue(args, i, QLatin1String(name), value))
            continue;
        if (value.isEmpty())
            return usage(QStringLiteral("%1 needs a file name").arg(QLatin1String(name)));
        o.*member = value;
        return true;
    }
    return false;
}

// An option with a value (--name VALUE or --name=VALUE) at args[i]: false when
// args[i] is none of them; else true, or the usage error when its value is wrong.
Result<bool> takeValueOption(const QStringList &args, int &i, Options &o)
{
    // Wraps a usage error as a Result<bool>, the type this function returns.
    const auto wrong = [](const QString &why) { return Result<bool>(usage(why)); };
    QString value;
    if (takeValue(args, i, QStringLiteral("--progress"), value)) {
        if (!parseProgress(value, o.progress))
            return wrong(QStringLiteral("--progress takes auto, bar, plain or none"));
    } else if (takeValue(args, i, QStringLiteral("--size"), value)) {
        // A refused size leaves o.readSize as it was; the error ends the parsing anyway.
        if (value.isNull() || !parseSize(value, o.readSize))
            return wrong(QStringLiteral("--size takes bytes from 1 to 1048576 (1 MiB); K and M "
                                        "suffixes count 1024 and 1048576"));
    } else if (takeValue(args, i, QStringLiteral("--serial"), value)) {
        // Only a missing value is refused: "--serial=" passes with an empty serial, unlike the
        // options below, which test isEmpty.
        if (value.isNull())
            return wrong(QStringLiteral("--serial needs a serial number"));
        o.serial = value;
    } else if (takeValue(args, i, QStringLiteral("--path"), value)) {
        if (value.isEmpty())
            return wrong(QStringLiteral("--path needs a device node such as /dev/hidraw0"));
        o.path = value;
    } else if (takeValue(args, i, QStringLiteral("--port"), value)) {
        if (value.isEmpty())
            return wrong(QStringLiteral("--port needs a USB port path such as 1-2.3"));
        o.port = value;
    } else if (takeValue(args, i, QStringLiteral("--slots"), value)) {
        if (value.isEmpty())
            return wrong(QStringLiteral("--slots needs a file of lines \"PORT NAME\""));
        o.slotsFile = value;
    } else if (takeValue(args, i, QStringLiteral("--settle-ms"), value)) {
        bool ok = false;
        // Stored before it is checked, which does no harm: a bad value returns an error and this
        // Options is not handed out.
        o.settleMs = value.toInt(&ok);
        if (!ok || o.settleMs < 0 || o.settleMs > kMaxSettleMs)
            return wrong(
                QStringLiteral("--settle-ms needs milliseconds from 0 to %1").arg(kMaxSettleMs));
    } else if (takeValue(args, i, QStringLiteral("--store"), value)) {
        if (value.isEmpty())
            return wrong(QStringLiteral("--store needs a postgresql:// URL or libpq parameters"));
        // Parsed here just to report a malformed connection as a command-line error; the parsed
        // result is dropped and the text itself is kept in o.store.
        if (Result<station::LineConnection> c = station::parseLineConnection(value); !c.ok())
            return Result<bool>(c.error.prefix(QStringLiteral("--store")));
        o.store = value;
    } else if (Result<bool> file = takeRecordFile(args, i, o); !file.ok() || file.value) {
        // Reached when a record option was taken or had a bad value. When it was neither, the
        // chain goes on to --timeout.
        return file;
    } else if (takeValue(args, i, QStringLiteral("--timeout"), value)) {
        if (!parseTimeout(value, o.timeoutS))
            return wrong(
                QStringLiteral("--timeout needs whole seconds from 1 to %1").arg(kMaxTimeoutS));
    } else {
        // Last in the chain, so a false from here means that no helper knows the option, and
        // parseCommandLine reports it as unknown.
        return takeReleaseOption(args, i, o);
    }
    return true;
}

// The command and its files from the words that are not options.
Result<Options> takeCommand(Result<Options> r, QStringList positional)
{
    Options &o = r.value;
    // Without any word the command is still None, which checkCombination turns into the "no
    // command given" error.
    if (positional.isEmpty())
        return checkCombination(r);
    QString name = positional.takeFirst();
    // "release show R.korvex" becomes the name "release show", and R.korvex is left as the file. A
    // bare "release" matches no row and is reported as unknown.
    if (name == QLatin1String("release") && !positional.isEmpty())
        name += QLatin1Char(' ') + positional.takeFirst();
    for (const CommandEntry &e : kCommands) {
        if (name == QLatin1String(e.name))
            o.command = e.command;
    }
    if (o.command == Command::None)
        return usageError(QStringLiteral("unknown command %1 (try --help)").arg(name));
    // Returns before the file and combination rules, so help works whatever else was typed with
    // it.
    if (o.command == Command::Help)
        return r;
    // Files are taken in order and what remains is an error: "download A B C" sets file to A and
    // secondFile to B, then reports C. A missing file is left to checkCombination.
    if (commandTakesFile(o.command) && !positional.isEmpty())
        o.file = positional.takeFirst();
    if (o.command == Command::Download && !positional.isEmpty())
        o.secondFile = positional.takeFirst();
    if (!positional.isEmpty())
        return usageError(
            QStringLiteral("unexpected argument %1 (try --help)").arg(positional.first()));
    return checkCombination(r);
}

} // namespace

// args must not contain the program's name, since the word at index 0 is already read as an
// argument. Options and words may be mixed in any order, and the first error ends the parsing.
Result<Options> parseCommandLine(const QStringList &args)
{
    Result<Options> r;
    Options &o = r.value;
    QStringList positional;
    bool optionsEnded = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (optionsEnded || !a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            positional << a;
        } else if (a == QLatin1String("--")) {
            // Later words are all collected as they are, so a file whose name begins with a dash
            // can be given after "--".
            optionsEnded = true;
        } else if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            // Wins over whatever follows, but not over an error in an earlier word.
            o.command = Command::Help;
            return r;
        } else if (a.startsWith(QLatin1String("--version")) && positional.size() >= 2
                   && positional[0] == QLatin1String("release")
                   && positional[1] == QLatin1String("create")) {
            // Tested before the program's own --version, and only once both words have been seen:
            // "release create --version 1.2" sets the release's version, while "release --version
            // 1.2 create" asks for the program's.
            if (const Result<bool> taken = takeReleaseOption(args, i, o); !taken.ok())
                return taken.error;
        } else if (a == QLatin1String("-V") || a == QLatin1String("--version")) {
            o.command = Command::Version;
            return r;
        } else if (takeFlag(a, o)) {
            continue;
        } else if (const Result<bool> taken = takeValueOption(args, i, o); !taken.ok()) {
            return taken.error;
        } else if (!taken.value) {
            // taken comes from the condition above and is still in scope here; false means that no
            // helper recognised the word.
            return usageError(QStringLiteral("unknown option %1 (try --help)").arg(a));
        }
    }
    return takeCommand(r, positional);
}

// Reads the version held by QCoreApplication, so the program must have set it before this is
// called.
QString versionText()
{
    return QStringLiteral("korvex-flash %1\n").arg(QCoreApplication::applicationVersion());
}

QString usageText()
{
    // Returned as it stands, without arg(), so the percent sign in it is plain text. Defaults and
    // names are written out by hand here and must be changed together with the code that defines
    // them.
    return QStringLiteral(
        "Usage: korvex-flash [OPTIONS] COMMAND [FILE...]  (USB HID 04B4:00F8/00F9)\n"
        "Commands:\n"
        "  list                  Korvex devices: node, product ID, state, serial, name\n"
        "  download FILE [FILE]  part1 (\"CY\") and part2 (FF 00), told by content;\n"
        "                        one FILE pairs with NAME.img/.bit (any case); --both:\n"
        "                        both parts or none (exit 4); FILE.korvex: a release\n"
        "  write-main FILE       part1 only          write-flash FILE  part2 only\n"
        "  write-fpga FILE       direct FPGA configuration (FILE starts with FF 00)\n"
        "  verify FILE           reads part2 back and compares it with the bitstream\n"
        "  read-flash OUT        flash into the new file OUT (- stdout); --size N bytes\n"
        "  status, i2c           status query / the eleven I2C reads; replies on stdout\n"
        "  history --serial S, yield [--by slot|station|day]  records: korvex-flash(1)\n"
        "  release create --img A --bit B --version V -o R.korvex [--signature SIG]\n"
        "  release show R.korvex  its manifest and signature (see korvex-flash(1))\n"
        "Options:\n"
        "  --serial S, --path NODE, --port P  the device with serial S, at NODE\n"
        "                   (/dev/hidraw0), in USB port P (1-2.3, as list shows it)\n"
        "  --all            every Korvex device at once (one it cannot use fails the\n"
        "                   run); without a choice exactly one usable device is needed\n"
        "  --watch          with --all: flash each arriving device until interrupted;\n"
        "                   not again: a passed serial (unless --again), nor a unit\n"
        "                   back at its port within --settle-ms MS (5000) of its run\n"
        "  --slots FILE     slot names, lines \"PORT NAME\" (1-2.3 A1), on every line\n"
        "  --verify         download, write-flash: read part2 back and compare\n"
        "  -n, --dry-run    show the devices and files chosen and send nothing\n"
        "  --record FILE    JSON lines of the records; --store URL, --local-store FILE\n"
        "  -f, --force      replace an existing OUT or -o FILE; write-fpga: any content\n"
        "  --fast           each acknowledgement at once, not per 50 ms; --timeout S\n"
        "                   limits the long waits (60 s); -h, --help, -V, --version\n"

        "  --progress=M     auto, bar, plain (a line per 10 % or 5 s) or none;\n"
        "                   --no-progress is none; -q, --quiet: errors only\n"
        "  --json           JSON lines on stdout; --debug: also every reply (\"R ...\")\n"
        "  --trust KEY.pub  trust a minisign key; --require-signed: signed releases only\n"
        "SIGINT/SIGTERM/SIGHUP: Stop (--all: running units finish); twice: at once\n"
        "Exit status (more in korvex-flash(1)):\n"
        "  0    every device succeeded (--dry-run: all could be chosen)\n"
        "  1    a device failed (time-out, write or read error, removal, mismatch)\n"
        "  2    usage error;  130  interrupted (--watch: its summary's status)\n"
        "  3    no device, an ambiguous choice, an unusable device or no access\n"
        "  4    file missing, unrecognised, too large, or not writable; release refused\n");
}

} // namespace korvex::flash
