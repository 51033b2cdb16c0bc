// What korvex-flash prints: human lines on stderr (the window's wording, with
// control characters escaped), progress as a live bar per device that fits
// the terminal's width or as plain lines, the replies of status and i2c on
// stdout, and with --json one JSON object per line on stdout, each with the
// schema version (docs/korvex-flash-events.schema.json) and the UTC time.
// Main thread only.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "device/error.h"
#include "device/hid_types.h"
#include "flash/cli_options.h"
#include "flash/file_plan.h"
#include "flash/result_words.h"
#include "station/records/local_record_store.h"
#include "station/station_events.h"

namespace korvex::flash {

constexpr int kJsonSchemaVersion = 1;
constexpr int kPlainProgressPercentStep = 10;  // a plain progress line per 10 % ...
constexpr int kPlainProgressIntervalMs = 5000; // ... or per 5 s, whichever comes first
constexpr int kDefaultTerminalColumns = 80;

// A unit's result as the output tells it: the engine's typed result (its
// name, code, exit status and the place of its failure follow from it) and
// the reason in words (result_words.h).
struct ToldResult {
    QString device;
    station::UnitResult result;
    QString reason; // empty for ok; says what to do next
};

// How progress is shown, from --progress and whether stderr is a terminal.
enum class ProgressStyle { None, Bars, Plain };
ProgressStyle progressStyle(const Options &options, bool stderrIsTerminal);

class Reporter {
public:
    // out: JSON lines and replies (stdout); err: human lines (stderr).
    Reporter(const Options &options, FILE *out, FILE *err, ProgressStyle style);
    ~Reporter();

    void setPrefixed(bool prefixed) { prefixed_ = prefixed; }
    // The terminal's width in columns, asked at each redraw (so that the bars
    // follow a resize). Default: the width of err's terminal, else 80.
    void setColumnsSource(std::function<int()> columns) { columns_ = std::move(columns); }
    // The clock of the plain progress lines (ms, monotonic). Default: steady.
    void setClock(std::function<qint64()> nowMs) { nowMs_ = std::move(nowMs); }

    // A write to stdout failed: 0 while none has; EPIPE when the reader went.
    int stdoutError() const { return outErrno_; }

    // The release the files come from (none: loose files); every files and
    // result record names it from then on.
    void setRelease(const ReleaseRecord &release) { release_ = release; }
    // The files a command will send (or verify), before the first command.
    // download and write-*: their parts (part1, part2; fpga for write-fpga)
    // are the parts every result record names ("parts"); a download of one
    // part says so on each result line,
    // also with --quiet.
    void filesPlanned(const std::vector<std::pair<QString, QString>> &partPath,
                      const std::vector<std::pair<qint64, QByteArray>> &sizeSha);
    // --dry-run: what would be sent where.
    void dryRun(const QString &device, const QString &what);

    void listDevice(const HidDeviceInfo &info, bool usable);
    void deviceChosen(const HidDeviceInfo &info);
    void arrival(const HidDeviceInfo &info);
    void removal(const HidDeviceInfo &info);
    void start(const QString &device, Command command);
    // A line of the window's log; isError for the lines that tell an error.
    void log(const QString &device, const QString &line, bool isError = false);
    // A reply the unit sent, as its "R ..." line: the output of status and
    // i2c (stdout, a "reply" event); with any other command a log line.
    void reply(const QString &device, const QString &line);
    void progress(const QString &device, const QString &part, qint64 bytes, qint64 total);
    void partDone(const QString &device, const QString &part);
    // Verify: part2 read back equals the bitstream / differs first at offset
    // (JSON only: the result line says it for a person).
    void verified(const QString &device, qint64 bytes);
    void mismatch(const QString &device, qint64 offset, uint8_t expected, uint8_t actual);
    // A part the protocol cannot read back (part1): said in one line.
    void noReadBack(const QString &device, const QString &part);
    // A unit's result; where its error has a place, the JSON names the command,
    // part, chunk, chunks and offset as fields, and "message" is the error's.
    void result(const ToldResult &r);
    // A unit's result with its slot, port, serial and attempt (the station engine's runs).
    void result(const ToldResult &r, const station::UnitRef &unit);
    // Something a person must know, also with --json or --quiet (stderr).
    void warning(const QString &message);
    // One line per unit: its last outcome and its attempts.
    void unitSummary(const std::vector<station::UnitSummary> &units,
                     const std::function<QString(const station::UnitRef &)> &label, int exitCode);
    // Errors that belong to no device run (selection, files): human and JSON,
    // with the stable code errorCodeName gives.
    void error(const Error &error);
    // A remark for a person (stderr only, not with --json or --quiet).
    void note(const QString &message);
    // A record the run could not keep, as its JSON line (recordLineText), so
    // that nothing is lost: stderr, always.
    void recordNotKept(const QByteArray &recordLine);
    // The line store's queue (text: lineStoreWaitingText): stderr, or a
    // "line-store" event with --json.
    void lineStore(const station::Backlog &backlog, const QString &text);
    void summary(const std::vector<ToldResult> &results, int exitCode);
    void watchSummary(int passed, int failed, int exitCode);

    // Redraws the bars if something changed (called at most 10 times a second).
    void redraw();

private:
    struct Bar {
        QString part;
        qint64 bytes = 0;
        qint64 total = 0;
        int jsonPercent = -1;
        QElapsedTimer since; // from the bar's first byte
        qint64 firstBytes = 0;
        int plainPercent = -1; // of the last plain line
        qint64 plainAtMs = 0;
    };

    void human(const QString &line, bool isError);
    void toStdout(const QByteArray &line);
    void json(QJsonObject o);
    QJsonObject resultObject(const ToldResult &r);
    void addRelease(QJsonObject &o) const;
    void plainProgress(const QString &device, Bar &b);
    QString barLine(const QString &device, const Bar &b, int columns) const;
    void eraseBars();
    void drawBars();

    const Options options_;
    ReleaseRecord release_;
    QStringList sentParts_; // part1, part2: what download / write-* send
    FILE *out_;
    FILE *err_;
    const bool bars_;
    const bool plain_;
    std::function<int()> columns_;
    std::function<qint64()> nowMs_;
    int outErrno_ = 0;
    bool prefixed_ = false;
    std::vector<QString> order_;
    std::map<QString, Bar> barOf_;
    std::vector<int> drawnLengths_; // characters of each bar line on the screen
    bool dirty_ = false;
    QTimer timer_;
};

// "NN.N KiB/s" style rate and "M:SS" time, for the bar (tested on their own).
QString formatRate(double bytesPerSecond);
QString formatEta(double seconds);
// The terminal's width of a descriptor; 0 when it is not a terminal.
int terminalColumns(int fd);
// ISO 8601 UTC with milliseconds: 2026-12-16T06:03:19.123Z.
QString isoTimeNow();

} // namespace korvex::flash
