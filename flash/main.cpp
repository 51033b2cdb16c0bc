// korvex-flash: the command-line flasher. The procedures over one unit
// session per device (the station engine's workers), no widgets. Every command
// comes back here with what it came to (a RunVerdict), and the process ends
// with the status service/core/exit_status.h's table gives it: judged here,
// once.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QCoreApplication>

#include "device/linux/hid_backend_linux.h"
#include "flash/cli_options.h"
#include "flash/flash_engine.h"
#include "flash/records_cli.h"
#include "flash/release_cli.h"
#include "flash/reporter.h"
#include "flash/signal_watch.h"
#include "service/core/exit_status.h"

namespace {

using namespace korvex::flash;
using korvex::exitStatusOf;
using korvex::kExitDeviceFailed;
using korvex::kExitInterrupted;
using korvex::kExitOk;

struct RunOutcome {
    korvex::RunVerdict verdict;
    int stdoutErrno = 0; // a failed write to stdout
};

RunOutcome runOptions(const Options &options, SignalWatch &signalWatch)
{
    RunOutcome outcome;
    Reporter reporter(options, stdout, stderr, progressStyle(options, isatty(STDERR_FILENO) == 1));
    {
        std::unique_ptr<korvex::HidBackend> backend = korvex::createLinuxHidBackend();
        Engine engine(*backend, options, reporter);
        signalWatch.watch([&engine](int) { engine.interrupt(); });
        QObject::connect(&engine, &Engine::finished, QCoreApplication::instance(),
                         [&outcome](const korvex::RunVerdict &verdict) {
                             outcome.verdict = verdict;
                             QCoreApplication::exit(0);
                         });
        QMetaObject::invokeMethod(
            &engine, [&engine] { engine.start(); }, Qt::QueuedConnection);
        QCoreApplication::exec();
    }
    if (std::fflush(stdout) != 0 && reporter.stdoutError() == 0)
        outcome.stdoutErrno = errno;
    else
        outcome.stdoutErrno = reporter.stdoutError();
    return outcome;
}

// Writes a whole text to stdout; the errno of a failure, or 0.
int writeStdout(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size())
        || std::fflush(stdout) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

// A failed write to stdout is an error, except that a reader that went away
// (a closed pipe) ends the output quietly.
int judgeStdout(int exitCode, int stdoutErrno)
{
    if (stdoutErrno == 0 || stdoutErrno == EPIPE)
        return exitCode;
    std::fprintf(
        stderr,
        "korvex-flash: cannot write to stdout: %s; free space or send the output elsewhere\n",
        std::strerror(stdoutErrno));
    return exitCode == kExitOk ? exitStatusOf(korvex::ErrorCode::FileWriteError) : exitCode;
}

} // namespace

int main(int argc, char *argv[])
{
    signal(SIGPIPE, SIG_IGN);
    SignalWatch signalWatch; // before any thread starts

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvex-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVEX_VERSION));

    const QStringList args = QCoreApplication::arguments().mid(1);
    // history and yield read records and take options of their own.
    if (!args.isEmpty() && isRecordsCommand(args.at(0)))
        return judgeStdout(exitStatusOf(runRecordsCommand(args, stdout, stderr)), 0);
    const korvex::Result<Options> parsed = parseCommandLine(args);
    if (!parsed.ok()) {
        std::fprintf(stderr, "korvex-flash: %s\n", qPrintable(parsed.error.message()));
        return exitStatusOf(parsed.error.code());
    }
    switch (parsed.value.command) {
    case Command::Help:
        return judgeStdout(kExitOk, writeStdout(usageText()));
    case Command::Version:
        return judgeStdout(kExitOk, writeStdout(versionText()));
    case Command::ReleaseCreate:
    case Command::ReleaseShow: {
        // Nothing is sent: a stop signal ends it at once, mid-read included.
        const StopSignalsEndAtOnce stopAtOnce;
        return judgeStdout(exitStatusOf(runReleaseCommand(parsed.value, stdout, stderr)), 0);
    }
    default:
        break;
    }
    if (!signalWatch.ok()) {
        std::fprintf(stderr, "korvex-flash: %s\n", qPrintable(signalWatch.error()));
        return kExitDeviceFailed;
    }
    const RunOutcome outcome = runOptions(parsed.value, signalWatch);
    const int code = judgeStdout(exitStatusOf(outcome.verdict), outcome.stdoutErrno);
    // Stopped by a signal: die by it, so that a shell loop stops too. --watch
    // ends by a signal as its normal way out and keeps its summary's code,
    // unless the signal cut a unit short.
    const int sig = signalWatch.firstSignal();
    if (sig != 0 && (code == kExitInterrupted || !parsed.value.watch)) {
        std::fflush(stdout);
        std::fflush(stderr);
        SignalWatch::dieBy(sig);
    }
    return code;
}
