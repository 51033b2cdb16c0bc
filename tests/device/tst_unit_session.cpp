// The unit session: its paced and bounded waits, the sequence, what a reply
// is, the report length it writes, the reports it drains before a write, how
// a failed write, a failed read and an abandon end an exchange, the chunked
// send; and the product's link (HandleLink) on the in-process backend.
#include <QtTest>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "device/command_packet.h"
#include "device/unit_link.h"
#include "device/unit_session.h"
#include "service/core/session_words.h"
#include "sim/fake_hid_backend.h"
#include "support/fake_time.h"
#include "support/session_recorder.h"

using namespace korvex;

namespace {

// A link on the fake clock that the test scripts: reports become readable at
// given ticks, a wait moves the clock by what it was asked (or by a fixed
// amount, as a link that wakes early or late), writes are recorded and fail
// as told.
class ScriptLink final : public UnitLink {
public:
    explicit ScriptLink(FakeClock &clock) : clock_(clock) {}

    size_t outputReportBytes() const override { return outputBytes; }
    // A failed write is not recorded, so the size of writes counts the packets that went out. The
    // hook in chunkWriteFailure relies on that.
    Result<size_t> write(const uint8_t *buf, size_t len) override
    {
        if (!writeError.ok())
            return writeError;
        writes.emplace_back(reinterpret_cast<const char *>(buf), qsizetype(len));
        return len;
    }
    // The order inside a wait matters. The call is counted, a cancelled link returns, the hook
    // runs, a read error ends the wait, and only then does the clock move and reports are handed
    // over. A hook can therefore fail the very wait it runs in, while a cancel made by the hook
    // shows from the next wait on.
    Error wait(uint32_t ms, bool endOnReport, const OnReport &onReport) override
    {
        waits.push_back(ms);
        // Stops a session loop that would never end. The limit must stay above the longest regular
        // run: the late reply in boundedWaitEnds takes 59999 waits of 1 ms.
        if (waits.size() > kRunawayWaits)
            throw std::runtime_error("the wait does not end");
        // A cancelled link returns without moving the clock or handing over reports, and without
        // an error.
        if (cancelled)
            return {};
        if (onWait)
            onWait(waits.size());
        // The clock has not moved yet, so a wait whose read fails takes no time.
        if (!readError.ok())
            return readError;
        // A negative fixedAdvanceMs means the wait lasts as long as it was asked to; 0 or more
        // replaces that time, whatever ms is.
        uint32_t step = fixedAdvanceMs >= 0 ? uint32_t(fixedAdvanceMs) : ms;
        // A wait that may end early moves the clock only as far as the next report: asked for 50
        // ms with a report due in 7, it advances 7. A report due after the wait's end leaves the
        // step at ms.
        if (endOnReport && !pending.empty() && fixedAdvanceMs < 0) {
            const uint32_t untilNext = pending.front().first - clock_.tickMs();
            step = std::min(step, untilNext <= ms ? untilNext : ms);
        }
        clock_.advance(step);
        deliver(endOnReport, onReport);
        return {};
    }
    // False tells the session that this link cannot hand over reports before a write; true means
    // that what was due has been handed over. The clock stays where it is.
    Result<bool> drain(const OnReport &onReport) override
    {
        if (!drains)
            return false;
        deliver(false, onReport);
        return true;
    }
    void cancel() override { cancelled = true; }

    // A report readable from now + inMs on.
    void arrive(uint32_t inMs, QByteArray report)
    {
        // The due time is fixed as an absolute tick when arrive is called. Delivery looks only at
        // the front of the queue, so calls have to be made in order of due time; a late report
        // queued first would hold back an earlier one.
        pending.emplace_back(clock_.tickMs() + inMs, std::move(report));
    }

    size_t outputBytes = kPacketSize;
    bool drains = true;
    int fixedAdvanceMs = -1;
    Error writeError;
    Error readError;
    bool cancelled = false;
    std::vector<uint32_t> waits;
    std::vector<QByteArray> writes;
    std::deque<std::pair<uint32_t, QByteArray>> pending;
    // Called with the number of the current wait, counted from 1, before the clock moves.
    std::function<void(size_t waitNumber)> onWait;

private:
    static constexpr size_t kRunawayWaits = 100000;
    void deliver(bool endOnReport, const OnReport &onReport)
    {
        // Unsigned difference: "due" across a wrap of the tick.
        while (!pending.empty() && int32_t(clock_.tickMs() - pending.front().first) >= 0) {
            // The report is copied and taken off the queue before the callback runs, so the
            // reference handed out stays valid and a callback that queues another report does not
            // disturb this one.
            const QByteArray report = pending.front().second;
            pending.pop_front();
            onReport(report);
            // One report per wait in this mode; others that are due stay queued for the next wait
            // or drain.
            if (endOnReport)
                return;
        }
    }
    FakeClock &clock_;
};

// A session over a ScriptLink.
struct Rig {
    // The members are built in the order they are declared, not in the order of this list. The
    // clock has to come before the link that refers to it, and the session last, since it is given
    // the other three.
    explicit Rig(SessionOptions options = {}, uint32_t startMs = 5000)
        : clock(startMs), session(link, clock, events, options)
    {
    }
    FakeClock clock;
    ScriptLink link{clock};
    SessionRecorder events;
    UnitSession session;
};

// Builds a report as the session sees it: the report ID 0 in front, then the data, zero but for
// its first byte. With bytes = 128 the result is 129 long.
QByteArray inputReport(uint8_t firstByte, int bytes = int(kInputDataSize))
{
    QByteArray r(1 + bytes, '\0');
    // With no data the array holds the ID alone, and there is no r[1] to set.
    if (bytes > 0)
        r[1] = char(firstByte);
    return r;
}

// The blank at the end is part of the line; the comparisons are exact.
const QString kTimeoutLine = QStringLiteral("ERROR: Timeout ");

} // namespace

// A slot ending in _data fills the table of rows that QTest runs the slot of the same name over.
// The session tests use the fake clock and mostly compare times exactly, while the handleLink
// tests measure real time and leave slack.
class TestUnitSession : public QObject {
    Q_OBJECT
private slots:
    void pacedWaitTimesOutAfterCountedSteps_data();
    void pacedWaitTimesOutAfterCountedSteps();
    void pacedWaitCountsStepsNotClockTime();
    void pacedWaitWithReplyAlreadyInDoesNotWait();
    void pacedWaitNoticesReplyAtEndOfItsStep_data();
    void pacedWaitNoticesReplyAtEndOfItsStep();
    void longWaitLimit_data();
    void longWaitLimit();

    void waitForAsksForTheRemainingTime();
    void waitForZeroWaitsOnce();
    void waitForAcrossTickWrapIsNotProlonged_data();
    void waitForAcrossTickWrapIsNotProlonged();
    void endOnReplyEndsAtTheReply_data();
    void endOnReplyEndsAtTheReply();

    void boundedWaitEnds_data();
    void boundedWaitEnds();

    void advanceSeqNoWrapsWithinLowNibble_data();
    void advanceSeqNoWrapsWithinLowNibble();
    void replyIsTheReportThatAcknowledged_data();
    void replyIsTheReportThatAcknowledged();
    void sendReportWritesDeclaredLength_data();
    void sendReportWritesDeclaredLength();
    void replyBeforeTheWrite_data();
    void replyBeforeTheWrite();

    void failedWrite_data();
    void failedWrite();
    void failedRead_data();
    void failedRead();
    void abandonEndsTheWaitAndWritesNothing();

    void chunks_data();
    void chunks();
    void linesAreWordedOnce_data();
    void linesAreWordedOnce();
    void replyLine();
    void chunkWriteFailure_data();
    void chunkWriteFailure();

    void handleLinkNormalisesReports_data();
    void handleLinkNormalisesReports();
    void handleLinkDrainsBeforeAWrite();
    void handleLinkCancelEndsAWaitAtOnce();
    void handleLinkWaitLastsItsTime_data();
    void handleLinkWaitLastsItsTime();
    void handleLinkWriteErrors_data();
    void handleLinkWriteErrors();
};

void TestUnitSession::pacedWaitTimesOutAfterCountedSteps_data()
{
    QTest::addColumn<int>("timeoutS");
    QTest::addColumn<int>("steps");
    // The expected count is 20 steps a second plus one: 1 s gives 21, 60 s gives 1201 and 0 s
    // still gives 1.
    QTest::newRow("1 s: 21 steps") << 1 << 21;
    QTest::newRow("60 s: 1201 steps") << 60 << 1201;
    QTest::newRow("0 s: one step") << 0 << 1;
    // Even without a step the wait ends as a time-out, with its line and its end told.
    QTest::newRow("negative: no step") << -1 << 0;
}

void TestUnitSession::pacedWaitTimesOutAfterCountedSteps()
{
    QFETCH(int, timeoutS);
    QFETCH(int, steps);
    Rig rig;
    const uint32_t start = rig.clock.tickMs();

    // No command is sent first: awaitReply can be called by itself, and with no report queued it
    // has to run out.
    const Error e = rig.session.awaitReply(ReplyWait::paced(timeoutS));

    QCOMPARE(e.code(), ErrorCode::Timeout);
    // The error carries the limit in seconds as it was asked for, -1 included.
    QCOMPARE(e.place.limitS, timeoutS);
    QCOMPARE(rig.events.ackWaitSteps, steps);
    QCOMPARE(rig.events.ackWaitEnds, 1);
    // On this link a wait lasts exactly what was asked, so the elapsed time shows that each step
    // asked for one whole kPumpStepMs.
    QCOMPARE(rig.clock.tickMs() - start, uint32_t(steps) * kPumpStepMs);
    QCOMPARE(rig.events.lines, QStringList{kTimeoutLine});
}

void TestUnitSession::pacedWaitCountsStepsNotClockTime()
{
    // Every wait of the link takes 200 ms (it wakes late): the time-out is
    // still 21 steps, now 4.2 s of clock time.
    Rig rig({}, 100);
    rig.link.fixedAdvanceMs = 200;

    QCOMPARE(rig.session.awaitReply(ReplyWait::paced(1)).code(), ErrorCode::Timeout);
    // One link wait per step: 200 ms already cover the step, so the session does not ask again
    // within it.
    QCOMPARE(rig.link.waits.size(), size_t(21));
    QCOMPARE(rig.clock.tickMs(), uint32_t(100 + 21 * 200));
    QCOMPARE(rig.events.lines, QStringList{kTimeoutLine});
}

void TestUnitSession::pacedWaitWithReplyAlreadyInDoesNotWait()
{
    Rig rig;
    // A report due in 0 ms is readable at the current tick, so the single wait of waitFor(0) hands
    // it over without moving the clock.
    rig.link.arrive(0, inputReport(0x5A));
    QVERIFY(rig.session.waitFor(0).ok());
    QVERIFY(rig.session.replied());
    // Taken after waitFor, whose own wait must not be counted against awaitReply.
    const size_t waits = rig.link.waits.size();
    const uint32_t start = rig.clock.tickMs();

    QVERIFY(rig.session.awaitReply(ReplyWait::paced(60)).ok());

    QCOMPARE(rig.link.waits.size(), waits);
    QCOMPARE(rig.clock.tickMs(), start);
    QCOMPARE(rig.events.ackWaitSteps, 0);
    // The end of the wait is told even though it had no step, so a listener cannot count on a step
    // coming before the end.
    QCOMPARE(rig.events.ackWaitEnds, 1);
    QVERIFY(rig.events.lines.isEmpty());
    QVERIFY(rig.session.replied()); // the wait does not take it
}

void TestUnitSession::pacedWaitNoticesReplyAtEndOfItsStep_data()
{
    QTest::addColumn<int>("step");
    QTest::newRow("during the first step") << 1;
    QTest::newRow("during the second step") << 2;
    QTest::newRow("during the fourth step") << 4;
    QTest::newRow("during the last step of 1 s") << 21;
}

void TestUnitSession::pacedWaitNoticesReplyAtEndOfItsStep()
{
    QFETCH(int, step);
    Rig rig;
    const uint32_t start = rig.clock.tickMs();
    // Places the report 10 ms into the wanted step. For step 4 that is three whole steps and 10
    // ms, and the wait is expected to last four whole steps.
    rig.link.arrive(uint32_t(step - 1) * kPumpStepMs + 10, inputReport(0x5A));

    QVERIFY(rig.session.awaitReply(ReplyWait::paced(1)).ok());

    // The options are the defaults here, under which a step runs to its end although the reply
    // came early in it.
    QCOMPARE(rig.clock.tickMs() - start, uint32_t(step) * kPumpStepMs);
    QCOMPARE(rig.events.ackWaitSteps, step);
    QCOMPARE(rig.events.ackWaitEnds, 1);
    QVERIFY(rig.events.lines.isEmpty());
}

void TestUnitSession::longWaitLimit_data()
{
    QTest::addColumn<int>("limitS");   // SessionOptions::longWaitLimitS
    QTest::addColumn<int>("timeoutS"); // asked for
    QTest::addColumn<int>("steps");    // until the time-out
    // The limit replaces the 60 s asked for, in both directions: 2 s gives 2 * 20 + 1 = 41 steps,
    // and 90 s gives 1801.
    QTest::newRow("60 s held to 2 s") << 2 << 60 << 41;
    QTest::newRow("60 s lengthened to 90 s") << 90 << 60 << 1801;
    QTest::newRow("the short wait is never lengthened") << 90 << 1 << 21;
    // A limit of 0 switches the option off; it does not mean a wait of no time.
    QTest::newRow("no limit: its own 60 s") << 0 << 60 << 1201;
}

void TestUnitSession::longWaitLimit()
{
    QFETCH(int, limitS);
    QFETCH(int, timeoutS);
    QFETCH(int, steps);
    SessionOptions options;
    options.longWaitLimitS = limitS;
    Rig rig(options);
    const uint32_t start = rig.clock.tickMs();

    const Error e = rig.session.awaitReply(ReplyWait::paced(timeoutS));

    QCOMPARE(e.code(), ErrorCode::Timeout);
    // The steps are read off the clock, which works because each link wait lasts exactly one step.
    QCOMPARE(rig.clock.tickMs() - start, uint32_t(steps) * kPumpStepMs);
}

void TestUnitSession::waitForAsksForTheRemainingTime()
{
    Rig rig;
    // The link wakes after 20 ms whatever it was asked, so one waitFor needs several link waits.
    rig.link.fixedAdvanceMs = 20;
    QVERIFY(rig.session.waitFor(50).ok());
    // After each wake-up the session asks for what is left by the clock: 50, then 50 - 20 = 30,
    // then 10. The last wait overshoots to 60 ms and no further one follows.
    QCOMPARE(rig.link.waits, (std::vector<uint32_t>{50, 30, 10}));
}

void TestUnitSession::waitForZeroWaitsOnce()
{
    Rig rig;
    const uint32_t start = rig.clock.tickMs();
    // Even with no time to wait the link is called once, with 0. Other tests use this to have a
    // report that is already due handed to the session.
    QVERIFY(rig.session.waitFor(0).ok());
    QCOMPARE(rig.link.waits, std::vector<uint32_t>{0});
    QCOMPARE(rig.clock.tickMs(), start);
}

void TestUnitSession::waitForAcrossTickWrapIsNotProlonged_data()
{
    QTest::addColumn<uint32_t>("startMs");
    // The control row: the same five waits with no wrap in between.
    QTest::newRow("far from the wrap") << uint32_t(0x00001000);
    // With waits of 10 ms the tick goes from 0xFFFFFFF0 to 0xFFFFFFFA and then to 0x00000004, so
    // it wraps in the second wait.
    QTest::newRow("16 ms before the wrap") << uint32_t(0xFFFFFFF0);
    // Here the first wait wraps.
    QTest::newRow("1 ms before the wrap") << uint32_t(0xFFFFFFFF);
    // Four waits reach 0xFFFFFFF7 and the fifth ends at 1, so the wrap falls into the last wait.
    QTest::newRow("49 ms before the wrap") << uint32_t(0xFFFFFFCF);
}

void TestUnitSession::waitForAcrossTickWrapIsNotProlonged()
{
    QFETCH(uint32_t, startMs);
    Rig rig({}, startMs);
    rig.link.fixedAdvanceMs = 10;
    QVERIFY(rig.session.waitFor(50).ok());
    // A comparison of plain tick values would stop too early or go on too long after the wrap; the
    // elapsed time has to be an unsigned difference.
    QCOMPARE(rig.link.waits.size(), size_t(5));
    // The subtraction wraps as well: 1 - 0xFFFFFFCF is 50 in 32 bits.
    QCOMPARE(uint32_t(rig.clock.tickMs() - startMs), 50u);
}

void TestUnitSession::endOnReplyEndsAtTheReply_data()
{
    QTest::addColumn<bool>("endOnReply");
    QTest::addColumn<uint32_t>("elapsedMs");
    QTest::newRow("ends at the reply") << true << 7u;
    QTest::newRow("the step lasts its time") << false << 50u;
}

void TestUnitSession::endOnReplyEndsAtTheReply()
{
    QFETCH(bool, endOnReply);
    QFETCH(uint32_t, elapsedMs);
    SessionOptions options;
    options.endOnReply = endOnReply;
    Rig rig(options);
    const uint32_t start = rig.clock.tickMs();
    // Due 7 ms into a wait of 50, so the two rows differ by 43 ms.
    rig.link.arrive(7, inputReport(0x5A));

    QVERIFY(rig.session.waitFor(50).ok());
    QVERIFY(rig.session.replied());
    QCOMPARE(rig.clock.tickMs() - start, elapsedMs);

    // A bounded wait ending on the reply asks for the rest of its limit at once.
    Rig bounded(options);
    bounded.link.arrive(3000, inputReport(0x5A));
    QVERIFY(bounded.session.awaitReply(ReplyWait::bounded(1)).ok());
    // With endOnReply a single link wait covers the whole limit and ends at the report. Without it
    // the session waits in steps of 1 ms, so a report due after 3000 ms takes 3000 waits.
    if (endOnReply)
        QCOMPARE(bounded.link.waits, std::vector<uint32_t>{kServiceAckLimitMs});
    else
        QCOMPARE(bounded.link.waits.size(), size_t(3000));
}

void TestUnitSession::boundedWaitEnds_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("limitS"); // SessionOptions::longWaitLimitS
    QTest::addColumn<int>("code");
    QTest::addColumn<uint32_t>("elapsedMs");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("a minute without a reply") << "silent" << 0 << int(ErrorCode::Timeout)
                                              << kServiceAckLimitMs << QStringList{kTimeoutLine};
    // longWaitLimitS holds a bounded wait as well as a paced one.
    QTest::newRow("held to 3 s") << "silent" << 3 << int(ErrorCode::Timeout) << 3000u
                                 << QStringList{kTimeoutLine};
    // One millisecond before the minute is up, so the reply still counts.
    QTest::newRow("a late reply") << "late reply" << 0 << int(ErrorCode::None) << 59999u
                                  << QStringList{};
    // The hook runs in wait 101 before the clock moves, and that wait still takes its 1 ms, which
    // makes 101 ms in all. Neither this end nor an abandon tells a line.
    QTest::newRow("the program ends")
        << "closing" << 0 << int(ErrorCode::Closing) << 101u << QStringList{};
    QTest::newRow("the unit goes away")
        << "abandon" << 0 << int(ErrorCode::Removed) << 101u << QStringList{};
}

void TestUnitSession::boundedWaitEnds()
{
    QFETCH(QString, how);
    QFETCH(int, limitS);
    QFETCH(int, code);
    QFETCH(uint32_t, elapsedMs);
    QFETCH(QStringList, lines);
    SessionOptions options;
    options.longWaitLimitS = limitS;
    Rig rig(options);
    const uint32_t start = rig.clock.tickMs();
    if (how == "late reply")
        rig.link.arrive(59999, inputReport(0x5A));
    // The hook fires in one wait only, well after the start, so the session is inside its loop of
    // 1 ms waits when it is closed or abandoned.
    rig.link.onWait = [&](size_t n) {
        if (n != 101)
            return;
        if (how == "closing")
            rig.session.close();
        if (how == "abandon")
            rig.session.abandon(ErrorCode::Removed, ENODEV);
    };

    // The limit of a bounded wait does not come from the 1 passed here: without an option the
    // silent row lasts kServiceAckLimitMs.
    const Error e = rig.session.awaitReply(ReplyWait::bounded(1));

    QCOMPARE(int(e.code()), code);
    QCOMPARE(rig.clock.tickMs() - start, elapsedMs);
    QCOMPARE(rig.events.lines, lines);
    // The error names the limit that was in force: 3 in the row held to 3 s.
    if (code == int(ErrorCode::Timeout))
        QCOMPARE(e.place.limitS, int(elapsedMs / 1000));
    if (how == "abandon") {
        // The abandon's system error comes back in the error of the wait it ended, and the link is
        // cancelled so that a blocked wait would return.
        QCOMPARE(e.systemError(), ENODEV);
        QVERIFY(rig.link.cancelled);
    }
}

void TestUnitSession::advanceSeqNoWrapsWithinLowNibble_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    // The next number is (from + 1) & 0x0F, so the high nibble is dropped: F0 + 1 = F1 gives 01.
    QTest::newRow("first command F0 -> 01") << 0xF0 << 0x01;
    QTest::newRow("01 -> 02") << 0x01 << 0x02;
    QTest::newRow("0E -> 0F") << 0x0E << 0x0F;
    QTest::newRow("0F -> 00") << 0x0F << 0x00;
    // FF + 1 overflows the byte to 00, and the mask leaves it there.
    QTest::newRow("FF -> 00") << 0xFF << 0x00;
}

void TestUnitSession::advanceSeqNoWrapsWithinLowNibble()
{
    QFETCH(int, from);
    QFETCH(int, to);
    Rig rig;
    // beginRun sets the number to start from, which lets each row pick its own.
    rig.session.beginRun(uint8_t(from));
    // Gives the session a pending reply, so that the last check shows advanceSeqNo clearing it.
    rig.link.arrive(0, inputReport(0x5A));
    QVERIFY(rig.session.waitFor(0).ok());
    QVERIFY(rig.session.replied());
    rig.session.advanceSeqNo();
    QCOMPARE(rig.session.seqNo(), uint8_t(to));
    QVERIFY(!rig.session.replied()); // no reply pending any more
}

void TestUnitSession::replyIsTheReportThatAcknowledged_data()
{
    QTest::addColumn<int>("dataBytes"); // after the report ID
    QTest::addColumn<int>("replyBytes");
    QTest::newRow("a whole input report") << 128 << 128;
    QTest::newRow("a short report") << 3 << 3;
    // A report of the ID alone still acknowledges; the reply is then empty but not an error.
    QTest::newRow("no data") << 0 << 0;
    // The limit is what a packet holds after its first byte: 517 - 1 = 516.
    QTest::newRow("longer than any packet: cut") << 700 << 516;
}

void TestUnitSession::replyIsTheReportThatAcknowledged()
{
    QFETCH(int, dataBytes);
    QFETCH(int, replyBytes);
    Rig rig;
    QByteArray report = inputReport(0xA5, dataBytes);
    // Numbers the data bytes, starting over after 255, so a reply that is shifted by a byte does
    // not compare equal.
    for (int i = 1; i < report.size(); ++i)
        report[i] = char(i);
    // The last of two reports in one wait is the one that acknowledges.
    rig.link.arrive(10, inputReport(0x11));
    rig.link.arrive(20, report);

    const Result<QByteArray> r = rig.session.transact(buildCommand(rig.session.seqNo(), 0x14, 0),
                                                      ReplyWait::paced(1));

    QVERIFY(r.ok());
    // The reply leaves out the report ID, hence mid(1); the listener gets the report with it.
    QCOMPARE(r.value, report.mid(1, replyBytes));
    // Both reports reach the listener, though only the later one becomes the result of transact.
    QCOMPARE(rig.events.replies.size(), size_t(2));
    QCOMPARE(rig.events.replies.back(), report); // the whole report, ID first
    // One acknowledged exchange moves the number once, from F0 to 01, although two reports came
    // in.
    QCOMPARE(rig.session.seqNo(), uint8_t(0x01));
}

void TestUnitSession::sendReportWritesDeclaredLength_data()
{
    QTest::addColumn<int>("declared");
    QTest::addColumn<int>("written");
    QTest::newRow("517 as expected") << 517 << 517;
    QTest::newRow("shorter report cuts the packet") << 64 << 64;
    // The length written is the smaller of the two: the report the link declares and the 517 bytes
    // of the packet. The session neither pads nor reads past the packet.
    QTest::newRow("longer report gets the 517 the packet holds") << 1024 << 517;
}

void TestUnitSession::sendReportWritesDeclaredLength()
{
    QFETCH(int, declared);
    QFETCH(int, written);
    Rig rig;
    rig.link.outputBytes = size_t(declared);
    const uint8_t payload[] = {1, 2, 3};
    const CommandPacket packet = buildCommand(0xF0, 0x12, 3, payload, 3);

    // With ReplyWait::none the exchange is over after the write, so no report needs to be queued.
    QVERIFY(rig.session.transact(packet, ReplyWait::none()).ok());

    QCOMPARE(rig.link.writes.size(), size_t(1));
    const QByteArray whole(reinterpret_cast<const char *>(packet.bytes.data()),
                           qsizetype(packet.bytes.size()));
    QCOMPARE(rig.link.writes[0], whole.left(written));
}

void TestUnitSession::replyBeforeTheWrite_data()
{
    QTest::addColumn<bool>("drains");
    QTest::addColumn<bool>("acknowledges");
    // A link that hands over what is in before a write: a report that came
    // before the command answers an earlier one.
    QTest::newRow("drained: not an acknowledgement") << true << false;
    // The window's link cannot: the report acknowledges the next command.
    QTest::newRow("not drained: acknowledges") << false << true;
}

void TestUnitSession::replyBeforeTheWrite()
{
    QFETCH(bool, drains);
    QFETCH(bool, acknowledges);
    Rig rig;
    rig.link.drains = drains;
    // A second copy of an earlier reply, readable before the write.
    rig.link.arrive(0, inputReport(0x15));
    if (!drains)
        QVERIFY(rig.session.waitFor(0).ok()); // the window's reader got it meanwhile

    // When the link drains, the queued report is handed over before the command goes out. The wait
    // that follows then sees nothing new and runs into its time-out.
    const Result<QByteArray> r = rig.session.transact(buildCommand(rig.session.seqNo(), 0x12, 0),
                                                      ReplyWait::paced(1));

    QCOMPARE(r.ok(), acknowledges);
    QCOMPARE(rig.events.replies.size(), size_t(1)); // handed over either way
    if (!acknowledges) {
        QCOMPARE(r.error.code(), ErrorCode::Timeout);
        // The error of the exchange names the command that got no reply.
        QCOMPARE(r.error.place.command, 0x12);
        QCOMPARE(rig.events.lines, QStringList{kTimeoutLine});
    }
}

void TestUnitSession::failedWrite_data()
{
    QTest::addColumn<int>("onWriteError");
    QTest::addColumn<int>("systemError");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("lines");
    // Builds the expected line: the system's text, then the code in upper-case hexadecimal, not
    // decimal.
    const auto writeLine = [](int errnum) {
        return QStringList{
            QStringLiteral("WRITE ERROR: %1 (%2)")
                .arg(systemErrorText(uint32_t(errnum)), QString::number(errnum, 16).toUpper())};
    };
    QTest::newRow("EIO, told") << int(OnWriteError::LogAndEnd) << EIO << int(ErrorCode::WriteError)
                               << writeLine(EIO);
    // On Linux EBADMSG is 74, hex 4A, so this row also shows the upper case, which EIO with its
    // single digit 5 cannot.
    QTest::newRow("EBADMSG, told") << int(OnWriteError::LogAndEnd) << EBADMSG
                                   << int(ErrorCode::WriteError) << writeLine(EBADMSG);
    // ENODEV, and ENOENT below, count as the unit being gone, not as a write error. The line is
    // told all the same when the mode asks for it.
    QTest::newRow("ENODEV, told: removed")
        << int(OnWriteError::LogAndEnd) << ENODEV << int(ErrorCode::Removed) << writeLine(ENODEV);
    QTest::newRow("EIO, not told")
        << int(OnWriteError::End) << EIO << int(ErrorCode::WriteError) << QStringList{};
    QTest::newRow("ENOENT, not told: removed")
        << int(OnWriteError::End) << ENOENT << int(ErrorCode::Removed) << QStringList{};
    // An ignored failure lets the exchange go on to its wait. Nothing was sent, so no reply comes,
    // and the only line is that of the time-out.
    QTest::newRow("EIO, ignored: the time-out")
        << int(OnWriteError::Ignore) << EIO << int(ErrorCode::Timeout) << QStringList{kTimeoutLine};
}

void TestUnitSession::failedWrite()
{
    QFETCH(int, onWriteError);
    QFETCH(int, systemError);
    QFETCH(int, code);
    QFETCH(QStringList, lines);
    Rig rig;
    rig.link.writeError = writeFailure(systemError);
    const uint32_t start = rig.clock.tickMs();

    const Result<QByteArray> r = rig.session.transact(buildCommand(rig.session.seqNo(), 0x10, 0),
                                                      ReplyWait::paced(1),
                                                      OnWriteError(onWriteError));

    QCOMPARE(int(r.error.code()), code);
    QCOMPARE(r.error.place.command, 0x10);
    QCOMPARE(rig.events.lines, lines);
    if (code == int(ErrorCode::Timeout)) {
        // The ignored write leaves no trace in the result: the time-out carries no system error.
        QCOMPARE(r.error.systemError(), 0);
        QCOMPARE(rig.clock.tickMs() - start, 21 * kPumpStepMs);
    } else {
        QCOMPARE(r.error.systemError(), systemError);
        QCOMPARE(rig.clock.tickMs(), start); // at once
        // A failure that ends the exchange comes back before any wait, so the caller is not held
        // up for the time-out.
        QVERIFY(rig.link.waits.empty());
    }
    // The number moves on only with an acknowledgement, so the next command would use the same
    // one.
    QCOMPARE(rig.session.seqNo(), kFirstSeqNo); // not acknowledged
}

void TestUnitSession::failedRead_data()
{
    QTest::addColumn<int>("systemError");
    QTest::addColumn<int>("code");
    QTest::newRow("EIO") << EIO << int(ErrorCode::ReadError);
    QTest::newRow("ENODEV: removed") << ENODEV << int(ErrorCode::Removed);
}

void TestUnitSession::failedRead()
{
    QFETCH(int, systemError);
    QFETCH(int, code);
    Rig rig;
    rig.link.onWait = [&](size_t n) {
        // ScriptLink looks at readError after the hook has run, so wait 3 itself is the one that
        // fails.
        if (n == 3)
            rig.link.readError = readFailure(systemError);
    };

    const Result<QByteArray> r = rig.session.transact(buildCommand(rig.session.seqNo(), 0x15, 0),
                                                      ReplyWait::paced(60));

    QCOMPARE(int(r.error.code()), code);
    QCOMPARE(r.error.systemError(), systemError);
    QCOMPARE(r.error.place.command, 0x15);
    // A failed read tells its line without being asked to; transact was given no write mode here.
    QCOMPARE(rig.events.lines, QStringList{QStringLiteral("READ ERROR: %1 (%2)")
                                               .arg(systemErrorText(uint32_t(systemError)),
                                                    QString::number(systemError, 16).toUpper())});
    QCOMPARE(rig.link.waits.size(), size_t(3));
    // The step whose read failed is told before the wait's end.
    QCOMPARE(rig.events.ackWaitSteps, 3);
    QCOMPARE(rig.events.ackWaitEnds, 1);
    // A failed read leaves the session abandoned for good, unlike a failed write, which here ends
    // only its exchange.
    QVERIFY(rig.session.abandoned());

    // An abandoned session writes nothing more and says why.
    const Result<QByteArray> next = rig.session.transact(buildCommand(rig.session.seqNo(), 0x12, 0),
                                                         ReplyWait::paced(1));
    // Later calls report the reason of the abandon again instead of a new error.
    QCOMPARE(int(next.error.code()), code);
    // The one write is the first command; the second never reached the link.
    QCOMPARE(rig.link.writes.size(), size_t(1));
}

void TestUnitSession::abandonEndsTheWaitAndWritesNothing()
{
    Rig rig;
    // Wait 1 brings the reply to chunk 1. Waits 2 to 4 belong to chunk 2, so the abandon falls
    // into its wait and chunk 3 is never written.
    rig.link.onWait = [&](size_t n) {
        if (n == 4)
            rig.session.abandon(ErrorCode::Interrupted);
    };
    const QByteArray data(3 * 512, 'x');
    rig.link.arrive(1, inputReport(0x11));

    const Result<qsizetype> sent = rig.session.sendChunks(0x11, data, ReplyWait::paced(60),
                                                          Stage::Part1);

    QCOMPARE(sent.error.code(), ErrorCode::Interrupted);
    // The value counts acknowledged bytes and is valid beside an error. Chunk 2 went out but was
    // not acknowledged, so it is left out.
    QCOMPARE(sent.value, qsizetype(512)); // the first chunk was acknowledged
    QCOMPARE(sent.error.place.chunk, 2);
    QCOMPARE(rig.link.writes.size(), size_t(2));
    QVERIFY(rig.link.cancelled);
    QVERIFY(rig.events.lines.isEmpty()); // an abandon tells no line
}

void TestUnitSession::chunks_data()
{
    QTest::addColumn<int>("bytes");
    // The totals already include the chunk about to go out: 1500 bytes are sent as 512, 512 and
    // 476, told as 512, 1024 and 1500.
    QTest::addColumn<QVector<qint64>>("progress"); // done before each chunk
    QTest::newRow("one byte") << 1 << QVector<qint64>{1};
    QTest::newRow("one chunk") << 512 << QVector<qint64>{512};
    QTest::newRow("a chunk and a byte") << 513 << QVector<qint64>{512, 513};
    QTest::newRow("three chunks") << 1500 << QVector<qint64>{512, 1024, 1500};
    // Empty data succeeds without a write and without any progress.
    QTest::newRow("nothing") << 0 << QVector<qint64>{};
}

void TestUnitSession::chunks()
{
    QFETCH(int, bytes);
    QFETCH(QVector<qint64>, progress);
    SessionOptions options;
    // Needed for the replies queued below: each wait has to end at its own report. A wait that ran
    // its whole step would take in all of them at once.
    options.endOnReply = true;
    Rig rig(options);
    QByteArray data(bytes, Qt::Uninitialized);
    for (int i = 0; i < bytes; ++i)
        data[i] = char(i * 13);
    // One reply per chunk, 1 ms apart. The reply to a later chunk is not yet due when the link is
    // drained before that chunk's write, so it is not lost.
    for (int i = 0; i < progress.size(); ++i)
        rig.link.arrive(uint32_t(i + 1), inputReport(0x11));
    QVector<qint64> told;
    // Takes only the progress calls; a call with the wrong stage, or with more done than the
    // total, is left out and makes the lists differ.
    struct Progress final : SessionEvents {
        QVector<qint64> *told;
        void progress(Stage stage, int64_t done, int64_t total) override
        {
            if (stage == Stage::Fpga && total >= done)
                told->push_back(done);
        }
    } events;
    events.told = &told;
    // A second session on the same link and clock, because the rig's own one reports to its
    // recorder.
    UnitSession session(rig.link, rig.clock, events, options);

    const Result<qsizetype> sent = session.sendChunks(0x11, data, ReplyWait::paced(1), Stage::Fpga);

    QVERIFY(sent.ok());
    QCOMPARE(sent.value, qsizetype(bytes));
    QCOMPARE(told, progress);
    QCOMPARE(rig.link.writes.size(), size_t(progress.size()));
    QByteArray joined;
    for (size_t i = 0; i < rig.link.writes.size(); ++i) {
        const QByteArray &w = rig.link.writes[i];
        // The first packet carries kFirstSeqNo and the following ones 01, 02 and so on, one step
        // for each acknowledged chunk.
        QCOMPARE(uint8_t(w[1]), i == 0 ? kFirstSeqNo : uint8_t(i & 0x0F));
        QCOMPARE(uint8_t(w[2]), uint8_t(0x11));
        // The payload length stands in bytes 3 and 4, high byte first: 512 is 02 00 and 476 is 01
        // DC.
        const int n = uint8_t(w[3]) << 8 | uint8_t(w[4]);
        // Only the declared bytes are taken, since a packet has its full size even when the last
        // chunk is short.
        joined += w.mid(qsizetype(kPayloadOffset), n);
    }
    QCOMPARE(joined, data);
}

void TestUnitSession::chunkWriteFailure_data()
{
    QTest::addColumn<int>("uncheckedWrites");
    QTest::addColumn<int>("systemError");
    QTest::addColumn<int>("code");
    QTest::newRow("ends at once: EIO")
        << int(OnWriteError::End) << EIO << int(ErrorCode::WriteError);
    QTest::newRow("ends at once: ENODEV, removed")
        << int(OnWriteError::End) << ENODEV << int(ErrorCode::Removed);
    QTest::newRow("the window's: ignored, the time-out")
        << int(OnWriteError::Ignore) << EIO << int(ErrorCode::Timeout);
}

void TestUnitSession::chunkWriteFailure()
{
    QFETCH(int, uncheckedWrites);
    QFETCH(int, systemError);
    QFETCH(int, code);
    SessionOptions options;
    // sendChunks takes no write mode as an argument; what a failed chunk write does is set by this
    // option.
    options.uncheckedWrites = OnWriteError(uncheckedWrites);
    Rig rig(options);
    // Chunks 1 and 2 are acknowledged; the write of chunk 3 fails.
    rig.link.arrive(1, inputReport(0x11));
    // Due after the first step and within the second, so each of the two chunks takes exactly one
    // step.
    rig.link.arrive(60, inputReport(0x11));
    // Two recorded writes mean that chunk 2 is waiting for its reply. The error set now hits the
    // next write, that of chunk 3, and as failed writes are not recorded the count stays at 2.
    rig.link.onWait = [&](size_t) {
        if (rig.link.writes.size() == 2)
            rig.link.writeError = writeFailure(systemError);
    };
    const uint32_t start = rig.clock.tickMs();

    // 4 * 512 - 7 = 2041 bytes: three full chunks and one of 505.
    const Result<qsizetype> sent = rig.session.sendChunks(0x11, QByteArray(4 * 512 - 7, 'k'),
                                                          ReplyWait::paced(60), Stage::Part2);

    QCOMPARE(int(sent.error.code()), code);
    QCOMPARE(sent.value, qsizetype(1024));
    QCOMPARE(sent.error.place.command, 0x11);
    // Chunks are counted from 1 but the offset from 0, so chunk 3 starts at 2 * 512 = 1024, which
    // equals the bytes acknowledged so far.
    QCOMPARE(sent.error.place.chunk, 3);
    QCOMPARE(sent.error.place.chunks, 4);
    QCOMPARE(sent.error.place.offset, qint64(1024));
    QVERIFY(sent.error.message().contains(QStringLiteral("chunk 3 of 4 (offset 1024)")));
    if (code == int(ErrorCode::Timeout)) {
        QCOMPARE(sent.error.systemError(), 0);
        // The ignored write of chunk 3 is followed by the full wait of 60 s, on top of the two
        // steps before it.
        QVERIFY(rig.clock.tickMs() - start >= 60000u);
    } else {
        QCOMPARE(sent.error.systemError(), systemError);
        QCOMPARE(rig.clock.tickMs() - start, 2 * kPumpStepMs); // the two acknowledged chunks
    }
}

// QTest keeps the rows as QVariant, so a type used in a column has to be declared to the meta-type
// system before addColumn and QFETCH name it.
Q_DECLARE_METATYPE(SessionLine)

void TestUnitSession::linesAreWordedOnce_data()
{
    QTest::addColumn<SessionLine>("line");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isError");
    // The defaults let a row name just what matters to it; stage and system error are set even for
    // kinds whose text does not show them.
    const auto of = [](SessionLine::Kind kind, Stage stage = Stage::Part1, int systemError = 0) {
        SessionLine l;
        l.kind = kind;
        l.stage = stage;
        l.systemError = systemError;
        return l;
    };
    using K = SessionLine::Kind;
    QTest::newRow("erase part1") << of(K::Erasing) << "Erase part1 ..." << false;
    // Blanks at the end differ between stages and kinds and belong to the text, so a change of
    // wording that trims them fails here.
    QTest::newRow("erase part2: a blank more")
        << of(K::Erasing, Stage::Part2) << "Erase part2 ... " << false;
    QTest::newRow("download part2")
        << of(K::Downloading, Stage::Part2) << "Download part2 ..." << false;
    QTest::newRow("loading") << of(K::Loading, Stage::Part2) << "Loading part2 ... " << false;
    QTest::newRow("part1 ok") << of(K::StageOk) << "Upgrade part1 ok. " << false;
    QTest::newRow("stopped") << of(K::Stopped) << "ERROR: Stopped " << true;
    QTest::newRow("time-out") << of(K::Timeout) << "ERROR: Timeout " << true;
    QTest::newRow("write error, hex in upper case")
        << of(K::WriteFailed, Stage::Part1, EBADMSG)
        << QStringLiteral("WRITE ERROR: %1 (4A)").arg(systemErrorText(EBADMSG)) << true;
    QTest::newRow("read error") << of(
        K::ReadFailed, Stage::Part1,
        ENODEV) << QStringLiteral("READ ERROR: %1 (13)").arg(systemErrorText(ENODEV))
                                << true;
    SessionLine sent = of(K::Sent);
    const CommandPacket packet = buildCommand(0xF0, 0x08, 0);
    sent.packet = QByteArray(reinterpret_cast<const char *>(packet.bytes.data()),
                             qsizetype(packet.bytes.size()));
    // Counts the bytes shown after the report ID. With 4 these are the sequence number, the
    // command and the two length bytes: F0 08 00 00.
    sent.shownBytes = 4;
    QTest::newRow("a command as it went out") << sent << "W 00  F0 08 00 00 " << false;
    // More than the packet has: the text stops after F0, 08 and 514 zeros, which with the ID make
    // the 517 bytes.
    sent.shownBytes = 9999;
    QTest::newRow("never past the packet")
        << sent << (QStringLiteral("W 00  F0 08 ") + QStringLiteral("00 ").repeated(514)) << false;
}

void TestUnitSession::linesAreWordedOnce()
{
    QFETCH(SessionLine, line);
    QFETCH(QString, text);
    QFETCH(bool, isError);
    QCOMPARE(sessionLineText(line), text);
    QCOMPARE(line.isError(), isError);
}

void TestUnitSession::replyLine()
{
    // The length is passed because the data starts with a zero byte, at which a plain C string
    // would end. Unlike a sent line, this one has no blank at its end.
    QCOMPARE(replyLineText(QByteArray("\x00\x5a\x0f", 3)), QStringLiteral("R  00 5A 0F"));
    QCOMPARE(replyLineText(QByteArray(1, char(0xAB))), QStringLiteral("R  AB"));
    // No bytes give an empty string, without the leading R.
    QCOMPARE(replyLineText(QByteArray()), QString());
}

// ---------------------------------------------------------------------------
// HandleLink on the in-process backend, on the real clock.

namespace {

// Plugs a fake unit into its own backend, finds it again by its path and opens a HandleLink on it.
// Reports handed over are collected in order.
struct LinkRig {
    explicit LinkRig(bool numbered = false, uint16_t inputBytes = kKorvexInputReportBytes)
    {
        FakeDeviceSetup setup = korvexDeviceSetup();
        setup.info.numberedReports = numbered;
        setup.info.caps.InputReportByteLength = inputBytes;
        // The unit answers no write by itself, so the reports a test sees are those it injected.
        setup.responder = [](const uint8_t *, size_t) { return std::vector<FakeReply>{}; };
        path = backend.plug(setup);
        // plug returns only the path, while open needs the whole HidDeviceInfo, which comes from
        // the enumeration.
        for (const HidDeviceInfo &info : backend.enumerate()) {
            if (info.path == path)
                unit = info;
        }
        Result<std::unique_ptr<HandleLink>> opened = HandleLink::open(backend, unit);
        // A constructor cannot fail a test by returning; the exception keeps the test from going
        // on with a null link.
        if (!opened.ok())
            throw std::runtime_error("the fake unit cannot be opened");
        link = std::move(opened.value);
    }
    // Declared before link and so destroyed after it: the link was opened on this backend.
    FakeHidBackend backend; // the real monotonic clock
    QString path;
    HidDeviceInfo unit;
    std::unique_ptr<HandleLink> link;
    std::vector<QByteArray> reports;
    // The callback holds the address of this rig, so a rig has to stay where it was built.
    UnitLink::OnReport onReport = [this](const QByteArray &r) { reports.push_back(r); };
};

// The steady clock is not changed by a correction of the system time, so a difference cannot jump.
double msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

void TestUnitSession::handleLinkNormalisesReports_data()
{
    QTest::addColumn<bool>("numbered");
    QTest::addColumn<QByteArray>("raw"); // as the node hands it out
    QTest::addColumn<QByteArray>("want");
    const QByteArray data128(128, char(0x5A));
    // 128 bytes become 129 with the ID in front; the two rows below are brought to that same
    // length.
    QTest::newRow("no report ID: ID 0 in front")
        << false << data128 << (QByteArray(1, 0) + data128);
    // 1 + 2 + 126 = 129: zeros fill up what the node left out.
    QTest::newRow("short: padded") << false << QByteArray("\x01\x02", 2)
                                   << (QByteArray("\x00\x01\x02", 3) + QByteArray(126, 0));
    QTest::newRow("long: cut") << false << QByteArray(200, char(0x33))
                               << (QByteArray(1, 0) + QByteArray(128, char(0x33)));
    // The node already puts the ID in front, here 7, and no second one is added.
    QTest::newRow("numbered: as it came")
        << true << (QByteArray(1, 7) + data128) << (QByteArray(1, 7) + data128);
}

void TestUnitSession::handleLinkNormalisesReports()
{
    QFETCH(bool, numbered);
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, want);
    LinkRig rig(numbered);
    rig.backend.inject(rig.path, {std::vector<uint8_t>(raw.begin(), raw.end()), 0});

    // The 2 s are only an upper bound; the wait returns at the report.
    QVERIFY(rig.link->wait(2000, true, rig.onReport).ok());

    QCOMPARE(rig.reports.size(), size_t(1));
    QCOMPARE(rig.reports[0], want);
}

void TestUnitSession::handleLinkDrainsBeforeAWrite()
{
    LinkRig rig;
    rig.backend.inject(rig.path, {std::vector<uint8_t>(128, 1), 0});
    rig.backend.inject(rig.path, {std::vector<uint8_t>(128, 2), 0});
    // The second value is the delay in milliseconds. This report must neither be handed over nor
    // hold up the drain.
    rig.backend.inject(rig.path, {std::vector<uint8_t>(128, 3), 10000}); // not in yet

    const Result<bool> drained = rig.link->drain(rig.onReport);

    QVERIFY(drained.ok());
    QVERIFY(drained.value); // this link drains
    QCOMPARE(rig.reports.size(), size_t(2));
    // Byte 0 is the report ID put in front, so byte 1 is the first data byte. The value 2 shows
    // that the order was kept.
    QCOMPARE(uint8_t(rig.reports[1][1]), uint8_t(2));
    // Nothing left that is in: a wait of 0 hands over nothing.
    QVERIFY(rig.link->wait(0, false, rig.onReport).ok());
    QCOMPARE(rig.reports.size(), size_t(2));
}

void TestUnitSession::handleLinkCancelEndsAWaitAtOnce()
{
    LinkRig rig;
    const auto t0 = std::chrono::steady_clock::now();
    // cancel comes from another thread while this one is blocked in wait, a use the link has to
    // allow.
    std::thread canceller([&rig] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rig.link->cancel();
    });
    const Error e = rig.link->wait(20000, false, rig.onReport);
    // Joined before any check: a failing QVERIFY returns from the function, and destroying a
    // thread not yet joined ends the program.
    canceller.join();
    // A cancelled wait is not an error; the caller has to know by itself why it came back.
    QVERIFY(e.ok());
    QVERIFY2(msSince(t0) < 5000, "the cancelled wait went on");
    // Every later wait returns at once.
    const auto t1 = std::chrono::steady_clock::now();
    // The cancel is not used up by the wait it ended; the link stays cancelled.
    QVERIFY(rig.link->wait(20000, false, rig.onReport).ok());
    QVERIFY(msSince(t1) < 1000);
    QVERIFY(rig.reports.empty());
}

void TestUnitSession::handleLinkWaitLastsItsTime_data()
{
    QTest::addColumn<bool>("endOnReport");
    QTest::newRow("without endOnReport: its whole time") << false;
    QTest::newRow("with endOnReport: until the report") << true;
}

void TestUnitSession::handleLinkWaitLastsItsTime()
{
    QFETCH(bool, endOnReport);
    LinkRig rig;
    // Both delays, 20 and 40 ms, lie well inside the wait of 400, so only endOnReport decides how
    // many reports are handed over.
    rig.backend.inject(rig.path, {std::vector<uint8_t>(128, 1), 20});
    rig.backend.inject(rig.path, {std::vector<uint8_t>(128, 2), 40});
    const auto t0 = std::chrono::steady_clock::now();

    QVERIFY(rig.link->wait(400, endOnReport, rig.onReport).ok());

    const double ms = msSince(t0);
    if (endOnReport) {
        QCOMPARE(rig.reports.size(), size_t(1));
        // The bound is far above the 20 ms of the first report, which leaves room for a slow
        // machine, yet below the full time.
        QVERIFY2(ms < 390, qPrintable(QString::number(ms)));
    } else {
        QCOMPARE(rig.reports.size(), size_t(2)); // both handed over, in order
        QCOMPARE(uint8_t(rig.reports[0][1]), uint8_t(1));
        // 10 ms less than asked for, as slack for the timer.
        QVERIFY2(ms >= 390, qPrintable(QString::number(ms)));
    }
}

void TestUnitSession::handleLinkWriteErrors_data()
{
    QTest::addColumn<int>("systemError");
    QTest::addColumn<int>("code");
    QTest::newRow("EIO") << EIO << int(ErrorCode::WriteError);
    QTest::newRow("EPIPE") << EPIPE << int(ErrorCode::WriteError);
    QTest::newRow("ENODEV: removed") << ENODEV << int(ErrorCode::Removed);
    // 0 stands for no injected error: the row pulls the unit out instead.
    QTest::newRow("unplugged: removed") << 0 << int(ErrorCode::Removed);
}

void TestUnitSession::handleLinkWriteErrors()
{
    QFETCH(int, systemError);
    QFETCH(int, code);
    LinkRig rig;
    QCOMPARE(rig.link->outputReportBytes(), kPacketSize);
    const CommandPacket packet = buildCommand(0xF0, 0x15, 0);
    // A write that works first, so the failure below comes from what is set up in between.
    QVERIFY(rig.link->write(packet.bytes.data(), packet.bytes.size()).ok());
    if (systemError != 0)
        rig.backend.setWriteError(rig.path, uint32_t(systemError));
    else
        rig.backend.unplug(rig.path);

    const Result<size_t> w = rig.link->write(packet.bytes.data(), packet.bytes.size());

    QCOMPARE(int(w.error.code()), code);
    // The unplugged unit gives no code of its own in the table; the link is expected to report
    // ENODEV for it.
    QCOMPARE(w.error.systemError(), systemError != 0 ? systemError : ENODEV);
    if (systemError == 0) {
        // Its reads say so too.
        const Error e = rig.link->wait(100, false, rig.onReport);
        QCOMPARE(e.code(), ErrorCode::Removed);
        QCOMPARE(e.systemError(), ENODEV);
    }
}

QTEST_GUILESS_MAIN(TestUnitSession)
#include "tst_unit_session.moc"
