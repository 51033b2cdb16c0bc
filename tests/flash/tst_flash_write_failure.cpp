// A chunk write that fails, off the window: korvex-flash's download request
// (stationRequestOf) run by the station's UnitRun on a link on the fake clock,
// the write of chunk k refused by the system, and the result as korvex-flash
// tells it: write-error naming chunk k and its offset within a second, never
// the time-out of a command that did not go out; a unit gone during the write
// (ENODEV, ENOENT) is removed.
#include <QtTest>

#include <cerrno>

#include "device/command_packet.h"
#include "flash/cli_options.h"
#include "flash/file_plan.h"
#include "flash/flash_engine.h"
#include "flash/result_words.h"
#include "service/core/exit_status.h"
#include "sim/fake_korvex_device.h"
#include "station/station_engine.h"
#include "station/unit_run.h"
#include "support/fake_time.h"
#include "support/session_rig.h"

using namespace korvex;

namespace {

constexpr int kChunkBytes = int(kMaxPayload);

QByteArray mainImage(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + 3) & 0xFF);
    data[0] = 'C';
    data[1] = 'Y';
    return data;
}

// The index among a part's writes of its chunk k (from 1), from a run that
// went well: the command code is byte 2 of a report.
int writeIndexOfChunk(const std::vector<std::vector<uint8_t>> &written, uint8_t chunkCode, int k)
{
    int chunks = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i].size() > 2 && written[i][2] == chunkCode && ++chunks == k)
            return int(i);
    }
    return -1;
}

struct Run {
    station::UnitResult result;
    station::UnitRef unit;
    uint32_t elapsedMs = 0;
    std::vector<std::vector<uint8_t>> written;
};

// korvex-flash's request to download part1 (write-main IMAGE).
station::StationRequest downloadRequest(const QByteArray &image)
{
    flash::Options options;
    options.command = flash::Command::WriteMain;
    options.file = QStringLiteral("board.img");
    flash::FilePlan plan;
    flash::PlannedFile file;
    file.part = station::Part::Part1;
    file.path = options.file;
    file.size = image.size();
    file.bytes = image;
    plan.parts.insert(station::Part::Part1);
    plan.files.push_back(file);
    return flash::stationRequestOf(options, plan);
}

// The unit's run of that request; failAt >= 0: that write is refused with
// errorCode.
Run sendPart1(const QByteArray &image, int failAt, uint32_t errorCode)
{
    SessionRig rig;
    FakeKorvexDevice &device = rig.open();
    const HidDeviceInfo info = rig.infoOf(device);
    const QString path = device.path();
    rig.session.reset(); // the unit's run makes its own session on the link
    rig.link->onWrite = [&](int writesBefore) {
        if (writesBefore == failAt)
            rig.backend.setWriteError(path, errorCode);
    };
    station::UnitRunEvents events;
    station::UnitRun unitRun(std::move(rig.link), downloadRequest(image), events, rig.clock);
    Run run;
    const uint32_t start = rig.clock.tickMs();
    run.result = unitRun.run();
    run.elapsedMs = rig.clock.tickMs() - start;
    run.unit = station::unitRefOf(info, {});
    run.written = rig.backend.written(path);
    return run;
}

} // namespace

class TstFlashWriteFailure : public QObject {
    Q_OBJECT
private slots:
    void aRefusedChunkEndsThePartAtOnce_data();
    void aRefusedChunkEndsThePartAtOnce();
};

void TstFlashWriteFailure::aRefusedChunkEndsThePartAtOnce_data()
{
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("reasonStart");
    QTest::newRow("EIO on the first chunk") << 1 << EIO << "failed"
                                            << "write-error"
                                            << "write error: ";
    QTest::newRow("EIO on chunk 4") << 4 << EIO << "failed"
                                    << "write-error"
                                    << "write error: ";
    QTest::newRow("EIO on the last chunk") << 7 << EIO << "failed"
                                           << "write-error"
                                           << "write error: ";
    QTest::newRow("ENODEV on chunk 3: gone during the write") << 3 << ENODEV << "removed"
                                                              << "removed"
                                                              << "device removed: ";
    QTest::newRow("ENOENT on chunk 5: its node gone") << 5 << ENOENT << "removed"
                                                      << "removed"
                                                      << "device removed: ";
}

void TstFlashWriteFailure::aRefusedChunkEndsThePartAtOnce()
{
    QFETCH(int, chunk);
    QFETCH(int, errorCode);
    QFETCH(QString, result);
    QFETCH(QString, code);
    QFETCH(QString, reasonStart);
    const QByteArray image = mainImage(7 * kChunkBytes - 100); // 7 chunks, the last short
    const Run clean = sendPart1(image, -1, 0);
    QVERIFY2(clean.result.outcome == station::Outcome::Passed,
             qPrintable(clean.result.error.message()));
    const uint8_t chunkCode = 0x11;
    const int failAt = writeIndexOfChunk(clean.written, chunkCode, chunk);
    QVERIFY(failAt >= 0);

    const Run failed = sendPart1(image, failAt, uint32_t(errorCode));
    const Error &e = failed.result.error;
    QCOMPARE(flash::resultName(failed.result), result);
    QCOMPARE(errorCodeName(e.code()), code);
    QCOMPARE(e.systemError(), errorCode);
    QVERIFY2(failed.elapsedMs < 1000, qPrintable(QString::number(failed.elapsedMs)));
    QCOMPARE(e.place.part, QStringLiteral("part1"));
    QCOMPARE(e.place.chunk, chunk);
    QCOMPARE(e.place.chunks, 7);
    QCOMPARE(e.place.offset, qint64(chunk - 1) * kChunkBytes);
    QCOMPARE(e.place.command, int(chunkCode));
    // Nothing went out after the refused chunk.
    QCOMPARE(int(failed.written.size()), failAt);

    // As korvex-flash tells it.
    const QString reason = flash::reasonOf(failed.unit, failed.result, flash::kDefaultTimeoutS,
                                           nullptr);
    QVERIFY2(reason.startsWith(reasonStart), qPrintable(reason));
    const QString where =
        QStringLiteral("chunk %1 of 7 (offset %2)").arg(chunk).arg((chunk - 1) * kChunkBytes);
    QVERIFY2(reason.contains(where), qPrintable(reason));
    // Neither a time-out's words nor its advice.
    for (const char *timeoutWords : {"--timeout", "no acknowledgement", "check the cable"})
        QVERIFY2(!reason.contains(QLatin1String(timeoutWords)), qPrintable(reason));
    QCOMPARE(int(exitStatusOf(failed.result)), int(kExitDeviceFailed));
}

QTEST_GUILESS_MAIN(TstFlashWriteFailure)
#include "tst_flash_write_failure.moc"
