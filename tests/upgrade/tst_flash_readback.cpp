// "Save": the 1 MiB flash read-back into a file.
#include <QtTest>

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

} // namespace

class TestFlashReadback : public QObject {
    Q_OBJECT

private slots:
    void readsOneMebibyte_data();
    void readsOneMebibyte();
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
};

void TestFlashReadback::readsOneMebibyte_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("fileSize");

    QTest::newRow("120 bytes a reply") << 120 << 8739 << 1048680;
    QTest::newRow("124 bytes a reply") << 124 << 8457 << 1048668;
    QTest::newRow("count 125 taken as 124") << 125 << 8457 << 1048668;
    QTest::newRow("count 0xFFFF taken as 124") << 0xFFFF << 8457 << 1048668;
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
    QTest::addColumn<int>("stopAtCommand");  // Stop pressed while this command is awaited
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
            t.rig.channel.StopFlag = true;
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
            t.rig.channel.StopFlag = true;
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
            t.rig.channel.StopFlag = true;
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
            t.rig.channel.StopFlag = true;
    };

    bool thrown = false;
    try {
        t.rig.procedures.SaveFlash(target);
    } catch (const FileError &e) {
        thrown = true;
        QCOMPARE(e.fileName, target);
        QVERIFY(!e.reason.isEmpty());
        // The final step ran before the error left the procedure.
        QVERIFY(wentBusyAndIdle(t.rig.host));
        QVERIFY(!isCheckedOut(t.rig, t.dev));
    }
    QVERIFY(thrown);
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

    ReadBackRig t([&](FakeKorvexDevice &d) { d.model().faults().failWritesFrom = size_t(failFrom); });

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
                t.rig.channel.Closing = true;
                t.rig.channel.StopFlag = true;
            }
        };
    }
    const uint32_t start = t.rig.clock.tickMs();

    t.rig.procedures.SaveFlash(t.target);

    QCOMPARE(t.dev.model().commandsTaken(), size_t(7));
    QCOMPARE(t.rig.host.history, history);
    QCOMPARE(t.rig.channel.SeqNo, expectedSeq(6));
    QVERIFY(!QFileInfo::exists(t.target));
    QVERIFY(wentBusyAndIdle(t.rig.host));
    QVERIFY(!isCheckedOut(t.rig, t.dev));
    const uint32_t waited = t.rig.clock.tickMs() - start;
    if (cause == QLatin1String("timeout"))
        QVERIFY(waited >= 60000 && waited < 61000);
    else
        QVERIFY(waited < 1000);
}

QTEST_GUILESS_MAIN(TestFlashReadback)
#include "tst_flash_readback.moc"
