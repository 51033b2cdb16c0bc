#include "flash/cli_options.h"

#include <array>

#include <QCoreApplication>

namespace korvex::flash {

namespace {

struct CommandEntry {
    const char *name;
    Command command;
    bool takesFile;
};

constexpr std::array<CommandEntry, 9> kCommands{{
    {"list", Command::List, false},
    {"download", Command::Download, true},
    {"write-main", Command::WriteMain, true},
    {"write-flash", Command::WriteFlash, true},
    {"write-fpga", Command::WriteFpga, true},
    {"read-flash", Command::ReadFlash, true},
    {"status", Command::Status, false},
    {"i2c", Command::I2c, false},
    {"help", Command::Help, false},
}};

ParseResult usageError(const QString &why)
{
    ParseResult r;
    r.exitCode = kExitUsage;
    r.error = why;
    return r;
}

bool parseTimeout(const QString &text, int &seconds)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < 1 || v > kMaxTimeoutS)
        return false;
    seconds = v;
    return true;
}

// Options that take a value: --name VALUE or --name=VALUE.
bool takeValue(const QStringList &args, int &i, const QString &name, QString &value)
{
    const QString &a = args.at(i);
    if (a.startsWith(name + QLatin1Char('='))) {
        value = a.mid(name.size() + 1);
        return true;
    }
    if (a != name)
        return false;
    if (i + 1 >= args.size()) {
        value = QString();   // a null string: the value is missing
        return true;
    }
    value = args.at(++i);
    return true;
}

// Cross-option rules, once every argument is known.
ParseResult checkCombination(ParseResult r)
{
    Options &o = r.options;
    if (o.command == Command::None)
        return usageError(QStringLiteral("no command given (try --help)"));
    if (commandTakesFile(o.command) && o.file.isEmpty())
        return usageError(QStringLiteral("%1 needs a file name").arg(commandName(o.command)));
    if (!o.serial.isNull() && !o.path.isNull())
        return usageError(QStringLiteral("--serial and --path each pick one device; give one of them"));
    if (o.all && (!o.serial.isNull() || !o.path.isNull()))
        return usageError(QStringLiteral("--all works on every device; it takes no --serial or --path"));
    if (o.watch && !o.all)
        return usageError(QStringLiteral("--watch needs --all"));
    if (o.watch && !commandWritesDevice(o.command))
        return usageError(QStringLiteral("--watch flashes devices: use it with download or write-*"));
    if (o.all && o.command == Command::ReadFlash)
        return usageError(QStringLiteral("read-flash reads one device into one file; pick it with --serial or --path"));
    if (o.command == Command::List && (o.all || !o.serial.isNull() || !o.path.isNull()))
        return usageError(QStringLiteral("list shows every device; it takes no device choice"));
    return r;
}

} // namespace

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

bool commandWritesDevice(Command c)
{
    return c == Command::Download || c == Command::WriteMain || c == Command::WriteFlash
        || c == Command::WriteFpga;
}

ParseResult parseCommandLine(const QStringList &args)
{
    ParseResult r;
    Options &o = r.options;
    QStringList positional;
    bool optionsEnded = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        QString value;
        if (optionsEnded || !a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            positional << a;
        } else if (a == QLatin1String("--")) {
            optionsEnded = true;
        } else if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            o.command = Command::Help;
            return r;
        } else if (a == QLatin1String("-V") || a == QLatin1String("--version")) {
            o.command = Command::Version;
            return r;
        } else if (a == QLatin1String("--all")) {
            o.all = true;
        } else if (a == QLatin1String("--watch")) {
            o.watch = true;
        } else if (a == QLatin1String("--fast")) {
            o.fast = true;
        } else if (a == QLatin1String("--json")) {
            o.json = true;
        } else if (a == QLatin1String("-q") || a == QLatin1String("--quiet")) {
            o.quiet = true;
        } else if (a == QLatin1String("--no-progress")) {
            o.progress = false;
        } else if (a == QLatin1String("--debug")) {
            o.debug = true;
        } else if (takeValue(args, i, QStringLiteral("--serial"), value)) {
            if (value.isNull())
                return usageError(QStringLiteral("--serial needs a serial number"));
            o.serial = value;
        } else if (takeValue(args, i, QStringLiteral("--path"), value)) {
            if (value.isEmpty())
                return usageError(QStringLiteral("--path needs a device node such as /dev/hidraw0"));
            o.path = value;
        } else if (takeValue(args, i, QStringLiteral("--timeout"), value)) {
            if (!parseTimeout(value, o.timeoutS))
                return usageError(QStringLiteral("--timeout needs whole seconds from 1 to %1").arg(kMaxTimeoutS));
        } else {
            return usageError(QStringLiteral("unknown option %1 (try --help)").arg(a));
        }
    }
    if (!positional.isEmpty()) {
        const QString name = positional.takeFirst();
        for (const CommandEntry &e : kCommands) {
            if (name == QLatin1String(e.name))
                o.command = e.command;
        }
        if (o.command == Command::None)
            return usageError(QStringLiteral("unknown command %1 (try --help)").arg(name));
        if (o.command == Command::Help)
            return r;
        if (commandTakesFile(o.command) && !positional.isEmpty())
            o.file = positional.takeFirst();
        if (!positional.isEmpty())
            return usageError(QStringLiteral("unexpected argument %1").arg(positional.first()));
    }
    return checkCombination(r);
}

QString versionText()
{
    return QStringLiteral("korvex-flash %1\n").arg(QCoreApplication::applicationVersion());
}

QString usageText()
{
    return QStringLiteral(
        "Usage: korvex-flash [OPTIONS] COMMAND [FILE]\n"
        "Flashes Korvex devices (USB HID 04B4:00F8/00F9) with the window's procedures.\n"
        "\n"
        "Commands:\n"
        "  list             Korvex devices: node, product ID, product, serial, usable\n"
        "  download FILE    both parts: the .img and .bit named after FILE, each if present\n"
        "  write-main FILE  main firmware upgrade (part1, a file starting with \"CY\")\n"
        "  write-flash FILE FPGA image upgrade (part2, a file starting with FF 00)\n"
        "  write-fpga FILE  direct FPGA configuration\n"
        "  read-flash OUT   reads 1 MiB of flash back into OUT\n"
        "  status, i2c      the status query / the eleven I2C reads; prints the replies\n"
        "\n"
        "Options:\n"
        "  --serial S       the device with serial number S\n"
        "  --path NODE      the device at NODE (for example /dev/hidraw0)\n"
        "  --all            every usable device at once, in parallel; without --serial,\n"
        "                   --path or --all exactly one usable device must be present\n"
        "  --watch          with --all: flash each device once per arrival until\n"
        "                   interrupted, then print the passes and failures\n"
        "  --fast           notice each acknowledgement the moment it arrives, not at\n"
        "                   the end of a 50 ms step (assumes one reply per command)\n"
        "  --timeout S      limit of the long waits (default 60 s); 1 s waits stay\n"
        "  --json           one JSON object per line on stdout\n"
        "  -q, --quiet      errors only\n"
        "  --no-progress    no progress bar (none either when stderr is not a terminal)\n"
        "  --debug          also print every reply as an \"R  ...\" line\n"
        "  -h, --help       this text\n"
        "  -V, --version    the version\n"
        "\n"
        "SIGINT/SIGTERM stop like the window's Stop: no further chunk, no partial output\n"
        "file; a second signal ends every wait at once.\n"
        "\n"
        "Exit status:\n"
        "  0    every device succeeded\n"
        "  1    a device failed (time-out, write or read error, removal)\n"
        "  2    usage error\n"
        "  3    no device, an ambiguous choice, an unusable device or no access\n"
        "  4    file missing, unreadable, unrecognised or too large\n"
        "  130  interrupted\n");
}

} // namespace korvex::flash
