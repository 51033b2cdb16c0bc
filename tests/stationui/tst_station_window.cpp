// The station window fed by tables of engine events: what each tile shows, the
// totals, the records (kept by the record keeper in a store of the test's
// own), Start and Stop, a record that is not saved, the operator, the line
// store's queue, the release and the slot names. No engine: a fake runner takes the calls
// and the tests speak for the engine through the window's StationSink.
// Signed .korvex releases are written with the release library and signed on
// the spot by the minisign program; a temporary folder stands in for /etc/korvex.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextDocumentFragment>
#include <QUuid>

#include "release/release_file.h"
#include "station/records/line_record.h"
#include "station/records/line_store.h"
#include "station/records/local_record_store.h"
#include "station/records/record_journal.h"
#include "station/records/record_keeper.h"
#include "station/station_events.h"
#include "stationui/operator_dialog.h"
#include "stationui/station_board.h"
#include "stationui/station_release.h"
#include "stationui/station_tile.h"
#include "stationui/station_window.h"
#include "tests/release/release_fixture.h"
#include "tests/support/json_schema_check.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/unit_result_table.h"

using namespace korvex;
using namespace korvex::station;
using namespace korvex::stationui;

namespace {

class FakeRunner final : public StationRunner {
public:
    void observe() override { ++observed; }
    void start(const StationRequest &request) override
    {
        ++started;
        last = request;
    }
    // As the engine does: with no unit running, the run is over at once.
    void stopTakingUnits() override
    {
        ++stoppedTaking;
        if (sink != nullptr && runningNow == 0)
            sink->summary({});
    }
    void stopNow() override { ++stoppedNow; }
    int running() const override { return runningNow; }

    int observed = 0;
    int started = 0;
    int stoppedTaking = 0;
    int stoppedNow = 0;
    int runningNow = 0;
    StationRequest last;
    StationSink *sink = nullptr;
};

// The units of the tables, by letter. "a" is another unit in A's slot; "R" is
// A back under a new node (same serial) after its firmware changed. "N1", "N2"
// and "n1" are off USB (uhid) at one node, one after the other; "n1" has N1's
// serial. A letter with "~" is the unit as the engine tells it before Start,
// when it has no slot names yet.
UnitRef unitOf(const QString &name)
{
    if (name.endsWith(QLatin1Char('~'))) {
        UnitRef u = unitOf(name.chopped(1));
        u.slot.clear();
        return u;
    }
    const QString &letter = name;
    struct Row {
        const char *letter, *key, *port, *slot, *serial, *node;
    };
    static const Row rows[] = {
        {"A", "/sys/devices/usb1/1-1.1/0003:04B4:00F8.0001/hidraw/hidraw0", "1-1.1", "A1", "SN-A",
         "/dev/hidraw0"},
        {"B", "/sys/devices/usb1/1-1.2/0003:04B4:00F8.0002/hidraw/hidraw1", "1-1.2", "A2", "SN-B",
         "/dev/hidraw1"},
        {"C", "/sys/devices/usb1/1-1.3/0003:04B4:00F8.0003/hidraw/hidraw2", "1-1.3", "", "SN-C",
         "/dev/hidraw2"},
        {"a", "/sys/devices/usb1/1-1.1/0003:04B4:00F8.0004/hidraw/hidraw0", "1-1.1", "A1", "SN-A2",
         "/dev/hidraw0"},
        {"R", "/sys/devices/usb1/1-1.1/0003:04B4:00F8.0005/hidraw/hidraw3", "1-1.1", "A1", "SN-A",
         "/dev/hidraw3"},
        {"X", "/sys/devices/usb1/1-1.4/0003:04B4:00F8.0006/hidraw/hidraw4", "1-1.4", "A10", "SN-X",
         "/dev/hidraw4"},
        {"N1", "/sys/devices/virtual/misc/uhid/0003:04B4:00F8.0010/hidraw/hidraw3", "", "", "SN-N1",
         "/dev/hidraw3"},
        {"N2", "/sys/devices/virtual/misc/uhid/0003:04B4:00F8.0011/hidraw/hidraw3", "", "", "SN-N2",
         "/dev/hidraw3"},
        {"n1", "/sys/devices/virtual/misc/uhid/0003:04B4:00F8.0012/hidraw/hidraw3", "", "", "SN-N1",
         "/dev/hidraw3"},
    };
    for (const Row &r : rows) {
        if (letter == QLatin1String(r.letter)) {
            UnitRef u;
            u.key = QString::fromLatin1(r.key);
            u.port = QString::fromLatin1(r.port);
            u.slot = QString::fromLatin1(r.slot);
            u.serial = QString::fromLatin1(r.serial);
            u.node = QString::fromLatin1(r.node);
            u.hidInstance = u.key.section(QLatin1Char('/'), 5, 5);
            u.product = QStringLiteral("Korvex");
            u.productId = 0x00F8;
            return u;
        }
    }
    qFatal("no unit %s", qPrintable(letter));
}

Part partOf(const QString &n) { return n == QLatin1String("2") ? Part::Part2 : Part::Part1; }

// Where the engine says a time-out happened, and what ran out.
const QString kTimeoutWhere = QStringLiteral("part2, chunk 37 of 137 (offset 18944)");
const QString kTimeoutWhat = QStringLiteral("no reply to command 0x11 within 60 s");

// "ok", "removed", "removed:write-error", "mismatch", "interrupted", "erased", "failed:timeout",
// "failed:write-error"
UnitResult resultOf(const QString &word, int64_t ms)
{
    UnitResult r;
    r.elapsedMs = ms;
    if (word == QLatin1String("ok")) {
        r.outcome = Outcome::Passed;
        r.partsWritten = {Part::Part1, Part::Part2};
        r.verified = true;
    } else if (word == QLatin1String("removed")) {
        r.outcome = Outcome::Removed;
        r.error = korvex::Error(Code::Removed);
    } else if (word == QLatin1String("removed:write-error")) { // pulled out mid-write
        r.outcome = Outcome::Removed;
        r.error = korvex::Error(Code::WriteError, ENODEV);
    } else if (word == QLatin1String("mismatch")) {
        r.outcome = Outcome::Mismatch;
        r.error = korvex::Error(Code::Mismatch);
        r.partsWritten = {Part::Part1, Part::Part2};
    } else if (word == QLatin1String("interrupted")) {
        r.outcome = Outcome::Interrupted;
        r.error = korvex::Error(Code::Interrupted);
    } else if (word == QLatin1String("wrong-product")) { // refused by the engine, nothing sent
        r.outcome = Outcome::WrongProduct;
        r.error = korvex::Error(Code::WrongProduct);
    } else if (word == QLatin1String("erased")) {
        r.outcome = Outcome::ErasedNotWritten;
        r.error = korvex::Error(Code::ErasedNotWritten);
        r.partsErased = {Part::Part1};
    } else if (word == QLatin1String("failed:timeout")) {
        r.outcome = Outcome::Failed;
        r.error = korvex::Error(Code::Timeout, 0, kTimeoutWhat);
        r.error.prefix(kTimeoutWhere);
    } else if (word == QLatin1String("failed:write-error")) {
        r.outcome = Outcome::Failed;
        r.error = korvex::Error(Code::WriteError, EPIPE);
    } else {
        qFatal("no result %s", qPrintable(word));
    }
    return r;
}

// One step of a table's script, as the engine would say it:
//   seen A | unusable A | noaccess A | start A | prog A PART BYTES TOTAL | done A PART
//   vstart A | verified A BYTES | mismatch A OFFSET EXPECTED ACTUAL | finish A RESULT MS
//   gone A | skipped A | line A KIND [PART] | wait MS | summary
// where KIND is a session line: erase, download, loading, ok, stopped, timeout.
SessionLine sessionLineOf(const QString &kind, const QString &part)
{
    static const std::map<QString, SessionLine::Kind> kinds{
        {QStringLiteral("erase"), SessionLine::Kind::Erasing},
        {QStringLiteral("download"), SessionLine::Kind::Downloading},
        {QStringLiteral("loading"), SessionLine::Kind::Loading},
        {QStringLiteral("ok"), SessionLine::Kind::StageOk},
        {QStringLiteral("stopped"), SessionLine::Kind::Stopped},
        {QStringLiteral("timeout"), SessionLine::Kind::Timeout},
    };
    const auto it = kinds.find(kind);
    if (it == kinds.end())
        qFatal("no session line %s", qPrintable(kind));
    SessionLine line;
    line.kind = it->second;
    line.stage = part == QLatin1String("part1") ? Stage::Part1 : Stage::Part2;
    return line;
}

void play(StationSink &sink, int64_t &now, const QString &step)
{
    const QStringList w = step.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString &verb = w.at(0);
    const auto num = [&](int i) { return w.at(i).toLongLong(nullptr, 0); };
    if (verb == QLatin1String("wait"))
        now += num(1);
    else if (verb == QLatin1String("summary"))
        sink.summary({});
    else if (verb == QLatin1String("seen"))
        sink.unitSeen(unitOf(w.at(1)), Usability::Usable);
    else if (verb == QLatin1String("unusable"))
        sink.unitSeen(unitOf(w.at(1)), Usability::Unusable);
    else if (verb == QLatin1String("noaccess"))
        sink.unitSeen(unitOf(w.at(1)), Usability::NoAccess);
    else if (verb == QLatin1String("start"))
        sink.unitStarted(unitOf(w.at(1)), 1);
    else if (verb == QLatin1String("prog"))
        sink.partProgress(unitOf(w.at(1)), partOf(w.at(2)), num(3), num(4));
    else if (verb == QLatin1String("done"))
        sink.partDone(unitOf(w.at(1)), partOf(w.at(2)));
    else if (verb == QLatin1String("vstart"))
        sink.verifyStarted(unitOf(w.at(1)));
    else if (verb == QLatin1String("verified"))
        sink.verified(unitOf(w.at(1)), VerifyResult{VerifyResult::Kind::Verified, num(2)});
    else if (verb == QLatin1String("mismatch"))
        sink.verified(unitOf(w.at(1)), VerifyResult{VerifyResult::Kind::Mismatch, 0, num(2),
                                                    uint8_t(num(3)), uint8_t(num(4))});
    else if (verb == QLatin1String("finish"))
        sink.unitFinished(unitOf(w.at(1)), resultOf(w.at(2), num(3)));
    else if (verb == QLatin1String("skipped"))
        sink.unitSkipped(unitOf(w.at(1)), SkipReason::AlreadyPassed);
    else if (verb == QLatin1String("gone"))
        sink.unitGone(unitOf(w.at(1)));
    else if (verb == QLatin1String("line"))
        sink.unitLine(unitOf(w.at(1)), sessionLineOf(w.at(2), w.value(3)));
    else
        qFatal("no step %s", qPrintable(step));
}

// A full disk for this process: every file write past the first byte fails
// (EFBIG; SIGXFSZ is ignored), as on a disk with no room left. Pipes and
// terminals are not files: the test's own output still goes out.
class FullDisk {
public:
    FullDisk() = default;
    ~FullDisk() { free(); }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;
    void fill()
    {
        if (full_)
            return;
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved_) == 0);
        rlimit tight = saved_;
        tight.rlim_cur = 1;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &tight) == 0);
        full_ = true;
    }
    void free()
    {
        if (full_)
            ::setrlimit(RLIMIT_FSIZE, &saved_);
        full_ = false;
    }

private:
    bool full_ = false;
    rlimit saved_{};
};

// Another writer that holds the store's write lock for holdMs (or until
// release()), on a thread (and a connection) of its own: the store's commits
// wait for it, and fail once the store's busy time-out has passed.
class StoreLock {
public:
    StoreLock(const QString &path, int holdMs)
    {
        thread_ = std::thread([this, path, holdMs] {
            const QString name = QUuid::createUuid().toString();
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
                db.setDatabaseName(path);
                if (db.open() && QSqlQuery(db).exec(QStringLiteral("BEGIN EXCLUSIVE"))) {
                    locked_ = true;
                    std::unique_lock<std::mutex> lock(mutex_);
                    wake_.wait_for(lock, std::chrono::milliseconds(holdMs),
                                   [this] { return releasing_; });
                    released_ = true;
                    lock.unlock();
                    QSqlQuery(db).exec(QStringLiteral("COMMIT"));
                } else {
                    failed_ = true;
                }
                db.close();
            }
            QSqlDatabase::removeDatabase(name);
        });
    }
    ~StoreLock() { release(); }
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    bool waitLocked() const
    {
        return QTest::qWaitFor([this] { return locked_ || failed_; }) && locked_;
    }
    bool released() const { return released_; }
    void release()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            releasing_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> locked_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool releasing_ = false;
    std::thread thread_;
};

// The records in the store at path, in commit order (none stored: empty).
std::vector<LineRecord> storedIn(const QString &path)
{
    std::vector<LineRecord> out;
    if (!QFileInfo::exists(path))
        return out;
    LocalRecordStore store;
    if (!store.open(path).ok())
        return out;
    const Result<std::vector<PendingRecord>> unsent = store.unsent(1 << 20);
    for (const PendingRecord &p : unsent.value)
        out.push_back(p.record);
    return out;
}

int copiesIn(const QString &path, const QString &uuid)
{
    const std::vector<LineRecord> records = storedIn(path);
    return int(std::count_if(records.begin(), records.end(),
                             [&](const LineRecord &r) { return r.uuid == uuid; }));
}

// What is written to stderr while it lives (a pipe: not a file, so a full
// disk does not stop it).
class StderrCapture {
public:
    StderrCapture()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        read_ = fds[0];
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
    }
    ~StderrCapture()
    {
        restore();
        if (read_ >= 0)
            ::close(read_);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    QByteArray take()
    {
        restore();
        QByteArray out;
        char buffer[4096];
        ssize_t n = 0;
        while (read_ >= 0 && (n = ::read(read_, buffer, sizeof buffer)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    int read_ = -1;
    int saved_ = -1;
};

// A window on a fake runner, with a release of both parts and its records in
// a store and a journal in a temporary folder; the board's clock is `now`.
struct Rig {
    int64_t now = 0;
    QTemporaryDir dir;
    FakeRunner runner;
    std::unique_ptr<StationWindow> window;
    QByteArray img = QByteArray("CY") + QByteArray(1000, 'i');
    QByteArray bit = QByteArray("\xff\x00", 2) + QByteArray(2000, 'b');

    // policy: the site's policy file, written before the window reads it (null: none).
    FullDisk disk; // after the window: the disk has room again before the window goes
    explicit Rig(const QByteArray &policy = {}, int retryMs = 50)
    {
        TrustPaths trust;
        trust.keysDir = path(QStringLiteral("trusted-keys.d"));
        trust.policyFile = path(QStringLiteral("policy"));
        trust.owner = uint(getuid()); // root's in use: the test's own here
        QDir().mkpath(trust.keysDir);
        if (!policy.isNull())
            write(QStringLiteral("policy"), policy);
        window = std::make_unique<StationWindow>(
            QStringLiteral("9.8.7"), [this] { return now; }, trust);
        window->setConfirmStopNow([](int) { return false; });
        window->setRunner(&runner);
        runner.sink = &window->sink();
        KeeperOptions records;
        records.localPath = path(QStringLiteral("records/records.sqlite"));
        records.journalPath = path(QStringLiteral("records/record.jsonl"));
        records.bench = loadBenchIdentity(QString(), QStringLiteral("9.8.7")).value;
        records.retryMs = retryMs;
        window->setRecordOptions(records);
        write(QStringLiteral("fw-1.4.img"), img);
        write(QStringLiteral("fw-1.4.bit"), bit);
    }
    QString path(const QString &name) const { return dir.filePath(name); }
    void write(const QString &name, const QByteArray &bytes) const
    {
        QFile f(path(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    bool openAndStart()
    {
        return window->openRelease({path(QStringLiteral("fw-1.4.img"))}) && window->start();
    }
    void play(const QString &script)
    {
        for (const QString &step : script.split(QLatin1Char(';'), Qt::SkipEmptyParts))
            ::play(window->sink(), now, step.trimmed());
        window->refreshNow();
    }
    // play, with the operator's steps besides the engine's: "Start", "Stop",
    // "running N" (the units the engine runs now, as the runner tells them),
    // "full" (the disk fills up), "room" (it has room again), "held" (the
    // keeper has told that a record is not saved) and "saved" (that every
    // record is saved again).
    void act(const QString &script)
    {
        for (const QString &raw : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString step = raw.trimmed();
            if (step == QLatin1String("Start"))
                QVERIFY(window->start());
            else if (step == QLatin1String("Stop"))
                window->stop();
            else if (step == QLatin1String("full"))
                disk.fill();
            else if (step == QLatin1String("room"))
                disk.free();
            else if (step == QLatin1String("held"))
                QTRY_VERIFY(window->board().recordFailed());
            else if (step == QLatin1String("saved"))
                QTRY_VERIFY(!window->board().recordFailed());
            else if (step.startsWith(QLatin1String("running ")))
                runner.runningNow = step.section(QLatin1Char(' '), 1).toInt();
            else
                ::play(window->sink(), now, step);
        }
        window->refreshNow();
    }
    QStringList tileNames() const
    {
        QStringList names;
        for (StationTile *t : window->tilesInOrder())
            names << t->slotText();
        return names;
    }
    // The records in the window's store, once the keeper has committed what
    // it was given.
    std::vector<LineRecord> stored() const
    {
        if (RecordKeeper *keeper = window->keeper())
            (void)keeper->settle();
        return storedIn(window->localStorePath());
    }
    // The same, in their JSON form.
    QList<QJsonObject> records() const
    {
        QList<QJsonObject> out;
        for (const LineRecord &r : stored())
            out << recordToJson(r);
        return out;
    }
    // The journal's lines (--record FILE).
    QList<QJsonObject> journal() const
    {
        QList<QJsonObject> lines;
        QFile f(window->recordPath());
        if (!f.open(QIODevice::ReadOnly))
            return lines;
        for (const QByteArray &line : f.readAll().split('\n')) {
            if (!line.isEmpty())
                lines << QJsonDocument::fromJson(line).object();
        }
        return lines;
    }
    // "result" or "result:code" of each record.
    QStringList recordSummary() const
    {
        QStringList out;
        for (const QJsonObject &o : records()) {
            const QString code = o.value(QStringLiteral("code")).toString();
            out << o.value(QStringLiteral("result")).toString()
                       + (code.isEmpty() ? QString() : QLatin1Char(':') + code);
        }
        return out;
    }
    StationTile *tileA() const { return window->tileWidget(QStringLiteral("port:1-1.1")); }
};

const QString kToVerify = QStringLiteral("seen A; start A; prog A 1 1000 1000; done A 1; "
                                         "prog A 2 2000 2000; done A 2; vstart A");

QString totals(int passed, int failed, int running, const QString &rate = QStringLiteral("-"))
{
    return QStringLiteral("Passed %1    Failed %2    Running %3    %4 units/h")
        .arg(passed)
        .arg(failed)
        .arg(running)
        .arg(rate);
}

} // namespace

class TestStationWindow : public QObject {
    Q_OBJECT
private slots:
    void tileFollowsTheEngine_data();
    void deviceStringsShownEscaped();
    void tileFollowsTheEngine();
    void recordCarriesTheUnit();
    void mismatchIsRecordedWithItsOffset();
    void nothingIsFlashedBeforeStart();
    void recordNotSavedStopsTakingUnits();
    void unitPresentAtStartOnAFullDisk();
    void storeThatCannotBeOpenedKeepsTheStationIdle();
    void nextUnitWaitsForTheRecord_data();
    void nextUnitWaitsForTheRecord();
    void anotherStoreTakesTheHeldRecords();
    void closingWithHeldRecordsAsksFirst_data();
    void closingWithHeldRecordsAsksFirst();
    void operatorAskedAtStart_data();
    void operatorAskedAtStart();
    void lineStoreQueueInTheStatusBar();
    void lineStoreQueueFollowsTheServer();
    void recordHasItsFields_data();
    void recordHasItsFields();
    void recordResultNamesAreKorvexFlashs_data();
    void recordResultNamesAreKorvexFlashs();
    void failedUnitLogNamesWhereItStopped();
    void stopWhileTwoUnitsRun();
    void tilesAreOrderedBySlot();
    void tileSaysWhatANewUnitWaitsFor_data();
    void tileSaysWhatANewUnitWaitsFor();
    void statusLineFollowsTheRun_data();
    void statusLineFollowsTheRun();
    void tilesHaveNamesOfTheirOwn_data();
    void tilesHaveNamesOfTheirOwn();
    void windowOpensWithTwoRowsOfFour();
    void longNameKeepsBothEnds();
    void unplugStormLeavesNoStaleTile();
    void tileIsNamedForAssistiveTechnology();
    void clickOnTileShowsItsLog();
    void progressRepaintsAreCoalesced();
    void shortcutsDriveTheStation();
    void releaseBringsItsPartner();
    void releasePartnerInAnyCase_data();
    void releasePartnerInAnyCase();
    void releaseRefusals_data();
    void releaseRefusals();
    void slotNamesFile_data();
    void slotNamesFile();
    void initTestCase();
    void korvexRelease_data();
    void korvexRelease();
    void releaseTextShownEscaped_data();
    void releaseTextShownEscaped();
    void policySetsTheSwitch_data();
    void policySetsTheSwitch();

private:
    // A release of rig's img and bit: "trusted" and "stranger" signed by that
    // key, "unsigned", "tampered" (signed, then its manifest's version changed).
    QString writeKorvex(const Rig &rig, const QString &kind);

    QTemporaryDir keysDir_;
    release::test::KeyPair trusted_;
    release::test::KeyPair stranger_;
};

void TestStationWindow::tileFollowsTheEngine_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("progress");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("totals");
    QTest::addColumn<QStringList>("records");

    QTest::newRow("plugged in before start: ready")
        << "seen A"
        << "Ready" << 0 << "SN-A" << totals(0, 0, 0) << QStringList{};
    QTest::newRow("flashing part1")
        << "seen A; start A; prog A 1 430 1000"
        << "Flashing part1 43 %" << 43 << "SN-A" << totals(0, 0, 1) << QStringList{};
    QTest::newRow("flashing part2")
        << "seen A; start A; prog A 1 1000 1000; done A 1; prog A 2 500 2000"
        << "Flashing part2 25 %" << 25 << "SN-A" << totals(0, 0, 1) << QStringList{};
    QTest::newRow("verifying") << kToVerify << "Verifying" << 0 << "SN-A" << totals(0, 0, 1)
                               << QStringList{};
    QTest::newRow("passed") << kToVerify + "; verified A 2002; wait 3600000; finish A ok 9000"
                            << "Passed" << 100 << "SN-A" << totals(1, 0, 0, "1")
                            << QStringList{"ok"};
    QTest::newRow("mismatch")
        << kToVerify + "; mismatch A 4096 0x5a 0xa5; finish A mismatch 9000"
        << "Failed: part2 differs at offset 4096 (0x1000): expected 0x5a, read 0xa5" << 0 << "SN-A"
        << totals(0, 1, 0) << QStringList{"mismatch:mismatch"};
    QTest::newRow("time-out") << "seen A; start A; prog A 1 10 1000; finish A failed:timeout 60000"
                              << "Failed: the unit did not answer in time" << 0 << "SN-A"
                              << totals(0, 1, 0) << QStringList{"failed:timeout"};
    QTest::newRow("write error names the system's reason")
        << "seen A; start A; finish A failed:write-error 10"
        << "Failed: failed to write to the unit: Broken pipe" << 0 << "SN-A" << totals(0, 1, 0)
        << QStringList{"failed:write-error"};
    QTest::newRow("unplug during verify, before the engine's result")
        << kToVerify + "; gone A"
        << "Removed" << 0 << "SN-A" << totals(0, 0, 0) << QStringList{};
    QTest::newRow("unplug during verify, then the engine's result")
        << kToVerify + "; gone A; finish A removed 5000"
        << "Removed" << 0 << "SN-A" << totals(0, 1, 0) << QStringList{"removed:removed"};
    QTest::newRow("progress after the unplug does not revive the tile")
        << "seen A; start A; gone A; prog A 1 500 1000"
        << "Removed" << 0 << "SN-A" << totals(0, 0, 0) << QStringList{};
    QTest::newRow("a passed unit pulled out keeps its result")
        << kToVerify + "; verified A 2002; finish A ok 9000; gone A"
        << "Passed" << 100 << "SN-A" << totals(1, 0, 0) << QStringList{"ok"};
    QTest::newRow("a failed unit pulled out keeps its result")
        << "seen A; start A; finish A failed:timeout 10; gone A"
        << "Failed: the unit did not answer in time" << 0 << "SN-A" << totals(0, 1, 0)
        << QStringList{"failed:timeout"};
    QTest::newRow("the next unit in the slot clears it")
        << "seen A; start A; finish A failed:timeout 10; gone A; seen a"
        << "Ready" << 0 << "SN-A2" << totals(0, 1, 0) << QStringList{"failed:timeout"};
    QTest::newRow("the same unit re-enumerating keeps its result")
        << kToVerify + "; verified A 2002; finish A ok 9000; gone A; seen R"
        << "Passed" << 100 << "SN-A" << totals(1, 0, 0) << QStringList{"ok"};
    QTest::newRow("wrong product: refused, nothing sent")
        << "seen A; finish A wrong-product 0"
        << "Failed: wrong product: the release is for other products; nothing was sent" << 0
        << "SN-A" << totals(0, 1, 0) << QStringList{"wrong-product:wrong-product"};
    QTest::newRow("unusable") << "unusable A"
                              << "Unusable" << 0 << "SN-A" << totals(0, 0, 0) << QStringList{};
    QTest::newRow("no access") << "noaccess A"
                               << "No access" << 0 << "SN-A" << totals(0, 0, 0) << QStringList{};
    QTest::newRow("a unit whose serial passed already is not flashed again")
        << "seen A; skipped A"
        << "Not flashed: its serial passed earlier in this run" << 0 << "SN-A" << totals(0, 0, 0)
        << QStringList{};
    QTest::newRow("stopped after the erase")
        << "seen A; start A; finish A erased 100"
        << "Failed: part1 erased and not written: flash the unit again" << 0 << "SN-A"
        << totals(0, 1, 0) << QStringList{"erased:erased-not-written"};
}

void TestStationWindow::tileFollowsTheEngine()
{
    QFETCH(QString, script);
    Rig rig;
    QVERIFY(rig.openAndStart());
    rig.now = 1; // the run started at 0
    rig.play(script);
    StationTile *tile = rig.tileA();
    QVERIFY(tile != nullptr);
    QTEST(tile->stateText(), "state");
    QTEST(tile->progress(), "progress");
    QTEST(tile->serialText(), "serial");
    QCOMPARE(tile->slotText(), QStringLiteral("A1"));
    QTEST(rig.window->totalsText(), "totals");
    QTEST(rig.recordSummary(), "records");
    QVERIFY(!rig.window->bannerShown());
}

void TestStationWindow::recordCarriesTheUnit()
{
    Rig rig;
    QVERIFY(rig.openAndStart());
    rig.play(kToVerify + "; verified A 2002; finish A ok 9000");
    const std::vector<LineRecord> records = rig.stored();
    QCOMPARE(records.size(), std::size_t(1));
    const LineRecord &r = records.front();
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$"))
                .match(r.uuid)
                .hasMatch());
    QCOMPARE(r.uuid, rig.window->board().tile(QStringLiteral("port:1-1.1"))->recordUuid);
    // The unit and its slot.
    QCOMPARE(r.serial, QStringLiteral("SN-A"));
    QCOMPARE(r.productId, 0x00F8);
    QCOMPARE(r.port, QStringLiteral("1-1.1"));
    QCOMPARE(r.slot, QStringLiteral("A1"));
    // The bench: the host, the login of the user, the tool's version.
    QCOMPARE(r.station, loadBenchIdentity(QString(), QString()).value.station);
    QCOMPARE(r.operatorName, rig.window->operatorName());
    QCOMPARE(r.operatorName, loadBenchIdentity(QString(), QString()).value.operatorName);
    QVERIFY(!r.operatorName.isEmpty());
    QCOMPARE(r.toolVersion, QStringLiteral("9.8.7"));
    // The attempt.
    QCOMPARE(r.attempt, 1);
    QCOMPARE(r.result, QStringLiteral("ok"));
    QVERIFY(r.code.isEmpty());
    QCOMPARE(r.endMs - r.startMs, int64_t(9000));
    QVERIFY(std::abs(r.endMs - QDateTime::currentMSecsSinceEpoch()) < 60 * 1000);
    QCOMPARE(r.verify.result, QStringLiteral("verified"));
    QCOMPARE(r.verify.bytes, int64_t(2002));
    // Loose files: each with its hash, no release.
    QVERIFY(r.releaseVersion.isEmpty());
    QCOMPARE(r.files.size(), std::size_t(2));
    QCOMPARE(r.files[0].part, QStringLiteral("part1"));
    QCOMPARE(r.files[0].size, rig.img.size());
    QCOMPARE(
        r.files[0].sha256,
        QString::fromLatin1(QCryptographicHash::hash(rig.img, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(
        r.files[1].sha256,
        QString::fromLatin1(QCryptographicHash::hash(rig.bit, QCryptographicHash::Sha256).toHex()));
    // Nothing says it was not saved.
    QCOMPARE(rig.tileA()->stateText(), QStringLiteral("Passed"));
    QVERIFY(rig.tileA()->recordText().isEmpty());
}

void TestStationWindow::mismatchIsRecordedWithItsOffset()
{
    Rig rig;
    QVERIFY(rig.openAndStart());
    rig.play(kToVerify + "; mismatch A 4096 0x5a 0xa5; finish A mismatch 9000");
    const QJsonObject o = rig.records().value(0);
    QCOMPARE(o.value("result").toString(), QStringLiteral("mismatch"));
    QCOMPARE(o.value("code").toString(), QStringLiteral("mismatch"));
    const QJsonObject v = o.value("verify").toObject();
    QCOMPARE(v.value("result").toString(), QStringLiteral("mismatch"));
    QCOMPARE(v.value("offset").toInt(), 4096);
    QCOMPARE(v.value("expected").toInt(), 0x5a);
    QCOMPARE(v.value("actual").toInt(), 0xa5);
}

void TestStationWindow::nothingIsFlashedBeforeStart()
{
    Rig rig;
    QCOMPARE(rig.runner.observed, 1);
    QVERIFY(rig.window->openRelease({rig.path("fw-1.4.img")}));
    rig.play("seen A");
    QVERIFY(!rig.window->sink().admit(unitOf("A")));
    QCOMPARE(rig.runner.started, 0);
    QVERIFY(rig.window->start());
    QCOMPARE(rig.runner.started, 1);
    QVERIFY(rig.window->sink().admit(unitOf("A")));
    const StationRequest &r = rig.runner.last;
    QVERIFY(r.verify);              // on by default
    QCOMPARE(r.pace, Pace::Device); // the device's own pace by default
    QVERIFY(r.watch);
    QVERIFY(r.choice.all);
    QCOMPARE(r.images.parts.size(), std::size_t(2));
    QCOMPARE(r.images.parts[0].bytes, rig.img);
    QCOMPARE(r.images.parts[1].bytes, rig.bit);
    QVERIFY(!rig.window->startAction()->isEnabled());
    QVERIFY(!rig.window->openAction()->isEnabled()); // the images are pinned for the run
}

// The disk fills up while units run: the unit that finished keeps its own
// result on its tile, which adds that its record is not saved; no new unit
// is taken, the units running finish, and once the disk has room the record
// is saved (the tile says so), exactly once.
void TestStationWindow::recordNotSavedStopsTakingUnits()
{
    Rig rig;
    QVERIFY(rig.openAndStart());
    rig.play("seen A; seen B; start A; start B");
    QVERIFY(rig.window->sink().admit(unitOf("C")));
    rig.runner.runningNow = 1;
    rig.disk.fill();
    rig.play("finish A ok 100");
    QTRY_VERIFY(rig.window->bannerShown());
    rig.window->refreshNow();
    QVERIFY2(rig.window->bannerText().startsWith(QStringLiteral("A record is not saved (")),
             qPrintable(rig.window->bannerText()));
    QCOMPARE(rig.tileA()->stateText(), QStringLiteral("Passed"));
    QVERIFY2(rig.tileA()->recordText().startsWith(QStringLiteral("record not saved: ")),
             qPrintable(rig.tileA()->recordText()));
    QVERIFY(rig.tileA()->accessibleName().contains(QStringLiteral("; record not saved: ")));
    QVERIFY(!rig.window->sink().admit(unitOf("C")));
    QCOMPARE(rig.runner.stoppedTaking, 1);
    QCOMPARE(rig.window->phase(), StationWindow::Phase::Stopping);
    QCOMPARE(rig.window->statusText(), QStringLiteral("Stopping: a record is not saved; no new "
                                                      "unit is taken; running units finish."));
    // The unit still running finishes and is shown; the banner stays.
    rig.play("finish B ok 100; summary");
    QCOMPARE(rig.window->tileWidget("port:1-1.2")->stateText(), QStringLiteral("Passed"));
    QVERIFY(rig.window->bannerShown());
    QCOMPARE(rig.window->phase(), StationWindow::Phase::Idle);
    QVERIFY(rig.window->keeper()->status().held > 0);
    QVERIFY(!rig.window->start()); // nothing starts while a record is held
    QCOMPARE(rig.runner.started, 1);

    rig.disk.free();
    QTRY_COMPARE(rig.window->keeper()->status().held, 0);
    rig.window->refreshNow();
    QTRY_COMPARE(rig.tileA()->recordText(), QStringLiteral("record saved"));
    QVERIFY(!rig.window->bannerShown());
    const QString a = rig.window->board().tile(QStringLiteral("port:1-1.1"))->recordUuid;
    const QString b = rig.window->board().tile(QStringLiteral("port:1-1.2"))->recordUuid;
    QCOMPARE(copiesIn(rig.window->localStorePath(), a), 1);
    QCOMPARE(copiesIn(rig.window->localStorePath(), b), 1);
    QCOMPARE(rig.stored().size(), std::size_t(2));
    QTest::qWait(200); // the keeper's retries have nothing left to add
    QCOMPARE(rig.stored().size(), std::size_t(2));
    QVERIFY(rig.window->start()); // every record saved: the station takes units again
}

// As on a bench whose record disk filled up before Start: a unit present at
// Start is flashed and passes, and its tile says its record is not saved
// (it is not left at Passed with its record lost); once the disk has room,
// the record is stored, once.
void TestStationWindow::unitPresentAtStartOnAFullDisk()
{
    Rig rig;
    QVERIFY(rig.window->openRecords()); // the store is there, from an earlier day
    QVERIFY(rig.window->openRelease({rig.path("fw-1.4.img")}));
    rig.play("seen A");
    rig.disk.fill();
    QVERIFY(rig.window->start());
    QVERIFY(rig.window->sink().admit(unitOf("A")));
    rig.play(kToVerify + "; verified A 2002; finish A ok 9000");
    QTRY_VERIFY(rig.window->bannerShown());
    rig.window->refreshNow();
    QCOMPARE(rig.tileA()->stateText(), QStringLiteral("Passed"));
    QVERIFY2(rig.tileA()->recordText().startsWith(QStringLiteral("record not saved: ")),
             qPrintable(rig.tileA()->recordText()));
    QVERIFY(!rig.window->sink().admit(unitOf("B")));
    rig.disk.free();
    QTRY_COMPARE(rig.tileA()->recordText(), QStringLiteral("record saved"));
    const QString uuid = rig.window->board().tile(QStringLiteral("port:1-1.1"))->recordUuid;
    QCOMPARE(copiesIn(rig.window->localStorePath(), uuid), 1);
    QCOMPARE(rig.stored().size(), std::size_t(1));
    QCOMPARE(rig.journal().size(), 1);
}

// A store whose folder is a regular file cannot be opened: nothing starts,
// the banner says why (the store's path in front); another store, chosen,
// lets the station start.
void TestStationWindow::storeThatCannotBeOpenedKeepsTheStationIdle()
{
    Rig rig;
    rig.write("plain-file", "x");
    const QString below = rig.path("plain-file/records.sqlite");
    QVERIFY(rig.window->setLocalStorePath(below));
    QVERIFY(rig.window->openRelease({rig.path("fw-1.4.img")}));
    QVERIFY(!rig.window->start());
    QCOMPARE(rig.runner.started, 0);
    QVERIFY2(rig.window->bannerText().startsWith(QStringLiteral("The records cannot be saved (")),
             qPrintable(rig.window->bannerText()));
    QVERIFY2(rig.window->bannerText().contains(below), qPrintable(rig.window->bannerText()));
    QVERIFY(!rig.window->sink().admit(unitOf("A")));
    QCOMPARE(rig.window->phase(), StationWindow::Phase::Idle);

    QVERIFY(rig.window->setLocalStorePath(rig.path("other/records.sqlite")));
    QVERIFY(rig.window->start());
    QVERIFY(!rig.window->bannerShown());
    rig.play("seen A; start A; finish A ok 100");
    QCOMPARE(rig.recordSummary(), QStringList{"ok"});
    QCOMPARE(storedIn(rig.path("other/records.sqlite")).size(), std::size_t(1));
}

// A finished unit's record is committed on the keeper's thread (the board's
// thread does not wait for the disk); the next unit is admitted only once
// it is stored. A store that is slow (another writer holds it) holds the
// next unit back until it has the record; one that fails (a full disk) stops
// the board admitting units, told once.
void TestStationWindow::nextUnitWaitsForTheRecord_data()
{
    QTest::addColumn<bool>("full"); // false: the store is slow, true: the disk is full
    QTest::newRow("the store is slow") << false;
    QTest::newRow("the disk is full") << true;
}

void TestStationWindow::nextUnitWaitsForTheRecord()
{
    QFETCH(bool, full);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("records.sqlite"));
    KeeperOptions options;
    options.localPath = path;
    options.retryMs = 50;
    RecordKeeper keeper(options); // goes after the board
    QVERIFY(keeper.open().ok());
    StationBoard board([] { return int64_t(0); });
    board.beginRun({}, &keeper);
    QSignalSpy failed(&board, &StationBoard::recordWriteFailed);
    FullDisk disk;
    std::unique_ptr<StoreLock> lock;
    if (full) {
        disk.fill();
    } else {
        lock = std::make_unique<StoreLock>(path, 300);
        QVERIFY(lock->waitLocked());
    }
    board.unitSeen(unitOf("A"), Usability::Usable);
    board.unitStarted(unitOf("A"), 1);
    board.unitFinished(unitOf("A"), resultOf("ok", 100));
    const QString uuid = board.tile(QStringLiteral("port:1-1.1"))->recordUuid;
    QVERIFY(!uuid.isEmpty());
    if (!full) {
        QVERIFY(!lock->released()); // the board went on while the store waited
        QVERIFY(board.admit(unitOf("B")));
        QVERIFY(lock->released()); // and took the next unit only once it had the record
        QCOMPARE(copiesIn(path, uuid), 1);
        QVERIFY(failed.isEmpty());
        return;
    }
    QVERIFY(!board.admit(unitOf("B")));
    QTRY_COMPARE(failed.count(), 1); // after the engine's call returned
    const auto error = failed.first().first().value<korvex::Error>();
    QVERIFY(!error.ok());
    QVERIFY(!board.admitting());
    QVERIFY(!board.admit(unitOf("C")));
    QVERIFY2(board.tile(QStringLiteral("port:1-1.1"))
                 ->recordNote.startsWith(QStringLiteral("record not saved: ")),
             qPrintable(board.tile(QStringLiteral("port:1-1.1"))->recordNote));
    QTest::qWait(200);           // the keeper tries again, and fails again
    QCOMPARE(failed.count(), 1); // the keeper's own notices add none
    disk.free();
    QTRY_COMPARE(board.tile(QStringLiteral("port:1-1.1"))->recordNote,
                 QStringLiteral("record saved"));
    QVERIFY(!board.recordFailed());
    QCOMPARE(copiesIn(path, uuid), 1);
}

// The store cannot take a record (another writer holds it past the store's
// time-out): the record button's other store takes it, once, and the tile
// says it is saved; the first store never gets it.
void TestStationWindow::anotherStoreTakesTheHeldRecords()
{
    Rig rig;
    QVERIFY(rig.openAndStart());
    const QString first = rig.window->localStorePath();
    const QString other = rig.path("other/records.sqlite");
    rig.play("seen A; start A");
    StoreLock lock(first, 60 * 1000);
    QVERIFY(lock.waitLocked());
    rig.play("finish A ok 100");
    QTRY_VERIFY_WITH_TIMEOUT(rig.window->board().recordFailed(), 15000);
    rig.play("summary");
    QCOMPARE(rig.window->phase(), StationWindow::Phase::Idle);
    QVERIFY(rig.window->setLocalStorePath(other));
    QTRY_COMPARE_WITH_TIMEOUT(rig.window->keeper()->status().held, 0, 15000);
    rig.window->refreshNow();
    QCOMPARE(rig.tileA()->recordText(), QStringLiteral("record saved"));
    QCOMPARE(rig.window->localStorePath(), other);
    lock.release(); // the first store could take it now; it is no longer asked to
    const QString uuid = rig.window->board().tile(QStringLiteral("port:1-1.1"))->recordUuid;
    QCOMPARE(copiesIn(other, uuid), 1);
    QTest::qWait(200);
    QCOMPARE(copiesIn(first, uuid), 0);
    QCOMPARE(copiesIn(other, uuid), 1);
    QVERIFY(!rig.window->bannerShown());
}

// Closing the window while records are held asks first; closed anyway, the
// held records' JSON goes to stderr, one line each, so that they are not lost.
void TestStationWindow::closingWithHeldRecordsAsksFirst_data()
{
    QTest::addColumn<bool>("close"); // the answer to the question
    QTest::newRow("kept open") << false;
    QTest::newRow("closed anyway") << true;
}

void TestStationWindow::closingWithHeldRecordsAsksFirst()
{
    QFETCH(bool, close);
    Rig rig({}, 60 * 1000); // no second try while the test looks
    int asked = 0;
    int askedFor = 0;
    rig.window->setConfirmCloseWithHeld([&](int held) {
        ++asked;
        askedFor = held;
        return close;
    });
    rig.window->show();
    QVERIFY(rig.openAndStart());
    rig.disk.fill();
    rig.play("seen A; start A; finish A ok 100");
    QTRY_VERIFY(rig.window->board().recordFailed());
    StderrCapture err;
    QCOMPARE(rig.window->close(), close);
    const QByteArray written = err.take();
    rig.disk.free();
    QCOMPARE(asked, 1);
    QCOMPARE(askedFor, 1);
    QCOMPARE(rig.window->isVisible(), !close);
    if (!close) {
        QVERIFY(written.isEmpty());
        return;
    }
    const QList<QByteArray> lines = written.trimmed().split('\n');
    QCOMPARE(lines.size(), 1);
    const Result<LineRecord> back = recordFromJson(QJsonDocument::fromJson(lines[0]).object());
    QVERIFY2(back.ok(), lines[0].constData());
    QCOMPARE(back.value.uuid, rig.window->board().tile(QStringLiteral("port:1-1.1"))->recordUuid);
    QCOMPARE(back.value.serial, QStringLiteral("SN-A"));
    QCOMPARE(back.value.result, QStringLiteral("ok"));
}

// Where the bench's settings ask for it, Start asks for the operator's name
// or badge: typed, or scanned by a reader that types it and then Enter. An
// empty answer starts nothing; the name is shown and is in every record of
// the run.
void TestStationWindow::operatorAskedAtStart_data()
{
    QTest::addColumn<QString>("typed"); // into the dialog's line, then Enter
    QTest::addColumn<QString>("who");   // empty: nothing started
    QTest::newRow("a name typed") << "Ada Tester"
                                  << "Ada Tester";
    QTest::newRow("a badge scanned") << "BADGE-0042"
                                     << "BADGE-0042";
    QTest::newRow("spaces around it") << "  BADGE-7 "
                                      << "BADGE-7";
    QTest::newRow("nothing, then Escape") << ""
                                          << "";
    QTest::newRow("only spaces, then Escape") << "   "
                                              << "";
}

void TestStationWindow::operatorAskedAtStart()
{
    QFETCH(QString, typed);
    QFETCH(QString, who);
    Rig rig;
    rig.window->setOperatorPrompt(true);
    QVERIFY(rig.window->openRelease({rig.path("fw-1.4.img")}));
    bool seen = false;
    bool openAfterEnter = false;
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<OperatorDialog *>(QApplication::activeModalWidget());
        if (dialog == nullptr)
            return;
        seen = true;
        dialog->line()->clear();
        QTest::keyClicks(dialog->line(), typed);
        QTest::keyClick(dialog->line(), Qt::Key_Return);
        openAfterEnter = dialog->isVisible();
        if (openAfterEnter)
            QTest::keyClick(dialog, Qt::Key_Escape);
    });
    const bool started = rig.window->start();
    QVERIFY(seen);
    QCOMPARE(started, !who.isEmpty());
    QCOMPARE(openAfterEnter, who.isEmpty());
    QCOMPARE(rig.runner.started, started ? 1 : 0);
    if (!started) {
        QCOMPARE(rig.window->phase(), StationWindow::Phase::Idle);
        QVERIFY(!rig.window->sink().admit(unitOf("A")));
        return;
    }
    QCOMPARE(rig.window->operatorText(), who);
    const auto labels = rig.window->findChildren<QLabel *>();
    QVERIFY(std::any_of(labels.begin(), labels.end(), [&](const QLabel *l) {
        return l->text() == QStringLiteral("Operator: ") + who;
    }));
    rig.play("seen A; seen B; start A; start B; finish A ok 100; finish B failed:timeout 100");
    const std::vector<LineRecord> records = rig.stored();
    QCOMPARE(records.size(), std::size_t(2));
    for (const LineRecord &r : records)
        QCOMPARE(r.operatorName, who);
}

// Whenever a line store is set, the status bar tells what waits for it (here
// a server that is not there: the records wait, the bench goes on).
void TestStationWindow::lineStoreQueueInTheStatusBar()
{
    Rig rig;
    QVERIFY(rig.openAndStart());
    QVERIFY(rig.window->lineStoreText().isEmpty()); // no line store
    rig.play("seen A; start A; finish A ok 100; summary");

    Rig line;
    KeeperOptions options;
    options.localPath = line.path(QStringLiteral("records/records.sqlite"));
    const Result<LineConnection> nowhere = parseLineConnection(
        QStringLiteral("host=%1 dbname=line user=bench")
            .arg(line.path(QStringLiteral("no-server"))));
    QVERIFY(nowhere.ok());
    options.line = nowhere.value;
    options.retryMs = 50;
    line.window->setRecordOptions(options);
    QVERIFY(line.openAndStart());
    QTRY_COMPARE(line.window->lineStoreText(), QStringLiteral("Line store: every record sent"));
    line.play("seen A; seen B; start A; start B; finish A ok 100; finish B ok 100");
    QVERIFY(line.window->sink().admit(unitOf("C"))); // the local store admits the next unit
    const QRegularExpression waiting(
        QStringLiteral("^Line store: 2 records waiting since \\d\\d:\\d\\d$"));
    QTRY_VERIFY2(waiting.match(line.window->lineStoreText()).hasMatch(),
                 qPrintable(line.window->lineStoreText()));
    QCOMPARE(line.stored().size(), std::size_t(2));
    // Why they wait is in its tool tip: the server cannot be reached.
    const auto labels = line.window->findChildren<QLabel *>();
    const auto label = std::find_if(labels.begin(), labels.end(), [](const QLabel *l) {
        return l->accessibleName() == QLatin1String("Line store");
    });
    QVERIFY(label != labels.end());
    QTRY_VERIFY2(QTextDocumentFragment::fromHtml((*label)->toolTip())
                     .toPlainText()
                     .startsWith(QStringLiteral("The line store cannot take records now: ")),
                 qPrintable((*label)->toolTip()));
}

// Each unit's result named as korvex-flash's result event names it: the
// shared table, through the board and the keeper into the store.
void TestStationWindow::recordResultNamesAreKorvexFlashs_data()
{
    korvex::test::addUnitResultRows();
}

void TestStationWindow::recordResultNamesAreKorvexFlashs()
{
    QFETCH(int, outcome);
    QTemporaryDir dir;
    KeeperOptions options;
    options.localPath = dir.filePath(QStringLiteral("records.sqlite"));
    RecordKeeper keeper(options);
    QVERIFY(keeper.open().ok());
    StationBoard board([] { return int64_t(0); });
    board.beginRun({}, &keeper);
    station::UnitResult r;
    r.outcome = station::Outcome(outcome);
    if (r.outcome != station::Outcome::Passed)
        r.error = Error(ErrorCode::Timeout);
    board.unitSeen(unitOf("A"), Usability::Usable);
    board.unitFinished(unitOf("A"), r);
    QVERIFY(keeper.settle().ok());
    const std::vector<LineRecord> records = storedIn(options.localPath);
    QCOMPARE(records.size(), std::size_t(1));
    QTEST(records.front().result, "result");
    QCOMPARE(records.front().uuid, board.tile(QStringLiteral("port:1-1.1"))->recordUuid);
}

// A real line store (a PostgreSQL cluster of the test's own): the records
// reach it and the status bar says every record is sent; while the server
// is down the bench goes on and the status bar counts what waits; once it is
// back, what waited is sent, each record once.
void TestStationWindow::lineStoreQueueFollowsTheServer()
{
    if (!test::PostgresCluster::available())
        QFAIL("PostgreSQL 15 is not installed (scripts/install-deps.sh)");
    test::PostgresCluster pg;
    QVERIFY2(pg.create(), qPrintable(pg.error()));
    Rig rig;
    KeeperOptions options;
    options.localPath = rig.path(QStringLiteral("records/records.sqlite"));
    const Result<LineConnection> line = parseLineConnection(pg.url());
    QVERIFY2(line.ok(), qPrintable(line.error.message()));
    options.line = line.value;
    options.retryMs = 50;
    rig.window->setRecordOptions(options);
    QVERIFY(rig.openAndStart());
    rig.play("seen A; start A; finish A ok 100");
    const QString first = rig.window->board().tile(QStringLiteral("port:1-1.1"))->recordUuid;
    QCOMPARE(rig.stored().size(), std::size_t(1));
    const auto onServer = [&](const QString &uuid) {
        LineStore server;
        if (!server.open(line.value).ok())
            return -1;
        const Result<std::vector<LineRecord>> found = server.find(uuid);
        return found.ok() ? int(found.value.size()) : -1;
    };
    QTRY_COMPARE_WITH_TIMEOUT(onServer(first), 1, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(rig.window->lineStoreText(),
                              QStringLiteral("Line store: every record sent"), 15000);

    QVERIFY2(pg.stop(false), qPrintable(pg.error()));
    rig.play("gone A; seen a; start a; finish a ok 100");
    QVERIFY(rig.window->sink().admit(unitOf("B"))); // the bench goes on
    const QString second = rig.window->board().tile(QStringLiteral("port:1-1.1"))->recordUuid;
    const QRegularExpression waiting(
        QStringLiteral("^Line store: 1 record waiting since \\d\\d:\\d\\d$"));
    QTRY_VERIFY2_WITH_TIMEOUT(waiting.match(rig.window->lineStoreText()).hasMatch(),
                              qPrintable(rig.window->lineStoreText()), 30000);

    QVERIFY2(pg.start(), qPrintable(pg.error()));
    QTRY_COMPARE_WITH_TIMEOUT(rig.window->lineStoreText(),
                              QStringLiteral("Line store: every record sent"), 30000);
    QCOMPARE(onServer(first), 1);
    QCOMPARE(onServer(second), 1);
}

// The record as the README gives it, in its JSON form: the fields of every
// record, a code and a reason for a unit that did not pass, the release for
// one from a .korvex release; the journal has the same record.
void TestStationWindow::recordHasItsFields_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("resultAndCode");
    QTest::addColumn<bool>("release"); // from a signed .korvex release
    using R = QStringList;             // the result and its code
    const QString passed = kToVerify + "; verified A 2002; finish A ok 9000";
    QTest::newRow("passed") << passed << R{"ok", ""} << false;
    QTest::newRow("passed, from a release") << passed << R{"ok", ""} << true;
    QTest::newRow("time-out") << "seen A; start A; finish A failed:timeout 60000"
                              << R{"failed", "timeout"} << false;
    QTest::newRow("write error") << "seen A; start A; finish A failed:write-error 10"
                                 << R{"failed", "write-error"} << true;
    QTest::newRow("removed") << "seen A; start A; finish A removed 10" << R{"removed", "removed"}
                             << false;
    QTest::newRow("removed in the middle of a write")
        << "seen A; start A; finish A removed:write-error 10" << R{"removed", "removed"} << false;
    QTest::newRow("mismatch") << kToVerify + "; mismatch A 4096 0x5a 0xa5; finish A mismatch 9000"
                              << R{"mismatch", "mismatch"} << false;
    QTest::newRow("interrupted") << "seen A; start A; finish A interrupted 10"
                                 << R{"interrupted", "interrupted"} << false;
    QTest::newRow("erased") << "seen A; start A; finish A erased 10"
                            << R{"erased", "erased-not-written"} << false;
    QTest::newRow("wrong product")
        << "seen A; finish A wrong-product 0" << R{"wrong-product", "wrong-product"} << true;
}

void TestStationWindow::recordHasItsFields()
{
    QFETCH(QString, script);
    QFETCH(QStringList, resultAndCode);
    QFETCH(bool, release);
    const QString &result = resultAndCode.at(0);
    const QString &code = resultAndCode.at(1);
    Rig rig;
    QString file;
    if (release) {
        QVERIFY(QFile::copy(trusted_.publicKeyFile, rig.path("trusted-keys.d/qa.pub")));
        file = writeKorvex(rig, QStringLiteral("trusted"));
        QVERIFY(rig.window->openRelease({file}));
        QVERIFY(rig.window->start());
    } else {
        QVERIFY(rig.openAndStart());
    }
    rig.play(script);
    const QList<QJsonObject> records = rig.records();
    QCOMPARE(records.size(), 1);
    const QJsonObject o = records.first();

    using T = QJsonValue::Type;
    QMap<QString, T> want{{"uuid", T::String},    {"serial", T::String},   {"productId", T::Double},
                          {"port", T::String},    {"slot", T::String},     {"files", T::Array},
                          {"station", T::String}, {"operator", T::String}, {"version", T::String},
                          {"attempt", T::Double}, {"startMs", T::Double},  {"endMs", T::Double},
                          {"result", T::String},  {"verify", T::Object}};
    if (!code.isEmpty()) {
        want.insert("code", T::String);
        want.insert("reason", T::String);
    }
    if (release)
        want.insert("release", T::Object);
    const QStringList extra{"place"}; // where the engine says the failure happened, when it does
    QStringList keys = o.keys();
    keys.removeIf([&](const QString &k) { return extra.contains(k); });
    QCOMPARE(keys, QStringList(want.keys()));
    for (auto it = want.cbegin(); it != want.cend(); ++it)
        QVERIFY2(o.value(it.key()).type() == it.value(), qPrintable(it.key()));
    QCOMPARE(o.value("result").toString(), result);
    QCOMPARE(o.value("code").toString(), code);
    QCOMPARE(o.value("attempt").toInt(), 1);
    for (const QJsonValue &f : o.value("files").toArray())
        QCOMPARE(f.toObject().keys(), (QStringList{"part", "path", "sha256", "size"}));
    if (release) {
        const QJsonObject r = o.value("release").toObject();
        QCOMPARE(r.keys(), (QStringList{"file", "keyFingerprint", "keyId", "manifestSha256",
                                        "sha256", "trustedComment", "version"}));
        QCOMPARE(r.value("file").toString(), QFileInfo(file).absoluteFilePath());
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))
                    .match(r.value("manifestSha256").toString())
                    .hasMatch());
    }
    // The journal (--record FILE) is written from the same record, as a result
    // event of the published schema.
    const QList<QJsonObject> journal = rig.journal();
    QCOMPARE(journal.size(), 1);
    QCOMPARE(journal.first(), journalLine(rig.stored().front()));
    QCOMPARE(journal.first().value("uuid").toString(), o.value("uuid").toString());
    const QString problems = korvex::test::jsonSchemaProblems(
        QJsonDocument(journal.first()).toJson(QJsonDocument::Compact) + '\n');
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

// A failed unit's tile keeps its few words; its log and tool tip give the
// error's whole message, with the part, chunk, offset and command.
void TestStationWindow::failedUnitLogNamesWhereItStopped()
{
    Rig rig;
    QVERIFY(rig.openAndStart());
    rig.play("seen A; start A; line A download part2; line A timeout; "
             "finish A failed:timeout 60000");
    StationTile *tile = rig.tileA();
    QCOMPARE(tile->stateText(), QStringLiteral("Failed: the unit did not answer in time"));
    const QString message = kTimeoutWhere + QStringLiteral(": ") + kTimeoutWhat;
    const QString tip = QTextDocumentFragment::fromHtml(tile->toolTip()).toPlainText();
    QCOMPARE(tip, QStringLiteral("Failed: the unit did not answer in time\n") + message);
    QTest::mouseClick(tile, Qt::LeftButton);
    QCOMPARE(
        rig.window->logText(),
        QStringLiteral(
            "Download part2 ...\nERROR: Timeout \nFailed: the unit did not answer in time (%1)")
            .arg(message));
    // The record keeps the error's whole message.
    QCOMPARE(rig.records().value(0).value("reason").toString(), message);
    // A new attempt starts a clean tile: no old message in its tool tip.
    rig.play("gone A; seen a");
    QVERIFY(!rig.tileA()->toolTip().contains(message));
}

void TestStationWindow::stopWhileTwoUnitsRun()
{
    Rig rig;
    QVERIFY(rig.openAndStart());
    rig.play("seen A; seen B; start A; start B; prog A 1 500 1000; prog B 1 200 1000");
    rig.runner.runningNow = 2;
    QCOMPARE(rig.window->totalsText(), totals(0, 0, 2));

    rig.window->stop(); // the first: no new units, the running ones finish
    QCOMPARE(rig.runner.stoppedTaking, 1);
    QCOMPARE(rig.runner.stoppedNow, 0);
    QVERIFY(!rig.window->sink().admit(unitOf("C")));
    QCOMPARE(rig.window->phase(), StationWindow::Phase::Stopping);
    QVERIFY(rig.window->stopAction()->isEnabled());

    int asked = 0;
    int askedFor = 0;
    rig.window->setConfirmStopNow([&](int running) {
        ++asked;
        askedFor = running;
        return false;
    });
    rig.window->stop(); // the second, declined
    QCOMPARE(asked, 1);
    QCOMPARE(askedFor, 2);
    QCOMPARE(rig.runner.stoppedNow, 0);
    rig.window->setConfirmStopNow([&](int) { return true; });
    rig.window->stop(); // the second, confirmed
    QCOMPARE(rig.runner.stoppedNow, 1);

    rig.runner.runningNow = 0;
    rig.play("finish A erased 700; finish B interrupted 300; summary");
    QCOMPARE(rig.tileA()->stateText(),
             QStringLiteral("Failed: part1 erased and not written: flash the unit again"));
    QCOMPARE(rig.window->tileWidget("port:1-1.2")->stateText(),
             QStringLiteral("Failed: stopped before anything was erased"));
    QCOMPARE(rig.window->totalsText(), totals(0, 2, 0));
    QCOMPARE(rig.recordSummary(),
             (QStringList{"erased:erased-not-written", "interrupted:interrupted"}));
    QCOMPARE(rig.window->phase(), StationWindow::Phase::Idle);
    QVERIFY(rig.window->startAction()->isEnabled());
}

void TestStationWindow::tilesAreOrderedBySlot()
{
    Rig rig;
    rig.play("seen X; seen C; seen B; seen A");
    QStringList order;
    for (StationTile *t : rig.window->tilesInOrder())
        order << t->slotText();
    // Numbers by their value (A2 before A10); a slot without a name shows its port.
    QCOMPARE(order, (QStringList{"1-1.3", "A1", "A2", "A10"}));
}

// A usable unit that the station does not take says what it waits for, in
// the tile and in its accessible name; the words change with the station's.
// The script's "|" are the points where the tile is looked at.
void TestStationWindow::tileSaysWhatANewUnitWaitsFor_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("states"); // A's tile at each point
    const QString stopping = QStringLiteral("Not started: the station is stopping");
    const QString noRecord = QStringLiteral("Not started: a record is not saved");
    QTest::newRow("before Start") << "seen A" << QStringList{"Waiting for Start"};
    QTest::newRow("before Start, then Start")
        << "seen A | Start" << QStringList{"Waiting for Start", "Ready"};
    QTest::newRow("after Stop, while a unit runs")
        << "Start; seen B; start B; running 1; Stop; seen A" << QStringList{stopping};
    QTest::newRow("after Stop, once the last unit ended")
        << "Start; seen B; start B; running 1; Stop; seen A | running 0; finish B ok 100; summary"
        << QStringList{stopping, "Waiting for Start"};
    QTest::newRow("after Stop with no unit running")
        << "Start; Stop; seen A" << QStringList{"Waiting for Start"};
    QTest::newRow("a record not saved, a unit still runs")
        << "Start; seen B; seen C; start B; start C; running 1; full; finish B ok 100; held; seen A"
        << QStringList{noRecord};
    QTest::newRow("a record not saved, the run over, then saved")
        << "Start; seen B; seen C; start B; start C; running 1; full; finish B ok 100; held; "
           "seen A | running 0; finish C ok 100; summary | room; saved"
        << QStringList{noRecord, noRecord, "Waiting for Start"};
}

void TestStationWindow::tileSaysWhatANewUnitWaitsFor()
{
    QFETCH(QString, script);
    QFETCH(QStringList, states);
    Rig rig;
    QVERIFY(rig.window->openRelease({rig.path("fw-1.4.img")}));
    const QStringList points = script.split(QLatin1Char('|'));
    QCOMPARE(points.size(), states.size());
    for (qsizetype i = 0; i < points.size(); ++i) {
        rig.act(points[i]);
        StationTile *tile = rig.tileA();
        QVERIFY(tile != nullptr);
        QCOMPARE(tile->stateText(), states[i]);
        QCOMPARE(tile->accessibleName(), QStringLiteral("Slot A1: ") + states[i].toLower());
    }
    QCOMPARE(rig.runner.started, script.contains(QLatin1String("Start")) ? 1 : 0);
}

// The status line says what the station does now: once the last unit has
// ended and Stop is pressed, it has stopped.
void TestStationWindow::statusLineFollowsTheRun_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("idle");
    QTest::newRow("Stop after the last unit ended")
        << "Start; seen A; start A; running 1; finish A ok 100; running 0; Stop"
        << "Stopped: no unit is running." << true;
    QTest::newRow("a record not saved while a unit runs")
        << "Start; seen A; seen B; start A; start B; running 1; full; finish A ok 100; held"
        << "Stopping: a record is not saved; no new unit is taken; running units finish." << false;
    QTest::newRow("the record saved once the run is over")
        << "Start; seen A; seen B; start A; start B; running 1; full; finish A ok 100; held; "
           "running 0; finish B ok 100; summary; room; saved"
        << "Every record is saved; Start (F5) takes units again." << true;
}

void TestStationWindow::statusLineFollowsTheRun()
{
    QFETCH(QString, script);
    QFETCH(bool, idle);
    Rig rig;
    QVERIFY(rig.window->openRelease({rig.path("fw-1.4.img")}));
    rig.act(script);
    QTEST(rig.window->statusText(), "status");
    QCOMPARE(rig.window->phase() == StationWindow::Phase::Idle, idle);
    QCOMPARE(rig.window->stopAction()->isEnabled(), !idle);
    QCOMPARE(rig.window->startAction()->isEnabled(), idle);
}

// No two tiles share a name: one tile per USB port, the next unit there takes
// it; a unit off USB is named by its node and serial. The label beside Slot
// names... says how the tiles are named.
void TestStationWindow::tilesHaveNamesOfTheirOwn_data()
{
    QTest::addColumn<QByteArray>("slotNames"); // empty: none loaded
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("names"); // the tiles', in order
    QTest::addColumn<QString>("naming");
    const QString byNode = QStringLiteral("no slot names: tiles are named by node and serial");
    const QString atNode = QStringLiteral("Start; seen N1; start N1; finish N1 ok 100; gone N1");
    QTest::newRow("two units at one node")
        << QByteArray() << atNode + "; seen N2" << QStringList{"hidraw3 SN-N1", "hidraw3 SN-N2"}
        << byNode;
    QTest::newRow("two units at one node, with one serial")
        << QByteArray() << atNode + "; seen n1" << QStringList{"hidraw3 SN-N1", "hidraw3 SN-N1 (2)"}
        << byNode;
    QTest::newRow("two units at one USB port")
        << QByteArray("1-1.1 A1\n1-1.2 A2\n")
        << "seen A~; Start; start A; finish A ok 100; gone A; seen a" << QStringList{"A1"}
        << "2 slot names from slots.txt: tiles are named by slot name";
    QTest::newRow("a port missing from the slot names")
        << QByteArray("1-1.1 A1\n") << "seen A~; seen B~" << QStringList{"1-1.2", "A1"}
        << "1 slot names from slots.txt: tiles are named by slot name and by USB port";
    QTest::newRow("a port and a unit off USB")
        << QByteArray() << "seen C; seen N1" << QStringList{"1-1.3", "hidraw3 SN-N1"}
        << "no slot names: tiles are named by USB port and by node and serial";
}

void TestStationWindow::tilesHaveNamesOfTheirOwn()
{
    QFETCH(QByteArray, slotNames);
    QFETCH(QString, script);
    Rig rig;
    if (!slotNames.isEmpty()) {
        rig.write("slots.txt", slotNames);
        QVERIFY(rig.window->loadSlotNames(rig.path("slots.txt")));
    }
    QVERIFY(rig.window->openRelease({rig.path("fw-1.4.img")}));
    rig.act(script);
    QTEST(rig.tileNames(), "names");
    QTEST(rig.window->namingLabelText(), "naming");
    for (StationTile *t : rig.window->tilesInOrder())
        QVERIFY2(t->accessibleName().startsWith(QStringLiteral("Slot ") + t->slotText() + ':'),
                 qPrintable(t->accessibleName()));
}

// A name too long for the tile even in ordinary type loses its middle, not
// the serial's end that tells units apart; the tool tip and the accessible
// name give it whole.
void TestStationWindow::longNameKeepsBothEnds()
{
    Rig rig;
    UnitRef u = unitOf("N1");
    u.serial = QStringLiteral("KX-2412-000000000123");
    rig.window->sink().unitSeen(u, Usability::Usable);
    rig.window->refreshNow();
    const QList<StationTile *> tiles = rig.window->tilesInOrder();
    QCOMPARE(tiles.size(), 1);
    const QString name = QStringLiteral("hidraw3 KX-2412-000000000123");
    const QString shown = tiles.first()->slotText();
    QVERIFY2(shown.startsWith(QStringLiteral("hid")) && shown.endsWith(QStringLiteral("123"))
                 && shown.contains(QChar(0x2026)),
             qPrintable(shown));
    const auto labels = tiles.first()->findChildren<QLabel *>();
    const auto label = std::find_if(labels.begin(), labels.end(),
                                    [&](const QLabel *l) { return l->text() == shown; });
    QVERIFY(label != labels.end());
    QCOMPARE(QTextDocumentFragment::fromHtml((*label)->toolTip()).toPlainText(), name);
    QCOMPARE(tiles.first()->accessibleName(),
             QStringLiteral("Slot %1: waiting for start").arg(name));
}

// The window opens at its size hint (within the screen): there, eight units
// show as two rows of four tiles with no scrolling, also once it runs, and
// the hint fits a 1280 x 1024 screen with room for a title bar and a panel.
void TestStationWindow::windowOpensWithTwoRowsOfFour()
{
    Rig rig;
    const QSize hint = rig.window->sizeHint();
    QCOMPARE(rig.window->size(), hint.boundedTo(rig.window->screen()->availableGeometry().size()));
    QVERIFY2(hint.width() <= 1280 && hint.height() <= 1024 - 96,
             qPrintable(QStringLiteral("%1 x %2").arg(hint.width()).arg(hint.height())));
    rig.window->resize(hint); // as it opens on a screen that large
    for (int i = 1; i <= 8; ++i) {
        UnitRef u;
        u.port = QStringLiteral("2-1.%1").arg(i);
        u.key = QStringLiteral("/sys/devices/usb2/%1/0003:04B4:00F8.00%2/hidraw/hidraw%3")
                    .arg(u.port)
                    .arg(i + 10)
                    .arg(i + 10);
        u.serial = QStringLiteral("SN-%1").arg(i);
        u.node = QStringLiteral("/dev/hidraw%1").arg(i + 10);
        rig.window->sink().unitSeen(u, Usability::Usable);
    }
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    QVERIFY(rig.openAndStart()); // the status line says so: the tiles keep their room
    rig.window->refreshNow();
    QTest::qWait(200); // the layouts the new tiles and the totals ask for
    const QList<StationTile *> tiles = rig.window->tilesInOrder();
    QCOMPARE(tiles.size(), 8);
    const QWidget *viewport = tiles.first()->parentWidget()->parentWidget();
    QSet<int> rows;
    for (StationTile *t : tiles) {
        const QRect shown(t->mapTo(viewport, QPoint(0, 0)), t->size());
        QVERIFY2(viewport->rect().contains(shown),
                 qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 in %6x%7")
                                .arg(t->slotText())
                                .arg(shown.x())
                                .arg(shown.y())
                                .arg(shown.width())
                                .arg(shown.height())
                                .arg(viewport->width())
                                .arg(viewport->height())));
        rows.insert(shown.y());
    }
    QCOMPARE(rows.size(), 2);
    QVERIFY(rig.window->height() <= 1024 - 96);
}

// Units off USB (no port, as uhid units are) that come and go hundreds of
// times; one of them was running when it went.
void TestStationWindow::unplugStormLeavesNoStaleTile()
{
    Rig rig;
    QVERIFY(rig.openAndStart());
    UnitRef runner = unitOf("C");
    runner.port.clear();
    rig.window->sink().unitSeen(runner, Usability::Usable);
    rig.window->sink().unitStarted(runner, 1);
    for (int i = 0; i < 300; ++i) {
        UnitRef u;
        u.key = QStringLiteral("/sys/devices/virtual/misc/uhid/0003:04B4:00F8.%1/hidraw/hidraw7")
                    .arg(i + 100, 4, 16, QLatin1Char('0'));
        u.node = QStringLiteral("/dev/hidraw7");
        u.serial = QStringLiteral("FLAP");
        rig.window->sink().unitSeen(u, Usability::Usable);
        if (i == 150)
            rig.window->sink().unitGone(runner);
        rig.window->sink().unitGone(u);
    }
    QTest::qWait(0); // the removed tiles' widgets go
    rig.window->refreshNow();
    const QList<StationTile *> tiles = rig.window->tilesInOrder();
    QCOMPARE(tiles.size(), 1);
    QCOMPARE(tiles.first()->stateText(), QStringLiteral("Removed"));
    QCOMPARE(rig.window->totalsText(), totals(0, 0, 0));
    QCOMPARE(rig.window->board().tiles().size(), std::size_t(1));
}

// A unit's serial may hold markup, a direction override or an invisible
// character: the tile, the log's title and the log show it as written, with
// those characters escaped, and the record keeps the true serial.
void TestStationWindow::deviceStringsShownEscaped()
{
    Rig rig;
    QVERIFY(rig.openAndStart());
    UnitRef u = unitOf("A");
    u.serial = QString::fromUtf16(u"<b>SN</b>\u202E21\u200B");
    rig.window->sink().unitSeen(u, Usability::Usable);
    rig.window->sink().unitStarted(u, 1);
    rig.window->board().unitLog(u, QString::fromUtf16(u"line \u2066one\u2069\nforged"), false);
    rig.window->refreshNow();
    StationTile *tile = rig.tileA();
    QVERIFY(tile != nullptr);
    const QString shown = QStringLiteral("<b>SN</b>\\u202E21\\u200B");
    QCOMPARE(tile->serialText(), shown);
    for (QLabel *label : tile->findChildren<QLabel *>())
        QCOMPARE(label->textFormat(), Qt::PlainText);
    QTest::mouseClick(tile, Qt::LeftButton);
    QCOMPARE(rig.window->logText(), QStringLiteral("line \\u2066one\\u2069\\nforged"));
    rig.window->board().unitLog(u, QString::fromUtf16(u"two\u202D"), false);
    QCOMPARE(rig.window->logText(), QStringLiteral("line \\u2066one\\u2069\\nforged\ntwo\\u202D"));
    const auto titles = rig.window->findChildren<QLabel *>();
    const auto title = std::find_if(titles.begin(), titles.end(), [](const QLabel *l) {
        return l->text().startsWith(QLatin1String("Log of slot"));
    });
    QVERIFY(title != titles.end());
    QCOMPARE((*title)->text(), QStringLiteral("Log of slot A1, serial ") + shown);
    QCOMPARE((*title)->textFormat(), Qt::PlainText);
    rig.window->sink().unitFinished(u, resultOf(QStringLiteral("ok"), 9000));
    QVERIFY(!rig.records().isEmpty());
    QCOMPARE(rig.records().last().value(QStringLiteral("serial")).toString(), u.serial);
}

void TestStationWindow::tileIsNamedForAssistiveTechnology()
{
    Rig rig;
    QVERIFY(rig.openAndStart());
    rig.play(kToVerify + "; verified A 2002; finish A ok 9000");
    QCOMPARE(rig.tileA()->accessibleName(), QStringLiteral("Slot A1: passed"));
    QCOMPARE(rig.tileA()->state(), TileState::Passed);
    QCOMPARE(rig.tileA()->elapsedText(), QStringLiteral("0:09"));
    rig.play("gone A");
    QCOMPARE(rig.tileA()->accessibleName(), QStringLiteral("Slot A1: passed, unit removed"));
}

void TestStationWindow::clickOnTileShowsItsLog()
{
    Rig rig;
    QVERIFY(rig.openAndStart());
    rig.play("seen A; seen B; start A; start B; line A erase part1; line B download part2");
    QTest::mouseClick(rig.tileA(), Qt::LeftButton);
    QCOMPARE(rig.window->logText(), QStringLiteral("Erase part1 ..."));
    rig.play("line A ok part1; line B ok part2");
    QCOMPARE(rig.window->logText(), QStringLiteral("Erase part1 ...\nUpgrade part1 ok. "));
    // From the keyboard: the tile with the focus, Enter.
    rig.window->tileWidget("port:1-1.2")->setFocus();
    QTest::keyClick(rig.window->tileWidget("port:1-1.2"), Qt::Key_Return);
    QCOMPARE(rig.window->logText(), QStringLiteral("Download part2 ...\nUpgrade part2 ok. "));
}

void TestStationWindow::progressRepaintsAreCoalesced()
{
    Rig rig;
    QVERIFY(rig.openAndStart());
    rig.play("seen A; seen B; start A; start B");
    QSignalSpy changed(&rig.window->board(), &StationBoard::changed);
    for (int i = 1; i <= 100; ++i) {
        play(rig.window->sink(), rig.now, QStringLiteral("prog A 1 %1 100").arg(i));
        play(rig.window->sink(), rig.now, QStringLiteral("prog B 1 %1 100").arg(i));
    }
    QCOMPARE(changed.count(), 1); // one redraw for 200 events
    QCOMPARE(rig.tileA()->progress(), 0);
    QTRY_COMPARE(rig.tileA()->progress(), 100); // the beat redraws
    QCOMPARE(rig.window->tileWidget("port:1-1.2")->progress(), 100);
}

void TestStationWindow::shortcutsDriveTheStation()
{
    Rig rig;
    QCOMPARE(rig.window->openAction()->shortcut(), QKeySequence(QKeySequence::Open));
    QVERIFY(rig.window->openRelease({rig.path("fw-1.4.img")}));
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowActive(rig.window.get()));
    QTest::keyClick(rig.window.get(), Qt::Key_F5);
    QCOMPARE(rig.runner.started, 1);
    QTest::keyClick(rig.window.get(), Qt::Key_F5, Qt::ShiftModifier);
    QCOMPARE(rig.runner.stoppedTaking, 1);
}

void TestStationWindow::releaseBringsItsPartner()
{
    Rig rig;
    const Result<StationRelease> fromBit = loadRelease({rig.path("fw-1.4.bit")});
    QVERIFY2(fromBit.ok(), qPrintable(fromBit.error.message()));
    const PinnedImages &images = fromBit.value.images;
    QCOMPARE(images.parts.size(), std::size_t(2));
    QCOMPARE(images.parts[0].part, Part::Part1); // in sending order
    QCOMPARE(images.parts[0].path, QFileInfo(rig.path("fw-1.4.img")).absoluteFilePath());
    QVERIFY(rig.window->openRelease({rig.path("fw-1.4.img")}));
    const QString sha = QString::fromLatin1(
        QCryptographicHash::hash(rig.img, QCryptographicHash::Sha256).toHex());
    QVERIFY(rig.window->releaseText().contains(QStringLiteral("fw-1.4.img")));
    QVERIFY(rig.window->releaseText().contains(sha.left(12)));
    QVERIFY(!rig.window->releaseText().contains(sha)); // whole in the tooltip only

    rig.write("alone.img", rig.img);
    const Result<StationRelease> alone = loadRelease({rig.path("alone.img")});
    QVERIFY(alone.ok());
    QCOMPARE(alone.value.images.parts.size(), std::size_t(1));
    QVERIFY(alone.value.note.contains(QStringLiteral("alone.bit")));
}

// The window finds the partner as korvex-flash does: the extension in any
// case; two in different cases, neither like the chosen file's, are refused.
void TestStationWindow::releasePartnerInAnyCase_data()
{
    QTest::addColumn<QStringList>("images"); // written with the main firmware
    QTest::addColumn<QStringList>("bitstreams");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QStringList>("sent"); // file names in sending order
    QTest::addColumn<QString>("error");
    QTest::newRow("upper case") << QStringList{"BOARD.IMG"} << QStringList{"BOARD.BIT"}
                                << "BOARD.IMG" << QStringList{"BOARD.IMG", "BOARD.BIT"} << "";
    QTest::newRow("lower file, upper partner")
        << QStringList{"board.img"} << QStringList{"board.BIT"} << "board.img"
        << QStringList{"board.img", "board.BIT"} << "";
    QTest::newRow("from the bitstream") << QStringList{"b2.Img"} << QStringList{"b2.bit"}
                                        << "b2.bit" << QStringList{"b2.Img", "b2.bit"} << "";
    QTest::newRow("two, the one in the file's case")
        << QStringList{"t.IMG"} << QStringList{"t.bit", "t.BIT"} << "t.IMG"
        << QStringList{"t.IMG", "t.BIT"} << "";
    QTest::newRow("two, ambiguous") << QStringList{"a.Img"} << QStringList{"a.bit", "a.BIT"}
                                    << "a.Img" << QStringList{} << "more than one partner";
}

void TestStationWindow::releasePartnerInAnyCase()
{
    QFETCH(QStringList, images);
    QFETCH(QStringList, bitstreams);
    QFETCH(QString, chosen);
    QFETCH(QStringList, sent);
    QFETCH(QString, error);
    Rig rig;
    for (const QString &name : images)
        rig.write(name, rig.img);
    for (const QString &name : bitstreams)
        rig.write(name, rig.bit);
    const Result<StationRelease> r = loadRelease({rig.path(chosen)});
    QVERIFY2(r.error.message().contains(error), qPrintable(r.error.message()));
    QCOMPARE(r.ok(), error.isEmpty());
    if (!r.ok())
        QCOMPARE(r.error.code(), ErrorCode::PartnerAmbiguous);
    QStringList got;
    for (const PinnedPart &p : r.value.images.parts)
        got << QFileInfo(p.path).fileName();
    QCOMPARE(got, sent);
}

void TestStationWindow::releaseRefusals_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("error");
    QTest::newRow("two images") << QStringList{"fw-1.4.img", "copy.img"} << "both part1";
    QTest::newRow("unrecognised") << QStringList{"notes.txt"} << "neither a controller image";
    QTest::newRow("missing") << QStringList{"none.img"} << "failed to open";
}

void TestStationWindow::releaseRefusals()
{
    QFETCH(QStringList, files);
    Rig rig;
    rig.write("copy.img", rig.img);
    rig.write("notes.txt", "hello");
    QStringList paths;
    for (const QString &f : files)
        paths << rig.path(f);
    QVERIFY(!rig.window->openRelease(paths));
    QVERIFY(rig.window->bannerShown());
    QFETCH(QString, error);
    QVERIFY2(rig.window->bannerText().contains(error), qPrintable(rig.window->bannerText()));
    QVERIFY(!rig.window->start()); // no release, no run
    QCOMPARE(rig.runner.started, 0);
}

void TestStationWindow::slotNamesFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("count");
    QTest::newRow("names") << QByteArray("# bench 3\n1-2.3 A1\n\n1-2.4   A2\n1-2.10 B 1\n") << ""
                           << 3;
    QTest::newRow("not a port") << QByteArray("1-2.3 A1\nhidraw0 A2\n") << "line 2" << 0;
    QTest::newRow("no name") << QByteArray("1-2.3\n") << "has no name" << 0;
    QTest::newRow("port twice") << QByteArray("1-2.3 A1\n1-2.3 A2\n") << "named twice" << 0;
    QTest::newRow("name twice") << QByteArray("1-2.3 A1\n1-2.4 A1\n") << "two ports" << 0;
}

void TestStationWindow::slotNamesFile()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    const Result<SlotNames> parsed = stationui::parseSlotNames(text);
    const bool ok = parsed.ok();
    const SlotNames &names = parsed.value;
    QCOMPARE(ok, error.isEmpty());
    QVERIFY2(parsed.error.message().contains(error), qPrintable(parsed.error.message()));
    QCOMPARE(parsed.error.code(), ok ? ErrorCode::None : ErrorCode::SlotNames);
    QTEST(int(names.size()), "count");
    if (ok) {
        QCOMPARE(names.at("1-2.3"), QStringLiteral("A1"));
        QCOMPARE(names.at("1-2.10"), QStringLiteral("B 1"));
        Rig rig;
        rig.write("slots.txt", text);
        QVERIFY(rig.window->loadSlotNames(rig.path("slots.txt")));
        QVERIFY(rig.openAndStart());
        QCOMPARE(rig.runner.last.slotNames, names);
    }
}

void TestStationWindow::initTestCase()
{
    // A full disk (FullDisk) is a file size limit: its signal would end the test.
    std::signal(SIGXFSZ, SIG_IGN);
    QStandardPaths::setTestModeEnabled(true); // no record of a test in the user's data folder
    QVERIFY(keysDir_.isValid());
    trusted_ = release::test::makeKeyPair(keysDir_, QStringLiteral("trusted"));
    stranger_ = release::test::makeKeyPair(keysDir_, QStringLiteral("stranger"));
    QVERIFY2(!trusted_.keyId.isEmpty() && !stranger_.keyId.isEmpty(), "minisign -G failed");
}

QString TestStationWindow::writeKorvex(const Rig &rig, const QString &kind)
{
    const std::vector<release::PartInput> parts{{release::kPart1Name, "fw.img", rig.img},
                                                {release::kPart2Name, "fw.bit", rig.bit}};
    const QStringList products{"00f8", "00f9"};
    const Result<release::Manifest> m = release::manifestFor("1.4.2", products, parts, {});
    if (!m.ok())
        return {};
    const QString file = rig.path(kind + ".KORVEX"); // the extension in any case
    if (kind == QLatin1String("unsigned")) {
        const auto bytes = release::writeRelease(m.value, parts, {}, {});
        return bytes.ok() && release::test::writeAll(file, bytes.value) ? file : QString();
    }
    const release::test::KeyPair &key = kind == QLatin1String("stranger") ? stranger_ : trusted_;
    const QByteArray comment = kind == QLatin1String("hostile-comment")
                                   ? QByteArray("ok\x1b[8m\x1b[2KRelease 9.9, signed by key 0123")
                                   : QByteArray("board 1.4.2 approved");
    const QByteArray signature = release::test::signWithMinisign(
        keysDir_, key, release::manifestJson(m.value), comment);
    if (kind == QLatin1String("hostile-entry")) {
        const std::vector<release::test::RawEntry> entries{
            {"manifest.json", release::manifestJson(m.value)},
            {"manifest.json.minisig", signature},
            {"fw.img", rig.img},
            {"fw.bit", rig.bit},
            {"x\nRelease 9.9, signed by key 0123\x1b[8m", "x"}};
        return release::test::writeAll(file, release::test::rawTarGz(entries)) ? file : QString();
    }
    if (kind == QLatin1String("tampered")) {
        const auto changed = release::manifestFor("1.4.3", products, parts, {});
        const std::vector<release::test::RawEntry> entries{
            {"manifest.json", release::manifestJson(changed.value)},
            {"manifest.json.minisig", signature},
            {"fw.img", rig.img},
            {"fw.bit", rig.bit}};
        return release::test::writeAll(file, release::test::rawTarGz(entries)) ? file : QString();
    }
    release::KeyRing keys;
    keys.add(release::readPublicKeyFile(key.publicKeyFile).value, key.publicKeyFile);
    const auto bytes = release::writeRelease(m.value, parts, signature, keys);
    return bytes.ok() && release::test::writeAll(file, bytes.value) ? file : QString();
}

// Text from a release (a trusted comment, an entry name) is shown on one line
// with its control characters escaped: it cannot forge a line of the release
// area or of the banner.
void TestStationWindow::releaseTextShownEscaped_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("shown"); // as the window shows it
    QTest::newRow("trusted comment")
        << "hostile-comment" << true << R"(ok\x1B[8m\x1B[2KRelease 9.9, signed by key 0123)";
    QTest::newRow("entry name") << "hostile-entry" << false
                                << R"(x\nRelease 9.9, signed by key 0123\x1B[8m)";
}

void TestStationWindow::releaseTextShownEscaped()
{
    QFETCH(QString, kind);
    QFETCH(bool, taken);
    QFETCH(QString, shown);
    Rig rig;
    QVERIFY(QFile::copy(trusted_.publicKeyFile, rig.path("trusted-keys.d/qa.pub")));
    const QString file = writeKorvex(rig, kind);
    QVERIFY(!file.isEmpty());
    QCOMPARE(rig.window->openRelease({file}), taken);
    const QString text = taken ? rig.window->releaseText() : rig.window->bannerText();
    QVERIFY2(text.contains(shown), qPrintable(text));
    QVERIFY2(!text.contains(QChar(0x1b)) && !text.contains(QChar('\r')), qPrintable(text));
    const QStringList lines = text.split('\n');
    for (const QString &line : lines)
        QVERIFY2(!line.startsWith("Release 9.9"), qPrintable(text));
    if (!taken)
        QCOMPARE(lines.size(), 1);
}

void TestStationWindow::korvexRelease_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("signedOnly");
    QTest::addColumn<QString>("error"); // empty: taken
    QTest::newRow("trusted key") << "trusted" << true << "";
    QTest::newRow("unsigned, switch off") << "unsigned" << false << "";
    QTest::newRow("tampered") << "tampered" << false << "the manifest was changed after signing";
    QTest::newRow("unknown key") << "stranger" << false << "which is not trusted here";
    QTest::newRow("unsigned, switch on") << "unsigned" << true << "is not signed";
    QTest::newRow("loose file, switch on")
        << "loose" << true << "signed releases only: open a signed .korvex release";
    // The trust files and the site's rules, as korvex-flash applies them.
    QTest::newRow("look-alike key in the folder")
        << "trusted" << false << "two key files hold one key id and different keys";
    QTest::newRow("key folder world-writable") << "trusted" << false << "run chmod go-w";
    QTest::newRow("older than min-version")
        << "trusted" << false << "older than the site's min-version 2";
    QTest::newRow("revoked key") << "trusted" << false << "which the site's policy revokes";
}

void TestStationWindow::korvexRelease()
{
    QFETCH(QString, kind);
    QFETCH(bool, signedOnly);
    QFETCH(QString, error);
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    QByteArray policy;
    if (tag == QLatin1String("older than min-version"))
        policy = "min-version = 2\n";
    if (tag == QLatin1String("revoked key"))
        policy = "revoked-keys = " + trusted_.keyId.toLatin1() + "\n";
    Rig rig(policy);
    QVERIFY(QFile::copy(trusted_.publicKeyFile, rig.path("trusted-keys.d/qa.pub")));
    if (tag == QLatin1String("look-alike key in the folder")) {
        QList<QByteArray> lines = release::test::readAll(trusted_.publicKeyFile).split('\n');
        QByteArray raw = QByteArray::fromBase64(lines[1]);
        raw[41] = char(raw[41] ^ 0x5a);
        lines[1] = raw.toBase64();
        QVERIFY(release::test::writeAll(rig.path("trusted-keys.d/qb.pub"), lines.join('\n')));
    }
    if (tag == QLatin1String("key folder world-writable"))
        QVERIFY(
            QFile::setPermissions(rig.path("trusted-keys.d"), QFileDevice::Permissions(0x7777)));
    const QString file = kind == QLatin1String("loose") ? rig.path("fw-1.4.img")
                                                        : writeKorvex(rig, kind);
    QVERIFY(!file.isEmpty());
    rig.window->setSignedOnly(signedOnly);
    QCOMPARE(rig.window->openRelease({file}), error.isEmpty());
    if (!error.isEmpty()) {
        QVERIFY2(rig.window->bannerText().contains(error), qPrintable(rig.window->bannerText()));
        QVERIFY(rig.window->releaseText().contains("part1): none")); // nothing pinned
        QVERIFY(!rig.window->start());
        QCOMPARE(rig.runner.started, 0);
        return;
    }
    QVERIFY(!rig.window->bannerShown());
    const QString signature = kind == QLatin1String("trusted")
                                  ? QStringLiteral("Release 1.4.2, signed by key ") + trusted_.keyId
                                  : QStringLiteral("Release 1.4.2, unsigned");
    QVERIFY2(rig.window->releaseText().contains(signature), qPrintable(rig.window->releaseText()));
    QVERIFY(rig.window->start());
    const PinnedImages &sent = rig.runner.last.images;
    QCOMPARE(sent.parts.size(), std::size_t(2));
    QCOMPARE(sent.parts[0].bytes, rig.img); // the release's own bytes
    QCOMPARE(sent.parts[1].bytes, rig.bit);
    rig.play(kToVerify + "; verified A 2000; finish A ok 9000");
    const QJsonObject line = rig.records().value(0);
    const QJsonObject release = line.value("release").toObject();
    QCOMPARE(release.value("version").toString(), QStringLiteral("1.4.2"));
    QCOMPARE(release.value("file").toString(), QFileInfo(file).absoluteFilePath());
    QCOMPARE(release.value("sha256").toString(),
             QString::fromLatin1(
                 QCryptographicHash::hash(release::test::readAll(file), QCryptographicHash::Sha256)
                     .toHex()));
    QCOMPARE(release.value("keyId").toString(),
             kind == QLatin1String("trusted") ? trusted_.keyId : QString());
}

void TestStationWindow::policySetsTheSwitch_data()
{
    QTest::addColumn<QByteArray>("policy"); // null: no policy file
    QTest::addColumn<bool>("forced");
    QTest::addColumn<QString>("banner");
    QTest::newRow("no policy") << QByteArray() << false << "";
    QTest::newRow("not required") << QByteArray("require-signed = no\n") << false << "";
    QTest::newRow("required") << QByteArray("# site\nrequire-signed = yes\n") << true << "";
    QTest::newRow("malformed") << QByteArray("require-signed = perhaps\n") << true
                               << "The site policy cannot be used";
}

void TestStationWindow::policySetsTheSwitch()
{
    QFETCH(QByteArray, policy);
    QFETCH(bool, forced);
    QFETCH(QString, banner);
    Rig rig(policy);
    QCheckBox *box = rig.window->signedOnlyBox();
    QCOMPARE(box->isChecked(), forced);
    QCOMPARE(box->isEnabled(), !forced);
    QCOMPARE(box->toolTip().contains("site policy"), forced);
    QCOMPARE(rig.window->bannerShown(), !banner.isEmpty());
    QVERIFY(rig.window->bannerText().contains(banner));
    rig.window->setSignedOnly(false); // the operator cannot turn off what the site sets
    QCOMPARE(rig.window->openRelease({rig.path("fw-1.4.img")}), !forced);
    if (forced)
        QVERIFY2(rig.window->bannerText().contains("signed releases only"),
                 qPrintable(rig.window->bannerText()));
}

QTEST_MAIN(TestStationWindow)
#include "tst_station_window.moc"
