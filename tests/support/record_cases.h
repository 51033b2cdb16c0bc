// Records for the record and store tests: a plain maker and a record of hostile text.
#pragma once

#include <vector>

#include <QDateTime>
#include <QJsonDocument>
#include <QTest>
#include <QString>
#include <QUuid>

#include "station/records/line_record.h"

namespace korvex::test {

// Builds station records with fixed, predictable contents, so that a test varies just the serial,
// release, slot, station, start time and failure code. The maker fills in a complete record from
// these, and the hostile variant starts from a failed one and overwrites further fields. Start
// times go in as epoch milliseconds, parsed from ISO text whose trailing Z makes it UTC; without
// it Qt would read local time.
inline int64_t utcMs(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch();
}

inline station::LineRecord makeRecord(const QString &serial, const QString &release,
                                      const QString &slot, const QString &station, int64_t startMs,
                                      const QString &code = {})
{
    station::LineRecord r;
    // Fresh on each call, so two records made from equal arguments still differ.
    r.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.serial = serial;
    r.productId = 0x00F8;
    // Derived from the slot's length, not its text: "S1" and "S2" both give "1-2.2".
    r.port = QStringLiteral("1-2.%1").arg(slot.size());
    r.slot = slot;
    r.releaseVersion = release;
    r.releaseSha256 = QString(64, QLatin1Char('a'));
    r.manifestSha256 = QString(64, QLatin1Char('b'));
    r.keyFingerprint = QStringLiteral("RWQkey");
    r.files = {{QStringLiteral("part2"), QStringLiteral("/srv/fw.bit"), 65536,
                QString(64, QLatin1Char('c'))}};
    r.station = station;
    r.operatorName = QStringLiteral("anna");
    r.toolVersion = QStringLiteral("1.0.0");
    r.startMs = startMs;
    r.endMs = startMs + 4200;
    // The code alone decides the outcome: empty gives "ok" and no message, "timeout" gives
    // "failed" and "part2, chunk 3 of 9: timeout".
    r.result = code.isEmpty() ? QStringLiteral("ok") : QStringLiteral("failed");
    r.code = code;
    if (!code.isEmpty())
        r.message = QStringLiteral("part2, chunk 3 of 9: ") + code;
    r.verify.result = QStringLiteral("verified");
    r.verify.bytes = 65536;
    return r;
}

// Every text field hostile: quotes, SQL, control characters, non-Latin text
// and 10 KiB of notes in the message.
inline station::LineRecord hostileRecord()
{
    station::LineRecord r = makeRecord(QStringLiteral("KVX-'0412\"; DROP TABLE unit_record; --"),
                                       QStringLiteral("1.4.2' OR '1'='1"),
                                       QStringLiteral("A1\t\r\n\x1b[31m\x01\x7f"),
                                       QStringLiteral("bench\\N\\\\$$ $1 ?"),
                                       utcMs("2026-12-14T08:00:00Z"), QStringLiteral("timeout"));
    r.trustedComment = QStringLiteral(
        "timestamp:1\tfile:x.korvex ' \" \\ %s %n {} ✓ Überprüft 检查");
    r.operatorName = QStringLiteral("o'brien; SELECT pg_sleep(10);");
    QString notes;
    // Counts UTF-16 units and adds whole lines of 30 (the emoji takes two), so it ends at 342
    // lines, 10260 units.
    while (notes.size() < 10 * 1024)
        notes += QStringLiteral("line ' \" \\ ; -- /* */ \x02\x03 \u00e9\u4e2d\U0001F600\n");
    r.message = notes;
    r.place = QJsonObject{{QStringLiteral("file"), QStringLiteral("'; DELETE FROM x; --")},
                          {QStringLiteral("chunk"), 3}};
    return r;
}

} // namespace korvex::test

namespace korvex::station {
// What QCOMPARE prints of a record: its JSON form.
inline char *toString(const LineRecord &r)
{
    // QCOMPARE finds this by argument-dependent lookup, so it must stay in LineRecord's namespace;
    // QTest frees the returned array.
    return QTest::toString(
        QString::fromUtf8(QJsonDocument(recordToJson(r)).toJson(QJsonDocument::Compact)));
}
} // namespace korvex::station
