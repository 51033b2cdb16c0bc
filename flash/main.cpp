// korvex-flash: the command-line flasher. The window's procedures, one worker
// thread per device, no widgets.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>

#include "device/linux/hid_backend_linux.h"
#include "flash/cli_options.h"
#include "flash/flash_engine.h"
#include "flash/reporter.h"
#include "flash/signal_watch.h"

namespace {

int runOptions(const korvex::flash::Options &options, korvex::flash::SignalWatch &signalWatch)
{
    using namespace korvex::flash;
    Reporter reporter(options, stdout, stderr, isatty(STDERR_FILENO) == 1);
    std::unique_ptr<korvex::HidBackend> backend = korvex::createLinuxHidBackend();
    Engine engine(*backend, options, reporter);
    signalWatch.watch([&engine](int) { engine.interrupt(); });
    QObject::connect(&engine, &Engine::finished, QCoreApplication::instance(),
                     [](int code) { QCoreApplication::exit(code); });
    QMetaObject::invokeMethod(&engine, [&engine] { engine.start(); }, Qt::QueuedConnection);
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    using namespace korvex::flash;
    signal(SIGPIPE, SIG_IGN);
    SignalWatch signalWatch;   // before any thread starts

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvex-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVEX_VERSION));

    const ParseResult parsed = parseCommandLine(QCoreApplication::arguments().mid(1));
    if (parsed.exitCode != kExitOk) {
        std::fprintf(stderr, "korvex-flash: %s\n", qPrintable(parsed.error));
        return parsed.exitCode;
    }
    switch (parsed.options.command) {
    case Command::Help:
        std::fputs(qPrintable(usageText()), stdout);
        return kExitOk;
    case Command::Version:
        std::fputs(qPrintable(versionText()), stdout);
        return kExitOk;
    default:
        break;
    }
    if (!signalWatch.ok()) {
        std::fprintf(stderr, "korvex-flash: %s\n", qPrintable(signalWatch.error()));
        return kExitDeviceFailed;
    }
    return runOptions(parsed.options, signalWatch);
}
