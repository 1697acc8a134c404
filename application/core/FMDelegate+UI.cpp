// The UI builders: the recurring controls of every window and menu, with one look.
#include "FMAlert.h"
#include "FMDelegate.h"
#include "FMRowLayout.h"
#include "FMSymbols.h"

#include <QApplication>
#include <QVBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace {

// The small system font against the regular one (11 and 13 points on the Mac).
constexpr double kSmallFontRatio = 11.0 / 13.0;
constexpr int kRowSpacing = 8;


}  // namespace

QLabel *FMDelegate::label(const QString &text) {
    auto *l = new QLabel(FMNoBreakWiFi(text));
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    return l;
}

QLabel *FMDelegate::secondary(const QString &text) {
    QLabel *l = label(text);
    QFont f = QApplication::font();
    f.setPointSizeF(f.pointSizeF() * kSmallFontRatio);
    l->setFont(f);
    l->setForegroundRole(QPalette::PlaceholderText);
    return l;
}

QPushButton *FMDelegate::button(const QString &title, FMAction action) {
    auto *b = new QPushButton(title);
    b->setAutoDefault(false);
    if (action) {
        QPointer<FMDelegate> self(this);
        QObject::connect(b, &QPushButton::clicked, this, [self, b, action] {
            if (self)
                (self.data()->*action)(b);
        });
    }
    return b;
}

QWidget *FMDelegate::row(const QList<QWidget *> &views) {
    auto *w = new QWidget;
    auto *layout = new FMRowLayout(w);
    layout->setSpacing(kRowSpacing);
    for (QWidget *v : views)
        layout->addWidget(v);
    return w;
}

QWidget *FMDelegate::column(const QList<QWidget *> &views, int spacing) {
    auto *w = new QWidget;
    auto *layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget *v : views)
        layout->addWidget(v, 0, Qt::AlignLeading);
    return w;
}

FMMenuItem *FMDelegate::add(const QString &title, FMAction action, FMMenu *menu) {
    auto *item = new FMMenuItem(title);
    item->keyEquivalent = QString();
    item->target = this;
    item->action = action;
    return menu->addItem(item);
}

void FMDelegate::on(FMMenuItem *item, bool flag) { item->state = flag ? FMItemState::On : FMItemState::Off; }

void FMDelegate::subtitle(FMMenuItem *item, const QString &text) {
    // Our menus show subtitles (the tray draws them under the title).
    item->subtitle = text;
}

void FMDelegate::showImage(FMMenuItem *item, const QString &symbol) {
    // A symbol of our table (its image comes from the theme or the program), or an icon name of
    // the theme; an unknown name leaves the item without an image.
    item->image = FMSymbolIcon(symbol).isNull() ? QString() : symbol;
}
