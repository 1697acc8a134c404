// The application's menus as a tree of items of its own: the tray renders it to QMenu when it
// opens, the Dock-menu bridge serialises it. Only what the builders and actions need is here.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

class FMDelegate;
// An action of the delegate; it receives the control or item that sent it.
using FMAction = void (FMDelegate::*)(QObject *sender);

enum class FMItemState { Off, On, Mixed };

class FMMenu;

class FMMenuItem : public QObject {
    Q_OBJECT
public:
    explicit FMMenuItem(QString title = QString(), QObject *parent = nullptr)
        : QObject(parent), title(std::move(title)) {}

    QString title;
    QString subtitle;
    QString toolTip;
    QString identifier;
    QString keyEquivalent;
    FMItemState state = FMItemState::Off;
    bool enabled = true;
    // The name of the item's symbol image ("" for none); FMSymbolIcon gives its image.
    QString image;
    FMDelegate *target = nullptr;
    FMAction action = nullptr;
    QVariant representedObject;
    FMMenu *submenu = nullptr;
    // A separator line, a hidden item, a section header (a title that is not chosen).
    bool separator = false;
    bool hidden = false;
    bool header = false;

    // Sends the item's action to its target; nothing without either.
    void perform();
};

// The represented object of the item that sent an action, by value; none for other senders.
QVariant FMRepresented(QObject *sender);

class FMMenu : public QObject {
    Q_OBJECT
public:
    explicit FMMenu(QString title = QString(), QObject *parent = nullptr)
        : QObject(parent), title(std::move(title)) {}

    // Takes ownership of the item and appends it.
    FMMenuItem *addItem(FMMenuItem *item);
    const QList<FMMenuItem *> &items() const { return m_items; }

    QString title;
    QString identifier;

private:
    QList<FMMenuItem *> m_items;
};
