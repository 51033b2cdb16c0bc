// korvex-yield-screenshot OUT.png [HISTORY.png]: fills a temporary bench store with a day
// of generated records (two benches of four slots, a release changed at the
// break, a handful of failure codes, one slot with a worn contact) and saves
// the yield view drawn offscreen, and with HISTORY.png its history tab of the
// unit that took most attempts. docs/yield-view.png is made with it (README).
#include <cstdio>
#include <random>

#include <QApplication>
#include <QPixmap>
#include <QTemporaryDir>

#include "station/records/local_record_store.h"
#include "stationui/yield_view.h"
#include "support/record_cases.h"

using namespace korvex;

namespace {

struct Bench {
    QString station;
    QString slot;
    double failure; // the chance that one attempt fails
};

// A failed attempt's code, as often as such codes come on a line.
QString failureCode(std::mt19937 &random)
{
    static const std::pair<const char *, int> codes[] = {
        {"timeout", 38},   {"mismatch", 22},   {"removed", 16},
        {"no-answer", 11}, {"write-error", 8}, {"erased-not-written", 5}};
    int total = 0;
    for (const auto &c : codes)
        total += c.second;
    int pick = std::uniform_int_distribution<int>(0, total - 1)(random);
    for (const auto &c : codes) {
        if ((pick -= c.second) < 0)
            return QString::fromLatin1(c.first);
    }
    return QStringLiteral("timeout");
}

// The serials handed out, and the unit that took most attempts.
struct Units {
    int serial = 400;
    int mostTried = 0;
    int mostAttempts = 0;
};

// One slot's shift: a unit about every four minutes, up to three attempts
// each, the pause from 10:00 to 10:30 and the new release after it.
Error slotShift(station::LocalRecordStore &store, const Bench &b, Units &units,
                std::mt19937 &random)
{
    const int64_t minute = 60 * 1000;
    const int64_t shiftStart = test::utcMs("2026-12-18T06:00:00Z");
    const int64_t pause = test::utcMs("2026-12-18T10:00:00Z");
    const int64_t resume = test::utcMs("2026-12-18T10:30:00Z");
    const int64_t shiftEnd = test::utcMs("2026-12-18T14:00:00Z");
    std::uniform_int_distribution<int64_t> gap(20 * 1000, 90 * 1000);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    int64_t t = shiftStart + gap(random);
    while (t < shiftEnd) {
        if (t >= pause && t < resume)
            t = resume + gap(random);
        const QString release = t < pause ? QStringLiteral("1.4.2") : QStringLiteral("1.5.0");
        const QString unit = QStringLiteral("KVX-%1").arg(++units.serial, 4, 10, QLatin1Char('0'));
        for (int attempt = 1; attempt <= 3; ++attempt) {
            const bool failed = chance(random) < b.failure;
            station::LineRecord r = test::makeRecord(unit, release, b.slot, b.station, t,
                                                     failed ? failureCode(random) : QString());
            r.attempt = attempt;
            r.operatorName = t < pause ? QStringLiteral("anna") : QStringLiteral("ben");
            if (Error e = store.commit(r); !e.ok())
                return e;
            t += 3 * minute + gap(random);
            if (attempt > units.mostAttempts) {
                units.mostAttempts = attempt;
                units.mostTried = units.serial;
            }
            if (!failed)
                break;
        }
    }
    return {};
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: korvex-yield-screenshot OUT.png [HISTORY.png]\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("records.sqlite"));
    station::LocalRecordStore store;
    Error e = store.open(path);
    std::mt19937 random(20261218);
    Units units;
    for (const char *station : {"B1", "B2"}) {
        for (const char *slot : {"A1", "A2", "A3", "A4"}) {
            const bool worn = QLatin1String(station) == QLatin1String("B2")
                              && QLatin1String(slot) == QLatin1String("A3");
            const Bench b{QString::fromLatin1(station), QString::fromLatin1(slot),
                          worn ? 0.30 : 0.06};
            if (e.ok())
                e = slotShift(store, b, units, random);
        }
    }
    if (!e.ok()) {
        std::fprintf(stderr, "korvex-yield-screenshot: %s\n", qPrintable(e.message()));
        return 1;
    }
    stationui::YieldView view;
    view.setStores(path, {});
    view.setSince(QDate(2026, 12, 18));
    view.setGrouping(station::YieldBy::Slot);
    view.resize(1440, 920);
    view.show();
    view.refresh();
    QApplication::processEvents();
    const QPixmap shot = view.grab();
    if (!view.errorText().isEmpty() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "korvex-yield-screenshot: failed to save %s %s\n", argv[1],
                     qPrintable(view.errorText()));
        return 1;
    }
    if (argc == 3) {
        view.showHistory(QStringLiteral("KVX-%1").arg(units.mostTried, 4, 10, QLatin1Char('0')));
        QApplication::processEvents();
        if (!view.errorText().isEmpty()
            || !view.grab().save(QString::fromLocal8Bit(argv[2]), "PNG")) {
            std::fprintf(stderr, "korvex-yield-screenshot: failed to save %s\n", argv[2]);
            return 1;
        }
    }
    return 0;
}
