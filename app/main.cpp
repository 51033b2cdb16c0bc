// Korvex Tool: firmware upgrade of Korvex devices.
#include <cstdio>

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>

#include "app/DevReader.h"
#include "device/event_pump.h"
#include "device/linux/hid_backend_linux.h"

// KORVEX_VERSION (the project version) and KORVEX_APP_ID (the desktop
// application id, also the name of the desktop entry, icon and metainfo) are
// set by packaging/CMakeLists.txt.
#ifndef KORVEX_VERSION
#error "KORVEX_VERSION is not defined"
#endif
#ifndef KORVEX_APP_ID
#error "KORVEX_APP_ID is not defined"
#endif

namespace {

void describeCommandLine(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Upgrades the firmware of Korvex USB HID devices (04B4:00F8, 04B4:00F9):\n"
                       "the controller image (.img) and the FPGA bitstream (.bit).\n"
                       "Takes no arguments; everything else happens in the window."));
    parser.addHelpOption();
    parser.addVersionOption();
}

// --help and --version answer without a display (over SSH, in scripts), so
// they are handled before the window's application object, which needs one,
// exists. Qt's own window options (-platform, -style, ...) are not known yet
// and pass here; the second parse, after QApplication took them, checks them.
void answerHelpAndVersion(int argc, char *argv[])
{
    QCoreApplication cli(argc, argv);
    QCommandLineParser parser;
    describeCommandLine(parser);
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("Korvex Tool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVEX_VERSION));
    answerHelpAndVersion(argc, argv);

    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral(KORVEX_APP_ID));
    QCommandLineParser parser;
    describeCommandLine(parser);
    parser.process(app); // an unknown option: message and exit status 1
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "korvex-tool: unexpected argument '%s' (see --help)\n",
                     qPrintable(parser.positionalArguments().constFirst()));
        return 1;
    }

    auto backend = korvex::createLinuxHidBackend();
    korvex::SteadyClock clock;
    korvex::QtEventPump pump;
    TMainForm MainForm(*backend, clock, pump);
    MainForm.show();
    return app.exec();
}
