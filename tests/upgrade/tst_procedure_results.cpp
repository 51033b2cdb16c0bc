// What every procedure returns: the error the window's log tells in words, as
// a value with its code, place and context (korvex-flash and the benchmarks
// judge by it).
#include <QtTest>

#include <QTemporaryDir>

#include "device/command_packet.h"
#include "support/fake_procedure_host.h"
#include "device/error.h"
#include "upgrade/procedures.h"

using namespace korvex;

namespace {

enum class Proc { Main, Flash, Download, Fpga, Save, I2c };
enum class Fault {
    None,
    NoDevice,
    WritesRefused,
    ReplyMissing,
    ChunkReplyMissing,
    StopInChunks,
    Removed
};

QByteArray imageOf(Proc p)
{
    QByteArray body(3 * 512 + 7, '\x5A');
    return p == Proc::Main ? QByteArray("CY") + body : QByteArray("\xFF\x00", 2) + body;
}

} // namespace

Q_DECLARE_METATYPE(Proc)
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(ErrorCode)

class TestProcedureResults : public QObject {
    Q_OBJECT
private slots:
    void outcomes_data();
    void outcomes();
    void unreadableFileIsAFileError();
    void timeOutNamesPartChunkAndCommand();
    void errorMessages();
    void emptyImageSendsNothing_data();
    void emptyImageSendsNothing();

private:
    QTemporaryDir dir_;
};

void TestProcedureResults::outcomes_data()
{
    QTest::addColumn<Proc>("proc");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<ErrorCode>("expected");
    QTest::addColumn<QStringList>("parts");
    using O = ErrorCode;
    QTest::newRow("Wr Main ok") << Proc::Main << Fault::None << O::None << QStringList{"part1"};
    QTest::newRow("Wr Flash ok") << Proc::Flash << Fault::None << O::None << QStringList{"part2"};
    QTest::newRow("Download ok") << Proc::Download << Fault::None << O::None
                                 << QStringList{"part1", "part2"};
    QTest::newRow("Wr FPGA ok") << Proc::Fpga << Fault::None << O::None << QStringList{};
    QTest::newRow("Save ok") << Proc::Save << Fault::None << O::None << QStringList{};
    QTest::newRow("I2cRd ok") << Proc::I2c << Fault::None << O::None << QStringList{};
    QTest::newRow("Wr Main, no device")
        << Proc::Main << Fault::NoDevice << O::NoDevice << QStringList{};
    QTest::newRow("Wr FPGA, no device")
        << Proc::Fpga << Fault::NoDevice << O::NoDevice << QStringList{};
    QTest::newRow("Wr Main, write refused")
        << Proc::Main << Fault::WritesRefused << O::WriteError << QStringList{};
    QTest::newRow("Wr FPGA, write refused")
        << Proc::Fpga << Fault::WritesRefused << O::WriteError << QStringList{};
    QTest::newRow("I2cRd, write refused")
        << Proc::I2c << Fault::WritesRefused << O::WriteError << QStringList{};
    QTest::newRow("Wr Flash, reply missing")
        << Proc::Flash << Fault::ReplyMissing << O::Timeout << QStringList{};
    QTest::newRow("Save, reply missing")
        << Proc::Save << Fault::ReplyMissing << O::Timeout << QStringList{};
    QTest::newRow("Wr Main, stop")
        << Proc::Main << Fault::StopInChunks << O::Interrupted << QStringList{};
    QTest::newRow("Wr FPGA, stop")
        << Proc::Fpga << Fault::StopInChunks << O::Interrupted << QStringList{};
    QTest::newRow("Wr FPGA, removed")
        << Proc::Fpga << Fault::Removed << O::Removed << QStringList{};
    QTest::newRow("Wr Flash, a chunk's reply missing")
        << Proc::Flash << Fault::ChunkReplyMissing << O::Timeout << QStringList{};
    QTest::newRow("Download, part2 refused")
        << Proc::Download << Fault::WritesRefused << O::WriteError << QStringList{};
}

void TestProcedureResults::outcomes()
{
    QFETCH(Proc, proc);
    QFETCH(Fault, fault);
    QFETCH(ErrorCode, expected);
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
            if (fault == Fault::ChunkReplyMissing)
                d.model().faults().dropReplyTo = {4};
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
    Result<UpgradedParts> r;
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
        r.error = procs.ProgramFpga(bit);
        break;
    case Proc::Save:
        r.error = procs.SaveFlash(dir_.filePath(QStringLiteral("save.bin")), bit);
        break;
    case Proc::I2c:
        r.error = procs.I2cRead();
        break;
    }
    QCOMPARE(r.error.code(), expected);
    QCOMPARE(partNames(r.value.done), parts);
    if (expected == ErrorCode::WriteError)
        QVERIFY(r.error.systemError() != 0);
    // Every failure of an exchange names its command.
    if (expected == ErrorCode::WriteError || expected == ErrorCode::Timeout)
        QVERIFY2(r.error.place.command >= 0, qPrintable(r.error.message()));
}

// A time-out in the middle of a part's chunks says where: the part, the chunk
// and its offset, the command and the limit, as text and as typed fields.
void TestProcedureResults::timeOutNamesPartChunkAndCommand()
{
    const QString bit = dir_.filePath(QStringLiteral("t.bit"));
    QFile f(bit);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(imageOf(Proc::Flash)) > 0);
    f.close();
    ProcedureRig rig;
    // Commands 0-2 are open, part parameter and erase; 3 and 4 the first two
    // chunks: the second chunk is never answered.
    rig.addDevice(kKorvexProductIdA,
                  [](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {4}; });
    const Result<UpgradedParts> r = rig.procedures.core().ProgramFlash(bit);

    QCOMPARE(r.error.code(), ErrorCode::Timeout);
    QCOMPARE(
        r.error.message(),
        QStringLiteral("part2, chunk 2 of 4 (offset 512): no reply to command 0x11 within 60 s"));
    QCOMPARE(r.error.place.part, QStringLiteral("part2"));
    QCOMPARE(r.error.place.chunk, 2);
    QCOMPARE(r.error.place.chunks, 4);
    QCOMPARE(r.error.place.offset, qint64(512));
    QCOMPARE(r.error.place.command, int(cmd::kDownload));
    QCOMPARE(r.error.place.limitS, 60);
    QCOMPARE(partNames(r.value.erased), QStringList{QStringLiteral("part2")});
    QCOMPARE(errorCodeName(r.error.code()), QStringLiteral("timeout"));
}

// Bytes already in memory (the station's pinned images) that are empty are
// refused before the device is touched: nothing is erased or configured, and
// nothing reports a part done.
void TestProcedureResults::emptyImageSendsNothing_data()
{
    QTest::addColumn<Proc>("proc");
    QTest::newRow("controller image") << Proc::Main;
    QTest::newRow("flash bitstream") << Proc::Flash;
    QTest::newRow("FPGA bitstream") << Proc::Fpga;
}

void TestProcedureResults::emptyImageSendsNothing()
{
    QFETCH(Proc, proc);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    Procedures &procs = rig.procedures.core();
    Result<UpgradedParts> r;
    if (proc == Proc::Fpga)
        r.error = procs.ProgramFpgaImage(QByteArray());
    else
        r = procs.ProgramImage(QByteArray(), proc == Proc::Flash);
    QCOMPARE(r.error.code(), ErrorCode::FileUnrecognised);
    QVERIFY(r.value.done.empty());
    QVERIFY(r.value.erased.empty());
    QCOMPARE(dev.model().commandsTaken(), size_t(0));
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
    const Error r = rig.procedures.core().ProgramMain(path).error;
    QCOMPARE(r.code(), ErrorCode::FileError);
    QCOMPARE(r.place.file, path);
    QVERIFY(!r.what().isEmpty());
    QCOMPARE(dev.model().commandsTaken(), size_t(0));
}

void TestProcedureResults::errorMessages()
{
    QCOMPARE(Error().message(), QString());
    QVERIFY(Error().ok());
    // The system's reason ends the text; each layer's context goes in front.
    Error e(ErrorCode::WriteError, 5, QStringLiteral("failed to write command 0x15"));
    e.prefix(QStringLiteral("chunk 1 of 2 (offset 0)")).prefix(QStringLiteral("part1"));
    QCOMPARE(e.message(), QStringLiteral("part1, chunk 1 of 2 (offset 0): failed to write "
                                         "command 0x15: %1")
                              .arg(systemErrorText(5)));
    // A code without words is named by its stable name.
    QCOMPARE(Error(ErrorCode::Removed).message(), QStringLiteral("removed"));
    e.recode(ErrorCode::Removed);
    QCOMPARE(e.code(), ErrorCode::Removed);
    QCOMPARE(e.systemError(), 5); // the rest stays
}

QTEST_GUILESS_MAIN(TestProcedureResults)
#include "tst_procedure_results.moc"
