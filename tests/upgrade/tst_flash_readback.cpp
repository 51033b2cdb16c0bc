// The flash read-back (readBack) over a unit session on the model-backed fake
// unit, and how a read-back is saved (writeWholeFile).
#include <QtTest>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "device/command_packet.h"
#include "service_rig_helpers.h"
#include "support/session_rig.h"
#include "upgrade/procedure_steps.h"
#include "upgrade/procedures.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

constexpr int kMiB = 1 << 20;

QByteArray toBytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

// A session on one unit, and a folder with a file beside the target.
struct ReadBackRig {
    explicit ReadBackRig(const std::function<void(FakeKorvexDevice &)> &prepare = {})
        : dev(rig.open(prepare))
    {
        other = writeFile(dir, QStringLiteral("chosen.bit"), QByteArray("x"));
        target = dir.filePath(QStringLiteral("flash.txt"));
    }
    // What Save reads: 1 MiB of the FPGA image's region.
    Result<QByteArray> save() { return readBack(*rig.session, kFpgaImageRegion, kSaveFlashBytes); }
    // A stop once the unit has taken this many commands.
    void stopAt(size_t commands)
    {
        rig.link->onStep = [this, commands] {
            if (dev.model().commandsTaken() == commands)
                rig.session->stop();
        };
    }
    QTemporaryDir dir;
    SessionRig rig;
    FakeKorvexDevice &dev;
    QString other;
    QString target;
};

// A child run of this test, as an unprivileged user, works in the folder this
// variable names.
constexpr char kUnprivilegedDirEnv[] = "KORVEX_TEST_UNPRIVILEGED_DIR";
constexpr uid_t kNobodyId = 65534;
constexpr int kChildTimeoutMs = 120000;

// Gives up root for good: no supplementary groups, group and user nobody. The
// process stays dumpable, as a change of user would leave it otherwise, so that
// a sanitizer's leak check can still inspect it at exit.
bool becomeNobody()
{
    return setgroups(0, nullptr) == 0 && setgid(kNobodyId) == 0 && setuid(kNobodyId) == 0
           && getuid() == kNobodyId && geteuid() == kNobodyId && prctl(PR_SET_DUMPABLE, 1) == 0;
}

ino_t inodeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

bool setMode(const QString &path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Runs the current test function and row again in a child process that becomes
// nobody before its first test; its output comes back in output.
bool runAsNobody(const QString &dir, QString &output)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kUnprivilegedDirEnv), dir);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString test = QString::fromLatin1(QTest::currentTestFunction()) + QLatin1Char(':')
                         + QString::fromLatin1(QTest::currentDataTag());
    child.start(QCoreApplication::applicationFilePath(), {test});
    const bool finished = child.waitForFinished(kChildTimeoutMs);
    output = QString::fromLocal8Bit(child.readAll());
    return finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

const QByteArray kOldContent(3000, 'o');

} // namespace

class TestFlashReadback : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void readsOneMebibyte_data();
    void readsOneMebibyte();
    void readBackOfARegion_data();
    void readBackOfARegion();
    void stopLeavesWhatArrived_data();
    void stopLeavesWhatArrived();
    void neverTakesBytesBeyondTheReport();
    void failedSetup_data();
    void failedSetup();
    void waitEnds_data();
    void waitEnds();
    void aReadBackThatStopsBringingDataEnds_data();
    void aReadBackThatStopsBringingDataEnds();

    void replacesExistingFile();
    void unwritableTargetFailsAndLeavesNothing_data();
    void unwritableTargetFailsAndLeavesNothing();
    void replacesAtomicallyInWritableFolder();
    void savesInPlaceInFolderUserCannotWrite_data();
    void savesInPlaceInFolderUserCannotWrite();

private:
    void saveIntoLockedFolder(const QString &dir, bool targetWritable);
};

void TestFlashReadback::initTestCase()
{
    // The child run of savesInPlaceInFolderUserCannotWrite.
    if (qEnvironmentVariableIsSet(kUnprivilegedDirEnv))
        QVERIFY2(becomeNobody(), "cannot give up root");
}

void TestFlashReadback::readsOneMebibyte_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("received");

    QTest::newRow("120 bytes a reply") << 120 << 8739 << 1048680;
    QTest::newRow("124 bytes a reply") << 124 << 8457 << 1048668;
}

void TestFlashReadback::readsOneMebibyte()
{
    QFETCH(int, count);
    QFETCH(int, requests);
    QFETCH(int, received);

    ReadBackRig t([&](FakeKorvexDevice &d) { d.model().setReadBackCount(uint16_t(count)); });

    const Result<QByteArray> r = t.save();

    QVERIFY(r.ok());
    const KorvexDeviceModel &model = t.dev.model();
    QCOMPARE(model.commands().size(), size_t(requests) + 2);
    QCOMPARE(model.commands()[0].code, uint8_t(0x15));
    QCOMPARE(model.commands()[0].length, uint16_t(0));
    QCOMPARE(model.commands()[1].code, uint8_t(0x12));
    QCOMPARE(model.commands()[1].payload, (std::vector<uint8_t>{0x00, 0x20, 0x01, 0x00}));
    QCOMPARE(sequenceBytes(model), expectedSequence(size_t(requests) + 2));

    // Every request: 0x14, length field 120, nothing behind it.
    const auto written = t.dev.written();
    QCOMPARE(written.size(), size_t(requests) + 2);
    for (size_t i = 2; i < written.size(); ++i) {
        const std::vector<uint8_t> &w = written[i];
        QCOMPARE(w.size(), kPacketSize);
        QVERIFY(w[2] == 0x14 && w[3] == 0x00 && w[4] == 0x78);
        QVERIFY(std::all_of(w.begin() + 5, w.end(), [](uint8_t b) { return b == 0; }));
    }

    // Every reply's data in arrival order, the last reply whole.
    QCOMPARE(r.value.size(), received);
    QVERIFY(r.value == toBytes(model.readBackBytes(size_t(received))));

    // Progress up to the size asked for, never past it.
    const SessionRecorder::Progress &p = t.rig.events.progressOf[Stage::ReadBack];
    QCOMPARE(p.total, int64_t(kMiB));
    QCOMPARE(p.done, int64_t(kMiB));
    QCOMPARE(p.reports, requests + 1);
    QCOMPARE(t.rig.events.done, std::vector<Stage>{Stage::ReadBack});
    QVERIFY(t.rig.events.lines.isEmpty());
}

void TestFlashReadback::readBackOfARegion_data()
{
    QTest::addColumn<qlonglong>("bytes");
    QTest::addColumn<int>("requests");
    QTest::newRow("one byte") << 1ll << 1;
    QTest::newRow("a reply exactly") << 120ll << 1;
    QTest::newRow("one past a reply") << 121ll << 2;
    QTest::newRow("64 KiB") << 65536ll << 547;
}

// The read-back asks for whole replies until the bytes are in, then stops;
// the part parameter is the region given, the FPGA image upgrade's for part2.
void TestFlashReadback::readBackOfARegion()
{
    QFETCH(qlonglong, bytes);
    QFETCH(int, requests);
    ReadBackRig t;
    const Result<QByteArray> r = readBack(*t.rig.session, kFpgaImageRegion, bytes);
    QVERIFY(r.ok());
    const QByteArray &received = r.value;
    QCOMPARE(received.size(), requests * 120);
    std::vector<uint8_t> codes = t.dev.model().commandCodes();
    QCOMPARE(int(std::count(codes.begin(), codes.end(), cmd::kReadBack)), requests);
    QCOMPARE(t.dev.model().partParameter(),
             std::vector<uint8_t>(kFpgaImageRegion.begin(), kFpgaImageRegion.end()));
    const std::vector<uint8_t> want = t.dev.model().readBackBytes(size_t(received.size()));
    QVERIFY(std::equal(want.begin(), want.end(),
                       reinterpret_cast<const uint8_t *>(received.constData())));
}

void TestFlashReadback::stopLeavesWhatArrived_data()
{
    QTest::addColumn<int>("stopAtCommand"); // the stop comes while this command is awaited
    QTest::addColumn<int>("requests");

    QTest::newRow("during 0x15: nothing") << 0 << 0;
    QTest::newRow("during 0x12: nothing") << 1 << 0;
    QTest::newRow("first reply awaited: exactly that reply") << 2 << 1;
    QTest::newRow("twentieth reply awaited") << 21 << 20;
}

void TestFlashReadback::stopLeavesWhatArrived()
{
    QFETCH(int, stopAtCommand);
    QFETCH(int, requests);

    ReadBackRig t([](FakeKorvexDevice &d) { d.model().faults().replyDelayMs = 5; });
    t.stopAt(size_t(stopAtCommand) + 1);

    const Result<QByteArray> r = t.save();

    // Stopped between two requests: Interrupted, no command named, and what
    // had arrived is kept.
    QCOMPARE(r.error.code(), ErrorCode::Interrupted);
    QCOMPARE(r.error.place.command, -1);
    QCOMPARE(r.error.place.offset, qint64(requests) * 120);
    QCOMPARE(t.dev.model().commands().size(), size_t(requests) + 2);
    QCOMPARE(r.value.size(), requests * 120);
    QVERIFY(r.value == toBytes(t.dev.model().readBackBytes(size_t(requests) * 120)));
    QVERIFY(t.rig.events.lines.isEmpty());
    QVERIFY(t.rig.events.done.empty());
}

void TestFlashReadback::neverTakesBytesBeyondTheReport()
{
    // A full reply, then a short report that claims 124 bytes: what it did not
    // carry reads as zeros (the link hands out whole reports), never as the
    // bytes of an older reply.
    ReadBackRig t;
    int requests = 0;
    t.rig.backend.setResponder(t.dev.path(), [&](const uint8_t *data, size_t len) {
        std::vector<FakeReply> replies(1);
        if (len < 3 || data[2] != 0x14) {
            replies[0].bytes.assign(kInputDataSize, 0);
            return replies;
        }
        ++requests;
        if (requests == 1) {
            replies[0].bytes.assign(kInputDataSize, 0xAA);
            replies[0].bytes[2] = 0;
            replies[0].bytes[3] = 124;
        } else {
            replies[0].bytes = {0x00, 0x00, 0x00, 124, 0x11, 0x22, 0x33};
            t.rig.session->stop();
        }
        return replies;
    });

    const Result<QByteArray> r = t.save();

    QCOMPARE(requests, 2);
    QCOMPARE(r.value,
             QByteArray(124, char(0xAA)) + QByteArray("\x11\x22\x33") + QByteArray(121, '\0'));
}

void TestFlashReadback::failedSetup_data()
{
    QTest::addColumn<int>("failFrom");
    QTest::newRow("0x15 refused") << 0;
    QTest::newRow("0x12 refused") << 1;
    // The window does not look at a request's write; off the window it ends the run.
    QTest::newRow("first 0x14 refused") << 2;
}

void TestFlashReadback::failedSetup()
{
    QFETCH(int, failFrom);

    ReadBackRig t(
        [&](FakeKorvexDevice &d) { d.model().faults().failWritesFrom = size_t(failFrom); });
    const uint32_t start = t.rig.clock.tickMs();

    const Result<QByteArray> r = t.save();

    QCOMPARE(r.error.code(), ErrorCode::WriteError);
    QCOMPARE(r.error.systemError(), EIO);
    QCOMPARE(r.error.place.command, failFrom == 0 ? 0x15 : failFrom == 1 ? 0x12 : 0x14);
    QVERIFY(r.value.isEmpty());
    QCOMPARE(t.dev.model().commands().size(), size_t(failFrom));
    QVERIFY(t.rig.events.lines.isEmpty()); // these writes tell no line
    QVERIFY(t.rig.clock.tickMs() - start < 1000);
}

void TestFlashReadback::waitEnds_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("no reply for a minute")
        << "timeout" << int(ErrorCode::Timeout) << QStringList{"ERROR: Timeout "};
    QTest::newRow("unit removed")
        << "unplug" << int(ErrorCode::Removed)
        << QStringList{QStringLiteral("READ ERROR: %1 (13)").arg(systemErrorText(ENODEV))};
    QTest::newRow("program closing") << "closing" << int(ErrorCode::Closing) << QStringList{};
}

void TestFlashReadback::waitEnds()
{
    QFETCH(QString, cause);
    QFETCH(int, code);
    QFETCH(QStringList, lines);

    // The fifth request gets no answer: the read-back ends on that request
    // with what had arrived (an incomplete read-back, which no front end may
    // take for a whole one).
    ReadBackRig t([&](FakeKorvexDevice &d) {
        if (cause == QLatin1String("unplug"))
            d.model().faults().unplugAfterCommands = 7;
        else
            d.model().faults().dropReplyTo = {6};
    });
    if (cause == QLatin1String("closing")) {
        t.rig.link->onStep = [&] {
            if (t.dev.model().commandsTaken() == 7) {
                t.rig.session->close();
                t.rig.session->stop();
            }
        };
    }
    const uint32_t start = t.rig.clock.tickMs();

    const Result<QByteArray> r = t.save();

    QCOMPARE(int(r.error.code()), code);
    QCOMPARE(r.error.place.command, int(cmd::kReadBack));
    QCOMPARE(r.error.place.offset, qint64(4 * 120));
    QCOMPARE(r.value.size(), 4 * 120);
    QCOMPARE(t.dev.model().commandsTaken(), size_t(7));
    QCOMPARE(t.rig.events.lines, lines);
    QCOMPARE(t.rig.session->seqNo(), expectedSeq(6));
    const uint32_t waited = t.rig.clock.tickMs() - start;
    if (cause == QLatin1String("timeout"))
        QVERIFY(waited >= 60000 && waited < 61000);
    else
        QVERIFY(waited < 1000);
}

// A unit that answers every request but sends no data (a count of 0), or
// claims more than a reply holds, would be asked for ever: 64 such replies in
// a row end the read-back.
void TestFlashReadback::aReadBackThatStopsBringingDataEnds_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("stallAfter"); // bytes served before the count drops to 0
    QTest::addColumn<int>("requests");

    QTest::newRow("count 0 from the start") << 0 << -1 << 64;
    QTest::newRow("count 125 (more than a reply holds)") << 125 << -1 << 64;
    QTest::newRow("count 0xFFFF") << 0xFFFF << -1 << 64;
    QTest::newRow("the stream stops growing after 1200 bytes") << 120 << 1200 << 10 + 64;
}

void TestFlashReadback::aReadBackThatStopsBringingDataEnds()
{
    QFETCH(int, count);
    QFETCH(int, stallAfter);
    QFETCH(int, requests);

    ReadBackRig t([&](FakeKorvexDevice &d) {
        d.model().setReadBackCount(uint16_t(count));
        if (stallAfter >= 0)
            d.model().setReadBackStallAfter(size_t(stallAfter));
    });
    const Result<QByteArray> r = t.save();
    QCOMPARE(r.error.code(), ErrorCode::ReadBackStalled);
    QVERIFY2(r.error.message().contains(QStringLiteral("64 replies in a row")),
             qPrintable(r.error.message()));
    QCOMPARE(r.value.size(), std::max(stallAfter, 0));
    QCOMPARE(t.dev.model().commands().size(), size_t(requests) + 2);
}

// ---------------------------------------------------------------------------
// A read-back saved whole.

void TestFlashReadback::replacesExistingFile()
{
    ReadBackRig t;
    QVERIFY(!writeFile(t.dir, QStringLiteral("flash.txt"), QByteArray(5000, 'z')).isEmpty());
    t.stopAt(3);
    const Result<QByteArray> r = t.save();

    QVERIFY(writeWholeFile(t.target, r.value).ok());

    QCOMPARE(readFile(t.target), toBytes(t.dev.model().readBackBytes(120)));
}

void TestFlashReadback::unwritableTargetFailsAndLeavesNothing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder does not exist") << "missing-folder";
    QTest::newRow("parent is a file") << "parent-file";
    QTest::newRow("target is a folder") << "folder";
}

void TestFlashReadback::unwritableTargetFailsAndLeavesNothing()
{
    QFETCH(QString, kind);

    QTemporaryDir dir;
    const QString other = writeFile(dir, QStringLiteral("chosen.bit"), QByteArray("x"));
    QString target;
    if (kind == QLatin1String("missing-folder")) {
        target = dir.filePath(QStringLiteral("nowhere/flash.txt"));
    } else if (kind == QLatin1String("parent-file")) {
        target = other + QStringLiteral("/flash.txt");
    } else {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("taken")));
        target = dir.filePath(QStringLiteral("taken"));
    }
    const QStringList before = entries(dir.path());

    const Error e = writeWholeFile(target, patternBytes(360));
    QCOMPARE(e.code(), ErrorCode::FileWriteError);
    QCOMPARE(e.place.file, target);
    QVERIFY(!e.what().isEmpty());
    QCOMPARE(entries(dir.path()), before);
    QVERIFY(!QFileInfo(target).isFile());
}

// Where the folder can be written, the read-back goes to a new file that then
// takes the target's place: the old file is never half overwritten.
void TestFlashReadback::replacesAtomicallyInWritableFolder()
{
    ReadBackRig t;
    QVERIFY(!writeFile(t.dir, QStringLiteral("flash.txt"), kOldContent).isEmpty());
    const ino_t before = inodeOf(t.target);
    QVERIFY(before != 0);
    t.stopAt(12);
    const Result<QByteArray> r = t.save();

    QVERIFY(writeWholeFile(t.target, r.value).ok());

    QCOMPARE(readFile(t.target), toBytes(t.dev.model().readBackBytes(10 * 120)));
    QVERIFY(inodeOf(t.target) != before);
    QCOMPARE(entries(t.dir.path()),
             (QStringList{QStringLiteral("chosen.bit"), QStringLiteral("flash.txt")}));
}

void TestFlashReadback::savesInPlaceInFolderUserCannotWrite_data()
{
    QTest::addColumn<bool>("targetWritable");
    QTest::newRow("target writable: written in place") << true;
    QTest::newRow("target not writable either: error, file kept") << false;
}

// A folder the user may not create files in, holding a target file. Root may
// write anywhere, so as root the save runs in a child process that has become
// nobody; any other user runs it here.
void TestFlashReadback::savesInPlaceInFolderUserCannotWrite()
{
    QFETCH(bool, targetWritable);
    const QString childDir = qEnvironmentVariable(kUnprivilegedDirEnv);
    if (!childDir.isEmpty()) {
        saveIntoLockedFolder(childDir, targetWritable);
        return;
    }

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("flash.txt"));
    QVERIFY(!writeFile(dir, QStringLiteral("flash.txt"), kOldContent).isEmpty());
    const ino_t before = inodeOf(target);
    if (geteuid() == 0) {
        // Root's folder, readable by all; the target belongs to nobody or to root.
        QVERIFY(setMode(dir.path(), 0755) && setMode(target, 0644));
        if (targetWritable)
            QVERIFY(::chown(QFile::encodeName(target).constData(), kNobodyId, kNobodyId) == 0);
        if (!QFileInfo(QFileInfo(dir.path()).path()).permission(QFile::ExeOther))
            QSKIP("the temporary folder's parent is closed to other users");
        QString output;
        QVERIFY2(runAsNobody(dir.path(), output), qPrintable(output));
    } else {
        QVERIFY(setMode(target, targetWritable ? 0644 : 0444));
        QVERIFY(setMode(dir.path(), 0555));
        saveIntoLockedFolder(dir.path(), targetWritable);
        QVERIFY(setMode(dir.path(), 0755));
    }

    // Nothing new in the folder; the same file, now with the read-back.
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("flash.txt")});
    QCOMPARE(inodeOf(target), before);
    if (targetWritable)
        QCOMPARE(readFile(target).size(), 10 * 120);
    else
        QCOMPARE(readFile(target), kOldContent);
}

// The save itself, by a user who cannot create files in dir.
void TestFlashReadback::saveIntoLockedFolder(const QString &dir, bool targetWritable)
{
    const QString target = dir + QStringLiteral("/flash.txt");
    QVERIFY(!QFileInfo(dir).isWritable());
    QCOMPARE(QFileInfo(target).isWritable(), targetWritable);
    ReadBackRig t;
    t.stopAt(12);
    const Result<QByteArray> r = t.save();
    QCOMPARE(r.value.size(), 10 * 120);

    QString error;
    if (const Error e = writeWholeFile(target, r.value); e.code() == ErrorCode::FileWriteError) {
        QCOMPARE(e.place.file, target);
        error = e.what();
    }

    if (targetWritable) {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(readFile(target), toBytes(t.dev.model().readBackBytes(10 * 120)));
    } else {
        QVERIFY(!error.isEmpty());
        QCOMPARE(readFile(target), kOldContent);
    }
}

QTEST_GUILESS_MAIN(TestFlashReadback)
#include "tst_flash_readback.moc"
