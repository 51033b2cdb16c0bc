// The line store's queue as a sentence for a person: the one wording that
// korvex-flash and the station window share.
#pragma once

#include <QString>
#include <QTimeZone>

#include "station/records/local_record_store.h"

namespace korvex {

// "Line store: 12 records waiting since 14:03" (the oldest record's commit,
// in zone), "Line store: 1 record waiting since 14:03", or "Line store: every
// record sent" when none waits.
QString lineStoreWaitingText(const station::Backlog &backlog,
                             const QTimeZone &zone = QTimeZone::systemTimeZone());

} // namespace korvex
