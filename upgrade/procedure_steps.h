// Steps every device procedure shares: the start of a run and the final step
// that runs on every way out once a device is held.
#pragma once

#include <QByteArray>
#include <QString>

#include "device/command_channel.h"
#include "device/hid_controller.h"
#include "upgrade/procedures.h"

namespace korvex {

// Checks the device in and returns the window to idle when it goes out of scope.
class ProcedureFinalStep {
public:
    ProcedureFinalStep(HidController &ctl, ProcedureHost &host, HidDevice *&dev)
        : ctl_(ctl), host_(host), dev_(dev) {}
    ~ProcedureFinalStep()
    {
        if (dev_)
            ctl_.CheckIn(dev_);
        host_.ButtonEnabled(true);
    }
    ProcedureFinalStep(const ProcedureFinalStep &) = delete;
    ProcedureFinalStep &operator=(const ProcedureFinalStep &) = delete;

private:
    HidController &ctl_;
    ProcedureHost &host_;
    HidDevice *&dev_;
};

// A run starts at sequence 0xF0 with no acknowledgement pending and the window
// busy; the raw console's report ID shows the report ID 0 every command uses.
inline void beginProcedureRun(CommandChannel &ch, ProcedureHost &host, bool clearStop)
{
    ch.SeqNo = kFirstSeqNo;
    ch.AckFlag = false;
    if (clearStop)
        ch.StopFlag = false;
    host.ButtonEnabled(false);
    host.SetReportIdText(QStringLiteral("00"));
}

// A file the procedures work on counts only when it exists as a regular file
// (a folder of that name does not).
bool isRegularFile(const QString &path);

// Reads the whole file; a file that cannot be opened or read is a FileError.
QByteArray loadWholeFile(const QString &path);

// Reads at most maxBytes from the start of the file (fewer when it is shorter);
// a file that cannot be opened or read is a FileError.
QByteArray loadFileHead(const QString &path, qint64 maxBytes);

// The largest file a transfer sends: the size command announces 32 bits.
constexpr qint64 kMaxTransferFileBytes = 0xFFFFFFFF;

// Reads the whole file a transfer is about to send, before its first command,
// so that a file that cannot be read leaves the device untouched (FileError).
// A file larger than kMaxTransferFileBytes is refused without being read: its
// size comes from the file system; the run logs "ERROR: File too large " and
// false is returned.
bool loadTransferFile(ProcedureHost &host, const QString &path, QByteArray &content);

} // namespace korvex
