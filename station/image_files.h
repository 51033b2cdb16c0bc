// The loose image files of a release as every front end finds them, and the
// slot-names file of a bench. Typed answers only: each front end words them.
//
// A partner is the chosen file's other half: the same name with the other
// kind's extension in place of the last one (fw-1.4.2.img pairs with
// fw-1.4.2.bit). The extension is matched without regard to case (BOARD.IMG
// finds BOARD.BIT, board.img finds board.BIT); the rest of the name must be
// equal. When several files match (BOARD.bit and BOARD.BIT), the one whose
// extension is written in the chosen extension's case (all upper or all
// lower) is taken; without such a one the partner is ambiguous and nothing is
// taken.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "station/station_events.h"

namespace korvex::station {

// The same name with its last extension replaced (or, without one, added);
// a dot that starts the name (".img") or sits in a folder name is no
// extension. The extension is written as given.
QString partnerName(const QString &path, const QString &extension);

struct Partner {
    enum class State { Found, Missing, Ambiguous };
    State state = State::Missing;
    // Found: the existing file. Missing: the name looked for, its extension
    // in the chosen file's case (what to tell a person).
    QString path;
    QStringList candidates; // Ambiguous: every file that matches, sorted
};

// The partner of path with the given extension ("bit", "img"), looked up in
// path's folder. The chosen file itself is never its own partner.
Partner findPartner(const QString &path, const QString &extension);

// A slot-names file: one "PORT NAME" per line (1-2.3 A1). '#' starts a
// comment; blank lines are skipped; the name is the rest of the line (it may
// hold spaces). A port is a USB port path (1-2.3); each port and each name
// appears once.

struct SlotNamesParse {
    enum class Problem { None, NotAPort, NoName, PortTwice, NameTwice };
    Problem problem = Problem::None;
    int line = 0;    // 1-based line of the problem
    QString word;    // the port (NotAPort, NoName, PortTwice) or the name (NameTwice)
    SlotNames names; // port -> name; empty when problem is set
    bool ok() const { return problem == Problem::None; }
};
SlotNamesParse parseSlotNames(const QByteArray &text);

} // namespace korvex::station
