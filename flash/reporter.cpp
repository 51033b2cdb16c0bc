#include "flash/reporter.h"

#include <algorithm>
#include <cmath>

#include <QJsonDocument>

#include "upgrade/log_text.h"

namespace korvex::flash {

namespace {

constexpr int kRedrawIntervalMs = 100;   // at most 10 redraws a second
constexpr int kBarCells = 24;
constexpr int kPercent = 100;

QString productIdText(uint16_t pid)
{
    return QString::number(pid, 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

QJsonObject deviceObject(const char *event, const HidDeviceInfo &info)
{
    QJsonObject o;
    o[QStringLiteral("event")] = QString::fromLatin1(event);
    o[QStringLiteral("device")] = escapeControlCharacters(deviceKey(info));
    o[QStringLiteral("path")] = escapeControlCharacters(info.path);
    o[QStringLiteral("productId")] = productIdText(info.attributes.ProductID);
    o[QStringLiteral("product")] = escapeControlCharacters(info.productName);
    o[QStringLiteral("serial")] = escapeControlCharacters(info.serialNumber);
    return o;
}

} // namespace

QString formatRate(double bytesPerSecond)
{
    if (!(bytesPerSecond > 0) || !std::isfinite(bytesPerSecond))
        return QStringLiteral("-- KiB/s");
    if (bytesPerSecond >= 1024.0 * 1024.0)
        return QStringLiteral("%1 MiB/s").arg(bytesPerSecond / (1024.0 * 1024.0), 0, 'f', 1);
    return QStringLiteral("%1 KiB/s").arg(bytesPerSecond / 1024.0, 0, 'f', 1);
}

QString formatEta(double seconds)
{
    if (!(seconds >= 0) || !std::isfinite(seconds) || seconds > 99 * 3600)
        return QStringLiteral("--:--");
    const qint64 s = qint64(std::llround(seconds));
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3").arg(s / 3600).arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
                                          .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

Reporter::Reporter(const Options &options, FILE *out, FILE *err, bool barsOnTerminal)
    : options_(options), out_(out), err_(err),
      bars_(barsOnTerminal && options.progress && !options.quiet)
{
    timer_.setInterval(kRedrawIntervalMs);
    QObject::connect(&timer_, &QTimer::timeout, [this] { redraw(); });
    if (bars_)
        timer_.start();
}

Reporter::~Reporter()
{
    if (bars_)
        eraseBars();
    std::fflush(err_);
    std::fflush(out_);
}

void Reporter::human(const QString &line, bool isError)
{
    if (options_.quiet && !isError)
        return;
    eraseBars();
    std::fputs(escapeControlCharacters(line).toLocal8Bit().constData(), err_);
    std::fputc('\n', err_);
    drawBars();
    std::fflush(err_);
}

void Reporter::json(QJsonObject o)
{
    if (!options_.json)
        return;
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, size_t(line.size()), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void Reporter::listDevice(const HidDeviceInfo &info, bool usable)
{
    if (options_.json) {
        QJsonObject o = deviceObject("device", info);
        o[QStringLiteral("usable")] = usable;
        o[QStringLiteral("access")] = info.hasReadWriteAccess;
        json(o);
        return;
    }
    const QString state = !usable ? QStringLiteral("unusable ")
                        : info.hasReadWriteAccess ? QStringLiteral("usable   ")
                                                  : QStringLiteral("no-access");
    const QString line = QStringLiteral("%1  %2  %3  %4  %5")
        .arg(info.path, productIdText(info.attributes.ProductID), state,
             info.serialNumber.isEmpty() ? QStringLiteral("-") : info.serialNumber,
             info.productName.isEmpty() ? QStringLiteral("-") : info.productName);
    std::fputs(escapeControlCharacters(line).toLocal8Bit().constData(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void Reporter::deviceChosen(const HidDeviceInfo &info)
{
    json(deviceObject("device", info));
}

void Reporter::arrival(const HidDeviceInfo &info)
{
    human(deviceName(info) + QStringLiteral(" present."), false);
}

void Reporter::removal(const HidDeviceInfo &info)
{
    human(deviceName(info) + QStringLiteral(" miss."), false);
}

void Reporter::start(const QString &device, Command command)
{
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("start");
    o[QStringLiteral("device")] = escapeControlCharacters(device);
    o[QStringLiteral("command")] = commandName(command);
    json(o);
    if (std::find(order_.begin(), order_.end(), device) == order_.end())
        order_.push_back(device);
}

void Reporter::log(const QString &device, const QString &line, bool isError)
{
    human(prefixed_ ? QStringLiteral("[%1] %2").arg(device, line) : line, isError);
    QJsonObject o;
    o[QStringLiteral("event")] = isError ? QStringLiteral("error") : QStringLiteral("log");
    o[QStringLiteral("device")] = escapeControlCharacters(device);
    o[isError ? QStringLiteral("message") : QStringLiteral("line")] = escapeControlCharacters(line);
    json(o);
}

void Reporter::progress(const QString &device, const QString &part, qint64 bytes, qint64 total)
{
    Bar &b = barOf_[device];
    if (b.part != part || bytes < b.bytes) {
        b = Bar();
        b.part = part;
    }
    if (!b.since.isValid() && bytes > 0) {
        b.since.start();
        b.firstBytes = bytes;
    }
    b.bytes = bytes;
    b.total = total;
    dirty_ = true;
    const int percent = total > 0 ? int(std::min<qint64>(bytes * kPercent / total, kPercent)) : 0;
    if (total > 0 && percent > b.jsonPercent) {
        b.jsonPercent = percent;
        QJsonObject o;
        o[QStringLiteral("event")] = QStringLiteral("progress");
        o[QStringLiteral("device")] = escapeControlCharacters(device);
        o[QStringLiteral("part")] = part;
        o[QStringLiteral("bytes")] = double(bytes);
        o[QStringLiteral("total")] = double(total);
        o[QStringLiteral("percent")] = percent;
        json(o);
    }
}

void Reporter::partDone(const QString &device, const QString &part)
{
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("part");
    o[QStringLiteral("device")] = escapeControlCharacters(device);
    o[QStringLiteral("part")] = part;
    o[QStringLiteral("status")] = QStringLiteral("done");
    json(o);
}

void Reporter::result(const QString &device, const RunResult &r)
{
    const bool ok = r.outcome == Outcome::Ok;
    barOf_.erase(device);
    order_.erase(std::remove(order_.begin(), order_.end(), device), order_.end());
    dirty_ = true;
    const QString text = ok ? QStringLiteral("%1: ok").arg(device)
                            : QStringLiteral("%1: %2: %3").arg(device, outcomeName(r.outcome), r.reason);
    human(text, !ok);
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("result");
    o[QStringLiteral("device")] = escapeControlCharacters(device);
    o[QStringLiteral("result")] = outcomeName(r.outcome);
    if (!ok)
        o[QStringLiteral("reason")] = escapeControlCharacters(r.reason);
    o[QStringLiteral("exitCode")] = exitCodeOf(r.outcome);
    json(o);
}

void Reporter::error(const QString &message)
{
    const QStringList lines = message.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i)
        human(i == 0 ? QStringLiteral("korvex-flash: %1").arg(lines[i]) : lines[i], true);
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("error");
    o[QStringLiteral("message")] = escapeControlCharacters(message);
    json(o);
}

void Reporter::note(const QString &message)
{
    if (!options_.json)
        human(QStringLiteral("korvex-flash: %1").arg(message), false);
}

void Reporter::summary(const std::vector<std::pair<QString, RunResult>> &results, int exitCode)
{
    int passed = 0;
    for (const auto &[device, r] : results)
        passed += r.outcome == Outcome::Ok ? 1 : 0;
    const int failed = int(results.size()) - passed;
    human(QStringLiteral("Summary: %1 passed, %2 failed").arg(passed).arg(failed), failed > 0);
    for (const auto &[device, r] : results) {
        human(QStringLiteral("  %1  %2%3").arg(device, outcomeName(r.outcome),
              r.outcome == Outcome::Ok ? QString() : QStringLiteral(" (%1)").arg(r.reason)),
              r.outcome != Outcome::Ok);
    }
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("summary");
    o[QStringLiteral("passed")] = passed;
    o[QStringLiteral("failed")] = failed;
    o[QStringLiteral("exitCode")] = exitCode;
    json(o);
}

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

QString Reporter::barLine(const QString &device, const Bar &b) const
{
    const double fraction = b.total > 0 ? double(b.bytes) / double(b.total) : 0.0;
    const int filled = int(fraction * kBarCells);
    QString cells = QString(filled, QLatin1Char('#')) + QString(kBarCells - filled, QLatin1Char('.'));
    const double seconds = b.since.isValid() ? double(b.since.elapsed()) / 1000.0 : 0.0;
    const double rate = seconds > 0 ? double(b.bytes - b.firstBytes) / seconds : 0.0;
    const double eta = rate > 0 ? double(b.total - b.bytes) / rate : -1.0;
    return QStringLiteral("%1 %2 [%3] %4/%5 B %6% %7 ETA %8")
        .arg(escapeControlCharacters(device), b.part, cells).arg(b.bytes).arg(b.total)
        .arg(int(fraction * kPercent), 3).arg(formatRate(rate), formatEta(eta));
}

void Reporter::eraseBars()
{
    if (!bars_ || linesDrawn_ == 0)
        return;
    std::fprintf(err_, "\x1b[%dA\r\x1b[J", linesDrawn_);
    linesDrawn_ = 0;
}

void Reporter::drawBars()
{
    if (!bars_)
        return;
    for (const QString &device : order_) {
        const auto it = barOf_.find(device);
        if (it == barOf_.end() || it->second.total <= 0)
            continue;
        std::fputs(barLine(device, it->second).toLocal8Bit().constData(), err_);
        std::fputs("\x1b[K\n", err_);
        ++linesDrawn_;
    }
    dirty_ = false;
}

void Reporter::redraw()
{
    if (!bars_ || !dirty_)
        return;
    eraseBars();
    drawBars();
    std::fflush(err_);
}

} // namespace korvex::flash
