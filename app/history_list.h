// The hidden history list of the activity log: one item per logged line, the
// newest selected, and a horizontal extent (ScrollWidth) that follows the widest
// line added since the list was last cleared.
#pragma once

#include <QListWidget>

class HistoryList : public QListWidget {
    Q_OBJECT
public:
    static constexpr int kScrollMarginPx = 16; // added to the widest line's width

    explicit HistoryList(QWidget *parent = nullptr);

    // Horizontal scroll extent in pixels: 0 while no line has been added since
    // the last ClearLines, else 16 + the drawn width of the widest such line.
    int ScrollWidth() const { return scrollWidth_; }
    void SetScrollWidth(int px);

    // Appends the line as a new item, widens ScrollWidth if the line needs it and
    // selects the new item.
    void AddLine(const QString &line);
    // Removes every item and sets ScrollWidth to 0.
    void ClearLines();

private:
    int scrollWidth_ = 0;
};
