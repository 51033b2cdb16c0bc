// Derivation of the image and bitstream names from the chosen file, and the
// recognition of both kinds by their first two bytes.
#include <QtTest>

#include "upgrade/firmware_names.h"

using namespace korvex;

// The separators are passed in for the Windows and POSIX tables, so both sets of rules are tested
// on every platform. Only platformSeparators depends on the system it is built for.
class TstFirmwareNames : public QObject {
    Q_OBJECT
private slots:
    void windowsNames_data();
    void windowsNames();
    void posixNames_data();
    void posixNames();
    void platformSeparators();
    void base_data();
    void base();
    void recognition_data();
    void recognition();
};

namespace {
// platformSeparators compares the whole string, so the order of the characters matters as well as
// the set.
const QString kWindowsSeparators = QStringLiteral("\\/:");
const QString kPosixSeparators = QStringLiteral("/");

// Shared by both name tables. The column names must match the QFETCH calls in windowsNames and
// posixNames.
void addNameColumns()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("bitstream");
}
} // namespace

void TstFirmwareNames::windowsNames_data()
{
    addNameColumns();
    QTest::newRow("img") << "C:\\fw\\board.img"
                         << "C:\\fw\\board.img"
                         << "C:\\fw\\board.bit";
    QTest::newRow("bit") << "C:\\fw\\board.bit"
                         << "C:\\fw\\board.img"
                         << "C:\\fw\\board.bit";
    // The name is cut after its first dot, not its last: "board.rev2.bit" becomes "board.", and
    // then "img" or "bit" is added. The extra "rev2." is lost.
    QTest::newRow("two dots") << "C:\\fw\\board.rev2.bit"
                              << "C:\\fw\\board.img"
                              << "C:\\fw\\board.bit";
    QTest::newRow("other ext") << "C:\\fw\\board.txt"
                               << "C:\\fw\\board.img"
                               << "C:\\fw\\board.bit";
    // With no dot to cut at, the whole name is the base and no dot is inserted, hence "boardimg".
    QTest::newRow("no dot") << "C:\\fw\\board"
                            << "C:\\fw\\boardimg"
                            << "C:\\fw\\boardbit";
    QTest::newRow("trailing dot") << "C:\\fw\\board."
                                  << "C:\\fw\\board.img"
                                  << "C:\\fw\\board.bit";
    // A dot in first place counts like any other: the base of ".cfg" is "." and the results are
    // ".img" and ".bit".
    QTest::newRow("leading dot") << "C:\\fw\\.cfg"
                                 << "C:\\fw\\.img"
                                 << "C:\\fw\\.bit";
    // Only the part after the last separator is searched for a dot. If the folder were searched
    // too, the cut would fall in "fw.d" and give "C:\fw.img".
    QTest::newRow("dot in folder") << "C:\\fw.d\\x"
                                   << "C:\\fw.d\\ximg"
                                   << "C:\\fw.d\\xbit";
    QTest::newRow("drive only") << "C:board.bit"
                                << "C:board.img"
                                << "C:board.bit";
    // The forward slash must separate here too. If only the backslash and colon did, the name part
    // would be "/fw.d/board.bit" and the image would come out as "C:/fw.img".
    QTest::newRow("forward slash") << "C:/fw.d/board.bit"
                                   << "C:/fw.d/board.img"
                                   << "C:/fw.d/board.bit";
    QTest::newRow("no folder") << "board.img"
                               << "board.img"
                               << "board.bit";
}

void TstFirmwareNames::windowsNames()
{
    QFETCH(QString, chosen);
    QFETCH(QString, image);
    QFETCH(QString, bitstream);
    const FirmwareNames names = deriveFirmwareNames(chosen, kWindowsSeparators);
    QCOMPARE(names.imageName, image);
    QCOMPARE(names.bitstreamName, bitstream);
}

void TstFirmwareNames::posixNames_data()
{
    addNameColumns();
    QTest::newRow("img") << "/fw/board.img"
                         << "/fw/board.img"
                         << "/fw/board.bit";
    QTest::newRow("bit") << "/fw/board.bit"
                         << "/fw/board.img"
                         << "/fw/board.bit";
    QTest::newRow("two dots") << "/fw/board.rev2.bit"
                              << "/fw/board.img"
                              << "/fw/board.bit";
    QTest::newRow("other ext") << "/fw/board.txt"
                               << "/fw/board.img"
                               << "/fw/board.bit";
    QTest::newRow("no dot") << "/fw/board"
                            << "/fw/boardimg"
                            << "/fw/boardbit";
    QTest::newRow("trailing dot") << "/fw/board."
                                  << "/fw/board.img"
                                  << "/fw/board.bit";
    QTest::newRow("leading dot") << "/fw/.cfg"
                                 << "/fw/.img"
                                 << "/fw/.bit";
    QTest::newRow("dot in folder") << "/fw.d/x"
                                   << "/fw.d/ximg"
                                   << "/fw.d/xbit";
    // On POSIX ":" and "\" are ordinary file name characters.
    QTest::newRow("colon in name") << "/fw/a:b.c.bit"
                                   << "/fw/a:b.img"
                                   << "/fw/a:b.bit";
    QTest::newRow("backslash in name") << "/fw/a\\b.d/x.bit"
                                       << "/fw/a\\b.d/x.img"
                                       << "/fw/a\\b.d/x.bit";
    // The name part is a single dot, which is taken as an ordinary base and not as the current
    // folder.
    QTest::newRow("dot only") << "/fw/."
                              << "/fw/.img"
                              << "/fw/.bit";
    // An empty name part has an empty base, so the results are the bare extensions inside the
    // folder.
    QTest::newRow("empty name part") << "/fw/"
                                     << "/fw/img"
                                     << "/fw/bit";
    QTest::newRow("no folder") << "board.bit"
                               << "board.img"
                               << "board.bit";
    // The only separator is the first character, and it must stay in the result.
    QTest::newRow("root") << "/board.rev2.img"
                          << "/board.img"
                          << "/board.bit";
}

void TstFirmwareNames::posixNames()
{
    QFETCH(QString, chosen);
    QFETCH(QString, image);
    QFETCH(QString, bitstream);
    const FirmwareNames names = deriveFirmwareNames(chosen, kPosixSeparators);
    QCOMPARE(names.imageName, image);
    QCOMPARE(names.bitstreamName, bitstream);
}

void TstFirmwareNames::platformSeparators()
{
#ifdef Q_OS_WIN
    QCOMPARE(defaultDirectorySeparators(), kWindowsSeparators);
    // Called without separators, the function must use the platform's own set. The dotted folder
    // shows it: "fw.d" stays whole and only "x" is extended.
    QCOMPARE(deriveFirmwareNames(QStringLiteral("C:\\fw.d\\x")).imageName,
             QStringLiteral("C:\\fw.d\\ximg"));
#else
    QCOMPARE(defaultDirectorySeparators(), kPosixSeparators);
    // The default set is the one the product uses for real paths.
    QCOMPARE(deriveFirmwareNames(QStringLiteral("/fw.d/x")).imageName,
             QStringLiteral("/fw.d/ximg"));
    QCOMPARE(deriveFirmwareNames(QStringLiteral("/fw/a:b.bit")).bitstreamName,
             QStringLiteral("/fw/a:b.bit"));
#endif
}

void TstFirmwareNames::base_data()
{
    // The base includes the dot it was cut at, which is why callers add "img" and not ".img".
    // Without a dot it is the complete name part.
    QTest::addColumn<QString>("namePart");
    QTest::addColumn<QString>("base");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("single dot") << "."
                                << ".";
    QTest::newRow("single char") << "a"
                                 << "a";
    // The cut comes after the first of the two dots, so one remains.
    QTest::newRow("two dots") << ".."
                              << ".";
    QTest::newRow("last char dot") << "ab."
                                   << "ab.";
    QTest::newRow("first dot wins") << "a.b.c"
                                    << "a.";
    QTest::newRow("no dot") << "abc"
                            << "abc";
    // A full-width full stop (U+FF0E) is not 0x2E.
    QTest::newRow("not ascii dot")
        << QString::fromUtf16(u"a\uFF0Eb") << QString::fromUtf16(u"a\uFF0Eb");
    // Letters outside Latin pass through unchanged and the cut still falls right after the ASCII
    // dot.
    QTest::newRow("non-latin") << QString::fromUtf16(u"\u043F\u0440.bit")
                               << QString::fromUtf16(u"\u043F\u0440.");
}

void TstFirmwareNames::base()
{
    QFETCH(QString, namePart);
    QFETCH(QString, base);
    QCOMPARE(baseOfNamePart(namePart), base);
}

void TstFirmwareNames::recognition_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("mainImage");
    QTest::addColumn<bool>("bitstream");
    // Content shorter than two bytes must be rejected by both checks, including when its one byte
    // matches.
    QTest::newRow("empty") << QByteArray() << false << false;
    QTest::newRow("one byte C") << QByteArray("C") << false << false;
    QTest::newRow("one byte FF") << QByteArray("\xFF", 1) << false << false;
    QTest::newRow("CY exact") << QByteArray("CY") << true << false;
    // The explicit length keeps the zero byte and the one after it; otherwise the literal would
    // end at "CY" and repeat the row above.
    QTest::newRow("CY longer") << QByteArray("CY\x00\x01", 4) << true << false;
    // The mark is case-sensitive, and the next row shows that the order of its bytes counts too.
    QTest::newRow("cy lower") << QByteArray("cy") << false << false;
    QTest::newRow("YC") << QByteArray("YC") << false << false;
    QTest::newRow("FF 00 exact") << QByteArray("\xFF\x00", 2) << false << true;
    QTest::newRow("FF 00 longer") << QByteArray("\xFF\x00\xFF\xFF", 4) << false << true;
    // The first byte alone is not enough: FF must be followed by 00.
    QTest::newRow("FF 01") << QByteArray("\xFF\x01", 2) << false << false;
    QTest::newRow("00 FF") << QByteArray("\x00\xFF", 2) << false << false;
}

void TstFirmwareNames::recognition()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, mainImage);
    QFETCH(bool, bitstream);
    // Both checks run on every row, so content of one kind is also shown to be refused as the
    // other.
    QCOMPARE(isMainFirmwareImage(content), mainImage);
    QCOMPARE(isFpgaBitstream(content), bitstream);
}

QTEST_GUILESS_MAIN(TstFirmwareNames)
#include "tst_firmware_names.moc"
