/*
 * Builds the log texts for what a session does and for the replies it gets. sessionLineText
 * chooses by the line's kind and leaves stage names, system errors and packet dumps to the
 * helpers, while replyLineText formats a received report on its own. The texts carry no line end,
 * and the blanks at the end of some belong to them.
 */
#include "service/core/session_words.h"

#include <algorithm>

#include "device/error.h"

namespace korvex {

namespace {

QString stageName(Stage stage)
{
    // A stage other than Part1 is named part2.
    return stage == Stage::Part1 ? QStringLiteral("part1") : QStringLiteral("part2");
}

QString systemFailure(const QString &what, int systemError)
{
    // The unsigned form serves both the reason and the hexadecimal number: 13 shows as (D), and -1
    // would show as (FFFFFFFF).
    const auto code = uint32_t(systemError);
    return QStringLiteral("%1: %2 (%3)")
        .arg(what, systemErrorText(code), QString::number(code, 16).toUpper());
}

// "W 00  " (report ID) followed by "XX " for each of bytes 1..lastIndex.
QString packetLine(const QByteArray &packet, int lastIndex)
{
    static const char kHex[] = "0123456789ABCDEF";
    lastIndex = std::clamp(lastIndex, 0, int(packet.size()) - 1);
    QString line;
    // The exact length: six characters for the report ID part and three for each byte, so
    // lastIndex 2 reserves 12.
    line.reserve(6 + 3 * lastIndex);
    const auto id = uint8_t(packet.isEmpty() ? 0 : packet[0]);
    line += QLatin1String("W ");
    line += QLatin1Char(kHex[id >> 4]);
    line += QLatin1Char(kHex[id & 0x0F]);
    line += QLatin1String("  ");
    for (int i = 1; i <= lastIndex; ++i) {
        // The cast matters where char is signed: a byte such as A1 would be negative, and its
        // shifted value would index before the table.
        const auto b = uint8_t(packet[i]);
        line += QLatin1Char(kHex[b >> 4]);
        line += QLatin1Char(kHex[b & 0x0F]);
        line += QLatin1Char(' ');
    }
    return line;
}

} // namespace

QString sessionLineText(const SessionLine &line)
{
    using Kind = SessionLine::Kind;
    switch (line.kind) {
    case Kind::Erasing:
        // part2's line has a blank more at its end than part1's.
        return line.stage == Stage::Part1 ? QStringLiteral("Erase part1 ...")
                                          : QStringLiteral("Erase part2 ... ");
    case Kind::Downloading:
        return QStringLiteral("Download %1 ...").arg(stageName(line.stage));
    case Kind::Loading:
        return QStringLiteral("Loading part2 ... ");
    case Kind::StageOk:
        return QStringLiteral("Upgrade %1 ok. ").arg(stageName(line.stage));
    case Kind::Stopped:
        return QStringLiteral("ERROR: %1 ").arg(QStringLiteral("Stopped"));
    case Kind::Timeout:
        return QStringLiteral("ERROR: %1 ").arg(QStringLiteral("Timeout"));
    case Kind::WriteFailed:
        return systemFailure(QStringLiteral("WRITE ERROR"), line.systemError);
    case Kind::ReadFailed:
        return systemFailure(QStringLiteral("READ ERROR"), line.systemError);
    case Kind::Sent:
        // shownBytes is used as the last index, so the report ID is not counted in it: packet 04
        // A1 B2 with shownBytes 2 gives "W 04  A1 B2 ".
        return packetLine(line.packet, line.shownBytes);
    }
    return {};
}

QString replyLineText(const QByteArray &report)
{
    // report[0] is read below, so an empty report has to leave here.
    if (report.isEmpty())
        return {};
    QString line = QStringLiteral("R  %1").arg(uint8_t(report[0]), 2, 16, QLatin1Char('0'));
    line.reserve(line.size() + 3 * report.size());
    for (qsizetype i = 1; i < report.size(); ++i)
        line += QStringLiteral(" %1").arg(uint8_t(report[i]), 2, 16, QLatin1Char('0'));
    // Raises the hexadecimal letters in one go: bytes 01 and 0A give "R  01 0A", with no blank at
    // the end, unlike packetLine.
    return line.toUpper();
}

} // namespace korvex
