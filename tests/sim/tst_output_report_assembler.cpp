// A USB unit putting the host's output reports back together from the packets
// its interrupt OUT endpoint takes.
#include <QTest>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/output_report_assembler.h"

using namespace korvex;

namespace {

constexpr size_t kReportSize = 516; // output report data, no report ID

std::vector<uint8_t> numbered(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(first + i * 7);
    return v;
}

// Feeds a transfer of these bytes as packets of at most packetSize; the reports
// that came out.
std::vector<std::vector<uint8_t>> feed(OutputReportAssembler &a, const std::vector<uint8_t> &bytes,
                                       size_t packetSize, bool zeroLengthEnd = false)
{
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at < bytes.size(); at += packetSize) {
        const size_t n = std::min(packetSize, bytes.size() - at);
        if (auto r = a.take(bytes.data() + at, n))
            out.push_back(*r);
    }
    if (zeroLengthEnd) {
        if (auto r = a.take(nullptr, 0))
            out.push_back(*r);
    }
    return out;
}

std::vector<uint8_t> withReportId(const std::vector<uint8_t> &data, size_t n)
{
    std::vector<uint8_t> r(n + 1, 0);
    std::copy_n(data.begin(), n, r.begin() + 1);
    return r;
}

} // namespace

class TestOutputReportAssembler : public QObject {
    Q_OBJECT

private slots:
    // A whole report as usbhid sends it: 8 x 64 + 4 at full speed, 4 x 128 + 4
    // at high speed; twice in a row, so that the second starts clean.
    void wholeReports_data()
    {
        QTest::addColumn<int>("packetSize");
        QTest::newRow("64-byte packets") << 64;
        QTest::newRow("128-byte packets") << 128;
        QTest::newRow("one 1024-byte packet") << 1024;
    }
    void wholeReports()
    {
        QFETCH(int, packetSize);
        OutputReportAssembler a(kReportSize, size_t(packetSize));
        const auto first = numbered(kReportSize, 1);
        const auto second = numbered(kReportSize, 99);
        auto out = feed(a, first, size_t(packetSize));
        QCOMPARE(out.size(), size_t(1));
        QCOMPARE(out[0], withReportId(first, kReportSize));
        QCOMPARE(a.packetsPending(), size_t(0));
        out = feed(a, second, size_t(packetSize));
        QCOMPARE(out.size(), size_t(1));
        QCOMPARE(out[0], withReportId(second, kReportSize));
        QCOMPARE(a.droppedBytes(), size_t(0));
    }

    // A shorter transfer ends at its short packet and is a report of its own.
    void shortTransferEndsAtShortPacket()
    {
        OutputReportAssembler a(kReportSize, 64);
        const auto bytes = numbered(100, 5); // 64 + 36
        auto out = feed(a, bytes, 64);
        QCOMPARE(out.size(), size_t(1));
        QCOMPARE(out[0], withReportId(bytes, 100));
    }

    // A transfer of whole packets only waits for more: nothing comes out early,
    // and a zero-length packet ends it.
    void fullPacketsWaitForTheEnd()
    {
        OutputReportAssembler a(kReportSize, 64);
        const auto bytes = numbered(128, 3);
        QVERIFY(feed(a, bytes, 64).empty());
        QCOMPARE(a.packetsPending(), size_t(2));
        auto out = feed(a, {}, 64, true);
        QCOMPARE(out.size(), size_t(1));
        QCOMPARE(out[0], withReportId(bytes, 128));
        // A zero-length transfer alone is no report.
        QVERIFY(feed(a, {}, 64, true).empty());
    }

    // A transfer longer than the report: the report is whole at its size, the
    // rest of that transfer is dropped, and the next transfer is a new report.
    void overlongTransferIsCut()
    {
        OutputReportAssembler a(kReportSize, 64);
        const auto bytes = numbered(600, 11); // 9 x 64 + 24
        auto out = feed(a, bytes, 64);
        QCOMPARE(out.size(), size_t(1));
        QCOMPARE(out[0], withReportId(bytes, kReportSize));
        QCOMPARE(a.droppedBytes(), size_t(600 - kReportSize));
        const auto next = numbered(kReportSize, 42);
        out = feed(a, next, 64);
        QCOMPARE(out.size(), size_t(1));
        QCOMPARE(out[0], withReportId(next, kReportSize));
    }

    // Only the read after a transfer's end (or a report's, when the transfer
    // ran past it and has ended too) starts a report.
    void reportStart_data()
    {
        QTest::addColumn<int>("packetSize");
        QTest::addColumn<int>("transferBytes");
        QTest::newRow("a whole report, 128-byte packets") << 128 << int(kReportSize);
        QTest::newRow("a short transfer") << 64 << 100;
        QTest::newRow("an overlong transfer") << 64 << 600;
    }
    void reportStart()
    {
        QFETCH(int, packetSize);
        QFETCH(int, transferBytes);
        OutputReportAssembler a(kReportSize, size_t(packetSize));
        QVERIFY(a.atReportStart());
        const auto bytes = numbered(size_t(transferBytes), 9);
        for (size_t at = 0; at < bytes.size(); at += size_t(packetSize)) {
            const size_t n = std::min(size_t(packetSize), bytes.size() - at);
            (void)a.take(bytes.data() + at, n);
            QCOMPARE(a.atReportStart(), at + n == bytes.size());
        }
    }
};

QTEST_APPLESS_MAIN(TestOutputReportAssembler)
#include "tst_output_report_assembler.moc"
