// korvex-flash's look at the records: a unit's history and the yield, read
// from the bench's own record store (by default) or the line store.
//   korvex-flash history --serial S [--store URL | --records FILE] [--json]
//   korvex-flash yield [--release V] [--since DATE] [--by release|slot|station|day]
//                      [--store URL | --records FILE] [--json]
// --store is a postgresql:// URL or libpq parameters (no password: libpq's
// password or service file); --records the bench's SQLite store (default
// ~/.local/share/korvex/records.sqlite). DATE is a UTC day, 2026-12-19. Text
// goes to out, one line per attempt or per group, every stored string
// escaped; --json prints one JSON document instead: the records as the store
// keeps them (history) or the rows with their counts (yield).
#pragma once

#include <cstdio>

#include <QString>
#include <QStringList>

#include "service/core/exit_status.h"

namespace korvex::flash {

// "history" or "yield".
bool isRecordsCommand(const QString &word);

// args: the command word and what follows it. What the command came to: its
// refusal (Usage for the command line, FileMissing or FileWriteError for a
// bench's store that is not there or cannot be opened, StoreUnreachable or
// StoreFailed for a store that cannot be reached or refuses the query).
RunVerdict runRecordsCommand(const QStringList &args, FILE *out, FILE *err);

} // namespace korvex::flash
