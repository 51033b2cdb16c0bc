// The station engine against model-backed fake units on the real clock: each
// rule of a bench of look-alike units as a table (identity, settle time,
// pinned images, no erase after an early stop, the two stops, access granted
// late, one summary line per unit, the jobs besides programming, the dry run
// and the one choice of units).
#include <QtTest>

#include <map>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "device/command_packet.h"
#include "sim/fake_hid_backend.h"
#include "service/core/session_words.h"
#include "sim/fake_korvex_device.h"
#include "station/station_engine.h"
#include "station/unit_run.h"
#include "support/fake_time.h"

using namespace korvex;
using namespace korvex::station;

namespace {

constexpr int kWaitMs = 30000;

QByteArray bitstream(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed + i / 127) & 0xFF);
    data[0] = char(0xFF);
    data[1] = 0;
    return data;
}

std::vector<uint8_t> bytesOf(const QByteArray &a) { return {a.begin(), a.end()}; }

// What the engine said, in order.
struct Recorder final : StationSink {
    void unitSeen(const UnitRef &u, Usability use) override
    {
        seen << u.serial + (use == Usability::NoAccess ? "/no-access" : "");
    }
    void unitStarted(const UnitRef &u, int attempt) override
    {
        started << QStringLiteral("%1#%2").arg(u.serial).arg(attempt);
    }
    void unitFinished(const UnitRef &u, const UnitResult &r) override
    {
        finished << u.serial + "=" + outcomeName(r.outcome);
        results.push_back(r);
    }
    void fileChangedOnDisk(const QString &path) override { changed << path; }
    void unitLine(const UnitRef &u, const SessionLine &line) override
    {
        logged << u.serial + ":" + sessionLineText(line);
    }
    void unitReply(const UnitRef &u, const QByteArray &report) override
    {
        replies[u.serial].push_back(report);
    }
    void partProgress(const UnitRef &u, Part part, int64_t bytes, int64_t total) override
    {
        progress[u.serial].push_back({part, bytes, total});
    }
    void partDone(const UnitRef &u, Part part) override
    {
        progress[u.serial].push_back({part, -1, -1});
    }
    void unitChosen(const UnitRef &u) override { chosen << u.serial; }
    void choiceFailed(ChoiceProblem p, const std::vector<PresentUnit> &,
                      const std::vector<UnitRef> &) override
    {
        problem = int(p);
    }
    void unitSkipped(const UnitRef &u, SkipReason why) override
    {
        skipped << u.serial + (why == SkipReason::ReEnumerated ? "/settle" : "/passed");
    }
    void summary(const std::vector<UnitSummary> &units) override
    {
        lines = units;
        ++summaries;
    }
    QStringList seen, started, finished, changed, skipped, chosen, logged;
    std::map<QString, QList<QByteArray>> replies; // by serial, report ID first
    struct Step {
        Part part;
        int64_t bytes; // -1: the part is done
        int64_t total;
    };
    std::map<QString, std::vector<Step>> progress; // by serial, in order
    std::vector<UnitResult> results;
    std::vector<UnitSummary> lines;
    int problem = -1;
    int summaries = 0;
};

struct Rig {
    Rig() { engine = std::make_unique<StationEngine>(backend, sink); }
    ~Rig()
    {
        engine.reset();
        devices.clear();
    }
    FakeKorvexDevice &add(const QString &serial,
                          const std::function<void(FakeKorvexDevice &)> &prep = {})
    {
        devices.push_back(std::make_unique<FakeKorvexDevice>(backend));
        FakeKorvexDevice &d = *devices.back();
        d.devSetup().info.serialNumber = serial;
        if (prep)
            prep(d);
        return d;
    }
    StationRequest request(const QByteArray &image, const QString &path = QString()) const
    {
        StationRequest r;
        PinnedPart p;
        p.part = Part::Part2;
        p.path = path;
        p.bytes = image;
        p.sha256 = QString::fromLatin1(
            QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
        r.images.parts.push_back(p);
        r.pace = Pace::Device;
        return r;
    }
    bool waitSummary()
    {
        return QTest::qWaitFor([&] { return sink.summaries > 0; }, kWaitMs);
    }

    FakeHidBackend backend; // real clock
    Recorder sink;
    std::unique_ptr<StationEngine> engine;
    std::vector<std::unique_ptr<FakeKorvexDevice>> devices;
};

} // namespace

class TstStationEngine : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }
    void productCheckedBeforeAnyCommand_data();
    void productCheckedBeforeAnyCommand();
    void writeFpgaTakesTheBitstream_data();
    void writeFpgaTakesTheBitstream();
    void lookAlikeUnitsAreDistinct_data();
    void lookAlikeUnitsAreDistinct();
    void sameUnitReturning_data();
    void sameUnitReturning();
    void reEnumerationWithinSettleIsNotFlashed();
    void portChoosesTheUnitThere_data();
    void portChoosesTheUnitThere();
    void pinnedBytesAreSentAndVerified();
    void failedChunkWriteEndsAtOnce_data();
    void failedChunkWriteEndsAtOnce();
    void failedChunkWriteOnTheFakeClock_data();
    void failedChunkWriteOnTheFakeClock();
    void emptyPinnedPartSendsNothing_data();
    void emptyPinnedPartSendsNothing();
    void progressIsGatheredInOrder_data();
    void progressIsGatheredInOrder();
    void stopBeforeEraseSendsNoErase_data();
    void stopBeforeEraseSendsNoErase();
    void firstStopLetsRunningUnitsFinish();
    void secondStopEndsEveryUnitAtOnce();
    void startAfterARunBeginsANewOne();
    void accessGrantedLateIsTaken_data();
    void accessGrantedLateIsTaken();
    void summaryHasEachUnitOnce();
    void eachJobRunsOnEveryUnit_data();
    void eachJobRunsOnEveryUnit();
    void dryRunChoosesAndSendsNothing();
    void choiceOfUnits_data();
    void choiceOfUnits();

private:
    QTemporaryDir dir_;
};

void TstStationEngine::lookAlikeUnitsAreDistinct_data()
{
    QTest::addColumn<QStringList>("serials");
    QTest::newRow("empty serials") << QStringList{"", ""};
    QTest::newRow("identical serials") << QStringList{"TWIN", "TWIN"};
    QTest::newRow("both kinds") << QStringList{"", "", "TWIN", "TWIN"};
}

// Units with empty or identical serials are distinct units: each is flashed,
// and each has its own summary line.
void TstStationEngine::lookAlikeUnitsAreDistinct()
{
    QFETCH(QStringList, serials);
    const QByteArray image = bitstream(3 * 512, 4);
    Rig rig;
    for (const QString &s : serials)
        rig.add(s).plug();
    StationRequest r = rig.request(image);
    r.choice.all = true;
    rig.engine->start(r);
    QVERIFY(rig.waitSummary());
    QCOMPARE(int(rig.sink.lines.size()), int(serials.size()));
    for (const UnitSummary &u : rig.sink.lines) {
        QCOMPARE(u.last.outcome, Outcome::Passed);
        QCOMPARE(u.attempts, 1);
    }
    for (const auto &d : rig.devices) {
        QCOMPARE(d->model().eraseCount(FlashPart::Part2), 1);
        QVERIFY(d->model().flash(FlashPart::Part2) == bytesOf(image));
    }
}

void TstStationEngine::sameUnitReturning_data()
{
    QTest::addColumn<QString>("portBefore");
    QTest::addColumn<QString>("serialBefore");
    QTest::addColumn<QString>("portNow");
    QTest::addColumn<QString>("serialNow");
    QTest::addColumn<int>("afterMs");
    QTest::addColumn<bool>("same");
    QTest::newRow("same port, soon") << "1-2.3"
                                     << "S"
                                     << "1-2.3"
                                     << "S" << 1000 << true;
    QTest::newRow("same port, other serial") << "1-2.3"
                                             << "S"
                                             << "1-2.3"
                                             << "T" << 1000 << false;
    QTest::newRow("same port, both without serial") << "1-2.3"
                                                    << ""
                                                    << "1-2.3"
                                                    << "" << 1000 << true;
    QTest::newRow("same port, late") << "1-2.3"
                                     << "S"
                                     << "1-2.3"
                                     << "S" << 6000 << false;
    QTest::newRow("other port") << "1-2.3"
                                << "S"
                                << "1-2.4"
                                << "S" << 100 << false;
    QTest::newRow("off USB, no serial, soon") << ""
                                              << ""
                                              << ""
                                              << "" << 1000 << true;
    QTest::newRow("off USB, no serial, late") << ""
                                              << ""
                                              << ""
                                              << "" << 6000 << false;
    QTest::newRow("off USB, serial") << ""
                                     << "S"
                                     << ""
                                     << "S" << 100 << false;
}

// The settle rule: back at the same port within the settle time is the same unit.
void TstStationEngine::sameUnitReturning()
{
    QFETCH(QString, portBefore);
    QFETCH(QString, serialBefore);
    QFETCH(QString, portNow);
    QFETCH(QString, serialNow);
    QFETCH(int, afterMs);
    QFETCH(bool, same);
    UnitRef before, now;
    before.port = portBefore;
    before.serial = serialBefore;
    now.port = portNow;
    now.serial = serialNow;
    constexpr int kSettleMs = 5000;
    QCOMPARE(station::sameUnitReturning(before, 10000, now, 10000 + afterMs, kSettleMs), same);
}

// Watch: a unit without serial that re-enumerates within the settle time is
// not flashed again (its run is not repeated on every return); a unit put in
// after the settle time is a new unit and is flashed.
void TstStationEngine::reEnumerationWithinSettleIsNotFlashed()
{
    const QByteArray image = bitstream(2 * 512, 5);
    Rig rig;
    FakeKorvexDevice &dev = rig.add("");
    StationRequest r = rig.request(image);
    r.choice.all = true;
    r.watch = true;
    r.again = true; // not even with --again
    constexpr int kSettleMs = 1500;
    r.settleMs = kSettleMs;
    rig.engine->start(r);
    dev.plug();
    QTRY_COMPARE_WITH_TIMEOUT(rig.sink.finished.size(), 1, kWaitMs);
    dev.unplug();
    dev.plug(); // re-enumerates at once
    QTRY_COMPARE_WITH_TIMEOUT(rig.sink.skipped, QStringList{"/settle"}, kWaitMs);
    QCOMPARE(dev.model().eraseCount(FlashPart::Part2), 1);
    dev.unplug();
    QTest::qWait(kSettleMs + 300);
    dev.plug(); // a new unit in the done slot
    QTRY_COMPARE_WITH_TIMEOUT(rig.sink.finished.size(), 2, kWaitMs);
    QCOMPARE(dev.model().eraseCount(FlashPart::Part2), 2);
    rig.engine->stopTakingUnits();
    QVERIFY(rig.waitSummary());
    QCOMPARE(int(rig.sink.lines.size()), 2);
}

void TstStationEngine::portChoosesTheUnitThere_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("flashed"); // index of the unit flashed, -1 none
    QTest::addColumn<int>("problem");
    QTest::newRow("the unit at 1-2") << "1-2" << 1 << -1;
    QTest::newRow("nobody at 9-9") << "9-9" << -1 << int(ChoiceProblem::NoMatch);
    QTest::newRow("two at 1-3") << "1-3" << -1 << int(ChoiceProblem::Several);
}

// --port: the unit plugged there, refused when none or more than one sits there.
void TstStationEngine::portChoosesTheUnitThere()
{
    QFETCH(QString, port);
    QFETCH(int, flashed);
    QFETCH(int, problem);
    Rig rig;
    const QStringList ports{"1-1", "1-2", "1-3", "1-3"};
    for (const QString &p : ports) {
        FakeKorvexDevice &d = rig.add("SAME");
        d.devSetup().info.usbPort = p;
        d.plug();
    }
    StationRequest r = rig.request(bitstream(2 * 512, 6));
    r.choice.all = false;
    r.choice.port = port;
    rig.engine->start(r);
    QVERIFY(rig.waitSummary());
    QCOMPARE(rig.sink.problem, problem);
    for (int i = 0; i < int(rig.devices.size()); ++i)
        QCOMPARE(rig.devices[size_t(i)]->model().eraseCount(FlashPart::Part2),
                 i == flashed ? 1 : 0);
}

// The bytes read at start are what every unit receives and what verify
// compares against; a file replaced on disk changes nothing sent, said once.
void TstStationEngine::pinnedBytesAreSentAndVerified()
{
    const QByteArray image = bitstream(4 * 512, 7);
    const QString path = dir_.filePath("pinned.bit");
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(image) == image.size());
    }
    Rig rig;
    StationRequest r = rig.request(image, path);
    r.choice.all = true;
    r.watch = true;
    r.verify = true;
    rig.engine->start(r);
    rig.add("P-1").plug();
    QTRY_COMPARE_WITH_TIMEOUT(rig.sink.finished.size(), 1, kWaitMs);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("a 31-byte text, not bitstream\n");
    }
    rig.add("P-2").plug();
    rig.add("P-3").plug();
    QTRY_COMPARE_WITH_TIMEOUT(rig.sink.finished.size(), 3, kWaitMs);
    QStringList finished = rig.sink.finished;
    finished.sort();
    QCOMPARE(finished, (QStringList{"P-1=ok", "P-2=ok", "P-3=ok"}));
    QCOMPARE(rig.sink.changed, QStringList{path});
    for (const auto &d : rig.devices)
        QVERIFY(d->model().flash(FlashPart::Part2) == bytesOf(image));
    for (const UnitResult &u : rig.sink.results)
        QVERIFY(u.verified);
    rig.engine->stopTakingUnits();
    QVERIFY(rig.waitSummary());
}

void TstStationEngine::failedChunkWriteEndsAtOnce_data()
{
    QTest::addColumn<int>("chunk"); // 1-based
    QTest::addColumn<int>("systemError");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("code");
    QTest::newRow("EIO on the first chunk")
        << 1 << EIO << int(Outcome::Failed) << int(Code::WriteError);
    QTest::newRow("EIO on chunk 3") << 3 << EIO << int(Outcome::Failed) << int(Code::WriteError);
    QTest::newRow("ENODEV on chunk 2: the unit has gone")
        << 2 << ENODEV << int(Outcome::Removed) << int(Code::Removed);
    QTest::newRow("ENOENT on chunk 4: the unit has gone")
        << 4 << ENOENT << int(Outcome::Removed) << int(Code::Removed);
}

// A chunk whose write fails ends the unit's run at once with the write's own
// error, naming the chunk and its offset: never a time-out. A unit that has
// gone (ENODEV, ENOENT) ends removed from that error alone; no removal is
// announced here.
void TstStationEngine::failedChunkWriteEndsAtOnce()
{
    QFETCH(int, chunk);
    QFETCH(int, systemError);
    QFETCH(int, outcome);
    QFETCH(int, code);
    constexpr int kChunks = 6;
    constexpr size_t kCommandsBeforeChunks = 3; // open, part parameter, erase
    Rig rig;
    FakeKorvexDevice &dev = rig.add("W-1", [&](FakeKorvexDevice &d) {
        d.model().faults().failWritesFrom = kCommandsBeforeChunks + size_t(chunk - 1);
        d.setWriteErrorCode(uint32_t(systemError));
    });
    dev.plug();
    StationRequest r = rig.request(bitstream(kChunks * 512, 11));
    r.choice.all = false;
    r.timeoutS = 5; // a lost chunk would end as a time-out after 5 s
    QElapsedTimer timer;
    timer.start();
    rig.engine->start(r);
    QVERIFY(rig.waitSummary());
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(rig.sink.lines.size(), size_t(1));
    const UnitResult &u = rig.sink.lines.front().last;
    QCOMPARE(int(u.outcome), outcome);
    QCOMPARE(int(u.error.code()), code);
    QCOMPARE(u.error.systemError(), systemError);
    QVERIFY(u.elapsedMs < 1000);
    QCOMPARE(u.error.place.chunk, chunk);
    QCOMPARE(u.error.place.chunks, kChunks);
    QCOMPARE(u.error.place.offset, qint64(chunk - 1) * 512);
    QCOMPARE(u.error.place.command, int(cmd::kDownload));
    QCOMPARE(u.error.place.part, QStringLiteral("part2"));
    QVERIFY2(u.error.message().contains(QStringLiteral("chunk %1 of %2 (offset %3)")
                                            .arg(chunk)
                                            .arg(kChunks)
                                            .arg((chunk - 1) * 512)),
             qPrintable(u.error.message()));
    QCOMPARE(dev.model().commandsTaken(), kCommandsBeforeChunks + size_t(chunk - 1));
    if (outcome == int(Outcome::Failed))
        QCOMPARE(u.partsErased, std::vector<Part>{Part::Part2});
}

void TstStationEngine::failedChunkWriteOnTheFakeClock_data()
{
    QTest::addColumn<int>("chunk"); // 1-based
    QTest::addColumn<int>("systemError");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("code");
    QTest::newRow("EIO on chunk 2") << 2 << EIO << int(Outcome::Failed) << int(Code::WriteError);
    QTest::newRow("ENODEV on chunk 5")
        << 5 << ENODEV << int(Outcome::Removed) << int(Code::Removed);
}

// One unit's run on the fake clock, at the default pace and the default 60 s
// limit: a failed chunk write ends it within a second of the clock, where a
// lost chunk would have waited out the minute.
void TstStationEngine::failedChunkWriteOnTheFakeClock()
{
    QFETCH(int, chunk);
    QFETCH(int, systemError);
    QFETCH(int, outcome);
    QFETCH(int, code);
    constexpr int kChunks = 8;
    constexpr size_t kCommandsBeforeChunks = 3; // open, part parameter, erase
    FakeClock clock(5000);
    FakeHidBackend backend(&clock);
    FakeKorvexDevice dev(backend);
    dev.model().faults().failWritesFrom = kCommandsBeforeChunks + size_t(chunk - 1);
    dev.setWriteErrorCode(uint32_t(systemError));
    const QString path = dev.plug();
    HidDeviceInfo info;
    for (const HidDeviceInfo &d : backend.enumerate())
        info = d.path == path ? d : info;
    Result<std::unique_ptr<FakeClockLink>> link = FakeClockLink::open(backend, clock, info);
    QVERIFY(link.ok());
    uint32_t failedWriteAt = 0;
    link.value->onWrite = [&](int writesBefore) {
        if (writesBefore == int(kCommandsBeforeChunks) + chunk - 1)
            failedWriteAt = clock.tickMs();
    };
    StationRequest r;
    PinnedPart p;
    p.part = Part::Part2;
    p.bytes = bitstream(kChunks * 512, 13);
    r.images.parts.push_back(p);
    r.pace = Pace::Paced;
    UnitRunEvents events;
    UnitRun run(std::move(link.value), r, events, clock);
    const UnitResult u = run.run();
    QVERIFY(failedWriteAt > 0);
    QVERIFY2(clock.tickMs() - failedWriteAt < 1000,
             qPrintable(QString::number(clock.tickMs() - failedWriteAt)));
    QCOMPARE(int(u.outcome), outcome);
    QCOMPARE(int(u.error.code()), code);
    QCOMPARE(u.error.systemError(), systemError);
    QCOMPARE(u.error.place.chunk, chunk);
    QCOMPARE(u.error.place.offset, qint64(chunk - 1) * 512);
}

void TstStationEngine::emptyPinnedPartSendsNothing_data()
{
    QTest::addColumn<int>("job");
    QTest::addColumn<QList<int>>("parts"); // pinned in order
    QTest::addColumn<int>("emptyPart");
    QTest::newRow("program: part2 empty")
        << int(Job::Program) << QList<int>{int(Part::Part2)} << int(Part::Part2);
    QTest::newRow("program: part1 whole, part2 empty")
        << int(Job::Program) << QList<int>{int(Part::Part1), int(Part::Part2)} << int(Part::Part2);
    QTest::newRow("program: part1 empty")
        << int(Job::Program) << QList<int>{int(Part::Part1), int(Part::Part2)} << int(Part::Part1);
    QTest::newRow("write-fpga: bitstream empty")
        << int(Job::WriteFpga) << QList<int>{int(Part::Fpga)} << int(Part::Fpga);
}

// Empty pinned bytes are refused before the first command: no part of the
// unit is erased to be left unwritten, not even the parts before them.
void TstStationEngine::emptyPinnedPartSendsNothing()
{
    QFETCH(int, job);
    QFETCH(QList<int>, parts);
    QFETCH(int, emptyPart);
    Rig rig;
    FakeKorvexDevice &dev = rig.add("E-1");
    dev.plug();
    StationRequest r = rig.request(QByteArray());
    r.images.parts.clear();
    for (int part : parts) {
        PinnedPart p;
        p.part = Part(part);
        if (part != emptyPart)
            p.bytes = bitstream(2 * 512, part);
        r.images.parts.push_back(p);
    }
    r.job = Job(job);
    r.choice.all = false;
    rig.engine->start(r);
    QVERIFY(rig.waitSummary());
    QCOMPARE(rig.sink.lines.size(), size_t(1));
    const UnitResult &u = rig.sink.lines.front().last;
    QCOMPARE(u.outcome, Outcome::Failed);
    QVERIFY(u.partsErased.empty());
    QVERIFY(u.partsWritten.empty());
    QCOMPARE(dev.model().commandsTaken(), size_t(0));
}

// Each unit's progress reaches the sink gathered (far fewer calls than chunks),
// in order, and always with its last figure before the part is done, also
// while several units run and their progress is handed on together.
void TstStationEngine::progressIsGatheredInOrder_data()
{
    QTest::addColumn<int>("units");
    QTest::newRow("one unit") << 1;
    QTest::newRow("eight units at once") << 8;
}

void TstStationEngine::progressIsGatheredInOrder()
{
    QFETCH(int, units);
    constexpr int kChunks = 200;
    const QByteArray image = bitstream(kChunks * 512, 12);
    Rig rig;
    QStringList passed;
    for (int i = 1; i <= units; ++i) {
        const QString serial = QStringLiteral("G-%1").arg(i);
        rig.add(serial, [](FakeKorvexDevice &d) { d.model().faults().replyDelayMs = 2; }).plug();
        passed << serial + QStringLiteral("=ok");
    }
    StationRequest r = rig.request(image);
    r.choice.all = units > 1;
    rig.engine->start(r);
    QVERIFY(rig.waitSummary());
    QStringList finished = rig.sink.finished;
    finished.sort();
    passed.sort();
    QCOMPARE(finished, passed);
    for (int i = 1; i <= units; ++i) {
        const std::vector<Recorder::Step> &steps = rig.sink.progress[QStringLiteral("G-%1").arg(i)];
        QVERIFY(steps.size() >= 3);
        QVERIFY2(steps.size() < size_t(kChunks / 4), qPrintable(QString::number(steps.size())));
        QCOMPARE(steps.front().part, Part::Part2);
        QCOMPARE(steps.front().bytes, int64_t(0));
        int64_t last = 0;
        for (size_t k = 0; k + 1 < steps.size(); ++k) {
            QCOMPARE(steps[k].part, Part::Part2);
            QCOMPARE(steps[k].total, int64_t(image.size()));
            QVERIFY(steps[k].bytes >= last);
            last = steps[k].bytes;
        }
        QCOMPARE(last, int64_t(image.size()));     // the last chunk's figure came before the end
        QCOMPARE(steps.back().bytes, int64_t(-1)); // then the part was done
    }
}

void TstStationEngine::stopBeforeEraseSendsNoErase_data()
{
    QTest::addColumn<int>("stopAfterCommands");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<bool>("erased");
    QTest::newRow("during the open") << 1 << int(Outcome::Interrupted) << false;
    QTest::newRow("during the part parameter") << 2 << int(Outcome::Interrupted) << false;
    QTest::newRow("during the chunks") << 6 << int(Outcome::ErasedNotWritten) << true;
}

// A stop that comes before a part's erase sends no erase; one after it ends
// the run as "erased, not written", naming the part.
void TstStationEngine::stopBeforeEraseSendsNoErase()
{
    QFETCH(int, stopAfterCommands);
    QFETCH(int, outcome);
    QFETCH(bool, erased);
    Rig rig;
    FakeKorvexDevice &dev = rig.add(
        "STOP", [](FakeKorvexDevice &d) { d.model().faults().replyDelayMs = 150; });
    dev.plug();
    StationRequest r = rig.request(bitstream(20 * 512, 8));
    r.choice.all = false;
    rig.engine->start(r);
    QTRY_COMPARE_WITH_TIMEOUT(dev.model().commandsTaken(), size_t(stopAfterCommands), kWaitMs);
    rig.engine->stopUnits();
    rig.engine->stopTakingUnits();
    QVERIFY(rig.waitSummary());
    QCOMPARE(int(rig.sink.lines.size()), 1);
    const UnitResult &u = rig.sink.lines.front().last;
    QCOMPARE(int(u.outcome), outcome);
    const std::vector<uint8_t> codes = dev.model().commandCodes();
    const bool eraseSent = std::find(codes.begin(), codes.end(), cmd::kErase) != codes.end();
    QCOMPARE(eraseSent, erased);
    QCOMPARE(u.partsErased.size(), erased ? size_t(1) : size_t(0));
    QCOMPARE(u.error.code(), erased ? Code::ErasedNotWritten : Code::Interrupted);
}

// The first stop under --all / --watch takes no new unit and lets the running
// ones finish.
void TstStationEngine::firstStopLetsRunningUnitsFinish()
{
    const QByteArray image = bitstream(30 * 512, 9);
    Rig rig;
    for (const char *s : {"R-1", "R-2"})
        rig.add(s, [](FakeKorvexDevice &d) { d.model().faults().replyDelayMs = 5; }).plug();
    StationRequest r = rig.request(image);
    r.choice.all = true;
    r.watch = true;
    rig.engine->start(r);
    QTRY_VERIFY_WITH_TIMEOUT(rig.devices[1]->model().commandsTaken() > 5, kWaitMs);
    rig.engine->stopTakingUnits();
    rig.add("LATE").plug();
    QVERIFY(rig.waitSummary());
    QStringList finished = rig.sink.finished;
    finished.sort();
    QCOMPARE(finished, (QStringList{"R-1=ok", "R-2=ok"}));
    QCOMPARE(rig.devices[2]->model().commandsTaken(), size_t(0));
    for (int i : {0, 1})
        QVERIFY(rig.devices[size_t(i)]->model().flash(FlashPart::Part2) == bytesOf(image));
}

// Start after a run has ended (the bench's Stop, then Start) begins a new
// run: the unit still plugged in is flashed again, the one that came while the
// station took no units is flashed now, and the new run ends with its own
// summary on its own Stop.
void TstStationEngine::startAfterARunBeginsANewOne()
{
    const QByteArray image = bitstream(8 * 512, 4);
    Rig rig;
    rig.add("S-1").plug();
    StationRequest r = rig.request(image);
    r.choice.all = true;
    r.watch = true;
    rig.engine->start(r);
    QTRY_COMPARE_WITH_TIMEOUT(rig.sink.finished, QStringList{"S-1=ok"}, kWaitMs);
    rig.engine->stopTakingUnits();
    QVERIFY(rig.waitSummary());
    rig.add("S-2").plug(); // after the run: waits for the next Start
    QTest::qWait(100);
    QCOMPARE(rig.devices[1]->model().commandsTaken(), size_t(0));

    const size_t firstCommands = rig.devices[0]->model().commandsTaken();
    rig.engine->start(r);
    QTRY_COMPARE_WITH_TIMEOUT(rig.sink.finished.size(), qsizetype(3), kWaitMs);
    QStringList second = rig.sink.finished.mid(1);
    second.sort();
    QCOMPARE(second, (QStringList{"S-1=ok", "S-2=ok"}));
    QVERIFY(rig.devices[0]->model().commandsTaken() > firstCommands);
    QVERIFY(rig.devices[1]->model().flash(FlashPart::Part2) == bytesOf(image));
    QCOMPARE(rig.sink.summaries, 1); // the new run goes on until stopped
    rig.engine->stopTakingUnits();
    QTRY_COMPARE_WITH_TIMEOUT(rig.sink.summaries, 2, kWaitMs);
    QCOMPARE(rig.sink.lines.size(), size_t(2)); // this run's units, each once
    for (const UnitSummary &u : rig.sink.lines)
        QCOMPARE(u.attempts, 1);
}

// The second stop ends every unit at once, each with its honest result.
void TstStationEngine::secondStopEndsEveryUnitAtOnce()
{
    Rig rig;
    for (const char *s : {"H-1", "H-2"}) // silent from the 5th command (a chunk)
        rig.add(s, [](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {4, 5, 6}; }).plug();
    StationRequest r = rig.request(bitstream(30 * 512, 3));
    r.choice.all = true;
    r.timeoutS = 600;
    rig.engine->start(r);
    QTRY_VERIFY_WITH_TIMEOUT(rig.devices[0]->model().commandsTaken() == 5
                                 && rig.devices[1]->model().commandsTaken() == 5,
                             kWaitMs);
    rig.engine->stopTakingUnits();
    QTest::qWait(200);
    QCOMPARE(rig.sink.summaries, 0); // the first stop awaits the units
    QElapsedTimer timer;
    timer.start();
    rig.engine->stopNow();
    QVERIFY(rig.waitSummary());
    QVERIFY(timer.elapsed() < 2000);
    for (const UnitSummary &u : rig.sink.lines) {
        QCOMPARE(u.last.outcome, Outcome::ErasedNotWritten);
        QCOMPARE(u.last.partsErased, std::vector<Part>{Part::Part2});
    }
}

void TstStationEngine::accessGrantedLateIsTaken_data()
{
    QTest::addColumn<bool>("granted");
    QTest::newRow("granted after arrival") << true;
    QTest::newRow("never granted") << false;
}

// Watch: a unit refused for access is tried again when it becomes usable; it
// fails only if it never does before the watch ends.
void TstStationEngine::accessGrantedLateIsTaken()
{
    QFETCH(bool, granted);
    const QByteArray image = bitstream(2 * 512, 2);
    Rig rig;
    rig.engine->setAccessScanMs(100);
    FakeKorvexDevice &dev = rig.add("LOCK",
                                    [](FakeKorvexDevice &d) { d.devSetup().openError = EACCES; });
    StationRequest r = rig.request(image);
    r.choice.all = true;
    r.watch = true;
    rig.engine->start(r);
    dev.plug();
    QTRY_COMPARE_WITH_TIMEOUT(rig.sink.seen, QStringList{"LOCK/no-access"}, kWaitMs);
    QTest::qWait(300);
    QCOMPARE(rig.sink.started.size(), 0);
    if (granted) {
        rig.backend.grantAccess(dev.path());
        QTRY_COMPARE_WITH_TIMEOUT(rig.sink.finished, QStringList{"LOCK=ok"}, kWaitMs);
        QVERIFY(dev.model().flash(FlashPart::Part2) == bytesOf(image));
    }
    rig.engine->stopTakingUnits();
    QVERIFY(rig.waitSummary());
    QCOMPARE(int(rig.sink.lines.size()), 1);
    QCOMPARE(rig.sink.lines.front().last.outcome, granted ? Outcome::Passed : Outcome::NoAccess);
}

// A unit that fails, then passes when put in again, is one summary line with
// two attempts and its last outcome.
void TstStationEngine::summaryHasEachUnitOnce()
{
    const QByteArray image = bitstream(3 * 512, 1);
    Rig rig;
    FakeKorvexDevice &dev = rig.add("RETRY", [](FakeKorvexDevice &d) {
        d.model().faults().dropReplyTo = {4}; // its first run times out in the chunks
    });
    StationRequest r = rig.request(image);
    r.timeoutS = 1;
    r.choice.all = true;
    r.watch = true;
    r.settleMs = 0;
    rig.engine->start(r);
    dev.plug();
    QTRY_COMPARE_WITH_TIMEOUT(rig.sink.finished, QStringList{"RETRY=failed"}, kWaitMs);
    dev.unplug();
    dev.model().faults().dropReplyTo.clear();
    QTest::qWait(50);
    dev.plug();
    QTRY_COMPARE_WITH_TIMEOUT(rig.sink.finished.size(), 2, kWaitMs);
    rig.engine->stopTakingUnits();
    QVERIFY(rig.waitSummary());
    QCOMPARE(int(rig.sink.lines.size()), 1);
    QCOMPARE(rig.sink.lines.front().attempts, 2);
    QCOMPARE(rig.sink.lines.front().last.outcome, Outcome::Passed);
}

void TstStationEngine::eachJobRunsOnEveryUnit_data()
{
    QTest::addColumn<int>("job");
    QTest::addColumn<int>("code"); // the command each unit must have taken
    QTest::newRow("read-flash") << int(Job::ReadFlash) << int(cmd::kReadBack);
    QTest::newRow("status") << int(Job::Status) << int(cmd::kStatus);
    QTest::newRow("i2c") << int(Job::I2c) << int(cmd::kI2cRead);
    QTest::newRow("write-fpga") << int(Job::WriteFpga) << -1;
}

// Every job besides programming runs on each chosen unit in its own worker,
// with a typed result: read-flash returns exactly the bytes asked for.
void TstStationEngine::eachJobRunsOnEveryUnit()
{
    QFETCH(int, job);
    QFETCH(int, code);
    const QByteArray image = bitstream(3 * 512, 5);
    const QString file = dir_.filePath("job.rbf");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(image) == image.size());
    f.close();
    Rig rig;
    rig.add("J1").plug();
    rig.add("J2").plug();
    StationRequest r = rig.request(image, file);
    r.job = Job(job);
    r.readBytes = 4000;
    r.choice.all = true;
    // The file changes once its bytes are pinned: every unit still gets those.
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bitstream(512, 9)) == 512);
    f.close();
    rig.engine->start(r);
    QVERIFY(rig.waitSummary());
    QStringList finished = rig.sink.finished; // in the order the workers ended
    finished.sort();
    QCOMPARE(finished, (QStringList{"J1=ok", "J2=ok"}));
    for (size_t i = 0; i < rig.devices.size(); ++i) {
        const int at = int(rig.sink.finished.indexOf(QStringLiteral("J%1=ok").arg(i + 1)));
        const KorvexDeviceModel &m = rig.devices[i]->model();
        QVERIFY(m.commandsTaken() > 0);
        if (code >= 0) {
            const auto &cmds = m.commands();
            QVERIFY(std::any_of(cmds.begin(), cmds.end(),
                                [&](const RecordedCommand &c) { return c.code == code; }));
        }
        const UnitResult &u = rig.sink.results[size_t(at)];
        // The answers of status and I2C come as replies with their bytes, never
        // as log lines to be told apart by their text.
        const QString serial = QStringLiteral("J%1").arg(i + 1);
        const QList<QByteArray> replies = rig.sink.replies[serial];
        if (Job(job) == Job::Status || Job(job) == Job::I2c) {
            QVERIFY(!replies.isEmpty());
            QCOMPARE(replies.front().size(), qsizetype(1 + 128)); // report ID + data
            QCOMPARE(uint8_t(replies.front()[2]), uint8_t(code)); // echoes the command
            for (const QString &line : rig.sink.logged)
                QVERIFY2(!line.startsWith(serial + ":R "), qPrintable(line));
        }
        if (Job(job) == Job::WriteFpga)
            QVERIFY(bytesOf(image) == m.configuredBitstream());
        if (Job(job) == Job::ReadFlash) {
            QCOMPARE(u.readBack.size(), qsizetype(4000));
            QVERIFY(bytesOf(u.readBack) == m.readBackBytes(4000));
        } else {
            QVERIFY(u.readBack.isEmpty());
        }
    }
}

// A dry run makes the choice, tells the units it would take, refuses the
// ones it cannot flash, and sends nothing to any.
void TstStationEngine::dryRunChoosesAndSendsNothing()
{
    Rig rig;
    rig.add("D1").plug();
    rig.add("SHORT", [](FakeKorvexDevice &d) { d.devSetup().info.caps.InputReportByteLength = 65; })
        .plug();
    rig.add("D2").plug();
    StationRequest r = rig.request(bitstream(2 * 512, 3));
    r.dryRun = true;
    r.choice.all = true;
    rig.engine->start(r);
    QVERIFY(rig.waitSummary());
    QCOMPARE(rig.sink.chosen, (QStringList{"D1", "D2"}));
    QCOMPARE(rig.sink.finished, QStringList{"SHORT=unusable"});
    QVERIFY(rig.sink.started.isEmpty());
    for (const auto &d : rig.devices)
        QCOMPARE(d->model().commandsTaken(), size_t(0));
}

void TstStationEngine::choiceOfUnits_data()
{
    QTest::addColumn<QString>("units"); // u: usable, s: short reports, n: no access
    QTest::addColumn<bool>("all");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("chosen"); // indices, or the problem's number after '!'
    QTest::newRow("the only usable one") << "su" << false << ""
                                         << "1";
    QTest::newRow("two usable, no name") << "uu" << false << ""
                                         << "!2";
    QTest::newRow("none present") << "" << false << ""
                                  << "!0";
    QTest::newRow("only a short one") << "s" << false << ""
                                      << "!3";
    QTest::newRow("the only one, no access") << "n" << false << ""
                                             << "!4";
    QTest::newRow("all takes the refused too") << "usn" << true << ""
                                               << "012";
    QTest::newRow("all, none usable") << "ns" << true << ""
                                      << "!4";
    QTest::newRow("serial names one") << "uu" << false << "S1"
                                      << "1";
    QTest::newRow("serial names none") << "uu" << false << "X"
                                       << "!1";
    QTest::newRow("serial of a short one") << "us" << false << "S1"
                                           << "!3";
}

// The one choice of units: by name, all, or the only usable one; a unit of
// the wrong report length or without access is never taken alone.
void TstStationEngine::choiceOfUnits()
{
    QFETCH(QString, units);
    QFETCH(bool, all);
    QFETCH(QString, serial);
    QFETCH(QString, chosen);
    std::vector<PresentUnit> present;
    for (int i = 0; i < units.size(); ++i) {
        PresentUnit p;
        p.unit.serial = QStringLiteral("S%1").arg(i);
        p.unit.node = QStringLiteral("/dev/hidraw%1").arg(i);
        p.use = units[i] == 'u'   ? Usability::Usable
                : units[i] == 's' ? Usability::Unusable
                                  : Usability::NoAccess;
        present.push_back(p);
    }
    UnitChoice c;
    c.all = all;
    c.serial = serial;
    const UnitChoiceResult r = chooseUnits(present, c);
    QString got;
    if (r.ok) {
        for (size_t i : r.chosen)
            got += QString::number(i);
    } else {
        got = QStringLiteral("!%1").arg(int(r.problem));
        QVERIFY(r.chosen.empty());
    }
    QCOMPARE(got, chosen);
}

// The images of a release name its products: a unit of another product takes
// no command and ends WrongProduct with its own line, whatever the job (and
// in a dry run it is not chosen); the others go on. Images without a product
// list (loose files) go to any unit.
void TstStationEngine::productCheckedBeforeAnyCommand_data()
{
    QTest::addColumn<QList<int>>("releaseProducts"); // empty: loose files
    QTest::addColumn<int>("job");
    QTest::addColumn<bool>("dryRun");
    QTest::addColumn<bool>("watch");
    QTest::addColumn<QStringList>("finished"); // sorted; a dry run: the refused only
    using P = QList<int>;
    using F = QStringList;
    QTest::newRow("program, for 00F9")
        << P{0xF9} << int(Job::Program) << false << false << F{"P8=wrong-product", "P9=ok"};
    QTest::newRow("program, for 00F8 and 00F9")
        << P{0xF8, 0xF9} << int(Job::Program) << false << false << F{"P8=ok", "P9=ok"};
    QTest::newRow("program, loose files")
        << P{} << int(Job::Program) << false << false << F{"P8=ok", "P9=ok"};
    QTest::newRow("write-fpga, for 00F9")
        << P{0xF9} << int(Job::WriteFpga) << false << false << F{"P8=wrong-product", "P9=ok"};
    QTest::newRow("program under watch, for 00F8")
        << P{0xF8} << int(Job::Program) << false << true << F{"P8=ok", "P9=wrong-product"};
    QTest::newRow("dry run, for 00F9")
        << P{0xF9} << int(Job::Program) << true << false << F{"P8=wrong-product"};
}

void TstStationEngine::productCheckedBeforeAnyCommand()
{
    QFETCH(QList<int>, releaseProducts);
    QFETCH(int, job);
    QFETCH(bool, dryRun);
    QFETCH(bool, watch);
    QFETCH(QStringList, finished);
    Rig rig;
    for (const uint16_t product : {kKorvexProductIdA, kKorvexProductIdB}) {
        rig.devices.push_back(std::make_unique<FakeKorvexDevice>(rig.backend, product));
        rig.devices.back()->devSetup().info.serialNumber =
            QStringLiteral("P%1").arg(product & 0xF, 1, 16).toUpper();
        rig.devices.back()->plug();
    }
    StationRequest r = rig.request(bitstream(3 * 512, 5));
    r.job = Job(job);
    r.dryRun = dryRun;
    r.watch = watch;
    r.choice.all = true;
    for (const int p : releaseProducts)
        r.images.productIds.push_back(uint16_t(p));
    rig.engine->start(r);
    if (watch) {
        QVERIFY(QTest::qWaitFor([&] { return rig.sink.finished.size() == 2; }, kWaitMs));
        rig.engine->stopTakingUnits();
    }
    QVERIFY(rig.waitSummary());
    QStringList told = rig.sink.finished;
    told.sort();
    QCOMPARE(told, finished);
    for (size_t i = 0; i < rig.devices.size(); ++i) {
        const QString serial = rig.devices[i]->devSetup().info.serialNumber;
        const bool refused = finished.contains(serial + "=wrong-product");
        if (refused || dryRun)
            QCOMPARE(rig.devices[i]->model().commandsTaken(), size_t(0));
        if (refused) {
            QVERIFY(!rig.sink.started.join(' ').contains(serial));
            QVERIFY(!rig.sink.chosen.contains(serial));
        }
    }
    for (const UnitResult &u : rig.sink.results) {
        if (u.outcome == Outcome::WrongProduct)
            QCOMPARE(u.error.code(), ErrorCode::WrongProduct);
    }
}

// write-fpga configures the FPGA with the bitstream of the images, whatever
// part comes first (a release's controller image); images without one send
// nothing.
void TstStationEngine::writeFpgaTakesTheBitstream_data()
{
    QTest::addColumn<QList<int>>("parts"); // Part values, in sending order
    QTest::addColumn<QString>("outcome");
    using P = QList<int>;
    QTest::newRow("part1 then part2") << P{int(Part::Part1), int(Part::Part2)} << "ok";
    QTest::newRow("part2 alone") << P{int(Part::Part2)} << "ok";
    QTest::newRow("the fpga part") << P{int(Part::Fpga)} << "ok";
    QTest::newRow("part1 alone") << P{int(Part::Part1)} << "failed";
}

void TstStationEngine::writeFpgaTakesTheBitstream()
{
    QFETCH(QList<int>, parts);
    QFETCH(QString, outcome);
    const QByteArray bits = bitstream(2 * 512 + 9, 4);
    QByteArray controller = bitstream(512, 8);
    controller[0] = 'C';
    controller[1] = 'Y';
    Rig rig;
    rig.add("F1").plug();
    StationRequest r = rig.request(bits);
    r.images.parts.clear();
    for (const int part : parts) {
        PinnedPart p;
        p.part = Part(part);
        p.bytes = Part(part) == Part::Part1 ? controller : bits;
        r.images.parts.push_back(p);
    }
    r.job = Job::WriteFpga;
    rig.engine->start(r);
    QVERIFY(rig.waitSummary());
    QCOMPARE(rig.sink.finished, QStringList{"F1=" + outcome});
    const KorvexDeviceModel &m = rig.devices.front()->model();
    if (outcome == "ok") {
        QVERIFY(m.configuredBitstream() == bytesOf(bits));
    } else {
        QCOMPARE(rig.sink.results.front().error.code(), ErrorCode::PartMissing);
        QCOMPARE(m.commandsTaken(), size_t(0));
    }
}

QTEST_GUILESS_MAIN(TstStationEngine)
#include "tst_station_engine.moc"
