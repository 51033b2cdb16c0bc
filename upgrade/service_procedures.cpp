// The service procedures behind the hidden buttons: direct FPGA configuration
// ("Wr FPGA"), the 1 MiB flash read-back ("Save"), the status query ("Read
// Status") and the I2C query ("I2cRd").
//
// Every acknowledgement wait here is bounded (WaitAckBounded): a minute without
// a reply logs "ERROR: Timeout ", a removed device or a closing window ends the
// wait at once, and the procedure then runs its final step.
#include "upgrade/procedure_steps.h"
#include "upgrade/procedures.h"

#include <algorithm>
#include <array>
#include <climits>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSaveFile>
#include <QTimer>

#include "device/command_channel.h"
#include "device/command_packet.h"
#include "device/hid_controller.h"

namespace korvex {

namespace {

constexpr int32_t kOpenWaitStepMs = 50; // after the first command of a procedure
constexpr int32_t kWaitStepMs = 1;      // after every other command
constexpr size_t kChunkBytes = 512;
constexpr uint16_t kReadBackRequestBytes = 120;
constexpr size_t kReplyHeaderBytes = 4; // two bytes not examined, count high, low
constexpr size_t kReplyMaxDataBytes = kInputDataSize - kReplyHeaderBytes; // 124
// Replies in a row that bring no data (a count of 0, or more than a reply
// carries) after which a read-back ends: a device that answers but sends
// nothing would otherwise be asked for ever.
constexpr int kMaxRepliesWithoutData = 64;
constexpr int kStatusCheckInDelayMs = 1000; // real time; the answer usually comes first
constexpr uint8_t kI2cPasses = 11;
constexpr uint8_t kI2cAddress = 0x79;
constexpr size_t kDumpLastByte = kPacketSize - 1; // the I2C dump shows bytes 1..516

// The fixed command values of the direct FPGA configuration.
constexpr std::array<uint8_t, 4> kFpgaParamA{0x71, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 4> kFpgaParamB{0x4A, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 4> kFpgaConfigValue{0x41, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 4> kFpgaParamEnd{0x4F, 0x00, 0x00, 0x00};

// "W 00  " (report ID) followed by "XX " for each of bytes 1..lastIndex.
QString packetDump(const CommandPacket &packet, size_t lastIndex)
{
    static const char kHex[] = "0123456789ABCDEF";
    lastIndex = std::min(lastIndex, kPacketSize - 1);
    QString line;
    line.reserve(int(6 + 3 * lastIndex));
    const uint8_t id = packet.bytes[0];
    line += QLatin1String("W ");
    line += QLatin1Char(kHex[id >> 4]);
    line += QLatin1Char(kHex[id & 0x0F]);
    line += QLatin1String("  ");
    for (size_t i = 1; i <= lastIndex; ++i) {
        const uint8_t b = packet.bytes[i];
        line += QLatin1Char(kHex[b >> 4]);
        line += QLatin1Char(kHex[b & 0x0F]);
        line += QLatin1Char(' ');
    }
    return line;
}

template <size_t N>
CommandPacket command(uint8_t seq, uint8_t code, const std::array<uint8_t, N> &payload)
{
    return buildCommand(seq, code, uint16_t(N), payload.data(), N);
}

// Writes the whole read-back in one piece. The data go to a temporary file that
// replaces the target only once everything is on disk, so a failed write never
// leaves a truncated file behind (nor changes an existing one). In a folder the
// user may not create files in, a target file the user may write is written in
// place instead: not atomic, but saved.
Error writeWholeFile(const QString &path, const QByteArray &data)
{
    const auto failed = [&path](const QString &reason) {
        Error e(ErrorCode::FileWriteError, 0, reason);
        e.place.file = path;
        return e.prefix(QStringLiteral("failed to write %1").arg(path));
    };
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        return failed(file.errorString());
    if (file.write(data) != data.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return failed(reason);
    }
    if (!file.commit())
        return failed(file.errorString());
    return {};
}

// The first commands of a procedure: the first waits in longer steps, and a
// failed write of either ends the exchange without a log line.
Error openAndSelect(CommandChannel &ch, HidDevice &d, const CommandPacket &first,
                    uint8_t secondCode, const QByteArray &secondPayload)
{
    Error e = ch.transact(d, first, ReplyWait::bounded(kOpenWaitStepMs), OnWriteError::End).error;
    if (!e.ok())
        return e;
    const auto *payload = reinterpret_cast<const uint8_t *>(secondPayload.constData());
    const auto len = uint16_t(secondPayload.size());
    return ch
        .transact(d, buildCommand(ch.seqNo(), secondCode, len, payload, size_t(len)),
                  ReplyWait::bounded(kWaitStepMs), OnWriteError::End)
        .error;
}

// A read-back reply's data: the count in bytes 2-3 (after the report ID) says
// how many follow from byte 4. The HID layer hands out whole 128-byte reports,
// so a reply never carries more than 124 data bytes: a larger count (or a
// reply shorter than its count) is not believed, and nothing of it is taken.
QByteArray replyData(const QByteArray &reply, size_t &claimed)
{
    if (reply.size() < qsizetype(kReplyHeaderBytes)) {
        claimed = 0;
        return {};
    }
    claimed = size_t(uint8_t(reply[2])) << 8 | uint8_t(reply[3]);
    const size_t count = claimed <= kReplyMaxDataBytes ? claimed : 0;
    if (qsizetype(kReplyHeaderBytes) + qsizetype(count) > reply.size())
        return {};
    return reply.mid(qsizetype(kReplyHeaderBytes), qsizetype(count));
}

} // namespace

// ---------------------------------------------------------------------------
// Read Status's deferred check-in.

struct Procedures::StatusCheckIn {
    StatusCheckIn(HidController &controller, HidDevice *device) : ctl(controller), dev(device)
    {
        timer.setSingleShot(true);
    }
    ~StatusCheckIn() { finish(); }

    // Checks the device in (once). Never called from inside the device's data
    // handler: the reader that runs it is joined by the check-in.
    void finish()
    {
        timer.stop();
        if (dev)
            ctl.CheckIn(dev); // sets dev to nullptr
    }

    HidController &ctl;
    HidDevice *dev;
    QTimer timer; // the 1 s limit; also the target of queued calls
};

bool Procedures::StatusCheckInPending() const { return statusCheckIn_ && statusCheckIn_->dev; }

void Procedures::FinishStatusCheckIn()
{
    if (!statusCheckIn_)
        return;
    std::shared_ptr<StatusCheckIn> pending = std::move(statusCheckIn_);
    pending->finish();
}

// ---------------------------------------------------------------------------
// "Wr FPGA"

Error Procedures::ProgramFpga(const QString &fileName)
{
    Result<HidDevice *> selected = selectKorvexDevice(); // a pending Read Status device first
    if (!selected.ok())
        return selected.error;
    HidDevice *dev = selected.value;
    if (!isRegularFile(fileName)) {
        ctl_.CheckIn(dev);
        Error e(ErrorCode::FileMissing, 0, QStringLiteral("no such file"));
        e.place.file = fileName;
        return e.prefix(fileName);
    }
    dev->SetOnData(ch_.showReadHandler());
    ProcedureFinalStep finalStep(ctl_, host_, dev);

    beginProcedureRun(ch_, host_, /*clearStop=*/true);

    // The whole file is in memory before the first command: a file that has
    // gone or cannot be read by now leaves the device as it was.
    const Result<QByteArray> image = loadTransferFile(host_, fileName);
    if (!image.ok())
        return image.error;
    return sendFpgaConfiguration(*dev, image.value);
}

Error Procedures::ProgramFpgaImage(const QByteArray &image)
{
    if (Error e = imageBytesProblem(image); !e.ok())
        return e;
    Result<HidDevice *> selected = selectKorvexDevice();
    if (!selected.ok())
        return selected.error;
    HidDevice *dev = selected.value;
    dev->SetOnData(ch_.showReadHandler());
    ProcedureFinalStep finalStep(ctl_, host_, dev);
    beginProcedureRun(ch_, host_, /*clearStop=*/true);
    return sendFpgaConfiguration(*dev, image);
}

Error Procedures::sendFpgaConfiguration(HidDevice &d, const QByteArray &image)
{
    const ReplyWait next = ReplyWait::bounded(kWaitStepMs);
    // The first two writes must succeed; the device is not reachable otherwise.
    Error e = openAndSelect(ch_, d, buildCommand(ch_.seqNo(), cmd::kFpgaOpen, 0), cmd::kStatus, {});
    // A failed write from here on shows as a missing acknowledgement.
    auto send = [&](const CommandPacket &packet) {
        if (e.ok())
            e = ch_.transact(d, packet, next, OnWriteError::Ignore).error;
    };
    for (const auto &param : {kFpgaParamA, kFpgaParamB})
        send(command(ch_.seqNo(), cmd::kFpgaParam, param));
    send(buildCommand(ch_.seqNo(), cmd::kFpgaStep, 0));
    send(command(ch_.seqNo(), cmd::kFpgaData, kFpgaConfigValue));
    if (!e.ok())
        return e;

    host_.SetProgressMax(ProgressBarId::Main, int(std::min<qsizetype>(image.size(), INT_MAX)));
    host_.SetProgressPosition(ProgressBarId::Main, 0);
    const Result<qsizetype> sent = ch_.sendChunks(d, cmd::kFpgaData, image, next, [this](int n) {
        host_.StepProgress(ProgressBarId::Main, n);
    });
    if (!sent.ok())
        return sent.error;

    // Sent after a stop too: the device leaves configuration mode cleanly.
    send(buildCommand(ch_.seqNo(), cmd::kFpgaDataEnd, 0));
    send(command(ch_.seqNo(), cmd::kFpgaParam, kFpgaParamEnd));
    if (e.ok() && sent.value < image.size()) {
        e = Error(ErrorCode::Interrupted, 0,
                  QStringLiteral("stopped after %1 of %2 bytes").arg(sent.value).arg(image.size()));
        e.place.offset = sent.value;
    }
    return e;
}

// ---------------------------------------------------------------------------
// "Save"

Error Procedures::SaveFlash(const QString &targetFile, const QString &handOverFile)
{
    if (targetFile.isEmpty())
        return Error(ErrorCode::FileMissing, 0, QStringLiteral("no file chosen to save to"));
    Result<HidDevice *> selected = selectKorvexDevice(); // a pending Read Status device first
    if (!selected.ok())
        return selected.error;
    HidDevice *dev = selected.value;

    dev->SetOnData(ch_.showReadHandler());
    if (!isRegularFile(handOverFile)) {
        ctl_.CheckIn(dev);
        return Error(ErrorCode::FileMissing, 0, QStringLiteral("no file chosen"));
    }

    ProcedureFinalStep finalStep(ctl_, host_, dev);
    const Result<QByteArray> r = readBack(*dev, kFpgaImageRegion, kSaveFlashBytes);
    // A read-back stopped between two requests saves what had arrived, as the
    // window always has; one that ended on a failed exchange saves nothing.
    const bool stoppedBetween = r.error.code() == ErrorCode::Interrupted
                                && r.error.place.command < 0;
    if (r.ok() || stoppedBetween) {
        if (Error e = writeWholeFile(targetFile, r.value); !e.ok())
            return e;
    }
    return r.error;
}

Result<QByteArray> Procedures::ReadBack(const std::array<uint8_t, 4> &region, qint64 bytes)
{
    Result<HidDevice *> selected = selectKorvexDevice(); // a pending Read Status device first
    if (!selected.ok())
        return selected.error;
    HidDevice *dev = selected.value;
    dev->SetOnData(ch_.showReadHandler());
    ProcedureFinalStep finalStep(ctl_, host_, dev);
    return readBack(*dev, region, bytes);
}

// Open, the region's part parameter, then 0x14 requests until `bytes` have
// arrived or a stop is asked for.
Result<QByteArray> Procedures::readBack(HidDevice &d, const std::array<uint8_t, 4> &region,
                                        qint64 bytes)
{
    beginProcedureRun(ch_, host_, /*clearStop=*/true);
    const QByteArray regionBytes(reinterpret_cast<const char *>(region.data()),
                                 qsizetype(region.size()));
    if (Error e = openAndSelect(ch_, d, buildCommand(ch_.seqNo(), cmd::kOpen, 0), cmd::kPartParam,
                                regionBytes);
        !e.ok())
        return e;

    const int total = int(std::clamp<qint64>(bytes, 0, INT_MAX));
    host_.SetProgressMax(ProgressBarId::Main, total);
    host_.SetProgressPosition(ProgressBarId::Main, 0);
    QByteArray received;
    received.reserve(total + int(kReplyMaxDataBytes));

    // The last reply is kept whole, also where it goes past the size asked for.
    int repliesWithoutData = 0;
    while (!ch_.stopRequested() && received.size() < bytes) {
        const auto where = [&received](Error e) {
            e.place.offset = received.size();
            return e.prefix(QStringLiteral("read-back at offset %1").arg(received.size()));
        };
        // The length field states the bytes requested; no payload follows.
        const Result<QByteArray> reply = ch_.transact(
            d, buildCommand(ch_.seqNo(), cmd::kReadBack, kReadBackRequestBytes),
            ReplyWait::bounded(kWaitStepMs), OnWriteError::Ignore);
        if (!reply.ok())
            return {received, where(reply.error)};
        size_t claimed = 0;
        const QByteArray data = replyData(reply.value, claimed);
        repliesWithoutData = data.isEmpty() ? repliesWithoutData + 1 : 0;
        if (repliesWithoutData >= kMaxRepliesWithoutData) {
            Error stalled(ErrorCode::ReadBackStalled, 0,
                          QStringLiteral("%1 replies in a row without data, the last one "
                                         "claiming %2 bytes")
                              .arg(kMaxRepliesWithoutData)
                              .arg(claimed));
            stalled.place.command = cmd::kReadBack;
            return {received, where(stalled)};
        }
        received.append(data);
        host_.StepProgress(ProgressBarId::Main, int(data.size()));
    }
    if (received.size() < bytes) {
        Error e(ErrorCode::Interrupted, 0,
                QStringLiteral("stopped after %1 of %2 bytes").arg(received.size()).arg(bytes));
        e.place.offset = received.size();
        return {received, e};
    }
    return received;
}
// ---------------------------------------------------------------------------
// "Read Status"

bool Procedures::StatusAnswered() const { return *statusAnswered_; }

Error Procedures::ReadStatus()
{
    // A fresh flag: an answer to an earlier query that comes late sets the old one.
    statusAnswered_ = std::make_shared<std::atomic<bool>>(false);
    Result<HidDevice *> selected = selectKorvexDevice(); // a pending Read Status device first
    if (!selected.ok()) {
        host_.AddErrorToHistory(
            QStringLiteral("ERROR: %1 ").arg(QStringLiteral("Not found device")));
        return selected.error;
    }
    HidDevice *dev = selected.value;

    // The device stays checked out until its answer has been shown (the check-in
    // is queued from the data handler: it cannot run inside it) or 1 s has passed.
    // The handler stays with the device after the check-in: it holds nothing
    // that can go before the channel does.
    auto pending = std::make_shared<StatusCheckIn>(ctl_, dev);
    StatusCheckIn *checkIn = pending.get();
    statusCheckIn_ = pending;
    std::weak_ptr<StatusCheckIn> weak = pending;
    dev->SetOnData([&ch = ch_, answered = statusAnswered_,
                    weak](HidDevice &d, uint8_t reportId, const uint8_t *data, uint16_t size) {
        ch.ShowRead(d, reportId, data, size);
        *answered = true;
        if (const auto p = weak.lock()) {
            // The timer is the context: the call is dropped if it goes first.
            StatusCheckIn *target = p.get();
            QMetaObject::invokeMethod(
                &target->timer, [target] { target->finish(); }, Qt::QueuedConnection);
        }
    });
    host_.ButtonEnabled(false);
    ch_.beginRun();
    host_.SetReportIdText(QStringLiteral("00"));

    // Not waited for: the answer is shown when it comes, while the device
    // stays checked out (never more than the packet is written).
    const CommandPacket packet = buildCommand(ch_.seqNo(), cmd::kStatus, 0);
    Error e = ch_.transact(*dev, packet, ReplyWait::none()).error;
    if (e.ok()) {
        const size_t shown = std::min<size_t>(dev->Caps().OutputReportByteLength, kPacketSize);
        host_.AddToHistory(packetDump(packet, shown > 0 ? shown - 1 : 0));
    }
    host_.ButtonEnabled(true);

    if (!e.ok()) {
        ch_.AdvanceSeqNo();    // the sequence moves on whether or not the query went out
        FinishStatusCheckIn(); // no answer will come
        return e;
    }
    QObject::connect(&checkIn->timer, &QTimer::timeout, &checkIn->timer,
                     [checkIn] { checkIn->finish(); });
    checkIn->timer.start(kStatusCheckInDelayMs);
    return {};
}

// ---------------------------------------------------------------------------
// "I2cRd"

Error Procedures::I2cRead()
{
    Result<HidDevice *> selected = selectKorvexDevice(); // a pending Read Status device first
    host_.ButtonEnabled(false);
    if (!selected.ok()) {
        host_.ButtonEnabled(true);
        return selected.error;
    }
    HidDevice *dev = selected.value;
    ProcedureFinalStep finalStep(ctl_, host_, dev);
    dev->SetOnData(ch_.showReadHandler());
    ch_.beginRun();
    host_.SetReportIdText(QStringLiteral("00"));

    for (uint8_t index = 0; index < kI2cPasses; ++index) {
        const std::array<uint8_t, 2> payload{kI2cAddress, index};
        const CommandPacket packet = command(ch_.seqNo(), cmd::kI2cRead, payload);
        host_.AddToHistory(packetDump(packet, kDumpLastByte));
        const Result<QByteArray> reply = ch_.transact(*dev, packet, ReplyWait::bounded(kWaitStepMs),
                                                      OnWriteError::End);
        if (!reply.ok())
            return Error(reply.error)
                .prefix(QStringLiteral("I2C pass %1 of %2").arg(index + 1).arg(kI2cPasses));
    }
    return {};
}

} // namespace korvex
