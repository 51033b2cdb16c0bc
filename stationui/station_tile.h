// One slot on screen: its name, the unit's serial, a word and an icon for the
// state (the colour only repeats them), a progress bar and the elapsed time.
// Made to be read from across a bench: large type, high contrast.
#pragma once

#include <QFrame>

#include "stationui/station_board.h"

class QLabel;

namespace korvex::stationui {

// The state's icon, painted in the tile's text colour: a circle (ready), two
// bars (waiting, not started), a play triangle (flashing), a lens (verifying),
// a tick (passed), a cross (failed), an eject mark (removed), an exclamation
// mark (unusable, no access).
class StationStateIcon final : public QWidget {
    Q_OBJECT
public:
    explicit StationStateIcon(QWidget *parent = nullptr);
    void setState(TileState state);
    TileState state() const { return state_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TileState state_ = TileState::Ready;
};

// The tile's progress: a frame filled to the percent in the tile's text colour,
// hatched while the unit is verified (how far is not known). Painted with two
// rectangles and nothing animated, so 32 tiles cost little to redraw.
class StationProgressBar final : public QWidget {
    Q_OBJECT
public:
    explicit StationProgressBar(QWidget *parent = nullptr);
    void setValue(int percent); // 0 to 100
    void setBusy(bool busy);
    int value() const { return value_; }
    bool busy() const { return busy_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int value_ = 0;
    bool busy_ = false;
};

class StationTile final : public QFrame {
    Q_OBJECT
public:
    explicit StationTile(const QString &id, QWidget *parent = nullptr);
    QString id() const { return id_; }

    // Shows the tile as the board holds it; nowMs gives a running unit's time.
    void present(const StationTileModel &model, int64_t nowMs);
    void setSelected(bool selected);

    // What the tile says, as a person reads it.
    QString stateText() const;
    // "record not saved: ...", "record saved", or empty.
    QString recordText() const;
    QString serialText() const;
    QString slotText() const;
    QString elapsedText() const;
    int progress() const;
    TileState state() const { return icon_->state(); }

signals:
    void activated(const QString &id);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void applyColours(TileState state);
    void showName(const QString &name);
    void updateFrame();
    void fixStateRoom();

    QString id_;
    bool selected_ = false;
    QColor colour_; // the state's colour shown now; invalid: the desktop's palette
    QString stateText_;
    QString recordText_;
    QLabel *slot_ = nullptr;
    QLabel *serial_ = nullptr;
    QLabel *state_ = nullptr;
    QLabel *reason_ = nullptr;
    QLabel *elapsed_ = nullptr;
    StationProgressBar *bar_ = nullptr;
    StationStateIcon *icon_ = nullptr;
    // What the name was last fitted to (its font size, its elision): it is
    // fitted again only when one of them has changed.
    QString fittedName_;
    int fittedRoom_ = -1;
    QFont fittedFont_;
};

// "Flashing part1 43 %", "Failed: the unit did not answer in time", ...
QString tileStateText(const StationTileModel &model);
// "1:05", "12:03:07"
QString elapsedTextOf(int64_t ms);

} // namespace korvex::stationui
