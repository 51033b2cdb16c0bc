// The file a transfer sends ("Wr Main", "Wr Flash", "Wr FPGA", "Download"): it
// is read whole before the first command, so a file that goes or cannot be
// read leaves the device untouched; a file larger than the 32-bit size field
// is refused before any command without being read.
#include <QtTest>

#include <sys/stat.h>

#include "device/command_packet.h"
#include "service_rig_helpers.h"
#include "support/fake_procedure_host.h"
#include "upgrade/procedure_steps.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

enum class Proc { Main, Flash, Fpga };

constexpr qint64 kMiB = 1 << 20;
constexpr qint64 kJustTooLarge = kMaxTransferFileBytes + 1; // 4 GiB
constexpr qint64 kFiveGiB = qint64(5) << 30;

Error run(ProcedureRig &rig, Proc p)
{
    switch (p) {
    case Proc::Main:
        return rig.procedures.ProgramMain().error;
    case Proc::Flash:
        return rig.procedures.ProgramFlash().error;
    case Proc::Fpga:
        return rig.procedures.ProgramFpga();
    }
    return {};
}

// Where the procedure's file ends up on the device.
QByteArray received(const KorvexDeviceModel &m, Proc p)
{
    const std::vector<uint8_t> &bytes = p == Proc::Main    ? m.flash(FlashPart::Part1)
                                        : p == Proc::Flash ? m.flash(FlashPart::Part2)
                                                           : m.configuredBitstream();
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

QStringList okLog(Proc p)
{
    switch (p) {
    case Proc::Main:
        return {"Erase part1 ...", "Download part1 ...", "Upgrade part1 ok. "};
    case Proc::Flash:
        return {"Erase part2 ... ", "Download part2 ...", "Loading part2 ... ",
                "Upgrade part2 ok. "};
    case Proc::Fpga:
        break;
    }
    return {}; // "Wr FPGA" logs nothing of its own
}

// A file of this size whose blocks past head are a hole: it takes no disk
// space and is never read by the procedures under test.
QString sparseFile(const QTemporaryDir &dir, const QString &name, qint64 size,
                   const QByteArray &head = {})
{
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(head) != head.size() || !f.resize(size))
        return QString();
    return f.fileName();
}

bool takesNoSpace(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0
           && qint64(st.st_blocks) * 512 < kMiB;
}

// Bytes this process has read through read(2) and the like so far (rchar of
// /proc/self/io); -1 where the kernel does not count them.
qint64 bytesReadSoFar()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

constexpr qint64 kReadAllowance = 16 * kMiB; // the test's own reads, far below 4 GiB

void addProcRows()
{
    QTest::addColumn<Proc>("proc");
    QTest::newRow("Wr Main") << Proc::Main;
    QTest::newRow("Wr Flash") << Proc::Flash;
    QTest::newRow("Wr FPGA") << Proc::Fpga;
}

} // namespace

Q_DECLARE_METATYPE(Proc)

class TstTransferFiles : public QObject {
    Q_OBJECT

private slots:
    void fileGoneAfterFirstCommandIsSentWhole_data() { addProcRows(); }
    void fileGoneAfterFirstCommandIsSentWhole();
    void unreadableFileSendsNothing_data() { addProcRows(); }
    void unreadableFileSendsNothing();
    void tooLargeFileIsRefusedUnread_data();
    void tooLargeFileIsRefusedUnread();
    void downloadRefusesTooLargeImageUnread();
};

void TstTransferFiles::fileGoneAfterFirstCommandIsSentWhole()
{
    QFETCH(Proc, proc);
    QTemporaryDir dir;
    const QByteArray content = patternBytes(1300); // three chunks
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    rig.host.fileName = writeFile(dir, QStringLiteral("gone.bin"), content);
    QVERIFY(!rig.host.fileName.isEmpty());
    // Removed while the first command awaits its acknowledgement.
    bool removed = false;
    rig.pump.onDispatch = [&](uint64_t) {
        if (!removed && dev.model().commandsTaken() == 1)
            removed = QFile::remove(rig.host.fileName);
    };

    const Error e = run(rig, proc);
    QVERIFY2(e.ok(),
             qPrintable(
                 QStringLiteral("the file was read after the first command: %1").arg(e.message())));

    QVERIFY(removed);
    QCOMPARE(received(dev.model(), proc), content);
    QCOMPARE(rig.host.history, okLog(proc));
    QVERIFY(wentBusyAndIdle(rig.host));
    QVERIFY(!isCheckedOut(rig, dev));
}

void TstTransferFiles::unreadableFileSendsNothing()
{
    QFETCH(Proc, proc);
    // A regular file that opens but cannot be read: address 0 of this process.
    const QString path = QStringLiteral("/proc/self/mem");
    QVERIFY(QFileInfo(path).isFile());
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    rig.host.fileName = path;

    const Error e = run(rig, proc);
    QCOMPARE(e.code(), ErrorCode::FileError);
    QVERIFY(!e.what().isEmpty());
    QCOMPARE(e.place.file, path);
    QCOMPARE(dev.model().commandsTaken(), size_t(0));
    QCOMPARE(dev.model().refusedWrites(), size_t(0));
    QVERIFY(rig.host.history.isEmpty());
    QVERIFY(wentBusyAndIdle(rig.host));
    QVERIFY(!isCheckedOut(rig, dev));
}

void TstTransferFiles::tooLargeFileIsRefusedUnread_data()
{
    QTest::addColumn<Proc>("proc");
    QTest::addColumn<qint64>("size");
    for (const auto &[name, proc] :
         {std::pair{"Wr Main", Proc::Main}, std::pair{"Wr Flash", Proc::Flash},
          std::pair{"Wr FPGA", Proc::Fpga}}) {
        QTest::addRow("%s, 4 GiB: one byte over the size field", name) << proc << kJustTooLarge;
        QTest::addRow("%s, 5 GiB", name) << proc << kFiveGiB;
    }
}

void TstTransferFiles::tooLargeFileIsRefusedUnread()
{
    QFETCH(Proc, proc);
    QFETCH(qint64, size);
    QTemporaryDir dir;
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    rig.host.fileName = sparseFile(dir, QStringLiteral("huge.bit"), size,
                                   QByteArray::fromHex("FF00"));
    QVERIFY(!rig.host.fileName.isEmpty());
    if (!takesNoSpace(rig.host.fileName))
        QSKIP("this file system does not keep holes in files");
    const qint64 readBefore = bytesReadSoFar();
    if (readBefore < 0)
        QSKIP("the kernel does not count the bytes a process reads");

    run(rig, proc);

    QVERIFY(bytesReadSoFar() - readBefore < kReadAllowance);

    QCOMPARE(rig.host.history, QStringList{QStringLiteral("ERROR: File too large ")});
    QCOMPARE(dev.model().commandsTaken(), size_t(0));
    QCOMPARE(rig.host.bar(ProgressBarId::Main).stepped, 0LL);
    QVERIFY(wentBusyAndIdle(rig.host));
    QVERIFY(!isCheckedOut(rig, dev));
}

// "Download" recognises the image by its first bytes and takes its size from
// the file system; the transfer then refuses it. Nothing reads the 4 GiB.
void TstTransferFiles::downloadRefusesTooLargeImageUnread()
{
    QTemporaryDir dir;
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    const QString image = sparseFile(dir, QStringLiteral("board.img"), kJustTooLarge,
                                     QByteArrayLiteral("CY"));
    QVERIFY(!image.isEmpty());
    if (!takesNoSpace(image))
        QSKIP("this file system does not keep holes in files");
    const QByteArray bitstream = QByteArray::fromHex("FF00") + patternBytes(700);
    QVERIFY(!writeFile(dir, QStringLiteral("board.bit"), bitstream).isEmpty());
    const qint64 readBefore = bytesReadSoFar();
    if (readBefore < 0)
        QSKIP("the kernel does not count the bytes a process reads");

    rig.procedures.Download(image);

    QVERIFY(bytesReadSoFar() - readBefore < kReadAllowance);

    QCOMPARE(rig.host.history,
             (QStringList{"ERROR: File too large ", "Erase part2 ... ", "Download part2 ...",
                          "Loading part2 ... ", "Upgrade part2 ok. "}));
    QVERIFY(dev.model().flash(FlashPart::Part1).empty());
    QCOMPARE(received(dev.model(), Proc::Flash), bitstream);
    QCOMPARE(dev.model().announcedSize(), uint32_t(bitstream.size()));
    QCOMPARE(rig.host.bar(ProgressBarId::Flat).max, INT_MAX); // both sizes, clamped
    QVERIFY(!isCheckedOut(rig, dev));
}

QTEST_GUILESS_MAIN(TstTransferFiles)
#include "tst_transfer_files.moc"
