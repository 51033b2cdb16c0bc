// What the local store (SQLite) and the line store (PostgreSQL) share: the
// record's columns, how a record is bound to a statement and read back, the
// per-unit summary the yield figures come from, and the versioned migrations
// of each schema. Internal to station/records.
#pragma once

#include <limits>
#include <vector>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include "device/error.h"
#include "station/records/line_record.h"

namespace korvex::station::records {

enum class Dialect { Sqlite, Postgres };

// The record's columns in binding order (uuid, unit, serial, ...).
const QStringList &recordColumns();
// "(?, ?, ...)" for one record.
QString recordPlaceholders();
// The record's values in recordColumns' order.
QVariantList recordValues(const LineRecord &record);
// Binds the record's values in recordColumns' order, after those bound already.
void bindRecord(QSqlQuery &query, const LineRecord &record);
// A JSON array of one object per record, keyed by column: a whole batch as
// one value that PostgreSQL unpacks (json_populate_record).
QByteArray recordsJson(const std::vector<LineRecord> &records);
// The record of the current row of a query that selected recordColumns()
// first, in order.
Result<LineRecord> recordFromRow(const QSqlQuery &query);

// One step of a schema: the statements that take it from version - 1 to version.
struct Migration {
    int version = 0;
    QStringList statements;
};
std::vector<Migration> migrations(Dialect dialect);

// In one transaction: creates schema_version if it lacks it and applies each
// migration newer than the highest version recorded there. A schema newer
// than this tool knows is left as it is (migrations only add).
// upTo: the last version applied (for the tests of a migration).
Error migrate(QSqlDatabase &db, Dialect dialect, int upTo = std::numeric_limits<int>::max());
// The highest version applied; 0 for an empty database.
Result<int> schemaVersion(QSqlDatabase &db);

// The driver's text of a failed query or database, as an error of code.
Error sqlError(ErrorCode code, const QSqlError &error);

} // namespace korvex::station::records
