/*
 * Builds the record setup a station window is given, from the record arguments and the bench's
 * settings file. A local or line store named in the arguments wins over the one in the settings,
 * and the first load or parse that fails ends the work with its own error, so the caller gets a
 * whole setup or none.
 */
#include "stationui/station_settings.h"

#include "station/records/bench_settings.h"
#include "station/records/line_record.h"

namespace korvex::stationui {

Result<RecordSetup> recordSetupOf(const RecordArguments &arguments, const QString &toolVersion)
{
    const Result<station::BenchSettings> settings = station::loadBenchSettings(
        arguments.settingsPath);
    if (!settings.ok())
        return settings.error;
    Result<station::BenchIdentity> bench = station::loadBenchIdentity(arguments.settingsPath,
                                                                      toolVersion);
    if (!bench.ok())
        return bench.error;
    RecordSetup setup;
    setup.keeper.bench = std::move(bench.value);
    // An empty argument counts as not given: it falls back to the settings and cannot switch their
    // store off.
    setup.keeper.localPath = arguments.localStore.isEmpty() ? settings.value.localStore
                                                            : arguments.localStore;
    setup.keeper.journalPath = arguments.journal;
    setup.keeper.metricsPath = settings.value.metricsFile;
    const QString line = arguments.lineStore.isEmpty() ? settings.value.lineStore
                                                       : arguments.lineStore;
    if (!line.isEmpty()) {
        Result<station::LineConnection> connection = station::parseLineConnection(line);
        if (!connection.ok())
            return connection.error; // "the line store: ..." already
        setup.keeper.line = std::move(connection.value);
    }
    setup.operatorPrompt = settings.value.operatorPrompt;
    return setup;
}

} // namespace korvex::stationui
