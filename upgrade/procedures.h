// The device procedures behind the window's buttons. They run on the UI thread
// inside a click handler, wait through the command channel (which keeps the
// window responsive) and reach the window only through ProcedureHost.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "device/command_channel.h"
#include "device/hid_types.h"
#include "device/error.h"

namespace korvex {

class HidController;
class HidDevice;

enum class ProgressBarId { Main, Flat }; // ProgressBar1, FlatProgressBar1

// The two parts of an image upgrade: the controller image (part1) and the
// FPGA bitstream (part2).
enum class ImagePart { Part1, Part2 };
// "part1", "part2": how an error's place and context name the part.
QString imagePartName(ImagePart part);

class ProcedureHost : public ChannelHost {
public:
    // Checks out the first free Korvex device with this product ID whose input
    // report is rxBufSize + 1 bytes (the window's SelectHidDevice); none, with
    // why: NoDevice, or DeviceChanged when the listed unit's node holds
    // another unit now.
    virtual Result<HidDevice *> SelectHidDevice(uint16_t vendorId, uint16_t productId,
                                                uint16_t rxBufSize) = 0;
    virtual void ButtonEnabled(bool enabled) = 0;
    virtual void SetFileName(const QString &path) = 0;     // edtFileName
    virtual void SetReportIdText(const QString &text) = 0; // raw console's ReportID

    virtual void SetProgressMax(ProgressBarId bar, int max) = 0;
    virtual int ProgressMax(ProgressBarId bar) const = 0;
    virtual void SetProgressPosition(ProgressBarId bar, int pos) = 0; // clamped to 0..max
    virtual int ProgressPosition(ProgressBarId bar) const = 0;
    virtual void StepProgress(ProgressBarId bar, int delta) = 0; // clamped to max

    // "Download" frame: disable itself, hide both load buttons, clear the visible
    // log / re-enable and restore the load buttons (FlatButton2 shown).
    virtual void BeginDownload() = 0;
    virtual void EndDownload() = 0;
    // "Wr Main" / "Wr Flash" enabled states set by the file recognition.
    virtual void SetProgramButtons(bool mainEnabled, bool flashEnabled) = 0;

    // An image part starts its erase / has been upgraded. The window shows
    // nothing more than its log lines; the flasher reports them.
    virtual void PartStarted(ImagePart part) { (void)part; }
    virtual void PartDone(ImagePart part) { (void)part; }
};

// The image parts an upgrade wrote (in order) and the part whose erase went
// out and that was not written again (the unit then needs a new download of it).
struct UpgradedParts {
    std::vector<ImagePart> done;
    std::vector<ImagePart> erased;
};

// The part parameter (0x12 payload) of the FPGA image upgrade: the flash region
// part2 is written to. The flash read-back selects the same region, so that what
// an upgrade wrote can be read back and compared.
constexpr std::array<uint8_t, 4> kFpgaImageRegion{0x00, 0x20, 0x01, 0x00};
constexpr qint64 kSaveFlashBytes = 1 << 20; // what "Save" reads back: 1 MiB

class Procedures {
public:
    Procedures(HidController &ctl, CommandChannel &channel, ProcedureHost &host);

    // Each returns what went wrong (ok when nothing did), with the place and
    // context of the failure; the window's log lines are logged on the way.
    // file: the file sent (the window passes edtFileName's text).
    Result<UpgradedParts> ProgramMain(const QString &file);  // "Wr Main": image, part1
    Result<UpgradedParts> ProgramFlash(const QString &file); // "Wr Flash": bitstream, part2
    // One part from bytes already in memory (the station engine's pinned
    // images): part2 when fpga, else part1. Nothing is read from a file.
    Result<UpgradedParts> ProgramImage(const QByteArray &image, bool fpga);
    Result<UpgradedParts> Download(const QString &chosenFile); // "Download": both parts
    Error ProgramFpga(const QString &file);                    // "Wr FPGA": direct configuration
    // The same from bytes already in memory (the station's pinned bitstream).
    Error ProgramFpgaImage(const QByteArray &image);
    // "Save": 1 MiB read-back into targetFile; runs only while handOverFile
    // names an existing file (the window's edtFileName), which it never reads.
    Error SaveFlash(const QString &targetFile, const QString &handOverFile);
    // The flash read-back of the region with this part parameter: whole replies
    // until at least `bytes` bytes have arrived (the last reply is kept whole),
    // then it stops. "Save" is this with kFpgaImageRegion and 1 MiB. value
    // holds what arrived, also when the read-back failed or was stopped.
    Result<QByteArray> ReadBack(const std::array<uint8_t, 4> &region, qint64 bytes);
    // "Read Status": ok once the query is written; StatusAnswered() tells
    // later whether the answer has arrived.
    Error ReadStatus();
    Error I2cRead(); // "I2cRd"

    // Read Status leaves its device checked out until the answer has arrived
    // (checked in from the event loop right after) or 1 s has passed. True while
    // that check-in is still due.
    bool StatusCheckInPending() const;
    // Checks the Read Status device in now if that is still due. Every procedure
    // calls it before it selects a device, so that it finds the device again.
    void FinishStatusCheckIn();
    // The answer to the last Read Status has arrived.
    bool StatusAnswered() const;

private:
    // 0x00F8 first, then 0x00F9; a listed device whose node holds another
    // device now ends the selection (no other product ID is tried). While
    // boundUnit_ is set, only that unit is taken: under its own name, else,
    // after a re-enumeration, the unit at its USB port.
    Result<HidDevice *> selectKorvexDevice();
    Result<HidDevice *> selectByProductId();
    std::optional<HidDeviceInfo> lastUnit_;    // the unit selectKorvexDevice() handed out
    const HidDeviceInfo *boundUnit_ = nullptr; // Download's part2: the unit of part1
    Result<UpgradedParts> programPart(const QString &file, bool fpga);
    // programPart with the selection bound to unit (a copy: the selection
    // replaces lastUnit_); none: the first free device, as always.
    Result<UpgradedParts> programPartOn(std::optional<HidDeviceInfo> unit, const QString &file,
                                        bool fpga);
    Error sendFpgaConfiguration(HidDevice &d, const QByteArray &image);
    // A stop between two requests ends it with Interrupted and what had arrived.
    Result<QByteArray> readBack(HidDevice &dev, const std::array<uint8_t, 4> &region, qint64 bytes);

    struct StatusCheckIn; // upgrade/service_procedures.cpp
    std::shared_ptr<StatusCheckIn> statusCheckIn_;
    std::shared_ptr<std::atomic<bool>> statusAnswered_ = std::make_shared<std::atomic<bool>>(false);

    HidController &ctl_;
    CommandChannel &ch_;
    ProcedureHost &host_;
};

} // namespace korvex
