// What every procedure returns: the outcome the window's log tells in words,
// as a value (korvex-flash and the benchmarks judge by it).
#include <QtTest>

#include <QTemporaryDir>

#include "device/command_packet.h"
#include "support/fake_procedure_host.h"
#include "upgrade/procedure_result.h"

using namespace korvex;

namespace {

enum class Proc { Main, Flash, Download, Fpga, Save, I2c };
enum class Fault { None, NoDevice, WritesRefused, ReplyMissing, StopInChunks, Removed };

QByteArray imageOf(Proc p)
{
    QByteArray body(3 * 512 + 7, '\x5A');
    return p == Proc::Main ? QByteArray("CY") + body : QByteArray("\xFF\x00", 2) + body;
}

} // namespace

Q_DECLARE_METATYPE(Proc)
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(ProcedureOutcome)

class TestProcedureResults : public QObject {
    Q_OBJECT
private slots:
    void outcomes_data();
    void outcomes();
    void unreadableFileIsAFileError();
    void outcomeTexts();

private:
    QTemporaryDir dir_;
};

void TestProcedureResults::outcomes_data()
{
    QTest::addColumn<Proc>("proc");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<ProcedureOutcome>("expected");
    QTest::addColumn<QStringList>("parts");
    using O = ProcedureOutcome;
    QTest::newRow("Wr Main ok") << Proc::Main << Fault::None << O::Ok << QStringList{"part1"};
    QTest::newRow("Wr Flash ok") << Proc::Flash << Fault::None << O::Ok << QStringList{"part2"};
    QTest::newRow("Download ok") << Proc::Download << Fault::None << O::Ok
                                 << QStringList{"part1", "part2"};
    QTest::newRow("Wr FPGA ok") << Proc::Fpga << Fault::None << O::Ok << QStringList{};
    QTest::newRow("Save ok") << Proc::Save << Fault::None << O::Ok << QStringList{};
    QTest::newRow("I2cRd ok") << Proc::I2c << Fault::None << O::Ok << QStringList{};
    QTest::newRow("Wr Main, no device")
        << Proc::Main << Fault::NoDevice << O::NotFound << QStringList{};
    QTest::newRow("Wr FPGA, no device")
        << Proc::Fpga << Fault::NoDevice << O::NotFound << QStringList{};
    QTest::newRow("Wr Main, write refused")
        << Proc::Main << Fault::WritesRefused << O::WriteError << QStringList{};
    QTest::newRow("Wr FPGA, write refused")
        << Proc::Fpga << Fault::WritesRefused << O::WriteError << QStringList{};
    QTest::newRow("I2cRd, write refused")
        << Proc::I2c << Fault::WritesRefused << O::WriteError << QStringList{};
    QTest::newRow("Wr Flash, reply missing")
        << Proc::Flash << Fault::ReplyMissing << O::TimedOut << QStringList{};
    QTest::newRow("Save, reply missing")
        << Proc::Save << Fault::ReplyMissing << O::TimedOut << QStringList{};
    QTest::newRow("Wr Main, stop")
        << Proc::Main << Fault::StopInChunks << O::Stopped << QStringList{};
    QTest::newRow("Wr FPGA, stop")
        << Proc::Fpga << Fault::StopInChunks << O::Stopped << QStringList{};
    QTest::newRow("Wr FPGA, removed")
        << Proc::Fpga << Fault::Removed << O::Removed << QStringList{};
    QTest::newRow("Download, part2 refused")
        << Proc::Download << Fault::WritesRefused << O::WriteError << QStringList{};
}

void TestProcedureResults::outcomes()
{
    QFETCH(Proc, proc);
    QFETCH(Fault, fault);
    QFETCH(ProcedureOutcome, expected);
    QFETCH(QStringList, parts);
    const QString img = dir_.filePath(QStringLiteral("r.img"));
    const QString bit = dir_.filePath(QStringLiteral("r.bit"));
    for (const auto &[path, p] : {std::pair{img, Proc::Main}, std::pair{bit, Proc::Flash}}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(imageOf(p)) > 0);
    }
    ProcedureRig rig;
    if (fault != Fault::NoDevice) {
        FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [&](FakeKorvexDevice &d) {
            if (fault == Fault::WritesRefused)
                d.model().faults().failWritesFrom = 0;
            if (fault == Fault::ReplyMissing)
                d.model().faults().dropReplyTo = {2};
        });
        rig.pump.onDispatch = [&](uint64_t) {
            if (fault == Fault::StopInChunks && dev.model().commandsTaken() == 4)
                rig.channel.stop();
            if (fault == Fault::Removed && dev.model().commandsTaken() == 3
                && !dev.model().isUnplugged()) {
                dev.unplug();
                rig.scan();
            }
        };
    }
    Procedures &procs = rig.procedures.core();
    ProcedureResult r;
    switch (proc) {
    case Proc::Main:
        r = procs.ProgramMain(img);
        break;
    case Proc::Flash:
        r = procs.ProgramFlash(bit);
        break;
    case Proc::Download:
        r = procs.Download(img);
        break;
    case Proc::Fpga:
        r = procs.ProgramFpga(bit);
        break;
    case Proc::Save:
        r = procs.SaveFlash(dir_.filePath(QStringLiteral("save.bin")), bit);
        break;
    case Proc::I2c:
        r = procs.I2cRead();
        break;
    }
    QCOMPARE(r.outcome, expected);
    QCOMPARE(r.partsDone, parts);
    if (expected == ProcedureOutcome::WriteError)
        QVERIFY(r.systemError != 0);
}

// A file that opens but cannot be read: no exception leaves the procedure;
// the result names the file and the system's reason.
void TestProcedureResults::unreadableFileIsAFileError()
{
    const QString path = QStringLiteral("/proc/self/mem");
    if (!QFileInfo(path).isFile())
        QSKIP("no /proc/self/mem to stand for an unreadable file");
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    const ProcedureResult r = rig.procedures.core().ProgramMain(path);
    QCOMPARE(r.outcome, ProcedureOutcome::FileError);
    QCOMPARE(r.file, path);
    QVERIFY(!r.detail.isEmpty());
    QCOMPARE(dev.model().commandsTaken(), size_t(0));
}

void TestProcedureResults::outcomeTexts()
{
    ProcedureResult r;
    QCOMPARE(r.describe(), QStringLiteral("ok"));
    r.outcome = ProcedureOutcome::WriteError;
    r.systemError = 5;
    QVERIFY2(r.describe().startsWith("write error: ") && r.describe().endsWith(" (5)"),
             qPrintable(r.describe()));
    r = {};
    r.outcome = ProcedureOutcome::FileError;
    r.file = QStringLiteral("a.img");
    r.detail = QStringLiteral("Permission denied");
    QCOMPARE(r.describe(), QStringLiteral("file error: a.img: Permission denied"));
    QCOMPARE(outcomeText(ProcedureOutcome::DeviceChanged), QStringLiteral("device changed"));
}

QTEST_GUILESS_MAIN(TestProcedureResults)
#include "tst_procedure_results.moc"
