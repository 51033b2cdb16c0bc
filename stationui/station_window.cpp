/*
 * Runs the station's main window, which joins the board (the tile models), the runner (the
 * flashing) and the record keeper (the results). A release is opened first; start() then checks
 * it, asks for the operator, readies the record stores, gives the board its context and starts the
 * runner last. The board answers with signals: tile changes are gathered by a short timer into one
 * redraw in refreshNow(), while log lines and record failures are shown at once. phase_ goes from
 * Idle to Running to Stopping and back to Idle when the board tells that the run is over, and
 * updateActions() must follow each change of it.
 */
#include "stationui/station_window.h"

#include <cstdio>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include "service/core/record_words.h"
#include "station/records/line_record.h"
#include "stationui/operator_dialog.h"
#include "stationui/station_release.h"
#include "stationui/station_tile.h"
#include "stationui/yield_view.h"
#include "upgrade/log_text.h"

namespace korvex::stationui {

namespace {

constexpr int kBeatMs = 100;   // tiles and totals are redrawn at most this often
constexpr int kClockMs = 1000; // the elapsed time of running units
constexpr qreal kTotalsFontScale = 1.5;
constexpr int kTileSpacingPx = 8;
constexpr int kLogStretch = 0; // the tiles take the room a larger window gives
constexpr int kTilesStretch = 1;
constexpr int kLogLines = 5;       // the log is never shorter than this
constexpr int kOpeningColumns = 4; // the window opens with room for this many tiles...
constexpr int kOpeningRows = 2;    // ...in this many rows, where the screen has it
// Bounds what loadSlotNames reads into memory: 1 << 20 is 1,048,576 bytes, and the parser is given
// nothing past them.
constexpr int kMaxSlotNamesBytes = 1 << 20;

// The tile area asks for the room of a few rows of tiles (a scroll area's own
// size hint is far smaller), so that the window opens with them in view.
class TileScrollArea final : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    void setRoom(QSize room)
    {
        room_ = room;
        // Layouts keep the size hints they have asked for; without this call a new room would go
        // unnoticed until something else had them ask again.
        updateGeometry();
    }
    QSize sizeHint() const override { return room_.isValid() ? room_ : QScrollArea::sizeHint(); }

private:
    // A default QSize is invalid (-1 by -1), which is how sizeHint() knows that no room was set
    // and falls back to the scroll area's own hint.
    QSize room_;
};

QString partTitle(station::Part part)
{
    return part == station::Part::Part1 ? QStringLiteral("Controller image (part1)")
                                        : QStringLiteral("FPGA bitstream (part2)");
}

// How the tiles are named now: "tiles are named by slot name and by USB port".
// With no tile yet, as the next ones will be.
QString namingText(const std::vector<StationTileModel> &tiles, bool slotNames)
{
    // A set drops repeats and sorts by the enum, so the text depends neither on the number of
    // tiles nor on their order: ten tiles named by port and two by node still give two phrases, in
    // the same order each time.
    std::set<TileNaming> namings;
    for (const StationTileModel &t : tiles)
        namings.insert(t.naming);
    if (namings.empty())
        namings.insert(slotNames ? TileNaming::SlotName : TileNaming::Port);
    QStringList words;
    for (const TileNaming naming : namings) {
        switch (naming) {
        case TileNaming::SlotName:
            words << QStringLiteral("slot name");
            break;
        case TileNaming::Port:
            words << QStringLiteral("USB port");
            break;
        case TileNaming::Node:
            words << QStringLiteral("node and serial");
            break;
        }
    }
    return QStringLiteral("tiles are named by ") + words.join(QStringLiteral(" and by "));
}

bool askStopNow(QWidget *parent, int running)
{
    const auto answer = QMessageBox::question(
        parent, QStringLiteral("Stop now"),
        QStringLiteral("Stop the %1 running unit(s) at once?\n"
                       "A unit stopped after its erase must be flashed again; its record "
                       "says so.")
            .arg(running),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // Any answer but Yes leaves the units running, and No is the default button, so a stray Enter
    // stops nothing.
    return answer == QMessageBox::Yes;
}

bool askCloseWithHeld(QWidget *parent, int held)
{
    const auto answer = QMessageBox::warning(
        parent, QStringLiteral("Records not saved"),
        QStringLiteral("%1 record(s) of this bench are not saved: the store cannot take them.\n"
                       "Close anyway? Their JSON is then written to the standard error "
                       "output, and nowhere else.")
            .arg(held),
        QMessageBox::Close | QMessageBox::Cancel, QMessageBox::Cancel);
    // Cancel is the default here: it takes a deliberate Close to give up on storing the records.
    return answer == QMessageBox::Close;
}

} // namespace

StationWindow::StationWindow(const QString &programVersion, std::function<int64_t()> nowMs,
                             TrustPaths trust, QWidget *parent)
    : QMainWindow(parent), version_(programVersion), trust_(std::move(trust))
{
    setWindowTitle(QStringLiteral("Korvex Station"));
    // The host name and the user's login, until the bench's settings say more.
    recordOptions_.bench = station::loadBenchIdentity(QString(), programVersion).value;
    // Made before the widgets are filled, since connectBoard(), showNaming() and refreshNow()
    // further down all read the board.
    board_ = new StationBoard(std::move(nowMs), this);
    // Both questions are kept as functions so that a caller can put its own in place of the
    // message boxes, through setConfirmStopNow and setConfirmCloseWithHeld.
    confirmStopNow_ = [this](int running) { return askStopNow(this, running); };
    confirmCloseWithHeld_ = [this](int held) { return askCloseWithHeld(this, held); };
    // Must run before buildReleaseArea(), which reads the shortcut of openAction_ for the Open
    // button's tool tip.
    buildActions();
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    banner_ = new QLabel(central);
    banner_->setTextFormat(Qt::PlainText);
    banner_->setWordWrap(true);
    banner_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A label does not fill its own background by default; without this the red of the palette
    // below would not be seen, and white text would stand on the desktop's colour.
    banner_->setAutoFillBackground(true);
    QPalette alert = banner_->palette();
    alert.setColor(QPalette::Window, QColor(0xb0, 0x24, 0x1c));
    alert.setColor(QPalette::WindowText, Qt::white);
    banner_->setPalette(alert);
    banner_->setMargin(fontMetrics().height() / 2);
    banner_->setFont([this] {
        QFont f = font();
        f.setBold(true);
        return f;
    }());
    banner_->hide();
    layout->addWidget(banner_);
    layout->addWidget(buildReleaseArea());
    layout->addWidget(buildBoardArea(), 1);
    setCentralWidget(central);

    beat_ = new QTimer(this);
    beat_->setSingleShot(true);
    beat_->setInterval(kBeatMs);
    connect(beat_, &QTimer::timeout, this, &StationWindow::refreshNow);
    // Runs from start() to onRunOver(). It is apart from the beat because the elapsed time of a
    // unit moves on even while the board has no change to tell.
    clock_ = new QTimer(this);
    clock_->setInterval(kClockMs);
    connect(clock_, &QTimer::timeout, this, &StationWindow::tick);
    connect(board_, &StationBoard::changed, beat_, [this] {
        // A beat already under way is not started again. Changes at 0, 30 and 60 ms are all drawn
        // at 100 ms; restarting the timer at each one would put the redraw off for as long as
        // changes kept coming faster than the interval.
        if (!beat_->isActive())
            beat_->start();
    });
    connectBoard();
    // Needs the banner and the signed-only box, so it follows the building of the areas, and it
    // runs before the constructor ends, so that no release is opened without the policy applied.
    applySitePolicy();
    showRelease();
    showNaming();
    updateActions();
    refreshNow(); // the totals, before any unit
    // Comes before the size hint is asked for, so that the height of the status bar is part of it.
    buildStatusBar();
    // The window opens at its size hint (two rows of four tiles), no larger
    // than the screen.
    QSize size = sizeHint();
    // The screen can be null, in which case the size hint is used as it is.
    if (const QScreen *s = screen())
        size = size.boundedTo(s->availableGeometry().size());
    resize(size);
}

// The status line is there from the start: made at Start, it would take its
// height from the tiles. The line store's queue has its own place at its end.
void StationWindow::buildStatusBar()
{
    statusBar()->showMessage(QStringLiteral("Not started: nothing is flashed before Start (F5)."));
    lineStore_ = new QLabel(this);
    lineStore_->setAccessibleName(QStringLiteral("Line store"));
    // Stays hidden until showLineStore() finds a line store set in the keeper's status.
    lineStore_->hide();
    // A permanent widget is not covered by the passing messages of showMessage(), so the queue
    // stays in view while start() and stop() change the text beside it.
    statusBar()->addPermanentWidget(lineStore_);
}

// Once laid out, the splitter's two sides are given their heights: the
// tiles the room they ask for, the log the rest (left to itself, the splitter
// gives the tiles less, and less again as units come).
void StationWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // A window is shown again after being hidden or minimised; sizing the splitter once keeps the
    // heights the operator has dragged since.
    if (shownOnce_)
        return;
    shownOnce_ = true;
    // The zero timer lets the event loop finish the layout first; inside the show event the
    // splitter may not have its final height yet.
    QTimer::singleShot(0, this, [this] {
        const int tiles = split_->widget(0)->sizeHint().height();
        const int both = split_->height() - split_->handleWidth();
        // With 700 px to share and tiles that ask for 500, the log gets 200. Where the tiles alone
        // would take everything, the splitter keeps the heights it chose itself, as the log would
        // be left with nothing.
        if (both > tiles)
            split_->setSizes({tiles, both - tiles});
    });
}

// Room for two rows of four tiles, measured on a tile as it shows a running unit.
QSize StationWindow::tileRoom() const
{
    // A child of the tile area, so that it is measured with the font and style the real tiles
    // inherit. It is never put in the grid, and as a local object it leaves its parent when it is
    // destroyed at the end of the function.
    StationTile probe(QString(), tileArea_);
    StationTileModel sample;
    sample.label = QStringLiteral("A1");
    sample.unit.serial = QStringLiteral("SN-0000");
    sample.state = TileState::Flashing;
    // A start time of 0 or more makes present() fill in the elapsed time, here "0:00", so the
    // bottom line is measured with text in it.
    sample.startedMs = 0;
    probe.present(sample, 0);
    QSize tile = probe.sizeHint();
    if (probe.hasHeightForWidth()) // the words wrap: as tall as the tile's width makes it
        tile.setHeight(std::max(tile.height(), probe.heightForWidth(probe.width())));
    const QMargins m = grid_->contentsMargins();
    const int frame = 2 * scroll_->frameWidth();
    const int bar = scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_);
    // With tiles of 300 by 200 px, four columns take 4 * 300 + 3 * 8 = 1224 px and two rows 2 *
    // 200 + 8 = 408 px, before margins and frame. The width of a scroll bar is added as well: when
    // a third row brings the bar up, the fourth column must still fit.
    return {m.left() + m.right() + kOpeningColumns * tile.width()
                + (kOpeningColumns - 1) * kTileSpacingPx + frame + bar,
            m.top() + m.bottom() + kOpeningRows * tile.height()
                + (kOpeningRows - 1) * kTileSpacingPx + frame};
}

StationWindow::~StationWindow() = default;

// What the board tells, shown.
void StationWindow::connectBoard()
{
    connect(board_, &StationBoard::tileAdded, this, &StationWindow::addTile);
    connect(board_, &StationBoard::tileRemoved, this, &StationWindow::removeTile);
    connect(board_, &StationBoard::tilesRenamed, this, [this] {
        columns_ = 0; // the order changed: lay out again
        layoutTiles();
        showNaming();
    });
    // Appends to the log on show and passes over the lines of other tiles: showLogOf() fills the
    // log from the tile's model when one of them is chosen. The escaping matters here too, as a
    // line break in a line would otherwise look like a second log line.
    connect(board_, &StationBoard::logLine, this,
            [this](const QString &id, const QString &line, bool) {
                if (id == selected_)
                    log_->appendPlainText(escapeControlCharacters(line));
            });
    connect(board_, &StationBoard::recordWriteFailed, this, &StationWindow::onRecordFailed);
    connect(board_, &StationBoard::recordsSaved, this, &StationWindow::onRecordsSaved);
    connect(board_, &StationBoard::runOver, this, &StationWindow::onRunOver);
    connect(board_, &StationBoard::pinnedFileChanged, this, [this](const QString &path) {
        releaseNote_->setText(QStringLiteral("%1 changed on disk: the copy read at Start is "
                                             "still what every unit receives.")
                                  .arg(path));
    });
}

void StationWindow::buildActions()
{
    QMenu *menu = menuBar()->addMenu(QStringLiteral("&Station"));
    openAction_ = menu->addAction(QStringLiteral("&Open release..."), this,
                                  &StationWindow::chooseRelease);
    openAction_->setShortcut(QKeySequence::Open);
    slotNamesAction_ = menu->addAction(QStringLiteral("Slot &names..."), this,
                                       &StationWindow::chooseSlotNames);
    recordAction_ = menu->addAction(QStringLiteral("&Record store..."), this,
                                    &StationWindow::chooseRecord);
    copyAction_ = menu->addAction(QStringLiteral("&Copy hashes"), this, &StationWindow::copyHashes);
    copyAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    // The store path and the line store are read when the action is used, not when the menu is
    // built, so the view follows later changes of both. updateActions() does not switch this
    // action off, so it stays open to use during a run.
    yieldAction_ = menu->addAction(QStringLiteral("&Yield..."), this, [this] {
        showYieldView(this, localStorePath(), recordOptions_.line);
    });
    yieldAction_->setObjectName(QStringLiteral("yieldAction"));
    menu->addSeparator();
    startAction_ = menu->addAction(QStringLiteral("S&tart"), this, [this] { start(); });
    startAction_->setShortcut(QKeySequence(Qt::Key_F5));
    stopAction_ = menu->addAction(QStringLiteral("Sto&p"), this, &StationWindow::stop);
    stopAction_->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F5));
    menu->addSeparator();
    QAction *quit = menu->addAction(QStringLiteral("&Quit"), this, &QWidget::close);
    quit->setShortcut(QKeySequence::Quit);
    for (QAction *a : {openAction_, slotNamesAction_, recordAction_, copyAction_, yieldAction_,
                       startAction_, stopAction_, quit})
        addAction(a); // the shortcuts work with the menu bar hidden too
}

QWidget *StationWindow::buildReleaseArea()
{
    auto *box = new QGroupBox(QStringLiteral("Release"), this);
    auto *grid = new QGridLayout(box);
    auto *open = new QPushButton(QStringLiteral("&Open..."), box);
    openButton_ = open;
    open->setToolTip(QStringLiteral("Choose a .korvex release, or the .img, the .bit, or both (%1)")
                         .arg(openAction_->shortcut().toString(QKeySequence::NativeText)));
    connect(open, &QPushButton::clicked, this, &StationWindow::chooseRelease);
    grid->addWidget(open, 0, 0, 2, 1, Qt::AlignTop);
    // Index 0 is part1 and index 1 is part2; showRelease() and releaseText() count on this order.
    for (int i = 0; i < 2; ++i) {
        partLabels_[i] = new QLabel(box);
        partLabels_[i]->setTextFormat(Qt::PlainText); // a release's entry names
        partLabels_[i]->setTextInteractionFlags(Qt::TextSelectableByMouse
                                                | Qt::TextSelectableByKeyboard);
        grid->addWidget(partLabels_[i], i, 1);
    }
    auto *copy = new QPushButton(QStringLiteral("&Copy hashes"), box);
    connect(copy, &QPushButton::clicked, this, &StationWindow::copyHashes);
    grid->addWidget(copy, 0, 2);
    signatureLabel_ = new QLabel(box);
    signatureLabel_->setTextFormat(Qt::PlainText); // a release's version and trusted comment
    signatureLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(signatureLabel_, 2, 1, 1, 2);
    releaseNote_ = new QLabel(box);
    releaseNote_->setTextFormat(Qt::PlainText);
    releaseNote_->setWordWrap(true);
    grid->addWidget(releaseNote_, 3, 1, 1, 2);
    grid->addWidget(buildOptions(), 4, 0, 1, 3);
    grid->setColumnStretch(1, 1);

    startButton_ = new QPushButton(QStringLiteral("Start"), box);
    startButton_->setToolTip(QStringLiteral("Start taking units (F5)"));
    stopButton_ = new QPushButton(QStringLiteral("Stop"), box);
    stopButton_->setToolTip(QStringLiteral("Take no new units; running units finish (Shift+F5)"));
    QFont big = startButton_->font();
    big.setPointSizeF(big.pointSizeF() * kTotalsFontScale);
    big.setBold(true);
    for (QPushButton *b : {startButton_, stopButton_}) {
        b->setFont(big);
        b->setMinimumHeight(b->fontMetrics().height() * 2);
    }
    connect(startButton_, &QPushButton::clicked, this, [this] { start(); });
    connect(stopButton_, &QPushButton::clicked, this, &StationWindow::stop);
    grid->addWidget(startButton_, 0, 3, 2, 1);
    grid->addWidget(stopButton_, 2, 3, 2, 1);
    return box;
}

QWidget *StationWindow::buildOptions()
{
    auto *row = new QWidget(this);
    verify_ = new QCheckBox(QStringLiteral("&Verify part2"), row);
    verify_->setChecked(true);
    signedOnly_ = new QCheckBox(QStringLiteral("Si&gned releases only"), row);
    signedOnly_->setToolTip(
        QStringLiteral("Take only .korvex releases signed by a trusted key; loose .img and "
                       ".bit files are refused"));
    pace_ = new QComboBox(row);
    // The item's data is the enum's number: start() turns it back into a Pace and setPace() looks
    // it up with findData(), so the wording and the order of the items can change without touching
    // either.
    pace_->addItem(QStringLiteral("The device's own pace"), int(station::Pace::Device));
    pace_->addItem(QStringLiteral("Paced (50 ms steps)"), int(station::Pace::Paced));
    pace_->setAccessibleName(QStringLiteral("Pace"));
    auto *namesButton = new QPushButton(QStringLiteral("Slot &names..."), row);
    slotsButton_ = namesButton;
    connect(namesButton, &QPushButton::clicked, this, &StationWindow::chooseSlotNames);
    slotNamesLabel_ = new QLabel(row);
    slotNamesLabel_->setTextFormat(Qt::PlainText); // it names the file
    auto *record = new QPushButton(QStringLiteral("&Record store..."), row);
    recordButton_ = record;
    connect(record, &QPushButton::clicked, this, &StationWindow::chooseRecord);
    recordLabel_ = new QLabel(row);
    recordLabel_->setTextFormat(Qt::PlainText); // it names files
    recordLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    operatorLabel_ = new QLabel(row);
    operatorLabel_->setTextFormat(Qt::PlainText); // typed or scanned: shown, never obeyed
    // Two lines: the record's path is long, and the window's width is for tiles.
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *options = new QHBoxLayout;
    options->addWidget(verify_);
    options->addWidget(signedOnly_);
    options->addWidget(pace_);
    options->addWidget(namesButton);
    options->addWidget(slotNamesLabel_, 1);
    auto *records = new QHBoxLayout;
    records->addWidget(record);
    records->addWidget(recordLabel_, 1);
    records->addWidget(operatorLabel_);
    layout->addLayout(options);
    layout->addLayout(records);
    return row;
}

QWidget *StationWindow::buildBoardArea()
{
    auto *split = new QSplitter(Qt::Vertical, this);
    split_ = split;
    auto *top = new QWidget(split);
    auto *topLayout = new QVBoxLayout(top);
    topLayout->setContentsMargins(0, 0, 0, 0);
    totals_ = new QLabel(top);
    QFont f = totals_->font();
    f.setPointSizeF(f.pointSizeF() * kTotalsFontScale);
    f.setBold(true);
    totals_->setFont(f);
    totals_->setAccessibleName(QStringLiteral("Totals"));
    topLayout->addWidget(totals_);
    auto *scroll = new TileScrollArea(top);
    scroll_ = scroll;
    // The tile area follows the width of the viewport; layoutTiles() decides how many columns that
    // width holds.
    scroll_->setWidgetResizable(true);
    // The viewport is watched rather than the window, because its width also changes when the
    // vertical scroll bar comes or goes while the window keeps its size.
    scroll_->viewport()->installEventFilter(this);
    tileArea_ = new QWidget(scroll_);
    grid_ = new QGridLayout(tileArea_);
    grid_->setSpacing(kTileSpacingPx);
    grid_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll_->setWidget(tileArea_);
    // Must come after the grid and the scroll area are set up: tileRoom() reads the grid's margins
    // and the scroll area's frame, and makes its probe inside the tile area.
    scroll->setRoom(tileRoom());
    topLayout->addWidget(scroll_, 1);
    auto *bottom = new QWidget(split);
    auto *bottomLayout = new QVBoxLayout(bottom);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    logTitle_ = new QLabel(QStringLiteral("Log: choose a tile (click, or Tab and Enter)"), bottom);
    logTitle_->setTextFormat(Qt::PlainText); // it names the unit's serial
    log_ = new QPlainTextEdit(bottom);
    log_->setReadOnly(true);
    log_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    log_->setAccessibleName(QStringLiteral("Unit log"));
    // Its own height when the window opens, never less than a few lines; a
    // larger window gives its room to the tiles.
    log_->setMinimumHeight(log_->fontMetrics().lineSpacing() * kLogLines + 2 * log_->frameWidth());
    logTitle_->setBuddy(log_);
    bottomLayout->addWidget(logTitle_);
    bottomLayout->addWidget(log_, 1);
    split->setStretchFactor(0, kTilesStretch);
    split->setStretchFactor(1, kLogStretch);
    return split;
}

// ------------------------------------------------------------------ the run

void StationWindow::setRunner(station::StationRunner *runner)
{
    // The pointer is kept as given, so the runner must live for as long as the window may use it.
    // Null is allowed, and each use checks for it.
    runner_ = runner;
    if (runner_ != nullptr)
        runner_->observe();
}

void StationWindow::setConfirmStopNow(std::function<bool(int)> confirm)
{
    // An empty function counts as a refusal: stop() and closeEvent() test it before they call it,
    // so running units are then never stopped at once from here.
    confirmStopNow_ = std::move(confirm);
}

// Everything that can refuse comes first, so a false return leaves the phase, the board and the
// runner as they were; the banner or the status line then gives the reason, except when a run is
// already under way.
bool StationWindow::start()
{
    if (phase_ != Phase::Idle)
        return false;
    if (images_.parts.empty()) {
        showBanner(
            QStringLiteral("Open a release first (Ctrl+O): nothing is flashed without one."));
        return false;
    }
    // loadRelease() was given this switch when the release was opened, but the box can be ticked
    // afterwards, with an unsigned release already in place; hence the second check.
    if (signedOnly_->isChecked() && images_.signingKeyId.isEmpty()) {
        showBanner(QStringLiteral("The release cannot be used: signed releases only: open a "
                                  "signed .korvex release"));
        return false;
    }
    // The order counts: readyRecords() compares the keeper's operator with the one just given, and
    // a cancelled dialog must leave the keeper alone.
    if (!askOperator() || !readyRecords())
        return false;
    hideBanner();
    RecordContext context;
    context.images = images_;
    context.releaseFile = releaseFile_;
    context.manifestSha256 = manifestSha256_;
    context.verifyAsked = verify_->isChecked();
    // The board has its context and keeper before the runner starts, so the first unit's events
    // already find both.
    board_->beginRun(context, keeper_.get());
    station::StationRequest request;
    // A copy: the run keeps these images whatever becomes of images_ later.
    request.images = images_;
    request.pace = station::Pace(pace_->currentData().toInt());
    request.verify = verify_->isChecked();
    request.choice.all = true;
    request.watch = true;
    request.slotNames = slotNames_;
    // Set before the runner is started, because onRecordFailed() stops a run only when it finds
    // the phase Running, and a signal may arrive while runner_->start() is still at work.
    phase_ = Phase::Running;
    updateActions();
    statusBar()->showMessage(QStringLiteral("Running: every unit plugged in is flashed."));
    clock_->start();
    if (runner_ != nullptr)
        runner_->start(request);
    return true;
}

void StationWindow::stop()
{
    // The first call lets running units finish and a second one, in Stopping, offers to stop them
    // at once. The same button serves both, which is why updateActions() renames it.
    if (phase_ == Phase::Running) {
        phase_ = Phase::Stopping;
        board_->stopAdmitting();
        // Said before the engine hears it: with no unit running, the run is
        // over at once and the status line says so.
        statusBar()->showMessage(QStringLiteral("Stopping: no new unit is taken; running units "
                                                "finish. Stop again to stop them at once."));
        if (runner_ != nullptr)
            runner_->stopTakingUnits();
        // Reads phase_ afresh, so the buttons come out right even if the run ended during the call
        // above and onRunOver() has already set Idle.
        updateActions();
        return;
    }
    if (phase_ != Phase::Stopping || runner_ == nullptr)
        return;
    // Counted at the moment of asking, so the question names the units still at work; with none
    // left there is nothing to confirm and the run ends by itself.
    const int running = runner_->running();
    if (running > 0 && confirmStopNow_ && confirmStopNow_(running))
        runner_->stopNow();
}

// Where the settings ask for it, the operator of this run: typed or scanned
// into a small dialog; none given, nothing starts.
bool StationWindow::askOperator()
{
    if (!operatorPrompt_)
        return true;
    // The dialog opens with the present operator's name, so the same person has only to accept it.
    // An accepted but empty name is treated like a cancel.
    OperatorDialog dialog(operatorName(), this);
    if (dialog.exec() != QDialog::Accepted || dialog.operatorName().isEmpty()) {
        statusBar()->showMessage(
            QStringLiteral("Not started: Start asks for the operator's name or badge."));
        return false;
    }
    // Written into the options, since that is what readyRecords() builds a new keeper from.
    recordOptions_.bench.operatorName = dialog.operatorName();
    updateActions();
    return true;
}

// The keeper of this run's records: the last one while it keeps the same
// operator, else a new one on the same stores. Nothing starts while a
// record is held or the store cannot be opened.
bool StationWindow::readyRecords()
{
    if (keeper_ != nullptr) {
        // Settled even when the keeper is about to be replaced: records it still held would be
        // lost with it at the reset below.
        if (const Error error = keeper_->settle(); !error.ok()) {
            showBanner(recordFailureText(error, RecordFailure::AtStart));
            return false;
        }
        // Two things call for a new keeper: options replaced through setRecordOptions(), which
        // marks the old one stale, or another operator. When A hands over to B on the same stores,
        // B's run gets a keeper of its own.
        if (!keeperStale_ && keeperOperator_ == operatorName())
            return true;
    }
    // The old keeper is let go before the new one opens, so the window does not hold the same
    // store open twice.
    keeper_.reset();
    station::KeeperOptions options = recordOptions_;
    keeper_ = std::make_unique<station::RecordKeeper>(std::move(options));
    keeperOperator_ = operatorName();
    keeperStale_ = false;
    // Connected before open(), so a status change during the opening is shown as well. The
    // connection ends with the keeper.
    connect(keeper_.get(), &station::RecordKeeper::statusChanged, this,
            &StationWindow::showLineStore);
    if (const Error error = keeper_->open(); !error.ok()) {
        // A keeper that did not open is not kept: the next attempt then starts with a new one
        // instead of settling this one.
        keeper_.reset();
        showLineStore();
        showBanner(recordFailureText(error, RecordFailure::AtStart));
        return false;
    }
    showLineStore();
    updateActions();
    return true;
}

bool StationWindow::openRecords()
{
    // Opens the stores ahead of a run without asking for the operator. A later start() settles
    // this same keeper and goes on with it if neither the options nor the operator have changed.
    if (phase_ != Phase::Idle)
        return false;
    return readyRecords();
}

void StationWindow::onRecordFailed(const Error &error)
{
    showBanner(recordFailureText(error, RecordFailure::DuringRun));
    // In Stopping the runner has already been told to take no more units, so a further failure
    // changes the banner alone.
    if (phase_ == Phase::Running) {
        phase_ = Phase::Stopping;
        statusBar()->showMessage(QStringLiteral("Stopping: a record is not saved; no new unit "
                                                "is taken; running units finish."));
        if (runner_ != nullptr)
            runner_->stopTakingUnits();
        updateActions();
    }
}

// Every record held back is in a store now: the banner goes.
void StationWindow::onRecordsSaved()
{
    // This is a request, not an order: hideBanner() keeps a record failure on show until the run
    // is over, and puts a policy notice back in place of the text it clears.
    hideBanner();
    if (phase_ == Phase::Idle)
        statusBar()->showMessage(QStringLiteral("Every record is saved; Start (F5) takes units "
                                                "again."));
}

void StationWindow::onRunOver()
{
    phase_ = Phase::Idle;
    clock_->stop();
    // Draws the last results now rather than at the next beat, so the tiles agree with the message
    // that follows.
    refreshNow();
    statusBar()->showMessage(QStringLiteral("Stopped: no unit is running."));
    updateActions();
}

// Sets every control from phase_, the policy and the record options, and keeps no state of its
// own, so calling it once too often does no harm. Whoever changes the phase, the operator or a
// store path must call it, or the buttons and labels show the former state.
void StationWindow::updateActions()
{
    const bool idle = phase_ == Phase::Idle;
    openAction_->setEnabled(idle);
    slotNamesAction_->setEnabled(idle);
    recordAction_->setEnabled(idle);
    // A disabled action takes its shortcut with it, so F5 does nothing during a run.
    startAction_->setEnabled(idle);
    stopAction_->setEnabled(!idle);
    startButton_->setEnabled(idle);
    stopButton_->setEnabled(!idle);
    stopButton_->setText(phase_ == Phase::Stopping ? QStringLiteral("Stop now")
                                                   : QStringLiteral("Stop"));
    verify_->setEnabled(idle);
    // A box forced on by the site policy stays locked in Idle too.
    signedOnly_->setEnabled(idle && !policyForcesSigned_);
    pace_->setEnabled(idle);
    for (QPushButton *b : {openButton_, slotsButton_, recordButton_})
        b->setEnabled(idle);
    QString where = QStringLiteral("Records: %1").arg(localStorePath());
    if (!recordOptions_.journalPath.isEmpty())
        where += QStringLiteral(", journal %1").arg(recordOptions_.journalPath);
    if (recordOptions_.line)
        where += QStringLiteral(", line store %1").arg(recordOptions_.line->describe());
    recordLabel_->setText(escapeControlCharacters(where));
    operatorLabel_->setText(QStringLiteral("Operator: %1").arg(operatorText()));
}

QString StationWindow::operatorText() const
{
    return operatorName().isEmpty() ? QStringLiteral("(none)")
                                    : escapeControlCharacters(operatorName());
}

// "Line store: 12 records waiting since 14:03" while a line store is set.
void StationWindow::showLineStore()
{
    const station::KeeperStatus status = keeper_ != nullptr ? keeper_->status()
                                                            : station::KeeperStatus{};
    if (!status.lineSet) {
        lineStore_->clear();
        lineStore_->hide();
        return;
    }
    lineStore_->setText(lineStoreWaitingText(status.backlog));
    // Tool tips are taken as rich text where they look like it; the message is escaped and
    // converted so that markup in it is read as plain characters.
    lineStore_->setToolTip(status.lineError.ok()
                               ? QString()
                               : Qt::convertFromPlainText(escapeControlCharacters(
                                   QStringLiteral("The line store cannot take records now: %1")
                                       .arg(status.lineError.message()))));
    lineStore_->show();
}

QString StationWindow::lineStoreText() const { return lineStore_->text(); }

// The records no store took, as JSON lines on stderr: the last place left.
void StationWindow::writeHeldRecords()
{
    if (keeper_ == nullptr)
        return;
    for (const station::LineRecord &record : keeper_->heldRecords()) {
        // Compact JSON has no line breaks of its own, so every record stays on exactly one line
        // and the output can be read back line by line.
        const QByteArray line =
            QJsonDocument(station::recordToJson(record)).toJson(QJsonDocument::Compact) + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    }
    std::fflush(stderr);
}

void StationWindow::closeEvent(QCloseEvent *event)
{
    // Two questions may come up, the running units first and the records no store takes second. A
    // refusal at either one keeps the window open, but by the second the units have already been
    // told to stop.
    const int running = runner_ != nullptr ? runner_->running() : 0;
    if (running > 0) {
        if (!confirmStopNow_ || !confirmStopNow_(running)) {
            event->ignore();
            return;
        }
        runner_->stopNow();
    }
    // What is in flight is stored first; what no store takes is asked about.
    const int held = keeper_ == nullptr ? 0 : !keeper_->settle().ok() ? keeper_->status().held : 0;
    // The count is 0 without a keeper and after a settle() that succeeds; after one that fails it
    // is the number the keeper still holds, so a close with everything stored asks nothing.
    if (held > 0) {
        if (!confirmCloseWithHeld_ || !confirmCloseWithHeld_(held)) {
            event->ignore();
            return;
        }
        writeHeldRecords();
    }
    event->accept();
}

void StationWindow::setConfirmCloseWithHeld(std::function<bool(int)> confirm)
{
    confirmCloseWithHeld_ = std::move(confirm);
}

// ------------------------------------------------------------------ the release

bool StationWindow::openRelease(const QStringList &paths)
{
    // A run works with the images it was started with; refusing here keeps the labels and the
    // hashes to copy in step with what the units receive.
    if (phase_ != Phase::Idle)
        return false;
    Result<StationRelease> release = loadRelease(paths, trust_, signedOnly_->isChecked());
    if (!release.ok()) {
        // It may name an entry of the release: one line, escaped.
        showBanner(QStringLiteral("The release cannot be used: %1")
                       .arg(escapeControlCharacters(release.error.message())));
        return false;
    }
    // Nothing of the former release is touched before this point: a file that is refused leaves it
    // open and ready for Start.
    hideBanner();
    images_ = std::move(release.value.images);
    releaseFile_ = release.value.releaseFile;
    manifestSha256_ = release.value.manifestSha256;
    releaseNote_->setText(release.value.note);
    showRelease();
    return true;
}

void StationWindow::showRelease()
{
    // What comes from the release is shown on one line, escaped, never obeyed.
    const QString version = escapeControlCharacters(images_.releaseVersion);
    // No version means no .korvex release: the label is then empty with nothing open, or names
    // loose files. With a version, an empty key id separates the unsigned release from the signed
    // one.
    if (images_.releaseVersion.isEmpty())
        signatureLabel_->setText(images_.parts.empty() ? QString()
                                                       : QStringLiteral("Loose files, unsigned"));
    else if (images_.signingKeyId.isEmpty())
        signatureLabel_->setText(QStringLiteral("Release %1, unsigned").arg(version));
    else
        signatureLabel_->setText(QStringLiteral("Release %1, signed by key %2; trusted comment: %3")
                                     .arg(version, images_.signingKeyId,
                                          escapeControlCharacters(images_.trustedComment)));
    QString tip = images_.releaseSha256.isEmpty()
                      ? QString()
                      : QStringLiteral("Release file SHA-256 %1").arg(images_.releaseSha256);
    if (!images_.signingKeyFingerprint.isEmpty())
        tip += QStringLiteral("\nKey fingerprint %1").arg(images_.signingKeyFingerprint);
    signatureLabel_->setToolTip(tip);
    for (int i = 0; i < 2; ++i) {
        const auto part = i == 0 ? station::Part::Part1 : station::Part::Part2;
        // Points into images_.parts and is used within this pass of the loop. It stays null when
        // the release lacks the part, as with a lone .img, and the row then says "none".
        const station::PinnedPart *found = nullptr;
        for (const station::PinnedPart &p : images_.parts) {
            if (p.part == part)
                found = &p;
        }
        if (found == nullptr) {
            partLabels_[i]->setText(QStringLiteral("%1: none").arg(partTitle(part)));
            partLabels_[i]->setToolTip({});
            continue;
        }
        partLabels_[i]->setText(QStringLiteral("%1: %2, %3, SHA-256 %4...")
                                    .arg(partTitle(part),
                                         escapeControlCharacters(QFileInfo(found->path).fileName()),
                                         sizeText(found->bytes.size()), shortHash(found->sha256)));
        partLabels_[i]->setToolTip(QStringLiteral("%1\n%2 bytes\nSHA-256 %3")
                                       .arg(escapeControlCharacters(found->path))
                                       .arg(found->bytes.size())
                                       .arg(found->sha256));
    }
}

QString StationWindow::releaseText() const
{
    return partLabels_[0]->text() + QLatin1Char('\n') + partLabels_[1]->text() + QLatin1Char('\n')
           + signatureLabel_->text();
}

// The site's policy: when it requires signed releases (or cannot be read, which
// counts as requiring them) the switch is on and the operator cannot turn it off.
void StationWindow::applySitePolicy()
{
    const SitePolicy policy = readSitePolicy(trust_);
    // Kept for later: updateActions() locks the box by it and setSignedOnly() obeys it.
    policyForcesSigned_ = policy.requireSigned;
    if (!policy.error.ok())
        policyNotice_ = QStringLiteral("The site policy cannot be used (%1): only releases "
                                       "signed by a trusted key are taken.")
                            .arg(policy.error.message());
    if (policyForcesSigned_) {
        signedOnly_->setChecked(true);
        signedOnly_->setToolTip(
            QStringLiteral("The site policy %1 sets this: only .korvex releases signed by a "
                           "trusted key are taken")
                .arg(trust_.policyFile));
    }
    if (!policyNotice_.isEmpty())
        showBanner(policyNotice_);
}

void StationWindow::setSignedOnly(bool on)
{
    // Under a forcing policy the box is already on, so a call with true has nothing to add and one
    // with false must have no effect.
    if (!policyForcesSigned_)
        signedOnly_->setChecked(on);
}

// "HASH  PATH" lines, as sha256sum writes them.
void StationWindow::copyHashes()
{
    // Gives the full hashes, where the labels show a shortened form. With no release open the
    // clipboard keeps what it had.
    QStringList lines;
    for (const station::PinnedPart &p : images_.parts)
        lines << QStringLiteral("%1  %2").arg(p.sha256, p.path);
    if (!lines.isEmpty())
        QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

void StationWindow::chooseRelease()
{
    const QStringList paths = QFileDialog::getOpenFileNames(
        this, QStringLiteral("Open release"), QString(),
        QStringLiteral("Korvex releases and images (*.korvex *.KORVEX *.img *.bit);;"
                       "All files (*)"));
    if (!paths.isEmpty())
        openRelease(paths);
}

bool StationWindow::loadSlotNames(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        showBanner(
            QStringLiteral("failed to open the slot names %1: %2").arg(path, file.errorString()));
        return false;
    }
    Result<station::SlotNames> names = parseSlotNames(file.read(kMaxSlotNamesBytes));
    if (!names.ok()) {
        showBanner(QStringLiteral("The slot names %1 cannot be used: %2")
                       .arg(path, names.error.message()));
        return false;
    }
    hideBanner();
    // Reached only with a file that was read and parsed; a bad one leaves the former names and
    // path in use.
    slotNames_ = std::move(names.value);
    slotNamesPath_ = path;
    // The board takes the names at once, while the runner gets its copy from start(), so names
    // loaded during a run reach it at the next one.
    board_->setSlotNames(slotNames_);
    // Called whether or not the board renames a tile, because the label also shows the file and
    // the number of names in it.
    showNaming();
    return true;
}

// The label beside Slot names...: the file, and how the tiles are named.
void StationWindow::showNaming()
{
    const QString names = slotNamesPath_.isEmpty() ? QStringLiteral("no slot names")
                                                   : QStringLiteral("%1 slot names from %2")
                                                         .arg(slotNames_.size())
                                                         .arg(QFileInfo(slotNamesPath_).fileName());
    slotNamesLabel_->setText(QStringLiteral("%1: %2").arg(
        names, namingText(board_->tiles(), !slotNamesPath_.isEmpty())));
}

QString StationWindow::namingLabelText() const { return slotNamesLabel_->text(); }
QString StationWindow::statusText() const { return statusBar()->currentMessage(); }

void StationWindow::chooseSlotNames()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Slot names"));
    if (!path.isEmpty())
        loadSlotNames(path);
}

// Taken at the next Start (or openRecords), once no record is held.
void StationWindow::setRecordOptions(station::KeeperOptions options)
{
    // Replaces the options whole, including the bench identity loaded in the constructor and any
    // operator entered since.
    recordOptions_ = std::move(options);
    // The keeper itself stays until readyRecords() has settled it; from now on, though,
    // localStorePath() answers from the new options instead of from this keeper.
    keeperStale_ = true;
    updateActions();
}

void StationWindow::setOperatorPrompt(bool on) { operatorPrompt_ = on; }

QString StationWindow::localStorePath() const
{
    // A keeper in use knows best where it writes. Without one, or with a stale one, the path comes
    // from the options, and an empty option stands for the default store that the keeper's own
    // class names.
    if (keeper_ != nullptr && !keeperStale_)
        return keeper_->localPath();
    return recordOptions_.localPath.isEmpty() ? station::LocalRecordStore::defaultPath()
                                              : recordOptions_.localPath;
}

// The path given here is the journal's; the local store is passed on unchanged. The option is
// written only after the keeper has accepted the move, so a failure leaves both on the former
// journal.
void StationWindow::setRecordPath(const QString &path)
{
    if (phase_ != Phase::Idle)
        return;
    if (keeper_ != nullptr) {
        if (const Error error = keeper_->useStore(localStorePath(), path); !error.ok()) {
            showBanner(recordFailureText(error, RecordFailure::AtStart));
            return;
        }
    }
    recordOptions_.journalPath = path;
    updateActions();
}

// Another store: the records held go there first (their tiles say so once
// they are saved).
bool StationWindow::setLocalStorePath(const QString &path)
{
    if (phase_ != Phase::Idle)
        return false;
    // Without a keeper nothing is opened here: the path is just noted, and a store that cannot be
    // opened shows itself at Start or in openRecords().
    if (keeper_ != nullptr) {
        if (const Error error = keeper_->useStore(path, recordOptions_.journalPath); !error.ok()) {
            showBanner(recordFailureText(error, RecordFailure::AtStart));
            return false;
        }
    }
    recordOptions_.localPath = path;
    updateActions();
    return true;
}

void StationWindow::setVerify(bool verify) { verify_->setChecked(verify); }

void StationWindow::setPace(station::Pace pace)
{
    pace_->setCurrentIndex(pace_->findData(int(pace)));
}

void StationWindow::chooseRecord()
{
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Record store"), localStorePath(),
        QStringLiteral("Record stores (*.sqlite);;All files (*)"), nullptr,
        QFileDialog::DontConfirmOverwrite); // a store is added to, never replaced
    if (!path.isEmpty())
        setLocalStorePath(path);
}

// ------------------------------------------------------------------ the banner

void StationWindow::showBanner(const QString &text)
{
    // There is one banner and the latest text wins; the accessible name is set along with it so
    // that a screen reader is told the same.
    banner_->setText(text);
    banner_->setAccessibleName(text);
    banner_->show();
}

void StationWindow::hideBanner()
{
    // Callers ask for this after any success, such as a release or slot names that load, so it
    // decides by itself what must stay. With 3 records held, opening another release leaves the
    // failure on show.
    if (board_->recordFailed() && phase_ != Phase::Idle)
        return; // a record that failed is told until the run is over
    if (keeper_ != nullptr && keeper_->status().held > 0)
        return; // and for as long as it is not saved
    if (!policyNotice_.isEmpty()) {
        showBanner(policyNotice_); // told for as long as the window is open
        return;
    }
    banner_->clear();
    banner_->hide();
}

QString StationWindow::bannerText() const { return banner_->text(); }
// Asks whether the banner itself was hidden. isVisible() would also say no while the window is not
// on screen, even with a banner set.
bool StationWindow::bannerShown() const { return !banner_->isHidden(); }

// ------------------------------------------------------------------ the tiles

void StationWindow::addTile(const QString &id)
{
    auto *tile = new StationTile(id, tileArea_);
    // The tile area owns the widget as its parent; the map holds a plain pointer, which
    // removeTile() must erase when it lets the tile go.
    tiles_[id] = tile;
    connect(tile, &StationTile::activated, this, &StationWindow::showLogOf);
    // Filled in before it is laid out, so a new tile does not first appear empty.
    if (const StationTileModel *model = board_->tile(id))
        tile->present(*model, board_->nowMs());
    columns_ = 0; // the order changed: lay out again
    layoutTiles();
    showNaming();
}

void StationWindow::removeTile(const QString &id)
{
    const auto found = tiles_.find(id);
    if (found == tiles_.end())
        return;
    grid_->removeWidget(found->second);
    // Deleted later, from the event loop, in case the removal was set off from within one of the
    // tile's own events.
    found->second->deleteLater();
    tiles_.erase(found);
    if (id == selected_) {
        // Forgets the choice together with the log; a tile added later under the same id would
        // otherwise have its lines appended without having been chosen.
        selected_.clear();
        logTitle_->setText(QStringLiteral("Log: choose a tile (click, or Tab and Enter)"));
        log_->clear();
    }
    columns_ = 0;
    layoutTiles();
    showNaming();
}

// Tiles in the board's order, as many in a row as the width holds; the Tab
// key walks them in the same order.
void StationWindow::layoutTiles()
{
    const int tileWidth = tiles_.empty() ? 1 : tiles_.begin()->second->width();
    const QMargins m = grid_->contentsMargins();
    const int width = scroll_->viewport()->width() - m.left() - m.right();
    // Each tile but the last brings a gap, so one gap is added to the width before dividing. With
    // 1000 px and tiles of 240, 1008 / 248 gives 4 columns, which take 4 * 240 + 3 * 8 = 984 px. A
    // viewport narrower than one tile still gets one column.
    const int columns = std::max(1, (width + kTileSpacingPx) / (tileWidth + kTileSpacingPx));
    // Most steps of a resize leave the number of columns as it was and end here. Since the number
    // is at least 1, a caller that sets columns_ to 0 always gets a new layout.
    if (columns == columns_)
        return;
    columns_ = columns;
    QWidget *previous = nullptr;
    int i = 0;
    for (const StationTileModel &model : board_->tiles()) {
        // The board may list a tile that has no widget at this moment. It is passed over and i
        // stays put, so it leaves no hole in the grid.
        const auto found = tiles_.find(model.id);
        if (found == tiles_.end())
            continue;
        grid_->removeWidget(found->second);
        // With 4 columns the sixth tile (i = 5) goes to row 1, column 1, both counted from 0.
        grid_->addWidget(found->second, i / columns, i % columns);
        found->second->show();
        if (previous != nullptr)
            setTabOrder(previous, found->second);
        previous = found->second;
        ++i;
    }
}

bool StationWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize)
        layoutTiles();
    // The event is looked at but not taken, so the viewport still handles its own resize.
    return QMainWindow::eventFilter(watched, event);
}

void StationWindow::refreshNow()
{
    // Everything a waiting beat would draw is drawn here, so it is called off; the next change
    // starts a new one.
    beat_->stop();
    const int64_t now = board_->nowMs();
    for (const QString &id : board_->takeChanged()) {
        const StationTileModel *model = board_->tile(id);
        const auto found = tiles_.find(id);
        // A changed tile may be gone from the board by the time of the redraw, or have no widget;
        // neither has anything to show.
        if (model == nullptr || found == tiles_.end())
            continue;
        found->second->present(*model, now);
        // A new unit, or a new attempt, in the tile whose log is shown.
        if (id == selected_
            && (model->unit.key != shownUnitKey_ || model->attempt != shownAttempt_))
            showLogOf(id);
    }
    const StationTotals t = board_->totals();
    // A rate of 0 means there is no figure to give and is shown as "-"; others are rounded to
    // whole units, 41.6 to "42".
    const QString rate = t.unitsPerHour > 0 ? QString::number(t.unitsPerHour, 'f', 0)
                                            : QStringLiteral("-");
    totals_->setText(QStringLiteral("Passed %1    Failed %2    Running %3    %4 units/h")
                         .arg(t.passed)
                         .arg(t.failed)
                         .arg(t.running)
                         .arg(rate));
}

// Once a second: the elapsed time of running units.
void StationWindow::tick()
{
    const int64_t now = board_->nowMs();
    for (const StationTileModel &model : board_->tiles()) {
        // Tiles in other states are left to refreshNow(), which presents them when the board marks
        // them as changed.
        if (model.state != TileState::Flashing && model.state != TileState::Verifying)
            continue;
        const auto found = tiles_.find(model.id);
        if (found != tiles_.end())
            found->second->present(model, now);
    }
    // Brings the totals up to date as well, since the units per hour are asked for afresh here.
    refreshNow();
}

void StationWindow::showLogOf(const QString &tileId)
{
    const StationTileModel *model = board_->tile(tileId);
    if (model == nullptr)
        return;
    // The old tile is released before selected_ moves on. When refreshNow() refills the log of the
    // same tile, old and new are one widget, and this order leaves it marked as selected.
    if (const auto old = tiles_.find(selected_); old != tiles_.end())
        old->second->setSelected(false);
    selected_ = tileId;
    if (const auto now = tiles_.find(selected_); now != tiles_.end())
        now->second->setSelected(true);
    // Remembers whose log is on show. The tile stays while units come and go in its slot, so
    // refreshNow() compares these two to notice a new unit or attempt and fill the log again.
    shownUnitKey_ = model->unit.key;
    shownAttempt_ = model->attempt;
    logTitle_->setText(QStringLiteral("Log of slot %1, serial %2")
                           .arg(escapeControlCharacters(model->label),
                                model->unit.serial.isEmpty()
                                    ? QStringLiteral("(none)")
                                    : escapeControlCharacters(model->unit.serial)));
    // One escaped line per log line: a line break in a line cannot add one.
    QStringList shown;
    shown.reserve(model->log.size());
    for (const QString &line : model->log)
        shown << escapeControlCharacters(line);
    // Replaces the whole text; lines that come after this are appended one by one by the handler
    // in connectBoard().
    log_->setPlainText(shown.join(QLatin1Char('\n')));
}

StationTile *StationWindow::tileWidget(const QString &id) const
{
    const auto found = tiles_.find(id);
    return found == tiles_.end() ? nullptr : found->second;
}

QList<StationTile *> StationWindow::tilesInOrder() const
{
    // Follows the board's order, as layoutTiles() does, because tiles_ is looked up by id and its
    // own order says nothing about the screen.
    QList<StationTile *> list;
    for (const StationTileModel &model : board_->tiles()) {
        if (StationTile *t = tileWidget(model.id))
            list << t;
    }
    return list;
}

QString StationWindow::totalsText() const { return totals_->text(); }
QString StationWindow::logText() const { return log_->toPlainText(); }

} // namespace korvex::stationui
