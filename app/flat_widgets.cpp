/*
 * Draws the title-bar strip and picture button by hand, and keeps a clamped byte count behind the
 * progress bars. Changes to the count go through ByteProgressBar's own fields and end in
 * refresh(), which alone writes the toolkit's range and value. FlatButton's setters store a colour
 * or flag and ask for a repaint, so paintEvent must read its whole look from those fields and from
 * the icon. The constructor fills that icon from loadButtonPicture().
 */
#include "app/flat_widgets.h"

#include <algorithm>

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {
constexpr int kPicturePx = 28;       // side of the load buttons' picture
constexpr int kCaptionHeightPx = 27; // height of the title-bar strip
} // namespace

// ---------------------------------------------------------------- ByteProgressBar

ByteProgressBar::ByteProgressBar(QWidget *parent) : QProgressBar(parent)
{
    setTextVisible(false);
    refresh();
}

// Stores the maximum first, then pulls the position into the new range: position 80 with a new
// maximum of 50 becomes 50, and raising the maximum later does not bring 80 back. A negative
// maximum counts as 0.
void ByteProgressBar::setCountMax(int max)
{
    countMax_ = std::max(0, max);
    countPos_ = std::clamp(countPos_, 0, countMax_);
    refresh();
}

void ByteProgressBar::setCountPosition(int pos)
{
    countPos_ = std::clamp(pos, 0, countMax_);
    refresh();
}

void ByteProgressBar::stepCount(int delta)
{
    // Computed in 64 bits: a large step near INT_MAX must not wrap around.
    const long long next = static_cast<long long>(countPos_) + delta;
    // From 90 of 100, a step of 20 gives 110 and is held at 100; a step of -95 gives -5 and is
    // held at 0. The clamp also makes the cast back to int lossless.
    countPos_ = static_cast<int>(std::clamp<long long>(next, 0, countMax_));
    refresh();
}

void ByteProgressBar::refresh()
{
    // The toolkit treats a 0..0 range as "busy"; an empty bar of range 0..1 shows
    // what a maximum of 0 means here: nothing done.
    if (countMax_ <= 0) {
        setRange(0, 1);
        setValue(0);
    } else {
        // The range goes first because QProgressBar ignores a value outside its current range:
        // after a maximum of 50 grows to 200, position 120 would be dropped in the reverse order.
        setRange(0, countMax_);
        setValue(countPos_);
    }
}

FlatProgressBar::FlatProgressBar(QWidget *parent) : ByteProgressBar(parent)
{
    QPalette pal = palette();
    pal.setColor(QPalette::Highlight, QColor(192, 192, 192)); // silver elements
    pal.setColor(QPalette::Base, Qt::white);
    setPalette(pal);
    setStyleSheet(QStringLiteral("QProgressBar { border: 1px solid white; background: white; }"
                                 "QProgressBar::chunk { background: silver; }"));
}

// ---------------------------------------------------------------- FlatTitlebar

FlatTitlebar::FlatTitlebar(QWidget *parent) : QFrame(parent) { setFrameShape(QFrame::NoFrame); }

void FlatTitlebar::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    QPainter p(this);
    const QRect strip(0, 0, width(), kCaptionHeightPx);
    p.fillRect(strip, titlebarColor_);
    const QWidget *top = window();
    p.setPen(top && top->isActiveWindow() ? activeText_ : inactiveText_);
    // The text starts 56 pixels in and stops 4 short of the right edge, so a 300 pixel strip
    // leaves 240 for the title; a longer one is clipped.
    p.drawText(strip.adjusted(56, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft,
               top ? top->windowTitle() : QString());
}

// ---------------------------------------------------------------- FlatButton

FlatButton::FlatButton(QWidget *parent) : QPushButton(parent)
{
    setFlat(true);
    // Clicking the button leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setIcon(QIcon(loadButtonPicture()));
    setIconSize(QSize(kPicturePx, kPicturePx));
}

void FlatButton::setFaceColor(const QColor &c)
{
    face_ = c;
    update();
}
void FlatButton::setBorderColor(const QColor &c)
{
    border_ = c;
    update();
}
void FlatButton::setHighlightColor(const QColor &c)
{
    highlight_ = c;
    update();
}
void FlatButton::setShadowColor(const QColor &c)
{
    shadow_ = c;
    update();
}
void FlatButton::setTransparent(bool on)
{
    transparent_ = on;
    update();
}

void FlatButton::enterEvent(QEnterEvent *event)
{
    // The base class goes first, so its hover state is up to date when slots of the signal run.
    QPushButton::enterEvent(event);
    emit mouseEntered();
}

void FlatButton::leaveEvent(QEvent *event)
{
    QPushButton::leaveEvent(event);
    emit mouseLeft();
}

// Replaces the base painting entirely: a text set on the button would not show.
void FlatButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QRect r = rect().adjusted(0, 0, -1, -1);
    if (!transparent_)
        p.fillRect(r, face_);
    // Raised edge: highlight on top and left, shadow on bottom and right.
    p.setPen(isDown() ? shadow_ : highlight_);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    // Swapping the two colours while pressed makes the edge look sunken. Their defaults are equal,
    // so the swap shows only once they are set apart.
    p.setPen(isDown() ? highlight_ : shadow_);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
    p.setPen(border_);
    p.drawRect(r.adjusted(1, 1, -1, -1));
    const QPixmap pic = icon().pixmap(iconSize());
    // Centres the picture and moves it one pixel right and down while pressed: 28 pixels in a
    // width of 40 start at 6, or at 7 when down.
    const QPoint at((width() - pic.width()) / 2 + (isDown() ? 1 : 0),
                    (height() - pic.height()) / 2 + (isDown() ? 1 : 0));
    p.drawPixmap(at, pic);
}

// ---------------------------------------------------------------- FlatSpeedButton

FlatSpeedButton::FlatSpeedButton(QWidget *parent) : QToolButton(parent)
{
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
}

// ---------------------------------------------------------------- PlainFocusLineEdit

void PlainFocusLineEdit::focusInEvent(QFocusEvent *event)
{
    // The toolkit selects all text on a Tab focus; this box keeps its caret.
    QFocusEvent plain(event->type(), Qt::OtherFocusReason);
    // The reason is replaced for every focus change, so Backtab and shortcut focus do not select
    // the text either; the base handler still does its other focus work.
    QLineEdit::focusInEvent(&plain);
}

// ---------------------------------------------------------------- picture

QPixmap loadButtonPicture()
{
    QPixmap pm(kPicturePx, kPicturePx);
    // A new pixmap holds undefined pixels; clearing it also lets the button's face show around the
    // drawing.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Tray.
    p.setPen(QPen(QColor(0, 96, 32), 2));
    p.drawLine(4, 20, 4, 25);
    p.drawLine(4, 25, 23, 25);
    p.drawLine(23, 25, 23, 20);
    // Arrow into the tray.
    QPainterPath arrow;
    // Runs clockwise from the shaft's top left: shaft x 11 to 17, head x 6 to 22, tip at (14, 21),
    // just above the tray's floor at y 25.
    arrow.moveTo(11, 3);
    arrow.lineTo(17, 3);
    arrow.lineTo(17, 12);
    arrow.lineTo(22, 12);
    arrow.lineTo(14, 21);
    arrow.lineTo(6, 12);
    arrow.lineTo(11, 12);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(0, 96, 32), 1));
    p.setBrush(QColor(0, 160, 48));
    p.drawPath(arrow);
    return pm;
}
