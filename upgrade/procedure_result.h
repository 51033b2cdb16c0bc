// What a device procedure did: one typed result for every entry point of
// Procedures. The window renders its log lines as before; korvex-flash and the
// benchmarks judge a run by this result, never by the log text.
#pragma once

#include <cstdint>

#include <QString>
#include <QStringList>

#include "device/command_channel.h"

namespace korvex {

enum class ProcedureOutcome {
    Ok,
    NotFound,      // no usable Korvex device (or no file to work on)
    WriteError,    // a command could not be written (systemError)
    ReadError,     // the device's reports could no longer be read (systemError)
    TimedOut,      // an acknowledgement did not come in time
    Stopped,       // Stop (or the window closing) ended the run early
    Removed,       // the device went away during the run
    FileError,     // the file could not be read or written (file, detail)
    DeviceChanged, // the node now belongs to another device
};

// "ok", "not found", "write error", "read error", "time-out", "stopped",
// "removed", "file error", "device changed".
QString outcomeText(ProcedureOutcome outcome);

struct ProcedureResult {
    ProcedureOutcome outcome = ProcedureOutcome::Ok;
    uint32_t systemError = 0; // errno-style code of a write or read error
    QString file;             // FileError: the file concerned
    QString detail;           // FileError: the system's reason; else what else is known
    QStringList partsDone;    // "part1", "part2": the image parts upgraded, in order
    QStringList partsErased;  // a part whose erase went out and that was not written again
    bool answered = false;    // Read Status: the device's answer has arrived

    bool ok() const { return outcome == ProcedureOutcome::Ok; }
    // "<outcome>" with what is known: "write error: No such device (13)".
    QString describe() const;
};

// The result of a procedure that ended on this exchange.
ProcedureResult resultOf(const Exchange &exchange);

} // namespace korvex
