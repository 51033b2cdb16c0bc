/*
 * Keeps the bench's records in an SQLite file and remembers which of them have still to be sent.
 * open creates the folder, sets the journal, migrates the schema and has to succeed before the
 * other calls. commit stores a record as unsent; unsent hands out the oldest of those with their
 * seq, and markSent takes the same numbers back once they have been delivered. backlog counts what
 * is left, and both it and unsent go by the sent column.
 */
#include "station/records/local_record_store.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>

#include "station/records/record_sql.h"

namespace korvex::station {

using records::Dialect;
using records::sqlError;

namespace {

// How long SQLite waits for another connection's lock before a statement fails as busy: 5 s.
constexpr int kBusyTimeoutMs = 5000;

// Qt finds connections by name, so each store needs its own; the counter gives korvex-local-1,
// korvex-local-2.
QString newConnectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("korvex-local-%1").arg(++counter);
}

// A new file's name is on the disk once its folder is.
bool syncFolder(const QString &folder)
{
    const int dir = ::open(QFile::encodeName(folder).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    const bool synced = ::fsync(dir) == 0;
    ::close(dir);
    return synced;
}

// The WAL mode stays with the file, but synchronous and foreign_keys belong to the connection and
// are set at each open. With WAL, FULL syncs the log at each commit; under NORMAL a power cut
// could lose the last ones.
Error pragmas(QSqlDatabase &db)
{
    for (const char *p :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
        QSqlQuery q(db);
        if (!q.exec(QLatin1String(p)))
            return sqlError(ErrorCode::StoreFailed, q.lastError()).prefix(QLatin1String(p));
    }
    // SQLite reports no error when it cannot change the journal mode; it answers with the mode
    // still in force. So the mode is read back and has to be "wal".
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA journal_mode")) || !q.next()
        || q.value(0).toString() != QLatin1String("wal"))
        return Error(ErrorCode::StoreFailed, 0, QStringLiteral("the journal is not WAL"));
    return {};
}

} // namespace

LocalRecordStore::LocalRecordStore() : connection_(newConnectionName()) {}

LocalRecordStore::~LocalRecordStore() { close(); }

// GenericDataLocation adds no application name, so programs of one user share the file whatever
// they are called. On Linux it is ~/.local/share/korvex/records.sqlite unless XDG_DATA_HOME says
// otherwise.
QString LocalRecordStore::defaultPath()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(data).filePath(QStringLiteral("korvex/records.sqlite"));
}

// path_ is set before connect, which reads it. mkpath also succeeds when the folder is already
// there. On failure the store is closed again, after connect's own handle has ended.
Error LocalRecordStore::open(const QString &path)
{
    close();
    path_ = path;
    const QString folder = QFileInfo(path).absolutePath();
    Error e;
    if (!QDir().mkpath(folder))
        e = Error(ErrorCode::FileWriteError, 0,
                  QStringLiteral("failed to create the folder %1").arg(folder));
    else
        e = connect(folder);
    if (!e.ok()) {
        close();
        // A file SQLite cannot write into (read-only, a full disk) fails here.
        return e.prefix(QStringLiteral("failed to open the record store %1").arg(path));
    }
    return {};
}

Error LocalRecordStore::connect(const QString &folder)
{
    // Has to be asked before db.open, which creates a missing file.
    const bool existed = QFileInfo::exists(path_);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    db.setDatabaseName(path_);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    if (!db.open())
        return sqlError(ErrorCode::FileWriteError, db.lastError());
    if (Error e = pragmas(db); !e.ok())
        return e;
    if (Error e = records::migrate(db, Dialect::Sqlite); !e.ok())
        return e;
    // Just a new file needs this: its contents may be synced while the folder's entry for it is
    // not, and a power cut could then lose the file.
    if (!existed && !syncFolder(folder))
        return Error(ErrorCode::FileWriteError, errno, QStringLiteral("fsync"));
    return {};
}

// The handle has to end with the inner block, before removeDatabase takes the connection away.
void LocalRecordStore::close()
{
    if (!QSqlDatabase::contains(connection_))
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

bool LocalRecordStore::isOpen() const
{
    return QSqlDatabase::contains(connection_) && database().isOpen();
}

QSqlDatabase LocalRecordStore::database() const
{
    return QSqlDatabase::database(connection_, false);
}

Error LocalRecordStore::failure(const QString &what, ErrorCode code) const
{
    return Error(code, 0, what).prefix(QStringLiteral("the record store %1").arg(path_));
}

// A uuid that is already stored leaves its row as it is, sent flag and commit time included, and
// still counts as success.
Error LocalRecordStore::commit(const LineRecord &given)
{
    if (!isOpen())
        return failure(QStringLiteral("not open"), ErrorCode::FileWriteError);
    const LineRecord record = storable(given);
    QSqlDatabase db = database();
    QSqlQuery q(db);
    // chopped(1) takes the closing bracket off the placeholders to add one more: "(?, ?)" becomes
    // "(?, ?, ?)". Values are bound by position, so the commit time has to follow bindRecord.
    q.prepare(QStringLiteral("INSERT INTO unit_record (%1, committed_ms) VALUES %2 "
                             "ON CONFLICT (uuid) DO NOTHING")
                  .arg(records::recordColumns().join(QStringLiteral(", ")),
                       records::recordPlaceholders().chopped(1) + QStringLiteral(", ?)")));
    records::bindRecord(q, record);
    q.addBindValue(QDateTime::currentMSecsSinceEpoch());
    // One statement is one transaction: it is in the synced WAL once exec returns.
    if (!q.exec())
        return sqlError(ErrorCode::FileWriteError, q.lastError())
            .prefix(QStringLiteral("failed to commit the record %1 to %2").arg(record.uuid, path_));
    return {};
}

// Lowest seq first, up to limit rows. A row that cannot be read ends the call with an error naming
// its seq, and the rows read before it are not returned.
Result<std::vector<PendingRecord>> LocalRecordStore::unsent(int limit)
{
    if (!isOpen())
        return failure(QStringLiteral("not open"), ErrorCode::StoreFailed);
    QSqlQuery q(database());
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT %1, seq FROM unit_record WHERE sent = 0 ORDER BY seq LIMIT ?")
                  .arg(records::recordColumns().join(QStringLiteral(", "))));
    q.addBindValue(limit);
    if (!q.exec())
        return sqlError(ErrorCode::StoreFailed, q.lastError()).prefix(path_);
    std::vector<PendingRecord> out;
    // Columns count from 0, so the number of record columns is the index of the seq selected after
    // them: with 3 columns at 0 to 2, seq is at 3.
    const int seqColumn = int(records::recordColumns().size());
    while (q.next()) {
        Result<LineRecord> r = records::recordFromRow(q);
        if (!r.ok())
            return r.error.prefix(
                QStringLiteral("%1, record %2").arg(path_).arg(q.value(seqColumn).toLongLong()));
        out.push_back({q.value(seqColumn).toLongLong(), std::move(r.value)});
    }
    return out;
}

// A marked row no longer comes out of unsent, so this belongs after the line store's insert has
// succeeded. A row left unmarked is handed out again, and that insert skips a uuid it already has.
// The updates share one transaction: if one fails, none of them stays. A seq without a row changes
// nothing and is no error.
Error LocalRecordStore::markSent(const std::vector<int64_t> &seqs)
{
    if (!isOpen())
        return failure(QStringLiteral("not open"), ErrorCode::FileWriteError);
    QSqlDatabase db = database();
    if (!db.transaction())
        return sqlError(ErrorCode::FileWriteError, db.lastError()).prefix(path_);
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE unit_record SET sent = 1 WHERE seq = ?"));
    for (const int64_t seq : seqs) {
        q.addBindValue(qint64(seq));
        if (!q.exec()) {
            // The error is taken before rollback runs, so it tells why the update failed.
            Error e = sqlError(ErrorCode::FileWriteError, q.lastError());
            db.rollback();
            return e.prefix(path_);
        }
    }
    if (!db.commit())
        return sqlError(ErrorCode::FileWriteError, db.lastError()).prefix(path_);
    return {};
}

// Gives the count and the earliest commit time, in ms since the epoch. MIN over no rows is NULL,
// which COALESCE turns into 0, so an empty backlog reads as 0 and 0.
Result<Backlog> LocalRecordStore::backlog()
{
    if (!isOpen())
        return failure(QStringLiteral("not open"), ErrorCode::StoreFailed);
    QSqlQuery q(database());
    if (!q.exec(QStringLiteral("SELECT COUNT(*), COALESCE(MIN(committed_ms), 0) FROM unit_record "
                               "WHERE sent = 0"))
        || !q.next())
        return sqlError(ErrorCode::StoreFailed, q.lastError()).prefix(path_);
    return Backlog{q.value(0).toLongLong(), q.value(1).toLongLong()};
}

// Looks at sent and unsent rows alike; an unknown uuid gives an empty list.
Result<std::vector<LineRecord>> LocalRecordStore::find(const QString &uuid)
{
    if (!isOpen())
        return failure(QStringLiteral("not open"), ErrorCode::StoreFailed);
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT %1 FROM unit_record WHERE uuid = ?")
                  .arg(records::recordColumns().join(QStringLiteral(", "))));
    q.addBindValue(uuid);
    if (!q.exec())
        return sqlError(ErrorCode::StoreFailed, q.lastError()).prefix(path_);
    std::vector<LineRecord> out;
    while (q.next()) {
        Result<LineRecord> r = records::recordFromRow(q);
        if (!r.ok())
            return r.error.prefix(path_);
        out.push_back(std::move(r.value));
    }
    return out;
}

} // namespace korvex::station
