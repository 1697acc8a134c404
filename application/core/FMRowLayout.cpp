/*
 * Lays out a row of views on a shared text baseline. Size queries and the final placement both run
 * through arrange(), so the size reported and the rectangles applied come from the same
 * computation. Items added to the layout are deleted with it unless takeAt() removed them first.
 */
#include "FMRowLayout.h"

#include <QAbstractButton>
#include <QLabel>
#include <QStyle>
#include <QWidget>

#include <algorithm>

FMRowLayout::FMRowLayout(QWidget *parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }

FMRowLayout::~FMRowLayout() {
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FMRowLayout::addItem(QLayoutItem *item) { m_items.append(item); }
int FMRowLayout::count() const { return int(m_items.size()); }
QLayoutItem *FMRowLayout::itemAt(int index) const { return m_items.value(index); }

QLayoutItem *FMRowLayout::takeAt(int index) {
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

Qt::Orientations FMRowLayout::expandingDirections() const { return {}; }

int FMRowLayout::firstBaseline(QWidget *view, int height) {
    if (auto *label = qobject_cast<QLabel *>(view)) {
        // The row gives a label the height its text needs, so its first line starts at the top
        // of its contents.
        (void)height;
        return label->contentsMargins().top() + label->margin() + label->fontMetrics().ascent();
    }
    if (auto *button = qobject_cast<QAbstractButton *>(view)) {
        const QFontMetrics fm = button->fontMetrics();
        // Centres the text line in the button, with an odd pixel going above it: height 30, font
        // height 17 and ascent 13 give (30 - 17 + 1) / 2 + 13 = 20.
        return (height - fm.height() + 1) / 2 + fm.ascent();
    }
    return height;
}

QList<FMRowLayout::Placed> FMRowLayout::arrange(QSize *size) const {
    QList<Placed> placed;
    int x = 0, above = 0, below = 0;
    for (QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint().expandedTo(item->minimumSize());
        const int w = hint.width();
        const int h = item->hasHeightForWidth() ? item->heightForWidth(w) : hint.height();
        const int base = item->widget() ? firstBaseline(item->widget(), h) : h;
        if (!placed.isEmpty())
            x += spacing();
        // The baseline is y = 0 for now, so a view's top lies at -base; the translation by `above`
        // then brings the highest top to 0. Views with base 13, height 17 and base 20, height 30
        // give above 20, below 10, and tops at 7 and 0.
        placed.append({item, QRect(x, -base, w, h)});
        above = std::max(above, base);
        below = std::max(below, h - base);
        x += w;
    }
    for (Placed &p : placed)
        p.rect.translate(0, above);
    if (size)
        *size = QSize(x, above + below);
    return placed;
}

QSize FMRowLayout::sizeHint() const {
    QSize s;
    arrange(&s);
    return s;
}

QSize FMRowLayout::minimumSize() const { return sizeHint(); }

void FMRowLayout::setGeometry(const QRect &rect) {
    QLayout::setGeometry(rect);
    QSize s;
    const QList<Placed> placed = arrange(&s);
    for (const Placed &p : placed)
        p.item->setGeometry(QStyle::visualRect(parentWidget() ? parentWidget()->layoutDirection() : Qt::LeftToRight,
                                               rect, p.rect.translated(rect.topLeft())));
}
