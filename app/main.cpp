// Korvex Tool: firmware upgrade of Korvex devices.
#include <QApplication>
#include <QCommandLineParser>

#include "app/DevReader.h"
#include "device/event_pump.h"
#include "device/linux/hid_backend_linux.h"
#include "service/window_program.h"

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

const korvex::WindowProgram kProgram{
    QStringLiteral("korvex-tool"), QStringLiteral("Korvex Tool"), QStringLiteral(KORVEX_VERSION),
    QStringLiteral(KORVEX_APP_ID), [](QCommandLineParser &parser) {
        parser.setApplicationDescription(QStringLiteral(
            "Upgrades the firmware of Korvex USB HID devices (04B4:00F8, 04B4:00F9):\n"
            "the controller image (.img) and the FPGA bitstream (.bit).\n"
            "Takes no arguments; everything else happens in the window."));
    }};

} // namespace

int main(int argc, char *argv[])
{
    korvex::answerHelpAndVersion(argc, argv, kProgram);
    QApplication app(argc, argv);
    QCommandLineParser parser;
    if (!korvex::checkCommandLine(app, kProgram, parser))
        return 1;

    auto backend = korvex::createLinuxHidBackend();
    korvex::SteadyClock clock;
    korvex::QtEventPump pump;
    TMainForm MainForm(*backend, clock, pump);
    MainForm.show();
    return app.exec();
}
