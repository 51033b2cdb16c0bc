// The raw report console: the byte grid, Write with its log lines, the Read
// toggle and Info.
#include "service/RawConsole.h"

#include <algorithm>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>
#include <QToolButton>

#include "device/hid_types.h"
#include "service/Info.h"
#include "service/cell_value.h"
#include "service/device_list_item.h"

using korvex::HidDevice;

namespace {

constexpr size_t kReportBufferBytes = 517; // report ID + 516 data bytes
// The grid takes the first 4 x 16 = 64 cells. BuildByteGrid leaves the remaining ones without a
// parent.
constexpr int kGridRows = 4;
constexpr int kGridColumns = 16;
constexpr int kGridGapPx = 2;
// WriteBtnClick reads cell i - 1 for buffer byte i, up to cell 515. Raising the buffer size
// without adding cells would index past the array.
static_assert(RawConsolePanel::kByteCells >= kReportBufferBytes - 1, "a cell for every data byte");

// A speed button: it never takes the keyboard focus.
QToolButton *speedButton(QWidget *panel, const char *name, const QString &text, int left, int top,
                         int width, int height)
{
    auto *b = new QToolButton(panel);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(text);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    b->setFocusPolicy(Qt::NoFocus);
    b->setGeometry(left, top, width, height);
    return b;
}

QLineEdit *editBox(QWidget *panel, const char *name, int left, int top, int width, int height)
{
    auto *e = new QLineEdit(panel);
    e->setObjectName(QString::fromLatin1(name));
    e->setGeometry(left, top, width, height);
    return e;
}

// Reads a cell by the cell-value rule and rewrites it as two hex digits. A cell
// that does not exist reads as 0.
uint8_t takeCell(QLineEdit *cell)
{
    if (!cell)
        return 0;
    // The text is converted before it is replaced, so afterwards the box shows exactly the byte
    // that was used.
    const uint8_t byte = korvex::CellByte(cell->text());
    cell->setText(korvex::CellText(byte));
    return byte;
}

QString writeErrorLine(uint32_t code)
{
    // Both values go in with one arg call, so a percent sign in the system's error text is not
    // read as a placeholder. Code 31 shows as "(1F)".
    return QStringLiteral("WRITE ERROR: %1 (%2)")
        .arg(korvex::systemErrorText(code), QString::number(code, 16).toUpper());
}

} // namespace

// Creates only Edit1 of the byte cells. The others exist once BuildByteGrid has been called, which
// the constructor does not do.
RawConsolePanel::RawConsolePanel(korvex::LogSink &log, korvex::HidController &ctl,
                                 HidDevice *&currentDevice, HidDevice::DataHandler showRead,
                                 QWidget *parent)
    : QFrame(parent), log_(log), ctl_(ctl), currentDevice_(currentDevice),
      showRead_(std::move(showRead))
{
    DevListBox = new QListWidget(this);
    DevListBox->setObjectName(QStringLiteral("DevListBox"));
    DevListBox->setGeometry(16, 19, 366, 52);
    DevListBox->setSelectionMode(QAbstractItemView::SingleSelection);
    DevListBox->setVisible(false);

    InfoBtn = speedButton(this, "InfoBtn", QStringLiteral("Info"), 16, 80, 57, 22);
    ReadBtn = speedButton(this, "ReadBtn", QStringLiteral("Read"), 80, 80, 81, 22);
    ReadBtn->setCheckable(true); // a toggle of its own: it may stay up
    WriteBtn = speedButton(this, "WriteBtn", QStringLiteral("Write"), 168, 80, 81, 22);

    Label1 = new QLabel(QStringLiteral("ReportID"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(17, 125, 57, 16);

    ReportID = editBox(this, "ReportID", 80, 122, 25, 24);
    Edit1 = editBox(this, "Edit1", 17, 154, 25, 24);
    // ReportID was created first and would otherwise come first in the tab order.
    QWidget::setTabOrder(Edit1, ReportID);

    connect(DevListBox, &QListWidget::itemClicked, this, [this] { DevListBoxClick(); });
    connect(InfoBtn, &QToolButton::clicked, this, [this] { InfoBtnClick(); });
    connect(ReadBtn, &QToolButton::clicked, this, [this] { ReadBtnClick(); });
    connect(WriteBtn, &QToolButton::clicked, this, [this] { WriteBtnClick(); });
}

// Qt deletes child widgets with their parent, so only cells still without one are deleted here.
// The QPointer turns null if a cell was destroyed earlier, which prevents a second delete.
RawConsolePanel::~RawConsolePanel()
{
    for (const QPointer<QLineEdit> &cell : parentlessCells_) {
        if (cell && !cell->parent())
            delete cell.data();
    }
}

void RawConsolePanel::BuildByteGrid()
{
    // Runs once: a second pass would replace the cell pointers and lose the first set.
    if (gridBuilt_ || !Edit1)
        return;
    gridBuilt_ = true;
    // Edit1 doubles as cell 0, and its place and size set the layout of the grid.
    Edits[0] = Edit1;
    for (size_t k = 1; k < kByteCells; ++k)
        Edits[k] = new QLineEdit(); // no parent: only the grid cells get one below

    QWidget *const panel = Edit1->parentWidget();
    const QRect first = Edit1->geometry();
    for (int r = 0; r < kGridRows; ++r) {
        for (int c = 0; c < kGridColumns; ++c) {
            // Row by row: row 2, column 5 is cell 37.
            const size_t k = size_t(r) * size_t(kGridColumns) + size_t(c);
            QLineEdit *cell = Edits[k];
            if (!cell->parentWidget())
                cell->setParent(panel);
            cell->setVisible(false); // Edit1 included: the grid is never shown
            // Edit1 keeps its own height. The others are asked for their size hint after
            // setParent, so it follows the font they inherit from the panel.
            const int height = (k == 0) ? first.height() : cell->sizeHint().height();
            // With Edit1 at 17, 154 and 25 x 24 in size, the step is 27 across and 26 down, so
            // cell 18 (row 1, column 2) lands at 71, 180.
            cell->setGeometry(first.left() + c * (first.width() + kGridGapPx),
                              first.top() + r * (first.height() + kGridGapPx), first.width(),
                              height);
            if (k > 0)
                QWidget::setTabOrder(Edits[k - 1], cell);
        }
    }
    // These cells have no parent to delete them, so they are recorded for the destructor.
    // WriteBtnClick still reads them for long reports.
    for (size_t k = size_t(kGridRows) * size_t(kGridColumns); k < kByteCells; ++k)
        parentlessCells_.emplace_back(Edits[k]);
}

// Builds one output report from the ReportID box and the cells, sends it to the current device and
// logs either the bytes written or the error. Boxes that are read are also rewritten as two hex
// digits, even if the write then fails.
void RawConsolePanel::WriteBtnClick()
{
    HidDevice *const dev = currentDevice_;
    if (!dev)
        return;
    std::array<uint8_t, kReportBufferBytes> report{};
    report[0] = takeCell(ReportID);
    // A device declaring a longer output report gets the 517 bytes the buffer
    // holds, as every command packet; nothing past the buffer or the cells.
    const uint32_t n = std::min<uint32_t>(dev->Caps().OutputReportByteLength, report.size());
    // Byte 0 is the report ID, so data byte i comes from cell i - 1. An output length of 65 reads
    // cells 0 to 63.
    for (uint32_t i = 1; i < n; ++i)
        report[i] = takeCell(Edits[i - 1]);

    uint32_t written = 0;
    if (!dev->WriteFile(report.data(), n, written)) {
        log_.AddToHistory(writeErrorLine(dev->LastError()));
        return;
    }
    // Limits the log loop to the bytes handed over, whatever count the write reports.
    written = std::min(written, n);
    // For ID 2 and data 1 and 16 the line reads "W 02  01 10 ".
    QString line = QStringLiteral("W %1  ").arg(korvex::CellText(report[0]));
    for (uint32_t i = 1; i < written; ++i)
        line += korvex::CellText(report[i]) + QLatin1Char(' ');
    log_.AddToHistory(line);
}

// The button has already toggled when this runs, so isChecked gives the new state: down attaches
// the read handler, up replaces it with an empty one.
void RawConsolePanel::ReadBtnClick()
{
    HidDevice *const dev = currentDevice_;
    if (!dev)
        return; // the toggle keeps its new position
    if (!dev->HasReadWriteAccess()) {
        // setChecked does not emit clicked, so putting the toggle back up does not call this
        // method again.
        ReadBtn->setChecked(false);
        return;
    }
    dev->SetOnData(ReadBtn->isChecked() ? showRead_ : HidDevice::DataHandler{});
}

void RawConsolePanel::InfoBtnClick()
{
    // Info works on the device selected in the list, while Write and Read use the current device.
    // The two can differ.
    HidDevice *const dev = korvex::SelectedListDevice(DevListBox, &ctl_);
    if (!dev)
        return;
    TInfoForm form(window()); // owned by the window the console sits in
    // Must come before exec, which shows the form and so triggers FormShow. The device has to stay
    // alive until exec returns, as the form keeps a plain pointer.
    form.Dev = dev;
    form.exec();
}

void RawConsolePanel::DevListBoxClick() {}

// Changes only the button. The device's data handler stays as it is, so a caller that wants
// reading to stop has to clear that itself.
void RawConsolePanel::RaiseReadToggle()
{
    const QSignalBlocker quiet(ReadBtn);
    ReadBtn->setChecked(false);
    ReadBtn->setDown(false);
}
