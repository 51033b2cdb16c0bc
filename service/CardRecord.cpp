// The card-record panel: its controls, the row references, Read, RxData and the
// key filter of the start-bit and bits boxes.
#include "service/CardRecord.h"

#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include "device/hid_types.h"
#include "service/cell_value.h"
#include "service/core/numeric_text.h"
#include "service/device_list_item.h"

using korvex::HidDevice;

namespace {

// Rows are numbered from 1 to kRows throughout, in widget names as in the arrays.
constexpr int kRows = CardRecordPanel::kRows;
constexpr uint64_t kStartBitMin = 1;
constexpr uint64_t kStartBitMax = 64;
// FilterNumberKey's answer for "drop this key". Enter types the same character, so takeKey has to
// compare with the key that came in.
constexpr QChar kRejectedKey = QChar(u'\r');
constexpr char16_t kFirstPrintable = 32;
constexpr char16_t kDelete = 0x7F; // the text of the Delete key on X11 and Wayland

// The y positions, in pixels within the panel, of one row's widgets. Only these differ from row to
// row; the x positions and sizes are fixed in createRow.
struct RowTops {
    int controls; // combo boxes, start bit, bits
    int cardType; // cmbCardType (row 2 sits 3 px lower)
    int index;    // lbIndex
    int desc;     // lbDesc
    int endChar;  // edtEndChar
};
// Indexed by row number less one. If kRows grows, a row without an entry here gets zeros and lands
// at the top of the panel.
constexpr RowTops kRowTops[kRows] = {
    {74, 74, 90, 104, 101},
    {136, 139, 153, 166, 163},
    {200, 200, 215, 230, 227},
    {264, 264, 280, 294, 291},
};

// Sized in pixels, not points, so the text keeps to the fixed pixel geometry of the panel whatever
// the screen's DPI.
QFont tahoma(int px, bool bold = false)
{
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

// Both createRow, which names the widgets, and LinkRecordRows, which looks them up, build names
// here: column "edtBits" and row 2 give "edtBits2". A column spelled differently in the two leaves
// a null pointer.
QString rowName(const char *column, int row)
{
    return QString::fromLatin1(column) + QString::number(row);
}

// The panel is the parent and deletes the widget, here and in the two helpers below.
QLabel *label(QWidget *panel, const QString &name, const QString &text, int left, int top,
              int width, int height)
{
    auto *l = new QLabel(text, panel);
    l->setObjectName(name);
    l->setGeometry(left, top, width, height);
    return l;
}

QComboBox *dropDownList(QWidget *panel, const QString &name, const QStringList &items, int left,
                        int top, int width, int height)
{
    auto *c = new QComboBox(panel); // not editable: the user can only pick an item
    c->setObjectName(name);
    c->addItems(items);
    // An empty list, as the card-type boxes have at first, has no item to select and gets -1;
    // otherwise the first item is chosen.
    c->setCurrentIndex(items.isEmpty() ? -1 : 0);
    c->setGeometry(left, top, width, height);
    return c;
}

QLineEdit *editBox(QWidget *panel, const QString &name, const QString &text, int left, int top,
                   int width, int height)
{
    auto *e = new QLineEdit(text, panel);
    e->setObjectName(name);
    e->setGeometry(left, top, width, height);
    return e;
}

// Routes typed characters of the start-bit and bits boxes through the panel's
// key filter. A character the filter turns into a carriage return is not taken;
// control characters (backspace, Delete, Enter, clipboard shortcuts) pass.
class StartBitKeyFilter final : public QObject {
public:
    // A child of the panel, which deletes it. It keeps no state about a box, so one filter serves
    // both boxes of all rows.
    explicit StartBitKeyFilter(CardRecordPanel &panel) : QObject(&panel), panel_(panel)
    {
        setObjectName(QStringLiteral("StartBitKeyFilter"));
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = qobject_cast<QLineEdit *>(watched);
        if (!box)
            return false;
        // The release is passed on to the panel's handler and still reaches the box, since false
        // lets an event through.
        if (event->type() == QEvent::KeyRelease) {
            panel_.edtStartBit1KeyUp(box);
            return false;
        }
        if (event->type() != QEvent::KeyPress)
            return false;
        const QString text = static_cast<QKeyEvent *>(event)->text();
        if (text.isEmpty())
            return false; // no character: arrows, Home, ...
        // The panel's filter judges one QChar at a time, so longer text, such as a character that
        // needs a surrogate pair, cannot be put to it.
        if (text.size() > 1)
            return true; // several characters at once are not taken
        return takeKey(box, text.at(0));
    }

private:
    // true: the keystroke is dropped.
    bool takeKey(QLineEdit *box, QChar key)
    {
        try {
            const QChar result = panel_.edtStartBit1KeyPress(box, key);
            // For "a" the filter answers with a carriage return, which differs from the key, so
            // the key is dropped. For Enter the answer is the same carriage return but equals the
            // key, so it passes.
            return result == kRejectedKey && key != kRejectedKey;
        } catch (const korvex::InvalidIntegerError &e) {
            // Pasted text that is not a number: report it, drop the keystroke.
            if (panel_.errorReport)
                panel_.errorReport(QString::fromStdString(e.what()));
            // The key is dropped whether or not a reporter is set, and the exception ends here
            // instead of leaving through Qt's event loop.
            return true;
        }
    }

    CardRecordPanel &panel_;
};

} // namespace

// log, ctl and currentDevice are held by reference and must outlive the panel; currentDevice is
// the caller's own pointer, which btnReadClick changes. The widgets are created here, but the row
// arrays are filled only by LinkRecordRows, which has to be called afterwards.
CardRecordPanel::CardRecordPanel(korvex::LogSink &log, korvex::HidController &ctl,
                                 HidDevice *&currentDevice, const QListWidget *deviceList,
                                 QWidget *parent)
    : QFrame(parent), log_(log), ctl_(ctl), currentDevice_(currentDevice), deviceList_(deviceList)
{
    // The default shows a modal message box; code that must not stop for one can put another
    // function in its place.
    errorReport = [this](const QString &text) {
        QMessageBox::critical(window(), window()->windowTitle(), text);
    };
    createTitleArea();
    auto *keys = new StartBitKeyFilter(*this);
    for (int n = 1; n <= kRows; ++n)
        createRow(n, keys);
}

void CardRecordPanel::createTitleArea()
{
    // Created first, so that it lies beneath the widgets that follow: it covers the area of the
    // rows, and siblings stack in the order they are made.
    Image1 = label(this, QStringLiteral("Image1"), QString(), 1, 1, 548, 335);

    lbTitle = label(this, QStringLiteral("lbTitle"), QStringLiteral("Q7740"), 19, 9, 57, 24);
    lbTitle->setFont(tahoma(20));
    lbProductName = label(this, QStringLiteral("lbProductName"),
                          QStringLiteral(" Advanced USB HID Reader"), 144, 3, 150, 14);
    lbProductName->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lbProductName->setFont(tahoma(12));
    QPalette pal = lbProductName->palette();
    pal.setColor(QPalette::WindowText, pal.color(QPalette::Base)); // the window colour
    lbProductName->setPalette(pal);

    label(this, QStringLiteral("lbColIndex"), QStringLiteral("Index"), 20, 50, 28, 13);
    label(this, QStringLiteral("lbColCardType"), QStringLiteral("Card Type"), 72, 50, 50, 13);
    label(this, QStringLiteral("lbColStartBit"), QStringLiteral("Start Bit"), 176, 50, 39, 13);
    label(this, QStringLiteral("lbColBits"), QStringLiteral("Bits"), 233, 50, 17, 13);
    label(this, QStringLiteral("lbColOutputStyle"), QStringLiteral("Output Style"), 280, 50, 61,
          13);
    label(this, QStringLiteral("lbColEndChar"), QStringLiteral("End Char Type"), 375, 50, 71, 13);
    label(this, QStringLiteral("lbColReverseType"), QStringLiteral("Reverse Type"), 455, 50, 67,
          13);
    Label2 = label(this, QStringLiteral("Label2"), QStringLiteral("Log:"), 20, 347, 21, 13);

    btnModify = new QPushButton(QStringLiteral("Modify"), this);
    btnModify->setObjectName(QStringLiteral("btnModify"));
    btnModify->setGeometry(386, 342, 75, 25);
    // Off until btnReadClick finds a Korvex device with read and write access.
    btnModify->setEnabled(false);
    btnRead = new QPushButton(QStringLiteral("Read"), this);
    btnRead->setObjectName(QStringLiteral("btnRead"));
    btnRead->setGeometry(467, 342, 75, 25);
    connect(btnRead, &QPushButton::clicked, this, [this] { btnReadClick(); });

    memoLog = new QPlainTextEdit(this);
    memoLog->setObjectName(QStringLiteral("memoLog"));
    memoLog->setGeometry(7, 376, 534, 65);
    memoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memoLog->setFrameStyle(QFrame::StyledPanel | QFrame::Plain); // soft bevel
    QPalette logPal = memoLog->palette();
    logPal.setColor(QPalette::Base, QColor(230, 230, 230));
    memoLog->setPalette(logPal);
}

// n counts from 1. The widgets are not stored here; their object names are the only way
// LinkRecordRows finds them.
void CardRecordPanel::createRow(int n, QObject *keyFilter)
{
    const RowTops &t = kRowTops[n - 1];
    auto *index = label(this, rowName("lbIndex", n), QString::number(n), 30, t.index, 8, 16);
    index->setFont(tahoma(13, true));
    QPalette ip = index->palette();
    ip.setColor(QPalette::WindowText, n == 1 ? QColor(0, 196, 49) : QColor(0, 179, 45));
    index->setPalette(ip);

    // Starts without items, so nothing is selected in it.
    dropDownList(this, rowName("cmbCardType", n), {}, 72, t.cardType, 89, 21);
    auto *desc = label(this, rowName("lbDesc", n),
                       n == 1 ? QStringLiteral("Type B") : QStringLiteral("Desc%1").arg(n), 72,
                       t.desc, 0, 0);
    // The label was made with no width or height, so it would stay invisible without taking its
    // size from its text.
    desc->adjustSize();
    // Only these two boxes get the key filter. Their first values, 1 and 32, lie within the range
    // of 1 to 64 that it enforces.
    for (QLineEdit *box :
         {editBox(this, rowName("edtStartBit", n), QStringLiteral("1"), 176, t.controls, 41, 21),
          editBox(this, rowName("edtBits", n), QStringLiteral("32"), 223, t.controls, 41, 21)})
        box->installEventFilter(keyFilter);
    dropDownList(this, rowName("cmbOutputStyle", n),
                 {QStringLiteral("Dec"), QStringLiteral("Hex"), QStringLiteral("Bin")}, 280,
                 t.controls, 89, 21);
    dropDownList(this, rowName("cmbEndCharType", n),
                 {QStringLiteral("None"), QStringLiteral("Return"), QStringLiteral("Tab"),
                  QStringLiteral("Space"), QStringLiteral("Comma"), QStringLiteral(" User Define")},
                 375, t.controls, 74, 21);
    // Takes any character, but one at most.
    editBox(this, rowName("edtEndChar", n), QString(), 375, t.endChar, 74, 21)->setMaxLength(1);
    dropDownList(this, rowName("cmbReverseType", n),
                 {QStringLiteral(" None"), QStringLiteral(" Byte"), QStringLiteral(" Bit")}, 455,
                 t.controls, 65, 21);
}

// Needs the widgets createRow made, and must run before EnableRecord can have an effect on them.
// Each row is left disabled.
void CardRecordPanel::LinkRecordRows()
{
    for (int n = 1; n <= kRows; ++n) {
        lbIndex[n] = findChild<QLabel *>(rowName("lbIndex", n));
        cmbCardType[n] = findChild<QComboBox *>(rowName("cmbCardType", n));
        lbDesc[n] = findChild<QLabel *>(rowName("lbDesc", n));
        edtStartBit[n] = findChild<QLineEdit *>(rowName("edtStartBit", n));
        edtBits[n] = findChild<QLineEdit *>(rowName("edtBits", n));
        edtEndChar[n] = findChild<QLineEdit *>(rowName("edtEndChar", n));
        cmbOutputStyle[n] = findChild<QComboBox *>(rowName("cmbOutputStyle", n));
        cmbEndCharType[n] = findChild<QComboBox *>(rowName("cmbEndCharType", n));
        cmbReverseType[n] = findChild<QComboBox *>(rowName("cmbReverseType", n));
        EnableRecord(n, false);
    }
}

void CardRecordPanel::EnableRecord(int index, bool enabled)
{
    // A row number outside 1 to kRows is ignored, which keeps the array accesses below in bounds.
    if (index < 1 || index > kRows)
        return;
    const size_t n = size_t(index);
    QWidget *const row[] = {lbIndex[n],        cmbCardType[n],    lbDesc[n],
                            edtStartBit[n],    edtBits[n],        edtEndChar[n],
                            cmbOutputStyle[n], cmbEndCharType[n], cmbReverseType[n]};
    for (QWidget *w : row) {
        // findChild gives null for a name it does not find; such a widget is skipped and the rest
        // of the row still changes.
        if (w)
            w->setEnabled(enabled);
    }
}

// Declared for one record row; the rows are never read or written.
bool CardRecordPanel::ReadRecord(int /*index*/) { return false; }
bool CardRecordPanel::WriteRecord(int /*index*/) { return false; }

void CardRecordPanel::btnReadClick()
{
    // Cleared before the selection is looked up, so that with nothing selected the caller's
    // pointer is null and not the device of an earlier click.
    currentDevice_ = nullptr;
    HidDevice *const dev = korvex::SelectedListDevice(deviceList_, &ctl_);
    if (!dev)
        return;
    currentDevice_ = dev;
    // Without access both buttons go off and the device's data handler is replaced by an empty
    // one, so its reports no longer reach RxData.
    if (!dev->HasReadWriteAccess()) {
        btnModify->setEnabled(false);
        btnRead->setEnabled(false);
        dev->SetOnData({});
        return;
    }
    // Another kind of device stays the current one, but gets no handler here and leaves the
    // buttons as they were.
    if (korvex::isKorvexDevice(dev->Attributes())) {
        btnModify->setEnabled(true);
        btnRead->setEnabled(true);
        // The handler captures this, so the device must not call it once the panel is gone.
        dev->SetOnData([this](HidDevice &d, uint8_t reportId, const uint8_t *data, uint16_t size) {
            RxData(d, reportId, data, size);
        });
    }
}

void CardRecordPanel::RxData(HidDevice & /*dev*/, uint8_t reportId, const uint8_t *data,
                             uint16_t size)
{
    // Report id first, then each byte followed by a space. With data null the line holds the id
    // alone, whatever size says.
    QString line = QStringLiteral("R %1  ").arg(korvex::CellText(reportId));
    if (data) {
        // Only saves reallocations, at three characters a byte; the text does not depend on it.
        line.reserve(line.size() + 3 * qsizetype(size));
        for (uint16_t i = 0; i < size; ++i)
            line += korvex::CellText(data[i]) + QLatin1Char(' ');
    }
    log_.AddToHistory(line);
}

QChar CardRecordPanel::edtStartBit1KeyPress(QLineEdit *sender, QChar key)
{
    // The start-bit and bits boxes share this range, 1 to 64.
    return FilterNumberKey(sender, key, kStartBitMin, kStartBitMax);
}

void CardRecordPanel::edtStartBit1KeyUp(QLineEdit * /*sender*/) {}

// Returns the key itself to let it in, or kRejectedKey. It never changes the box, and it lets the
// InvalidIntegerError of a text that is no number go on to takeKey.
QChar CardRecordPanel::FilterNumberKey(QLineEdit *control, QChar key, uint64_t min, uint64_t max)
{
    const char16_t k = key.unicode();
    if (k >= u'0' && k <= u'9') {
        // The digit is tried at the end of the text, wherever the cursor stands: "6" and "4" make
        // 64 and pass, "6" and "5" make 65 and do not, and "0" in an empty box is below 1. Without
        // a control the digit stands alone.
        const QString candidate = (control ? control->text() : QString()) + key;
        // A negative result turns into a huge number when made unsigned, so the test against max
        // refuses it too.
        const auto value = uint64_t(korvex::HexToInt64(korvex::DecimalToHex64(candidate)));
        if (value < min || value > max) {
            // A typed key replaces selected text, so the candidate is not what the box will hold;
            // the digit is then let in without regard to the range.
            const bool selection = control && control->hasSelectedText();
            return selection ? key : kRejectedKey;
        }
        return key;
    }
    // Refuses letters, signs and the space, which is the first printable character.
    if (k >= kFirstPrintable && k != kDelete)
        return kRejectedKey;
    return key; // control characters pass, Delete (U+007F) among them
}
