/*
 * Reads a bench's settings from a small text file of "name = value" lines. loadBenchSettings()
 * starts from the defaults of BenchSettings, cuts the text into lines and hands each pair to
 * takeLine(), which stores it in the matching field. A file that does not exist yields the
 * defaults, while one that cannot be read or holds a bad switch value yields an error.
 */
#include "station/records/bench_settings.h"

#include <cerrno>
#include <optional>

#include <QFile>

#include "station/records/line_record.h"

namespace korvex::station {

namespace {

// The most that is read of the file; lines beyond it have no effect.
constexpr qint64 kSettingsMaxBytes = qint64(64) * 1024;
// Counted in UTF-16 units after decoding, not in bytes.
constexpr int kValueMaxChars = 4096;

// yes/no and their usual spellings; nullopt for anything else.
std::optional<bool> switchValue(const QString &value)
{
    const QString v = value.toLower();
    if (v == QLatin1String("yes") || v == QLatin1String("true") || v == QLatin1String("on")
        || v == QLatin1String("1"))
        return true;
    if (v == QLatin1String("no") || v == QLatin1String("false") || v == QLatin1String("off")
        || v == QLatin1String("0"))
        return false;
    return std::nullopt;
}

// One "name = value" line into settings; an error names the line.
Error takeLine(BenchSettings &settings, const QByteArray &name, const QString &value, int number)
{
    // A name that matches no branch is passed over without an error.
    if (name == "station-id")
        settings.stationId = value;
    else if (name == "line-store")
        settings.lineStore = value;
    else if (name == "local-store")
        settings.localStore = value;
    else if (name == "metrics-file")
        settings.metricsFile = value;
    else if (name == "operator-prompt") {
        // An empty or unknown word such as "maybe" is an error, so the prompt never changes by a
        // guess.
        const std::optional<bool> on = switchValue(value);
        if (!on)
            return Error(ErrorCode::Usage, 0,
                         QStringLiteral("line %1: operator-prompt takes yes or no").arg(number));
        settings.operatorPrompt = *on;
    }
    return {};
}

} // namespace

Result<BenchSettings> loadBenchSettings(const QString &path)
{
    BenchSettings settings;
    QFile file(path);
    if (!file.exists())
        return settings;
    const QString context = QStringLiteral("failed to read the settings %1").arg(path);
    if (!file.open(QIODevice::ReadOnly))
        return Error(ErrorCode::FileError, errno, QStringLiteral("open")).prefix(context);
    const QByteArray text = file.read(kSettingsMaxBytes);
    if (file.error() != QFileDevice::NoError)
        return Error(ErrorCode::FileError, errno, QStringLiteral("read")).prefix(context);
    int number = 0;
    for (const QByteArray &raw : text.split('\n')) {
        // Counted before any line is skipped, so the number in an error matches what an editor
        // shows.
        ++number;
        const QByteArray line = raw.trimmed();
        // The first '=' splits the line, so a value may hold more of them: "a = b=c" gives "b=c".
        // A '#' marks a comment only at the start of a line; later it belongs to the value.
        const qsizetype eq = line.indexOf('=');
        if (line.startsWith('#') || eq < 0)
            continue;
        const QString value = storableText(
            QString::fromUtf8(line.mid(eq + 1).trimmed()).left(kValueMaxChars));
        // The last of a name counts.
        if (Error e = takeLine(settings, line.left(eq).trimmed(), value, number); !e.ok())
            return e.prefix(path);
    }
    return settings;
}

} // namespace korvex::station
