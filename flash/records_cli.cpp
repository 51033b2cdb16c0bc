/*
 * Answers the history and yield commands. runRecordsCommand parses the words into a
 * RecordsOptions, openAndQuery opens the line store or the local record store, and query runs one
 * lookup on that store's database and prints the rows as text or as one JSON array. Parsing
 * reports a problem as a QString, the later steps as an Error; both end on err and in the returned
 * verdict. Rows are printed only after the lookup has succeeded, so a failed one writes nothing to
 * out.
 */
#include "flash/records_cli.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "station/records/line_store.h"
#include "station/records/local_record_store.h"
#include "station/records/record_queries.h"
#include "service/core/exit_status.h"
#include "upgrade/log_text.h"

namespace korvex::flash {

using station::LineRecord;
using station::YieldBy;
using station::YieldRow;

namespace {

struct RecordsOptions {
    QString command;
    QString serial;
    QString release;
    QString since;
    YieldBy by = YieldBy::Release;
    // The word as typed, which also serves as the column title and JSON key in printYield. parse()
    // derives by from it at the end, for the default too.
    QString byName = QStringLiteral("release");
    QString store;
    // Filled by --local-store and --records alike; empty means the default path, unless --store is
    // given.
    QString records;
    bool json = false;
};

// The value of a "--name VALUE" option at i (advancing i); empty when missing
// (the next option is no value).
QString valueAt(const QStringList &args, qsizetype &i)
{
    // In "--serial --json" the next word is an option, so i stays put and --json is still read on
    // its own. A value with a single leading dash is accepted.
    if (i + 1 >= args.size() || args.at(i + 1).startsWith(QLatin1String("--")))
        return {};
    return args.at(++i);
}

// Returns empty on a match and the complaint otherwise, in which case by keeps its value.
QString parseBy(const QString &name, YieldBy &by)
{
    static const std::pair<const char *, YieldBy> names[] = {{"release", YieldBy::Release},
                                                             {"slot", YieldBy::Slot},
                                                             {"station", YieldBy::Station},
                                                             {"day", YieldBy::Day}};
    for (const auto &[n, b] : names) {
        if (name == QLatin1String(n)) {
            by = b;
            return {};
        }
    }
    return QStringLiteral("--by takes release, slot, station or day");
}

// The options, or why they are wrong.
QString parse(const QStringList &args, RecordsOptions &o)
{
    o.command = args.value(0);
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        const bool yield = o.command == QLatin1String("yield");
        // Maps the option to the field it fills. An option of the other command maps to nullptr,
        // so "history --since 2026-12-19" ends as an unknown option.
        QString *target = a == QLatin1String("--store")              ? &o.store
                          : a == QLatin1String("--local-store")      ? &o.records
                          : a == QLatin1String("--records")          ? &o.records
                          : a == QLatin1String("--serial") && !yield ? &o.serial
                          : a == QLatin1String("--release") && yield ? &o.release
                          : a == QLatin1String("--since") && yield   ? &o.since
                          : a == QLatin1String("--by") && yield      ? &o.byName
                                                                     : nullptr;
        // Takes no value and so has no target; it has to be tested before the null check below,
        // which would call it unknown.
        if (a == QLatin1String("--json")) {
            o.json = true;
        } else if (!target) {
            return QStringLiteral("unknown option %1").arg(escapeControlCharacters(a));
        } else if ((*target = valueAt(args, i)).isEmpty()) {
            // An explicitly empty value, as in --serial "", ends here as well.
            return QStringLiteral("%1 needs a value").arg(a);
        }
    }
    if (o.command == QLatin1String("history") && o.serial.isEmpty())
        return QStringLiteral("history needs --serial S");
    if (!o.store.isEmpty() && !o.records.isEmpty())
        return QStringLiteral("--store and --records name two stores");
    // The day must exist in the calendar: 2026-02-30 is refused. query() relies on this when it
    // converts the date again.
    if (!o.since.isEmpty() && !QDate::fromString(o.since, Qt::ISODate).isValid())
        return QStringLiteral("--since takes a day, 2026-12-19");
    return parseBy(o.byName, o.by);
}

// 97 of 120 gives "80.8%"; a whole of 0 gives "-" instead of a division by zero.
QString percent(int64_t part, int64_t whole)
{
    return whole > 0 ? QString::number(100.0 * double(part) / double(whole), 'f', 1) + u'%'
                     : QStringLiteral("-");
}

QString historyLine(const LineRecord &r)
{
    const QString when = QDateTime::fromMSecsSinceEpoch(r.startMs, Qt::UTC)
                             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
    // Grows to "result (code): message", leaving out the code or the message when it is empty.
    QString result = r.result;
    if (!r.code.isEmpty())
        result += QStringLiteral(" (%1)").arg(r.code);
    if (!r.message.isEmpty())
        result += QStringLiteral(": ") + r.message;
    const QString release = r.releaseVersion.isEmpty()
                                ? QStringLiteral("loose files")
                                : QStringLiteral("release ") + r.releaseVersion;
    // Escaped after the line is put together, so a control character in any stored field can
    // neither break the line nor reach the terminal.
    return escapeControlCharacters(
        QStringLiteral("%1  bench %2  slot %3  %4  key %5  operator %6  attempt %7  %8")
            .arg(when, r.station, r.slot.isEmpty() ? r.port : r.slot, release,
                 r.keyFingerprint.isEmpty() ? QStringLiteral("-") : r.keyFingerprint,
                 r.operatorName)
            .arg(r.attempt)
            .arg(result));
}

void print(FILE *out, const QString &line) { std::fprintf(out, "%s\n", qPrintable(line)); }

void printJson(FILE *out, const QJsonArray &a)
{
    std::fprintf(out, "%s\n", QJsonDocument(a).toJson(QJsonDocument::Compact).constData());
}

void printHistory(const std::vector<LineRecord> &records, bool json, FILE *out)
{
    // Text rows are printed as they come, while JSON rows are gathered and printed as one array.
    // Without records, text prints nothing and JSON prints [].
    QJsonArray a;
    for (const LineRecord &r : records)
        json ? a.append(station::recordToJson(r)) : print(out, historyLine(r));
    if (json)
        printJson(out, a);
}

void printYield(const std::vector<YieldRow> &rows, const RecordsOptions &o, FILE *out)
{
    QJsonArray a;
    // Widths match the rows below: -12 pads the key on the right, and 5, 10, 10 and 8 right-align
    // the numbers under titles of just those lengths.
    if (!o.json)
        print(out,
              QStringLiteral("%1  units  first pass  final pass  attempts").arg(o.byName, -12));
    for (const YieldRow &r : rows) {
        if (o.json) {
            // JSON carries the raw counts, not percentages, and leaves an empty key empty. Numbers
            // are stored as doubles, exact for whole numbers up to 2^53.
            a.append(QJsonObject{{o.byName, r.key},
                                 {QStringLiteral("units"), double(r.units)},
                                 {QStringLiteral("firstPass"), double(r.firstPass)},
                                 {QStringLiteral("finalPass"), double(r.finalPass)},
                                 {QStringLiteral("attempts"), double(r.attempts)}});
            continue;
        }
        const QString key = r.key.isEmpty() ? QStringLiteral("-") : escapeControlCharacters(r.key);
        print(out, QStringLiteral("%1  %2  %3  %4  %5")
                       .arg(key, -12)
                       .arg(r.units, 5)
                       .arg(percent(r.firstPass, r.units), 10)
                       .arg(percent(r.finalPass, r.units), 10)
                       .arg(r.attempts, 8));
    }
    if (o.json)
        printJson(out, a);
}

Error query(const QSqlDatabase &db, const RecordsOptions &o, FILE *out)
{
    if (o.command == QLatin1String("history")) {
        const Result<std::vector<LineRecord>> r = station::unitHistory(db, o.serial);
        if (!r.ok())
            return r.error;
        printHistory(r.value, o.json, out);
        return {};
    }
    // Only yield gets here: history has returned above, and runRecordsCommand lets no other
    // command through.
    station::RecordFilter filter;
    filter.release = o.release;
    // The day starts at midnight UTC, matching the UTC times history prints: 2026-12-19 becomes
    // 1797638400000. Without --since, fromMs keeps the filter's default.
    if (!o.since.isEmpty())
        filter.fromMs =
            QDate::fromString(o.since, Qt::ISODate).startOfDay(Qt::UTC).toMSecsSinceEpoch();
    const Result<std::vector<YieldRow>> r = station::yieldBy(db, o.by, filter);
    if (!r.ok())
        return r.error;
    printYield(r.value, o, out);
    return {};
}

// Opens the store the options name and runs the query; why not.
Error openAndQuery(const RecordsOptions &o, FILE *out)
{
    // parse() has refused --store together with a local path, so this choice drops nothing the
    // user gave.
    if (!o.store.isEmpty()) {
        const Result<station::LineConnection> c = station::parseLineConnection(o.store);
        if (!c.ok())
            return c.error;
        station::LineStore line;
        if (Error e = line.open(c.value); !e.ok())
            return e;
        // The store is a local object that lives until query() has returned, so its database stays
        // open while rows are read and printed.
        return query(line.database(), o, out);
    }
    const QString path = o.records.isEmpty() ? station::LocalRecordStore::defaultPath() : o.records;
    // A mistyped path ends here as FileMissing, with the path in the message, before the store is
    // asked to open it.
    if (!QFileInfo(path).isFile())
        return Error(ErrorCode::FileMissing, 0, QStringLiteral("no record store %1").arg(path));
    station::LocalRecordStore local;
    if (Error e = local.open(path); !e.ok())
        return e;
    return query(local.database(), o, out);
}

} // namespace

bool isRecordsCommand(const QString &word)
{
    return word == QLatin1String("history") || word == QLatin1String("yield");
}

RunVerdict runRecordsCommand(const QStringList &args, FILE *out, FILE *err)
{
    RecordsOptions o;
    // value(0) gives an empty word for an empty list where at(0) would fail, so a call without
    // arguments ends as a usage error.
    if (!isRecordsCommand(args.value(0))) {
        std::fprintf(err, "korvex-flash: history or yield expected\n");
        return refusedWith(ErrorCode::Usage);
    }
    if (const QString wrong = parse(args, o); !wrong.isEmpty()) {
        std::fprintf(err, "korvex-flash %s: %s\n", qPrintable(o.command), qPrintable(wrong));
        return refusedWith(ErrorCode::Usage);
    }
    const Error error = openAndQuery(o, out);
    if (!error.ok())
        std::fprintf(err, "korvex-flash %s: %s\n", qPrintable(o.command),
                     qPrintable(escapeControlCharacters(error.message())));
    // Success takes this path too: the error is then the ok one, and its code goes into the
    // verdict.
    return refusedWith(error.code());
}

} // namespace korvex::flash
