// The status menu, rebuilt from the current state each time it opens: recent messages, the
// devices (mirrored headsets with their submenus, Wi-Fi cards, headsets shown by another
// computer), and the everyday actions. It has no state of its own.
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "FMMenu.h"

#include <QLocale>

namespace {

// The limit is inclusive: 90 units pass unchanged, while 91 become 88 plus the ellipsis, 89 in
// all.
constexpr int kMessageTitleUnits = 90;

// A message title of at most 90 UTF-16 units: longer texts keep their first 88 units, backed off
// to the start of the character that holds unit 88, and end in "…".
QString messageTitle(const QString &text) {
    if (text.size() <= kMessageTitleUnits)
        return text;
    // If unit 88 is the low half of a surrogate pair, its high half is unit 87; cutting at 87
    // drops the whole character instead of leaving half of it.
    int cut = kMessageTitleUnits - 2;
    if (text.at(cut).isLowSurrogate())
        --cut;
    return text.left(cut) + QChar(0x2026);
}

void separator(FMMenu *menu) {
    auto *line = new FMMenuItem;
    line->separator = true;
    menu->addItem(line);
}

}  // namespace

// Only appends to the menu, section by section: messages, devices, everyday actions. It also has
// an effect beyond the menu: showing the messages marks them as read. The notification state is
// read once into notes, so the layout and the number of messages shown agree.
void FMDelegate::fillStatusMenu(FMMenu *menu) {
    finderSoon();
    refreshNotifStatus();
    const bool notes = notificationsOn();

    // Recent messages: inline while notifications show them too, else behind a muted bell.
    if (!_messages.isEmpty()) {
        FMMenu *into = menu;
        if (!notes) {
            // The title counts the entries the submenu will hold, not all messages: with 7 stored
            // it says 3.
            const int n = std::min<int>(_messages.size(), 3);
            FMMenuItem *bell = add(L("menu.messagesN", {QString::number(n)}), nullptr, menu);
            bell->image = QStringLiteral("bell.slash");
            subtitle(bell, L("menu.notificationsAreOff"));
            bell->submenu = new FMMenu(bell->title, bell);
            // The loop below fills whichever menu into points at, so both layouts share the same
            // item code.
            into = bell->submenu;
        }
        const int shown = notes ? _messages.size() : std::min<int>(_messages.size(), 3);
        for (int i = 0; i < shown; ++i) {
            const Message &m = _messages.at(i);
            FMMenuItem *item = add(messageTitle(m.text), &FMDelegate::messageClicked, into);
            item->toolTip = m.text;
            item->subtitle = QLocale().toString(m.date.time(), QLocale::ShortFormat);
            // A message without an action carries its full text behind a "text:" prefix, so the
            // click handler can tell the two apart; the title may be shortened and would not do.
            item->representedObject = m.action.isEmpty() ? QStringLiteral("text:") + m.text : m.action;
        }
        if (_unreadMsg) {
            // The flag must be cleared first, because updateBadge() computes the badge from it.
            _unreadMsg = false;
            updateBadge();
        }
        separator(menu);
    }

    // Devices.
    const QList<HeadsetInfo> infos = headsetInfos();
    // A headset that already has a session or is in _lastUSB gets no Wi-Fi card, so it is not
    // offered twice.
    QStringList wifiList;
    for (auto it = _wifiAvail.cbegin(); it != _wifiAvail.cend(); ++it)
        if (!_sessions.contains(it.key()) && !_lastUSB.contains(it.key()))
            wifiList << it.key();
    // Sorted by the name the user sees, not by serial.
    FMSortByName(wifiList, [this](const QString &s) { return wifiName(s); });
    const QStringList others = otherComputerRows();
    const QStringList closed = closedOnCable();
    const QStringList offers = androidOffers();

    // Closed headsets and Android offers both lead to mirrorAgain, which finds its device through
    // the serial in representedObject.
    for (const QString &serial : closed) {
        FMMenuItem *item = add(headsetName(serial), &FMDelegate::mirrorAgain, menu);
        item->representedObject = serial;
        subtitle(item, L("menu.closedHeadset"));
        item->image = QStringLiteral("cable.connector");
    }
    for (const QString &serial : offers) {
        FMMenuItem *item = add(wifiName(serial), &FMDelegate::mirrorAgain, menu);
        item->representedObject = serial;
        subtitle(item, QStringLiteral("Android · ") + L("ipadsrc.clickToMirror"));
        item->image = QStringLiteral("cable.connector");
    }
    // The waiting line appears only when every one of these sources is empty; _ipads and _noAdb
    // count too, though no row is built from them here.
    if (infos.isEmpty() && _ipads.isEmpty() && wifiList.isEmpty() && others.isEmpty() && _noAdb.isEmpty() &&
        closed.isEmpty() && offers.isEmpty()) {
        add(L("menu.waiting"), nullptr, menu)->enabled = false;
        // The hint needs a running finder with a known start and more than 60 seconds: at 45
        // seconds only the waiting line shows, at 61 both do.
        if (_finder && _finderSince && _clock->now() - *_finderSince > std::chrono::seconds(60)) {
            FMMenuItem *none = add(L("menu.wifiNoneFound"), nullptr, menu);
            none->enabled = false;
            none->toolTip = L("menu.wifiNoneFoundSub");
            none->image = QStringLiteral("wifi.exclamationmark");
        }
    }
    for (const HeadsetInfo &info : infos) {
        FMMenuItem *item = add(info.value(QStringLiteral("name")).toString(), nullptr, menu);
        subtitle(item, info.value(QStringLiteral("details")).toString());
        // A colon marks a network target of the form host:port; a target without one gets the
        // cable icon.
        item->image = info.value(QStringLiteral("target")).toString().contains(':') ? QStringLiteral("wifi")
                                                                                    : QStringLiteral("cable.connector");
        item->submenu = headsetMenu(info);
        // The item becomes the submenu's parent, as the bell does for its own submenu above.
        item->submenu->setParent(item);
    }
    // The Wi-Fi cards: a click starts that headset over Wi-Fi.
    for (const QString &serial : wifiList) {
        FMMenuItem *card = add(wifiName(serial), &FMDelegate::startWifiSession, menu);
        card->representedObject = serial;
        // The serial makes the identifier distinct for each card, whatever the displayed name is.
        card->identifier = QStringLiteral("wifi.card.") + serial;
        subtitle(card, onOtherComputer(serial) ? L("menu.otherComputer") : L("menu.wifiAvailable"));
        card->image = QStringLiteral("wifi");
    }
    // These rows look like Wi-Fi cards, but a click goes to mirrorHereToo instead of
    // startWifiSession.
    for (const QString &serial : others) {
        FMMenuItem *item = add(wifiName(serial), &FMDelegate::mirrorHereToo, menu);
        item->representedObject = serial;
        subtitle(item, L("menu.otherComputer"));
        item->image = QStringLiteral("wifi");
    }
    if (!infos.isEmpty()) {
        // The list is not empty here, so a size below 2 means exactly one headset.
        add(L(infos.size() < 2 ? "menu.installOne" : "menu.installAll"), &FMDelegate::chooseAPK, menu);
    }
    separator(menu);

    // Everyday actions.
    const bool anyDevice = !infos.isEmpty();
    // Unlike the install entry, this one stays in the menu without a headset: zero also takes the
    // singular title, and the entry has no action and is disabled.
    FMMenuItem *shot = add(L(infos.size() < 2 ? "menu.screenshot" : "menu.screenshotAll"),
                           anyDevice ? &FMDelegate::screenshot : nullptr, menu);
    shot->enabled = anyDevice;
    add(L("menu.showRecordings"), &FMDelegate::openRecordings, menu);
    add(L("menu.openLog"), &FMDelegate::openLog, menu);
    // Restarting is offered only while _otherAdb has entries or _adbBlocker is set.
    if (!_otherAdb.isEmpty() || _adbBlocker)
        add(L("menu.restartApp"), &FMDelegate::restartApp, menu);
    separator(menu);
    FMMenuItem *quitItem = add(L("menu.quit"), &FMDelegate::quit, menu);
    quitItem->keyEquivalent = QStringLiteral("q");
}
