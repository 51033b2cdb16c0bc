// The file a transfer sends (loadTransferFile): read whole before the first
// command, so a file that goes or cannot be read leaves the unit untouched; a
// file larger than the 32-bit size field is refused without being read.
#include <QtTest>

#include <sys/stat.h>

#include <cerrno>

#include "device/command_packet.h"
#include "service_rig_helpers.h"
#include "support/session_rig.h"
#include "upgrade/procedure_steps.h"
#include "upgrade/procedures.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

enum class Proc { Main, Flash, Fpga };

constexpr qint64 kMiB = 1 << 20;
constexpr qint64 kJustTooLarge = kMaxTransferFileBytes + 1; // 4 GiB
constexpr qint64 kFiveGiB = qint64(5) << 30;

Error run(SessionRig &rig, Proc p, const QByteArray &bytes)
{
    switch (p) {
    case Proc::Main:
        return programPart(*rig.session, bytes, ImagePart::Part1).error;
    case Proc::Flash:
        return programPart(*rig.session, bytes, ImagePart::Part2).error;
    case Proc::Fpga:
        return configureFpga(*rig.session, bytes);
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
    void unreadableFile_data();
    void unreadableFile();
    void tooLargeFileIsRefusedUnread_data();
    void tooLargeFileIsRefusedUnread();
};

void TstTransferFiles::fileGoneAfterFirstCommandIsSentWhole()
{
    QFETCH(Proc, proc);
    QTemporaryDir dir;
    const QByteArray content = patternBytes(1300); // three chunks
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open();
    const QString path = writeFile(dir, QStringLiteral("gone.bin"), content);
    QVERIFY(!path.isEmpty());
    // Removed while the first command awaits its acknowledgement.
    bool removed = false;
    rig.link->onStep = [&] {
        if (!removed && dev.model().commandsTaken() == 1)
            removed = QFile::remove(path);
    };

    const Result<QByteArray> file = loadTransferFile(path);
    QVERIFY(file.ok());
    const Error e = run(rig, proc, file.value);
    QVERIFY2(e.ok(), qPrintable(e.message()));

    QVERIFY(removed);
    QCOMPARE(received(dev.model(), proc), content);
    QCOMPARE(rig.events.lines, okLog(proc));
}

void TstTransferFiles::unreadableFile_data()
{
    QTest::addColumn<QString>("kind");
    // A regular file that opens but cannot be read: address 0 of this process.
    QTest::newRow("opens, cannot be read") << "mem";
    QTest::newRow("does not exist") << "missing";
}

void TstTransferFiles::unreadableFile()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = kind == QLatin1String("mem") ? QStringLiteral("/proc/self/mem")
                                                      : dir.filePath(QStringLiteral("absent.img"));
    if (kind == QLatin1String("mem"))
        QVERIFY(QFileInfo(path).isFile());

    const Result<QByteArray> file = loadTransferFile(path);

    QCOMPARE(file.error.code(), ErrorCode::FileError);
    QVERIFY(!file.error.what().isEmpty());
    QCOMPARE(file.error.place.file, path);
    QVERIFY(file.value.isEmpty());
}

void TstTransferFiles::tooLargeFileIsRefusedUnread_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("4 GiB: one byte over the size field") << kJustTooLarge;
    QTest::newRow("5 GiB") << kFiveGiB;
}

void TstTransferFiles::tooLargeFileIsRefusedUnread()
{
    QFETCH(qint64, size);
    QTemporaryDir dir;
    const QString path = sparseFile(dir, QStringLiteral("huge.bit"), size,
                                    QByteArray::fromHex("FF00"));
    QVERIFY(!path.isEmpty());
    if (!takesNoSpace(path))
        QSKIP("this file system does not keep holes in files");
    const qint64 readBefore = bytesReadSoFar();
    if (readBefore < 0)
        QSKIP("the kernel does not count the bytes a process reads");

    const Result<QByteArray> file = loadTransferFile(path);

    QVERIFY(bytesReadSoFar() - readBefore < kReadAllowance);
    QCOMPARE(file.error.code(), ErrorCode::FileTooLarge);
    QCOMPARE(file.error.systemError(), EFBIG);
    QCOMPARE(file.error.place.file, path);
    QVERIFY(file.value.isEmpty());
}

QTEST_GUILESS_MAIN(TstTransferFiles)
#include "tst_transfer_files.moc"
