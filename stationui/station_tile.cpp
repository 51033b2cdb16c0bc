#include "stationui/station_tile.h"

#include <algorithm>

#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <QVBoxLayout>

#include "upgrade/log_text.h"

namespace korvex::stationui {

namespace {

constexpr qreal kSlotFontScale = 1.8;  // the slot's name, read from across the bench
constexpr qreal kSlotFontStep = 0.1;   // a long name ("hidraw3 SN-1234") in smaller type
constexpr qreal kStateFontScale = 1.4; // the state word
constexpr int kIconLines = 3;          // the icon is as tall as three lines of text
constexpr int kTileWidthEm = 20;       // in widths of "M": every tile alike
constexpr int kReasonLines = 4;        // room for a failure's reason
constexpr int kFrameWidthPx = 3;
constexpr int kPercentMax = 100;
constexpr int kBarInsetPx = 2;     // between the bar's frame and its fill
constexpr int kBarWidthChars = 10; // the bar's own width, before the tile's layout widens it
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kSecondsPerHour = 3600;

// State colours, dark enough for white text (contrast above 4.5:1) on a
// light or a dark desktop. Ready keeps the desktop's own palette.
QColor colourOf(TileState state)
{
    switch (state) {
    case TileState::Passed:
        return {0x1b, 0x6e, 0x34};
    case TileState::Failed:
    case TileState::Unusable:
    case TileState::NoAccess:
        return {0xb0, 0x24, 0x1c};
    case TileState::Flashing:
    case TileState::Verifying:
        return {0x1f, 0x57, 0x9e};
    case TileState::Removed:
        return {0x6b, 0x4f, 0x00};
    case TileState::Ready:
    case TileState::Waiting:
    case TileState::NotStarted:
    case TileState::Skipped:
        break;
    }
    return {};
}

// The states whose word is followed by its reason ("Failed: ...").
bool withReason(const StationTileModel &model)
{
    return (model.state == TileState::Failed || model.state == TileState::Skipped
            || model.state == TileState::NotStarted)
           && !model.reason.isEmpty();
}

QFont scaled(QFont font, qreal scale, bool bold)
{
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(bold);
    return font;
}

void paintIcon(QPainter &p, TileState state, const QRectF &r)
{
    const qreal s = r.width();
    auto at = [&](qreal x, qreal y) { return QPointF(r.left() + x * s, r.top() + y * s); };
    switch (state) {
    case TileState::Ready:
        p.drawEllipse(r.adjusted(s * 0.15, s * 0.15, -s * 0.15, -s * 0.15));
        break;
    case TileState::Waiting:
    case TileState::NotStarted:
        p.drawLine(at(0.35, 0.2), at(0.35, 0.8));
        p.drawLine(at(0.65, 0.2), at(0.65, 0.8));
        break;
    case TileState::Flashing: {
        QPainterPath path(at(0.25, 0.15));
        path.lineTo(at(0.85, 0.5));
        path.lineTo(at(0.25, 0.85));
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case TileState::Verifying:
        p.drawEllipse(QRectF(at(0.12, 0.12), at(0.62, 0.62)));
        p.drawLine(at(0.58, 0.58), at(0.88, 0.88));
        break;
    case TileState::Passed:
        p.drawPolyline(QList<QPointF>{at(0.12, 0.52), at(0.4, 0.8), at(0.9, 0.2)});
        break;
    case TileState::Failed:
        p.drawLine(at(0.18, 0.18), at(0.82, 0.82));
        p.drawLine(at(0.82, 0.18), at(0.18, 0.82));
        break;
    case TileState::Removed:
        p.drawPolygon(QList<QPointF>{at(0.5, 0.15), at(0.85, 0.55), at(0.15, 0.55)});
        p.drawLine(at(0.15, 0.8), at(0.85, 0.8));
        break;
    case TileState::Skipped:
        p.drawLine(at(0.2, 0.38), at(0.8, 0.38));
        p.drawLine(at(0.2, 0.62), at(0.8, 0.62));
        break;
    case TileState::Unusable:
    case TileState::NoAccess:
        p.drawLine(at(0.5, 0.12), at(0.5, 0.62));
        p.drawPoint(at(0.5, 0.85));
        break;
    }
}

} // namespace

QString elapsedTextOf(int64_t ms)
{
    const int64_t s = std::max<int64_t>(ms, 0) / kMsPerSecond;
    const int64_t h = s / kSecondsPerHour;
    const int64_t m = (s % kSecondsPerHour) / kSecondsPerMinute;
    const int64_t sec = s % kSecondsPerMinute;
    if (h > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QLatin1Char('0'))
            .arg(sec, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(sec, 2, 10, QLatin1Char('0'));
}

QString tileStateText(const StationTileModel &model)
{
    switch (model.state) {
    case TileState::Flashing:
        return QStringLiteral("Flashing %1 %2 %").arg(partName(model.part)).arg(model.percent);
    default:
        if (withReason(model))
            return QStringLiteral("%1: %2").arg(stateWord(model.state), model.reason);
        return stateWord(model.state);
    }
}

// ------------------------------------------------------------------ the icon

StationStateIcon::StationStateIcon(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StationStateIcon::setState(TileState state)
{
    if (state_ == state)
        return;
    state_ = state;
    update();
}

QSize StationStateIcon::sizeHint() const
{
    const int side = fontMetrics().height() * kIconLines;
    return {side, side};
}

void StationStateIcon::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    QPen pen(palette().color(QPalette::WindowText), side / 9.0, Qt::SolidLine, Qt::RoundCap,
             Qt::RoundJoin);
    p.setPen(pen);
    paintIcon(p, state_, QRectF(0, 0, side, side));
}

// ------------------------------------------------------------------ the bar

StationProgressBar::StationProgressBar(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void StationProgressBar::setValue(int percent)
{
    percent = std::clamp(percent, 0, kPercentMax);
    if (percent == value_)
        return;
    value_ = percent;
    update();
}

void StationProgressBar::setBusy(bool busy)
{
    if (busy == busy_)
        return;
    busy_ = busy;
    update();
}

QSize StationProgressBar::sizeHint() const
{
    return {fontMetrics().averageCharWidth() * kBarWidthChars, fontMetrics().height()};
}

void StationProgressBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QColor ink = palette().color(QPalette::WindowText);
    p.setPen(ink);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    const QRect inside = rect().adjusted(kBarInsetPx, kBarInsetPx, -kBarInsetPx, -kBarInsetPx);
    if (busy_) {
        p.fillRect(inside, QBrush(ink, Qt::BDiagPattern));
        return;
    }
    const int filled = inside.width() * value_ / kPercentMax;
    if (filled > 0)
        p.fillRect(QRect(inside.topLeft(), QSize(filled, inside.height())), ink);
}

// ------------------------------------------------------------------ the tile

StationTile::StationTile(const QString &id, QWidget *parent) : QFrame(parent), id_(id)
{
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::Box);
    setLineWidth(1);
    setFixedWidth(fontMetrics().horizontalAdvance(QLatin1Char('M')) * kTileWidthEm);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    slot_ = new QLabel(this);
    slot_->setFont(scaled(font(), kSlotFontScale, true));
    serial_ = new QLabel(this);
    serial_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    serial_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    state_ = new QLabel(this);
    state_->setFont(scaled(font(), kStateFontScale, true));
    state_->setWordWrap(true);
    reason_ = new QLabel(this);
    reason_->setFont(scaled(font(), 1.0, true));
    reason_->setWordWrap(true);
    reason_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    reason_->setMinimumHeight(reason_->fontMetrics().lineSpacing() * kReasonLines);
    icon_ = new StationStateIcon(this);
    bar_ = new StationProgressBar(this);
    elapsed_ = new QLabel(this);
    elapsed_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Slot names, serials and reasons are shown as written, never as markup.
    for (QLabel *l : {slot_, serial_, state_, reason_, elapsed_})
        l->setTextFormat(Qt::PlainText);

    auto *top = new QHBoxLayout;
    auto *names = new QVBoxLayout;
    names->addWidget(slot_);
    names->addWidget(serial_);
    top->addLayout(names, 1);
    top->addWidget(icon_, 0, Qt::AlignTop);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(bar_, 1);
    bottom->addWidget(elapsed_);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(state_);
    layout->addWidget(reason_);
    layout->addStretch(1);
    layout->addLayout(bottom);
    fixStateRoom();
    updateFrame();
}

// The state's words get a room of fixed size, as tall as the longest of them
// needs at the tile's width: a label of fixed size that changes its text (the
// percent, on every redraw) has no layout done again, neither the tile's nor
// the tile area's.
void StationTile::fixStateRoom()
{
    const QMargins m = layout()->contentsMargins();
    const int width = this->width() - m.left() - m.right();
    QStringList longest{QStringLiteral("Flashing part2 %1 %").arg(kPercentMax)};
    for (const TileState s :
         {TileState::Ready, TileState::Waiting, TileState::NotStarted, TileState::Unusable,
          TileState::NoAccess, TileState::Flashing, TileState::Verifying, TileState::Passed,
          TileState::Failed, TileState::Removed, TileState::Skipped})
        longest << stateWord(s);
    int height = 0;
    const QFontMetrics fm(state_->font());
    for (const QString &text : longest)
        height = std::max(height,
                          fm.boundingRect(QRect(0, 0, width, 0), Qt::TextWordWrap, text).height());
    state_->setFixedSize(width, height);
}

void StationTile::present(const StationTileModel &model, int64_t nowMs)
{
    // What the unit and sysfs say, with invisible and direction characters
    // escaped; the tool tip is rich text, so it gets the plain text as such.
    showName(escapeControlCharacters(model.label));
    serial_->setText(model.unit.serial.isEmpty() ? QStringLiteral("(no serial)")
                                                 : escapeControlCharacters(model.unit.serial));
    serial_->setToolTip(Qt::convertFromPlainText(escapeControlCharacters(
        QStringLiteral("Port %1, %2").arg(model.unit.port, model.unit.node))));
    // The state in large type, read from across the bench; a failure's
    // reason below it in the ordinary size.
    const QString text = tileStateText(model);
    const bool reason = withReason(model);
    stateText_ = text;
    recordText_ = escapeControlCharacters(model.recordNote);
    state_->setText(reason ? stateWord(model.state) : text);
    // Whether the unit's record was saved, below its own result.
    QStringList below;
    if (reason)
        below << model.reason;
    if (!recordText_.isEmpty())
        below << recordText_;
    reason_->setText(below.join(QLatin1Char('\n')));
    icon_->setState(model.state);
    bar_->setValue(
        model.state == TileState::Flashing || model.state == TileState::Passed ? model.percent : 0);
    bar_->setBusy(model.state == TileState::Verifying); // how far is not known
    QString elapsed;
    if (model.startedMs >= 0)
        elapsed = elapsedTextOf((model.endedMs >= 0 ? model.endedMs : nowMs) - model.startedMs);
    elapsed_->setText(elapsed);
    QString gone;
    if (!model.present && model.state != TileState::Removed)
        gone = QStringLiteral(", unit removed");
    const QString record = recordText_.isEmpty() ? QString() : QStringLiteral("; ") + recordText_;
    setAccessibleName(
        QStringLiteral("Slot %1: %2%3%4").arg(model.label, text.toLower(), gone, record));
    // The tool tip gives the failure's whole message (part, chunk, offset, command).
    QString tip;
    if (model.state == TileState::Failed) {
        tip = escapeControlCharacters(text);
        if (!model.details.isEmpty())
            tip += QLatin1Char('\n') + escapeControlCharacters(model.details);
    }
    if (!recordText_.isEmpty())
        tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + recordText_;
    setToolTip(tip.isEmpty() ? QString() : Qt::convertFromPlainText(tip));
    applyColours(model.state);
}

// The name in large type, in smaller type when it is long (a node and a
// serial), down to the ordinary size; past that its middle gives way to an
// ellipsis (both ends tell units apart), the whole name then in its tool tip
// and, always, in the accessible name.
void StationTile::showName(const QString &name)
{
    const QMargins m = layout()->contentsMargins();
    const int room = width() - m.left() - m.right() - icon_->sizeHint().width()
                     - 2 * layout()->spacing();
    if (name == fittedName_ && room == fittedRoom_ && font() == fittedFont_)
        return;
    fittedName_ = name;
    fittedRoom_ = room;
    fittedFont_ = font();
    qreal scale = kSlotFontScale;
    QFont f = scaled(font(), scale, true);
    while (scale > 1.0 && QFontMetrics(f).horizontalAdvance(name) > room) {
        scale = std::max(1.0, scale - kSlotFontStep);
        f = scaled(font(), scale, true);
    }
    slot_->setFont(f);
    const QString shown = QFontMetrics(f).elidedText(name, Qt::ElideMiddle, room);
    slot_->setText(shown);
    slot_->setToolTip(shown == name ? QString() : Qt::convertFromPlainText(name));
}

// The palette changes only with the colour: a new palette reaches every child
// and has the whole tile painted again, so a tile whose progress moves keeps it.
void StationTile::applyColours(TileState state)
{
    const QColor colour = colourOf(state);
    if (colour == colour_)
        return;
    colour_ = colour;
    if (!colour.isValid()) {
        setPalette(QPalette());
        setAutoFillBackground(false);
        return;
    }
    QPalette p = palette();
    p.setColor(QPalette::Window, colour);
    p.setColor(QPalette::WindowText, Qt::white);
    setPalette(p);
    setAutoFillBackground(true);
}

void StationTile::setSelected(bool selected)
{
    selected_ = selected;
    updateFrame();
}

// A thick frame marks the tile whose log is shown and the one with the focus.
void StationTile::updateFrame() { setLineWidth(selected_ || hasFocus() ? kFrameWidthPx : 1); }

void StationTile::mousePressEvent(QMouseEvent *event)
{
    setFocus(Qt::MouseFocusReason);
    emit activated(id_);
    QFrame::mousePressEvent(event);
}

void StationTile::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter
        || event->key() == Qt::Key_Space) {
        emit activated(id_);
        return;
    }
    QFrame::keyPressEvent(event);
}

void StationTile::focusInEvent(QFocusEvent *event)
{
    updateFrame();
    QFrame::focusInEvent(event);
}

void StationTile::focusOutEvent(QFocusEvent *event)
{
    updateFrame();
    QFrame::focusOutEvent(event);
}

QString StationTile::stateText() const { return stateText_; }
QString StationTile::recordText() const { return recordText_; }
QString StationTile::serialText() const { return serial_->text(); }
QString StationTile::slotText() const { return slot_->text(); }
QString StationTile::elapsedText() const { return elapsed_->text(); }
int StationTile::progress() const { return bar_->value(); }

} // namespace korvex::stationui
