/*
 * Pairs a chosen image file with its sibling by listing the folder, and parses the text that names
 * a bench's ports. One split of the path into folder, stem and extension serves both partner
 * functions: partnerName joins the pieces without touching the disk, while findPartner compares
 * them with real folder entries and settles on found, missing or ambiguous. parseSlotNames works
 * on bytes already read and stops at the first bad line. Nothing is kept between calls.
 */
#include "station/image_files.h"

#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <set>

namespace korvex::station {

namespace {

struct NameParts {
    QString folder;    // up to and with the last '/', or empty
    QString stem;      // the name without its last extension
    QString extension; // without the dot; empty when there is none
};

NameParts split(const QString &path)
{
    NameParts p;
    // Without a slash lastIndexOf gives -1, so the folder is empty and the name is the whole path.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    p.folder = path.left(slash + 1);
    const QString name = path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Cuts at the last dot, so "fw-1.4.2.img" gives stem "fw-1.4.2" and extension "img".
    p.stem = dot > 0 ? name.left(dot) : name;
    p.extension = dot > 0 ? name.mid(dot + 1) : QString();
    return p;
}

// The extension written in the case of the chosen file's: all upper when it
// is all upper, all lower when it is all lower (or absent); null when mixed.
QString preferredSpelling(const QString &chosen, const QString &extension)
{
    if (chosen.isEmpty() || chosen == chosen.toLower())
        return extension.toLower();
    if (chosen == chosen.toUpper())
        return extension.toUpper();
    return {};
}

} // namespace

QString partnerName(const QString &path, const QString &extension)
{
    const NameParts p = split(path);
    return p.folder + p.stem + QLatin1Char('.') + extension;
}

Partner findPartner(const QString &path, const QString &extension)
{
    const NameParts p = split(path);
    const QString chosenName = path.mid(p.folder.size());
    const QString preferred = preferredSpelling(p.extension, extension);
    const QDir dir(p.folder.isEmpty() ? QStringLiteral(".") : p.folder);
    const QString wanted = p.stem + QLatin1Char('.') + extension;
    QStringList matches;
    // Any kind of entry can match, hidden ones and broken symbolic links included.
    const QStringList entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                              | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        // The first comparison ignores case throughout; startsWith then demands the stem's exact
        // case. So board.img accepts board.BIT but not Board.bit.
        if (entry != chosenName && entry.compare(wanted, Qt::CaseInsensitive) == 0
            && entry.startsWith(p.stem))
            matches << entry;
    }
    // A case-sensitive sort gives the candidates a fixed order: BOARD.BIT before BOARD.bit.
    matches.sort();
    Partner out;
    const QString preferredName = p.stem + QLatin1Char('.')
                                  + (preferred.isNull() ? extension : preferred);
    if (matches.isEmpty()) {
        // Never the chosen file's own name (odd.BIT looking for its .bit).
        out.path = p.folder + (preferredName == chosenName ? wanted : preferredName);
        return out;
    }
    // A single match is taken whatever its case; among several, the preferred spelling must be one
    // of them.
    if (matches.size() == 1 || (!preferred.isNull() && matches.contains(preferredName))) {
        out.state = Partner::State::Found;
        out.path = p.folder + (matches.size() == 1 ? matches.first() : preferredName);
        return out;
    }
    out.state = Partner::State::Ambiguous;
    for (const QString &m : matches)
        out.candidates << p.folder + m;
    return out;
}

SlotNamesParse parseSlotNames(const QByteArray &text)
{
    static const QRegularExpression portPattern(QStringLiteral("^[0-9]+-[0-9]+(\\.[0-9]+)*$"));
    static const QRegularExpression space(QStringLiteral("\\s"));
    SlotNamesParse out;
    std::set<QString> taken;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = QString::fromUtf8(lines[i]);
        // The comment goes first, so a slot name cannot contain '#'.
        if (const qsizetype hash = line.indexOf(QLatin1Char('#')); hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype gap = line.indexOf(space);
        const QString port = gap < 0 ? line : line.left(gap);
        const QString name = gap < 0 ? QString() : line.mid(gap).trimmed();
        using P = SlotNamesParse::Problem;
        // The order of the checks decides which problem is reported when a line has several.
        P problem = P::None;
        if (!portPattern.match(port).hasMatch())
            problem = P::NotAPort;
        else if (name.isEmpty())
            problem = P::NoName;
        else if (out.names.count(port) != 0)
            problem = P::PortTwice;
        else if (taken.count(name) != 0)
            problem = P::NameTwice;
        // Names gathered so far are dropped, so a caller never gets half a table.
        if (problem != P::None) {
            out.problem = problem;
            out.line = int(i + 1);
            out.word = problem == P::NameTwice ? name : port;
            out.names.clear();
            return out;
        }
        out.names[port] = name;
        taken.insert(name);
    }
    return out;
}

} // namespace korvex::station
