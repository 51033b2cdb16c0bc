/*
 * Turns the events of a flashing run into text on err_ and, with --json, into objects on out_. A
 * typical call words its event for a person through human() and builds an object for json(), which
 * stamps it and hands it to toStdout(). The live bars share the terminal with the text, so
 * printing a line there erases them first and draws them again afterwards; drawnLengths_ holds
 * what there is to erase. A device gets its place among the bars from start() and its numbers from
 * progress(), and loses both when its result is told. setRelease() has to come before
 * filesPlanned(), and both before the results, because the result records repeat what those two
 * stored.
 */
#include "flash/reporter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include "service/core/exit_status.h"
#include "service/core/unit_words.h"
#include "upgrade/log_text.h"

namespace korvex::flash {

namespace {

constexpr int kRedrawIntervalMs = 100; // at most 10 redraws a second
constexpr int kMaxBarCells = 24;
constexpr int kMinBarCells = 5;
constexpr int kPercent = 100;

// Four upper-case hex digits, padded on the left so that ids line up in the list: 0x1a gives
// "001A".
QString productIdText(uint16_t pid)
{
    return QString::number(pid, 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

// The fields shared by the "device" events of listDevice() and deviceChosen(). The list adds
// "usable" and "access" to them; the chosen device is told without those two.
QJsonObject deviceObject(const char *event, const HidDeviceInfo &info)
{
    QJsonObject o;
    o[QStringLiteral("event")] = QString::fromLatin1(event);
    o[QStringLiteral("device")] = deviceKey(info);
    o[QStringLiteral("path")] = info.path;
    o[QStringLiteral("productId")] = productIdText(info.attributes.ProductID);
    o[QStringLiteral("product")] = info.productName;
    o[QStringLiteral("serial")] = info.serialNumber;
    o[QStringLiteral("port")] = info.usbPort;
    o[QStringLiteral("hidInstance")] = info.hidInstance;
    return o;
}

} // namespace

QString formatRate(double bytesPerSecond)
{
    // Written as !(x > 0) rather than x <= 0 so that NaN is caught too, since any comparison with
    // NaN is false. Zero is the usual case: the callers pass it until some time has passed since
    // the first byte.
    if (!(bytesPerSecond > 0) || !std::isfinite(bytesPerSecond))
        return QStringLiteral("-- KiB/s");
    // The unit changes at 1048576 bytes per second: that value gives "1.0 MiB/s", while 1536 gives
    // "1.5 KiB/s".
    if (bytesPerSecond >= 1024.0 * 1024.0)
        return QStringLiteral("%1 MiB/s").arg(bytesPerSecond / (1024.0 * 1024.0), 0, 'f', 1);
    return QStringLiteral("%1 KiB/s").arg(bytesPerSecond / 1024.0, 0, 'f', 1);
}

QString formatEta(double seconds)
{
    // barLine() passes -1 while there is no rate, which lands here. The upper limit of 99 hours
    // keeps the text short and also keeps the value well inside what llround() can return.
    if (!(seconds >= 0) || !std::isfinite(seconds) || seconds > 99 * 3600)
        return QStringLiteral("--:--");
    // Rounding comes before the split into fields, so a carry reaches the minutes: 59.6 becomes 60
    // and reads "1:00", not "0:60". Likewise 3725 reads "1:02:05" and 125 reads "2:05".
    const qint64 s = qint64(std::llround(seconds));
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

int terminalColumns(int fd)
{
    winsize ws{};
    // A terminal may answer the request and still report a width of zero when its size was never
    // set. That counts as unknown, so the caller falls back to its default.
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
        return 0;
    return int(ws.ws_col);
}

QString isoTimeNow() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }

ProgressStyle progressStyle(const Options &o, bool stderrIsTerminal)
{
    // --quiet is tested first and therefore wins over an explicit --progress choice.
    if (o.quiet)
        return ProgressStyle::None;
    switch (o.progress) {
    case ProgressMode::None:
        return ProgressStyle::None;
    case ProgressMode::Bar:
        return ProgressStyle::Bars;
    case ProgressMode::Plain:
        return ProgressStyle::Plain;
    case ProgressMode::Auto:
        // Auto is the one mode that leaves the switch; what stderr is connected to then decides.
        break;
    }
    return stderrIsTerminal ? ProgressStyle::Bars : ProgressStyle::Plain;
}

Reporter::Reporter(const Options &options, FILE *out, FILE *err, ProgressStyle style)
    : options_(options), out_(out), err_(err), bars_(style == ProgressStyle::Bars),
      plain_(style == ProgressStyle::Plain)
{
    // The width is asked anew on each call instead of being stored, so a resize shows at the next
    // redraw. The lambda holds this, and setColumnsSource() may replace it.
    columns_ = [this] {
        const int c = terminalColumns(fileno(err_));
        return c > 0 ? c : kDefaultTerminalColumns;
    };
    // The steady clock does not jump when the system time is changed, so the interval between
    // plain lines stays right. Its values mean something only as differences.
    nowMs_ = [] {
        return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
    };
    timer_.setInterval(kRedrawIntervalMs);
    // No context object is needed for the captured this: timer_ is a member, so the connection
    // ends together with the reporter. The ticks need a running event loop; without one the bars
    // are drawn only around printed lines.
    QObject::connect(&timer_, &QTimer::timeout, [this] { redraw(); });
    if (bars_)
        timer_.start();
}

Reporter::~Reporter()
{
    // Bars are a passing display. They are removed so that the shell prompt or later output starts
    // where the bars stood.
    if (bars_)
        eraseBars();
    std::fflush(err_);
    if (outErrno_ == 0 && std::fflush(out_) != 0)
        outErrno_ = errno;
}

// Prints one line above the bars. They are erased first, because the cursor rests on the row below
// them, and drawn again after the line. isError means "show even with --quiet", and some callers
// set it for lines that are not errors.
void Reporter::human(const QString &line, bool isError)
{
    if (options_.quiet && !isError)
        return;
    eraseBars();
    // Escaping turns a line break inside the text into visible characters, so one call gives one
    // line. It also keeps device names and file texts from sending control sequences to the
    // terminal.
    std::fputs(escapeControlCharacters(line).toLocal8Bit().constData(), err_);
    std::fputc('\n', err_);
    drawBars();
    std::fflush(err_);
}

// Every stdout line goes through here: a failed write is remembered (the
// exit code tells it) and nothing more is written after it.
void Reporter::toStdout(const QByteArray &line)
{
    if (outErrno_ != 0)
        return;
    // errno is cleared because a short write need not set it; a stale value from an earlier call
    // would otherwise be recorded as the cause. If it is still zero after a failure, EIO stands
    // in, so outErrno_ is nonzero after any failed write.
    errno = 0;
    // The flush after each line lets a program at the other end of a pipe see events as they
    // happen, and makes a closed pipe show up at this line instead of much later.
    const bool ok = std::fwrite(line.constData(), 1, size_t(line.size()), out_)
                        == size_t(line.size())
                    && std::fputc('\n', out_) != EOF && std::fflush(out_) == 0;
    if (!ok)
        outErrno_ = errno != 0 ? errno : EIO;
}

// Takes the object by value because it adds two fields of its own. Without --json it does nothing,
// so callers build and pass their event without asking. --quiet has no influence here.
void Reporter::json(QJsonObject o)
{
    if (!options_.json)
        return;
    o[QStringLiteral("schema")] = kJsonSchemaVersion;
    o[QStringLiteral("time")] = isoTimeNow();
    // The compact form contains no line breaks, those inside strings being written as \n, which
    // keeps one object to one line.
    toStdout(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

void Reporter::filesPlanned(const std::vector<std::pair<QString, QString>> &partPath,
                            const std::vector<std::pair<qint64, QByteArray>> &sizeSha)
{
    // The values go into the text through single arg() calls with several arguments, which replace
    // all places in one pass. A "%1" inside a trusted comment therefore stays as it is.
    if (!release_.version.isEmpty())
        human(QStringLiteral("release %1 (%2, SHA-256 %3), %4")
                  .arg(release_.version, release_.file, release_.sha256,
                       release_.keyId.isEmpty()
                           ? QStringLiteral("unsigned")
                           : QStringLiteral("signed by key %1 (fingerprint %2); trusted "
                                            "comment: %3")
                                 .arg(release_.keyId, release_.keyFingerprint,
                                      release_.trustedComment)),
              false);
    const bool sendsParts = options_.command == Command::Download
                            || options_.command == Command::WriteMain
                            || options_.command == Command::WriteFlash
                            || options_.command == Command::WriteFpga;
    // A new plan replaces the parts of an earlier one. For a command that sends nothing the list
    // stays empty, and the result records then have no "parts" field.
    sentParts_.clear();
    QJsonArray files;
    // The two lists are matched by index, entry i of one describing the same file as entry i of
    // the other; the loop ends with the shorter list.
    for (size_t i = 0; i < partPath.size() && i < sizeSha.size(); ++i) {
        const auto &[part, path] = partPath[i];
        const auto &[size, sha] = sizeSha[i];
        if (sendsParts)
            sentParts_ << part;
        human(QStringLiteral("%1: %2 (%3 bytes, SHA-256 %4)")
                  .arg(part, path)
                  .arg(size)
                  .arg(QString::fromLatin1(sha)),
              false);
        QJsonObject f;
        f[QStringLiteral("part")] = part;
        f[QStringLiteral("path")] = path;
        // JSON numbers are held as double here, which is exact for whole numbers up to 2^53, far
        // above a file's size.
        f[QStringLiteral("size")] = double(size);
        f[QStringLiteral("sha256")] = QString::fromLatin1(sha);
        files.append(f);
    }
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("files");
    o[QStringLiteral("files")] = files;
    addRelease(o);
    json(o);
}

void Reporter::dryRun(const QString &device, const QString &what)
{
    human(QStringLiteral("dry run: %1 would get %2").arg(device, what), false);
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("dry-run");
    o[QStringLiteral("device")] = device;
    o[QStringLiteral("would")] = what;
    json(o);
}

// The list is the command's output, so it goes to stdout and is not silenced by --quiet. With
// --json the object takes the place of the text line, since stdout then carries objects only.
void Reporter::listDevice(const HidDeviceInfo &info, bool usable)
{
    if (options_.json) {
        QJsonObject o = deviceObject("device", info);
        o[QStringLiteral("usable")] = usable;
        o[QStringLiteral("access")] = info.hasReadWriteAccess;
        json(o);
        return;
    }
    // The three words are padded to nine characters so that the columns after them line up. An
    // unusable device is called that even if it also lacks access.
    const QString state = !usable                   ? QStringLiteral("unusable ")
                          : info.hasReadWriteAccess ? QStringLiteral("usable   ")
                                                    : QStringLiteral("no-access");
    // Empty values become "-", so a line keeps its six columns and a missing serial number cannot
    // be mistaken for the product name.
    const QString line = QStringLiteral("%1  %2  %3  %4  %5  %6")
                             .arg(info.path, productIdText(info.attributes.ProductID), state,
                                  info.usbPort.isEmpty() ? QStringLiteral("-") : info.usbPort,
                                  info.serialNumber.isEmpty() ? QStringLiteral("-")
                                                              : info.serialNumber,
                                  info.productName.isEmpty() ? QStringLiteral("-")
                                                             : info.productName);
    toStdout(escapeControlCharacters(line).toLocal8Bit());
}

void Reporter::deviceChosen(const HidDeviceInfo &info) { json(deviceObject("device", info)); }

void Reporter::arrival(const HidDeviceInfo &info)
{
    human(unitDisplayName(info) + QStringLiteral(" present."), false);
}

void Reporter::removal(const HidDeviceInfo &info)
{
    human(unitDisplayName(info) + QStringLiteral(" miss."), false);
}

void Reporter::start(const QString &device, Command command)
{
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("start");
    o[QStringLiteral("device")] = device;
    o[QStringLiteral("command")] = commandName(command);
    json(o);
    // A device already in the list keeps its place; a second entry would draw its bar twice. After
    // a result has removed it, a new start puts it at the end.
    if (std::find(order_.begin(), order_.end(), device) == order_.end())
        order_.push_back(device);
}

void Reporter::reply(const QString &device, const QString &line)
{
    // The replies of status and i2c are the command's output: stdout.
    if (options_.command != Command::Status && options_.command != Command::I2c) {
        log(device, line);
        return;
    }
    // The device prefix belongs to the text alone. The event carries the bare line, as it has a
    // "device" field of its own.
    const QString shown = prefixed_ ? QStringLiteral("[%1] %2").arg(device, line) : line;
    // With --json the plain text is left out, because a reader that parses stdout line by line
    // would stumble over it.
    if (!options_.json)
        toStdout(escapeControlCharacters(shown).toLocal8Bit());
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("reply");
    o[QStringLiteral("device")] = device;
    o[QStringLiteral("line")] = line;
    json(o);
}

void Reporter::log(const QString &device, const QString &line, bool isError)
{
    const QString shown = prefixed_ ? QStringLiteral("[%1] %2").arg(device, line) : line;
    human(shown, isError);
    // The procedure's own lines are log lines; the run's error, with its
    // code, is the result.
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("log");
    o[QStringLiteral("device")] = device;
    o[QStringLiteral("line")] = line;
    if (isError)
        o[QStringLiteral("level")] = QStringLiteral("error");
    json(o);
}

// Stores the newest numbers and marks the bars as changed; drawing them is left to redraw(), so
// frequent calls do not flood the terminal. Plain lines and JSON events are sent from here
// directly, each thinned out by its own last percentage.
void Reporter::progress(const QString &device, const QString &part, qint64 bytes, qint64 total)
{
    Bar &b = barOf_[device];
    // Another part, or a count that went down, means the transfer began afresh. The bar is reset
    // as a whole, so that the rate does not mix two transfers and the percentages already told do
    // not hold back new ones.
    if (b.part != part || bytes < b.bytes) {
        b = Bar();
        b.part = part;
    }
    // Time runs from the first call with bytes, and those bytes are set aside, so the rate covers
    // only what came while the clock ran. With 4096 bytes at the start and 69632 two seconds
    // later, it is 65536 / 2 = 32768 bytes per second, shown as "32.0 KiB/s".
    if (!b.since.isValid() && bytes > 0) {
        b.since.start();
        b.firstBytes = bytes;
    }
    b.bytes = bytes;
    b.total = total;
    dirty_ = true;
    if (plain_)
        plainProgress(device, b);
    const int percent = total > 0 ? int(std::min<qint64>(bytes * kPercent / total, kPercent)) : 0;
    // An event goes out only when the whole percentage rises, so one transfer gives at most 101 of
    // them, however small its chunks. jsonPercent starts at -1, which lets 0 % through as the
    // first.
    if (total > 0 && percent > b.jsonPercent) {
        b.jsonPercent = percent;
        QJsonObject o;
        o[QStringLiteral("event")] = QStringLiteral("progress");
        o[QStringLiteral("device")] = device;
        o[QStringLiteral("part")] = part;
        o[QStringLiteral("bytes")] = double(bytes);
        o[QStringLiteral("total")] = double(total);
        o[QStringLiteral("percent")] = percent;
        json(o);
    }
}

// Without a terminal: a line when another 10 % is done or 5 s have passed.
void Reporter::plainProgress(const QString &device, Bar &b)
{
    if (b.total <= 0)
        return;
    const int percent = int(std::min<qint64>(b.bytes * kPercent / b.total, kPercent));
    const qint64 now = nowMs_();
    const bool first = b.plainPercent < 0;
    // Steps count from the last line printed, not from round tens: after 37 % the next one is due
    // at 47 %. The second condition makes sure of the end, as 95 % is followed by 100 % although
    // that is only 5 more.
    const bool step = percent >= b.plainPercent + kPlainProgressPercentStep
                      || (percent == kPercent && b.plainPercent < kPercent);
    // The time rule also wants a higher percentage, so a stalled transfer does not repeat the same
    // line every five seconds.
    const bool late = !first && now - b.plainAtMs >= kPlainProgressIntervalMs
                      && percent > b.plainPercent;
    if (!first && !step && !late)
        return;
    b.plainPercent = percent;
    b.plainAtMs = now;
    // The rate uses the bar's own timer, not nowMs_; a clock given to setClock() changes when
    // lines appear but not the speed they show.
    const double seconds = b.since.isValid() ? double(b.since.elapsed()) / 1000.0 : 0.0;
    const double rate = seconds > 0 ? double(b.bytes - b.firstBytes) / seconds : 0.0;
    human(QStringLiteral("%1 %2: %3% (%4/%5 B, %6)")
              .arg(device, b.part)
              .arg(percent)
              .arg(b.bytes)
              .arg(b.total)
              .arg(formatRate(rate)),
          false);
}

// Told to programs only. A person sees the end of a part from the progress display.
void Reporter::partDone(const QString &device, const QString &part)
{
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("part");
    o[QStringLiteral("device")] = device;
    o[QStringLiteral("part")] = part;
    o[QStringLiteral("status")] = QStringLiteral("done");
    json(o);
}

void Reporter::verified(const QString &device, qint64 bytes)
{
    human(QStringLiteral("%1: part2 verified %2 bytes").arg(device).arg(bytes), false);
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("verify");
    o[QStringLiteral("device")] = device;
    o[QStringLiteral("part")] = QStringLiteral("part2");
    o[QStringLiteral("result")] = QStringLiteral("verified");
    o[QStringLiteral("bytes")] = double(bytes);
    json(o);
}

void Reporter::mismatch(const QString &device, qint64 offset, uint8_t expected, uint8_t actual)
{
    // The run's result line tells a person the offset and both bytes; this
    // event gives them to a program.
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("verify");
    o[QStringLiteral("device")] = device;
    o[QStringLiteral("part")] = QStringLiteral("part2");
    o[QStringLiteral("result")] = QStringLiteral("mismatch");
    o[QStringLiteral("offset")] = double(offset);
    o[QStringLiteral("expected")] = int(expected);
    o[QStringLiteral("actual")] = int(actual);
    json(o);
}

void Reporter::noReadBack(const QString &device, const QString &part)
{
    human(QStringLiteral("%1: %2 cannot be verified: the device offers no read-back of it")
              .arg(device, part),
          false);
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("verify");
    o[QStringLiteral("device")] = device;
    o[QStringLiteral("part")] = part;
    o[QStringLiteral("result")] = QStringLiteral("unavailable");
    json(o);
}

namespace {

// The place of a failure as fields: only those the error has.
void addPlace(QJsonObject &o, const Error &e)
{
    const ErrorPlace &p = e.place;
    if (p.command >= 0)
        o[QStringLiteral("command")] = p.command;
    if (!p.part.isEmpty())
        o[QStringLiteral("part")] = p.part;
    if (p.chunk > 0)
        o[QStringLiteral("chunk")] = p.chunk;
    if (p.chunks > 0)
        o[QStringLiteral("chunks")] = p.chunks;
    if (p.offset >= 0)
        o[QStringLiteral("offset")] = double(p.offset);
    if (const QString message = e.message(); !message.isEmpty())
        o[QStringLiteral("message")] = message;
}

} // namespace

// Does more than build the record: it also ends the device's bar and prints the result line. Both
// result() overloads call it, once per result; a second call for the same result would print the
// line again.
QJsonObject Reporter::resultObject(const ToldResult &t)
{
    const station::UnitResult &r = t.result;
    const int exitCode = exitStatusOf(r);
    const bool ok = exitCode == kExitOk;
    // The bar goes before human() is called, because human() draws the remaining bars again and
    // would otherwise bring back the finished one.
    barOf_.erase(t.device);
    order_.erase(std::remove(order_.begin(), order_.end(), t.device), order_.end());
    // With --quiet the line below may not be printed, and then nothing is redrawn there. The mark
    // leaves that to the next redraw().
    dirty_ = true;
    const QString name = resultName(r);
    QString text = QStringLiteral("%1: %2").arg(t.device, name);
    // A reason that only repeats the result's name is dropped, so that the same words do not
    // appear twice in the line.
    if (!ok && !t.reason.isEmpty() && t.reason != name)
        text += QStringLiteral(": ") + t.reason;
    // A download that sends one part says so on its result, whatever -q says.
    const bool onePart = options_.command == Command::Download && sentParts_.size() == 1;
    if (onePart)
        text += QStringLiteral(" (%1 only)").arg(sentParts_.first());
    // A one-part download is passed as an error only to get past --quiet: someone who reads just
    // this line must learn that the other part was not sent.
    human(text, !ok || onePart);
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("result");
    o[QStringLiteral("device")] = t.device;
    o[QStringLiteral("result")] = name;
    if (!ok) {
        o[QStringLiteral("code")] = errorCodeName(r.error.code());
        o[QStringLiteral("reason")] = t.reason;
        addPlace(o, r.error);
    }
    o[QStringLiteral("exitCode")] = exitCode;
    if (!sentParts_.isEmpty())
        o[QStringLiteral("parts")] = QJsonArray::fromStringList(sentParts_);
    addRelease(o);
    return o;
}

void Reporter::result(const ToldResult &r) { json(resultObject(r)); }

// The same record with the unit's place and attempt added before it is sent, so there is still one
// "result" event and not two.
void Reporter::result(const ToldResult &r, const station::UnitRef &unit)
{
    QJsonObject o = resultObject(r);
    o[QStringLiteral("slot")] = unit.slot;
    o[QStringLiteral("port")] = unit.port;
    o[QStringLiteral("serial")] = unit.serial;
    o[QStringLiteral("attempt")] = r.result.attempt;
    json(o);
}

void Reporter::warning(const QString &message)
{
    human(QStringLiteral("korvex-flash: %1").arg(message), true);
}

void Reporter::unitSummary(const std::vector<station::UnitSummary> &units,
                           const std::function<QString(const station::UnitRef &)> &label,
                           int exitCode)
{
    int passed = 0;
    for (const station::UnitSummary &u : units)
        passed += u.last.outcome == station::Outcome::Passed ? 1 : 0;
    const int failed = int(units.size()) - passed;
    // With --quiet the summary appears only if something failed, and below it only the lines of
    // failed units. For three units with two passed that is "Summary: 2 passed, 1 failed" and one
    // unit line.
    human(QStringLiteral("Summary: %1 passed, %2 failed").arg(passed).arg(failed), failed > 0);
    QJsonArray list;
    for (const station::UnitSummary &u : units) {
        const bool ok = u.last.outcome == station::Outcome::Passed;
        const QString name = label(u.unit);
        QString line = QStringLiteral("  %1  %2").arg(name, station::outcomeName(u.last.outcome));
        // The label may itself be the serial number; then it is not printed a second time.
        if (!u.unit.serial.isEmpty() && u.unit.serial != name)
            line += QStringLiteral("  serial %1").arg(u.unit.serial);
        line += QStringLiteral("  attempts %1").arg(u.attempts);
        human(line, !ok);
        QJsonObject o;
        o[QStringLiteral("device")] = name;
        o[QStringLiteral("slot")] = u.unit.slot;
        o[QStringLiteral("port")] = u.unit.port;
        o[QStringLiteral("serial")] = u.unit.serial;
        o[QStringLiteral("result")] = station::outcomeName(u.last.outcome);
        if (!ok)
            o[QStringLiteral("code")] = errorCodeName(u.last.error.code());
        o[QStringLiteral("attempts")] = u.attempts;
        list.append(o);
    }
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("summary");
    o[QStringLiteral("passed")] = passed;
    o[QStringLiteral("failed")] = failed;
    o[QStringLiteral("exitCode")] = exitCode;
    o[QStringLiteral("units")] = list;
    json(o);
}

// The release a record's files came from: version, the file's SHA-256, the
// signing key's id and fingerprint and the trusted comment (empty: unsigned).
void Reporter::addRelease(QJsonObject &o) const
{
    // An empty version marks files that came from no release, and the record then has no "release"
    // field at all. For an unsigned release the field is there, with empty key values.
    if (release_.version.isEmpty())
        return;
    o[QStringLiteral("release")] = QJsonObject{
        {QStringLiteral("version"), release_.version},
        {QStringLiteral("file"), release_.file},
        {QStringLiteral("sha256"), release_.sha256},
        {QStringLiteral("keyId"), release_.keyId},
        {QStringLiteral("keyFingerprint"), release_.keyFingerprint},
        {QStringLiteral("trustedComment"), release_.trustedComment}};
}

namespace {

// The errors korvex-flash words over several lines itself (the units found,
// one per line). Any other error is one line: a line break in it came from a
// file or a release, and is shown escaped.
bool toldOnSeveralLines(ErrorCode code)
{
    return code == ErrorCode::NoDevice || code == ErrorCode::Ambiguous
           || code == ErrorCode::Unusable || code == ErrorCode::NoAccess;
}

} // namespace

void Reporter::error(const Error &error)
{
    // The split has to happen before human(), which would escape the line breaks and run the list
    // of units into one line. The JSON event keeps the message whole.
    const QString message = error.message();
    const QStringList lines = toldOnSeveralLines(error.code()) ? message.split(QLatin1Char('\n'))
                                                               : QStringList{message};
    for (qsizetype i = 0; i < lines.size(); ++i)
        human(i == 0 ? QStringLiteral("korvex-flash: %1").arg(lines[i]) : lines[i], true);
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("error");
    o[QStringLiteral("code")] = errorCodeName(error.code());
    o[QStringLiteral("message")] = message;
    json(o);
}

// Does not use human(), as the record must come out byte for byte to be usable later: human()
// would escape it and convert its encoding. The steps are the same, though: erase the bars, write,
// draw them again.
void Reporter::recordNotKept(const QByteArray &recordLine)
{
    eraseBars();
    std::fputs("korvex-flash: record not saved: ", err_);
    std::fwrite(recordLine.constData(), 1, size_t(recordLine.size()), err_);
    std::fputc('\n', err_);
    drawBars();
    std::fflush(err_);
}

void Reporter::lineStore(const station::Backlog &backlog, const QString &text)
{
    if (!options_.json) {
        // Passed as an error so that --quiet does not hide it.
        human(QStringLiteral("korvex-flash: %1").arg(text), true);
        return;
    }
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("line-store");
    o[QStringLiteral("waiting")] = double(backlog.waiting);
    // Without a waiting record or a known time there is no "since"; a zero would otherwise be
    // written as a date in 1970.
    if (backlog.waiting > 0 && backlog.oldestCommittedMs > 0)
        o[QStringLiteral("since")] = QDateTime::fromMSecsSinceEpoch(backlog.oldestCommittedMs,
                                                                    Qt::UTC)
                                         .toString(Qt::ISODateWithMs);
    o[QStringLiteral("message")] = text;
    json(o);
}

void Reporter::note(const QString &message)
{
    if (!options_.json)
        human(QStringLiteral("korvex-flash: %1").arg(message), false);
}

// Here passed means that the result's exit status is kExitOk, the same test resultObject() uses,
// so the counts agree with the result lines above them.
void Reporter::summary(const std::vector<ToldResult> &results, int exitCode)
{
    int passed = 0;
    for (const ToldResult &t : results)
        passed += exitStatusOf(t.result) == kExitOk ? 1 : 0;
    const int failed = int(results.size()) - passed;
    human(QStringLiteral("Summary: %1 passed, %2 failed").arg(passed).arg(failed), failed > 0);
    for (const ToldResult &t : results) {
        const bool ok = exitStatusOf(t.result) == kExitOk;
        human(
            QStringLiteral("  %1  %2%3")
                .arg(t.device, resultName(t.result),
                     ok || t.reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(t.reason)),
            !ok);
    }
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("summary");
    o[QStringLiteral("passed")] = passed;
    o[QStringLiteral("failed")] = failed;
    o[QStringLiteral("exitCode")] = exitCode;
    json(o);
}

// Takes finished counts instead of a list of results. The event has the same name and fields as
// the one from summary(), so a reader needs no second case.
void Reporter::watchSummary(int passed, int failed, int exitCode)
{
    human(QStringLiteral("Summary: %1 passed, %2 failed").arg(passed).arg(failed), failed > 0);
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("summary");
    o[QStringLiteral("passed")] = passed;
    o[QStringLiteral("failed")] = failed;
    o[QStringLiteral("exitCode")] = exitCode;
    json(o);
}

// One bar, never wider than columns - 1 (the last column would wrap on some
// terminals): the rate and ETA go first, then the bar shrinks, then the line
// is cut.
QString Reporter::barLine(const QString &device, const Bar &b, int columns) const
{
    const double fraction = b.total > 0 ? double(b.bytes) / double(b.total) : 0.0;
    const double seconds = b.since.isValid() ? double(b.since.elapsed()) / 1000.0 : 0.0;
    const double rate = seconds > 0 ? double(b.bytes - b.firstBytes) / seconds : 0.0;
    // -1 stands for unknown and is shown as "--:--" by formatEta(); it also avoids dividing by a
    // rate of zero.
    const double eta = rate > 0 ? double(b.total - b.bytes) / rate : -1.0;
    const QString head = QStringLiteral("%1 %2 [").arg(escapeControlCharacters(device), b.part);
    const QString counts =
        QStringLiteral("] %1/%2 B %3%").arg(b.bytes).arg(b.total).arg(int(fraction * kPercent), 3);
    const QString speed = QStringLiteral(" %1 ETA %2").arg(formatRate(rate), formatEta(eta));
    const int room = std::max(columns - 1, 1);
    const int fixed = int(head.size() + counts.size());
    // Rate and ETA stay only if ten cells of bar fit beside them. With 80 columns, room is 79; for
    // a fixed text of 43 and a speed text of 21, 43 + 10 + 21 = 74 fits, and the bar gets 79 - 43
    // - 21 = 15 cells. With 60 columns it does not fit, and the bar gets 59 - 43 = 16 cells.
    const bool withSpeed = fixed + 2 * kMinBarCells + speed.size() <= room;
    const int cells = std::clamp(room - fixed - (withSpeed ? int(speed.size()) : 0), kMinBarCells,
                                 kMaxBarCells);
    const int filled = int(fraction * cells);
    const QString line = head + QString(filled, QLatin1Char('#'))
                         + QString(cells - filled, QLatin1Char('.')) + counts
                         + (withSpeed ? speed : QString());
    // Needed when even the smallest bar does not fit, for example with a long device name: a line
    // that wraps would take more rows than planned.
    return line.left(room);
}

// Moves up over the bars as the terminal shows them now: after a resize to
// fewer columns a bar line may have wrapped onto several rows.
void Reporter::eraseBars()
{
    if (!bars_ || drawnLengths_.empty())
        return;
    // At least 1, because the width is a divisor below.
    const int columns = std::max(columns_ ? columns_() : kDefaultTerminalColumns, 1);
    int rows = 0;
    // Rounds up to whole rows: a line of 79 characters on a terminal now 40 wide takes (79 + 39) /
    // 40 = 2 rows.
    for (int length : drawnLengths_)
        rows += std::max(1, (length + columns - 1) / columns);
    // Goes up to the first bar's row, then to its first column, and clears from there to the end
    // of the screen. This relies on the cursor being just below the last bar, where drawBars()
    // leaves it, so nothing else may write to err_ in between.
    std::fprintf(err_, "\x1b[%dA\r\x1b[J", rows);
    drawnLengths_.clear();
}

// Appends to drawnLengths_ without clearing it, so eraseBars() has to run first; otherwise old
// lengths would be counted again and the next erase would go too far up.
void Reporter::drawBars()
{
    if (!bars_)
        return;
    const int columns = columns_ ? columns_() : kDefaultTerminalColumns;
    for (const QString &device : order_) {
        const auto it = barOf_.find(device);
        // A device that has started but reported no size yet has no bar; it keeps its place in
        // order_ for later.
        if (it == barOf_.end() || it->second.total <= 0)
            continue;
        const QString line = barLine(device, it->second, columns);
        std::fputs(line.toLocal8Bit().constData(), err_);
        // Clears what is left of the row, then moves to the next one.
        std::fputs("\x1b[K\n", err_);
        drawnLengths_.push_back(int(line.size()));
    }
    dirty_ = false;
}

void Reporter::redraw()
{
    // Called on each timer tick; without new numbers nothing is written, so an idle terminal does
    // not flicker.
    if (!bars_ || !dirty_)
        return;
    eraseBars();
    drawBars();
    std::fflush(err_);
}

} // namespace korvex::flash
