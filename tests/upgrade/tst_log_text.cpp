// Control, format and other invisible characters in log lines and device
// strings are shown as escapes, so that a file name cannot add lines to the
// log and two serials cannot look alike or show reordered; everything else is
// left alone.
#include <QtTest>

#include <set>

#include "upgrade/log_text.h"

using namespace korvex;

// Checks escapeControlCharacters from two sides. The escapes table fixes the exact spelling of the
// result for chosen strings, and everyControlCharacterIsEscaped sweeps the whole Unicode range by
// category, which catches characters that the table does not list. Both look only at the returned
// string and share no state, so they can run in any order.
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
    // Put together from a QChar, because a literal that starts with a NUL would reach QString as
    // an empty C string.
    QTest::newRow("nul") << QString(QChar(0)) + "x"
                         << "\\x00x";
    QTest::newRow("escape") << "\x1b[31mred"
                            << "\\x1B[31mred";
    QTest::newRow("unit separator") << "\x1f"
                                    << "\\x1F";
    QTest::newRow("delete") << "a\x7f"
                            << "a\\x7F";
    // C1 controls take the two-digit \x form, as the C0 ones do. The b after 85 is the letter from
    // the input, not a third digit.
    QTest::newRow("next line C1") << QString::fromUtf16(u"a\u0085b") << "a\\x85b";
    QTest::newRow("last C1") << QString::fromUtf16(u"\u009f") << "\\x9F";
    QTest::newRow("line separator") << QString::fromUtf16(u"a\u2028b\u2029") << "a\\u2028b\\u2029";
    // A serial that would show reversed, or two serials that would look alike.
    QTest::newRow("right-to-left override")
        << QString::fromUtf16(u"SN\u202E4321") << "SN\\u202E4321";
    QTest::newRow("embeddings and pop")
        << QString::fromUtf16(u"\u202Aa\u202Bb\u202Cc\u202D") << "\\u202Aa\\u202Bb\\u202Cc\\u202D";
    QTest::newRow("isolates") << QString::fromUtf16(u"\u2066a\u2067b\u2068c\u2069")
                              << "\\u2066a\\u2067b\\u2068c\\u2069";
    QTest::newRow("marks") << QString::fromUtf16(u"a\u200Eb\u200Fc\u061C")
                           << "a\\u200Eb\\u200Fc\\u061C";
    QTest::newRow("zero width") << QString::fromUtf16(u"A\u200BB\u200CC\u200DD")
                                << "A\\u200BB\\u200CC\\u200DD";
    QTest::newRow("word joiner and invisible operators")
        << QString::fromUtf16(u"\u2060\u2061\u2062\u2063\u2064")
        << "\\u2060\\u2061\\u2062\\u2063\\u2064";
    // fromUtf16 would take a leading U+FEFF as a byte order mark and drop it, so the string is
    // built from a QChar.
    QTest::newRow("byte order mark") << QString(QChar(0xFEFF)) + "SN1"
                                     << "\\uFEFFSN1";
    QTest::newRow("soft hyphen") << QString::fromUtf16(u"SN\u00AD1") << "SN\\u00AD1";
    QTest::newRow("mongolian vowel separator") << QString::fromUtf16(u"a\u180Eb") << "a\\u180Eb";
    // The category is a nonspacing mark, which the sweep below does not judge, so only this row
    // covers the character.
    QTest::newRow("variation selector") << QString::fromUtf16(u"A\uFE0F") << "A\\uFE0F";
    QTest::newRow("hangul filler") << QString::fromUtf16(u"\u3164") << "\\u3164";
    QTest::newRow("combining grapheme joiner") << QString::fromUtf16(u"a\u034Fb") << "a\\u034Fb";
    QTest::newRow("tag character") << QString::fromUcs4(U"SN\U000E0041") << "SN\\U000E0041";
    QTest::newRow("lone high surrogate") << QString(QChar(0xD800)) + "x"
                                         << "\\uD800x";
    QTest::newRow("lone low surrogate") << "x" + QString(QChar(0xDC00)) << "x\\uDC00";
    // A complete surrogate pair is an ordinary character and passes unchanged, unlike the lone
    // halves above.
    const QString emoji = QString::fromUcs4(U"SN \U0001F600 \u00E9");
    QTest::newRow("astral and accented kept") << emoji << emoji;
    QTest::newRow("backslash kept") << "C:\\fw\\n.img"
                                    << "C:\\fw\\n.img";
    // U+00A0 comes right after the C1 range but is a space separator, so it must stay.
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
    // No character that can break a line, reorder it or hide in it survives,
    // whatever it is; letters, digits, punctuation, symbols and spaces stay.
    const std::set<char32_t> fillers{0x115F, 0x1160, 0x3164, 0xFFA0}; // letters that show nothing
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Up to 0xFFFF the value goes in as one QChar, so that lone surrogates and U+FEFF reach
        // the function without any decoding.
        const QString in = QChar::requiresSurrogates(c) ? QString::fromUcs4(&c, 1)
                                                        : QString(QChar(char16_t(c)));
        const QString out = escapeControlCharacters(in);
        const QChar::Category cat = QChar::category(c);
        const bool hidden = cat == QChar::Other_Control || cat == QChar::Other_Format
                            || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph
                            || cat == QChar::Other_Surrogate || fillers.count(c) != 0;
        if (hidden) {
            // The size is checked too, because a single backslash would pass startsWith without
            // being an escape.
            QVERIFY2(out.size() > 1 && out.startsWith(u'\\'), qPrintable(QString::number(c, 16)));
            for (QChar shownChar : out)
                QVERIFY(shownChar.unicode() >= 0x20 && shownChar.unicode() < 0x7F);
            continue;
        }
        // Relies on the order of QChar::Category: numbers to space separator, then the line,
        // paragraph and Other categories, then letters to symbols. Marks, private use and
        // unassigned code points fall outside both ranges and are not checked here.
        const bool visible = (cat >= QChar::Number_DecimalDigit && cat <= QChar::Separator_Space)
                             || (cat >= QChar::Letter_Uppercase && cat <= QChar::Symbol_Other);
        if (visible)
            QVERIFY2(out == in, qPrintable(QString::number(c, 16)));
    }
}

QTEST_APPLESS_MAIN(TstLogText)
#include "tst_log_text.moc"
