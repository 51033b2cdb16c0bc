// korvex-station: the station window, many Korvex units at once.
#include <QApplication>
#include <QCommandLineParser>

#include "device/linux/hid_backend_linux.h"
#include "service/window_program.h"
#include "station/station_events.h"
#include "station/records/local_record_store.h"
#include "stationui/station_window.h"
#include "stationui/yield_view.h"

// KORVEX_VERSION and KORVEX_STATION_APP_ID (the desktop entry's, icon's and
// metainfo's name) are set by packaging/CMakeLists.txt.
#ifndef KORVEX_VERSION
#error "KORVEX_VERSION is not defined"
#endif
#ifndef KORVEX_STATION_APP_ID
#error "KORVEX_STATION_APP_ID is not defined"
#endif

namespace {

const QCommandLineOption kRelease(QStringLiteral("release"),
                                  QStringLiteral("Open this .korvex release, or this .img or "
                                                 ".bit (its partner comes along), as Open does."),
                                  QStringLiteral("FILE"));
const QCommandLineOption kRecord(QStringLiteral("record"),
                                 QStringLiteral("Append the record of every unit to FILE "
                                                "(default: a dated file under the data folder)."),
                                 QStringLiteral("FILE"));
const QCommandLineOption
    kSlotNames(QStringLiteral("slot-names"),
               QStringLiteral("Name the slots from FILE (lines \"1-2.3 A1\")."),
               QStringLiteral("FILE"));

const QCommandLineOption
    kTrust(QStringLiteral("trust"),
           QStringLiteral("Trust the minisign public key in FILE too, besides the keys in "
                          "/etc/korvex/trusted-keys.d/ (repeatable)."),
           QStringLiteral("FILE"));

const QCommandLineOption kYield(QStringLiteral("yield"),
                                QStringLiteral("Open the yield and history view alone, on the "
                                               "bench's record store; no unit is flashed."));

const korvex::WindowProgram kProgram{
    QStringLiteral("korvex-station"), QStringLiteral("Korvex Station"),
    QStringLiteral(KORVEX_VERSION), QStringLiteral(KORVEX_STATION_APP_ID),
    [](QCommandLineParser &parser) {
        parser.setApplicationDescription(
            QStringLiteral("Flashes many Korvex units at once: one tile per slot, a record of "
                           "every unit.\nNothing is flashed before Start (F5)."));
        parser.addOption(kRelease);
        parser.addOption(kRecord);
        parser.addOption(kSlotNames);
        parser.addOption(kTrust);
        parser.addOption(kYield);
    }};

} // namespace

int main(int argc, char *argv[])
{
    korvex::answerHelpAndVersion(argc, argv, kProgram);
    QApplication app(argc, argv);
    QCommandLineParser parser;
    if (!korvex::checkCommandLine(app, kProgram, parser))
        return 1;

    if (parser.isSet(kYield)) {
        korvex::stationui::YieldView view;
        view.setStores(korvex::station::LocalRecordStore::defaultPath(), {});
        view.show();
        view.refresh();
        return app.exec();
    }
    auto backend = korvex::createLinuxHidBackend();
    korvex::stationui::TrustPaths trust;
    trust.extraKeys = parser.values(kTrust);
    korvex::stationui::StationWindow window(QStringLiteral(KORVEX_VERSION), {}, trust);
    if (parser.isSet(kRecord))
        window.setRecordPath(parser.value(kRecord));
    if (parser.isSet(kSlotNames))
        window.loadSlotNames(parser.value(kSlotNames));
    if (parser.isSet(kRelease))
        window.openRelease({parser.value(kRelease)});
    // The engine hears the window's board; it goes before the window does.
    auto engine = korvex::station::createStationEngine(*backend, window.sink());
    window.setRunner(engine.get());
    window.show();
    const int status = app.exec();
    window.setRunner(nullptr);
    return status;
}
