// The record of one unit attempt, as every store of the line keeps it: which
// unit, which release, which bench and what came of it. A plain value; the
// local store and the line store keep exactly these fields, and its JSON form
// uses the names of the station's JSON-lines record where that has them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QJsonObject>
#include <QString>

#include "device/error.h"
#include "station/station_events.h"

namespace korvex::station {

// One file sent, for loose files (and the parts of a release).
struct RecordFile {
    QString part; // partName: "part1", "part2", "fpga"
    QString path;
    int64_t size = 0;
    QString sha256;
    bool operator==(const RecordFile &) const = default;
};

// The verify step as the record gives it.
struct RecordVerify {
    // "off" (not asked), "not-reached", "verified", "mismatch", "short".
    QString result = QStringLiteral("off");
    int64_t bytes = -1;  // verified: bytes compared; short: bytes read back
    int64_t offset = -1; // mismatch: the first differing offset
    int expected = -1;   // mismatch: the byte sent
    int actual = -1;     // mismatch: the byte read back
    bool operator==(const RecordVerify &) const = default;
};

// Who made the record: the bench and its operator.
struct BenchIdentity {
    QString station;      // station-id of the bench's settings, else the host name
    QString operatorName; // login of the user running the tool
    QString toolVersion;
};

struct LineRecord {
    QString uuid; // lower-case, without braces
    // The unit.
    QString serial;
    int productId = 0;
    QString port;
    QString slot;
    // The release (empty version: loose files).
    QString releaseVersion;
    QString releaseFile;
    QString releaseSha256;
    QString manifestSha256;
    QString keyId;
    QString keyFingerprint;
    QString trustedComment;
    std::vector<RecordFile> files;
    // The bench.
    QString station;
    QString operatorName;
    QString toolVersion;
    // The attempt.
    int attempt = 1;
    int64_t startMs = 0; // UTC, ms since the epoch
    int64_t endMs = 0;
    QString result; // resultName: "ok", "failed", ...
    QString code;   // errorCodeName of the failure; empty when it passed
    QString message;
    QJsonObject
        place; // ErrorPlace's set fields: command, part, chunk, chunks, offset, limitS, file
    RecordVerify verify;

    bool operator==(const LineRecord &) const = default;
};

// What the engine's types do not carry.
struct RecordSource {
    QString releaseFile;    // the .korvex file; empty for loose files
    QString manifestSha256; // of the release's manifest.json
    bool verifyAsked = false;
    std::optional<VerifyResult> verify; // what verify found, when it was reached
    int64_t endMs = 0;                  // UTC ms the attempt ended; 0: now
};

// The record of one finished attempt, with a new UUID. Its start is its end
// less the attempt's elapsed time.
LineRecord makeLineRecord(const UnitRef &unit, const UnitResult &result, const PinnedImages &images,
                          const BenchIdentity &bench, const RecordSource &source);

// The machine name of a failed attempt's code: fixed by the outcome except for
// "failed", whose error code names it (a code no run ends with is "incomplete").
QString recordCode(const UnitResult &result);

// Text as a store can keep it: U+0000 (which PostgreSQL's text refuses) and
// lone surrogates become U+FFFD; every other character is kept.
QString storableText(const QString &text);
// The record with each text field made storable.
LineRecord storable(LineRecord record);

// The UTC day of a moment, "2026-12-19".
QString utcDay(int64_t utcMs);

QJsonObject recordToJson(const LineRecord &record);
// The verify object of recordToJson's form.
QJsonObject verifyToJson(const RecordVerify &verify);
// Back from recordToJson's form. A missing uuid or result, or a field of the
// wrong type, is RecordMalformed naming the field ("verify.bytes").
Result<LineRecord> recordFromJson(const QJsonObject &object);

// The settings file of the bench, /etc/korvex/station: "name = value" lines,
// '#' comments (station/records/bench_settings.h).
inline constexpr const char *kStationSettingsPath = "/etc/korvex/station";
// station-id from the settings (a file missing or without it: the host name),
// the login of the user running the tool and toolVersion. A settings file
// that exists and cannot be read is an error (FileError, errno), and so is
// one that loadBenchSettings refuses.
Result<BenchIdentity> loadBenchIdentity(const QString &settingsPath, const QString &toolVersion);

} // namespace korvex::station
