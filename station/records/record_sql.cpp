/*
 * Converts a LineRecord to SQL column values and back, by position. The column list, the values
 * built for writing and the numeric indexes used for reading share one order, so adding or moving
 * a column means changing all three together; the placeholders follow the list by themselves.
 * Writing flattens the record and stores files, place and verify as JSON text. Reading rebuilds
 * the record's JSON form and leaves the final conversion to recordFromJson.
 */
#include "station/records/record_sql.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QVariant>

namespace korvex::station::records {

namespace {

// The unit a record counts for in the yield: its serial, else (a unit that
// gives none) the record alone.
QString unitKey(const LineRecord &r) { return r.serial.isEmpty() ? r.uuid : r.serial; }

QString compactJson(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Wraps the files in an otherwise default record so that recordToJson does the formatting, then
// keeps just the "files" array. The column thus has the shape that recordFromRow puts back under
// the same key.
QString filesJson(const std::vector<RecordFile> &files)
{
    LineRecord only;
    only.files = files;
    const QJsonArray a = recordToJson(only).value(QStringLiteral("files")).toArray();
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

} // namespace

const QStringList &recordColumns()
{
    // Built once, on the first call, so the returned reference stays valid for callers that hold
    // on to it.
    static const QStringList columns = {
        QStringLiteral("uuid"),
        QStringLiteral("unit"),
        QStringLiteral("serial"),
        QStringLiteral("product_id"),
        QStringLiteral("port"),
        QStringLiteral("slot"),
        QStringLiteral("release_version"),
        QStringLiteral("release_file"),
        QStringLiteral("release_sha256"),
        QStringLiteral("manifest_sha256"),
        QStringLiteral("key_id"),
        QStringLiteral("key_fingerprint"),
        QStringLiteral("trusted_comment"),
        QStringLiteral("files"),
        QStringLiteral("station"),
        QStringLiteral("operator_name"),
        QStringLiteral("tool_version"),
        QStringLiteral("attempt"),
        QStringLiteral("start_ms"),
        QStringLiteral("end_ms"),
        QStringLiteral("day"),
        QStringLiteral("result"),
        QStringLiteral("code"),
        QStringLiteral("message"),
        QStringLiteral("place"),
        QStringLiteral("verify"),
    };
    return columns;
}

QString recordPlaceholders()
{
    QStringList marks;
    for (qsizetype i = 0; i < recordColumns().size(); ++i)
        marks << QStringLiteral("?");
    return QLatin1Char('(') + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QVariantList recordValues(const LineRecord &r)
{
    QVariantList values = {r.uuid,
                           unitKey(r),
                           r.serial,
                           r.productId,
                           r.port,
                           r.slot,
                           r.releaseVersion,
                           r.releaseFile,
                           r.releaseSha256,
                           r.manifestSha256,
                           r.keyId,
                           r.keyFingerprint,
                           r.trustedComment,
                           filesJson(r.files),
                           r.station,
                           r.operatorName,
                           r.toolVersion,
                           r.attempt,
                           qint64(r.startMs),
                           qint64(r.endMs),
                           utcDay(r.startMs),
                           r.result,
                           r.code,
                           r.message,
                           compactJson(r.place),
                           compactJson(verifyToJson(r.verify))};
    // A null QString would be bound as NULL; every text column holds text.
    for (QVariant &v : values) {
        if (v.typeId() == QMetaType::QString && v.toString().isNull())
            v = QStringLiteral("");
    }
    return values;
}

void bindRecord(QSqlQuery &q, const LineRecord &r)
{
    for (const QVariant &v : recordValues(r))
        q.addBindValue(v);
}

// Rows take their values from recordValues, so unset text arrives as "" and not as null. The
// files, place and verify columns are already text at this point: they become JSON strings that
// contain JSON, not nested objects. An empty batch gives "[]".
QByteArray recordsJson(const std::vector<LineRecord> &records)
{
    const QStringList &columns = recordColumns();
    QJsonArray rows;
    for (const LineRecord &r : records) {
        const QVariantList values = recordValues(r);
        QJsonObject row;
        for (qsizetype i = 0; i < columns.size(); ++i)
            row[columns[i]] = QJsonValue::fromVariant(values[i]);
        rows.append(row);
    }
    return QJsonDocument(rows).toJson(QJsonDocument::Compact);
}

// The query must stand on a row. Indexes 1 (unit) and 20 (day) are skipped because recordValues
// derives them again from the uuid or serial and the start time. Columns selected after index 25
// do no harm.
Result<LineRecord> recordFromRow(const QSqlQuery &q)
{
    auto text = [&q](int i) { return q.value(i).toString(); };
    // Text that does not parse gives a null document, whose array() and object() are empty.
    auto json = [&q](int i) { return QJsonDocument::fromJson(q.value(i).toString().toUtf8()); };
    // Through the record's JSON form, which checks every field's type.
    QJsonObject release;
    release[QStringLiteral("version")] = text(6);
    release[QStringLiteral("file")] = text(7);
    release[QStringLiteral("sha256")] = text(8);
    release[QStringLiteral("manifestSha256")] = text(9);
    release[QStringLiteral("keyId")] = text(10);
    release[QStringLiteral("keyFingerprint")] = text(11);
    release[QStringLiteral("trustedComment")] = text(12);
    QJsonObject o;
    o[QStringLiteral("uuid")] = text(0);
    o[QStringLiteral("serial")] = text(2);
    o[QStringLiteral("productId")] = q.value(3).toInt();
    o[QStringLiteral("port")] = text(4);
    o[QStringLiteral("slot")] = text(5);
    o[QStringLiteral("release")] = release;
    o[QStringLiteral("files")] = json(13).array();
    o[QStringLiteral("station")] = text(14);
    o[QStringLiteral("operator")] = text(15);
    // Some JSON keys differ from their columns: tool_version is "version" here, apart from the
    // release's own, and message is "reason".
    o[QStringLiteral("version")] = text(16);
    o[QStringLiteral("attempt")] = q.value(17).toInt();
    // A double holds whole numbers exactly up to 2^53, about 9.0e15, while present-day millisecond
    // times are near 1.8e12, so nothing is rounded.
    o[QStringLiteral("startMs")] = double(q.value(18).toLongLong());
    o[QStringLiteral("endMs")] = double(q.value(19).toLongLong());
    o[QStringLiteral("result")] = text(21);
    o[QStringLiteral("code")] = text(22);
    o[QStringLiteral("reason")] = text(23);
    o[QStringLiteral("place")] = json(24).object();
    o[QStringLiteral("verify")] = json(25).object();
    return recordFromJson(o);
}

// Takes the first text that is not empty: the database's, the driver's, then the general one. If
// all are empty, the error still carries its code.
Error sqlError(ErrorCode code, const QSqlError &error)
{
    QString text = error.databaseText();
    if (text.isEmpty())
        text = error.driverText();
    if (text.isEmpty())
        text = error.text();
    return Error(code, 0, text.trimmed());
}

} // namespace korvex::station::records
