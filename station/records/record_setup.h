// Where a bench's records go, from its settings file (/etc/korvex/station)
// and a front end's command line: the command line's --store,
// --local-store and --record before the settings' line-store and
// local-store; the settings' station-id, metrics-file and operator-prompt.
#pragma once

#include <QString>

#include "device/error.h"
#include "station/records/record_keeper.h"

namespace korvex::station {

// What the command line gives; an empty text: not given.
struct RecordArguments {
    QString settingsPath = QString::fromLatin1(kStationSettingsPath);
    QString lineStore;  // --store
    QString localStore; // --local-store
    QString journal;    // --record
};

struct RecordSetup {
    KeeperOptions keeper;
    bool operatorPrompt = false;
};

// The settings' errors as loadBenchSettings gives them (the file in front);
// a line store that parseLineConnection refuses, as it words it ("the line
// store: ...").
Result<RecordSetup> recordSetupOf(const RecordArguments &arguments, const QString &toolVersion);

} // namespace korvex::station
