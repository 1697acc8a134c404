// The Dock-menu bridge: the engine asks for the device's menu ("open"), gets it as dockmenu.json,
// and sends a chosen item back ("click"), which is matched against a menu built afresh.
#include "FMDelegate.h"

#include "FMDockBridge.h"
#include "FMLocalize.h"
#include "FMMenu.h"

#include <QDBusConnection>

#include <chrono>
#include <memory>

// Finds the info of a headset that has a session and a non-empty target; an empty result makes
// dockMenuEvent() drop the request.
HeadsetInfo FMDelegate::dockHeadset(const QString &serial) {
    if (serial.isEmpty() || !_sessions.contains(serial))
        return {};
    for (const HeadsetInfo &info : headsetInfos())
        if (info.value(QStringLiteral("serial")).toString() == serial &&
            !info.value(QStringLiteral("target")).toString().isEmpty())
            return info;
    return {};
}

nlohmann::ordered_json FMDelegate::dockItems(FMMenu *menu, int depth) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (FMMenuItem *item : menu->items()) {
        if (item->hidden) {
            // Hidden items and separators still take a place in the array, so that a position in
            // it equals the index in items() by which a click's path is resolved.
            items.push_back({{"hidden", true}, {"sep", true}});
            continue;
        }
        if (item->separator) {
            items.push_back({{"sep", true}});
            continue;
        }
        nlohmann::ordered_json o;
        o["t"] = item->title.toStdString();
        // An item with neither action nor submenu is sent as disabled, whatever its `enabled`
        // says. In the state below, Mixed is sent as 0 like Off.
        o["e"] = item->enabled && (item->action || item->submenu) ? 1 : 0;
        o["s"] = item->state == FMItemState::On ? 1 : 0;
        if (item->header)
            o["h"] = true;
        if (!item->subtitle.isEmpty())
            o["st"] = item->subtitle.toStdString();
        // The top call has depth 0, so submenus are expanded at depths 0, 1 and 2, which gives at
        // most four levels of items; below that, "sub" is left out.
        if (depth <= 2 && item->submenu) {
            if (item->submenu->identifier.startsWith(QStringLiteral("ctl.")))
                fillCtlMenu(item->submenu);
            o["sub"] = dockItems(item->submenu, depth + 1);
        }
        items.push_back(std::move(o));
    }
    return items;
}

void FMDelegate::dockMenuEvent(const QVariantMap &userInfo) {
    const QString serial = userInfo.value(QStringLiteral("serial")).toString();
    const HeadsetInfo info = dockHeadset(serial);
    if (info.isEmpty())
        return;
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<FMMenu> menu(headsetMenu(info));
    if (!menu)
        return;
    const QString op = userInfo.value(QStringLiteral("op")).toString();
    if (op == QStringLiteral("open")) {
        const nlohmann::ordered_json doc = {{"items", dockItems(menu.get(), 0)}};
        write(QString::fromStdString(doc.dump()), devKey(serial, QStringLiteral("dockmenu.json")));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (ms > 150)
            appLog(FMFormat(QStringLiteral("[%@] Dock menu: answered in %.0f ms (the viewer waits 400 ms)"), {serial, ms}));
        return;
    }
    if (op != QStringLiteral("click"))
        return;
    const QVariant pathValue = userInfo.value(QStringLiteral("path"));
    const QVariant titleValue = userInfo.value(QStringLiteral("title"));
    if (pathValue.typeId() != QMetaType::QString || titleValue.typeId() != QMetaType::QString)
        return;
    const QString title = titleValue.toString();
    // The path holds item indexes from the top, joined by dots: "2.0" takes item 2, then item 0 of
    // its submenu. An empty, non-numeric or out-of-range part ends the walk, as does a step below
    // an item without a submenu.
    FMMenu *current = menu.get();
    FMMenuItem *item = nullptr;
    bool walked = true;
    for (const QString &part : pathValue.toString().split(u'.')) {
        bool ok = false;
        const int n = part.toInt(&ok);
        if (!current || part.isEmpty() || !ok || n < 0 || n >= current->items().size()) {
            walked = false;
            break;
        }
        item = current->items().at(n);
        // The menu was built afresh for this event, so such a submenu is filled here as in
        // dockItems(), before the next part of the path indexes into it.
        if (item->submenu && item->submenu->identifier.startsWith(QStringLiteral("ctl.")))
            fillCtlMenu(item->submenu);
        current = item->submenu;
    }
    // The menu may have changed since it was sent, so an index alone is not enough: the title has
    // to match too, and the item must still be one that can be chosen.
    if (walked && item && !item->submenu && !item->hidden && !item->separator && !item->header && item->enabled &&
        item->action && item->title == title) {
        appLog(FMFormat(QStringLiteral("[%@] Dock menu: %@"), {serial, item->title}));
        item->perform();
        return;
    }
    appLog(FMFormat(QStringLiteral("[%@] Dock menu: \"%@\" is no longer there – nothing done"), {serial, title}));
}

void FMDelegate::startDockBridge() {
    if (_dockBridge)
        return;
    auto *bridge = new FMDockBridge(this, QDBusConnection::sessionBus());
    if (bridge->start()) {
        // Stored after start() has succeeded, so a failed start leaves the member null and a later
        // call tries again.
        _dockBridge = bridge;
    } else {
        delete bridge;
        appLog(QStringLiteral("Dock menu: the session bus is not available"));
    }
}
