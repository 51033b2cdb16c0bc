// The operating system's message for an error code, as the log lines show it.
#include <QTest>

#include <cerrno>
#include <clocale>

#include "device/hid_types.h"

using korvex::systemErrorText;

// Checks systemErrorText, which turns an errno value into message text. One test compares a table
// of codes with exact strings; the other sweeps a range of codes and checks only the form of each
// text. The exact strings hold in the C locale, which initTestCase sets before QTest runs the
// other slots.
class TestSystemError : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void knownCodes_data();
    void knownCodes();
    void noTrailingStopBlankOrControl();
};

void TestSystemError::initTestCase()
{
    // The expected texts below are the untranslated messages.
    std::setlocale(LC_ALL, "C");
}

void TestSystemError::knownCodes_data()
{
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("EACCES") << uint(EACCES) << QStringLiteral("Permission denied");
    QTest::newRow("ENODEV") << uint(ENODEV) << QStringLiteral("No such device");
    QTest::newRow("ENOENT") << uint(ENOENT) << QStringLiteral("No such file or directory");
    QTest::newRow("EIO") << uint(EIO) << QStringLiteral("Input/output error");
    QTest::newRow("ETIMEDOUT") << uint(ETIMEDOUT) << QStringLiteral("Connection timed out");
    // A code without a message of its own still gives text, with the number in decimal.
    QTest::newRow("unknown code") << 99999u << QStringLiteral("Unknown error 99999");
}

void TestSystemError::knownCodes()
{
    QFETCH(uint, code);
    QFETCH(QString, text);

    QCOMPARE(systemErrorText(code), text);
}

void TestSystemError::noTrailingStopBlankOrControl()
{
    // Every message is one clean phrase: the log appends its own punctuation.
    constexpr uint32_t kLastCheckedCode = 200;
    for (uint32_t code = 0; code <= kLastCheckedCode; ++code) {
        const QString text = systemErrorText(code);
        // The sweep starts at 0, so "no error" needs a text as well.
        QVERIFY2(!text.isEmpty(), qPrintable(QString::number(code)));
        QVERIFY2(!text.endsWith(QLatin1Char('.')) && !text.endsWith(QLatin1Char(' ')),
                 qPrintable(text));
        // 0x20 is the blank: a tab or line break fails at any position, not just at the end.
        for (const QChar c : text)
            QVERIFY2(c.unicode() >= 0x20, qPrintable(QString::number(code)));
    }
}

QTEST_APPLESS_MAIN(TestSystemError)

#include "tst_system_error.moc"
