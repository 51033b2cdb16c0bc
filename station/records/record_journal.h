// The JSON-lines journal of a bench's records (korvex-flash --record FILE, the
// station window's record file): one line per record, written from the
// LineRecord itself, so that the journal and the stores cannot tell two
// stories. Each line is a result event of docs/korvex-flash-events.schema.json
// with the record's fields (recordToJson) and the event's own: event "result",
// schema, time (the attempt's end), device and durationMs.
//
// A line is appended and synced (fsync) before append returns. A line that
// cannot be written whole is taken back (the file is cut to where it was), so
// that the same record can be appended again without a broken line before it.
#pragma once

#include <QJsonObject>
#include <QString>

#include "device/error.h"
#include "station/records/line_record.h"

namespace korvex::station {

// The journal's line for a record.
QJsonObject journalLine(const LineRecord &record);

class RecordJournal {
public:
    RecordJournal() = default;
    ~RecordJournal();
    RecordJournal(const RecordJournal &) = delete;
    RecordJournal &operator=(const RecordJournal &) = delete;

    // Opens path for appending, creating it and its folder. FileWriteError
    // (errno) with "failed to open the record PATH" in front.
    [[nodiscard]] Error open(const QString &path);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    QString path() const { return path_; }

    // Returns once the record's line is on the disk, or with FileWriteError
    // (errno; "failed to write the record PATH" in front) and the file as it
    // was before.
    [[nodiscard]] Error append(const LineRecord &record);

private:
    int fd_ = -1;
    QString path_;
};

} // namespace korvex::station
