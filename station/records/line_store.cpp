/*
 * Turns connection text into libpq parameters and keeps one PostgreSQL connection through which
 * batches of records are inserted and read back. parseLineConnection accepts a URL or key=value
 * text, applies the same checks to both and fills in timeouts. LineStore registers its connection
 * with Qt under a name of its own; open connects, sets the session and migrates the schema, and
 * has to succeed before insert, find or schemaVersion. A failed open or insert closes the
 * connection, so the caller has to open again before the next batch.
 */
#include "station/records/line_store.h"

#include <atomic>

#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include "station/records/record_sql.h"

namespace korvex::station {

using records::sqlError;

namespace {

// Qt keeps connections in a table by name, and adding a name twice replaces the first. The counter
// gives each store its own: korvex-line-1, korvex-line-2. It is atomic so that stores may be made
// in several threads.
QString newConnectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("korvex-line-%1").arg(++counter);
}

Error usage(const QString &what)
{
    return Error(ErrorCode::Usage, 0, what).prefix(QStringLiteral("the line store"));
}

Result<LineConnection> fromUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return usage(QStringLiteral("not a valid URL"));
    if (!url.password().isEmpty())
        return usage(QStringLiteral("a password in the URL (use the password file)"));
    LineConnection c;
    if (!url.host().isEmpty())
        c.params[QStringLiteral("host")] = url.host();
    if (url.port() > 0)
        c.params[QStringLiteral("port")] = QString::number(url.port());
    if (!url.userName().isEmpty())
        c.params[QStringLiteral("user")] = url.userName();
    // The path begins with the slash that separates it from the host: "/line" becomes "line", and
    // a bare "/" names no database.
    const QString db = url.path(QUrl::FullyDecoded).mid(1);
    if (!db.isEmpty())
        c.params[QStringLiteral("dbname")] = db;
    // Query items come last and replace what the URL's parts gave, so ?host=/run/pg wins over the
    // host before it. A password given this way is refused later, in parseLineConnection.
    for (const auto &[key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
        c.params[key] = value;
    return c;
}

// key = value pairs; a value may be single-quoted, with \' and \\ inside.
Result<LineConnection> fromKeywords(const QString &text)
{
    LineConnection c;
    qsizetype i = 0;
    const auto skipSpace = [&] {
        while (i < text.size() && text.at(i).isSpace())
            ++i;
    };
    while (skipSpace(), i < text.size()) {
        const qsizetype eq = text.indexOf(QLatin1Char('='), i);
        if (eq < 0)
            return usage(QStringLiteral("a parameter without '='"));
        // The key runs up to the next '=', and trimming allows "host = db".
        const QString key = text.mid(i, eq - i).trimmed();
        i = eq + 1;
        // Blanks after '=' are skipped before the value is read, so "host= port=5" sets host to
        // "port=5". An empty value has to be written as ''.
        skipSpace();
        QString value;
        if (i < text.size() && text.at(i) == QLatin1Char('\'')) {
            for (++i; i < text.size() && text.at(i) != QLatin1Char('\''); ++i) {
                // A backslash makes the next character plain, so \' does not end the value:
                // 'it\'s' reads as it's.
                if (text.at(i) == QLatin1Char('\\') && i + 1 < text.size())
                    ++i;
                value.append(text.at(i));
            }
            // At the closing quote i is inside the text and moves past it; at the end of the text
            // the quote never came.
            if (i++ >= text.size())
                return usage(QStringLiteral("a quoted value without its end"));
        } else {
            while (i < text.size() && !text.at(i).isSpace())
                value.append(text.at(i++));
        }
        if (key.isEmpty())
            return usage(QStringLiteral("a parameter without a name"));
        c.params[key] = value;
    }
    return c;
}

// Backslashes are doubled first; the other way round, those put before the quotes would be doubled
// too. The value a'b\c becomes 'a\'b\\c', and an empty one becomes '', which libpq needs to see as
// a value.
QString quoted(const QString &value)
{
    QString v = value;
    v.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + v + QLatin1Char('\'');
}

QString connectOptions(const LineConnection &c)
{
    QStringList out;
    for (const auto &[key, value] : c.params)
        out << key + QLatin1Char('=') + quoted(value);
    return out.join(QLatin1Char(' '));
}

} // namespace

// Names the parameters that may be shown instead of those to hide, so an unfamiliar one from the
// connection text stays out of logs and messages.
QString LineConnection::describe() const
{
    QStringList out;
    for (const auto &[key, value] : params) {
        if (key == QLatin1String("host") || key == QLatin1String("port")
            || key == QLatin1String("dbname") || key == QLatin1String("user")
            || key == QLatin1String("service"))
            out << key + QLatin1Char('=') + value;
    }
    return out.join(QLatin1Char(' '));
}

Result<LineConnection> parseLineConnection(const QString &text)
{
    const QString t = text.trimmed();
    const bool isUrl = t.startsWith(QLatin1String("postgresql://"))
                       || t.startsWith(QLatin1String("postgres://"));
    if (!isUrl && !t.contains(QLatin1Char('=')))
        return usage(QStringLiteral("neither a postgresql:// URL nor key=value parameters"));
    Result<LineConnection> c = isUrl ? fromUrl(t) : fromKeywords(t);
    if (!c.ok())
        return c;
    // Runs on the parsed parameters, so it covers a URL's query as well as key=value text. Qt
    // separates connect options by ';', so a value holding one would not arrive whole.
    for (const auto &[key, value] : c.value.params) {
        if (key == QLatin1String("password"))
            return usage(QStringLiteral("a password in the parameters (use the password file)"));
        if (value.contains(QLatin1Char(';')))
            return usage(QStringLiteral("';' in the value of %1").arg(key));
    }
    auto &p = c.value.params;
    // try_emplace adds a parameter just where the text gave none. connect_timeout and the
    // keepalives times are in seconds, tcp_user_timeout in milliseconds: 20000 is 20 s.
    p.try_emplace(QStringLiteral("connect_timeout"), QStringLiteral("5"));
    p.try_emplace(QStringLiteral("keepalives_idle"), QStringLiteral("10"));
    p.try_emplace(QStringLiteral("keepalives_interval"), QStringLiteral("5"));
    p.try_emplace(QStringLiteral("keepalives_count"), QStringLiteral("3"));
    p.try_emplace(QStringLiteral("tcp_user_timeout"), QStringLiteral("20000"));
    p.try_emplace(QStringLiteral("application_name"), QStringLiteral("korvex"));
    return c;
}

LineStore::LineStore() : connection_(newConnectionName()) {}

LineStore::~LineStore() { close(); }

// Closing first makes isOpen false. describe_ outlives the close, so the message still names the
// store.
Error LineStore::fail(Error error)
{
    close();
    return error.prefix(QStringLiteral("the line store %1").arg(describe_));
}

// Closes an earlier connection because the name is used again. describe_ is set before connect so
// that fail can name the store.
Error LineStore::open(const LineConnection &connection, int statementTimeoutMs)
{
    close();
    describe_ = connection.describe();
    if (Error e = connect(connection, statementTimeoutMs); !e.ok())
        return fail(e);
    return {};
}

// Apart from open so that db and the query are gone when fail closes the connection; Qt wants no
// handle left when a connection is removed.
Error LineStore::connect(const LineConnection &connection, int statementTimeoutMs)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection_);
    if (!db.isValid())
        return Error(ErrorCode::StoreFailed, 0, QStringLiteral("no QPSQL driver"));
    db.setConnectOptions(connectOptions(connection));
    if (!db.open())
        return sqlError(ErrorCode::StoreUnreachable, db.lastError());
    {
        QSqlQuery q(db);
        // The time limit, in milliseconds, is set before migrate runs and so holds for the
        // migration's statements too.
        if (!q.exec(QStringLiteral("SET statement_timeout = %1").arg(statementTimeoutMs))
            || !q.exec(QStringLiteral("SET client_min_messages = warning")))
            return sqlError(ErrorCode::StoreUnreachable, q.lastError());
    }
    return records::migrate(db, records::Dialect::Postgres);
}

// The inner block ends the handle's life before removeDatabase, which warns and leaves queries
// unusable while a handle is still held. Without a registered connection it does nothing.
void LineStore::close()
{
    if (!QSqlDatabase::contains(connection_))
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

bool LineStore::isOpen() const
{
    return QSqlDatabase::contains(connection_) && database().isOpen();
}

// The false keeps Qt from opening a closed connection again as a side effect of asking for it.
QSqlDatabase LineStore::database() const { return QSqlDatabase::database(connection_, false); }

Error LineStore::insert(const std::vector<LineRecord> &given)
{
    if (!isOpen())
        return Error(ErrorCode::StoreUnreachable, 0, QStringLiteral("not connected"));
    if (Error e = insertBatch(given); !e.ok())
        return fail(e);
    return {};
}

// Apart from insert for the same reason as connect: its handle and query end before fail closes
// the connection.
Error LineStore::insertBatch(const std::vector<LineRecord> &given)
{
    std::vector<LineRecord> records;
    records.reserve(given.size());
    // jsonb refuses U+0000, and with one statement for the batch a single such text would fail all
    // its records.
    for (const LineRecord &r : given)
        records.push_back(storable(r));
    const QString columns = records::recordColumns().join(QStringLiteral(", "));
    QSqlDatabase db = database();
    // WITH ORDINALITY numbers the array's entries, and ORDER BY b.n inserts them in that order.
    // jsonb_populate_record matches keys to columns by name, so the JSON keys have to be the
    // column names. ON CONFLICT also covers a uuid that stands twice in one batch.
    QSqlQuery q(db);
    // The whole batch is one JSON value, unpacked by the server in its order:
    // one statement and one round trip however many records it holds.
    q.prepare(QStringLiteral("INSERT INTO unit_record (%1) SELECT %1 FROM "
                             "jsonb_array_elements(CAST(? AS jsonb)) WITH ORDINALITY AS b(doc, n), "
                             "jsonb_populate_record(NULL::unit_record, b.doc) ORDER BY b.n "
                             "ON CONFLICT (uuid) DO NOTHING")
                  .arg(columns));
    q.addBindValue(QString::fromUtf8(records::recordsJson(records)));
    // One statement is one transaction: committed once exec returns.
    if (!q.exec())
        return sqlError(ErrorCode::StoreFailed, q.lastError());
    return {};
}

// An unknown uuid gives an empty list, not an error. Unlike insert, a failure here leaves the
// connection open. One row that cannot be read fails the whole call.
Result<std::vector<LineRecord>> LineStore::find(const QString &uuid)
{
    if (!isOpen())
        return Error(ErrorCode::StoreUnreachable, 0, QStringLiteral("not connected"));
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT %1 FROM unit_record WHERE uuid = ?")
                  .arg(records::recordColumns().join(QStringLiteral(", "))));
    q.addBindValue(uuid);
    if (!q.exec())
        return sqlError(ErrorCode::StoreFailed, q.lastError());
    std::vector<LineRecord> out;
    while (q.next()) {
        Result<LineRecord> r = records::recordFromRow(q);
        if (!r.ok())
            return r.error;
        out.push_back(std::move(r.value));
    }
    return out;
}

Result<int> LineStore::schemaVersion()
{
    if (!isOpen())
        return Error(ErrorCode::StoreUnreachable, 0, QStringLiteral("not connected"));
    QSqlDatabase db = database();
    return records::schemaVersion(db);
}

} // namespace korvex::station
