// "Save": the 1 MiB flash read-back into a file.
#include <QtTest>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/command_channel.h"
#include "device/command_packet.h"
#include "device/hid_controller.h"
#include "service_rig_helpers.h"
#include "support/fake_procedure_host.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

constexpr int kMiB = 1 << 20;

QByteArray toBytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

// A rig with one device and an existing file in edtFileName.
struct ReadBackRig {
    explicit ReadBackRig(const std::function<void(FakeKorvexDevice &)> &prepare = {})
        : dev(rig.addDevice(kKorvexProductIdA, prepare))
    {
        rig.host.fileName = writeFile(dir, QStringLiteral("chosen.bit"), QByteArray("x"));
        target = dir.filePath(QStringLiteral("flash.txt"));
    }
    QTemporaryDir dir;
    ProcedureRig rig;
    FakeKorvexDevice &dev;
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
    void replacesExistingFile();
    void neverTakesBytesBeyondTheReport();
    void unwritableTargetThrowsAndLeavesNothing_data();
    void unwritableTargetThrowsAndLeavesNothing();
    void nothingHappensWithoutFileOrDevice_data();
    void nothingHappensWithoutFileOrDevice();
    void failedSetupWritesNoFile_data();
    void failedSetupWritesNoFile();
    void waitEndsWithoutFile_data();
    void waitEndsWithoutFile();
    void aReadBackThatStopsBringingDataEnds_data();
    void aReadBackThatStopsBringingDataEnds();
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
    QTest::addColumn<int>("fileSize");

    QTest::newRow("120 bytes a reply") << 120 << 8739 << 1048680;
    QTest::newRow("124 bytes a reply") << 124 << 8457 << 1048668;
}

// A device that answers every request but sends no data (a count of 0), or
// claims more than a reply holds, would be asked for ever: 64 such replies in
// a row end the read-back, and Save writes nothing.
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
    const Error r = t.rig.procedures.SaveFlash(t.target);
    QCOMPARE(r.code(), ErrorCode::ReadBackStalled);
    QVERIFY2(r.message().contains(QStringLiteral("64 replies in a row")), qPrintable(r.message()));
    QCOMPARE(t.dev.model().commands().size(), size_t(requests) + 2);
    QVERIFY(!QFile::exists(t.target));
}

void TestFlashReadback::readsOneMebibyte()
{
    QFETCH(int, count);
    QFETCH(int, requests);
    QFETCH(int, fileSize);

    ReadBackRig t([&](FakeKorvexDevice &d) { d.model().setReadBackCount(uint16_t(count)); });

    t.rig.procedures.SaveFlash(t.target);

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
        const std::vector<uint8_t> &r = written[i];
        QCOMPARE(r.size(), kPacketSize);
        QVERIFY(r[2] == 0x14 && r[3] == 0x00 && r[4] == 0x78);
        QVERIFY(std::all_of(r.begin() + 5, r.end(), [](uint8_t b) { return b == 0; }));
    }

    // The file holds every reply's data in arrival order, the last reply whole.
    const QByteArray file = readFile(t.target);
    QCOMPARE(file.size(), fileSize);
    QVERIFY(file == toBytes(model.readBackBytes(size_t(fileSize))));

    QCOMPARE(t.rig.host.bar(ProgressBarId::Main).max, kMiB);
    QCOMPARE(t.rig.host.bar(ProgressBarId::Main).pos, kMiB);
    QCOMPARE(t.rig.host.bar(ProgressBarId::Main).stepped, (long long)fileSize);
    QCOMPARE(t.rig.host.bar(ProgressBarId::Flat).stepped, 0LL);
    QVERIFY(t.rig.host.history.isEmpty());
    QCOMPARE(t.rig.host.reportIdText, QStringLiteral("00"));
    QVERIFY(wentBusyAndIdle(t.rig.host));
    QVERIFY(!isCheckedOut(t.rig, t.dev));
    QCOMPARE(entries(t.dir.path()),
             (QStringList{QStringLiteral("chosen.bit"), QStringLiteral("flash.txt")}));
}

void TestFlashReadback::stopLeavesWhatArrived_data()
{
    QTest::addColumn<int>("stopAtCommand"); // Stop pressed while this command is awaited
    QTest::addColumn<int>("requests");

    QTest::newRow("during 0x15: empty file") << 0 << 0;
    QTest::newRow("during 0x12: empty file") << 1 << 0;
    QTest::newRow("first reply awaited: exactly that reply") << 2 << 1;
    QTest::newRow("twentieth reply awaited") << 21 << 20;
}

void TestFlashReadback::stopLeavesWhatArrived()
{
    QFETCH(int, stopAtCommand);
    QFETCH(int, requests);

    ReadBackRig t([](FakeKorvexDevice &d) { d.model().faults().replyDelayMs = 5; });
    t.rig.pump.onDispatch = [&](uint64_t) {
        if (t.dev.model().commandsTaken() == size_t(stopAtCommand) + 1)
            t.rig.channel.stop();
    };

    t.rig.procedures.SaveFlash(t.target);

    QCOMPARE(t.dev.model().commands().size(), size_t(requests) + 2);
    QVERIFY(QFileInfo(t.target).isFile());
    const QByteArray file = readFile(t.target);
    QCOMPARE(file.size(), requests * 120);
    QVERIFY(file == toBytes(t.dev.model().readBackBytes(size_t(requests) * 120)));
    QVERIFY(t.rig.host.history.isEmpty());
    QVERIFY(wentBusyAndIdle(t.rig.host));
    QVERIFY(!isCheckedOut(t.rig, t.dev));
}

void TestFlashReadback::replacesExistingFile()
{
    ReadBackRig t;
    QVERIFY(!writeFile(t.dir, QStringLiteral("flash.txt"), QByteArray(5000, 'z')).isEmpty());
    t.rig.pump.onDispatch = [&](uint64_t) {
        if (t.dev.model().commandsTaken() == 3)
            t.rig.channel.stop();
    };

    t.rig.procedures.SaveFlash(t.target);

    QCOMPARE(readFile(t.target), toBytes(t.dev.model().readBackBytes(120)));
}

void TestFlashReadback::neverTakesBytesBeyondTheReport()
{
    // A full reply fills the receive buffer, then a short report claims 124
    // bytes: what it did not carry reads as zeros (the HID layer hands out whole
    // reports), never as the older contents of the buffer.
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
            t.rig.channel.stop();
        }
        return replies;
    });

    t.rig.procedures.SaveFlash(t.target);

    QCOMPARE(requests, 2);
    QCOMPARE(readFile(t.target),
             QByteArray(124, char(0xAA)) + QByteArray("\x11\x22\x33") + QByteArray(121, '\0'));
}

void TestFlashReadback::unwritableTargetThrowsAndLeavesNothing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder does not exist") << "missing-folder";
    QTest::newRow("parent is a file") << "parent-file";
    QTest::newRow("target is a folder") << "folder";
}

void TestFlashReadback::unwritableTargetThrowsAndLeavesNothing()
{
    QFETCH(QString, kind);

    ReadBackRig t;
    QString target;
    if (kind == QLatin1String("missing-folder")) {
        target = t.dir.filePath(QStringLiteral("nowhere/flash.txt"));
    } else if (kind == QLatin1String("parent-file")) {
        target = t.rig.host.fileName + QStringLiteral("/flash.txt");
    } else {
        QVERIFY(QDir(t.dir.path()).mkdir(QStringLiteral("taken")));
        target = t.dir.filePath(QStringLiteral("taken"));
    }
    const QStringList before = entries(t.dir.path());
    t.rig.pump.onDispatch = [&](uint64_t) {
        if (t.dev.model().commandsTaken() == 5)
            t.rig.channel.stop();
    };

    const Error e = t.rig.procedures.SaveFlash(target);
    QCOMPARE(e.code(), ErrorCode::FileWriteError);
    QCOMPARE(e.place.file, target);
    QVERIFY(!e.what().isEmpty());
    // The final step ran before the error left the procedure.
    QVERIFY(wentBusyAndIdle(t.rig.host));
    QVERIFY(!isCheckedOut(t.rig, t.dev));
    QCOMPARE(entries(t.dir.path()), before);
    QVERIFY(!QFileInfo(target).isFile());
    QCOMPARE(t.dev.model().readBackRequests(), size_t(3));
}

void TestFlashReadback::nothingHappensWithoutFileOrDevice_data()
{
    QTest::addColumn<bool>("withDevice");
    QTest::addColumn<bool>("withFile");
    QTest::addColumn<bool>("withTarget");

    QTest::newRow("no device") << false << true << true;
    QTest::newRow("edtFileName names no file") << true << false << true;
    QTest::newRow("no target chosen") << true << true << false;
}

void TestFlashReadback::nothingHappensWithoutFileOrDevice()
{
    QFETCH(bool, withDevice);
    QFETCH(bool, withFile);
    QFETCH(bool, withTarget);

    QTemporaryDir dir;
    ProcedureRig rig;
    FakeKorvexDevice *dev = withDevice ? &rig.addDevice() : nullptr;
    rig.host.fileName = withFile ? writeFile(dir, QStringLiteral("a.bit"), "x")
                                 : dir.filePath(QStringLiteral("gone.bit"));
    const QString target = withTarget ? dir.filePath(QStringLiteral("flash.txt")) : QString();
    const QStringList before = entries(dir.path());

    rig.procedures.SaveFlash(target);

    QCOMPARE(entries(dir.path()), before);
    QVERIFY(rig.host.buttonEnabledCalls.empty());
    QVERIFY(rig.host.history.isEmpty());
    if (dev) {
        QVERIFY(dev->model().commands().empty());
        QVERIFY(!isCheckedOut(rig, *dev));
    }
}

void TestFlashReadback::failedSetupWritesNoFile_data()
{
    QTest::addColumn<int>("failFrom");
    QTest::newRow("0x15 refused") << 0;
    QTest::newRow("0x12 refused") << 1;
}

void TestFlashReadback::failedSetupWritesNoFile()
{
    QFETCH(int, failFrom);

    ReadBackRig t(
        [&](FakeKorvexDevice &d) { d.model().faults().failWritesFrom = size_t(failFrom); });

    t.rig.procedures.SaveFlash(t.target);

    QCOMPARE(t.dev.model().commands().size(), size_t(failFrom));
    QVERIFY(!QFileInfo::exists(t.target));
    QVERIFY(t.rig.host.history.isEmpty());
    QVERIFY(wentBusyAndIdle(t.rig.host));
    QVERIFY(!isCheckedOut(t.rig, t.dev));
}

void TestFlashReadback::waitEndsWithoutFile_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QStringList>("history");

    QTest::newRow("no reply for a minute") << "timeout" << QStringList{"ERROR: Timeout "};
    QTest::newRow("device removed") << "unplug" << QStringList{};
    QTest::newRow("window closing") << "closing" << QStringList{};
}

void TestFlashReadback::waitEndsWithoutFile()
{
    QFETCH(QString, cause);
    QFETCH(QStringList, history);

    // The fifth request gets no answer; the data read so far are not written:
    // an incomplete read-back would pass for a complete one.
    ReadBackRig t([&](FakeKorvexDevice &d) {
        if (cause == QLatin1String("unplug"))
            d.model().faults().unplugAfterCommands = 7;
        else
            d.model().faults().dropReplyTo = {6};
    });
    if (cause == QLatin1String("closing")) {
        t.rig.pump.onDispatch = [&](uint64_t) {
            if (t.dev.model().commandsTaken() == 7) {
                t.rig.channel.close();
                t.rig.channel.stop();
            }
        };
    }
    const uint32_t start = t.rig.clock.tickMs();

    t.rig.procedures.SaveFlash(t.target);

    QCOMPARE(t.dev.model().commandsTaken(), size_t(7));
    QCOMPARE(t.rig.host.history, history);
    QCOMPARE(t.rig.channel.seqNo(), expectedSeq(6));
    QVERIFY(!QFileInfo::exists(t.target));
    QVERIFY(wentBusyAndIdle(t.rig.host));
    QVERIFY(!isCheckedOut(t.rig, t.dev));
    const uint32_t waited = t.rig.clock.tickMs() - start;
    if (cause == QLatin1String("timeout"))
        QVERIFY(waited >= 60000 && waited < 61000);
    else
        QVERIFY(waited < 1000);
}

// Where the folder can be written, the read-back goes to a new file that then
// takes the target's place: the old file is never half overwritten.
void TestFlashReadback::replacesAtomicallyInWritableFolder()
{
    ReadBackRig t;
    QVERIFY(!writeFile(t.dir, QStringLiteral("flash.txt"), kOldContent).isEmpty());
    const ino_t before = inodeOf(t.target);
    QVERIFY(before != 0);
    t.rig.pump.onDispatch = [&](uint64_t) {
        if (t.dev.model().commandsTaken() == 12)
            t.rig.channel.stop();
    };

    t.rig.procedures.SaveFlash(t.target);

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
    t.rig.pump.onDispatch = [&](uint64_t) {
        if (t.dev.model().commandsTaken() == 12)
            t.rig.channel.stop();
    };

    QString error;
    if (const Error e = t.rig.procedures.SaveFlash(target); e.code() == ErrorCode::FileWriteError) {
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
    QVERIFY(wentBusyAndIdle(t.rig.host));
    QVERIFY(!isCheckedOut(t.rig, t.dev));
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

// ReadBack asks for whole replies until the bytes are in, then stops; the part
// parameter is the region given, the FPGA image upgrade's for part2. Save is
// this read-back with that region and 1 MiB.
void TestFlashReadback::readBackOfARegion()
{
    QFETCH(qlonglong, bytes);
    QFETCH(int, requests);
    ReadBackRig t;
    const Result<QByteArray> r = t.rig.procedures.core().ReadBack(kFpgaImageRegion, bytes);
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
    QVERIFY(!isCheckedOut(t.rig, t.dev));
}

QTEST_GUILESS_MAIN(TestFlashReadback)
#include "tst_flash_readback.moc"
