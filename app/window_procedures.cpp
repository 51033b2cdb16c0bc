// The procedures behind the window's buttons. Each one checks a Korvex device
// out, runs the core procedure over a unit session on the window's link, and
// shows the session's events: its log lines, the two progress bars, the
// blinking load buttons. What only the window does lives here: the device
// selection by product ID, the two-part "Download", "Save" into a file, and
// Read Status's deferred check-in.
#include <algorithm>
#include <climits>
#include <functional>
#include <utility>

#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>

#include "app/DevReader.h"
#include "device/hid_types.h"
#include "service/core/session_words.h"
#include "upgrade/firmware_names.h"
#include "upgrade/procedure_steps.h"
#include "upgrade/procedures.h"

using korvex::Error;
using korvex::ErrorCode;
using korvex::HidDevice;
using korvex::HidDeviceInfo;
using korvex::ImagePart;
using korvex::Result;
using korvex::Stage;

namespace {

constexpr uint16_t kRxBufSize = korvex::kKorvexInputReportBytes - 1; // data bytes of a report
constexpr qint64 kKindBytes = 2;            // the bytes that tell a file's kind
constexpr int kStatusCheckInDelayMs = 1000; // real time; the answer usually comes first

int clampToInt(qint64 v) { return int(std::clamp<qint64>(v, 0, INT_MAX)); }

QString notFoundLine()
{
    return QStringLiteral("ERROR: %1 ").arg(QStringLiteral("Not found device"));
}

Error fileMissing(const QString &file)
{
    Error e(ErrorCode::FileMissing, 0, QStringLiteral("no such file"));
    e.place.file = file;
    e.prefix(file);
    return e;
}

// A session's events as the window shows them.
class WindowEvents final : public korvex::SessionEvents {
public:
    explicit WindowEvents(TMainForm &form) : form_(form) {}

    void line(const korvex::SessionLine &line) override
    {
        form_.AddToHistory(korvex::sessionLineText(line));
    }
    void progress(Stage stage, int64_t done, int64_t total) override;
    void ackWaitStep(int step) override { form_.AckWaitStep(step); }
    void ackWaitEnded() override { form_.AckWaitEnded(); }

private:
    TMainForm &form_;
    int64_t shown_ = 0; // the bytes the bars have been moved by
};

void WindowEvents::progress(Stage stage, int64_t done, int64_t total)
{
    // A transfer or read-back starts: the main bar counts its bytes from 0.
    if (done == 0) {
        form_.SetProgressMax(ProgressBarId::Main, clampToInt(total));
        form_.SetProgressPosition(ProgressBarId::Main, 0);
        shown_ = 0;
        return;
    }
    const int delta = clampToInt(done - shown_);
    shown_ = done;
    form_.StepProgress(ProgressBarId::Main, delta);
    // An image part's chunks count on the flat bar too: over the whole Download.
    if (stage == Stage::Part1 || stage == Stage::Part2)
        form_.StepProgress(ProgressBarId::Flat, delta);
}

// A file "Download" recognises: it exists and starts as its kind does.
Result<bool> recognised(const QString &path, bool (*isKind)(const QByteArray &))
{
    if (!korvex::isRegularFile(path))
        return false;
    const Result<QByteArray> head = korvex::loadFileHead(path, kKindBytes);
    if (!head.ok())
        return head.error;
    return isKind(head.value);
}

HidDevice::DataHandler showReadOf(TMainForm &form)
{
    return [&form](HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size) {
        form.ShowRead(dev, reportId, data, size);
    };
}

korvex::SessionOptions windowOptions()
{
    korvex::SessionOptions options;
    // The window does not look at a chunk write's result: a lost chunk shows
    // as the time-out of its acknowledgement.
    options.uncheckedWrites = korvex::OnWriteError::Ignore;
    return options;
}

} // namespace

// One procedure on its checked-out device: the window busy, the report ID
// text "00", the device's reports handed to this run's session; at the end
// the device is checked in (unless released) and the window is idle again.
struct TMainForm::UnitRun {
    UnitRun(TMainForm &f, HidDevice *d)
        : form(f), dev(d), link(*d, f.clock_, f.pump_), events(f),
          session(link, f.clock_, events, windowOptions()), outerRun(std::exchange(f.run_, this)),
          outerSession(f.channel_.attach(session))
    {
        form.ButtonEnabled(false);
        form.SetReportIdText(QStringLiteral("00"));
    }
    ~UnitRun()
    {
        form.channel_.detach(outerSession);
        form.run_ = outerRun;
        if (dev != nullptr)
            form.HidCtl->CheckIn(dev);
        form.ButtonEnabled(true);
    }
    UnitRun(const UnitRun &) = delete;
    UnitRun &operator=(const UnitRun &) = delete;

    // The service procedures' waits end, Removed, once the device has gone.
    void endWhenUnplugged()
    {
        link.endOnUnplugged = [this] { session.abandon(ErrorCode::Removed); };
    }

    TMainForm &form;
    HidDevice *dev;
    WindowLink link;
    WindowEvents events;
    korvex::UnitSession session;
    UnitRun *outerRun;
    korvex::UnitSession *outerSession;
};

// Read Status leaves its device checked out until the answer has been shown
// (the check-in is queued from the data handler: it cannot run inside it) or
// 1 s has passed.
struct TMainForm::StatusCheckIn {
    explicit StatusCheckIn(korvex::HidController &controller) : ctl(controller)
    {
        timer.setSingleShot(true);
    }
    ~StatusCheckIn() { finish(); }
    StatusCheckIn(const StatusCheckIn &) = delete;
    StatusCheckIn &operator=(const StatusCheckIn &) = delete;

    // Checks the device in (once). Never called from inside the device's data
    // handler: the reader that runs it is joined by the check-in.
    void finish()
    {
        timer.stop();
        if (dev != nullptr)
            ctl.CheckIn(dev); // sets dev to nullptr
    }

    korvex::HidController &ctl;
    HidDevice *dev = nullptr;
    QTimer timer; // the 1 s limit; also the target of queued calls
};

// ====================================================================== reports

void TMainForm::ShowRead(HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size)
{
    (void)dev;
    QByteArray report(1, char(reportId));
    if (data != nullptr)
        report.append(reinterpret_cast<const char *>(data), qsizetype(size));
    if (DebugMode())
        AddToHistory(korvex::replyLineText(report));
    if (run_ != nullptr)
        run_->link.deliver(report);
}

// ====================================================================== selection

Result<HidDevice *> TMainForm::selectByProductId()
{
    Result<HidDevice *> dev;
    for (const uint16_t productId : {korvex::kKorvexProductIdA, korvex::kKorvexProductIdB}) {
        dev = SelectHidDevice(korvex::kKorvexVendorId, productId, kRxBufSize);
        // The device listed at that node has gone and another one holds the
        // node: the procedure ends here, no other device is tried.
        if (dev.ok() || dev.error.code() == ErrorCode::DeviceChanged)
            return dev;
    }
    return Error(ErrorCode::NoDevice, 0, QStringLiteral("no Korvex unit found"));
}

Result<HidDevice *> TMainForm::selectKorvexDevice()
{
    finishStatusCheckIn();
    lastUnit_.reset();
    Result<HidDevice *> dev;
    if (boundUnit_ == nullptr) {
        dev = selectByProductId();
    } else {
        // The bound unit under the name it had; after a re-enumeration it has
        // a new one, and the unit at its USB port is that unit.
        const HidDeviceInfo &unit = *boundUnit_;
        const std::function<bool(const HidDeviceInfo &)> matches[] = {
            [&unit](const HidDeviceInfo &d) { return korvex::sameHidDevice(unit, d); },
            [&unit](const HidDeviceInfo &d) {
                return !unit.usbPort.isEmpty() && d.usbPort == unit.usbPort;
            },
        };
        for (const auto &match : matches) {
            HidCtl->SetCheckOutFilter(match);
            dev = selectByProductId();
            HidCtl->SetCheckOutFilter({});
            if (dev.ok() || dev.error.code() == ErrorCode::DeviceChanged)
                break;
        }
    }
    if (dev.ok())
        lastUnit_ = dev.value->Info();
    return dev;
}

void TMainForm::finishStatusCheckIn()
{
    if (!statusCheckIn_)
        return;
    const std::shared_ptr<StatusCheckIn> pending = std::move(statusCheckIn_);
    pending->finish();
}

// ====================================================================== image parts

Result<QByteArray> TMainForm::transferFile(const QString &file)
{
    Result<QByteArray> content = korvex::loadTransferFile(file);
    if (!content.ok() && content.error.code() == ErrorCode::FileTooLarge)
        AddToHistory(QStringLiteral("ERROR: %1 ").arg(QStringLiteral("File too large")));
    return content;
}

Error TMainForm::programPart(const QString &file, ImagePart part)
{
    if (!korvex::isRegularFile(file))
        return fileMissing(file);
    const Result<HidDevice *> selected = selectKorvexDevice();
    if (!selected.ok()) {
        AddToHistory(notFoundLine());
        return selected.error;
    }
    selected.value->SetOnData(showReadOf(*this));
    UnitRun run(*this, selected.value);
    // The whole file is in memory before the first command: a file that has
    // gone or cannot be read by now leaves the device as it was.
    const Result<QByteArray> image = transferFile(file);
    if (!image.ok())
        return image.error;
    return korvex::programPart(run.session, image.value, part).error;
}

Error TMainForm::programPartOn(std::optional<HidDeviceInfo> unit, const QString &file,
                               ImagePart part)
{
    boundUnit_ = unit ? &*unit : nullptr;
    const auto unbind = qScopeGuard([this] { boundUnit_ = nullptr; });
    return programPart(file, part);
}

// The steps "Download" takes before it sends: both bars from 0, and each file
// recognised by its first two bytes enables its button and adds its size to
// both maxima. The size comes from the file system: recognising a file never
// reads it whole (the transfer does, once).
Error TMainForm::recogniseFiles(const korvex::FirmwareNames &names)
{
    for (ProgressBarId bar : {ProgressBarId::Main, ProgressBarId::Flat}) {
        SetProgressMax(bar, 0);
        SetProgressPosition(bar, 0);
    }
    const auto addToMaxima = [this](qint64 size) {
        for (ProgressBarId bar : {ProgressBarId::Main, ProgressBarId::Flat})
            SetProgressMax(bar, clampToInt(qint64(ProgressMax(bar)) + size));
    };
    SetFileName(names.imageName);
    const Result<bool> image = recognised(names.imageName, korvex::isMainFirmwareImage);
    if (!image.ok())
        return image.error;
    if (image.value) {
        SetProgramButtons(true, false);
        addToMaxima(QFileInfo(names.imageName).size());
    }
    SetFileName(names.bitstreamName);
    const Result<bool> bitstream = recognised(names.bitstreamName, korvex::isFpgaBitstream);
    if (!bitstream.ok())
        return bitstream.error;
    if (bitstream.value) {
        SetProgramButtons(false, true);
        addToMaxima(QFileInfo(names.bitstreamName).size());
    }
    return {};
}

Error TMainForm::download(const QString &chosenFile)
{
    if (chosenFile.isEmpty())
        return Error(ErrorCode::FileMissing, 0, QStringLiteral("no file chosen"));
    BeginDownload();
    const auto endFrame = qScopeGuard([this] { EndDownload(); });
    const korvex::FirmwareNames names = korvex::deriveFirmwareNames(chosenFile);
    if (Error e = recogniseFiles(names); !e.ok())
        return e;

    // The first part that fails decides the error.
    Error result(ErrorCode::FileMissing, 0, QStringLiteral("neither part's file exists"));
    const auto add = [&result](Error part) {
        if (result.ok() || result.code() == ErrorCode::FileMissing)
            result = std::move(part);
    };
    SetFileName(names.imageName);
    lastUnit_.reset();
    if (korvex::isRegularFile(names.imageName))
        add(programPart(names.imageName, ImagePart::Part1));
    SetFileName(names.bitstreamName);
    // Closing the window during part1 ends the download: part2 does not start.
    if (channel_.closing()) {
        if (result.ok())
            result = Error(ErrorCode::Interrupted, 0, QStringLiteral("part2 not started"));
        return result;
    }
    // Part1 found its device's node held by another device: nothing was sent,
    // and part2 is not sent to whichever device is there now.
    if (result.code() == ErrorCode::DeviceChanged || !korvex::isRegularFile(names.bitstreamName))
        return result;
    // Part2 goes to the unit that took part1, also when that unit has
    // re-enumerated since.
    add(programPartOn(lastUnit_, names.bitstreamName, ImagePart::Part2));
    return result;
}

// ====================================================================== service procedures

Error TMainForm::programFpga(const QString &file)
{
    const Result<HidDevice *> selected = selectKorvexDevice();
    if (!selected.ok())
        return selected.error;
    HidDevice *dev = selected.value;
    if (!korvex::isRegularFile(file)) {
        HidCtl->CheckIn(dev);
        return fileMissing(file);
    }
    dev->SetOnData(showReadOf(*this));
    UnitRun run(*this, dev);
    run.endWhenUnplugged();
    const Result<QByteArray> image = transferFile(file);
    if (!image.ok())
        return image.error;
    return korvex::configureFpga(run.session, image.value);
}

Error TMainForm::saveFlash(const QString &targetFile, const QString &handOverFile)
{
    if (targetFile.isEmpty())
        return Error(ErrorCode::FileMissing, 0, QStringLiteral("no file chosen to save to"));
    const Result<HidDevice *> selected = selectKorvexDevice();
    if (!selected.ok())
        return selected.error;
    HidDevice *dev = selected.value;
    dev->SetOnData(showReadOf(*this));
    // Runs only while edtFileName names an existing file, which it never reads.
    if (!korvex::isRegularFile(handOverFile)) {
        HidCtl->CheckIn(dev);
        return Error(ErrorCode::FileMissing, 0, QStringLiteral("no file chosen"));
    }
    UnitRun run(*this, dev);
    run.endWhenUnplugged();
    const Result<QByteArray> r = korvex::readBack(run.session, korvex::kFpgaImageRegion,
                                                  korvex::kSaveFlashBytes);
    // A read-back stopped between two requests saves what had arrived, as the
    // window always has; one that ended on a failed exchange saves nothing.
    const bool stoppedBetween = r.error.code() == ErrorCode::Interrupted
                                && r.error.place.command < 0;
    if (r.ok() || stoppedBetween) {
        if (Error e = korvex::writeWholeFile(targetFile, r.value); !e.ok())
            return e;
    }
    return r.error;
}

Error TMainForm::readStatus()
{
    const Result<HidDevice *> selected = selectKorvexDevice();
    if (!selected.ok()) {
        AddToHistory(notFoundLine());
        return selected.error;
    }
    HidDevice *dev = selected.value;
    // The handler stays with the device after the check-in: it holds nothing
    // that can go before the window does.
    auto pending = std::make_shared<StatusCheckIn>(*HidCtl);
    const std::weak_ptr<StatusCheckIn> weak = pending;
    dev->SetOnData(
        [this, weak](HidDevice &d, uint8_t reportId, const uint8_t *data, uint16_t size) {
            ShowRead(d, reportId, data, size);
            if (const auto p = weak.lock()) {
                // The timer is the context: the call is dropped if it goes first.
                StatusCheckIn *target = p.get();
                QMetaObject::invokeMethod(
                    &target->timer, [target] { target->finish(); }, Qt::QueuedConnection);
            }
        });
    {
        UnitRun run(*this, dev);
        // Not waited for: the answer is shown when it comes, while the device
        // stays checked out. A query that did not go out checks it in now.
        if (Error e = korvex::sendStatusQuery(run.session); !e.ok())
            return e;
        pending->dev = std::exchange(run.dev, nullptr);
    }
    statusCheckIn_ = pending;
    StatusCheckIn *checkIn = pending.get();
    QObject::connect(&checkIn->timer, &QTimer::timeout, &checkIn->timer,
                     [checkIn] { checkIn->finish(); });
    checkIn->timer.start(kStatusCheckInDelayMs);
    return {};
}

Error TMainForm::i2cRead()
{
    const Result<HidDevice *> selected = selectKorvexDevice();
    if (!selected.ok()) {
        ButtonEnabled(true);
        return selected.error;
    }
    UnitRun run(*this, selected.value);
    selected.value->SetOnData(showReadOf(*this));
    run.endWhenUnplugged();
    return korvex::i2cRead(run.session);
}
