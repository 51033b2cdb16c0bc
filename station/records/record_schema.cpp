// The schemas of both stores, as versioned migrations. A migration only adds
// (tables, columns, indexes), so a tool that knows fewer versions still writes
// into a newer schema.
#include <QDateTime>
#include <QSqlError>
#include <QVariant>

#include "station/records/record_sql.h"

namespace korvex::station::records {

namespace {

// The record's columns and their types, in recordColumns' order.
QString recordColumnTypes()
{
    const QString text = QStringLiteral(" TEXT NOT NULL DEFAULT ''");
    const QString integer = QStringLiteral(" BIGINT NOT NULL DEFAULT 0");
    QStringList out;
    for (const QString &c : recordColumns()) {
        const bool number = c == QLatin1String("product_id") || c == QLatin1String("attempt")
                            || c == QLatin1String("start_ms") || c == QLatin1String("end_ms");
        out << c + (number ? integer : text);
    }
    return out.join(QStringLiteral(",\n  "));
}

// Per unit and release: its first attempt (which gives the slot, station and
// day it counts for, and whether it passed first time), its last attempt and
// the number of attempts. Records may arrive in any order (several benches,
// a late outbox): first and last are by start time, then uuid.
QString summaryTable()
{
    return QStringLiteral("CREATE TABLE unit_summary (\n"
                          "  unit TEXT NOT NULL, release_version TEXT NOT NULL,\n"
                          "  first_start_ms BIGINT NOT NULL, first_uuid TEXT NOT NULL,\n"
                          "  first_slot TEXT NOT NULL, first_station TEXT NOT NULL,\n"
                          "  first_day TEXT NOT NULL, first_result TEXT NOT NULL,\n"
                          "  last_start_ms BIGINT NOT NULL, last_uuid TEXT NOT NULL,\n"
                          "  last_result TEXT NOT NULL, attempts BIGINT NOT NULL,\n"
                          "  PRIMARY KEY (unit, release_version))");
}

// The statement a new record runs (a trigger), the same in both dialects. In
// PostgreSQL the trigger functions run with their owner's rights, so that a
// bench that may only insert records still keeps the summaries.
QString summaryUpsert()
{
    const QString earlier = QStringLiteral(
        "(excluded.first_start_ms, excluded.first_uuid) < "
        "(unit_summary.first_start_ms, unit_summary.first_uuid)");
    const QString later = QStringLiteral("(excluded.last_start_ms, excluded.last_uuid) > "
                                         "(unit_summary.last_start_ms, unit_summary.last_uuid)");
    QStringList sets = {QStringLiteral("attempts = unit_summary.attempts + 1")};
    for (const char *c : {"first_start_ms", "first_uuid", "first_slot", "first_station",
                          "first_day", "first_result"})
        sets << QStringLiteral("%1 = CASE WHEN %2 THEN excluded.%1 ELSE unit_summary.%1 END")
                    .arg(QLatin1String(c), earlier);
    for (const char *c : {"last_start_ms", "last_uuid", "last_result"})
        sets << QStringLiteral("%1 = CASE WHEN %2 THEN excluded.%1 ELSE unit_summary.%1 END")
                    .arg(QLatin1String(c), later);
    return QStringLiteral(
               "INSERT INTO unit_summary (unit, release_version, first_start_ms, first_uuid, "
               "first_slot, first_station, first_day, first_result, last_start_ms, last_uuid, "
               "last_result, attempts) VALUES (NEW.unit, NEW.release_version, NEW.start_ms, "
               "NEW.uuid, NEW.slot, NEW.station, NEW.day, NEW.result, NEW.start_ms, NEW.uuid, "
               "NEW.result, 1) ON CONFLICT (unit, release_version) DO UPDATE SET ")
           + sets.join(QStringLiteral(", "));
}

QStringList indexes()
{
    return {
        // A unit's history.
        QStringLiteral("CREATE INDEX unit_record_serial ON unit_record (serial, start_ms)"),
        // Units per hour: the result beside the start, read from the index alone.
        QStringLiteral("CREATE INDEX unit_record_start ON unit_record (start_ms, result)"),
        // The failure codes (Pareto), over a time span and a release.
        QStringLiteral("CREATE INDEX unit_record_failures ON unit_record "
                       "(start_ms, release_version, code) WHERE result <> 'ok'"),
        // Yield per release (then slot, station or day) over a time span.
        QStringLiteral("CREATE INDEX unit_summary_release ON unit_summary "
                       "(release_version, first_start_ms)"),
        QStringLiteral("CREATE INDEX unit_summary_start ON unit_summary (first_start_ms)"),
    };
}

Migration sqliteFirst()
{
    Migration m;
    m.version = 1;
    m.statements << QStringLiteral("CREATE TABLE unit_record (\n  seq INTEGER PRIMARY KEY,\n  ")
                        + recordColumnTypes()
                        + QStringLiteral(",\n  sent INTEGER NOT NULL DEFAULT 0,\n"
                                         "  committed_ms BIGINT NOT NULL,\n  UNIQUE (uuid))");
    // The outbox: what the shipper has still to send, in commit order.
    m.statements << QStringLiteral(
        "CREATE INDEX unit_record_unsent ON unit_record (seq, committed_ms) WHERE sent = 0");
    m.statements << summaryTable();
    m.statements << QStringLiteral("CREATE TRIGGER unit_record_summary AFTER INSERT ON "
                                   "unit_record BEGIN ")
                        + summaryUpsert() + QStringLiteral("; END");
    m.statements << indexes();
    return m;
}

Migration postgresFirst()
{
    Migration m;
    m.version = 1;
    m.statements << QStringLiteral("CREATE TABLE unit_record (\n  id BIGSERIAL PRIMARY KEY,\n  ")
                        + recordColumnTypes()
                        + QStringLiteral(",\n  received_at TIMESTAMPTZ NOT NULL DEFAULT now(),\n"
                                         "  UNIQUE (uuid))");
    m.statements << summaryTable();
    m.statements << QStringLiteral("CREATE FUNCTION unit_record_summary() RETURNS trigger "
                                   "LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT "
                                   "AS $$ BEGIN ")
                        + summaryUpsert() + QStringLiteral("; RETURN NULL; END $$");
    m.statements << QStringLiteral("CREATE TRIGGER unit_record_summary AFTER INSERT ON unit_record "
                                   "FOR EACH ROW EXECUTE FUNCTION unit_record_summary()");
    m.statements << indexes();
    return m;
}

// Version 2: the yield figures kept per release, slot, station and day, so
// that a yield over any number of records reads a few thousand rows. Each
// unit's summary adds itself to the cell of its first attempt; a summary that
// changes moves its counts from the old cell to the new one.
QString cellChange(const char *row, const char *sign)
{
    const QString r = QLatin1String(row);
    const QString values =
        QStringLiteral("%1.release_version, %1.first_slot, %1.first_station, %1.first_day, %2 1, "
                       "%2 (CASE WHEN %1.first_result = 'ok' THEN 1 ELSE 0 END), "
                       "%2 (CASE WHEN %1.last_result = 'ok' THEN 1 ELSE 0 END), %2 %1.attempts")
            .arg(r, QLatin1String(sign));
    return QStringLiteral("INSERT INTO yield_cell (release_version, slot, station, day, units, "
                          "first_pass, final_pass, attempts) VALUES (%1) ON CONFLICT "
                          "(release_version, slot, station, day) DO UPDATE SET "
                          "units = yield_cell.units + excluded.units, "
                          "first_pass = yield_cell.first_pass + excluded.first_pass, "
                          "final_pass = yield_cell.final_pass + excluded.final_pass, "
                          "attempts = yield_cell.attempts + excluded.attempts")
        .arg(values);
}

QStringList cellTable()
{
    return {QStringLiteral("CREATE TABLE yield_cell (\n"
                           "  release_version TEXT NOT NULL, slot TEXT NOT NULL,\n"
                           "  station TEXT NOT NULL, day TEXT NOT NULL,\n"
                           "  units BIGINT NOT NULL, first_pass BIGINT NOT NULL,\n"
                           "  final_pass BIGINT NOT NULL, attempts BIGINT NOT NULL,\n"
                           "  PRIMARY KEY (release_version, slot, station, day))"),
            QStringLiteral("CREATE INDEX yield_cell_day ON yield_cell (day)"),
            QStringLiteral("INSERT INTO yield_cell SELECT release_version, first_slot, "
                           "first_station, first_day, COUNT(*), "
                           "SUM(CASE WHEN first_result = 'ok' THEN 1 ELSE 0 END), "
                           "SUM(CASE WHEN last_result = 'ok' THEN 1 ELSE 0 END), SUM(attempts) "
                           "FROM unit_summary GROUP BY release_version, first_slot, "
                           "first_station, first_day")};
}

Migration sqliteCells()
{
    Migration m;
    m.version = 2;
    m.statements << cellTable();
    m.statements << QStringLiteral("CREATE TRIGGER unit_summary_added AFTER INSERT ON "
                                   "unit_summary BEGIN ")
                        + cellChange("NEW", "+") + QStringLiteral("; END");
    m.statements << QStringLiteral("CREATE TRIGGER unit_summary_changed AFTER UPDATE ON "
                                   "unit_summary BEGIN ")
                        + cellChange("OLD", "-") + QStringLiteral("; ") + cellChange("NEW", "+")
                        + QStringLiteral("; END");
    return m;
}

Migration postgresCells()
{
    Migration m;
    m.version = 2;
    m.statements << cellTable();
    m.statements << QStringLiteral("CREATE FUNCTION unit_summary_cell() RETURNS trigger "
                                   "LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT "
                                   "AS $$ BEGIN IF TG_OP = 'UPDATE' THEN ")
                        + cellChange("OLD", "-") + QStringLiteral("; END IF; ")
                        + cellChange("NEW", "+") + QStringLiteral("; RETURN NULL; END $$");
    m.statements << QStringLiteral("CREATE TRIGGER unit_summary_cell AFTER INSERT OR UPDATE ON "
                                   "unit_summary FOR EACH ROW EXECUTE FUNCTION "
                                   "unit_summary_cell()");
    return m;
}

Error exec(QSqlDatabase &db, const QString &statement)
{
    QSqlQuery q(db);
    if (!q.exec(statement))
        return sqlError(ErrorCode::StoreFailed, q.lastError());
    return {};
}

Error apply(QSqlDatabase &db, const Migration &m)
{
    QStringList statements = m.statements;
    statements << QStringLiteral("INSERT INTO schema_version (version, applied_ms) VALUES "
                                 "(%1, %2)")
                      .arg(m.version)
                      .arg(QDateTime::currentMSecsSinceEpoch());
    for (const QString &s : statements) {
        if (Error e = exec(db, s); !e.ok())
            return e.prefix(QStringLiteral("schema version %1").arg(m.version));
    }
    return {};
}

// Within the caller's transaction: benches that start together migrate one
// after the other (PostgreSQL: an advisory lock; SQLite: one writer at a time).
Error migrateLocked(QSqlDatabase &db, Dialect dialect, int upTo)
{
    if (dialect == Dialect::Postgres) {
        if (Error e = exec(db, QStringLiteral("SELECT pg_advisory_xact_lock(4861)")); !e.ok())
            return e;
    }
    // A bench that may only insert may not create, even what exists already.
    if (!db.tables().contains(QStringLiteral("schema_version"))) {
        if (Error e = exec(db, QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version "
                                              "(version INTEGER PRIMARY KEY, applied_ms BIGINT "
                                              "NOT NULL)"));
            !e.ok())
            return e.prefix(QStringLiteral("schema_version"));
    }
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_version"))
        || !q.next())
        return sqlError(ErrorCode::StoreFailed, q.lastError())
            .prefix(QStringLiteral("schema_version"));
    const int have = q.value(0).toInt();
    q.finish();
    for (const Migration &m : migrations(dialect)) {
        if (m.version <= have || m.version > upTo)
            continue;
        if (Error e = apply(db, m); !e.ok())
            return e;
    }
    return {};
}

} // namespace

std::vector<Migration> migrations(Dialect dialect)
{
    if (dialect == Dialect::Sqlite)
        return {sqliteFirst(), sqliteCells()};
    return {postgresFirst(), postgresCells()};
}

Result<int> schemaVersion(QSqlDatabase &db)
{
    if (!db.tables().contains(QStringLiteral("schema_version")))
        return 0;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_version"))
        || !q.next())
        return sqlError(ErrorCode::StoreFailed, q.lastError());
    return q.value(0).toInt();
}

Error migrate(QSqlDatabase &db, Dialect dialect, int upTo)
{
    if (!db.transaction())
        return sqlError(ErrorCode::StoreFailed, db.lastError());
    if (Error e = migrateLocked(db, dialect, upTo); !e.ok()) {
        db.rollback();
        return e;
    }
    if (!db.commit())
        return sqlError(ErrorCode::StoreFailed, db.lastError());
    return {};
}

} // namespace korvex::station::records
