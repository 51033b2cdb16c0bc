/*
 * Merges the command line's values with those of the settings file into one RecordSetup. The
 * settings and the bench's identity are loaded first, from the same path, and a failure of either
 * ends the call even if the command line names both stores.
 */
#include "station/records/record_setup.h"

#include "station/records/bench_settings.h"
#include "station/records/line_record.h"

namespace korvex::station {

Result<RecordSetup> recordSetupOf(const RecordArguments &arguments, const QString &toolVersion)
{
    const Result<BenchSettings> settings = loadBenchSettings(arguments.settingsPath);
    if (!settings.ok())
        return settings.error;
    Result<BenchIdentity> bench = loadBenchIdentity(arguments.settingsPath, toolVersion);
    if (!bench.ok())
        return bench.error;
    RecordSetup setup;
    setup.keeper.bench = std::move(bench.value);
    setup.keeper.localPath = arguments.localStore.isEmpty() ? settings.value.localStore
                                                            : arguments.localStore;
    setup.keeper.journalPath = arguments.journal;
    setup.keeper.metricsPath = settings.value.metricsFile;
    const QString line = arguments.lineStore.isEmpty() ? settings.value.lineStore
                                                       : arguments.lineStore;
    // With no line store given on either side, keeper.line keeps its default.
    if (!line.isEmpty()) {
        Result<LineConnection> connection = parseLineConnection(line);
        // The settings file is named only when the refused text came from it; a refused --store is
        // returned as parsed.
        if (!connection.ok()) // "the line store: ..." already
            return arguments.lineStore.isEmpty() ? connection.error.prefix(
                       QStringLiteral("line-store in %1").arg(arguments.settingsPath))
                                                 : connection.error;
        setup.keeper.line = std::move(connection.value);
    }
    setup.operatorPrompt = settings.value.operatorPrompt;
    return setup;
}

} // namespace korvex::station
