// A chunk write that fails, off the window: korvex-flash's unit session (the
// station engine opens it with chunk writes that end the part, and korvex-flash's
// --timeout as its limit) on the fake clock, a write of chunk k refused by the
// system, and the result as korvex-flash tells it: write-error naming chunk k
// and its offset within a second, never the time-out of a command that did not
// go out; a unit gone during the write (ENODEV) is removed.
#include <QtTest>

#include <cerrno>

#include "device/command_packet.h"
#include "device/unit_session.h"
#include "flash/cli_options.h"
#include "flash/result_words.h"
#include "service/core/exit_status.h"
#include "sim/fake_korvex_device.h"
#include "support/fake_time.h"
#include "support/session_recorder.h"
#include "upgrade/procedures.h"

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
    Error error;
    uint32_t elapsedMs = 0;
    std::vector<std::vector<uint8_t>> written;
};

// part1 sent over a session with korvex-flash's options; failAt >= 0: that
// write is refused with errno.
Run sendPart1(const QByteArray &image, int failAt, uint32_t errorCode, OnWriteError chunkWrite)
{
    FakeClock clock(1000);
    FakeHidBackend backend(&clock);
    FakeKorvexDevice device(backend);
    const QString path = device.plug();
    HidDeviceInfo info;
    for (const HidDeviceInfo &d : backend.enumerate())
        info = d.path == path ? d : info;
    Result<std::unique_ptr<FakeClockLink>> link = FakeClockLink::open(backend, clock, info);
    Run run;
    if (!link.ok()) {
        run.error = link.error;
        return run;
    }
    link.value->onWrite = [&](int writesBefore) {
        if (writesBefore == failAt)
            backend.setWriteError(path, errorCode);
    };
    SessionRecorder events;
    SessionOptions options;
    options.longWaitLimitS = flash::kDefaultTimeoutS;
    options.chunkWrite = chunkWrite;
    UnitSession session(*link.value, clock, events, options);
    const uint32_t start = clock.tickMs();
    run.error = programPart(session, image, ImagePart::Part1).error;
    run.elapsedMs = clock.tickMs() - start;
    run.written = backend.written(path);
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
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reasonStart");
    QTest::newRow("EIO on the first chunk")
        << 1 << EIO << int(ErrorCode::WriteError) << "write error: ";
    QTest::newRow("EIO on chunk 4") << 4 << EIO << int(ErrorCode::WriteError) << "write error: ";
    QTest::newRow("EIO on the last chunk")
        << 7 << EIO << int(ErrorCode::WriteError) << "write error: ";
    QTest::newRow("ENODEV on chunk 3: gone during the write")
        << 3 << ENODEV << int(ErrorCode::Removed) << "device removed: ";
    QTest::newRow("ENOENT on chunk 5: its node gone")
        << 5 << ENOENT << int(ErrorCode::Removed) << "device removed: ";
}

void TstFlashWriteFailure::aRefusedChunkEndsThePartAtOnce()
{
    QFETCH(int, chunk);
    QFETCH(int, errorCode);
    QFETCH(int, code);
    QFETCH(QString, reasonStart);
    const QByteArray image = mainImage(7 * kChunkBytes - 100); // 7 chunks, the last short
    const Run clean = sendPart1(image, -1, 0, OnWriteError::End);
    QVERIFY2(clean.error.ok(), qPrintable(clean.error.message()));
    const uint8_t chunkCode = 0x11;
    const int failAt = writeIndexOfChunk(clean.written, chunkCode, chunk);
    QVERIFY(failAt >= 0);

    const Run failed = sendPart1(image, failAt, uint32_t(errorCode), OnWriteError::End);
    const Error &e = failed.error;
    QCOMPARE(int(e.code()), code);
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
    station::UnitResult result;
    result.outcome =
        e.code() == ErrorCode::Removed ? station::Outcome::Removed : station::Outcome::Failed;
    result.error = e;
    const QString reason = flash::reasonOf(station::UnitRef{}, result, flash::kDefaultTimeoutS,
                                           nullptr);
    QVERIFY2(reason.startsWith(reasonStart), qPrintable(reason));
    const QString where = QStringLiteral("chunk %1 of 7 (offset %2)")
                              .arg(chunk)
                              .arg((chunk - 1) * kChunkBytes);
    QVERIFY2(reason.contains(where), qPrintable(reason));
    // Neither a time-out's words nor its advice.
    for (const char *timeoutWords : {"--timeout", "no acknowledgement", "check the cable"})
        QVERIFY2(!reason.contains(QLatin1String(timeoutWords)), qPrintable(reason));
    QCOMPARE(errorCodeName(e.code()),
             code == int(ErrorCode::Removed) ? QStringLiteral("removed")
                                             : QStringLiteral("write-error"));
    QCOMPARE(int(exitStatusOf(result)), int(kExitDeviceFailed));
}

QTEST_GUILESS_MAIN(TstFlashWriteFailure)
#include "tst_flash_write_failure.moc"
