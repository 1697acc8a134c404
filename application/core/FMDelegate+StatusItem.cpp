// The status item: the tray icon with the application's menu, built each time it opens.
#include "FMDelegate.h"

#include "FMMenu.h"
#include "FMSymbols.h"
#include "platform/FMPaths.h"

#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

namespace {

// Renders our menu tree into a Qt menu; every action calls the item's own action, on a copy of
// what it needs (the rebuilt menu deletes its actions).
void render(FMMenu *from, QMenu *to) {
    for (FMMenuItem *item : from->items()) {
        if (item->hidden)
            continue;
        if (item->separator) {
            to->addSeparator();
            continue;
        }
        if (item->header) {
            to->addSection(item->title);
            continue;
        }
        if (item->submenu) {
            QMenu *sub = to->addMenu(item->title);
            sub->setEnabled(item->enabled);
            render(item->submenu, sub);
            continue;
        }
        QAction *a = to->addAction(item->title);
        a->setEnabled(item->enabled);
        a->setCheckable(item->state != FMItemState::Off);
        a->setChecked(item->state == FMItemState::On);
        a->setToolTip(item->subtitle.isEmpty() ? item->toolTip : item->subtitle);
        if (!item->image.isEmpty())
            a->setIcon(FMSymbolIcon(item->image));
        QPointer<FMMenuItem> target(item);
        QObject::connect(a, &QAction::triggered, to, [target] {
            if (target)
                target->perform();
        });
    }
}

}  // namespace

void FMDelegate::rebuildStatusQMenu(QMenu *into) {
    into->clear();
    _statusMenu = std::make_unique<FMMenu>();
    fillStatusMenu(_statusMenu.get());
    render(_statusMenu.get(), into);
}

void FMDelegate::makeStatusItem() {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;  // no tray on this desktop: everything else works without it
    _item = std::make_unique<QSystemTrayIcon>();
    _item->setIcon(QIcon(QString::fromStdString(FMPaths::resource("MenuIcon.png"))));
    _item->setToolTip(QStringLiteral("Brisko Mirror"));
    _itemMenu = std::make_unique<QMenu>();
    QObject::connect(_itemMenu.get(), &QMenu::aboutToShow, this, [this] { rebuildStatusQMenu(_itemMenu.get()); });
    _item->setContextMenu(_itemMenu.get());
    _item->show();
    updateStatusIcon();
}
