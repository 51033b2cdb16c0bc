// The line store: one PostgreSQL database that the benches of a line ship
// their records into. The tool creates and migrates its schema; an insert of
// a record that is there already (the same uuid) changes nothing, so that a
// batch sent again after a lost reply is counted once.
//
// A password is never taken from the connection text (it would stand on a
// command line or in a log): libpq reads it from its password file
// (~/.pgpass, PGPASSFILE) or its service file (PGSERVICEFILE).
#pragma once

#include <map>
#include <vector>

#include <QSqlDatabase>
#include <QString>

#include "device/error.h"
#include "station/records/line_record.h"

namespace korvex::station {

// libpq's connection parameters (host, port, dbname, user, service, ...).
struct LineConnection {
    std::map<QString, QString> params;
    // "host=/run/x dbname=line user=bench", for logs and messages.
    QString describe() const;
};

// A "postgresql://" (or "postgres://") URL or a libpq "key=value ..." string.
// Usage errors: text of neither kind, a password in it, a value with ';'
// (which Qt's driver cannot pass on). Adds a connect_timeout of 5 s and TCP
// keep-alives unless given.
Result<LineConnection> parseLineConnection(const QString &text);

class LineStore {
public:
    LineStore();
    ~LineStore();
    LineStore(const LineStore &) = delete;
    LineStore &operator=(const LineStore &) = delete;

    // Connects and migrates the schema. StoreUnreachable when the server
    // cannot be reached (or refuses the login), StoreFailed when a migration
    // fails. Every statement afterwards ends within statementTimeoutMs.
    [[nodiscard]] Error open(const LineConnection &connection, int statementTimeoutMs = 10000);
    void close();
    bool isOpen() const;

    // The records in one transaction; returns once the server has committed
    // it. A record whose uuid is there already is left as it is.
    [[nodiscard]] Error insert(const std::vector<LineRecord> &records);
    // Every record with this uuid (for checks).
    Result<std::vector<LineRecord>> find(const QString &uuid);
    Result<int> schemaVersion();

    // The connection, for the queries (station/records/record_queries.h).
    QSqlDatabase database() const;

private:
    Error fail(Error error);
    Error connect(const LineConnection &connection, int statementTimeoutMs);
    Error insertBatch(const std::vector<LineRecord> &records);

    QString connection_;
    QString describe_;
};

} // namespace korvex::station
