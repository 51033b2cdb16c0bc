// The card-record panel: its controls, the row arrays, EnableRecord, Read,
// RxData and the key filter of the start-bit and bits boxes.
#include <QtTest>

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include <cerrno>
#include <memory>

#include "device/hid_types.h"
#include "service/CardRecord.h"
#include "service/device_list_item.h"
#include "sim/fake_hid_backend.h"
#include "support/fake_time.h"
#include "support/log_lines.h"
#include "support/plugged_device.h"

using namespace korvex;

namespace {

// The panel in a window of its own beside a device list (the raw console's
// DevListBox), logging into a list, rows linked as the window's start-up does.
struct Rig {
    // The backend keeps the clock's address and the pump is given both, so this declaration order
    // matters: members are built top to bottom and destroyed in reverse.
    FakeClock clock;
    FakeHidBackend backend{&clock};
    FakePump pump{clock, &backend};
    // Declared before the window, so it is destroyed after it. The panel is a child of the window
    // and gets this object in its constructor.
    LogLines log;
    QWidget window;                     // owns the panel and the list
    std::unique_ptr<HidController> ctl; // goes before the panel
    // Handed to the panel, which changes it when Read is clicked; the tests set it beforehand and
    // look here for the result.
    HidDevice *currentDevice = nullptr;
    QListWidget *deviceList = nullptr;
    CardRecordPanel *panel = nullptr;
    // Filled by the errorReport hook set in the constructor, one entry for each call.
    QStringList errorReports;

    Rig()
    {
        // The controller has to exist before the panel, whose constructor is given *ctl.
        ctl = std::make_unique<HidController>(backend);
        deviceList = new QListWidget(&window);
        panel = new CardRecordPanel(log, *ctl, currentDevice, deviceList, &window);
        // The hook captures this, so a Rig has to stay where it was built; a copy or a move would
        // leave it filling the old object's list.
        panel->errorReport = [this](const QString &text) { errorReports << text; };
        // Looks the row controls up by object name and stores them in the arrays that row() and
        // the tests index.
        panel->LinkRecordRows();
    }
    // The destructor body runs before any member is destroyed. The controller therefore ends while
    // the log, the panel, currentDevice and errorReports are all still alive; left to member
    // order, errorReports would already be gone.
    ~Rig() { ctl.reset(); }

    // QCOMPARE wants the same type on both sides, and parentWidget() returns a plain QWidget
    // pointer.
    QWidget *panelWidget() const { return panel; }

    // The path, when asked for, is the one a test later passes to backend.inject() to send a
    // report from this device.
    HidDevice *plug(FakeDeviceSetup devSetup, QString *path = nullptr)
    {
        return plugAndScan(backend, *ctl, std::move(devSetup), path);
    }

    // Checks a Korvex device out as a procedure does; it becomes the current one.
    HidDevice *checkOut(uint16_t productId)
    {
        // On failure the result is null and currentDevice keeps its old value.
        HidDevice *dev = nullptr;
        if (!ctl->CheckOutByID(dev, kKorvexVendorId, productId))
            return nullptr;
        currentDevice = dev;
        return dev;
    }

    void listAndSelect(HidDevice *dev)
    {
        // Passing the list as parent appends the item and gives the list ownership of it. The
        // device is attached before the selection, so the item is never selected without one.
        auto *item = new QListWidgetItem(QStringLiteral("device"), deviceList);
        AttachDevice(*item, dev);
        item->setSelected(true);
    }

    // Returns a copy, so a list taken before an action stays as it was while the log grows.
    QStringList lines() const { return log.lines; }

    // Takes n from 1 to 4 without checking it. The order of the nine controls must match the
    // columns table in rowsLinkedByNameAndDisabled(), which pairs them by position. An entry is
    // null where linking found no control.
    std::vector<QWidget *> row(int n) const
    {
        const CardRecordPanel &f = *panel;
        const auto i = size_t(n);
        return {f.lbIndex[i],        f.cmbCardType[i],    f.lbDesc[i],
                f.edtStartBit[i],    f.edtBits[i],        f.edtEndChar[i],
                f.cmbOutputStyle[i], f.cmbEndCharType[i], f.cmbReverseType[i]};
    }
};

QStringList comboItems(const QComboBox *c)
{
    // Texts are kept exactly, leading blanks included, because several entries such as " None" and
    // " User Define" begin with one.
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

} // namespace

// Qt Test runs the private slots in order and calls a slot once for each row of the matching _data
// slot. Every test that touches the panel builds its own Rig, so no state carries over from one
// test to the next.
class TestCardRecord : public QObject {
    Q_OBJECT
private slots:
    void panelControls();
    void rowControls_data();
    void rowControls();
    void rowsLinkedByNameAndDisabled();
    void missingNameStoresNone();
    void enableRecordOutOfRangeChangesNothing_data();
    void enableRecordOutOfRangeChangesNothing();
    void enableRecordOneRow();
    void filterNumberKey_data();
    void filterNumberKey();
    void typingIntoStartBitBoxes();
    void pastedTextReportsErrorAndDropsKey();
    void deleteKeysEdit_data();
    void deleteKeysEdit();
    void rxDataLine_data();
    void rxDataLine();
    void readWithoutListedDevice();
    void readBindsRxDataForKorvexDevice();
    void readWithoutAccessDisablesButtons();
    void readOtherDeviceBindsNothing();
};

// Checks the panel as it stands after construction and linking, before any click: Read can be
// used, Modify cannot.
void TestCardRecord::panelControls()
{
    Rig rig;
    CardRecordPanel &f = *rig.panel;
    QCOMPARE(f.lbTitle->text(), QStringLiteral("Q7740"));
    QCOMPARE(f.lbTitle->geometry(), QRect(19, 9, 57, 24));
    QCOMPARE(f.lbTitle->font().pixelSize(), 20);
    QCOMPARE(f.lbProductName->text(), QStringLiteral(" Advanced USB HID Reader"));
    // The alignment is a set of flags; masking out AlignRight leaves the vertical alignment free.
    QVERIFY(f.lbProductName->alignment() & Qt::AlignRight);
    QCOMPARE(f.Image1->geometry(), QRect(1, 1, 548, 335));
    QCOMPARE(f.Label2->text(), QStringLiteral("Log:"));
    QCOMPARE(f.Label2->parentWidget(), rig.panelWidget());
    QCOMPARE(f.btnModify->text(), QStringLiteral("Modify"));
    QCOMPARE(f.btnModify->geometry(), QRect(386, 342, 75, 25));
    QVERIFY(!f.btnModify->isEnabled());
    QCOMPARE(f.btnRead->text(), QStringLiteral("Read"));
    QCOMPARE(f.btnRead->geometry(), QRect(467, 342, 75, 25));
    QVERIFY(f.btnRead->isEnabled());
    QCOMPARE(f.memoLog->geometry(), QRect(7, 376, 534, 65));
    QCOMPARE(f.memoLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(f.memoLog->palette().color(QPalette::Base), QColor(230, 230, 230));
    QVERIFY(f.memoLog->toPlainText().isEmpty());
    // The column headings are reached by object name through findChild(), so renaming one in the
    // panel fails here.
    const struct {
        const char *name;
        const char *text;
        QRect geo;
    } headings[] = {
        {"lbColIndex", "Index", QRect(20, 50, 28, 13)},
        {"lbColCardType", "Card Type", QRect(72, 50, 50, 13)},
        {"lbColStartBit", "Start Bit", QRect(176, 50, 39, 13)},
        {"lbColBits", "Bits", QRect(233, 50, 17, 13)},
        {"lbColOutputStyle", "Output Style", QRect(280, 50, 61, 13)},
        {"lbColEndChar", "End Char Type", QRect(375, 50, 71, 13)},
        {"lbColReverseType", "Reverse Type", QRect(455, 50, 67, 13)},
    };
    for (const auto &h : headings) {
        auto *l = rig.panelWidget()->findChild<QLabel *>(QString::fromLatin1(h.name));
        // A failed check returns from the test function, so the null pointer is not used below;
        // the name tells which heading was missing.
        QVERIFY2(l, h.name);
        QCOMPARE(l->text(), QString::fromLatin1(h.text));
        QCOMPARE(l->geometry(), h.geo);
    }
}

// The positions are listed rather than computed because the rows are not evenly spaced: the
// controls start at 74, 136, 200 and 264, steps of 62, 64 and 64. In row 2 the card type box sits
// at 139, three pixels below its neighbours, hence its own column. Row 1 also differs in
// description and index colour.
void TestCardRecord::rowControls_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("controlsTop");
    QTest::addColumn<int>("cardTypeTop");
    QTest::addColumn<int>("indexTop");
    QTest::addColumn<int>("descTop");
    QTest::addColumn<int>("endCharTop");
    QTest::addColumn<QString>("desc");
    QTest::addColumn<QColor>("indexColour");
    QTest::newRow("1") << 1 << 74 << 74 << 90 << 104 << 101 << "Type B" << QColor(0, 196, 49);
    QTest::newRow("2") << 2 << 136 << 139 << 153 << 166 << 163 << "Desc2" << QColor(0, 179, 45);
    QTest::newRow("3") << 3 << 200 << 200 << 215 << 230 << 227 << "Desc3" << QColor(0, 179, 45);
    QTest::newRow("4") << 4 << 264 << 264 << 280 << 294 << 291 << "Desc4" << QColor(0, 179, 45);
}

void TestCardRecord::rowControls()
{
    QFETCH(int, row);
    QFETCH(int, controlsTop);
    QFETCH(int, cardTypeTop);
    QFETCH(int, indexTop);
    QFETCH(int, descTop);
    QFETCH(int, endCharTop);
    QFETCH(QString, desc);
    QFETCH(QColor, indexColour);
    Rig rig;
    CardRecordPanel &f = *rig.panel;
    // The row number is used as the array index directly, with no minus one.
    const auto n = size_t(row);
    QCOMPARE(f.lbIndex[n]->text(), QString::number(row));
    QCOMPARE(f.lbIndex[n]->geometry(), QRect(30, indexTop, 8, 16));
    QVERIFY(f.lbIndex[n]->font().bold());
    QCOMPARE(f.lbIndex[n]->font().pixelSize(), 13);
    QCOMPARE(f.lbIndex[n]->palette().color(QPalette::WindowText), indexColour);
    QCOMPARE(f.cmbCardType[n]->geometry(), QRect(72, cardTypeTop, 89, 21));
    // Unlike the other combo boxes, this one starts with no entries.
    QCOMPARE(f.cmbCardType[n]->count(), 0);
    QCOMPARE(f.lbDesc[n]->text(), desc);
    // Only the position is compared, so the label's size can change with its text or font.
    QCOMPARE(f.lbDesc[n]->pos(), QPoint(72, descTop));
    QCOMPARE(f.edtStartBit[n]->geometry(), QRect(176, controlsTop, 41, 21));
    QCOMPARE(f.edtStartBit[n]->text(), QStringLiteral("1"));
    QCOMPARE(f.edtBits[n]->geometry(), QRect(223, controlsTop, 41, 21));
    QCOMPARE(f.edtBits[n]->text(), QStringLiteral("32"));
    QCOMPARE(f.cmbOutputStyle[n]->geometry(), QRect(280, controlsTop, 89, 21));
    QCOMPARE(comboItems(f.cmbOutputStyle[n]), (QStringList{"Dec", "Hex", "Bin"}));
    QCOMPARE(f.cmbOutputStyle[n]->currentIndex(), 0);
    QCOMPARE(f.cmbEndCharType[n]->geometry(), QRect(375, controlsTop, 74, 21));
    QCOMPARE(comboItems(f.cmbEndCharType[n]),
             (QStringList{"None", "Return", "Tab", "Space", "Comma", " User Define"}));
    QCOMPARE(f.cmbEndCharType[n]->currentIndex(), 0);
    QCOMPARE(f.edtEndChar[n]->geometry(), QRect(375, endCharTop, 74, 21));
    // A null QString compares equal to an empty one, so this asks for an empty box.
    QCOMPARE(f.edtEndChar[n]->text(), QString());
    QCOMPARE(f.edtEndChar[n]->maxLength(), 1);
    QCOMPARE(f.cmbReverseType[n]->geometry(), QRect(455, controlsTop, 65, 21));
    QCOMPARE(comboItems(f.cmbReverseType[n]), (QStringList{" None", " Byte", " Bit"}));
    QCOMPARE(f.cmbReverseType[n]->currentIndex(), 0);
    QVERIFY(!f.cmbReverseType[n]->isEditable());
}

void TestCardRecord::rowsLinkedByNameAndDisabled()
{
    Rig rig;
    // Same order as the list returned by Rig::row(). Each name plus the row number gives the
    // object name, for example "edtBits" and 3 give "edtBits3".
    const char *columns[] = {"lbIndex",        "cmbCardType",    "lbDesc",
                             "edtStartBit",    "edtBits",        "edtEndChar",
                             "cmbOutputStyle", "cmbEndCharType", "cmbReverseType"};
    for (int n = 1; n <= 4; ++n) {
        const auto row = rig.row(n);
        for (size_t c = 0; c < row.size(); ++c) {
            const QString name = QString::fromLatin1(columns[c]) + QString::number(n);
            // Has to come first, as the checks after it dereference the pointer.
            QVERIFY2(row[c] != nullptr, qPrintable(name));
            QCOMPARE(row[c]->objectName(), name);
            QCOMPARE(row[c]->parentWidget(), rig.panelWidget());
            QVERIFY2(!row[c]->isEnabled(), qPrintable(name));
        }
    }
    // Index 0 of every array is unused.
    QVERIFY(rig.panel->lbIndex[0] == nullptr && rig.panel->cmbReverseType[0] == nullptr);
}

void TestCardRecord::missingNameStoresNone()
{
    Rig rig;
    rig.panel->edtBits[3]->setObjectName(QStringLiteral("renamed"));
    // Linking again must overwrite the slot of the renamed box with null instead of keeping the
    // earlier pointer, while the other controls of row 3 are still found.
    rig.panel->LinkRecordRows();
    QVERIFY(rig.panel->edtBits[3] == nullptr);
    QVERIFY(rig.panel->edtStartBit[3] != nullptr);
    rig.panel->EnableRecord(3, true); // must not touch the missing control
    QVERIFY(rig.panel->edtStartBit[3]->isEnabled());
}

void TestCardRecord::enableRecordOutOfRangeChangesNothing_data()
{
    // 0 is the unused array slot, 5 lies just past the last row, and -1 would turn into a huge
    // index if it were converted to an unsigned type unchecked.
    QTest::addColumn<int>("index");
    QTest::newRow("0") << 0;
    QTest::newRow("5") << 5;
    QTest::newRow("-1") << -1;
}

void TestCardRecord::enableRecordOutOfRangeChangesNothing()
{
    QFETCH(int, index);
    Rig rig;
    // With row 2 on, 9 of the 36 controls are enabled and 27 are not, so the comparison has both
    // states to lose.
    rig.panel->EnableRecord(2, true); // a mix of enabled and disabled rows
    std::vector<bool> before;
    for (int n = 1; n <= 4; ++n)
        for (QWidget *w : rig.row(n))
            before.push_back(w->isEnabled());
    rig.panel->EnableRecord(index, true);
    rig.panel->EnableRecord(index, false);
    std::vector<bool> after;
    for (int n = 1; n <= 4; ++n)
        for (QWidget *w : rig.row(n))
            after.push_back(w->isEnabled());
    QCOMPARE(after, before);
}

void TestCardRecord::enableRecordOneRow()
{
    Rig rig;
    rig.panel->EnableRecord(2, true);
    // Comparing with n == 2 checks both sides at once: the nine controls of row 2 are on and those
    // of rows 1, 3 and 4 stay off.
    for (int n = 1; n <= 4; ++n)
        for (QWidget *w : rig.row(n))
            QCOMPARE(w->isEnabled(), n == 2);
    rig.panel->EnableRecord(2, false);
    for (QWidget *w : rig.row(2))
        QVERIFY(!w->isEnabled());
}

// The expected key is either the key itself, meaning accepted, or a carriage return, meaning
// refused. A digit is judged by the number the text would then read, which has to lie from 1 to
// 64: "6" and 4 give 64 and pass, "6" and 5 give 65 and do not.
void TestCardRecord::filterNumberKey_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("selectAll");
    QTest::addColumn<QChar>("key");
    QTest::addColumn<QChar>("expected");
    const QChar cr(u'\r');
    QTest::newRow("6 then 4 gives 64") << "6" << false << QChar(u'4') << QChar(u'4');
    QTest::newRow("6 then 5 gives 65") << "6" << false << QChar(u'5') << cr;
    QTest::newRow("empty then 0") << "" << false << QChar(u'0') << cr;
    QTest::newRow("empty then 7") << "" << false << QChar(u'7') << QChar(u'7');
    QTest::newRow("1 then 0 gives 10") << "1" << false << QChar(u'0') << QChar(u'0');
    // The text would become "01", which reads 1, so a leading zero alone is no reason to refuse.
    QTest::newRow("0 then 1 gives 1") << "0" << false << QChar(u'1') << QChar(u'1');
    // The digits make 18446744073709551616, one more than an unsigned 64-bit integer can hold.
    // Such a number has to count as out of range rather than wrap or raise an error.
    QTest::newRow("20 digits beyond 2^64") << "1844674407370955161" << false << QChar(u'6') << cr;
    QTest::newRow("letter") << "6" << false << QChar(u'a') << cr;
    QTest::newRow("blank") << "6" << false << QChar(u' ') << cr;
    QTest::newRow("non-latin") << "6" << false << QChar(0x00E9) << cr;
    // Backspace, Ctrl+V (0x16) and Delete (0x7F) arrive as control characters. They are not digits
    // but must come back unchanged, or the box could not be edited.
    QTest::newRow("backspace") << "6" << false << QChar(u'\b') << QChar(u'\b');
    QTest::newRow("ctrl+v") << "6" << false << QChar(0x16) << QChar(0x16);
    QTest::newRow("enter") << "6" << false << cr << cr;
    QTest::newRow("delete") << "6" << false << QChar(0x7F) << QChar(0x7F);
    // With text selected, digits are not range tested, since they replace the selection instead of
    // extending it: 5 over a selected "6" passes, although 65 would not. Letters and blanks are
    // still refused.
    QTest::newRow("selected: delete") << "6" << true << QChar(0x7F) << QChar(0x7F);
    QTest::newRow("selected: digit out of range stays")
        << "6" << true << QChar(u'5') << QChar(u'5');
    QTest::newRow("selected: 0 on empty-like stays") << "99" << true << QChar(u'0') << QChar(u'0');
    QTest::newRow("selected: in range") << "6" << true << QChar(u'4') << QChar(u'4');
    QTest::newRow("selected: letter") << "6" << true << QChar(u'x') << cr;
    QTest::newRow("selected: blank") << "6" << true << QChar(u' ') << cr;
    QTest::newRow("selected: backspace") << "6" << true << QChar(u'\b') << QChar(u'\b');
}

void TestCardRecord::filterNumberKey()
{
    QFETCH(QString, text);
    QFETCH(bool, selectAll);
    QFETCH(QChar, key);
    QFETCH(QChar, expected);
    Rig rig;
    QLineEdit *box = rig.panel->edtStartBit[1];
    // setText() leaves the cursor at the end, so the digit is judged as if added after the text.
    box->setText(text);
    if (selectAll)
        box->selectAll();
    else
        box->deselect();
    // The handler of the first start-bit box must agree with the shared filter called with the
    // limits 1 and 64.
    QCOMPARE(rig.panel->edtStartBit1KeyPress(box, key), expected);
    QCOMPARE(rig.panel->FilterNumberKey(box, key, 1, 64), expected);
    QCOMPARE(box->text(), text); // the filter only decides, it never edits
}

// Keys typed into the boxes go through the filter; rejected ones are not taken.
void TestCardRecord::typingIntoStartBitBoxes()
{
    Rig rig;
    CardRecordPanel &f = *rig.panel;
    for (int n = 1; n <= 4; ++n) {
        // Rows start disabled, and a disabled widget does not take key events.
        f.EnableRecord(n, true);
        for (QLineEdit *box : {f.edtStartBit[size_t(n)], f.edtBits[size_t(n)]}) {
            box->clear();
            // 0 (reads 0), 65, a letter and a blank are refused; 6 is taken.
            QTest::keyClicks(box, QStringLiteral("065a "));
            QCOMPARE(box->text(), QStringLiteral("6"));
            // 64 is the upper limit and still accepted.
            QTest::keyClick(box, Qt::Key_4);
            QCOMPARE(box->text(), QStringLiteral("64"));
            QTest::keyClick(box, Qt::Key_Backspace);
            QCOMPARE(box->text(), QStringLiteral("6"));
            box->selectAll();
            // Added to the 6, the 9 would read 69 and be refused; over the selection it is
            // accepted.
            QTest::keyClick(box, Qt::Key_9); // replaces the selection
            QCOMPARE(box->text(), QStringLiteral("9"));
        }
    }
    // A refused key is dropped silently. An error is reported when the box's text cannot be read
    // as a number, as the next test shows.
    QVERIFY(rig.errorReports.isEmpty());
    // The end-character box has no filter.
    f.edtEndChar[1]->clear();
    QTest::keyClicks(f.edtEndChar[1], QStringLiteral("x"));
    QCOMPARE(f.edtEndChar[1]->text(), QStringLiteral("x"));
}

void TestCardRecord::pastedTextReportsErrorAndDropsKey()
{
    Rig rig;
    CardRecordPanel &f = *rig.panel;
    f.EnableRecord(1, true);
    QLineEdit *box = f.edtBits[1];
    // setText() does not pass through the key filter, so it can put text in the box that typing
    // could not.
    box->setText(QStringLiteral("3x")); // as if pasted
    box->deselect();
    // The text would become "3x1", which is no integer: the filter reports the error and the key
    // is not taken.
    QTest::keyClick(box, Qt::Key_1);
    QCOMPARE(box->text(), QStringLiteral("3x"));
    QCOMPARE(rig.errorReports.size(), qsizetype(1));
    // Only part of the message is compared, leaving the rest of its wording free.
    QVERIFY(rig.errorReports.first().contains(QStringLiteral("is not a valid integer value")));
    // The box stays usable.
    QTest::keyClick(box, Qt::Key_Backspace);
    QCOMPARE(box->text(), QStringLiteral("3"));
    QTest::keyClick(box, Qt::Key_2);
    QCOMPARE(box->text(), QStringLiteral("32"));
    // Still the one report from before: Backspace was accepted while the text was "3x", without an
    // attempt to read it as a number.
    QCOMPARE(rig.errorReports.size(), qsizetype(1));
}

void TestCardRecord::deleteKeysEdit_data()
{
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("selectAll");
    QTest::addColumn<QString>("expected");
    // From the cursor before the 6, Delete removes that digit and leaves "4", while Ctrl+Delete
    // removes the whole word, here both digits.
    QTest::newRow("Delete") << int(Qt::NoModifier) << false << "4";
    QTest::newRow("Delete on a selection") << int(Qt::NoModifier) << true << "";
    QTest::newRow("Shift+Delete cuts") << int(Qt::ShiftModifier) << true << "";
    QTest::newRow("Ctrl+Delete to the end of the word") << int(Qt::ControlModifier) << false << "";
}

// The Delete key carries the text U+007F on X11 and Wayland: the boxes take it
// as the editing key it is. The text "64" starts with the cursor before the 6.
void TestCardRecord::deleteKeysEdit()
{
    QFETCH(int, modifiers);
    QFETCH(bool, selectAll);
    QFETCH(QString, expected);
    Rig rig;
    rig.panel->EnableRecord(2, true);
    for (QLineEdit *box : {rig.panel->edtStartBit[2], rig.panel->edtBits[2]}) {
        box->setText(QStringLiteral("64"));
        // setText() puts the cursor at the end, where Delete would find nothing to remove.
        box->setCursorPosition(0);
        if (selectAll)
            box->selectAll();
        const auto mods = Qt::KeyboardModifiers(modifiers);
        // The events are built by hand so that they carry U+007F as their text on any platform the
        // test runs on.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, mods, QString(QChar(0x7F)));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Delete, mods, QString(QChar(0x7F)));
        // sendEvent() delivers at once, so events on the stack are fine and the text can be
        // compared straight after.
        QCoreApplication::sendEvent(box, &press);
        QCoreApplication::sendEvent(box, &release);
        QCOMPARE(box->text(), expected);
    }
    QVERIFY(rig.errorReports.isEmpty());
}

// The expected line is "R ", the report id as two upper-case hex digits, two blanks, then each
// byte as two hex digits followed by a blank. The trailing blank is part of the line.
void TestCardRecord::rxDataLine_data()
{
    QTest::addColumn<int>("reportId");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expected");
    QByteArray full(128, '\0');
    QString fullLine = QStringLiteral("R 05  ");
    for (int i = 0; i < 128; ++i) {
        // Gives the odd values 01, 03 and so on up to FF at i = 127. The upper half has the top
        // bit set, so a byte printed as a signed number would show up.
        full[i] = char(i * 2 + 1);
        fullLine +=
            QStringLiteral("%1 ").arg((i * 2 + 1) & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
    }
    QTest::newRow("128 bytes") << 5 << full << fullLine;
    // Without data the line ends after the two blanks that follow the id.
    QTest::newRow("no data") << 0xAB << QByteArray() << "R AB  ";
    QTest::newRow("two bytes") << 0 << QByteArray("\x0f\xf0", 2) << "R 00  0F F0 ";
}

void TestCardRecord::rxDataLine()
{
    QFETCH(int, reportId);
    QFETCH(QByteArray, data);
    QFETCH(QString, expected);
    Rig rig;
    HidDevice *dev = rig.plug(korvexDeviceSetup());
    QVERIFY(dev);
    // Plugging the device in may already have logged something, so only the lines added after this
    // point are compared.
    const qsizetype before = rig.lines().size();
    rig.panel->RxData(*dev, uint8_t(reportId), reinterpret_cast<const uint8_t *>(data.constData()),
                      uint16_t(data.size()));
    const QStringList added = rig.lines().mid(before);
    QCOMPARE(added, QStringList{expected});
    // Split at the blanks, the line has "R", the id and 128 bytes, which makes 130 parts.
    if (data.size() == 128)
        QCOMPARE(added.first().split(QLatin1Char(' '), Qt::SkipEmptyParts).size(), qsizetype(130));
}

void TestCardRecord::readWithoutListedDevice()
{
    Rig rig;
    HidDevice *dev = rig.plug(korvexDeviceSetup());
    QVERIFY(dev);
    // Set to a real device first, so that the null found after the click must come from Read
    // clearing it.
    rig.currentDevice = dev;
    rig.panel->btnRead->click(); // empty list
    QVERIFY(rig.currentDevice == nullptr);
    // Added by hand instead of through listAndSelect(), because the item has to stay unselected.
    auto *item = new QListWidgetItem(QStringLiteral("device"), rig.deviceList);
    AttachDevice(*item, dev);
    // The first click cleared it, so it is set again for the second case.
    rig.currentDevice = dev;
    rig.panel->btnRead->click(); // listed, nothing selected
    QVERIFY(rig.currentDevice == nullptr);
    QVERIFY(!dev->HasOnData());
    QVERIFY(!rig.panel->btnModify->isEnabled());
    QVERIFY(rig.panel->btnRead->isEnabled());
}

void TestCardRecord::readBindsRxDataForKorvexDevice()
{
    Rig rig;
    QString path;
    rig.plug(korvexDeviceSetup(0x00F9), &path);
    // Checked out as a procedure would, so that its reports are read.
    HidDevice *dev = rig.checkOut(kKorvexProductIdB);
    QVERIFY(dev);
    // Removes any handler already on the device, so that HasOnData() further down shows that Read
    // put one there.
    dev->SetOnData({});
    rig.listAndSelect(dev);
    rig.panel->btnRead->click();
    QCOMPARE(rig.currentDevice, dev);
    QVERIFY(rig.panel->btnModify->isEnabled());
    QVERIFY(rig.panel->btnRead->isEnabled());
    QVERIFY(dev->HasOnData());

    const qsizetype before = rig.lines().size();
    // Sends one report from the device to check the whole path: the handler bound by Read must
    // lead to a line in the log.
    rig.backend.inject(path, FakeReply{std::vector<uint8_t>(128, 0xC3), 0});
    QVERIFY(rig.backend.settle());
    // Keeps the event loop running until the line arrives or the wait times out, since delivery
    // need not be finished yet.
    QTRY_COMPARE(rig.lines().size(), before + 1);
    // The 128 injected bytes all appear as data, under report id 00.
    QString expected = QStringLiteral("R 00  ");
    for (int i = 0; i < 128; ++i)
        expected += QStringLiteral("C3 ");
    QCOMPARE(rig.lines().last(), expected);
}

void TestCardRecord::readWithoutAccessDisablesButtons()
{
    Rig rig;
    FakeDeviceSetup devSetup = korvexDeviceSetup();
    devSetup.info.hasReadWriteAccess = false;
    devSetup.openError = EACCES;
    HidDevice *dev = rig.plug(devSetup);
    QVERIFY(dev);
    // A handler is put on beforehand so that the check below shows Read takes it off, not merely
    // that none was added.
    dev->SetOnData([](HidDevice &, uint8_t, const uint8_t *, uint16_t) {});
    rig.listAndSelect(dev);
    const QStringList before = rig.lines();
    rig.panel->btnRead->click();
    // The selected device becomes the current one even though it cannot be used.
    QCOMPARE(rig.currentDevice, dev);
    QVERIFY(!rig.panel->btnModify->isEnabled());
    // Of the Read tests here, this is the one that ends with the Read button disabled as well.
    QVERIFY(!rig.panel->btnRead->isEnabled());
    QVERIFY(!dev->HasOnData());
    QCOMPARE(rig.lines(), before);
}

void TestCardRecord::readOtherDeviceBindsNothing()
{
    Rig rig;
    FakeDeviceSetup devSetup = korvexDeviceSetup();
    // The rest of the setup stays that of a Korvex device, so the product id alone makes the
    // difference.
    devSetup.info.attributes.ProductID = 0x1234;
    HidDevice *dev = rig.plug(devSetup);
    QVERIFY(dev);
    rig.listAndSelect(dev);
    rig.panel->btnRead->click();
    // The device becomes current, but Modify stays off and no handler is bound. Read remains
    // usable, so another device can be selected and tried.
    QCOMPARE(rig.currentDevice, dev);
    QVERIFY(!rig.panel->btnModify->isEnabled());
    QVERIFY(rig.panel->btnRead->isEnabled());
    QVERIFY(!dev->HasOnData());
}

// The moc include that follows supplies the meta-object code for a Q_OBJECT class defined in a
// source file; without it the test does not link.
QTEST_MAIN(TestCardRecord)
#include "tst_card_record.moc"
