// One unit's run of korvex-flash's jobs on the station engine (UnitRun: the
// procedures over the unit's own session), against the model-backed fake
// device on a link on the fake clock, and its result as korvex-flash words it.
// The fake clock shows the pace (a 60 s wait takes no real time); the fast
// mode's stale-reply rule runs on the real clock and event loop, where a
// reply can wait in the queue while the previous one is handed over.
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <QJsonDocument>
#include <QJsonObject>

#include "device/command_packet.h"
#include "device/event_pump.h"
#include "flash/output_file.h"
#include "flash/reporter.h"
#include "flash/station_sink.h"
#include "service/core/exit_status.h"
#include "flash/result_words.h"
#include "station/station_engine.h"
#include "station/unit_run.h"
#include "service/core/session_words.h"
#include "sim/fake_korvex_device.h"
#include "support/fake_time.h"
#include "support/session_recorder.h"
#include "support/session_rig.h"
#include "upgrade/procedures.h"
#include "support/json_schema_check.h"

using namespace korvex;
using namespace korvex::flash;
using station::Job;
using station::Part;
using station::StationRequest;
using station::UnitResult;
using station::UnitRun;
using station::UnitRunEvents;

namespace {

QByteArray pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 13 + i / 509 + seed) & 0xFF);
    return data;
}

QByteArray mainImage(int size) { return QByteArray("CY") + pattern(size - 2, 1); }
QByteArray bitstream(int size) { return QByteArray("\xFF\x00", 2) + pattern(size - 2, 2); }

std::vector<uint8_t> bytesOf(const QByteArray &a)
{
    return std::vector<uint8_t>(a.begin(), a.end());
}

QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A station request as korvex-flash makes it: the files pinned in sending order.
StationRequest requestOf(Job job, const std::vector<std::pair<Part, QString>> &files,
                         bool fast = false)
{
    StationRequest request;
    request.job = job;
    for (const auto &[part, path] : files) {
        station::PinnedPart p;
        p.part = part;
        p.path = path;
        p.bytes = contentOf(path);
        request.images.parts.push_back(p);
    }
    request.pace = fast ? station::Pace::Device : station::Pace::Paced;
    request.readBytes = kReadFlashMaxBytes;
    return request;
}

// What a run logged and reported, in order: its lines worded as every front
// end words them, a reply as its "R ..." line.
struct Recorded final : UnitRunEvents {
    QStringList lines;
    QStringList partsDone;
    std::function<void()> onVerifyStarted;
    std::function<void(const station::VerifyResult &)> onVerified;

    void line(const SessionLine &l) override { lines << sessionLineText(l); }
    void reply(const QByteArray &report) override { lines << replyLineText(report); }
    void partDone(Part p) override { partsDone << partName(p); }
    void verifyStarted() override
    {
        if (onVerifyStarted)
            onVerifyStarted();
    }
    void verified(const station::VerifyResult &v) override
    {
        if (onVerified)
            onVerified(v);
    }
};

// The flasher's side on the fake clock: one model-backed device.
struct FlashRig {
    FakeClock clock{1000};
    FakeHidBackend backend{&clock};
    FakeKorvexDevice device{backend};
    Recorded rec;
    // Called in every wait of a run's link, after the clock moved: a test acts
    // "in the middle" of a wait.
    std::function<void()> onStep;
    // Called before every write of a run's link with the writes before it.
    std::function<void(int writesBefore)> onWrite;

    HidDeviceInfo plugged()
    {
        const QString path = device.plug();
        for (const HidDeviceInfo &d : backend.enumerate()) {
            if (d.path == path)
                return d;
        }
        return {};
    }
    std::unique_ptr<UnitRun> makeRun(const StationRequest &request)
    {
        return makeRun(request, rec);
    }
    // A run on the plugged unit, through a link on the fake clock.
    std::unique_ptr<UnitRun> makeRun(const StationRequest &request, UnitRunEvents &events)
    {
        info = plugged();
        Result<std::unique_ptr<FakeClockLink>> link = FakeClockLink::open(backend, clock, info);
        if (!link.ok())
            qFatal("the fake unit cannot be opened: %s", qPrintable(link.error.message()));
        link.value->onStep = [this] {
            if (onStep)
                onStep();
        };
        link.value->onWrite = [this](int writesBefore) {
            if (onWrite)
                onWrite(writesBefore);
        };
        return std::make_unique<UnitRun>(std::move(link.value), request, events, clock);
    }
    // The result as korvex-flash words it.
    ToldResult worded(const UnitResult &u, int timeoutS = kDefaultTimeoutS,
                      const station::VerifyResult *v = nullptr) const
    {
        return {QStringLiteral("DEV"), u, reasonOf(station::unitRefOf(info, {}), u, timeoutS, v)};
    }
    // read-flash: the read-back made OUT, and the result as told (a file's
    // error when OUT could not be written).
    ToldResult kept(UnitResult u, const QString &path, bool force, qint64 size) const
    {
        u.error = keepReadBack(path, force, u.readBack, size);
        return worded(u);
    }
    HidDeviceInfo info;
};

struct CommandKey {
    uint8_t seq, code;
    std::vector<uint8_t> payload;
    bool operator==(const CommandKey &o) const
    {
        return seq == o.seq && code == o.code && payload == o.payload;
    }
};

std::vector<CommandKey> commandsOf(const KorvexDeviceModel &m)
{
    std::vector<CommandKey> out;
    for (const RecordedCommand &c : m.commands())
        out.push_back({c.seq, c.code, c.payload});
    return out;
}

// A run's events as korvex-flash's Reporter tells them for one device.
class ReporterEvents final : public UnitRunEvents {
public:
    ReporterEvents(Reporter &reporter, QString key) : reporter_(reporter), key_(std::move(key)) {}
    void line(const SessionLine &l) override
    {
        reporter_.log(key_, sessionLineText(l), l.isError());
    }
    void progress(Part p, int64_t bytes, int64_t total) override
    {
        reporter_.progress(key_, partName(p), bytes, total);
    }
    void partDone(Part p) override { reporter_.partDone(key_, partName(p)); }

private:
    Reporter &reporter_;
    const QString key_;
};

// The window's Download of these parts on a unit of its own: the procedures
// over a session with the window's options (paced waits, the chunk write whose
// result it ignores); its commands, fake time and lines.
struct WindowDownload {
    std::vector<CommandKey> commands;
    uint32_t ms = 0;
    QStringList lines;
};

WindowDownload windowDownload(const QByteArray &img, const QByteArray &bit)
{
    SessionOptions options;
    options.uncheckedWrites = OnWriteError::Ignore;
    SessionRig rig(options);
    FakeKorvexDevice &device = rig.open();
    const uint32_t start = rig.clock.tickMs();
    if (!img.isEmpty() && !programPart(*rig.session, img, ImagePart::Part1).ok())
        qFatal("the window's part1 failed");
    if (!bit.isEmpty() && !programPart(*rig.session, bit, ImagePart::Part2).ok())
        qFatal("the window's part2 failed");
    return {commandsOf(device.model()), rig.clock.tickMs() - start, rig.events.lines};
}

int countCode(const KorvexDeviceModel &m, uint8_t code)
{
    int n = 0;
    for (const RecordedCommand &c : m.commands())
        n += c.code == code;
    return n;
}

} // namespace

class TstFlashRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void downloadMatchesTheWindow_data();
    void downloadMatchesTheWindow();
    void fastStaleReplyDoesNotAcknowledge();
    void paceOfEachCommand_data();
    void paceOfEachCommand();
    void removalEndsTheRunAtOnce_data();
    void removalEndsTheRunAtOnce();
    void removalEndsAServiceRunAsRemoved();
    void writeErrorOfAGoneNodeIsARemoval_data();
    void writeErrorOfAGoneNodeIsARemoval();
    void stopBeforeTheLastChunk();
    void readFlashWholeOrNothing_data();
    void readFlashWholeOrNothing();
    void aStalledReadBackFails_data();
    void aStalledReadBackFails();
    void verifyReadsBackAndCompares_data();
    void verifyReadsBackAndCompares();
    void readFlashSizeStopsTheReadBack();
    void statusPrintsTheReply();
    void timeoutLimitsTheLongWaits();
    void everyJsonLineParses();

private:
    QString writeFile(const QString &name, const QByteArray &content);
    QTemporaryDir dir_;
};

void TstFlashRun::initTestCase() { QVERIFY(dir_.isValid()); }

QString TstFlashRun::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = dir_.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void TstFlashRun::downloadMatchesTheWindow_data()
{
    QTest::addColumn<int>("imageBytes");
    QTest::addColumn<int>("bitstreamBytes");
    QTest::newRow("both parts") << 3000 << 5121;
    QTest::newRow("bitstream only") << 0 << 1024;
    QTest::newRow("image only, one byte past a chunk") << 513 << 0;
}

// Same commands, payloads and order as the window's Download, byte-exact
// images, and the default pace is the window's: the same fake time.
void TstFlashRun::downloadMatchesTheWindow()
{
    QFETCH(int, imageBytes);
    QFETCH(int, bitstreamBytes);
    const QString base = QStringLiteral("fw%1_%2").arg(imageBytes).arg(bitstreamBytes);
    QFile::remove(dir_.filePath(base + ".img"));
    QFile::remove(dir_.filePath(base + ".bit"));
    const QByteArray img = imageBytes > 0 ? mainImage(imageBytes) : QByteArray();
    const QByteArray bit = bitstreamBytes > 0 ? bitstream(bitstreamBytes) : QByteArray();
    if (!img.isEmpty())
        writeFile(base + ".img", img);
    if (!bit.isEmpty())
        writeFile(base + ".bit", bit);
    const WindowDownload window = windowDownload(img, bit);

    FlashRig rig;
    std::vector<std::pair<Part, QString>> files;
    QStringList parts;
    if (!img.isEmpty()) {
        parts << "part1";
        files.emplace_back(Part::Part1, dir_.filePath(base + ".img"));
    }
    if (!bit.isEmpty()) {
        parts << "part2";
        files.emplace_back(Part::Part2, dir_.filePath(base + ".bit"));
    }
    auto run = rig.makeRun(requestOf(Job::Program, files));
    const uint32_t start = rig.clock.tickMs();
    const ToldResult r = rig.worded(run->run());
    const uint32_t flashMs = rig.clock.tickMs() - start;

    QCOMPARE(resultName(r.result), QStringLiteral("ok"));
    QVERIFY(commandsOf(rig.device.model()) == window.commands);
    QVERIFY(rig.device.model().flash(FlashPart::Part1) == bytesOf(img));
    QVERIFY(rig.device.model().flash(FlashPart::Part2) == bytesOf(bit));
    QCOMPARE(flashMs, window.ms);
    QCOMPARE(rig.rec.lines, window.lines);
    QCOMPARE(rig.rec.partsDone, parts);
}

// Two replies to one command arrive together; the next command gets none. The
// window takes the second reply for the next command's acknowledgement; the
// fast mode must not: the second reply arrived before that command was
// written, and the run takes pending replies before each write. The same
// every time: 100 runs in a row.
void TstFlashRun::fastStaleReplyDoesNotAcknowledge()
{
    const QString file = writeFile("stale.bit", bitstream(4 * 512));
    for (int round = 0; round < 100; ++round) {
        FlashRig rig;
        rig.device.model().faults().doubleReplyTo = {3}; // the first chunk: answered twice at once
        rig.device.model().faults().dropReplyTo = {4};   // the second chunk: never answered
        StationRequest request = requestOf(Job::Program, {{Part::Part2, file}}, true);
        request.timeoutS = 1;
        const UnitResult u = rig.makeRun(request)->run();
        const ToldResult r = rig.worded(u, 1);

        QCOMPARE(resultName(r.result), QStringLiteral("failed"));
        QCOMPARE(u.error.code(), station::Code::Timeout);
        QVERIFY2(rig.rec.lines.contains("ERROR: Timeout "), qPrintable(rig.rec.lines.join('|')));
        QCOMPARE(rig.device.model().commandsTaken(),
                 size_t(5)); // nothing after the unanswered chunk
    }
}

void TstFlashRun::paceOfEachCommand_data()
{
    QTest::addColumn<bool>("fast");
    QTest::addColumn<uint32_t>("msPerCommand");
    QTest::newRow("default: the end of the 50 ms step") << false << kPumpStepMs;
    QTest::newRow("fast: the moment the reply arrives") << true << 7u;
}

// A device that answers 7 ms after each command: the window's pace notices
// every acknowledgement at the end of its 50 ms step, the fast mode when the
// reply arrives.
void TstFlashRun::paceOfEachCommand()
{
    QFETCH(bool, fast);
    QFETCH(uint32_t, msPerCommand);
    const QByteArray image = bitstream(16 * 512);
    const QString file = writeFile("pace.bit", image);
    FlashRig rig;
    rig.device.model().faults().replyDelayMs = 7;
    auto run = rig.makeRun(requestOf(Job::Program, {{Part::Part2, file}}, fast));
    const uint32_t start = rig.clock.tickMs();
    QCOMPARE(resultName(rig.worded(run->run()).result), QStringLiteral("ok"));
    const uint32_t commands = 3 + 16 + 3;
    QCOMPARE(rig.device.model().commandsTaken(), size_t(commands));
    QCOMPARE(rig.clock.tickMs() - start, commands * msPerCommand);
    QVERIFY(rig.device.model().flash(FlashPart::Part2) == bytesOf(image));
}

void TstFlashRun::removalEndsTheRunAtOnce_data()
{
    QTest::addColumn<bool>("announced"); // the coordinator tells the run (else its reader fails)
    QTest::addColumn<bool>("fast");
    QTest::newRow("reader notices, default pace") << false << false;
    QTest::newRow("reader notices, fast") << false << true;
    QTest::newRow("announced, default pace") << true << false;
}

void TstFlashRun::removalEndsTheRunAtOnce()
{
    QFETCH(bool, announced);
    QFETCH(bool, fast);
    const QString file = writeFile("gone.img", mainImage(20 * 512));
    FlashRig rig;
    const StationRequest request = requestOf(Job::Program, {{Part::Part1, file}}, fast);
    std::unique_ptr<UnitRun> run;
    uint32_t goneAt = 0;
    if (announced) {
        // The reply to the 7th command is in; then the device goes.
        rig.onStep = [&]() {
            if (goneAt == 0 && rig.device.model().commandsTaken() == 7) {
                goneAt = rig.clock.tickMs();
                rig.device.unplug();
                run->deviceGone();
            }
        };
    } else {
        // The device goes inside the write of the 7th command.
        rig.device.model().faults().unplugAfterCommands = 7;
        rig.onWrite = [&](int writesBefore) {
            if (writesBefore == 6)
                goneAt = rig.clock.tickMs();
        };
    }
    run = rig.makeRun(request);
    const ToldResult r = rig.worded(run->run());
    QVERIFY(goneAt != 0);
    QVERIFY2(rig.clock.tickMs() - goneAt <= 2 * kPumpStepMs,
             qPrintable(QString::number(rig.clock.tickMs() - goneAt)));
    QCOMPARE(rig.device.model().commandsTaken(), size_t(7));
    QVERIFY(!rig.rec.lines.contains("ERROR: Timeout "));
    QVERIFY2(!rig.rec.lines.contains("ERROR: Stopped "), "a removal is no stop");
    // Whoever notices first, the run ends as the unit's removal; the reader
    // also says what the system told it.
    QCOMPARE(resultName(r.result), QStringLiteral("removed"));
    if (!announced)
        QVERIFY2(r.reason.contains(systemErrorText(ENODEV)), qPrintable(r.reason));
    QCOMPARE(int(exitStatusOf(r.result)), int(kExitDeviceFailed));
}

// The direct FPGA configuration waits with the service procedures' bounded
// wait: a removal the coordinator announces ends it as removed, not as a stop.
void TstFlashRun::writeErrorOfAGoneNodeIsARemoval_data()
{
    QTest::addColumn<uint32_t>("error");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("code");
    QTest::newRow("ENODEV: unplugged while open") << uint32_t(ENODEV) << "removed"
                                                  << "removed";
    QTest::newRow("ENOENT: the node had gone at open") << uint32_t(ENOENT) << "removed"
                                                       << "removed";
    QTest::newRow("EIO: a failed write") << uint32_t(EIO) << "failed"
                                         << "write-error";
    QTest::newRow("EPIPE: a failed write") << uint32_t(EPIPE) << "failed"
                                           << "write-error";
}

// A write that fails because the node has gone is the unit's removal, told as
// such, whoever noticed it first; any other failed write stays a write error.
void TstFlashRun::writeErrorOfAGoneNodeIsARemoval()
{
    QFETCH(uint32_t, error);
    QFETCH(QString, outcome);
    QFETCH(QString, code);
    FlashRig rig;
    rig.device.model().faults().failWritesFrom = 2;
    rig.device.setWriteErrorCode(error);
    const StationRequest request = requestOf(
        Job::Program, {{Part::Part2, writeFile("gone-node.bit", bitstream(4 * 512))}});
    const ToldResult r = rig.worded(rig.makeRun(request)->run());
    QCOMPARE(resultName(r.result), outcome);
    QCOMPARE(errorCodeName(r.result.error.code()), code);
    QVERIFY2(r.reason.contains(systemErrorText(error)), qPrintable(r.reason));
}

void TstFlashRun::removalEndsAServiceRunAsRemoved()
{
    const QString file = writeFile("gone.rbf", bitstream(20 * 512));
    FlashRig rig;
    rig.device.model().faults().dropReplyTo = {8};
    const StationRequest request = requestOf(Job::WriteFpga, {{Part::Fpga, file}});
    std::unique_ptr<UnitRun> run;
    rig.onStep = [&]() {
        if (rig.device.model().commandsTaken() == 9)
            run->deviceGone();
    };
    run = rig.makeRun(request);
    const UnitResult u = run->run();
    const ToldResult r = rig.worded(u);
    QCOMPARE(resultName(r.result), QStringLiteral("removed"));
    QCOMPARE(u.error.code(), station::Code::Removed);
    QCOMPARE(u.error.systemError(), 0); // the announced removal, not a failed read
    QCOMPARE(rig.device.model().commandsTaken(), size_t(9));
    QVERIFY(!rig.rec.lines.contains("ERROR: Timeout "));
}

// A stop in the middle of part1: the chunk in flight is acknowledged, then
// "ERROR: Stopped ", no further command, no part2.
void TstFlashRun::stopBeforeTheLastChunk()
{
    writeFile("stop.img", mainImage(10 * 512));
    writeFile("stop.bit", bitstream(2 * 512));
    FlashRig rig;
    const StationRequest request = requestOf(
        Job::Program,
        {{Part::Part1, dir_.filePath("stop.img")}, {Part::Part2, dir_.filePath("stop.bit")}});
    std::unique_ptr<UnitRun> run;
    size_t takenAtStop = 0;
    rig.onStep = [&]() {
        if (takenAtStop == 0 && rig.device.model().commandsTaken() == 6) {
            takenAtStop = 6;
            run->requestStop(false);
        }
    };
    run = rig.makeRun(request);
    const ToldResult r = rig.worded(run->run());
    // part1's erase went out and it was not written again: the unit needs a
    // new download, and the run counts as stopped.
    QCOMPARE(resultName(r.result), QStringLiteral("erased"));
    QVERIFY2(r.reason.contains("part1 is erased and not written"), qPrintable(r.reason));
    QCOMPARE(int(exitStatusOf(r.result)), int(kExitInterrupted));
    QCOMPARE(rig.device.model().commandsTaken(), takenAtStop);
    QCOMPARE(countCode(rig.device.model(), cmd::kFinish), 0);
    QCOMPARE(rig.device.model().eraseCount(FlashPart::Part2), 0);
    QCOMPARE(rig.rec.lines.last(), QStringLiteral("ERROR: Stopped "));
}

void TstFlashRun::readFlashWholeOrNothing_data()
{
    QTest::addColumn<int>("stopAtRequest"); // 0: no stop
    QTest::addColumn<bool>("existing");     // OUT exists before
    QTest::addColumn<bool>("force");
    QTest::addColumn<qlonglong>("size"); // --size
    QTest::addColumn<QString>("result");
    const qlonglong mib = kReadFlashMaxBytes;
    QTest::newRow("whole read-back") << 0 << false << false << mib << "ok";
    QTest::newRow("existing OUT stays without --force") << 0 << true << false << mib << "file";
    QTest::newRow("whole read-back replaces OUT with --force") << 0 << true << true << mib << "ok";
    QTest::newRow("--size 1000") << 0 << false << false << 1000ll << "ok";
    QTest::newRow("stopped") << 40 << false << false << mib << "interrupted";
    QTest::newRow("stopped keeps OUT as it was") << 40 << true << true << mib << "interrupted";
}

// OUT is replaced only by a whole read-back, only when asked, and holds
// exactly the bytes asked for; no temporary file is left behind, and a
// user's own OUT.partial is never touched.
void TstFlashRun::readFlashWholeOrNothing()
{
    QFETCH(int, stopAtRequest);
    QFETCH(bool, existing);
    QFETCH(bool, force);
    QFETCH(qlonglong, size);
    QFETCH(QString, result);
    QTemporaryDir folder(dir_.filePath("rf-XXXXXX"));
    QVERIFY(folder.isValid());
    const QString out = folder.filePath("readback.bin");
    if (existing)
        writeFile(QDir(dir_.path()).relativeFilePath(out), "old content");
    writeFile(QDir(dir_.path()).relativeFilePath(out + ".partial"), "the user's own file");
    FlashRig rig;
    StationRequest request = requestOf(Job::ReadFlash, {}, true);
    request.readBytes = size;
    std::unique_ptr<UnitRun> run;
    if (stopAtRequest > 0) {
        rig.onStep = [&]() {
            if (rig.device.model().readBackRequests() == size_t(stopAtRequest))
                run->requestStop(false);
        };
    }
    run = rig.makeRun(request);
    const UnitResult u = run->run();
    run.reset();
    // The engine returns the bytes; korvex-flash makes them OUT.
    QVERIFY(u.outcome != station::Outcome::Passed || u.readBack.size() == size);
    ToldResult r = rig.worded(u);
    if (u.outcome == station::Outcome::Passed)
        r = rig.kept(u, out, force, size);
    QCOMPARE(resultName(r.result), result);
    QStringList left = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    QStringList expected{"readback.bin.partial"};
    if (existing || result == "ok")
        expected.prepend("readback.bin");
    QCOMPARE(left, expected);
    QFile partial(out + ".partial");
    QVERIFY(partial.open(QIODevice::ReadOnly));
    QCOMPARE(partial.readAll(), QByteArray("the user's own file"));
    QFile f(out);
    if (result != "ok") {
        if (existing) {
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("old content"));
        }
        if (result == "file")
            QCOMPARE(errorCodeName(r.result.error.code()), QStringLiteral("file-exists"));
        return;
    }
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray got = f.readAll();
    QCOMPARE(qlonglong(got.size()), size);
    const std::vector<uint8_t> want = rig.device.model().readBackBytes(size_t(got.size()));
    QVERIFY(bytesOf(got) == want);
}

void TstFlashRun::aStalledReadBackFails_data()
{
    QTest::addColumn<int>("command");
    QTest::newRow("read-flash") << int(Command::ReadFlash);
    QTest::newRow("verify") << int(Command::Verify);
}

// A device that answers every read-back request with a count of 0 ends the
// run with its own code, after a bound, and read-flash leaves no OUT.
void TstFlashRun::aStalledReadBackFails()
{
    QFETCH(int, command);
    QTemporaryDir folder(dir_.filePath("stall-XXXXXX"));
    QVERIFY(folder.isValid());
    FlashRig rig;
    rig.device.model().setReadBackCount(0);
    const bool verify = Command(command) == Command::Verify;
    const StationRequest request =
        verify
            ? requestOf(Job::Verify, {{Part::Part2, writeFile("stall.bit", bitstream(5121))}}, true)
            : requestOf(Job::ReadFlash, {}, true);
    const UnitResult u = rig.makeRun(request)->run();
    ToldResult r = rig.worded(u);
    if (!verify && u.outcome == station::Outcome::Passed)
        r = rig.kept(u, folder.filePath("out.bin"), false, kReadFlashMaxBytes);
    QCOMPARE(resultName(r.result), QStringLiteral("failed"));
    QCOMPARE(errorCodeName(r.result.error.code()), QStringLiteral("read-back-stalled"));
    QCOMPARE(countCode(rig.device.model(), cmd::kReadBack), 64);
    QVERIFY(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

void TstFlashRun::verifyReadsBackAndCompares_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("verifyOption");
    QTest::addColumn<qlonglong>("wrongAt"); // -1: the device keeps every byte
    QTest::addColumn<QString>("result");
    const int verify = int(Command::Verify);
    const int download = int(Command::Download);
    const int writeFlash = int(Command::WriteFlash);
    QTest::newRow("download --verify") << download << true << -1ll << "ok";
    QTest::newRow("download --verify, wrong byte") << download << true << 4660ll << "mismatch";
    QTest::newRow("write-flash --verify") << writeFlash << true << -1ll << "ok";
    QTest::newRow("write-flash --verify, wrong last byte")
        << writeFlash << true << 5120ll << "mismatch";
    QTest::newRow("write-flash without --verify, wrong byte")
        << writeFlash << false << 100ll << "ok";
    QTest::newRow("verify after a write") << verify << false << -1ll << "ok";
    QTest::newRow("verify after a write, wrong byte") << verify << false << 0ll << "mismatch";
}

// The read-back selects the FPGA image upgrade's own region, asks for as many
// whole replies as the bitstream needs and stops; the comparison decides:
// a difference is the result "mismatch" (exit 1) with the first offset.
void TstFlashRun::verifyReadsBackAndCompares()
{
    QFETCH(int, command);
    QFETCH(bool, verifyOption);
    QFETCH(qlonglong, wrongAt);
    QFETCH(QString, result);
    const QByteArray bit = bitstream(5121);
    const QString bitFile = writeFile("verify.bit", bit);
    const QString imgFile = writeFile("verify.img", mainImage(1500));
    FlashRig rig;
    rig.device.model().setReadBackMode(ReadBackMode::Region);
    if (wrongAt >= 0)
        rig.device.model().setWrongByteAt(size_t(wrongAt));
    if (Command(command) == Command::Verify) {
        // Written beforehand, by an earlier run.
        const UnitResult w = rig.makeRun(requestOf(Job::Program, {{Part::Part2, bitFile}}))->run();
        QCOMPARE(resultName(rig.worded(w).result), QStringLiteral("ok"));
        rig.device.unplug();
    }
    StationRequest request = Command(command) == Command::Verify
                                 ? requestOf(Job::Verify, {{Part::Part2, bitFile}})
                             : Command(command) == Command::Download
                                 ? requestOf(Job::Program,
                                             {{Part::Part1, imgFile}, {Part::Part2, bitFile}})
                                 : requestOf(Job::Program, {{Part::Part2, bitFile}});
    request.verify = verifyOption;
    // What korvex-flash tells: part1 has no read-back when it was sent.
    const bool part1Sent = Command(command) == Command::Download;
    QStringList compared, noReadBack;
    station::VerifyResult last;
    rig.rec.onVerified = [&](const station::VerifyResult &v) {
        last = v;
        compared << describe(v, bit.size());
    };
    rig.rec.onVerifyStarted = [&] {
        if (part1Sent)
            noReadBack << "part1";
    };
    rig.device.model().clearCommands();
    auto run = rig.makeRun(request);
    const ToldResult r = rig.worded(run->run(), kDefaultTimeoutS, &last);
    QCOMPARE(resultName(r.result), result);
    const bool reads = verifyOption || Command(command) == Command::Verify;
    QCOMPARE(countCode(rig.device.model(), cmd::kReadBack), reads ? (5121 + 119) / 120 : 0);
    if (!reads) {
        QVERIFY(compared.isEmpty());
        return;
    }
    // The read-back's part parameter is the FPGA image upgrade's.
    std::vector<std::vector<uint8_t>> params;
    for (const RecordedCommand &c : rig.device.model().commands()) {
        if (c.code == cmd::kPartParam)
            params.push_back(c.payload);
    }
    QCOMPARE(params.back(), std::vector<uint8_t>(kFpgaImageRegion.begin(), kFpgaImageRegion.end()));
    QCOMPARE(noReadBack,
             Command(command) == Command::Download ? QStringList{"part1"} : QStringList{});
    QCOMPARE(compared.size(), 1);
    if (result == "ok") {
        QCOMPARE(compared.first(), QStringLiteral("verified 5121 bytes"));
        QVERIFY(errorCodeName(r.result.error.code()).isEmpty());
        return;
    }
    const uint8_t expected = uint8_t(bit[int(wrongAt)]);
    auto hexByte = [](uint8_t b) {
        return QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    };
    QCOMPARE(compared.first(),
             QStringLiteral("first difference at offset %1 (0x%2): file %3, device %4")
                 .arg(wrongAt)
                 .arg(QString::number(wrongAt, 16).toUpper())
                 .arg(hexByte(expected), hexByte(uint8_t(~expected))));
    QCOMPARE(errorCodeName(r.result.error.code()), QStringLiteral("mismatch"));
    QCOMPARE(int(exitStatusOf(r.result)), int(kExitDeviceFailed));
}

// read-flash --size N asks for whole replies until N bytes are in, then stops.
void TstFlashRun::readFlashSizeStopsTheReadBack()
{
    FlashRig rig;
    StationRequest request = requestOf(Job::ReadFlash, {}, true);
    request.readBytes = 65536;
    const UnitResult u = rig.makeRun(request)->run();
    QCOMPARE(resultName(rig.worded(u).result), QStringLiteral("ok"));
    QCOMPARE(countCode(rig.device.model(), cmd::kReadBack), (65536 + 119) / 120);
    const QString file = dir_.filePath("sized.bin");
    QCOMPARE(resultName(rig.kept(u, file, false, 65536).result), QStringLiteral("ok"));
    QCOMPARE(QFileInfo(file).size(), qint64(65536));
}

void TstFlashRun::statusPrintsTheReply()
{
    FlashRig rig;
    const StationRequest request = requestOf(Job::Status, {});
    auto run = rig.makeRun(request);
    const ToldResult r = rig.worded(run->run());
    QCOMPARE(resultName(r.result), QStringLiteral("ok"));
    QCOMPARE(rig.rec.lines.size(), 2);
    QVERIFY(rig.rec.lines[0].startsWith("W 00  F0 08 00 00 "));
    QVERIFY2(rig.rec.lines[1].startsWith("R  00 F0 08 00 08 4B 56 58"),
             qPrintable(rig.rec.lines[1]));

    FlashRig silent;
    silent.device.model().faults().dropAllReplies = true;
    auto quiet = silent.makeRun(request);
    QElapsedTimer real;
    real.start();
    const ToldResult q = silent.worded(quiet->run()); // the check-in's 1 s runs on real time
    QCOMPARE(resultName(q.result), QStringLiteral("failed"));
    QVERIFY2(q.reason.startsWith(QStringLiteral("no answer within 1 s; ")), qPrintable(q.reason));
    QVERIFY(real.elapsed() < 5000);
}

// --timeout replaces the 60 s waits; the 1 s waits stay 1 s.
void TstFlashRun::timeoutLimitsTheLongWaits()
{
    const QString file = writeFile("slow.img", mainImage(2 * 512));
    for (const int dropped : {1, 2}) { // 0x12 (a 1 s wait), 0x10 (a long wait)
        FlashRig rig;
        rig.device.model().faults().dropReplyTo = {size_t(dropped)};
        StationRequest request = requestOf(Job::Program, {{Part::Part1, file}});
        request.timeoutS = 5;
        auto run = rig.makeRun(request);
        const uint32_t start = rig.clock.tickMs();
        const ToldResult r = rig.worded(run->run(), 5);
        QCOMPARE(resultName(r.result), QStringLiteral("failed"));
        QCOMPARE(errorCodeName(r.result.error.code()), QStringLiteral("timeout"));
        const uint32_t ms = rig.clock.tickMs() - start;
        const uint32_t steps = dropped == 1 ? 1 + 21 : 2 + 101; // earlier commands, then the wait
        QCOMPARE(ms, steps * kPumpStepMs);
        // One time-out is told once: the window's line, then a result that
        // says what to do, not the same error again.
        Options opts;
        opts.json = true;
        FILE *out = std::tmpfile();
        FILE *err = std::tmpfile();
        {
            Reporter reporter(opts, out, err, ProgressStyle::None);
            for (const QString &line : rig.rec.lines)
                reporter.log("DEV", line);
            reporter.result(r);
        }
        std::rewind(err);
        std::rewind(out);
        QFile human, json;
        QVERIFY(human.open(err, QIODevice::ReadOnly) && json.open(out, QIODevice::ReadOnly));
        const QByteArray humanText = human.readAll();
        const QByteArray jsonText = json.readAll();
        QCOMPARE(humanText.count("Timeout"), 1);
        QCOMPARE(jsonText.count("\"event\":\"error\""), 0);
        // Where it ran out: the command and the wait that ran out (0x12's own
        // second; 0x10's --timeout).
        const QString said = dropped == 1 ? "part1: no reply to command 0x12 within 1 s"
                                          : "part1: no reply to command 0x10 within 5 s";
        QVERIFY2(humanText.contains(
                     ("DEV: failed: no acknowledgement: " + said + "; check the cable").toUtf8()),
                 humanText.constData());
        std::fclose(out);
        std::fclose(err);
    }
}

// Every --json line is one JSON object with the fields of its event.
void TstFlashRun::everyJsonLineParses()
{
    writeFile("json.img", mainImage(6000));
    writeFile("json.bit", bitstream(70000));
    Options opts;
    opts.json = true;
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    QVERIFY(out && err);
    {
        Reporter reporter(opts, out, err, ProgressStyle::None);
        FlashRig rig;
        const HidDeviceInfo info = rig.plugged();
        const StationRequest request = requestOf(
            Job::Program,
            {{Part::Part1, dir_.filePath("json.img")}, {Part::Part2, dir_.filePath("json.bit")}},
            true);
        const QString key = deviceKey(info);
        ReporterEvents ev(reporter, key);
        reporter.deviceChosen(info);
        reporter.start(key, Command::Download);
        auto run = rig.makeRun(request, ev);
        ToldResult told = rig.worded(run->run());
        told.device = key;
        reporter.result(told);
        reporter.error(Error(ErrorCode::NoDevice, 0, "a problem\nfound:\n  /dev/hidraw0"));
    }
    std::rewind(out);
    QFile in;
    QVERIFY(in.open(out, QIODevice::ReadOnly));
    const QList<QByteArray> lines = in.readAll().split('\n');
    QMap<QString, int> seen;
    int lastPercent = -1;
    QString lastPart;
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        QJsonParseError pe;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &pe);
        QVERIFY2(pe.error == QJsonParseError::NoError && doc.isObject(), line.constData());
        const QJsonObject o = doc.object();
        const QString event = o.value("event").toString();
        ++seen[event];
        QCOMPARE(o.value("schema").toInt(), kJsonSchemaVersion);
        const QDateTime time = QDateTime::fromString(o.value("time").toString(), Qt::ISODateWithMs);
        QVERIFY2(time.isValid() && time.timeSpec() == Qt::UTC
                     && o.value("time").toString().endsWith('Z'),
                 line.constData());
        auto need = [&](std::initializer_list<const char *> keys) {
            for (const char *k : keys)
                QVERIFY2(o.contains(k), qPrintable(event + ": " + k));
        };
        if (event == "device")
            need({"device", "path", "productId", "product", "serial"});
        else if (event == "start")
            need({"device", "command"});
        else if (event == "log")
            need({"device", "line"});
        else if (event == "progress") {
            need({"device", "part", "bytes", "total", "percent"});
            const int percent = o.value("percent").toInt();
            if (o.value("part").toString() == lastPart)
                QVERIFY2(percent > lastPercent, line.constData()); // at most one line per 1 %
            lastPart = o.value("part").toString();
            lastPercent = percent;
        } else if (event == "part")
            need({"device", "part", "status"});
        else if (event == "error")
            need({"code", "message"});
        else if (event == "result")
            need({"device", "result", "exitCode"});
        else
            QFAIL(line.constData());
    }
    QCOMPARE(seen.value("device"), 1);
    QCOMPARE(seen.value("start"), 1);
    QCOMPARE(seen.value("part"), 2);
    QCOMPARE(seen.value("result"), 1);
    QCOMPARE(seen.value("error"), 1);
    QVERIFY(seen.value("progress") >= 100 && seen.value("progress") <= 202);
    std::rewind(out);
    QFile again;
    QVERIFY(again.open(out, QIODevice::ReadOnly));
    QCOMPARE(korvex::test::jsonSchemaProblems(again.readAll()), QString());
    std::fclose(out);
    std::fclose(err);
}

QTEST_GUILESS_MAIN(TstFlashRun)
#include "tst_flash_run.moc"
