/*
 * Sends a chosen item to its delegate through a member pointer, and ties added items to their menu
 * through QObject parentage.
 */
#include "FMMenu.h"

#include "FMDelegate.h"

void FMMenuItem::perform() {
    if (target && action)
        (target->*action)(this);
}

FMMenuItem *FMMenu::addItem(FMMenuItem *item) {
    item->setParent(this);
    m_items.append(item);
    return item;
}

QVariant FMRepresented(QObject *sender) {
    auto *item = qobject_cast<FMMenuItem *>(sender);
    return item ? item->representedObject : QVariant();
}
