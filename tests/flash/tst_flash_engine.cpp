// korvex-flash's coordinator with its worker threads, against several
// model-backed fake devices that answer on the real clock: parallel runs,
// a failure or a removal that stalls nobody else, bench mode, and SIGINT /
// SIGTERM through the signal descriptor.
#include <QtTest>

#include <signal.h>

#include <cerrno>

#include <cstdio>
#include <memory>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QSysInfo>

#include "device/command_packet.h"
#include "flash/flash_engine.h"
#include "flash/reporter.h"
#include "flash/signal_watch.h"
#include "sim/fake_hid_backend.h"
#include "sim/fake_korvex_device.h"
#include "flash/station_sink.h"
#include "station/records/record_journal.h"
#include "station/records/record_keeper.h"
#include "support/json_schema_check.h"
#include "support/postgres_cluster.h"

using namespace korvex;
using namespace korvex::flash;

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

std::vector<uint8_t> bytesOf(const QByteArray &a)
{
    return std::vector<uint8_t>(a.begin(), a.end());
}

// The engine with a fake world, its JSON output parsed back.
struct EngineRig {
    explicit EngineRig(QStringList args)
    {
        const Result<Options> parsed = parseCommandLine(args << "--json");
        if (!parsed.ok())
            qFatal("bad test arguments: %s", qPrintable(parsed.error.message()));
        options = parsed.value;
        options.settingsFile = QStringLiteral("/nonexistent/korvex-station"); // the defaults
        out = std::tmpfile();
        err = std::tmpfile();
    }
    ~EngineRig()
    {
        engine.reset();
        reporter.reset();
        devices.clear();
        std::fclose(out);
        std::fclose(err);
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
    void start()
    {
        reporter = std::make_unique<Reporter>(options, out, err, ProgressStyle::None);
        engine = std::make_unique<Engine>(backend, options, *reporter);
        spy = std::make_unique<QSignalSpy>(engine.get(), &Engine::finished);
        engine->start();
    }
    int waitForExit()
    {
        if (spy->isEmpty() && !spy->wait(kWaitMs))
            return -1;
        return exitStatusOf(spy->first().first().value<RunVerdict>());
    }
    QByteArray rawJson() const
    {
        std::fflush(out);
        std::rewind(out);
        QFile in;
        in.open(out, QIODevice::ReadOnly);
        return in.readAll();
    }
    std::vector<QJsonObject> json() const
    {
        std::fflush(out);
        std::rewind(out);
        QFile in;
        in.open(out, QIODevice::ReadOnly);
        std::vector<QJsonObject> list;
        for (const QByteArray &line : in.readAll().split('\n')) {
            if (!line.isEmpty())
                list.push_back(QJsonDocument::fromJson(line).object());
        }
        return list;
    }
    QByteArray rawErr() const
    {
        std::fflush(err);
        std::rewind(err);
        QFile in;
        in.open(err, QIODevice::ReadOnly);
        return in.readAll();
    }
    QStringList resultOrder() const
    {
        QStringList order;
        for (const QJsonObject &o : json()) {
            if (o.value("event").toString() == "result")
                order << o.value("device").toString() + "=" + o.value("result").toString();
        }
        return order;
    }

    FakeHidBackend backend; // real clock
    std::vector<std::unique_ptr<FakeKorvexDevice>> devices;
    Options options;
    FILE *out = nullptr;
    FILE *err = nullptr;
    std::unique_ptr<Reporter> reporter;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<QSignalSpy> spy;
};

} // namespace

class TstFlashEngine : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void allWithOneFailingDevice_data();
    void allWithOneFailingDevice();
    void removalEndsOnlyThatRun();
    void removalAnnouncedEndsASilentRun();
    void removalSeenOnlyByTheReadIsReported();
    void allReportsADeviceItMayNotOpen();
    void watchFlashesEachArrivalOnce();
    void allCountsAnUnusableUnit();
    void watchDoesNotReflashAPassedSerial_data();
    void watchDoesNotReflashAPassedSerial();
    void dryRunSendsNothing();
    void signalsStopLikeTheWindow();
    void runKeepsOneRecordPerUnit_data();
    void runKeepsOneRecordPerUnit();
    void recordsNotKeptEndTheRun_data();
    void recordsNotKeptEndTheRun();
    void admitsOnlyWhileRecordsAreKept_data();
    void admitsOnlyWhileRecordsAreKept();
    void lineStoreWaitingToldOnceThenEmpty();
    void runEndsOnceTheLineStoreHasItsRecords();

private:
    QString writeFile(const QString &name, const QByteArray &content);
    QTemporaryDir dir_;
    std::unique_ptr<SignalWatch> signals_;
};

void TstFlashEngine::initTestCase()
{
    QVERIFY(dir_.isValid());
    // The records of the runs go to the test's folder, not the user's.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir_.filePath("data")));
    // Blocks SIGINT and SIGTERM before the first worker thread starts.
    signals_ = std::make_unique<SignalWatch>();
    QVERIFY2(signals_->ok(), qPrintable(signals_->error()));
}

QString TstFlashEngine::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = dir_.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void TstFlashEngine::allWithOneFailingDevice_data()
{
    QTest::addColumn<bool>("fast");
    QTest::newRow("default pace") << false;
    QTest::newRow("fast") << true;
}

// Three devices at once; the second stops answering in the middle of its
// chunks. The other two finish byte-exact, before the failing one's time-out
// ends it, and the exit status is 1.
void TstFlashEngine::allWithOneFailingDevice()
{
    QFETCH(bool, fast);
    const QByteArray image = bitstream(6 * 512 + 100, 7);
    const QString file = writeFile("all.bit", image);
    QStringList args{"--all", "--timeout", "2", "write-flash", file};
    if (fast)
        args << "--fast";
    EngineRig rig(args);
    rig.add("DEV-A").plug();
    rig.add("DEV-B", [](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {5}; }).plug();
    rig.add("DEV-C", [](FakeKorvexDevice &d) { d.model().faults().replyDelayMs = 3; }).plug();
    rig.start();
    QCOMPARE(rig.waitForExit(), int(kExitDeviceFailed));
    QCOMPARE(korvex::test::jsonSchemaProblems(rig.rawJson()), QString());

    for (int i : {0, 2})
        QVERIFY(rig.devices[i]->model().flash(FlashPart::Part2) == bytesOf(image));
    QCOMPARE(rig.devices[1]->model().commandsTaken(), size_t(6));
    QCOMPARE(rig.resultOrder().size(), 3);
    QCOMPARE(rig.resultOrder().last(), QStringLiteral("DEV-B=failed"));
    const QJsonObject summary = rig.json().back();
    QCOMPARE(summary.value("event").toString(), QStringLiteral("summary"));
    QCOMPARE(summary.value("passed").toInt(), 2);
    QCOMPARE(summary.value("failed").toInt(), 1);
}

// One of two devices is unplugged mid-run: its run ends at once with
// "removed", the other one finishes.
void TstFlashEngine::removalEndsOnlyThatRun()
{
    const QByteArray image = bitstream(12 * 512, 3);
    const QString file = writeFile("removal.bit", image);
    EngineRig rig({"--all", "write-flash", file});
    rig.add("KEEP").plug();
    rig.add("PULL", [](FakeKorvexDevice &d) { d.model().faults().unplugAfterCommands = 6; }).plug();
    QElapsedTimer timer;
    timer.start();
    rig.start();
    QCOMPARE(rig.waitForExit(), int(kExitDeviceFailed));
    QCOMPARE(korvex::test::jsonSchemaProblems(rig.rawJson()), QString());
    QVERIFY(rig.devices[0]->model().flash(FlashPart::Part2) == bytesOf(image));
    const QStringList order = rig.resultOrder();
    QVERIFY2(order.contains("PULL=removed"), qPrintable(order.join(' ')));
    QVERIFY2(order.first() == "PULL=removed", qPrintable(order.join(' '))); // long before KEEP ends
    QVERIFY(timer.elapsed() < 10000);
}

// The coordinator sees the device go while its run waits on a node that stays
// silent (the loss has not reached the read): the coordinator's word alone
// ends that run at once, as removed; the other device finishes.
void TstFlashEngine::removalAnnouncedEndsASilentRun()
{
    const QByteArray image = bitstream(40 * 512, 5);
    const QString file = writeFile("silent.bit", image);
    EngineRig rig({"--all", "--timeout", "60", "write-flash", file});
    rig.add("KEEP", [](FakeKorvexDevice &d) { d.model().faults().replyDelayMs = 5; }).plug();
    // PULL goes silent at its erase, whose wait lasts up to the 60 s time-out.
    FakeKorvexDevice &pull = rig.add(
        "PULL", [](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {2}; });
    pull.plug();
    QElapsedTimer timer;
    timer.start();
    rig.start();
    QTRY_VERIFY(pull.model().commandsTaken() == 3);
    rig.backend.unplug(pull.path(), FakeHidBackend::Removal::ListOnly);
    QCOMPARE(rig.waitForExit(), int(kExitDeviceFailed));
    QVERIFY(rig.devices[0]->model().flash(FlashPart::Part2) == bytesOf(image));
    const QStringList order = rig.resultOrder();
    QVERIFY2(order == QStringList({"PULL=removed", "KEEP=ok"}), qPrintable(order.join(' ')));
    QVERIFY(timer.elapsed() < 20000); // long before PULL's 60 s time-out
}

// The device goes and no announcement comes: its run's read fails, and the
// coordinator, finding the device no longer listed, reports it removed.
void TstFlashEngine::removalSeenOnlyByTheReadIsReported()
{
    const QByteArray image = bitstream(40 * 512, 6);
    const QString file = writeFile("unannounced.bit", image);
    EngineRig rig({"--all", "--timeout", "60", "write-flash", file});
    rig.add("KEEP", [](FakeKorvexDevice &d) { d.model().faults().replyDelayMs = 5; }).plug();
    // PULL goes silent at its erase, whose wait lasts up to the 60 s time-out.
    FakeKorvexDevice &pull = rig.add(
        "PULL", [](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {2}; });
    pull.plug();
    rig.start();
    QTRY_VERIFY(pull.model().commandsTaken() == 3);
    rig.backend.unplug(pull.path(), FakeHidBackend::Removal::NotAnnounced);
    QCOMPARE(rig.waitForExit(), int(kExitDeviceFailed));
    QVERIFY(rig.devices[0]->model().flash(FlashPart::Part2) == bytesOf(image));
    const QStringList order = rig.resultOrder();
    QVERIFY2(order == QStringList({"PULL=removed", "KEEP=ok"}), qPrintable(order.join(' ')));
}

// --all: a device this process may not open is reported as unusable (with
// the reason), the others are flashed; the exit status tells it (3).
void TstFlashEngine::allReportsADeviceItMayNotOpen()
{
    const QByteArray image = bitstream(2 * 512, 4);
    const QString file = writeFile("access.bit", image);
    EngineRig rig({"--all", "--fast", "write-flash", file});
    rig.add("OPEN").plug();
    rig.add("LOCKED", [](FakeKorvexDevice &d) { d.devSetup().openError = EACCES; }).plug();
    rig.start();
    QCOMPARE(rig.waitForExit(), int(kExitNoDevice));
    QCOMPARE(korvex::test::jsonSchemaProblems(rig.rawJson()), QString());
    QVERIFY(rig.devices[0]->model().flash(FlashPart::Part2) == bytesOf(image));
    QCOMPARE(rig.devices[1]->model().commandsTaken(), size_t(0));
    bool told = false;
    for (const QJsonObject &o : rig.json()) {
        if (o.value("event").toString() == "result" && o.value("device").toString() == "LOCKED") {
            QCOMPARE(o.value("result").toString(), QStringLiteral("unusable"));
            told = o.value("reason").toString().contains("permission");
        }
    }
    QVERIFY(told);
}

// Bench mode: three devices plugged one after another are each flashed once;
// one still plugged is not flashed again; SIGINT ends it with the count.
void TstFlashEngine::watchFlashesEachArrivalOnce()
{
    const QByteArray image = bitstream(3 * 512, 9);
    const QString file = writeFile("watch.bit", image);
    EngineRig rig({"--all", "--watch", "--fast", "write-flash", file});
    for (const char *serial : {"W-1", "W-2", "W-3"})
        rig.add(serial);
    rig.start();
    for (int i = 0; i < 3; ++i) {
        rig.devices[size_t(i)]->plug();
        QTRY_COMPARE_WITH_TIMEOUT(rig.resultOrder().size(), i + 1, kWaitMs);
    }
    QTest::qWait(200); // arrivals of other devices do not repeat a run
    QCOMPARE(rig.resultOrder(), (QStringList{"W-1=ok", "W-2=ok", "W-3=ok"}));
    for (const auto &d : rig.devices) {
        QCOMPARE(d->model().eraseCount(FlashPart::Part2), 1);
        QVERIFY(d->model().flash(FlashPart::Part2) == bytesOf(image));
    }
    rig.engine->interrupt();
    QCOMPARE(rig.waitForExit(), int(kExitOk));
    QCOMPARE(korvex::test::jsonSchemaProblems(rig.rawJson()), QString());
    const QJsonObject summary = rig.json().back();
    QCOMPARE(summary.value("event").toString(), QStringLiteral("summary"));
    QCOMPARE(summary.value("passed").toInt(), 3);
    QCOMPARE(summary.value("failed").toInt(), 0);
}

// --all counts every Korvex unit present: one with 65-byte reports is a
// failure in the summary and the exit status, with its reason.
void TstFlashEngine::allCountsAnUnusableUnit()
{
    const QByteArray image = bitstream(2 * 512, 6);
    const QString file = writeFile("unusable.bit", image);
    EngineRig rig({"--all", "--fast", "write-flash", file});
    rig.add("GOOD").plug();
    rig.add("SHORT", [](FakeKorvexDevice &d) { d.devSetup().info.caps.InputReportByteLength = 65; })
        .plug();
    rig.start();
    QCOMPARE(rig.waitForExit(), int(kExitNoDevice));
    QCOMPARE(korvex::test::jsonSchemaProblems(rig.rawJson()), QString());
    QVERIFY(rig.devices[0]->model().flash(FlashPart::Part2) == bytesOf(image));
    QCOMPARE(rig.devices[1]->model().commandsTaken(), size_t(0));
    QCOMPARE(rig.resultOrder(), (QStringList{"SHORT=unusable", "GOOD=ok"}));
    for (const QJsonObject &o : rig.json()) {
        if (o.value("event").toString() == "result" && o.value("device").toString() == "SHORT") {
            QCOMPARE(o.value("code").toString(), QStringLiteral("unusable"));
            QVERIFY(o.value("reason").toString().contains("65 bytes"));
        }
    }
    const QJsonObject summary = rig.json().back();
    QCOMPARE(summary.value("passed").toInt(), 1);
    QCOMPARE(summary.value("failed").toInt(), 1);
}

void TstFlashEngine::watchDoesNotReflashAPassedSerial_data()
{
    QTest::addColumn<bool>("again");
    QTest::newRow("once per run") << false;
    QTest::newRow("--again") << true;
}

// A unit that passed re-enumerates (as after a main firmware upgrade): the
// same --watch run leaves it alone unless --again is given.
void TstFlashEngine::watchDoesNotReflashAPassedSerial()
{
    QFETCH(bool, again);
    const QString file = writeFile("again.bit", bitstream(2 * 512, 8));
    QStringList args{"--all", "--watch", "--fast", "write-flash", file};
    if (again)
        args << "--again";
    EngineRig rig(args);
    FakeKorvexDevice &dev = rig.add("RE-ENUM");
    rig.start();
    dev.plug();
    QTRY_COMPARE_WITH_TIMEOUT(rig.resultOrder().size(), 1, kWaitMs);
    dev.unplug();
    dev.plug(); // it comes back
    if (again)
        QTRY_COMPARE_WITH_TIMEOUT(rig.resultOrder().size(), 2, kWaitMs);
    else
        QTest::qWait(500);
    QCOMPARE(rig.resultOrder().size(), again ? 2 : 1);
    QCOMPARE(dev.model().eraseCount(FlashPart::Part2), again ? 2 : 1);
    rig.engine->interrupt();
    QCOMPARE(rig.waitForExit(), int(kExitOk));
    QCOMPARE(korvex::test::jsonSchemaProblems(rig.rawJson()), QString());
}

// --dry-run: the devices and files are chosen and shown; nothing is sent.
void TstFlashEngine::dryRunSendsNothing()
{
    const QString file = writeFile("dry.bit", bitstream(2 * 512, 2));
    EngineRig rig({"--all", "--dry-run", "write-flash", file});
    rig.add("D-1").plug();
    rig.add("D-2").plug();
    rig.start();
    QCOMPARE(rig.waitForExit(), int(kExitOk));
    QCOMPARE(korvex::test::jsonSchemaProblems(rig.rawJson()), QString());
    QStringList would;
    bool filesShown = false;
    for (const QJsonObject &o : rig.json()) {
        if (o.value("event").toString() == "dry-run")
            would << o.value("device").toString() + ": " + o.value("would").toString();
        if (o.value("event").toString() == "files")
            filesShown =
                o.value("files").toArray().first().toObject().value("sha256").toString().size()
                == 64;
    }
    QVERIFY(filesShown);
    QCOMPARE(would.size(), 2);
    QVERIFY2(would.first().contains("part2 " + file), qPrintable(would.join('|')));
    for (const auto &d : rig.devices)
        QCOMPARE(d->model().commandsTaken(), size_t(0));
}

// SIGINT through the signal descriptor: the chunk in flight is acknowledged,
// no further command, exit 130. A device that never answers: the second
// signal (SIGTERM) ends the wait at once.
void TstFlashEngine::signalsStopLikeTheWindow()
{
    const QString file = writeFile("signal.bit", bitstream(400 * 512, 5));
    EngineRig rig({"write-flash", file});
    FakeKorvexDevice &dev = rig.add("SIG", [](FakeKorvexDevice &d) {
        d.model().faults().dropReplyTo = {30}; // it stops answering at the 28th chunk
    });
    dev.plug();
    int delivered = 0;
    signals_->watch([&](int) {
        ++delivered;
        rig.engine->interrupt();
    });
    rig.start();
    QTRY_VERIFY_WITH_TIMEOUT(dev.model().commandsTaken() >= 10, kWaitMs);
    QVERIFY(::raise(SIGINT) == 0);
    QTRY_COMPARE_WITH_TIMEOUT(delivered, 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(rig.spy->size(), 1, kWaitMs);
    QCOMPARE(exitStatusOf(rig.spy->first().first().value<RunVerdict>()), kExitInterrupted);
    const size_t taken = dev.model().commandsTaken();
    QVERIFY(taken < 30);
    QCOMPARE(dev.model().commandCodes().back(), cmd::kDownload); // no size, load or finish
    QStringList lines;
    for (const QJsonObject &o : rig.json()) {
        if (o.value("event").toString() == "log")
            lines << o.value("line").toString();
    }
    QVERIFY2(lines.contains("ERROR: Stopped "), qPrintable(lines.join('|')));

    // Second device, silent from its 4th command: SIGINT waits, SIGTERM ends it.
    EngineRig hung({"--timeout", "600", "write-flash", file});
    FakeKorvexDevice &mute = hung.add("MUTE", [](FakeKorvexDevice &d) {
        d.model().faults().dropReplyTo = {3, 4, 5, 6};
    });
    mute.plug();
    signals_->watch([&](int) { hung.engine->interrupt(); });
    hung.start();
    QTRY_COMPARE_WITH_TIMEOUT(mute.model().commandsTaken(), size_t(4), kWaitMs);
    QVERIFY(::raise(SIGINT) == 0);
    QTest::qWait(300);
    QVERIFY(hung.spy->isEmpty()); // the first stop awaits the chunk
    QElapsedTimer timer;
    timer.start();
    QVERIFY(::raise(SIGTERM) == 0);
    QCOMPARE(hung.waitForExit(), int(kExitInterrupted));
    QVERIFY(timer.elapsed() < 2000); // before the schema check, which starts a python3
    QCOMPARE(korvex::test::jsonSchemaProblems(hung.rawJson()), QString());
    QCOMPARE(mute.model().commandsTaken(), size_t(4));
}

namespace {

// The journal's lines, each a record's JSON.
std::vector<QJsonObject> journalOf(const QString &path)
{
    std::vector<QJsonObject> lines;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (!line.isEmpty())
            lines.push_back(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

// The record of a journal line, without the event's own fields.
station::LineRecord recordOfLine(QJsonObject line)
{
    for (const char *own : {"event", "schema", "time", "device", "durationMs"})
        line.remove(QLatin1String(own));
    return station::recordFromJson(line).value;
}

// How many records of these serials the store at path holds.
int recordsOf(const QString &path, const QStringList &serials)
{
    station::LocalRecordStore store;
    if (!store.open(path).ok())
        return -1;
    QSqlQuery q(store.database());
    q.prepare(QStringLiteral("SELECT serial FROM unit_record"));
    if (!q.exec())
        return -1;
    int n = 0;
    while (q.next())
        n += serials.contains(q.value(0).toString()) ? 1 : 0;
    return n;
}

} // namespace

// A run of write-flash over two units keeps one record per unit: in the
// bench's store (the one given, the settings' one, or the XDG default) and as
// a JSON line of --record FILE, the same record with the same uuid in both.
void TstFlashEngine::runKeepsOneRecordPerUnit_data()
{
    QTest::addColumn<QString>("store"); // "given", "settings", "default"
    QTest::newRow("--local-store") << "given";
    QTest::newRow("the settings' store and station id") << "settings";
    QTest::newRow("the XDG default") << "default";
}

void TstFlashEngine::runKeepsOneRecordPerUnit()
{
    QFETCH(QString, store);
    const QByteArray image = bitstream(4 * 512 + 9, 3);
    const QString file = writeFile("rec.bit", image);
    QTemporaryDir dir;
    const QString journal = dir.filePath("records.jsonl");
    QString storePath = dir.filePath("bench.sqlite");
    QStringList args{"--all", "--timeout", "2", "--record", journal, "write-flash", file};
    if (store == "given")
        args << "--local-store" << storePath;
    EngineRig rig(args);
    QString station = QSysInfo::machineHostName();
    if (store == "settings") {
        rig.options.settingsFile = dir.filePath("station");
        QFile settings(rig.options.settingsFile);
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("station-id = B07\nlocal-store = " + storePath.toUtf8() + "\n");
        station = "B07";
    } else if (store == "default") {
        storePath = station::LocalRecordStore::defaultPath();
        QVERIFY2(storePath.startsWith(dir_.path()), qPrintable(storePath));
    }
    const QString good = "REC-A-" + store;
    const QString bad = "REC-B-" + store;
    rig.add(good).plug();
    rig.add(bad, [](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {4}; }).plug();
    rig.start();
    QCOMPARE(rig.waitForExit(), int(kExitDeviceFailed));

    const std::vector<QJsonObject> lines = journalOf(journal);
    QCOMPARE(lines.size(), size_t(2));
    QByteArray raw;
    std::map<QString, QString> resultOf;
    station::LocalRecordStore kept;
    QVERIFY(kept.open(storePath).ok());
    for (const QJsonObject &line : lines) {
        raw += QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
        const station::LineRecord r = recordOfLine(line);
        resultOf[r.serial] = r.result + "/" + r.code;
        QCOMPARE(r.station, station);
        QVERIFY(!r.operatorName.isEmpty());
        QCOMPARE(r.files.size(), size_t(1));
        QCOMPARE(r.files.front().sha256.size(), 64);
        const Result<std::vector<station::LineRecord>> found = kept.find(r.uuid);
        QVERIFY(found.ok());
        QCOMPARE(found.value.size(), size_t(1)); // the same record, the same uuid
        QCOMPARE(found.value.front(), r);
    }
    QCOMPARE(resultOf[good], QStringLiteral("ok/"));
    QCOMPARE(resultOf[bad], QStringLiteral("failed/timeout"));
    QCOMPARE(recordsOf(storePath, {good, bad}), 2);
    QCOMPARE(korvex::test::jsonSchemaProblems(raw), QString());
}

// Records that cannot be kept: a store that cannot be opened stops the run
// before any unit; a record the journal or the store refuses ends the run
// with a non-zero status and the record's JSON on stderr.
void TstFlashEngine::recordsNotKeptEndTheRun_data()
{
    QTest::addColumn<QString>("fault"); // "store under a file", "full journal", "store locked"
    QTest::addColumn<bool>("flashed");
    QTest::newRow("store cannot be opened") << "store under a file" << false;
    QTest::newRow("journal on a full device") << "full journal" << true;
    QTest::newRow("store locked by another") << "store locked" << true;
}

void TstFlashEngine::recordsNotKeptEndTheRun()
{
    QFETCH(QString, fault);
    QFETCH(bool, flashed);
    const QByteArray image = bitstream(3 * 512, 4);
    const QString file = writeFile("held.bit", image);
    QTemporaryDir dir;
    QString storePath = dir.filePath("bench.sqlite");
    QString journal = dir.filePath("records.jsonl");
    QSqlDatabase lock;
    if (fault == "store under a file") {
        QFile plain(dir.filePath("plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        storePath = dir.filePath("plain/bench.sqlite");
    } else if (fault == "full journal") {
        journal = QStringLiteral("/dev/full");
    } else {
        // Another holds the store's write lock for the whole run.
        {
            station::LocalRecordStore made;
            QVERIFY(made.open(storePath).ok());
        }
        lock = QSqlDatabase::addDatabase("QSQLITE", "locker");
        lock.setDatabaseName(storePath);
        QVERIFY(lock.open());
        QVERIFY(QSqlQuery(lock).exec("BEGIN EXCLUSIVE"));
    }
    EngineRig rig({"--all", "--watch", "--fast", "--record", journal, "--local-store", storePath,
                   "write-flash", file});
    rig.add("HELD-1").plug();
    rig.start();
    // The run ends by itself (no stop asked), non-zero: 4, a record not written.
    QCOMPARE(rig.waitForExit(), int(kExitFile));
    QCOMPARE(rig.devices[0]->model().flash(FlashPart::Part2) == bytesOf(image), flashed);
    QCOMPARE(korvex::test::jsonSchemaProblems(rig.rawJson()), QString());
    bool errorTold = false;
    for (const QJsonObject &o : rig.json())
        errorTold = errorTold
                    || (o.value("event") == "error" && o.value("code") == "file-write-error");
    QVERIFY(errorTold);
    const QByteArray err = rig.rawErr();
    const qsizetype at = err.indexOf("korvex-flash: record not saved: ");
    QCOMPARE(at >= 0, flashed);
    if (flashed) {
        const QByteArray line = err.mid(at + 32, err.indexOf('\n', at) - at - 32);
        const station::LineRecord r = recordOfLine(QJsonDocument::fromJson(line).object());
        QCOMPARE(r.serial, QStringLiteral("HELD-1"));
        QCOMPARE(r.result, QStringLiteral("ok"));
        QVERIFY(!r.uuid.isEmpty());
        QCOMPARE(err.count("record not saved"), 1);
    }
    if (lock.isOpen()) {
        QSqlQuery(lock).exec("ROLLBACK");
        lock.close();
        lock = QSqlDatabase();
        QSqlDatabase::removeDatabase("locker");
        QCOMPARE(recordsOf(storePath, {"HELD-1"}), 0); // held, told, not half-written
    }
}

// The sink admits a unit only while every record so far is committed.
void TstFlashEngine::admitsOnlyWhileRecordsAreKept_data()
{
    QTest::addColumn<bool>("fullJournal");
    QTest::newRow("records kept") << false;
    QTest::newRow("a record held") << true;
}

void TstFlashEngine::admitsOnlyWhileRecordsAreKept()
{
    QFETCH(bool, fullJournal);
    QTemporaryDir dir;
    station::KeeperOptions k;
    k.localPath = dir.filePath("bench.sqlite");
    k.journalPath = fullJournal ? QStringLiteral("/dev/full") : dir.filePath("records.jsonl");
    k.retryMs = 600000;
    station::RecordKeeper keeper(k);
    QVERIFY(keeper.open().ok());
    const Result<Options> options = parseCommandLine({"--all", "write-flash", "x.bit"});
    QVERIFY(options.ok());
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    {
        Reporter reporter(options.value, out, err, ProgressStyle::None);
        FlashSink sink(reporter, options.value);
        sink.keeper = &keeper;
        int held = 0;
        sink.onRecordsHeld = [&held](const Error &) { ++held; };
        station::UnitRef first;
        first.key = "/sys/a";
        first.serial = "ADMIT-1";
        station::UnitRef second = first;
        second.key = "/sys/b";
        QVERIFY(sink.admit(first));
        sink.unitStarted(first, 1);
        station::UnitResult passed;
        passed.outcome = station::Outcome::Passed;
        sink.unitFinished(first, passed);
        QCOMPARE(sink.admit(second), !fullJournal);
        QCOMPARE(held, fullJournal ? 1 : 0);
        QCOMPARE(int(keeper.heldRecords().size()), fullJournal ? 1 : 0);
    }
    std::fclose(out);
    std::fclose(err);
}

// With a line store that cannot be reached, the run keeps flashing; the
// queue is told once when records start waiting and once more when the
// line store has them all.
void TstFlashEngine::lineStoreWaitingToldOnceThenEmpty()
{
    if (!korvex::test::PostgresCluster::available())
        QFAIL("PostgreSQL 15 is not installed (scripts/install-deps.sh)");
    korvex::test::PostgresCluster pg;
    QVERIFY2(pg.create(), qPrintable(pg.error()));
    QVERIFY2(pg.stop(false), qPrintable(pg.error()));
    const QString file = writeFile("line.bit", bitstream(2 * 512, 8));
    QTemporaryDir dir;
    EngineRig rig({"--all", "--watch", "--fast", "--store", pg.url(), "--local-store",
                   dir.filePath("bench.sqlite"), "write-flash", file});
    rig.add("LINE-1").plug();
    rig.start();
    const auto lineEvents = [&rig] {
        QStringList told;
        for (const QJsonObject &o : rig.json()) {
            if (o.value("event") == "line-store")
                told << QString::number(o.value("waiting").toInt()) + ":"
                            + o.value("message").toString().section(' ', 0, 4);
        }
        return told;
    };
    QTRY_COMPARE_WITH_TIMEOUT(lineEvents().size(), 1, kWaitMs);
    QCOMPARE(lineEvents(), QStringList{"1:Line store: 1 record waiting"});
    QVERIFY2(pg.start(), qPrintable(pg.error()));
    QTRY_COMPARE_WITH_TIMEOUT(lineEvents().size(), 2, kWaitMs * 2);
    QCOMPARE(lineEvents().last(), QStringLiteral("0:Line store: every record sent"));
    rig.engine->interrupt();
    QCOMPARE(rig.waitForExit(), int(kExitOk));
    QCOMPARE(lineEvents().size(), 2);
    QCOMPARE(korvex::test::jsonSchemaProblems(rig.rawJson()), QString());
}

// A run with a line store it can reach ends once the line store has
// confirmed the run's records, so that they do not wait for the next run.
void TstFlashEngine::runEndsOnceTheLineStoreHasItsRecords()
{
    if (!korvex::test::PostgresCluster::available())
        QFAIL("PostgreSQL 15 is not installed (scripts/install-deps.sh)");
    korvex::test::PostgresCluster pg;
    QVERIFY2(pg.create(), qPrintable(pg.error()));
    const QString file = writeFile("drain.bit", bitstream(2 * 512, 11));
    QTemporaryDir dir;
    const QString journal = dir.filePath("records.jsonl");
    EngineRig rig({"--fast", "--store", pg.url(), "--local-store", dir.filePath("bench.sqlite"),
                   "--record", journal, "write-flash", file});
    rig.add("DRAIN-1").plug();
    rig.start();
    QCOMPARE(rig.waitForExit(), int(kExitOk));
    const std::vector<QJsonObject> lines = journalOf(journal);
    QCOMPARE(lines.size(), size_t(1));
    station::LineStore server;
    QVERIFY(server.open(station::parseLineConnection(pg.url()).value).ok());
    const Result<std::vector<station::LineRecord>> found = server.find(
        lines.front().value("uuid").toString());
    QVERIFY(found.ok());
    QCOMPARE(found.value.size(), size_t(1)); // there when the run ended
}

QTEST_GUILESS_MAIN(TstFlashEngine)
#include "tst_flash_engine.moc"
