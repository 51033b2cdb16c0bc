// The loose files of a release as both front ends find them (the partner, in
// any case of its extension) and the slot-names file, as typed answers.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "station/image_files.h"

using namespace korvex::station;

// Checks three lookups: the name a partner file would have, the partner found among real files,
// and the parsing of the slot-names text. The first and last work on strings in memory. The
// partner search needs files on disk, so all its rows share one temporary folder, checked before
// the tests start, and each row makes a subfolder named after its tag.
class TstImageFiles : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before the other slots and skips them if it fails, so no row works in a
    // folder that could not be created.
    void initTestCase() { QVERIFY(dir_.isValid()); }
    void partnerNames_data();
    void partnerNames();
    void partners_data();
    void partners();
    void slotNames_data();
    void slotNames();

private:
    // Lives as long as the test object and removes the rows' subfolders with it.
    QTemporaryDir dir_;
};

// Only the last extension changes.
void TstImageFiles::partnerNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("bit");
    QTest::newRow("plain") << "fw.img"
                           << "fw.bit";
    QTest::newRow("dotted") << "fw-1.4.2.img"
                            << "fw-1.4.2.bit";
    // The dot in the folder name must not count as an extension. Cutting at the last dot of the
    // whole path would give "rel.bit".
    QTest::newRow("dotted folder") << "rel.2/fw"
                                   << "rel.2/fw.bit";
    // A leading dot starts a hidden name, not an extension, so the new one is appended and ".img"
    // stays.
    QTest::newRow("hidden file") << "dir/.img"
                                 << "dir/.img.bit";
    QTest::newRow("no extension") << "firmware"
                                  << "firmware.bit";
}

void TstImageFiles::partnerNames()
{
    QFETCH(QString, path);
    QFETCH(QString, bit);
    QCOMPARE(partnerName(path, "bit"), bit);
}

// Each row in a folder of its own: the files there, the one chosen, and the
// partner found (or the name looked for, or the candidates).
void TstImageFiles::partners_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("path");           // Found / Missing: relative to the row's folder
    QTest::addColumn<QStringList>("candidates"); // Ambiguous
    // The states are kept as int, a type that table columns and QCOMPARE handle directly.
    const int found = int(Partner::State::Found);
    const int missing = int(Partner::State::Missing);
    const int ambiguous = int(Partner::State::Ambiguous);
    QTest::newRow("same case") << QStringList{"fw.img", "fw.bit"} << "fw.img"
                               << "bit" << found << "fw.bit" << QStringList{};
    QTest::newRow("upper case") << QStringList{"BOARD.IMG", "BOARD.BIT"} << "BOARD.IMG"
                                << "bit" << found << "BOARD.BIT" << QStringList{};
    QTest::newRow("lower file, upper partner")
        << QStringList{"board.img", "board.BIT"} << "board.img"
        << "bit" << found << "board.BIT" << QStringList{};
    QTest::newRow("upper file, mixed partner") << QStringList{"B.BIT", "B.Img"} << "B.BIT"
                                               << "img" << found << "B.Img" << QStringList{};
    // Both partners exist here, which takes a case-sensitive file system. The chosen file's
    // upper-case extension decides for "t.BIT".
    QTest::newRow("two: the upper one for an upper file")
        << QStringList{"t.IMG", "t.bit", "t.BIT"} << "t.IMG"
        << "bit" << found << "t.BIT" << QStringList{};
    QTest::newRow("two: the lower one for a lower file")
        << QStringList{"t.img", "t.bit", "t.BIT"} << "t.img"
        << "bit" << found << "t.bit" << QStringList{};
    // "Img" is neither all upper nor all lower, so it favours neither file. The candidates are
    // compared in order, with "BIT" before "bit".
    QTest::newRow("two, neither in a mixed file's case")
        << QStringList{"t.Img", "t.bit", "t.BIT"} << "t.Img"
        << "bit" << ambiguous << "" << QStringList{"t.BIT", "t.bit"};
    QTest::newRow("two mixed, none in the file's case")
        << QStringList{"t.IMG", "t.Bit", "t.bIT"} << "t.IMG"
        << "bit" << ambiguous << "" << QStringList{"t.Bit", "t.bIT"};
    // Ignoring case applies to the extension alone: "FW" is not "fw". For a missing partner the
    // path holds the name looked for.
    QTest::newRow("the rest of the name must match")
        << QStringList{"fw.img", "FW.bit"} << "fw.img"
        << "bit" << missing << "fw.bit" << QStringList{};
    // The extension is asked for as "bit" but reported as "BIT", following the chosen file.
    QTest::newRow("missing, named in the file's case")
        << QStringList{"UP.IMG"} << "UP.IMG"
        << "bit" << missing << "UP.BIT" << QStringList{};
    // Upper case would give "odd.BIT", the chosen file itself, so the missing partner is named in
    // lower case instead.
    QTest::newRow("never the chosen file itself") << QStringList{"odd.BIT"} << "odd.BIT"
                                                  << "bit" << missing << "odd.bit" << QStringList{};
    QTest::newRow("the other one of the same extension")
        << QStringList{"odd.BIT", "odd.bit"} << "odd.BIT"
        << "bit" << found << "odd.bit" << QStringList{};
}

void TstImageFiles::partners()
{
    QFETCH(QStringList, files);
    QFETCH(QString, chosen);
    QFETCH(QString, extension);
    QFETCH(int, state);
    QFETCH(QString, path);
    QFETCH(QStringList, candidates);
    // Tags must stay unique, or two rows would share a folder and see each other's files.
    const QString folder = dir_.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(folder));
    // The files stay empty, as the expectations concern just their names.
    for (const QString &name : files) {
        QFile f(folder + '/' + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const Partner p = findPartner(folder + '/' + chosen, extension);
    QCOMPARE(int(p.state), state);
    // An ambiguous answer is judged by its candidates, the other two states by their path.
    if (p.state == Partner::State::Ambiguous) {
        QStringList expected;
        for (const QString &c : candidates)
            expected << folder + '/' + c;
        QCOMPARE(p.candidates, expected);
    } else {
        QCOMPARE(p.path, folder + '/' + path);
    }
}

// Typed answers: the names, or the problem with its line and word.
void TstImageFiles::slotNames_data()
{
    using P = SlotNamesParse::Problem;
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("problem");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("count");
    // Spaces or a tab may part port and name, a trailing comment is cut off, and the name keeps
    // its inner space: "1-2.10 B 1" gives "B 1".
    QTest::newRow("names, comments and blank lines")
        << QByteArray("# bench 3\n1-2.3 A1\n\n  1-2.4\tA2  # left\n1-2.10 B 1\n") << int(P::None)
        << 0 << "" << 3;
    QTest::newRow("empty") << QByteArray() << int(P::None) << 0 << "" << 0;
    QTest::newRow("not a port") << QByteArray("1-2.3 A1\nhidraw0 A2\n") << int(P::NotAPort) << 2
                                << "hidraw0" << 0;
    // The comment swallows the would-be name, leaving a port alone. The word reported is that
    // port.
    QTest::newRow("no name") << QByteArray("1-2.3 # A1\n") << int(P::NoName) << 1 << "1-2.3" << 0;
    QTest::newRow("port twice") << QByteArray("1-2.3 A1\n\n1-2.3 A2\n") << int(P::PortTwice) << 3
                                << "1-2.3" << 0;
    // Here the word is the repeated name, not the port in front of it.
    QTest::newRow("name twice") << QByteArray("1-2.3 A1\n1-2.4 A1\n") << int(P::NameTwice) << 2
                                << "A1" << 0;
}

void TstImageFiles::slotNames()
{
    QFETCH(QByteArray, text);
    QFETCH(int, problem);
    QFETCH(int, line);
    QFETCH(QString, word);
    QFETCH(int, count);
    const SlotNamesParse parsed = parseSlotNames(text);
    QCOMPARE(int(parsed.problem), problem);
    QCOMPARE(parsed.line, line);
    QCOMPARE(parsed.word, word);
    QCOMPARE(int(parsed.names.size()), count);
    // Just the first row expects three names, so the lookups of its ports run for that row alone.
    if (count == 3) {
        QCOMPARE(parsed.names.at("1-2.3"), QStringLiteral("A1"));
        QCOMPARE(parsed.names.at("1-2.4"), QStringLiteral("A2"));
        QCOMPARE(parsed.names.at("1-2.10"), QStringLiteral("B 1"));
    }
}

QTEST_GUILESS_MAIN(TstImageFiles)
#include "tst_image_files.moc"
