// Steps every device procedure shares: the start of a run and the final step
// that runs on every way out once a device is held.
#pragma once

#include <optional>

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
        : ctl_(ctl), host_(host), dev_(dev)
    {
    }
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
    ch.beginRun();
    if (clearStop)
        ch.clearStop();
    host.ButtonEnabled(false);
    host.SetReportIdText(QStringLiteral("00"));
}

// A file that could not be read (or written): code FileError, the file in
// place.file and the system's reason as the text.
Error fileError(const QString &path, const QString &reason);

// The error of a transfer whose file is larger than kMaxTransferFileBytes:
// logged as "ERROR: File too large ", code FileTooLarge, errno EFBIG.
Error fileTooLarge(const QString &path);
// Bytes already in memory that no procedure may send: FileUnrecognised when
// empty (nothing to write or configure), FileTooLarge beyond what a transfer
// can announce; else ok.
Error imageBytesProblem(const QByteArray &image);

// An upgrade that ended on this error; part, when given, was erased and not
// written again.
Result<UpgradedParts> upgradeFailed(Error error, std::optional<ImagePart> erasedPart = {});

// A file the procedures work on counts only when it exists as a regular file
// (a folder of that name does not).
bool isRegularFile(const QString &path);

// Reads the whole file; a file that cannot be opened or read is a FileError.
Result<QByteArray> loadWholeFile(const QString &path);

// Reads at most maxBytes from the start of the file (fewer when it is shorter);
// a file that cannot be opened or read is a FileError.
Result<QByteArray> loadFileHead(const QString &path, qint64 maxBytes);

// The largest file a transfer sends: the size command announces 32 bits.
constexpr qint64 kMaxTransferFileBytes = 0xFFFFFFFF;

// Reads the whole file a transfer is about to send, before its first command,
// so that a file that cannot be read leaves the device untouched (FileError).
// A file larger than kMaxTransferFileBytes is refused without being read: its
// size comes from the file system; the run logs "ERROR: File too large " and
// the error is FileTooLarge.
Result<QByteArray> loadTransferFile(ProcedureHost &host, const QString &path);

} // namespace korvex
