/*
 * Words a backlog as one sentence; the oldest commit time is read only when the count is above
 * zero.
 */
#include "service/core/record_words.h"

#include <QDateTime>

namespace korvex {

QString lineStoreWaitingText(const station::Backlog &backlog, const QTimeZone &zone)
{
    if (backlog.waiting <= 0)
        return QStringLiteral("Line store: every record sent");
    // The stored milliseconds count from the UTC epoch, so zone alone decides the hour shown.
    const QString since = QDateTime::fromMSecsSinceEpoch(backlog.oldestCommittedMs, zone)
                              .toString(QStringLiteral("HH:mm"));
    return backlog.waiting == 1 ? QStringLiteral("Line store: 1 record waiting since %1").arg(since)
                                : QStringLiteral("Line store: %1 records waiting since %2")
                                      .arg(backlog.waiting)
                                      .arg(since);
}

} // namespace korvex
