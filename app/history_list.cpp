#include "app/history_list.h"

#include <algorithm>

#include <QFontMetrics>

HistoryList::HistoryList(QWidget *parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void HistoryList::SetScrollWidth(int px)
{
    // The list lays out its own items; ScrollWidth is the extent the log keeps.
    scrollWidth_ = std::max(0, px);
}

void HistoryList::AddLine(const QString &line)
{
    // The width is measured in the list's own font, as the items are drawn.
    const QFontMetrics metrics(font());
    const int needed = metrics.horizontalAdvance(line) + kScrollMarginPx;
    if (needed > scrollWidth_)
        SetScrollWidth(needed);
    addItem(line);
    setCurrentRow(count() - 1);
}

void HistoryList::ClearLines()
{
    clear();
    SetScrollWidth(0);
}
