// The one table of a unit's result as every front end tells it: each outcome,
// its name and the exit status. korvex-flash's result events and exit status
// and the station's record lines are each checked against these rows, so that
// neither can drift from the other.
#pragma once

#include <QtTest>

#include "station/station_events.h"

namespace korvex::test {

// Columns "outcome" (a station::Outcome), "result" and "exitCode"; one row per outcome.
inline void addUnitResultRows()
{
    using station::Outcome;
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("passed") << int(Outcome::Passed) << "ok" << 0;
    QTest::newRow("failed") << int(Outcome::Failed) << "failed" << 1;
    QTest::newRow("removed") << int(Outcome::Removed) << "removed" << 1;
    QTest::newRow("interrupted") << int(Outcome::Interrupted) << "interrupted" << 130;
    QTest::newRow("erased") << int(Outcome::ErasedNotWritten) << "erased" << 130;
    QTest::newRow("mismatch") << int(Outcome::Mismatch) << "mismatch" << 1;
    QTest::newRow("unusable") << int(Outcome::Unusable) << "unusable" << 3;
    QTest::newRow("no access") << int(Outcome::NoAccess) << "unusable" << 3;
    QTest::newRow("wrong product") << int(Outcome::WrongProduct) << "wrong-product" << 3;
}

} // namespace korvex::test
