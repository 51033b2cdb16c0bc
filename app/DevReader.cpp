// The main window: its controls, start-up and shutdown, the file choice, the
// activity log, the device events and the handlers that start the procedures.
// The raw report console (Panel1) and the card-record panel (pnlRecord) are
// their own frames in service/.
#include "app/DevReader.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QSaveFile>
#include <QScreen>
#include <QStringEncoder>
#include <QToolButton>

#include "app/flat_widgets.h"
#include "app/history_list.h"
#include "device/hid_types.h"
#include "service/CardRecord.h"
#include "service/RawConsole.h"
#include "service/core/session_words.h"
#include "service/core/unit_words.h"
#include "upgrade/log_text.h"

using korvex::HidDevice;

namespace {

// The window is fixed to this client size, and every control position in the set-up code is in the
// same pixels. The right-hand buttons end at 591 + 86 = 677 and the progress bar at 333 + 25 =
// 358, so both just fit. A control placed beyond 685 or 366 cannot be seen even when it is set
// visible.
constexpr int kClientWidthPx = 685;
constexpr int kClientHeightPx = 366;
constexpr int kWindowFontPx = 13;
constexpr int kRecordPanelFontPx = 11;
constexpr int kHistoryFontPx = 13;

// Sizes are in pixels, not points, so that text keeps fitting the fixed pixel geometry whatever
// the screen's DPI setting.
QFont pixelFont(const QString &family, int px, bool bold = false)
{
    QFont f(family);
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

// Returns the widget under its own type, so a control can be built, named, placed and assigned in
// one expression. The position is relative to the parent given at construction, which also owns
// the widget.
template <typename W>
W *place(W *w, const char *name, int left, int top, int width, int height)
{
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(left, top, width, height);
    return w;
}

// The button starts hidden, whatever its position. Several of these lie inside the client area
// (591, 103 for example), so visibility and not geometry is what keeps them out of sight.
QToolButton *speedButton(QWidget *parent, const char *name, const QString &text, int left, int top,
                         int width, int height)
{
    auto *b = place(new QToolButton(parent), name, left, top, width, height);
    b->setText(text);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    b->setVisible(false);
    return b;
}

// Both bars must exist before this is called, so createControls() has to run first.
ByteProgressBar *byteBar(const TMainForm &form, ProgressBarId bar)
{
    if (bar == ProgressBarId::Flat)
        return form.FlatProgressBar1;
    // The cast holds because createControls() stores a ByteProgressBar here; the header declares
    // the member by its base type. Putting a plain QProgressBar in ProgressBar1 would make this
    // cast undefined behaviour.
    return static_cast<ByteProgressBar *>(form.ProgressBar1);
}

// The default dialogs: the system's file dialogs and a message box.
MainFormDialogs defaultDialogs(QWidget *owner)
{
    // The functions keep the bare owner pointer, so they must not be called after that window is
    // gone. The constructor stores them in the window's own member, which ties the two lifetimes
    // together.
    MainFormDialogs d;
    d.openFirmware = [owner](const QString &current) -> std::optional<QString> {
        QFileDialog dlg(owner);
        dlg.setAcceptMode(QFileDialog::AcceptOpen);
        dlg.setFileMode(QFileDialog::AnyFile); // a typed name need not exist
        dlg.setNameFilters({QStringLiteral(" Firmware1 (*.img)"),
                            QStringLiteral(" Firmware2 (*.bit)"),
                            QStringLiteral("All file (*.*)")});
        dlg.selectNameFilter(QStringLiteral(" Firmware1 (*.img)"));
        // Added to a typed name that has no suffix, whichever filter is selected: "main" becomes
        // "main.bit" even under the *.img filter.
        dlg.setDefaultSuffix(QStringLiteral("bit"));
        if (!current.isEmpty())
            dlg.selectFile(current);
        // The empty-list test comes before constFirst(), which needs at least one element.
        // Cancelling and accepting nothing both give an empty optional.
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
            return std::nullopt;
        return dlg.selectedFiles().constFirst();
    };
    d.saveLog = [owner]() -> std::optional<QString> {
        QFileDialog dlg(owner);
        dlg.setAcceptMode(QFileDialog::AcceptSave);
        // An existing file is accepted without a question here, and menuSaveLogClick() then
        // replaces it. The flash read-back dialog below keeps the question.
        dlg.setOption(QFileDialog::DontConfirmOverwrite);
        dlg.setNameFilters({QStringLiteral("All file(*.*)"), QStringLiteral("Text file(*.txt)")});
        dlg.setDirectory(QDir::currentPath());
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
            return std::nullopt;
        return dlg.selectedFiles().constFirst();
    };
    d.saveFlash = [owner]() -> std::optional<QString> {
        QFileDialog dlg(owner, QStringLiteral("Save History"));
        dlg.setAcceptMode(QFileDialog::AcceptSave); // asks before replacing a file
        dlg.setNameFilters(
            {QStringLiteral("Text Files (*.txt)"), QStringLiteral("All Files (*.*)")});
        dlg.setDefaultSuffix(QStringLiteral("txt"));
        // Evaluated when the dialog opens, so it follows the working directory of that moment and
        // not the one at start-up.
        dlg.setDirectory(QDir::currentPath());
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
            return std::nullopt;
        return dlg.selectedFiles().constFirst();
    };
    d.errorReport = [owner](const QString &text) {
        QMessageBox::critical(owner, QStringLiteral("Korvex Tool"), text);
    };
    return d;
}

} // namespace

// ====================================================================== life cycle

TMainForm::TMainForm(korvex::HidBackend &backend, korvex::Clock &clock, korvex::EventPump &pump,
                     QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      clock_(clock), pump_(pump)
{
    dialogs = defaultDialogs(this);
    // The order of the steps matters. Device events write to the log, so the log boxes are made
    // before the controller; the panels take a reference to the controller, so they come after it;
    // FormCreate() links the record rows and so needs the panels.
    createControls();

    HidCtl = new korvex::HidController(backend, this);
    HidCtl->setObjectName(QStringLiteral("HidCtl"));
    HidCtl->OnArrival = [this](HidDevice &dev) { HidCtlArrival(dev); };
    HidCtl->OnRemoval = [this](HidDevice &dev) { HidCtlRemoval(dev); };
    HidCtl->OnEnumerate = [this](HidDevice &dev, int idx) { return HidCtlEnumerate(dev, idx); };
    HidCtl->OnDeviceDataError = [this](HidDevice &dev, uint32_t error) {
        HidCtlDeviceDataError(dev, error);
    };
    HidCtl->SetOnDeviceChange([this] { HidCtlDeviceChange(); }, this);

    createPanels();
    FormCreate();
}

TMainForm::~TMainForm()
{
    // A device Read Status still holds (waiting for its answer) is checked in
    // first, on the controller. The controller goes next: its readers and
    // events call into this window.
    finishStatusCheckIn();
    if (HidCtl) {
        // The handlers are unhooked before the delete, so that these events cannot call back into
        // a half-destroyed window while the controller shuts down.
        HidCtl->OnArrival = nullptr;
        HidCtl->OnRemoval = nullptr;
        HidCtl->OnEnumerate = nullptr;
        HidCtl->OnDeviceDataError = nullptr;
        // The controller is a child of the window, but leaving it to Qt's clean-up would delete it
        // in the base-class destructor, when this class's own members are already gone.
        delete HidCtl;
        HidCtl = nullptr;
    }
}

void TMainForm::createControls()
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Korvex Tool"));
    setFont(pixelFont(QStringLiteral("MS Sans Serif"), kWindowFontPx));
    setFixedSize(kClientWidthPx, kClientHeightPx);
    QPalette pal = palette();
    // Gives the window background the button colour. It is painted because auto-fill is switched
    // on below.
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);

    // --- visible controls ---
    Label3 = place(new QLabel(QStringLiteral("File Name:"), this), "Label3", 8, 11, 86, 19);
    Label3->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Edit2 = place(new PlainFocusLineEdit(this), "Edit2", 80, 8, 505, 24);
    // The box just displays the choice. The path that "Download" uses is kept in
    // FileOpenDialog1FileName.
    Edit2->setReadOnly(true);
    Button1 = place(new QPushButton(QStringLiteral("Open File..."), this), "Button1", 591, 7, 86,
                    27);
    btnOpenFile = place(new QPushButton(QStringLiteral("Download"), this), "btnOpenFile", 591, 38,
                        86, 27);
    // Enter presses the focused button, as Space does.
    Button1->setAutoDefault(true);
    btnOpenFile->setAutoDefault(true);
    Memo1 = place(new QPlainTextEdit(this), "Memo1", 8, 40, 577, 290);
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Set after setReadOnly(), which installs its own interaction flags and would overwrite these.
    // Keyboard selection is added so that the log can be copied without a mouse.
    Memo1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    Memo1->setTabChangesFocus(true);
    auto *bar = place(new ByteProgressBar(this), "ProgressBar1", 8, 333, 577, 25);
    // The local variable keeps the ByteProgressBar type, whose count methods the base-class member
    // does not offer.
    bar->setCountMax(100);
    bar->setCountPosition(0);
    ProgressBar1 = bar;

    createHiddenControls();
    createTitlebar();
    createPopupMenu();

    // Focus order: "Download", "Open File...", the log, the file-name box.
    setTabOrder(btnOpenFile, Button1);
    setTabOrder(Button1, Memo1);
    setTabOrder(Memo1, Edit2);
    btnOpenFile->setFocus();

    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(btnOpenFile, &QPushButton::clicked, this, [this] { btnOpenFileClick(); });
}

void TMainForm::createHiddenControls()
{
    btnProgramMain = speedButton(this, "btnProgramMain", QStringLiteral("Wr Main"), 591, 103, 86,
                                 27);
    btnProgramFlash = speedButton(this, "btnProgramFlash", QStringLiteral("Wr Flash"), 591, 142, 86,
                                  27);
    btnStop = speedButton(this, "btnStop", QStringLiteral("Stop"), 591, 182, 86, 27);
    btnProgram = speedButton(this, "btnProgram", QStringLiteral("Wr FPGA"), 591, 221, 86, 27);
    ClearBtn = speedButton(this, "ClearBtn", QStringLiteral("Clear"), 591, 261, 86, 27);
    SaveBtn = speedButton(this, "SaveBtn", QStringLiteral("Save"), 47, 433, 81, 48);
    btnReadStatus = speedButton(this, "btnReadStatus", QStringLiteral("Read Status"), -12, 443, 81,
                                48);
    btnI2cRead = speedButton(this, "btnI2cRead", QStringLiteral("I2cRd"), -12, 552, 81, 48);
    // Initial states: there is nothing to stop yet, and the two write buttons wait until
    // SetProgramButtons() or ButtonEnabled(true) releases them.
    btnProgramMain->setEnabled(false);
    btnProgramFlash->setEnabled(false);
    btnStop->setEnabled(false);

    ckboxDebugMode = place(new QCheckBox(QStringLiteral("Debug Mode"), this), "ckboxDebugMode", -16,
                           632, 97, 17);
    ckboxDebugMode->setChecked(false);
    ckboxDebugMode->setVisible(false);

    // This hidden box serves as storage. FileName() and SetFileName() read and write it, and the
    // separate write buttons and the flash read-back take their file from it, while "Download"
    // starts from FileOpenDialog1FileName. Choosing a file in the dialog does not change this box
    // by itself.
    edtFileName = place(new QLineEdit(this), "edtFileName", 80, 35, 505, 24);
    QPalette pal = edtFileName->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::Midlight)); // light 3-D colour
    edtFileName->setPalette(pal);
    edtFileName->setVisible(false);

    connect(btnProgramMain, &QToolButton::clicked, this, [this] { btnProgramMainClick(); });
    connect(btnProgramFlash, &QToolButton::clicked, this, [this] { btnProgramFlashClick(); });
    connect(btnStop, &QToolButton::clicked, this, [this] { btnStopClick(); });
    connect(btnProgram, &QToolButton::clicked, this, [this] { btnProgramClick(); });
    connect(ClearBtn, &QToolButton::clicked, this, [this] { ClearBtnClick(); });
    connect(SaveBtn, &QToolButton::clicked, this, [this] { SaveBtnClick(); });
    connect(btnReadStatus, &QToolButton::clicked, this, [this] { btnReadStatusClick(); });
    connect(btnI2cRead, &QToolButton::clicked, this, [this] { btnI2cReadClick(); });
}

// The raw report console and the card-record panel: hidden, outside the client
// area. They log through this window and share its CurrentDevice.
void TMainForm::createPanels()
{
    // Lets the console deliver its reads to the same ShowRead() that the procedures use, without
    // knowing the window's type.
    auto showRead = [this](HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size) {
        ShowRead(dev, reportId, data, size);
    };
    // Built before pnlRecord, whose constructor is handed this panel's DevListBox.
    Panel1 = place(new RawConsolePanel(*this, *HidCtl, CurrentDevice, showRead, this), "Panel1",
                   853, -51, 497, 274);
    Panel1->setVisible(false);

    pnlRecord = place(new CardRecordPanel(*this, *HidCtl, CurrentDevice, Panel1->DevListBox, this),
                      "pnlRecord", 899, -413, 550, 449);
    pnlRecord->setFont(pixelFont(QStringLiteral("Tahoma"), kRecordPanelFontPx));
    pnlRecord->setVisible(false);
    // Looks up dialogs.errorReport at the time of the error, so a handler replaced after
    // construction is the one that runs. An empty handler drops the message.
    pnlRecord->errorReport = [this](const QString &text) {
        if (dialogs.errorReport)
            dialogs.errorReport(text);
    };

    QPlainTextEdit *const memoLog = pnlRecord->memoLog; // carries the log menu
    // Replaces the editor's standard context menu with a signal. The menu needs a screen position,
    // so the relative position is mapped before exec().
    memoLog->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(memoLog, &QWidget::customContextMenuRequested, this,
            [this, memoLog](const QPoint &pos) { PopupMenu1->exec(memoLog->mapToGlobal(pos)); });
}

void TMainForm::createTitlebar()
{
    // Shown, but below the client area: none of it can be seen.
    FlatTitlebar2 = place(new FlatTitlebar(this), "FlatTitlebar2", 8, 388, 682, 284);

    FlatSpeedButton1 = place(new FlatSpeedButton(FlatTitlebar2), "FlatSpeedButton1", 3, 3, 46, 21);
    FlatSpeedButton1->setText(QStringLiteral(" File.."));
    FlatSpeedButton1->setFocusPolicy(Qt::NoFocus); // a speed button takes no focus
    FlatSpeedButton1->setFont(pixelFont(QStringLiteral("MS Sans Serif"), kWindowFontPx, true));

    const QString loadHint = QStringLiteral("Load file to upgrade device firmware");
    // FlatButton2 and FlatButton3 share one rectangle and act as the two faces of a single button.
    // Entering FlatButton2 swaps in FlatButton3, leaving FlatButton3 swaps back, and a click is
    // wired to FlatButton3 alone because that is the face under the pointer.
    FlatButton2 = place(new FlatButton(FlatTitlebar2), "FlatButton2", 327, 28, 34, 35);
    FlatButton2->setToolTip(loadHint);
    FlatButton2->setFaceColor(QColor(0, 255, 64));
    FlatButton2->setBorderColor(Qt::white);
    FlatButton2->setHighlightColor(QColor(192, 220, 192)); // money green
    FlatButton2->setShadowColor(QColor(192, 220, 192));
    FlatButton2->setVisible(false);

    FlatButton3 = place(new FlatButton(FlatTitlebar2), "FlatButton3", 327, 28, 34, 35);
    FlatButton3->setToolTip(loadHint);
    FlatButton3->setFaceColor(QColor(0, 255, 64));
    FlatButton3->setBorderColor(QColor(179, 255, 179));
    FlatButton3->setShadowColor(Qt::white);
    FlatButton3->setTransparent(true);
    FlatButton3->setVisible(false);

    Image3 = place(new QLabel(FlatTitlebar2), "Image3", 295, 69, 92, 92);
    Image3->setScaledContents(true);
    Image3->setPixmap(loadButtonPicture());
    Image3->setVisible(false);

    FlatProgressBar1 = place(new FlatProgressBar(FlatTitlebar2), "FlatProgressBar1", 19, 222, 486,
                             15);
    // The maximum goes first because positions are clamped to it. The 50 set next is reset to 0 by
    // FormCreate() before the constructor ends.
    FlatProgressBar1->setCountMax(100);
    FlatProgressBar1->setCountPosition(50);

    HistoryListBox = place(new HistoryList(FlatTitlebar2), "HistoryListBox", 416, 168, 281, 48);
    HistoryListBox->setFont(pixelFont(QStringLiteral("Courier New"), kHistoryFontPx));
    QPalette pal = HistoryListBox->palette();
    pal.setColor(QPalette::Base, QColor(192, 192, 192));
    pal.setColor(QPalette::Text, pal.color(QPalette::HighlightedText));
    HistoryListBox->setPalette(pal);
    // Disabled for the user; AddToHistory() and ClearBtnClick() still change its lines from code.
    HistoryListBox->setEnabled(false);
    HistoryListBox->setVisible(false);

    connect(FlatSpeedButton1, &QToolButton::clicked, this, [this] { FlatSpeedButton1Click(); });
    connect(FlatButton2, &FlatButton::mouseEntered, this, [this] { FlatButton2MouseEnter(); });
    connect(FlatButton3, &FlatButton::mouseLeft, this, [this] { FlatButton3MouseLeave(); });
    connect(FlatButton3, &QPushButton::clicked, this, [this] { FlatButton3Click(); });
}

void TMainForm::createPopupMenu()
{
    // The entries work on the card-record panel's memoLog and not on the activity log in Memo1.
    // The menu is created before that panel exists, which is fine because their handlers look the
    // panel up when triggered.
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    menuSaveLog = PopupMenu1->addAction(QStringLiteral("Save"));
    menuSaveLog->setObjectName(QStringLiteral("menuSaveLog"));
    menuSelectAll = PopupMenu1->addAction(QStringLiteral("Select All"));
    menuSelectAll->setObjectName(QStringLiteral("menuSelectAll"));
    menuCopyLog = PopupMenu1->addAction(QStringLiteral("Copy"));
    menuCopyLog->setObjectName(QStringLiteral("menuCopyLog"));
    PopupMenu1->addSeparator();
    menuClearLog = PopupMenu1->addAction(QStringLiteral("Clear Log"));
    menuClearLog->setObjectName(QStringLiteral("menuClearLog"));

    connect(menuSaveLog, &QAction::triggered, this, [this] { menuSaveLogClick(); });
    connect(menuSelectAll, &QAction::triggered, this, [this] { menuSelectAllClick(); });
    connect(menuCopyLog, &QAction::triggered, this, [this] { menuCopyLogClick(); });
    connect(menuClearLog, &QAction::triggered, this, [this] { menuClearLogClick(); });
}

void TMainForm::FormCreate()
{
    // Uses pnlRecord, so it must run after createPanels().
    LinkRecordRows();
    SetProgressPosition(ProgressBarId::Main, 0);
    SetProgressPosition(ProgressBarId::Flat, 0);
}

// Runs at each activation, for example when a dialog closes and the window becomes active again,
// so whatever is added here must stand being repeated. The flag limits the byte grid to the first
// time.
void TMainForm::FormActivate()
{
    if (!activatedOnce_) {
        activatedOnce_ = true;
        BuildByteGrid();
    }
    // Binding the handler that is already bound changes nothing.
    HidCtl->SetOnDeviceChange([this] { HidCtlDeviceChange(); }, this);
    DevListBoxClick();
}

void TMainForm::FormClose()
{
    // A running transfer loop sees StopFlag at its next check; the main loop ends
    // once the running handler has returned.
    channel_.stop();
    channel_.close();
    QCoreApplication::quit();
}

// Only the first showing centres the window; later ones leave it where the user moved it.
void TMainForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (centred_)
        return;
    centred_ = true;
    if (const QScreen *screen = this->screen()) {
        const QRect desk = screen->availableGeometry();
        QRect frame = frameGeometry();
        // Centres the whole frame, title bar included, in the area left free by the task bar. A
        // 701 by 405 frame on a 1920 by 1040 area has its centre put at (959, 519), which gives
        // the top left corner (609, 317) passed to move().
        frame.moveCenter(desk.center());
        move(frame.topLeft());
    }
}

// Qt sends ActivationChange both when the window gains and when it loses activation; the
// isActiveWindow() test lets just the gain through.
void TMainForm::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        FormActivate();
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    FormClose();
    event->accept();
}

// ====================================================================== file choice

void TMainForm::Button1Click() { chooseFile(QStringLiteral("Open File ")); }

void TMainForm::FlatSpeedButton1Click() { chooseFile(QStringLiteral("[File] ")); }

// Shared by both file buttons; the prefix records in the log which one was used. The previous
// choice is passed in so that the dialog can start from it.
void TMainForm::chooseFile(const QString &logPrefix)
{
    if (!dialogs.openFirmware)
        return;
    const std::optional<QString> chosen = dialogs.openFirmware(FileOpenDialog1FileName);
    // Cancelled (or confirmed with no name): the earlier choice stays.
    if (!chosen || chosen->isEmpty())
        return;
    FlatButton2->hide();
    // Shows the clickable face at once, even if the pointer is elsewhere. It stays until the
    // pointer leaves it or a download changes the buttons.
    FlatButton3->show();
    Edit2->setText(*chosen);
    FileOpenDialog1FileName = *chosen;
    AddToHistory(logPrefix + *chosen);
}

void TMainForm::FlatButton2MouseEnter()
{
    FlatButton2->hide();
    FlatButton3->show();
}

void TMainForm::FlatButton3MouseLeave()
{
    FlatButton3->hide();
    FlatButton2->show();
}

void TMainForm::FlatButton3Click() { btnOpenFileClick(); }

// ====================================================================== activity log

void TMainForm::AddToHistory(const QString &line)
{
    // A file name or device string may hold a line break: one call, one line.
    const QString shown = korvex::escapeControlCharacters(line);
    // The same line goes to two places that are emptied separately: "Clear" empties this list and
    // BeginDownload() empties Memo1.
    HistoryListBox->AddLine(shown);
    // Each line is followed by a line break, so an empty line is a line too.
    QTextCursor end(Memo1->document());
    // A cursor of its own writes at the end of the document wherever the user's caret stands.
    // Read-only mode blocks typing, not edits made through a cursor. The moveCursor() call further
    // down does drop a selection the user had made.
    end.movePosition(QTextCursor::End);
    end.insertText(shown + QLatin1Char('\n'));
    // The box has no scroll bars: keep the newest line in view.
    Memo1->moveCursor(QTextCursor::End);
    Memo1->ensureCursorVisible();
}

void TMainForm::ClearBtnClick() { HistoryListBox->ClearLines(); }

void TMainForm::menuSaveLogClick()
{
    if (!dialogs.saveLog)
        return;
    const std::optional<QString> target = dialogs.saveLog();
    if (!target || target->isEmpty())
        return;

    // CR LF line breaks, the locale's 8-bit encoding, no byte-order mark.
    QString text = pnlRecord->memoLog->toPlainText();
    // toPlainText() separates lines with a bare line feed, so each one is expanded here, before
    // the text is encoded.
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    QStringEncoder encode(QStringEncoder::System);
    const QByteArray bytes = encode(text);

    // Written to a temporary file and renamed over the target on success, so a
    // failed save leaves neither a partial file nor a damaged earlier one. In a
    // folder the user cannot write, a file the user can write is written in place.
    QSaveFile file(*target);
    file.setDirectWriteFallback(true);
    // Opened without the Text flag: on Windows that flag would expand the line feeds a second time
    // and turn CR LF into CR CR LF.
    bool ok = file.open(QIODevice::WriteOnly);
    // Each step runs only if the one before it succeeded, and a short write counts as a failure.
    // The target is replaced by commit(), so an error up to then leads to the report below.
    if (ok)
        ok = file.write(bytes) == bytes.size();
    if (ok)
        ok = file.commit();
    if (!ok) {
        // The reason is read before cancelWriting(), so that the clean-up cannot change it.
        const QString reason = file.errorString();
        file.cancelWriting();
        if (dialogs.errorReport) {
            dialogs.errorReport(QStringLiteral("Cannot create file \"%1\". %2")
                                    .arg(QDir::toNativeSeparators(*target), reason));
        }
    }
}

void TMainForm::menuSelectAllClick() { pnlRecord->memoLog->selectAll(); }

// Copies the selected text only; with nothing selected the clipboard stays as it was.
void TMainForm::menuCopyLogClick() { pnlRecord->memoLog->copy(); }

void TMainForm::menuClearLogClick() { pnlRecord->memoLog->clear(); }

// ====================================================================== devices

korvex::Result<HidDevice *> TMainForm::SelectHidDevice(uint16_t vendorId, uint16_t productId,
                                                       uint16_t rxBufSize)
{
    // The device list is emptied whether or not the check-out succeeds.
    Panel1->DevListBox->clear();
    // Asks for an input report one byte longer than rxBufSize: 64 looks for 65. The sum is made in
    // 32 bits, so even 65535 gives 65536 and does not wrap to 0.
    korvex::Result<HidDevice *> dev = korvex::checkOutWithInputLength(*HidCtl, vendorId, productId,
                                                                      uint32_t(rxBufSize) + 1);
    if (!dev.ok()) {
        // The listed device left and another one took its node: nothing was sent.
        if (dev.error.code() == korvex::ErrorCode::DeviceChanged)
            AddToHistory(QStringLiteral("Device changed, nothing sent."));
        return dev;
    }
    // Set on success only; a failed selection returns earlier and leaves CurrentDevice as it was.
    CurrentDevice = dev.value;
    return dev;
}

QString TMainForm::DeviceName(HidDevice &dev) const { return korvex::unitDisplayName(dev.Info()); }

void TMainForm::HidCtlArrival(HidDevice &dev)
{
    // Other makers' HID devices, such as mice and keyboards, are passed over without a log line
    // and without losing the current device.
    if (!korvex::isKorvexDevice(dev.Attributes()))
        return;
    CurrentDevice = nullptr;
    AddToHistory(DeviceName(dev) + QStringLiteral(" present."));
}

void TMainForm::HidCtlRemoval(HidDevice &dev)
{
    if (!korvex::isKorvexDevice(dev.Attributes()))
        return;
    // The unit is not compared with CurrentDevice: the departure of any Korvex device empties it,
    // and a later procedure has to check one out again.
    CurrentDevice = nullptr;
    AddToHistory(DeviceName(dev) + QStringLiteral(" miss."));
}

void TMainForm::HidCtlDeviceChange()
{
    // The console's Read toggle goes up without running its handler; whatever
    // data handler a device has stays bound.
    Panel1->RaiseReadToggle();
    Panel1->DevListBox->clear();
    HidCtl->Enumerate();
}

// Gives the same answer for every device. The test for a Korvex device is made in the arrival and
// removal handlers instead.
bool TMainForm::HidCtlEnumerate(HidDevice &, int) { return true; }

void TMainForm::HidCtlDeviceDataError(HidDevice &, uint32_t error)
{
    // Goes through sessionLineText(), so a read failure reported by the controller is worded like
    // one reported by a session.
    korvex::SessionLine line;
    line.kind = korvex::SessionLine::Kind::ReadFailed;
    line.systemError = int(error);
    AddToHistory(korvex::sessionLineText(line));
}

// ====================================================================== channel

void TMainForm::ButtonEnabled(bool enabled)
{
    // Stop is the inverse of the others: with false it is the one button of this group that can be
    // pressed. Passing true also enables both "Wr" part buttons, so a narrower choice through
    // SetProgramButtons() has to come afterwards. "Download" is not touched here.
    btnStop->setEnabled(!enabled);
    btnProgram->setEnabled(enabled);
    btnProgramFlash->setEnabled(enabled);
    SaveBtn->setEnabled(enabled);
    btnReadStatus->setEnabled(enabled);
    btnI2cRead->setEnabled(enabled);
    btnProgramMain->setEnabled(enabled);
}

void TMainForm::btnStopClick() { channel_.stop(); }

// ====================================================================== what the procedures show

bool TMainForm::DebugMode() const { return ckboxDebugMode->isChecked(); }

// Steps 0, 3, 6 hide the buttons and 1, 4, 7 show them; 2, 5, 8 change nothing, so the buttons
// stay shown for two steps in a row.
void TMainForm::AckWaitStep(int step)
{
    // The load buttons blink while an acknowledgement is awaited: hidden for
    // one step in every three.
    if (step % 3 == 0)
        SetLoadButtonsVisible(false);
    else if (step % 3 == 1)
        SetLoadButtonsVisible(true);
}

// A wait may end on a hidden step, such as step 3, so the buttons are shown again whatever the
// last step did.
void TMainForm::AckWaitEnded() { SetLoadButtonsVisible(true); }

// Treats both faces alike, unlike the mouse handlers, which keep one of them hidden. EndDownload()
// returns to the single resting face.
void TMainForm::SetLoadButtonsVisible(bool visible)
{
    FlatButton3->setVisible(visible);
    FlatButton2->setVisible(visible);
}

QString TMainForm::FileName() const { return edtFileName->text(); }

void TMainForm::SetFileName(const QString &path) { edtFileName->setText(path); }

void TMainForm::SetReportIdText(const QString &text) { Panel1->ReportID->setText(text); }

// Set the maximum before the position: while it is still 100, a position of 300 would be clamped
// to 100.
void TMainForm::SetProgressMax(ProgressBarId bar, int max)
{
    byteBar(*this, bar)->setCountMax(max);
}

int TMainForm::ProgressMax(ProgressBarId bar) const { return byteBar(*this, bar)->countMax(); }

void TMainForm::SetProgressPosition(ProgressBarId bar, int pos)
{
    byteBar(*this, bar)->setCountPosition(pos);
}

int TMainForm::ProgressPosition(ProgressBarId bar) const
{
    return byteBar(*this, bar)->countPosition();
}

// Moves relative to the present position. With a maximum of 1000, a step of 64 from 990 stops at
// 1000, so a last block counted in full does no harm.
void TMainForm::StepProgress(ProgressBarId bar, int delta)
{
    byteBar(*this, bar)->stepCount(delta);
}

// Disabling the button keeps a second click from starting another download while this one is
// handling events. HistoryListBox keeps its lines; only the visible log starts afresh.
void TMainForm::BeginDownload()
{
    btnOpenFile->setEnabled(false);
    FlatButton3->hide();
    FlatButton2->hide();
    Memo1->clear();
}

// Must follow every BeginDownload(), also after a failure, or "Download" stays disabled.
void TMainForm::EndDownload()
{
    FlatButton2->setEnabled(true);
    FlatButton3->setEnabled(true);
    FlatButton3->hide();
    FlatButton2->show();
    btnOpenFile->setEnabled(true);
}

void TMainForm::SetProgramButtons(bool mainEnabled, bool flashEnabled)
{
    btnProgramMain->setEnabled(mainEnabled);
    btnProgramFlash->setEnabled(flashEnabled);
}

// ====================================================================== procedures

void TMainForm::guarded(const std::function<korvex::Error()> &body)
{
    QString text;
    // The handlers are called from Qt's event loop, which exceptions must not pass through, so
    // everything thrown is caught here and turned into text.
    try {
        const korvex::Error error = body();
        switch (error.code()) {
        case korvex::ErrorCode::ReadBackStalled: // saved nothing
            text = QStringLiteral("The device stopped sending data (%1). Nothing was saved.")
                       .arg(error.message());
            break;
        case korvex::ErrorCode::FileError:
        case korvex::ErrorCode::FileWriteError:
            // A file that could not be read or written gets an error report; a
            // file too large has been logged, as every other failure.
            text = QStringLiteral("File \"%1\": %2")
                       .arg(QDir::toNativeSeparators(error.place.file), error.what());
            break;
        default:
            // Success leaves here too, without a message.
            return;
        }
    } catch (const std::exception &e) {
        // what() returns narrow text, which is read in the locale's encoding.
        text = QString::fromLocal8Bit(e.what());
    } catch (...) {
        text = QStringLiteral("An unexpected error stopped the operation.");
    }
    // Shown outside the try block, so an exception from the report itself is not caught and
    // reported again.
    if (dialogs.errorReport)
        dialogs.errorReport(text);
}

void TMainForm::btnProgramMainClick()
{
    // The file name is read when the body runs, which is inside this call: guarded() does not
    // return before the procedure has finished.
    guarded([this] { return programPart(FileName(), korvex::ImagePart::Part1); });
}

void TMainForm::btnProgramFlashClick()
{
    guarded([this] { return programPart(FileName(), korvex::ImagePart::Part2); });
}

void TMainForm::btnOpenFileClick()
{
    // Nothing chosen yet: "Download" does nothing.
    if (FileOpenDialog1FileName.isEmpty())
        return;
    // Works on a copy because "Open File..." stays enabled during a download: a new choice made
    // meanwhile would otherwise change the path under the running procedure.
    const QString chosen = FileOpenDialog1FileName;
    guarded([this, &chosen] { return download(chosen); });
}

void TMainForm::btnProgramClick()
{
    guarded([this] { return programFpga(FileName()); });
}

void TMainForm::SaveBtnClick()
{
    if (!dialogs.saveFlash)
        return;
    // The target is asked for before the procedure starts, so cancelling never touches the device.
    const std::optional<QString> target = dialogs.saveFlash();
    if (!target || target->isEmpty())
        return;
    const QString &path = *target;
    // Capturing the path by reference is valid because guarded() runs the body before target goes
    // out of scope.
    guarded([this, &path] { return saveFlash(path, FileName()); });
}

void TMainForm::btnReadStatusClick()
{
    guarded([this] { return readStatus(); });
}

void TMainForm::btnI2cReadClick()
{
    guarded([this] { return i2cRead(); });
}

// ====================================================================== panels' handlers

void TMainForm::BuildByteGrid() { Panel1->BuildByteGrid(); }
// These forwards use the panel pointers directly, so they can be called only once createPanels()
// has run.
void TMainForm::WriteBtnClick() { Panel1->WriteBtnClick(); }
void TMainForm::ReadBtnClick() { Panel1->ReadBtnClick(); }
void TMainForm::InfoBtnClick() { Panel1->InfoBtnClick(); }
void TMainForm::DevListBoxClick() { Panel1->DevListBoxClick(); }

void TMainForm::LinkRecordRows() { pnlRecord->LinkRecordRows(); }
void TMainForm::EnableRecord(int index, bool enabled) { pnlRecord->EnableRecord(index, enabled); }
bool TMainForm::ReadRecord(int index) { return pnlRecord->ReadRecord(index); }
bool TMainForm::WriteRecord(int index) { return pnlRecord->WriteRecord(index); }
void TMainForm::btnReadClick() { pnlRecord->btnReadClick(); }

void TMainForm::RxData(HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size)
{
    // The data pointer is handed on without a copy, so the buffer must stay valid until this call
    // returns.
    pnlRecord->RxData(dev, reportId, data, size);
}

QChar TMainForm::edtStartBit1KeyPress(QLineEdit *sender, QChar key)
{
    return pnlRecord->edtStartBit1KeyPress(sender, key);
}

void TMainForm::edtStartBit1KeyUp(QLineEdit *sender) { pnlRecord->edtStartBit1KeyUp(sender); }

QChar TMainForm::FilterNumberKey(QLineEdit *control, QChar key, uint64_t min, uint64_t max)
{
    // The panel decides what becomes of the key; its answer goes back to the caller unchanged.
    return pnlRecord->FilterNumberKey(control, key, min, max);
}
