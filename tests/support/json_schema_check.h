// Checks korvex-flash --json lines against the published event schema with
// scripts/check-json-events.py (Debian's python3-jsonschema).
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace korvex::test {

// Empty when every line is valid; else what the checker said.
inline QString jsonSchemaProblems(const QByteArray &lines)
{
    const QString source = QStringLiteral(KORVEX_SOURCE_DIR);
    QProcess checker;
    checker.setProcessChannelMode(QProcess::MergedChannels);
    checker.start(QStringLiteral("/usr/bin/python3"),
                  {source + QStringLiteral("/scripts/check-json-events.py"),
                   source + QStringLiteral("/docs/korvex-flash-events.schema.json")});
    if (!checker.waitForStarted())
        return QStringLiteral("cannot start the schema checker: %1").arg(checker.errorString());
    checker.write(lines);
    checker.closeWriteChannel();
    if (!checker.waitForFinished(60000))
        return QStringLiteral("the schema checker did not finish");
    const QString said = QString::fromUtf8(checker.readAll());
    if (checker.exitStatus() != QProcess::NormalExit || checker.exitCode() != 0)
        return said.isEmpty() ? QStringLiteral("the schema checker failed") : said;
    return QString();
}

} // namespace korvex::test
