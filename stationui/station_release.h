// The release a station sends: one or two files, read, recognised and hashed
// once, then pinned in memory for the whole run. One chosen file brings its
// partner (same name, the other extension: fw-1.4.img with fw-1.4.bit).
#pragma once

#include <QStringList>

#include "station/station_events.h"

namespace korvex::stationui {

constexpr qint64 kMaxPartBytes = 64ll << 20; // a larger file is not a Korvex image

struct StationRelease {
    station::PinnedImages images; // empty when error is set
    QString error;                // what is wrong and what to do
    QString note;                 // a remark: the partner that is not there
};

// Reads the chosen files (one or two).
StationRelease loadRelease(const QStringList &chosen);

// The same name with its last extension replaced (or, without one, added).
QString partnerPath(const QString &path, const QString &extension);

// A slot-names file: one "PORT NAME" per line ("1-2.3 A1"); blank lines and
// lines starting with # are skipped. false: error says which line is wrong.
bool parseSlotNames(const QByteArray &text, station::SlotNames &names, QString &error);

// "12.3 MiB", "512 KiB", "900 B"
QString sizeText(qint64 bytes);
// The first 12 hex digits, as shown on screen; the whole hash is in the tooltip.
QString shortHash(const QString &sha256);

} // namespace korvex::stationui
