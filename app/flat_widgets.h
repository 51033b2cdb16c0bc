// Small widgets with the flat look of the title-bar panel, and two plain helpers
// of the main window: a byte-counting progress bar and a line edit that keeps
// its caret (no select-all) when it gets the focus.
#pragma once

#include <QColor>
#include <QFrame>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

// A progress bar that counts bytes. It keeps its own maximum and position so
// that a maximum of 0 (nothing to transfer) reads back as 0 and shows an empty
// bar instead of the toolkit's busy animation; the position always lies in
// 0..maximum (out-of-range values are clamped, never ignored).
class ByteProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit ByteProgressBar(QWidget *parent = nullptr);

    void setCountMax(int max);
    int countMax() const { return countMax_; }
    void setCountPosition(int pos);
    int countPosition() const { return countPos_; }
    // Moves the position by delta, held at the maximum.
    void stepCount(int delta);

private:
    void refresh();

    int countMax_ = 100;
    int countPos_ = 0;
};

// The flat progress bar of the title-bar panel.
class FlatProgressBar : public ByteProgressBar {
    Q_OBJECT
public:
    explicit FlatProgressBar(QWidget *parent = nullptr);
};

// The title-bar panel: a silver caption strip with white text when the window is
// active and a muted text colour when it is not.
class FlatTitlebar : public QFrame {
    Q_OBJECT
public:
    explicit FlatTitlebar(QWidget *parent = nullptr);

    QColor titlebarColor() const { return titlebarColor_; }
    QColor activeTextColor() const { return activeText_; }
    QColor inactiveTextColor() const { return inactiveText_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor titlebarColor_{192, 192, 192};
    QColor activeText_{255, 255, 255};
    QColor inactiveText_{162, 154, 130};
};

// A flat picture button that reports the mouse entering and leaving it.
class FlatButton : public QPushButton {
    Q_OBJECT
public:
    explicit FlatButton(QWidget *parent = nullptr);

    void setFaceColor(const QColor &c);
    void setBorderColor(const QColor &c);
    void setHighlightColor(const QColor &c);
    void setShadowColor(const QColor &c);
    void setTransparent(bool on);
    QColor faceColor() const { return face_; }
    QColor borderColor() const { return border_; }
    bool isTransparent() const { return transparent_; }

signals:
    void mouseEntered();
    void mouseLeft();

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QColor face_{0, 255, 64};
    QColor border_{255, 255, 255};
    QColor highlight_{192, 220, 192};
    QColor shadow_{192, 220, 192};
    bool transparent_ = false;
};

// A flat text button without a frame until the mouse is over it.
class FlatSpeedButton : public QToolButton {
    Q_OBJECT
public:
    explicit FlatSpeedButton(QWidget *parent = nullptr);
};

// A line edit that does not select its whole text when it is tabbed into.
class PlainFocusLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit PlainFocusLineEdit(QWidget *parent = nullptr) : QLineEdit(parent) {}

protected:
    void focusInEvent(QFocusEvent *event) override;
};

// The 28 x 28 picture of the load buttons (a green arrow into a tray).
QPixmap loadButtonPicture();
