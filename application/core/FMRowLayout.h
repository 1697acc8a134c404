// A horizontal row whose views stand on one line of text: each view is placed so that its first
// text baseline meets the others' (a view without text stands on its bottom edge). Views keep
// their preferred width, in order from the leading edge, without margins.
#pragma once

#include <QLayout>
#include <QList>

class FMRowLayout : public QLayout {
public:
    explicit FMRowLayout(QWidget *parent = nullptr);
    ~FMRowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;
    void setGeometry(const QRect &rect) override;

    // The distance from a view's top to its first text baseline when it is given that height.
    static int firstBaseline(QWidget *view, int height);

private:
    struct Placed {
        QLayoutItem *item;
        QRect rect;
    };
    // The views' rectangles relative to the row's top-left corner, and the row's size.
    QList<Placed> arrange(QSize *size) const;

    QList<QLayoutItem *> m_items;
};
