// What every procedure returns over a unit session: the error a front end
// words, as a value with its code, place and context (korvex-flash, the
// station and the benchmarks judge by it).
#include <QtTest>

#include <QTemporaryDir>

#include "device/command_packet.h"
#include "device/error.h"
#include "support/session_rig.h"
#include "upgrade/procedure_steps.h"
#include "upgrade/procedures.h"

using namespace korvex;

namespace {

enum class Proc { Main, Flash, Fpga, Save, I2c };
enum class Fault {
    None,
    WritesRefused,
    ChunkWriteRefused,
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

// The parts' names, to compare with a table's column.
QStringList partNames(const std::vector<ImagePart> &parts)
{
    QStringList names;
    for (const ImagePart p : parts)
        names << imagePartName(p);
    return names;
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
    void bytesNoProcedureMaySend_data();
    void bytesNoProcedureMaySend();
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
    QTest::newRow("Wr FPGA ok") << Proc::Fpga << Fault::None << O::None << QStringList{};
    QTest::newRow("Save ok") << Proc::Save << Fault::None << O::None << QStringList{};
    QTest::newRow("I2cRd ok") << Proc::I2c << Fault::None << O::None << QStringList{};
    QTest::newRow("Wr Main, write refused")
        << Proc::Main << Fault::WritesRefused << O::WriteError << QStringList{};
    QTest::newRow("Wr FPGA, write refused")
        << Proc::Fpga << Fault::WritesRefused << O::WriteError << QStringList{};
    QTest::newRow("Save, write refused")
        << Proc::Save << Fault::WritesRefused << O::WriteError << QStringList{};
    QTest::newRow("I2cRd, write refused")
        << Proc::I2c << Fault::WritesRefused << O::WriteError << QStringList{};
    QTest::newRow("Wr Main, a chunk's write refused")
        << Proc::Main << Fault::ChunkWriteRefused << O::WriteError << QStringList{};
    QTest::newRow("Wr Flash, a chunk's write refused")
        << Proc::Flash << Fault::ChunkWriteRefused << O::WriteError << QStringList{};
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
    QTest::newRow("Wr Main, removed")
        << Proc::Main << Fault::Removed << O::Removed << QStringList{};
    QTest::newRow("Wr Flash, a chunk's reply missing")
        << Proc::Flash << Fault::ChunkReplyMissing << O::Timeout << QStringList{};
}

void TestProcedureResults::outcomes()
{
    QFETCH(Proc, proc);
    QFETCH(Fault, fault);
    QFETCH(ErrorCode, expected);
    QFETCH(QStringList, parts);
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open([&](FakeKorvexDevice &d) {
        if (fault == Fault::WritesRefused)
            d.model().faults().failWritesFrom = 0;
        if (fault == Fault::ChunkWriteRefused)
            d.model().faults().failWritesFrom = 4; // the second chunk
        if (fault == Fault::ReplyMissing)
            d.model().faults().dropReplyTo = {2};
        if (fault == Fault::ChunkReplyMissing)
            d.model().faults().dropReplyTo = {4};
    });
    rig.link->onStep = [&] {
        if (fault == Fault::StopInChunks && dev.model().commandsTaken() == 4)
            rig.session->stop();
        if (fault == Fault::Removed && dev.model().commandsTaken() == 3
            && !dev.model().isUnplugged())
            dev.unplug();
    };
    UnitSession &s = *rig.session;
    Result<UpgradedParts> r;
    switch (proc) {
    case Proc::Main:
    case Proc::Flash:
        r = programPart(s, imageOf(proc), proc == Proc::Main ? ImagePart::Part1 : ImagePart::Part2);
        break;
    case Proc::Fpga:
        r.error = configureFpga(s, imageOf(Proc::Flash));
        break;
    case Proc::Save:
        r.error = readBack(s, kFpgaImageRegion, kSaveFlashBytes).error;
        break;
    case Proc::I2c:
        r.error = i2cRead(s);
        break;
    }
    QCOMPARE(r.error.code(), expected);
    QCOMPARE(partNames(r.value.done), parts);
    if (expected == ErrorCode::WriteError || expected == ErrorCode::Removed)
        QVERIFY(r.error.systemError() != 0);
    // Every failure of an exchange names its command.
    if (expected == ErrorCode::WriteError || expected == ErrorCode::Timeout
        || expected == ErrorCode::Removed)
        QVERIFY2(r.error.place.command >= 0, qPrintable(r.error.message()));
}

// A time-out in the middle of a part's chunks says where: the part, the chunk
// and its offset, the command and the limit, as text and as typed fields.
void TestProcedureResults::timeOutNamesPartChunkAndCommand()
{
    SessionRig rig;
    // Commands 0-2 are open, part parameter and erase; 3 and 4 the first two
    // chunks: the second chunk is never answered.
    rig.open([](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {4}; });
    const Result<UpgradedParts> r = programPart(*rig.session, imageOf(Proc::Flash),
                                                ImagePart::Part2);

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

// Bytes already in memory (the station's pinned images, korvex-flash's
// release) that no procedure may send: the front end that holds them asks
// before it opens a session. An empty image would erase a part, send nothing
// and report it done.
void TestProcedureResults::bytesNoProcedureMaySend_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ErrorCode>("expected");
    QTest::newRow("empty") << QByteArray() << ErrorCode::FileUnrecognised;
    QTest::newRow("one byte") << QByteArray(1, 'x') << ErrorCode::None;
    QTest::newRow("an image") << imageOf(Proc::Main) << ErrorCode::None;
}

void TestProcedureResults::bytesNoProcedureMaySend()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ErrorCode, expected);
    QCOMPARE(imageBytesProblem(bytes).code(), expected);
}

// A file that opens but cannot be read: no exception leaves the read that
// comes before a transfer; the result names the file and the system's reason.
void TestProcedureResults::unreadableFileIsAFileError()
{
    const QString path = QStringLiteral("/proc/self/mem");
    if (!QFileInfo(path).isFile())
        QSKIP("no /proc/self/mem to stand for an unreadable file");
    const Error r = loadTransferFile(path).error;
    QCOMPARE(r.code(), ErrorCode::FileError);
    QCOMPARE(r.place.file, path);
    QVERIFY(!r.what().isEmpty());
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
