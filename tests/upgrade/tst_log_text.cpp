// Control characters in activity log lines are shown as escapes, so that a
// file name cannot add lines to the log; everything else is left alone.
#include <QtTest>

#include "upgrade/log_text.h"

using namespace korvex;

class TstLogText : public QObject {
    Q_OBJECT
private slots:
    void escapes_data();
    void escapes();
    void everyControlCharacterIsEscaped();
};

void TstLogText::escapes_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "Open file /fw/board.img "
                           << "Open file /fw/board.img ";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("line feed") << "a\nERROR: forged"
                               << "a\\nERROR: forged";
    QTest::newRow("cr lf") << "a\r\nb"
                           << "a\\r\\nb";
    QTest::newRow("tab") << "a\tb"
                         << "a\\tb";
    QTest::newRow("nul") << QString(QChar(0)) + "x"
                         << "\\x00x";
    QTest::newRow("escape") << "\x1b[31mred"
                            << "\\x1B[31mred";
    QTest::newRow("unit separator") << "\x1f"
                                    << "\\x1F";
    QTest::newRow("delete") << "a\x7f"
                            << "a\\x7F";
    QTest::newRow("next line C1") << QString::fromUtf16(u"a\u0085b") << "a\\x85b";
    QTest::newRow("last C1") << QString::fromUtf16(u"\u009f") << "\\x9F";
    QTest::newRow("line separator") << QString::fromUtf16(u"a\u2028b\u2029") << "a\\u2028b\\u2029";
    QTest::newRow("backslash kept") << "C:\\fw\\n.img"
                                    << "C:\\fw\\n.img";
    const QString nonAscii = QString::fromUtf16(u"Prüfung \u00a0ä€");
    QTest::newRow("non-ascii kept") << nonAscii << nonAscii;
    QTest::newRow("space kept") << "a b "
                                << "a b ";
}

void TstLogText::escapes()
{
    QFETCH(QString, line);
    QFETCH(QString, shown);
    QCOMPARE(escapeControlCharacters(line), shown);
}

void TstLogText::everyControlCharacterIsEscaped()
{
    // No character that can break or reorder a line survives, whatever it is.
    for (char16_t c = 0; c < 0x3000; ++c) {
        const QString out = escapeControlCharacters(QString(QChar(c)));
        const bool control = QChar(c).category() == QChar::Other_Control || c == 0x2028
                             || c == 0x2029;
        if (control) {
            QVERIFY2(out.size() > 1 && out.startsWith(u'\\'), qPrintable(QString::number(c, 16)));
            for (QChar shownChar : out)
                QVERIFY(shownChar.unicode() >= 0x20 && shownChar.unicode() < 0x7F);
        } else {
            QCOMPARE(out, QString(QChar(c)));
        }
    }
}

QTEST_APPLESS_MAIN(TstLogText)
#include "tst_log_text.moc"
