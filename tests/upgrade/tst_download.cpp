// "Download": name derivation on real files, recognition and progress maxima,
// the hand-over through edtFileName, both parts in a row on the model-backed
// fake device, and the frame that runs on every path.
#include <QtTest>

#include <vector>

#include "device/command_packet.h"
#include "support/fake_procedure_host.h"

using namespace korvex;

namespace {

// Builds a test file of exactly size bytes: the head, cut to size if it is longer, then filler
// computed from the absolute offset. The i / 509 term shifts the filler so that 512-byte chunks
// differ from each other. Offset 2 holds 26, while offset 514 holds 27, so a chunk sent twice or
// in the wrong place shows up in the flash comparison.
QByteArray content(const QByteArray &head, int size)
{
    QByteArray data = head.left(size);
    for (int i = int(data.size()); i < size; ++i)
        data.append(char((i * 13 + i / 509) & 0xFF));
    return data;
}

const QByteArray kCY("CY");
// The length is given because the second byte is zero; without it the constructor would stop there
// and keep only FF.
const QByteArray kFF00("\xFF\x00", 2);

// Copies the model's bytes into a QByteArray, so that flash contents can be compared directly with
// the file data they came from. An empty vector gives an empty array.
QByteArray asBytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

// The log is compared line by line as exact text, so the trailing spaces count: "Erase part1 ..."
// ends without one, "Erase part2 ... " with one.
const QStringList kPart1Ok{"Erase part1 ...", "Download part1 ...", "Upgrade part1 ok. "};
const QStringList kPart2Ok{"Erase part2 ... ", "Download part2 ...", "Loading part2 ... ",
                           "Upgrade part2 ok. "};
const QString kNotFound = QStringLiteral("ERROR: Not found device ");

// Codes of one whole run of a part for a file of n chunks.
std::vector<uint8_t> runCodes(bool fpga, int chunks)
{
    // chunks is the file size divided by 512 and rounded up, which the caller works out: 1500
    // bytes make 3 chunks, 2100 make 5. A part1 run of 3 chunks is therefore 3 + 3 + 1 = 7
    // commands.
    std::vector<uint8_t> codes{cmd::kOpen, cmd::kPartParam, cmd::kErase};
    codes.insert(codes.end(), size_t(chunks), cmd::kDownload);
    // Only the bitstream run has the size and load commands, between its last chunk and the
    // finish.
    if (fpga) {
        codes.push_back(cmd::kSize);
        codes.push_back(cmd::kLoad);
    }
    codes.push_back(cmd::kFinish);
    return codes;
}

// Takes a by value, so the caller's vector stays as it was and the same run can be joined to
// itself, as repeatedDownload does.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Each test gets its own temporary folder, writes the files it needs there and calls Download on a
// ProcedureRig. It then compares the log, the device model's recorded commands and flash, and the
// state of the window. A test that expects the download to begin ends with verifyFrameRestored or
// checks the end count itself.
class TstDownload : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void bothParts_data();
    void bothParts();
    void bitstreamOnly();
    void recognition_data();
    void recognition();
    void folderDoesNotCount();
    void nameWithoutDot();
    void nothingChosen();
    void visibleLogCleared();
    void stopDuringImage();
    void closingDuringImage();
    void failedImageStillRunsBitstream();
    void repeatedDownload();
    void unreadableFile();
    void fileVanishesDuringImage();
    void part2GoesToTheUnitOfPart1_data();
    void part2GoesToTheUnitOfPart1();

private:
    QString path(const QString &name) const { return dir_->filePath(name); }
    QString writeFile(const QString &name, const QByteArray &data);
    void verifyFrameRestored(const FakeProcedureHost &host);

    std::unique_ptr<QTemporaryDir> dir_;
};

// Qt Test runs this before every test function and every data row, so files from one row can't be
// found by the next. That matters where a row depends on a file being absent.
void TstDownload::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

// Runs after a failed test too. Destroying the QTemporaryDir removes the folder with its files.
void TstDownload::cleanup() { dir_.reset(); }

QString TstDownload::writeFile(const QString &name, const QByteArray &data)
{
    const QString p = path(name);
    QFile f(p);
    // A failed write aborts the whole run through qFatal, because QVERIFY returns without a value
    // and so can't be used in a function that returns a path. Going on without the file would turn
    // into a misleading failure later.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        qFatal("cannot write test file %s", qPrintable(p));
    return p;
}

// Checks that the frame opened and closed exactly once and left the window idle. The counts belong
// to the host, so this fits only a test that calls Download once on its rig. A failed check
// returns from this helper alone and the caller carries on, though the test is still marked as
// failed.
void TstDownload::verifyFrameRestored(const FakeProcedureHost &host)
{
    QCOMPARE(host.beginDownloadCount, 1);
    QCOMPARE(host.endDownloadCount, 1);
    QVERIFY(host.downloadEnabled);
    QVERIFY(host.flatButton2Visible);
    QVERIFY(!host.flatButton3Visible);
    QVERIFY(!host.busy);
}

void TstDownload::bothParts_data()
{
    // All three names have the base "board.", so each must lead to the same pair of files. The
    // test never creates board.rev2.txt: only the chosen name matters, not whether that file
    // exists.
    QTest::addColumn<QString>("chosen");
    QTest::newRow("image chosen") << "board.img";
    QTest::newRow("bitstream chosen") << "board.bit";
    QTest::newRow("other file of that base") << "board.rev2.txt";
}

void TstDownload::bothParts()
{
    QFETCH(QString, chosen);
    const QByteArray img = content(kCY, 1500);
    const QByteArray bit = content(kFF00, 2100);
    const QString imgPath = writeFile("board.img", img);
    const QString bitPath = writeFile("board.bit", bit);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    // 1500 + 2100 = 3600, the maximum of both bars when the first part starts.
    const int sum = int(img.size() + bit.size());

    // What the window shows as each part starts.
    QStringList fileAtErase;
    std::vector<int> mainMaxAtErase, flatMaxAtErase, flatPosAtErase;
    // The bars are read while Download is running, at each part's "Erase" line, because their
    // values at the end no longer show how the parts began.
    rig.host.onLine = [&](const QString &line) {
        if (line.startsWith("Erase")) {
            fileAtErase << rig.host.FileName();
            mainMaxAtErase.push_back(rig.host.ProgressMax(ProgressBarId::Main));
            flatMaxAtErase.push_back(rig.host.ProgressMax(ProgressBarId::Flat));
            flatPosAtErase.push_back(rig.host.ProgressPosition(ProgressBarId::Flat));
        }
    };
    rig.procedures.Download(path(chosen));

    QCOMPARE(rig.host.visibleLog, kPart1Ok + kPart2Ok);
    QCOMPARE(fileAtErase, (QStringList{imgPath, bitPath}));
    // The main bar starts with the sum, 3600, and is then narrowed to the part being sent. When
    // part2 logs its erase, the bar still has part1's 1500, and it ends at 2100.
    QCOMPARE(mainMaxAtErase, (std::vector<int>{sum, int(img.size())}));
    QCOMPARE(flatMaxAtErase, (std::vector<int>{sum, sum}));
    // The flat bar runs over both parts: its maximum stays at 3600 and part2 starts from 1500,
    // where part1 left it.
    QCOMPARE(flatPosAtErase, (std::vector<int>{0, int(img.size())}));
    QCOMPARE(rig.host.ProgressMax(ProgressBarId::Main), int(bit.size()));
    QCOMPARE(rig.host.ProgressPosition(ProgressBarId::Main), int(bit.size()));
    QCOMPARE(rig.host.ProgressMax(ProgressBarId::Flat), sum);
    QCOMPARE(rig.host.ProgressPosition(ProgressBarId::Flat), sum);

    QCOMPARE(dev.model().commandCodes(), concat(runCodes(false, 3), runCodes(true, 5)));
    // Each part starts its own sequence at F0.
    QCOMPARE(dev.model().commands()[0].seq, kFirstSeqNo);
    // Part1 sends 7 commands here, at indexes 0 to 6, so index 7 is the first command of part2.
    // Changing the size of img to another number of chunks moves this index.
    QCOMPARE(dev.model().commands()[7].seq, kFirstSeqNo);
    QCOMPARE(asBytes(dev.model().flash(FlashPart::Part1)), img);
    QCOMPARE(asBytes(dev.model().flash(FlashPart::Part2)), bit);
    QCOMPARE(dev.model().announcedSize(), uint32_t(bit.size()));

    // Both names pass through the file name field twice, image before bitstream each time, and the
    // bitstream's name is left there at the end.
    QCOMPARE(rig.host.fileNameHistory, (QStringList{imgPath, bitPath, imgPath, bitPath}));
    QCOMPARE(rig.host.FileName(), bitPath);
    // Each part disables the buttons once and enables them again before the next part begins.
    QCOMPARE(rig.host.buttonEnabledCalls, (std::vector<bool>{false, true, false, true}));
    QVERIFY(rig.host.programMainEnabled);
    QVERIFY(rig.host.programFlashEnabled);
    verifyFrameRestored(rig.host);
    rig.scan();
    QVERIFY(!rig.controllerDevice(dev)->IsCheckedOut());
}

void TstDownload::bitstreamOnly()
{
    // 1025 is two full chunks and one byte, so the third download command carries a single byte.
    const QByteArray bit = content(kFF00, 1025);
    const QString bitPath = writeFile("solo.bit", bit);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    rig.procedures.Download(bitPath);

    // The absent image leaves no trace: no error line, no command and no share in the progress
    // maximum.
    QCOMPARE(rig.host.visibleLog, kPart2Ok);
    QCOMPARE(dev.model().commandCodes(), runCodes(true, 3));
    QCOMPARE(dev.model().partParameter(), (std::vector<uint8_t>{0x00, 0x20, 0x01, 0x00}));
    QCOMPARE(asBytes(dev.model().flash(FlashPart::Part2)), bit);
    QVERIFY(dev.model().flash(FlashPart::Part1).empty());
    QCOMPARE(rig.host.ProgressMax(ProgressBarId::Flat), int(bit.size()));
    QCOMPARE(rig.host.ProgressPosition(ProgressBarId::Flat), int(bit.size()));
    QCOMPARE(rig.host.ProgressMax(ProgressBarId::Main), int(bit.size()));
    QCOMPARE(rig.host.FileName(), bitPath);
    verifyFrameRestored(rig.host);
}

void TstDownload::recognition_data()
{
    QTest::addColumn<bool>("imgExists");
    QTest::addColumn<QByteArray>("img");
    QTest::addColumn<bool>("bitExists");
    QTest::addColumn<QByteArray>("bit");
    QTest::addColumn<bool>("mainEnabled");  // "Wr Main" after the recognition
    QTest::addColumn<bool>("flashEnabled"); // "Wr Flash"
    QTest::addColumn<int>("maximum");       // both progress maxima

    // A recognised file adds its size to the maximum and an unrecognised one adds nothing: 700 +
    // 900 = 1600 with both, 700 or 900 with one. When both are recognised, the buttons end as they
    // do for the bitstream alone.
    const QByteArray cyImg = content(kCY, 700);
    const QByteArray ffBit = content(kFF00, 900);
    // Host default (both enabled) stands for "not changed by the recognition".
    QTest::newRow("both recognised") << true << cyImg << true << ffBit << false << true << 1600;
    QTest::newRow("image only recognised")
        << true << cyImg << true << content("XY", 900) << true << false << 700;
    QTest::newRow("bitstream only recognised")
        << true << content("YC", 700) << true << ffBit << false << true << 900;
    QTest::newRow("neither recognised")
        << true << content("cy", 10) << true << content("\xFF\x01", 10) << true << true << 0;
    // Recognition needs two bytes, so a file holding only the first byte of its mark counts as
    // unrecognised.
    QTest::newRow("one-byte files")
        << true << QByteArray("C") << true << QByteArray("\xFF", 1) << true << true << 0;
    QTest::newRow("empty files") << true << QByteArray() << true << QByteArray() << true << true
                                 << 0;
    QTest::newRow("empty bitstream after image")
        << true << cyImg << true << QByteArray() << true << false << 700;
    // The shortest image that is recognised: the two mark bytes are the whole file, and the
    // maximum is 2.
    QTest::newRow("two-byte image") << true << kCY << false << QByteArray() << true << false << 2;
    QTest::newRow("image absent") << false << QByteArray() << true << ffBit << false << true << 900;
    QTest::newRow("bitstream absent")
        << true << cyImg << false << QByteArray() << true << false << 700;
    QTest::newRow("neither exists")
        << false << QByteArray() << false << QByteArray() << true << true << 0;
}

// No device: the transfers only log their missing device, so the window shows
// the recognition's result.
void TstDownload::recognition()
{
    QFETCH(bool, imgExists);
    QFETCH(QByteArray, img);
    QFETCH(bool, bitExists);
    QFETCH(QByteArray, bit);
    QFETCH(bool, mainEnabled);
    QFETCH(bool, flashEnabled);
    QFETCH(int, maximum);
    if (imgExists)
        writeFile("kind.img", img);
    if (bitExists)
        writeFile("kind.bit", bit);
    ProcedureRig rig;
    // Neither 77 nor 33 is an expected result, so a maximum or position that Download failed to
    // set can't pass, even in the rows that expect 0.
    for (ProgressBarId bar : {ProgressBarId::Main, ProgressBarId::Flat}) {
        rig.host.SetProgressMax(bar, 77);
        rig.host.SetProgressPosition(bar, 33);
    }
    // The bitstream's name is chosen in every row, including those where that file does not exist.
    rig.procedures.Download(path("kind.bit"));

    QCOMPARE(rig.host.programMainEnabled, mainEnabled);
    QCOMPARE(rig.host.programFlashEnabled, flashEnabled);
    for (ProgressBarId bar : {ProgressBarId::Main, ProgressBarId::Flat}) {
        QCOMPARE(rig.host.ProgressMax(bar), maximum);
        QCOMPARE(rig.host.ProgressPosition(bar), 0);
    }
    // Existence alone decides what is transferred: one line per existing file.
    QStringList want;
    if (imgExists)
        want << kNotFound;
    if (bitExists)
        want << kNotFound;
    QCOMPARE(rig.host.visibleLog, want);
    QCOMPARE(rig.host.FileName(), path("kind.bit"));
    verifyFrameRestored(rig.host);
}

void TstDownload::folderDoesNotCount()
{
    // A folder has the exact name derived for the image. It must be treated as no image at all, so
    // only part2 runs and the maximum is the bitstream's 600.
    QVERIFY(QDir().mkpath(path("mixed.img")));
    const QByteArray bit = content(kFF00, 600);
    writeFile("mixed.bit", bit);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    rig.procedures.Download(path("mixed.img"));

    QCOMPARE(rig.host.visibleLog, kPart2Ok);
    QCOMPARE(dev.model().commandCodes(), runCodes(true, 2));
    QCOMPARE(rig.host.ProgressMax(ProgressBarId::Flat), int(bit.size()));
    verifyFrameRestored(rig.host);
}

void TstDownload::nameWithoutDot()
{
    // Both files are decoys. Without a dot the extension is joined straight to the name, giving
    // "boardimg" and "boardbit", and neither exists. Nothing is sent, even though the chosen file
    // and board.img both hold a valid image.
    writeFile("board", content(kCY, 100));
    writeFile("board.img", content(kCY, 100));
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    rig.procedures.Download(path("board"));

    QVERIFY(rig.host.visibleLog.isEmpty());
    QVERIFY(dev.model().commands().empty());
    // The names go through the field twice even when there is nothing to transfer.
    QCOMPARE(rig.host.fileNameHistory,
             (QStringList{path("boardimg"), path("boardbit"), path("boardimg"), path("boardbit")}));
    QCOMPARE(rig.host.ProgressMax(ProgressBarId::Flat), 0);
    verifyFrameRestored(rig.host);
}

void TstDownload::nothingChosen()
{
    writeFile("img", content(kCY, 100)); // what "" + base + "img" would name
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    // This line shows that an empty choice returns before the log is cleared. The frame isn't
    // opened either, so both counts stay at 0 and verifyFrameRestored does not apply.
    rig.host.AddToHistory("kept");
    rig.procedures.Download(QString());
    QCOMPARE(rig.host.beginDownloadCount, 0);
    QCOMPARE(rig.host.endDownloadCount, 0);
    QCOMPARE(rig.host.visibleLog, QStringList{"kept"});
    QVERIFY(rig.host.fileNameHistory.isEmpty());
    QVERIFY(dev.model().commands().empty());
}

void TstDownload::visibleLogCleared()
{
    writeFile("clear.img", content(kCY, 10));
    ProcedureRig rig;
    rig.host.AddToHistory("earlier line");
    rig.procedures.Download(path("clear.img"));
    QCOMPARE(rig.host.visibleLog, QStringList{kNotFound});
    // Only the visible log is cleared at the start; the history keeps the earlier line and gains
    // the new one.
    QCOMPARE(rig.host.history, (QStringList{"earlier line", kNotFound}));
    verifyFrameRestored(rig.host);
}

void TstDownload::stopDuringImage()
{
    const QByteArray img = content(kCY, 4 * 512);
    const QByteArray bit = content(kFF00, 3 * 512);
    writeFile("stop.img", img);
    writeFile("stop.bit", bit);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    // The stop is raised while the transfer waits for the device. Five commands are open,
    // parameter, erase and two chunks. The model keeps counting through both parts, so the
    // condition can't hold again during part2 and stop that as well.
    rig.pump.onDispatch = [&](uint64_t) {
        const auto &c = dev.model().commands();
        if (c.size() == 5 && c.back().code == cmd::kDownload) // second chunk of part1
            rig.channel.stop();
    };
    rig.procedures.Download(path("stop.img"));

    // The stop ends part1 only; part2 starts with the flag cleared.
    QCOMPARE(rig.host.visibleLog, kPart1Ok.mid(0, 2) + QStringList{"ERROR: Stopped "} + kPart2Ok);
    QCOMPARE(dev.model().commandCodes(),
             concat({cmd::kOpen, cmd::kPartParam, cmd::kErase, cmd::kDownload, cmd::kDownload},
                    runCodes(true, 3)));
    QCOMPARE(asBytes(dev.model().flash(FlashPart::Part2)), bit);
    verifyFrameRestored(rig.host);
}

void TstDownload::closingDuringImage()
{
    writeFile("close.img", content(kCY, 4 * 512));
    writeFile("close.bit", content(kFF00, 3 * 512));
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    // Unlike a stop, closing lasts beyond the current part: part2 sends no command and logs no
    // line.
    rig.pump.onDispatch = [&](uint64_t) {
        if (dev.model().commands().size() == 4) // first chunk of part1
            rig.channel.close();
    };
    rig.procedures.Download(path("close.img"));

    QCOMPARE(rig.host.visibleLog, kPart1Ok.mid(0, 2) + QStringList{"ERROR: Stopped "});
    QCOMPARE(dev.model().commandCodes(),
             (std::vector<uint8_t>{cmd::kOpen, cmd::kPartParam, cmd::kErase, cmd::kDownload}));
    // The bitstream's name is still put into the field, but the buttons are switched for part1
    // only, which gives one pair of calls instead of two.
    QCOMPARE(rig.host.FileName(), path("close.bit"));
    QCOMPARE(rig.host.buttonEnabledCalls, (std::vector<bool>{false, true}));
    verifyFrameRestored(rig.host);
    rig.scan();
    QVERIFY(!rig.controllerDevice(dev)->IsCheckedOut());
}

void TstDownload::failedImageStillRunsBitstream()
{
    const QByteArray bit = content(kFF00, 700);
    writeFile("fail.img", content(kCY, 700));
    writeFile("fail.bit", bit);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [](FakeKorvexDevice &d) {
        // The index counts commands from 0. Part1 therefore ends in a timeout after its open,
        // before anything is erased, and part2 begins with an open that is answered.
        d.model().faults().dropReplyTo = {0}; // part1's open is never answered
    });
    rig.procedures.Download(path("fail.img"));

    QCOMPARE(rig.host.visibleLog, QStringList{"ERROR: Timeout "} + kPart2Ok);
    QCOMPARE(dev.model().commandCodes(), concat({cmd::kOpen}, runCodes(true, 2)));
    QCOMPARE(asBytes(dev.model().flash(FlashPart::Part2)), bit);
    verifyFrameRestored(rig.host);
}

void TstDownload::repeatedDownload()
{
    const QByteArray img = content(kCY, 800);
    const QByteArray bit = content(kFF00, 1300);
    writeFile("again.img", img);
    writeFile("again.bit", bit);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    rig.procedures.Download(path("again.bit"));
    rig.procedures.Download(path("again.bit"));

    // One download is 6 commands for the image (2 chunks) and 9 for the bitstream (3 chunks). The
    // second must repeat all 15 on the same rig, so nothing left over from the first may change
    // it.
    const auto once = concat(runCodes(false, 2), runCodes(true, 3));
    QCOMPARE(dev.model().commandCodes(), concat(once, once));
    // The visible log shows the second run alone, while the history holds both.
    QCOMPARE(rig.host.visibleLog, kPart1Ok + kPart2Ok);
    QCOMPARE(rig.host.history, kPart1Ok + kPart2Ok + kPart1Ok + kPart2Ok);
    QCOMPARE(asBytes(dev.model().flash(FlashPart::Part1)), img);
    QCOMPARE(asBytes(dev.model().flash(FlashPart::Part2)), bit);
    QCOMPARE(rig.host.ProgressPosition(ProgressBarId::Flat), int(img.size() + bit.size()));
    QCOMPARE(rig.host.endDownloadCount, 2);
}

// A regular file whose read fails (EIO at offset 0), also for root.
void TstDownload::unreadableFile()
{
    // The path exists only where procfs is mounted, so the test is skipped on other systems.
    if (!QFileInfo(QStringLiteral("/proc/self/mem")).isFile())
        QSKIP("no /proc/self/mem to stand for an unreadable file");
    QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), path("bad.img")));
    writeFile("bad.bit", content(kFF00, 100));
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    // The bitstream is chosen, yet the error names the image, since that is the file whose read
    // failed. Nothing is sent, not even the readable bitstream, but the frame is still closed.
    const Error e = rig.procedures.Download(path("bad.bit")).error;
    QCOMPARE(e.code(), ErrorCode::FileError);
    QCOMPARE(e.place.file, path("bad.img"));
    QVERIFY(!e.what().isEmpty());
    QVERIFY(rig.host.visibleLog.isEmpty());
    QVERIFY(dev.model().commands().empty());
    verifyFrameRestored(rig.host);
}

// Each transfer reads its file whole before its first command: an image
// removed once its erase went out is still sent whole, and part2 follows.
void TstDownload::fileVanishesDuringImage()
{
    const QByteArray img = content(kCY, 600);
    const QByteArray bit = content(kFF00, 600);
    writeFile("gone.img", img);
    writeFile("gone.bit", bit);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    bool removed = false;
    // The "Download part1 ..." line comes after the erase and before the part is finished, so the
    // file goes away in the middle of its own transfer.
    rig.host.onLine = [&](const QString &line) {
        if (line == "Download part1 ...")
            removed = QFile::remove(path("gone.img"));
    };
    const Result<UpgradedParts> r = rig.procedures.Download(path("gone.img"));
    QVERIFY2(r.ok(),
             qPrintable(
                 QStringLiteral("the image was read after its erase: %1").arg(r.error.message())));
    QCOMPARE(partNames(r.value.done),
             (QStringList{QStringLiteral("part1"), QStringLiteral("part2")}));
    // Without this check the test would also pass if the hook never ran or the removal failed.
    QVERIFY(removed);
    QCOMPARE(rig.host.visibleLog, kPart1Ok + kPart2Ok);
    QCOMPARE(dev.model().commandCodes(), concat(runCodes(false, 2), runCodes(true, 2)));
    QCOMPARE(asBytes(dev.model().flash(FlashPart::Part1)), img);
    QCOMPARE(asBytes(dev.model().flash(FlashPart::Part2)), bit);
    verifyFrameRestored(rig.host);
    rig.scan();
    QVERIFY(!rig.controllerDevice(dev)->IsCheckedOut());
}

// Part2 goes to the unit that took part1: the same device, or, after it
// re-enumerated, the unit at its USB port. Without such a unit part2 finds no
// device, and the other unit, listed first by then, receives nothing.
void TstDownload::part2GoesToTheUnitOfPart1_data()
{
    QTest::addColumn<bool>("unplug");
    QTest::addColumn<bool>("plugBack");
    QTest::addColumn<QString>("port"); // of the first unit, and where it comes back
    QTest::addColumn<QString>("portBack");
    QTest::addColumn<bool>("part2Sent"); // to the first unit
    QTest::newRow("stays") << false << false << "1-2"
                           << "1-2" << true;
    QTest::newRow("re-enumerates at its port") << true << true << "1-2"
                                               << "1-2" << true;
    // The unit does not return here, so portBack is not used.
    QTest::newRow("gone") << true << false << "1-2"
                          << "1-2" << false;
    QTest::newRow("back at another port") << true << true << "1-2"
                                          << "1-4" << false;
    // Two empty ports are equal as text but do not identify a unit, so part2 must not be sent to
    // the returned one.
    QTest::newRow("re-enumerates, no port known") << true << true << ""
                                                  << "" << false;
}

void TstDownload::part2GoesToTheUnitOfPart1()
{
    QFETCH(bool, unplug);
    QFETCH(bool, plugBack);
    QFETCH(QString, port);
    QFETCH(QString, portBack);
    QFETCH(bool, part2Sent);
    const QByteArray img = content(kCY, 700);
    const QByteArray bit = content(kFF00, 900);
    writeFile("unit.img", img);
    writeFile("unit.bit", bit);
    ProcedureRig rig;
    // The port is set in the setup callback, and the second unit gets a different one, so the port
    // alone tells the two apart; their product ids are the same.
    FakeKorvexDevice &first = rig.addDevice(
        kKorvexProductIdA, [&](FakeKorvexDevice &d) { d.devSetup().info.usbPort = port; });
    FakeKorvexDevice &other = rig.addDevice(kKorvexProductIdA, [](FakeKorvexDevice &d) {
        d.devSetup().info.usbPort = QStringLiteral("1-3");
    });
    rig.host.onLine = [&](const QString &line) {
        // The last line of part1 marks the gap between the parts: its transfer is complete and
        // part2 hasn't looked for its device yet.
        if (line != kPart1Ok.last() || !unplug)
            return;
        first.unplug();
        if (plugBack) {
            first.devSetup().info.usbPort = portBack;
            first.plug();
        }
        // The rescan makes the controller see the unit leave and, where it comes back, return
        // before part2 starts.
        rig.scan();
    };
    rig.procedures.Download(path("unit.img"));

    QCOMPARE(rig.host.visibleLog, kPart1Ok + (part2Sent ? kPart2Ok : QStringList{kNotFound}));
    // When part2 is not sent, the first unit's record must end with part1's finish, even if it is
    // plugged in again at another port.
    QCOMPARE(first.model().commandCodes(),
             part2Sent ? concat(runCodes(false, 2), runCodes(true, 2)) : runCodes(false, 2));
    QCOMPARE(asBytes(first.model().flash(FlashPart::Part1)), img);
    if (part2Sent)
        QCOMPARE(asBytes(first.model().flash(FlashPart::Part2)), bit);
    QVERIFY(other.model().commandCodes().empty());
    verifyFrameRestored(rig.host);
    rig.scan();
    // Every device still listed must have been given back, whichever row ran.
    for (HidDevice *d : rig.ctl.Devices())
        QVERIFY(!d->IsCheckedOut());
}

// Runs on a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TstDownload)
#include "tst_download.moc"
