// The device information window, filled from devices of the in-process backend.
#include <QtTest>

#include <QLabel>
#include <QListWidget>

#include "device/hid_controller.h"
#include "service/Info.h"
#include "sim/fake_hid_backend.h"

using namespace korvex;

namespace {

// A controller that knows exactly one device, built from devSetup.
struct OneDevice {
    // Declared before ctl, which is built on a reference to it. Members go in reverse order, so
    // the controller is gone before the backend it uses.
    FakeHidBackend backend;
    HidController ctl{backend};
    HidDevice *dev = nullptr;

    // The device has to be plugged before Scan, which is what makes the controller list it. With
    // no device or more than one, dev stays null, so tests check it before use.
    explicit OneDevice(FakeDeviceSetup devSetup)
    {
        backend.plug(std::move(devSetup));
        ctl.Scan();
        const auto devices = ctl.Devices();
        if (devices.size() == 1)
            dev = devices.front();
    }
};

QStringList items(const QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Strings and languages are cleared so that the two lists of the form hold just what a test adds
// itself.
FakeDeviceSetup plainSetup()
{
    FakeDeviceSetup devSetup = korvexDeviceSetup(0x00F8);
    devSetup.strings.clear();
    devSetup.languages.clear();
    return devSetup;
}

} // namespace

// Most tests set Dev and call FormShow directly, which fills the labels and lists without a window
// on screen. The tests that depend on exposure, resizing or the frame call show() and wait for the
// window system instead.
class TestInfoForm : public QObject {
    Q_OBJECT
private slots:
    void designTimeState();
    void identityAndLengths_data();
    void identityAndLengths();
    void names();
    void markupShownLiterally();
    void deviceStringsEscaped();
    void indexedStrings_data();
    void indexedStrings();
    void languages_data();
    void languages();
    void languageIdName_data();
    void languageIdName();
    void showingFillsOnce();
    void listsFollowResize();
    void outerSizeIncludesFrame();
};

void TestInfoForm::designTimeState()
{
    // No Dev is set, so the texts read here are the ones the form is built with. A length of 0 is
    // already there, which a device without reports later relies on.
    TInfoForm form;
    QCOMPARE(form.windowTitle(), QStringLiteral("HID Device Info"));
    QCOMPARE(form.InputLen->text(), QStringLiteral("0"));
    QCOMPARE(form.OutputLen->text(), QStringLiteral("0"));
    QCOMPARE(form.FeatureLen->text(), QStringLiteral("0"));
    QCOMPARE(form.Vid->text(), QStringLiteral("Vid"));
    QCOMPARE(form.Label10->text(), QStringLiteral("Vendor name:"));
    QCOMPARE(form.Label12->text(), QStringLiteral("Languages"));
    QCOMPARE(form.Label12->pos(), QPoint(400, 56));
    QCOMPARE(form.DevStrings->geometry(), QRect(232, 72, 161, 297));
    QCOMPARE(form.LangStrings->geometry(), QRect(400, 72, 161, 297));
    QVERIFY(!(form.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
    // pixelSize() gives -1 for a font sized in points, so this also proves that the size is set in
    // pixels.
    QCOMPARE(form.font().pixelSize(), 13);
    // Without a device, showing fills nothing.
    form.FormShow();
    QCOMPARE(form.Vid->text(), QStringLiteral("Vid"));
}

void TestInfoForm::identityAndLengths_data()
{
    QTest::addColumn<int>("vid");
    QTest::addColumn<int>("pid");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("inputLen");
    QTest::addColumn<int>("outputLen");
    QTest::addColumn<int>("featureLen");
    QTest::addColumn<QStringList>("expected"); // Vid, Pid, Vers, Input, Output, Feature
    // The lengths count the report ID byte, while the form shows the data bytes alone, in hex
    // without padding: 129 - 1 = 128 is 80, and 517 - 1 = 516 is 204. The three identity values
    // are padded to four digits.
    QTest::newRow("korvex device") << 0x04B4 << 0x00F8 << 0x0100 << 129 << 517 << 0
                                   << QStringList{"04B4", "00F8", "0100", "80", "204", "0"};
    // A length of 1 leaves no data after the ID byte, so 1 - 1 shows as 0.
    QTest::newRow("length 1 shows 0")
        << 0x1 << 0xABCD << 0 << 1 << 1 << 1 << QStringList{"0001", "ABCD", "0000", "0", "0", "0"};
    // A length of 0 must not have one taken off, or it would show as -1 or wrap round to FFFF.
    QTest::newRow("no reports keep design-time 0")
        << 0xFFFF << 0x00F9 << 0x1234 << 0 << 0 << 0
        << QStringList{"FFFF", "00F9", "1234", "0", "0", "0"};
    // 65535 - 1 = 65534 is FFFE and 65 - 1 = 64 is 40.
    QTest::newRow("16-bit maximum length")
        << 0x04B4 << 0x00F9 << 0xFFFF << 65535 << 2 << 65
        << QStringList{"04B4", "00F9", "FFFF", "FFFE", "1", "40"};
}

void TestInfoForm::identityAndLengths()
{
    QFETCH(int, vid);
    QFETCH(int, pid);
    QFETCH(int, version);
    QFETCH(int, inputLen);
    QFETCH(int, outputLen);
    QFETCH(int, featureLen);
    QFETCH(QStringList, expected);

    FakeDeviceSetup devSetup = plainSetup();
    // The table columns are int, and a braced list refuses to narrow int to 16 bits, hence the
    // casts.
    devSetup.info.attributes = {uint16_t(vid), uint16_t(pid), uint16_t(version)};
    devSetup.info.caps = {uint16_t(inputLen), uint16_t(outputLen), uint16_t(featureLen)};
    OneDevice world(devSetup);
    QVERIFY(world.dev);

    TInfoForm form;
    // Dev must be set before FormShow, which fills nothing without it.
    form.Dev = world.dev;
    form.FormShow();
    const QStringList shown{form.Vid->text(),      form.Pid->text(),       form.Vers->text(),
                            form.InputLen->text(), form.OutputLen->text(), form.FeatureLen->text()};
    QCOMPARE(shown, expected);
}

void TestInfoForm::names()
{
    FakeDeviceSetup devSetup = plainSetup();
    devSetup.info.vendorName = QStringLiteral("Korvex");
    // A null name has to leave the label empty. QString compares null and empty as equal, so the
    // check below accepts either.
    devSetup.info.productName = QString();
    devSetup.info.serialNumber = QStringLiteral("SN-42");
    OneDevice world(devSetup);
    QVERIFY(world.dev);
    TInfoForm form;
    form.Dev = world.dev;
    form.FormShow();
    QCOMPARE(form.VendorName->text(), QStringLiteral("Korvex"));
    QCOMPARE(form.ProductName->text(), QString());
    QCOMPARE(form.SerialNo->text(), QStringLiteral("SN-42"));
}

// A device that names itself in markup gets its name shown as written, not
// rendered: the label is as wide as the whole text with its tags.
void TestInfoForm::markupShownLiterally()
{
    FakeDeviceSetup devSetup = plainSetup();
    devSetup.info.productName = QStringLiteral("<b>X</b>");
    devSetup.info.vendorName = QStringLiteral("<i>Korvex</i>");
    devSetup.info.serialNumber = QStringLiteral("<font color=red>SN</font>");
    OneDevice world(devSetup);
    QVERIFY(world.dev);
    TInfoForm form;
    form.Dev = world.dev;
    form.show();
    // The widths below are read from the shown window, after its labels have been filled and laid
    // out.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    for (QLabel *label : {form.ProductName, form.VendorName, form.SerialNo}) {
        QCOMPARE(label->textFormat(), Qt::PlainText);
        // The width of the raw characters, tags included. Rendered as markup, "<b>X</b>" would
        // need room for the X alone and fall short of it.
        const int literalWidth = label->fontMetrics().horizontalAdvance(label->text());
        QVERIFY2(label->sizeHint().width() >= literalWidth, qPrintable(label->objectName()));
        // The size hint above is what the label asks for; this is what it really got, so a clipped
        // name fails here.
        QVERIFY2(label->width() >= literalWidth, qPrintable(label->objectName()));
    }
    QCOMPARE(form.ProductName->text(), QStringLiteral("<b>X</b>"));
    form.close();
}

// Direction and invisible characters in what the device says are shown as
// escapes, in the name labels and in the indexed strings.
void TestInfoForm::deviceStringsEscaped()
{
    FakeDeviceSetup devSetup = plainSetup();
    // The characters are written as escapes because they can't be seen in an editor: U+200B has no
    // width, and the others below steer text direction.
    devSetup.info.vendorName = QString::fromUtf16(u"Kor\u200Bvex");
    devSetup.info.productName = QString::fromUtf16(u"\u2067Board\u2069");
    devSetup.info.serialNumber = QString::fromUtf16(u"SN\u202E4321");
    // A line break inside a string is escaped too, which keeps the entry on one row.
    devSetup.strings = {{1, QString::fromUtf16(u"A\u202DB\nC")}};
    OneDevice world(devSetup);
    QVERIFY(world.dev);
    TInfoForm form;
    form.Dev = world.dev;
    form.FormShow();
    QCOMPARE(form.VendorName->text(), QStringLiteral("Kor\\u200Bvex"));
    QCOMPARE(form.ProductName->text(), QStringLiteral("\\u2067Board\\u2069"));
    QCOMPARE(form.SerialNo->text(), QStringLiteral("SN\\u202E4321"));
    QCOMPARE(items(form.DevStrings), QStringList{"  1) A\\u202DB\\nC"});
}

void TestInfoForm::indexedStrings_data()
{
    QTest::addColumn<QList<int>>("indexes");
    QTest::addColumn<QStringList>("expected");
    // The indexes are added in falling order and expected in rising order. Numbers are
    // right-aligned to three places, so 1 gets two blanks and 100 none.
    QTest::newRow("1, 2 and 100") << QList<int>{100, 2, 1}
                                  << QStringList{"  1) s1", "  2) s2", "100) s100"};
    // The missing index 2 is skipped and does not end the search.
    QTest::newRow("1 and 3 only") << QList<int>{3, 1} << QStringList{"  1) s1", "  3) s3"};
    // In USB, string descriptor 0 carries the language IDs and no text, so a string stored there
    // must not be listed. 255 is the highest index a byte can hold.
    QTest::newRow("index 0 is not asked, 255 is") << QList<int>{0, 255} << QStringList{"255) s255"};
    QTest::newRow("none") << QList<int>{} << QStringList{};
}

void TestInfoForm::indexedStrings()
{
    QFETCH(QList<int>, indexes);
    QFETCH(QStringList, expected);
    FakeDeviceSetup devSetup = plainSetup();
    for (int idx : indexes)
        devSetup.strings[idx] = QStringLiteral("s%1").arg(idx);
    OneDevice world(devSetup);
    QVERIFY(world.dev);
    TInfoForm form;
    form.Dev = world.dev;
    form.FormShow();
    QCOMPARE(items(form.DevStrings), expected);
}

void TestInfoForm::languages_data()
{
    QTest::addColumn<QList<int>>("ids");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("no languages") << QList<int>{} << QStringList{};
    // Unlike the strings, languages keep the order the device gives. The 0000 in the middle is
    // listed like the rest and does not end the list.
    QTest::newRow("known and unknown, in list order")
        << QList<int>{0x0409, 0x0000, 0x0407, 0xABCD}
        << QStringList{"English (United States)", "unknown Locale ID $0000", "German (Germany)",
                       "unknown Locale ID $ABCD"};
}

void TestInfoForm::languages()
{
    QFETCH(QList<int>, ids);
    QFETCH(QStringList, expected);
    FakeDeviceSetup devSetup = plainSetup();
    for (int id : ids)
        devSetup.languages.push_back(uint16_t(id));
    OneDevice world(devSetup);
    QVERIFY(world.dev);
    TInfoForm form;
    form.Dev = world.dev;
    form.FormShow();
    QCOMPARE(items(form.LangStrings), expected);
}

void TestInfoForm::languageIdName_data()
{
    QTest::addColumn<int>("langId");
    QTest::addColumn<QString>("expected");
    // A language ID has the primary language in its low ten bits and the sublanguage above them:
    // 0x0809 is primary 0x09, English, with sublanguage 2.
    QTest::newRow("en-GB") << 0x0809 << "English (United Kingdom)";
    QTest::newRow("de-CH") << 0x0807 << "German (Switzerland)";
    QTest::newRow("fr-CA") << 0x0C0C << "French (Canada)";
    QTest::newRow("ja-JP") << 0x0411 << "Japanese (Japan)";
    // Brazil is 0x0416 and Portugal 0x0816: the same primary language 0x16, told apart by the
    // sublanguage alone.
    QTest::newRow("pt-BR vs pt-PT") << 0x0816 << "Portuguese (Portugal)";
    QTest::newRow("primary alone is not a locale") << 0x0009 << "unknown Locale ID $0009";
    // Primary 0x09 is English, but 0x7C09 >> 10 gives sublanguage 31. The name is looked up by the
    // whole ID, so it does not fall back to plain English.
    QTest::newRow("unknown sublanguage") << 0x7C09 << "unknown Locale ID $7C09";
    QTest::newRow("hex digits upper-case") << 0x00fe << "unknown Locale ID $00FE";
}

void TestInfoForm::languageIdName()
{
    QFETCH(int, langId);
    QFETCH(QString, expected);
    QCOMPARE(LanguageIdName(uint16_t(langId)), expected);
}

void TestInfoForm::showingFillsOnce()
{
    FakeDeviceSetup devSetup = plainSetup();
    devSetup.strings = {{1, QStringLiteral("Korvex")}};
    devSetup.languages = {0x0409};
    OneDevice world(devSetup);
    QVERIFY(world.dev);
    TInfoForm form;
    form.Dev = world.dev;
    // Here show() itself has to trigger the fill. Were it to run twice and append, the lists below
    // would hold doubled entries.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(items(form.DevStrings), QStringList{"  1) Korvex"});
    QCOMPARE(items(form.LangStrings), QStringList{"English (United States)"});
    QCOMPARE(form.Vid->text(), QStringLiteral("04B4"));
    form.close();
}

void TestInfoForm::listsFollowResize()
{
    TInfoForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QRect devBefore = form.DevStrings->geometry();
    const QRect langBefore = form.LangStrings->geometry();
    const QSize before = form.size();
    form.resize(before.width() + 100, before.height() + 50);
    // The window system may apply a resize later, so the size is polled before the lists are
    // measured.
    QTRY_COMPARE(form.size(), QSize(before.width() + 100, before.height() + 50));
    // The top left corner stays and the bottom right one moves: 161 x 297 becomes 261 x 347.
    QCOMPARE(form.DevStrings->geometry(), devBefore.adjusted(0, 0, 100, 50)); // stretches both ways
    // Both side edges move by 100, so the width stays 161 while the height grows by 50.
    QCOMPARE(form.LangStrings->geometry(),
             langBefore.adjusted(100, 0, 100, 50)); // keeps its right gap, stretches down
}

// 573 x 409 with the frame; the lists keep their distances to the client edges.
void TestInfoForm::outerSizeIncludesFrame()
{
    QWidget owner;
    owner.setGeometry(100, 100, 800, 600);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    // The form lives on the stack and has a parent. Declared after owner, it is destroyed first
    // and leaves the parent's child list, so owner never deletes it.
    TInfoForm form(&owner);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The frame is added by the window system after showing, so the outer size settles with a
    // delay.
    QTRY_COMPARE(form.frameGeometry().size(), QSize(573, 409));
    // The window system gave it a frame, so the client area is smaller.
    QVERIFY(form.size() != QSize(573, 409));
    const QSize client = form.size();
    // Shrinking the client area to make room for the frame must leave the lists at their design
    // geometry, unlike a resize by the user.
    QCOMPARE(form.DevStrings->geometry(), QRect(232, 72, 161, 297));
    QCOMPARE(form.LangStrings->geometry(), QRect(400, 72, 161, 297));
    QCOMPARE(form.frameGeometry().center(), owner.frameGeometry().center());
    // Shown again: the size the user gave it stays.
    form.hide();
    // Resized while hidden, so the next show has a size to preserve that differs from the first
    // one.
    form.resize(client + QSize(20, 10));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Gives a late size correction time to arrive; compared at once, the size could still look
    // right.
    QTest::qWait(10);
    QCOMPARE(form.size(), client + QSize(20, 10));
}

// The form is a widget and needs an application object, which this main creates.
QTEST_MAIN(TestInfoForm)
#include "tst_info_form.moc"
