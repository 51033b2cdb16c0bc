// korvex-station: the station window, many Korvex units at once.
#include <cstdio>

#include <QApplication>
#include <QCommandLineParser>

#include "device/linux/hid_backend_linux.h"
#include "service/window_program.h"
#include "station/records/local_record_store.h"
#include "station/records/record_setup.h"
#include "station/station_events.h"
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
                                 QStringLiteral("Also append the record of every unit to FILE, "
                                                "as JSON lines."),
                                 QStringLiteral("FILE"));
const QCommandLineOption
    kStore(QStringLiteral("store"),
           QStringLiteral("Ship the records to the line store URL (postgresql://host/db; no "
                          "password: libpq's password or service file), instead of the "
                          "settings' line-store."),
           QStringLiteral("URL"));
const QCommandLineOption
    kLocalStore(QStringLiteral("local-store"),
                QStringLiteral("Keep the bench's records in the SQLite file FILE (default: the "
                               "settings' local-store, else records.sqlite under the data "
                               "folder)."),
                QStringLiteral("FILE"));
const QCommandLineOption kSettings(QStringLiteral("settings"),
                                   QStringLiteral("Read the bench's settings from FILE instead of "
                                                  "/etc/korvex/station."),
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
                                               "bench's record store and the line's (as "
                                               "--local-store and --store say); no unit is "
                                               "flashed."));

// The callback captures nothing: it reads the options above, which are constructed before kProgram
// because they stand earlier in this file. A new option must be added here as well as defined, or
// QCommandLineParser treats it as unknown on the command line, and isSet() and value() only warn
// and give false or an empty string.
const korvex::WindowProgram kProgram{
    QStringLiteral("korvex-station"), QStringLiteral("Korvex Station"),
    QStringLiteral(KORVEX_VERSION), QStringLiteral(KORVEX_STATION_APP_ID),
    [](QCommandLineParser &parser) {
        parser.setApplicationDescription(
            QStringLiteral("Flashes many Korvex units at once: one tile per slot, a record of "
                           "every unit.\nNothing is flashed before Start (F5)."));
        parser.addOption(kRelease);
        parser.addOption(kRecord);
        parser.addOption(kStore);
        parser.addOption(kLocalStore);
        parser.addOption(kSettings);
        parser.addOption(kSlotNames);
        parser.addOption(kTrust);
        parser.addOption(kYield);
    }};

void complain(const korvex::Error &error)
{
    // qPrintable points into a temporary byte array that lives until the end of this statement, so
    // its result must not be kept in a variable.
    std::fprintf(stderr, "korvex-station: %s\n", qPrintable(error.message()));
}

} // namespace

int main(int argc, char *argv[])
{
    // Comes before QApplication, so it gets argc and argv untouched; QApplication's constructor
    // takes out the arguments it knows itself and aborts the process when no display can be
    // reached.
    korvex::answerHelpAndVersion(argc, argv, kProgram);
    QApplication app(argc, argv);
    QCommandLineParser parser;
    if (!korvex::checkCommandLine(app, kProgram, parser))
        return 1;

    korvex::station::RecordArguments arguments;
    // Assigned only when given, so that settingsPath otherwise keeps the default RecordArguments
    // holds. The three below are assigned either way and are empty strings when their option is
    // absent.
    if (parser.isSet(kSettings))
        arguments.settingsPath = parser.value(kSettings);
    arguments.lineStore = parser.value(kStore);
    arguments.localStore = parser.value(kLocalStore);
    arguments.journal = parser.value(kRecord);
    korvex::Result<korvex::station::RecordSetup> records = korvex::station::recordSetupOf(
        arguments, QStringLiteral(KORVEX_VERSION));
    // Checked before either mode starts, so a failed record setup ends the program with status 1
    // before a window is shown or the HID backend is created; --yield is no exception.
    if (!records.ok()) {
        complain(records.error);
        return 1;
    }
    // Returns before the backend, the station window and the engine are created. --release,
    // --slot-names and --trust are parsed but have no effect in this mode.
    if (parser.isSet(kYield)) {
        const korvex::station::KeeperOptions &keeper = records.value.keeper;
        korvex::stationui::YieldView view;
        // The stores are set before refresh() is called. An empty localPath means the default
        // path.
        view.setStores(keeper.localPath.isEmpty() ? korvex::station::LocalRecordStore::defaultPath()
                                                  : keeper.localPath,
                       keeper.line);
        view.show();
        view.refresh();
        return app.exec();
    }
    // Declared before the engine, which is given a reference to it: locals are destroyed in
    // reverse order, so the backend outlives the engine.
    auto backend = korvex::createLinuxHidBackend();
    korvex::stationui::TrustPaths trust;
    // values() returns one entry for each time --trust was given, and an empty list when it was
    // not.
    trust.extraKeys = parser.values(kTrust);
    korvex::stationui::StationWindow window(QStringLiteral(KORVEX_VERSION), {}, trust);
    // Only the keeper member is moved from, so operatorPrompt can still be read on the next line;
    // keeper must not be read after this.
    window.setRecordOptions(std::move(records.value.keeper));
    window.setOperatorPrompt(records.value.operatorPrompt);
    // Opened now, so that records waiting for the line store go at once; a
    // store that cannot be opened is told in the window, and Start tries again.
    window.openRecords();
    if (parser.isSet(kSlotNames))
        window.loadSlotNames(parser.value(kSlotNames));
    if (parser.isSet(kRelease))
        window.openRelease({parser.value(kRelease)});
    // The engine hears the window's board; it goes before the window does.
    auto engine = korvex::station::createStationEngine(*backend, window.sink());
    // The window gets a plain pointer, while the engine stays owned by this function.
    window.setRunner(engine.get());
    window.show();
    const int status = app.exec();
    // The engine is destroyed before the window, being declared after it. Clearing the pointer
    // first keeps the window from holding a dangling one while it is torn down, which is why the
    // status is kept and returned afterwards.
    window.setRunner(nullptr);
    return status;
}
