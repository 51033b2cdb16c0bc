// The window's procedures on its own link, started from its handlers against
// the model-backed fake device on the fake clock: the chunk write whose result
// the window ignores, the service waits that end once the device has gone, the
// two progress bars, Read Status's deferred check-in, Save after a Stop, a
// file too large and the choice of device by product ID.
#include <QtTest>

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QToolButton>

#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "app/DevReader.h"
#include "device/command_packet.h"
#include "device/hid_types.h"
#include "sim/fake_hid_backend.h"
#include "sim/fake_korvex_device.h"
#include "support/fake_time.h"
#include "upgrade/procedure_steps.h"

using namespace korvex;

namespace {

QByteArray filePattern(int size, const QByteArray &head = {})
{
    QByteArray data = head;
    for (int i = int(head.size()); i < size; ++i)
        data.append(char((i * 7 + 3) & 0xFF));
    return data;
}

void runEventLoop()
{
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// One window on a fake world with model-backed devices.
struct Rig {
    FakeClock clock;
    FakeHidBackend backend{&clock};
    FakePump pump{clock, &backend};
    std::vector<std::unique_ptr<FakeKorvexDevice>> devices;
    std::unique_ptr<TMainForm> form;
    QStringList errorReports;
    QTemporaryDir dir;

    FakeKorvexDevice &addDevice(uint16_t productId = kKorvexProductIdA,
                                const std::function<void(FakeKorvexDevice &)> &setUp = {})
    {
        devices.push_back(std::make_unique<FakeKorvexDevice>(backend, productId));
        if (setUp)
            setUp(*devices.back());
        devices.back()->plug();
        return *devices.back();
    }

    // The window, once it has seen the devices; its log starts empty.
    TMainForm &create()
    {
        form = std::make_unique<TMainForm>(backend, clock, pump);
        form->dialogs.errorReport = [this](const QString &text) { errorReports << text; };
        runEventLoop();
        form->Memo1->clear();
        return *form;
    }

    QString writeFile(const QString &name, const QByteArray &content) const
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return {};
        return path;
    }

    QStringList lines() const
    {
        QString text = form->Memo1->toPlainText();
        if (text.isEmpty())
            return {};
        text.chop(1); // every line ends in a line break
        return text.split(QLatin1Char('\n'));
    }

    bool anyCheckedOut() const
    {
        for (HidDevice *dev : form->HidCtl->Devices()) {
            if (dev->IsCheckedOut())
                return true;
        }
        return false;
    }

    ~Rig()
    {
        devices.clear(); // unplugged while the window is still there
        form.reset();
    }
};

QStringList okLines(bool fpga)
{
    if (fpga)
        return {"Erase part2 ... ", "Download part2 ...", "Loading part2 ... ",
                "Upgrade part2 ok. "};
    return {"Erase part1 ...", "Download part1 ...", "Upgrade part1 ok. "};
}

void programPart(TMainForm &f, bool fpga)
{
    if (fpga)
        f.btnProgramFlashClick();
    else
        f.btnProgramMainClick();
}

} // namespace

class TestWindowProcedures : public QObject {
    Q_OBJECT
private slots:
    void writeFailure_data();
    void writeFailure();
    void serviceWaitEndsWhenDeviceGoes_data();
    void serviceWaitEndsWhenDeviceGoes();
    void progressBars_data();
    void progressBars();
    void statusCheckIn_data();
    void statusCheckIn();
    void saveStoppedBetweenRequestsSavesWhatArrived();
    void fileTooLargeLoggedAndNothingSent();
    void deviceByProductId_data();
    void deviceByProductId();
};

void TestWindowProcedures::writeFailure_data()
{
    QTest::addColumn<bool>("fpga");
    QTest::addColumn<int>("failIndex");   // first refused command
    QTest::addColumn<int>("linesBefore"); // log lines before the failure shows
    QTest::addColumn<bool>("silent");     // a chunk: no write error line, the time-out
    // A file of one chunk: main = 15 12 10 11 16, flash = 15 12 10 11 13 17 16.
    QTest::newRow("main open") << false << 0 << 0 << false;
    QTest::newRow("main erase") << false << 2 << 1 << false;
    QTest::newRow("main chunk") << false << 3 << 2 << true;
    QTest::newRow("main finish") << false << 4 << 2 << false;
    QTest::newRow("flash chunk") << true << 3 << 2 << true;
    QTest::newRow("flash load") << true << 5 << 3 << false;
}

// The window does not look at a chunk write's result: the lost chunk shows as
// the time-out of its acknowledgement, a minute later. Every other failed
// write ends the part at once with its line.
void TestWindowProcedures::writeFailure()
{
    QFETCH(bool, fpga);
    QFETCH(int, failIndex);
    QFETCH(int, linesBefore);
    QFETCH(bool, silent);
    constexpr uint32_t kErrorCode = EBADMSG; // 0x4A: upper-case digits in the line
    Rig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [&](FakeKorvexDevice &d) {
        d.model().faults().failWritesFrom = size_t(failIndex);
        d.setWriteErrorCode(kErrorCode);
    });
    TMainForm &f = rig.create();
    f.edtFileName->setText(rig.writeFile(QStringLiteral("wfail.bin"), filePattern(300)));
    const uint32_t start = rig.clock.tickMs();
    programPart(f, fpga);
    const uint32_t elapsed = rig.clock.tickMs() - start;

    QStringList want = okLines(fpga).mid(0, linesBefore);
    if (silent) {
        want << "ERROR: Timeout ";
        QVERIFY(elapsed >= 60 * 1000);
    } else {
        want << QStringLiteral("WRITE ERROR: %1 (4A)").arg(systemErrorText(kErrorCode));
        QVERIFY(elapsed < 1000);
    }
    QCOMPARE(rig.lines(), want);
    QCOMPARE(dev.model().commands().size(), size_t(failIndex));
    QVERIFY(!rig.anyCheckedOut());
    QVERIFY(!f.btnStop->isEnabled());
}

void TestWindowProcedures::serviceWaitEndsWhenDeviceGoes_data()
{
    QTest::addColumn<QString>("procedure");
    QTest::newRow("Wr FPGA") << "fpga";
    QTest::newRow("Save") << "save";
    QTest::newRow("I2cRd") << "i2c";
}

// The device vanishes without answering the third command: the service
// procedure's wait ends as soon as the window has seen it go, not after a
// minute, without a line of its own, and nothing is saved.
void TestWindowProcedures::serviceWaitEndsWhenDeviceGoes()
{
    QFETCH(QString, procedure);
    Rig rig;
    FakeKorvexDevice &dev = rig.addDevice(
        kKorvexProductIdA, [](FakeKorvexDevice &d) { d.model().faults().unplugAfterCommands = 3; });
    TMainForm &f = rig.create();
    const QString bitstream = rig.writeFile(QStringLiteral("cfg.bit"),
                                            filePattern(2000, QByteArray("\xFF\x00", 2)));
    f.edtFileName->setText(bitstream);
    const QString target = rig.dir.filePath(QStringLiteral("flash.txt"));
    f.dialogs.saveFlash = [&target] { return std::optional<QString>(target); };
    const uint32_t start = rig.clock.tickMs();
    if (procedure == "fpga")
        f.btnProgramClick();
    else if (procedure == "save")
        f.SaveBtnClick();
    else
        f.btnI2cReadClick();
    const uint32_t elapsed = rig.clock.tickMs() - start;

    QVERIFY(!dev.isPlugged());
    QVERIFY2(elapsed < 1000, qPrintable(QString::number(elapsed)));
    QVERIFY2(!rig.lines().contains(QStringLiteral("ERROR: Timeout ")),
             qPrintable(rig.lines().join(QLatin1Char('|'))));
    // The window tells the removal and the reader's error once each; the wait
    // that ended adds no line of its own.
    QCOMPARE(rig.lines().filter(QStringLiteral(" miss.")).size(), 1);
    QCOMPARE(rig.lines().filter(QStringLiteral("READ ERROR: ")).size(), 1);
    QVERIFY(!QFile::exists(target));
    QVERIFY(rig.errorReports.isEmpty());
    QVERIFY(!rig.anyCheckedOut());
    QVERIFY(!f.btnStop->isEnabled());
}

void TestWindowProcedures::progressBars_data()
{
    QTest::addColumn<QString>("procedure");
    QTest::addColumn<bool>("flatMoves"); // the flat bar counts the bytes too
    QTest::newRow("Wr Main") << "main" << true;
    QTest::newRow("Wr Flash") << "flash" << true;
    QTest::newRow("Wr FPGA") << "fpga" << false;
}

// The main bar counts the bytes of the part being sent; the flat bar moves
// with an image part's chunks only.
void TestWindowProcedures::progressBars()
{
    QFETCH(QString, procedure);
    QFETCH(bool, flatMoves);
    constexpr int kBytes = 1300; // three chunks
    Rig rig;
    rig.addDevice();
    TMainForm &f = rig.create();
    f.edtFileName->setText(rig.writeFile(QStringLiteral("image.bin"), filePattern(kBytes)));
    f.SetProgressMax(ProgressBarId::Flat, 100000);
    f.SetProgressPosition(ProgressBarId::Flat, 10);
    if (procedure == "fpga")
        f.btnProgramClick();
    else
        programPart(f, procedure == "flash");

    QVERIFY(rig.lines().isEmpty() || rig.lines().last() != QStringLiteral("ERROR: Timeout "));
    QCOMPARE(f.ProgressMax(ProgressBarId::Main), kBytes);
    QCOMPARE(f.ProgressPosition(ProgressBarId::Main), kBytes);
    QCOMPARE(f.ProgressMax(ProgressBarId::Flat), 100000);
    QCOMPARE(f.ProgressPosition(ProgressBarId::Flat), flatMoves ? 10 + kBytes : 10);
}

void TestWindowProcedures::statusCheckIn_data()
{
    QTest::addColumn<bool>("answers");
    QTest::newRow("answered") << true;
    QTest::newRow("no answer") << false;
}

// Read Status keeps its device until the answer has been shown (in debug
// mode), and checks it in right after; without an answer, after 1 s.
void TestWindowProcedures::statusCheckIn()
{
    QFETCH(bool, answers);
    Rig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [&](FakeKorvexDevice &d) {
        d.model().faults().dropAllReplies = !answers;
        d.model().setStatusData({0xA1, 0xB2});
    });
    TMainForm &f = rig.create();
    f.ckboxDebugMode->setChecked(true);
    f.btnReadStatusClick();
    QCOMPARE(rig.lines().size(), 1);
    QVERIFY(rig.lines().first().startsWith(QStringLiteral("W 00  ")));
    QVERIFY(rig.anyCheckedOut());
    QCOMPARE(dev.model().commandCodes(), std::vector<uint8_t>{cmd::kStatus});

    QVERIFY(rig.backend.settle());
    if (answers) {
        // Well before the 1 s limit.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.anyCheckedOut(), 900);
        QCOMPARE(rig.lines().size(), 2);
        QVERIFY2(rig.lines().last().startsWith(QStringLiteral("R  00 ")),
                 qPrintable(rig.lines().last()));
    } else {
        QTest::qWait(300);
        QVERIFY(rig.anyCheckedOut());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.anyCheckedOut(), 3000);
        QCOMPARE(rig.lines().size(), 1);
    }
    QVERIFY(f.btnReadStatus->isEnabled());
}

// A Stop during Save ends the read-back between two requests: what had
// arrived is saved, and nothing is reported.
void TestWindowProcedures::saveStoppedBetweenRequestsSavesWhatArrived()
{
    Rig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    TMainForm &f = rig.create();
    f.edtFileName->setText(rig.writeFile(QStringLiteral("board.bit"), QByteArray("\xFF\x00", 2)));
    const QString target = rig.dir.filePath(QStringLiteral("flash.txt"));
    f.dialogs.saveFlash = [&target] { return std::optional<QString>(target); };
    rig.pump.onDispatch = [&f](uint64_t n) {
        if (n == 40)
            f.btnStopClick();
    };
    f.SaveBtnClick();
    rig.pump.onDispatch = nullptr;

    int requests = 0;
    for (const RecordedCommand &c : dev.model().commands())
        requests += c.code == cmd::kReadBack;
    QVERIFY(requests > 0);
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.size(), qint64(requests) * kModelDefaultReadBackCount);
    QVERIFY(saved.size() < kSaveFlashBytes);
    QVERIFY(rig.errorReports.isEmpty());
    QVERIFY(!rig.anyCheckedOut());
}

// A file larger than a transfer can announce is logged and never read; no
// command goes out.
void TestWindowProcedures::fileTooLargeLoggedAndNothingSent()
{
    Rig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    TMainForm &f = rig.create();
    const QString path = rig.dir.filePath(QStringLiteral("huge.img"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (!file.resize(kMaxTransferFileBytes + 1))
            QSKIP("no room for a sparse file of 4 GiB here");
    }
    f.edtFileName->setText(path);
    f.btnProgramMainClick();
    QCOMPARE(rig.lines(), QStringList{QStringLiteral("ERROR: File too large ")});
    QVERIFY(dev.model().commands().empty());
    QVERIFY(rig.errorReports.isEmpty());
    QVERIFY(!rig.anyCheckedOut());
}

void TestWindowProcedures::deviceByProductId_data()
{
    QTest::addColumn<bool>("withF8"); // a 0x00F8 unit with 65-byte reports
    QTest::addColumn<bool>("withF9");
    QTest::newRow("F9 alone") << false << true;
    QTest::newRow("short F8 beside F9") << true << true;
    QTest::newRow("short F8 alone") << true << false;
    QTest::newRow("none") << false << false;
}

// 0x00F8 is tried first, then 0x00F9; a unit whose input report is not 129
// bytes is passed over. None found: the one line says so.
void TestWindowProcedures::deviceByProductId()
{
    QFETCH(bool, withF8);
    QFETCH(bool, withF9);
    Rig rig;
    FakeKorvexDevice *f8 = nullptr;
    FakeKorvexDevice *f9 = nullptr;
    if (withF8) {
        f8 = &rig.addDevice(kKorvexProductIdA, [](FakeKorvexDevice &d) {
            d.devSetup().info.caps.InputReportByteLength = 65;
        });
    }
    if (withF9)
        f9 = &rig.addDevice(kKorvexProductIdB);
    TMainForm &f = rig.create();
    f.edtFileName->setText(rig.writeFile(QStringLiteral("main.img"), filePattern(600)));
    f.btnProgramMainClick();

    const QStringList want = withF9 ? okLines(false)
                                    : QStringList{QStringLiteral("ERROR: Not found device ")};
    QCOMPARE(rig.lines(), want);
    if (f8 != nullptr)
        QVERIFY(f8->written().empty());
    if (f9 != nullptr)
        QCOMPARE(f9->model().finishCount(), 1);
    QVERIFY(!rig.anyCheckedOut());
}

QTEST_MAIN(TestWindowProcedures)
#include "tst_window_procedures.moc"
