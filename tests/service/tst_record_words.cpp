// The line store's queue in words.
#include <QTest>

#include "service/core/record_words.h"

using namespace korvex;

// Each row gives a count, the UTC time of the oldest record and a time zone. waiting() turns the
// time into epoch milliseconds and compares the whole sentence, which pins the wording, the
// singular and plural, and the shift to local time together.
class TstRecordWords : public QObject {
    Q_OBJECT
private slots:
    void waiting_data();
    void waiting();
};

void TstRecordWords::waiting_data()
{
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("oldest"); // UTC
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << qint64(0) << QString() << QByteArray("UTC")
                          << "Line store: every record sent";
    QTest::newRow("one") << qint64(1) << "2026-12-19T14:03:59Z" << QByteArray("UTC")
                         << "Line store: 1 record waiting since 14:03";
    QTest::newRow("many") << qint64(1234) << "2026-12-19T09:05:00Z" << QByteArray("UTC")
                          << "Line store: 1234 records waiting since 09:05";
    // Berlin is one hour ahead of UTC in December, so 23:30 reads 00:30; the sentence does not say
    // that the date has changed.
    QTest::newRow("local time") << qint64(2) << "2026-12-19T23:30:00Z"
                                << QByteArray("Europe/Berlin")
                                << "Line store: 2 records waiting since 00:30";
}

void TstRecordWords::waiting()
{
    QFETCH(qint64, count);
    QFETCH(QString, oldest);
    QFETCH(QByteArray, zone);
    QFETCH(QString, text);
    // No record waits in the empty case, and parsing an empty string would give an invalid date.
    const int64_t ms = oldest.isEmpty()
                           ? 0
                           : QDateTime::fromString(oldest, Qt::ISODate).toMSecsSinceEpoch();
    QCOMPARE(lineStoreWaitingText({count, ms}, QTimeZone(zone)), text);
}

QTEST_GUILESS_MAIN(TstRecordWords)
#include "tst_record_words.moc"
