// Why a cabled headset has no Wi-Fi fallback: the session script's reason token as a short text,
// refined with the headset's and the computer's network names, and the alert that explains it
// with the next step.
#include "FMDelegate.h"

#include "FMAlert.h"
#include "FMLocalize.h"
#include "FMMenu.h"

#include <QCursor>
#include <QMenu>

using namespace std::chrono_literals;

namespace {
QString shortKey(const QString &token) {
    static const QHash<QString, QString> keys{
        {"checking", "menu.wifiChecking"}, {"isolated", "menu.wifiIsolated"}, {"unreachable", "menu.wifiUnreachable"},
        {"othernet", "menu.wifiOtherNet"}, {"noip", "menu.noWifi"},         {"portal", "menu.wifiPortal"},
        {"vpn", "menu.wifiVpn"}};
    // A token outside the table, such as one the script gains later, falls back to the
    // "unreachable" text, so the menu line is never blank.
    return keys.value(token, "menu.wifiUnreachable");
}
}  // namespace

// Looking up an unknown serial adds an empty map for it, so the result can always be read and
// written. Fetch it again after queued work and don't hold on to the reference.
QVariantMap &FMDelegate::ctlOf(const QString &serial) { return _ctl[serial]; }

std::optional<QString> FMDelegate::wifiWhyShort(const QString &token, const QString &serial) {
    if (token.isEmpty())
        return std::nullopt;
    if (token == "checking")
        return L("menu.wifiChecking");
    QString t = token;
    // Both tokens only say that the headset can't be reached. When the two network names are known
    // and differ, that is the more useful explanation, so "isolated" is shown as "othernet".
    if ((t == "isolated" || t == "unreachable") && wifiNamesDiffer(serial))
        t = "othernet";
    return L(shortKey(t));
}

// Reads the status last stored in `_ctl` and never asks the device, so it is cheap enough for
// menus but may be out of date. A missing status fails the canConvert test and gives nullopt.
std::optional<QString> FMDelegate::headsetSSID(const QString &serial) {
    const QVariant wifi = ctlOf(serial).value("wifi");
    if (!wifi.canConvert<FMHeadsetWifi>())
        return std::nullopt;
    const FMHeadsetWifi w = wifi.value<FMHeadsetWifi>();
    if (!w.cur || FMIsNoSSID(*w.cur))
        return std::nullopt;
    return *w.cur;
}

// An unknown name on either side counts as "not different", so the text is refined only on
// evidence. The computer's name is looked up only once the headset's is known.
bool FMDelegate::wifiNamesDiffer(const QString &serial) {
    const std::optional<QString> headset = headsetSSID(serial);
    if (!headset)
        return false;
    const std::optional<QString> mac = macSSID();
    return mac && *mac != *headset;
}

// Gives a reason only for a cabled headset without a fallback: a ':' in the target marks a network
// address, and "checking" is no result yet.
std::optional<QString> FMDelegate::wifiWhyFor(const QString &serial) {
    const QString target = read(devKey(serial, "target"));
    if (target.isEmpty() || target.contains(':') || exists(devKey(serial, "wifiready")))
        return std::nullopt;
    const QString why = read(devKey(serial, "wifiwhy"));
    if (why.isEmpty() || why == "checking")
        return std::nullopt;
    return why;
}

void FMDelegate::showWifiWhy(QObject *sender) {
    auto *item = qobject_cast<FMMenuItem *>(sender);
    if (!item)
        return;
    const HeadsetInfo info = item->representedObject.toMap();
    const QString serial = info.value("serial").toString(), target = info.value("target").toString();
    QString why = wifiWhyFor(serial).value_or("unreachable");
    static const QStringList explained{"noip", "vpn", "othernet", "portal", "isolated"};
    // Reasons without an alert text of their own are explained as "isolated". This includes the
    // default "unreachable" from above.
    if (!explained.contains(why))
        why = "isolated";
    const QVariantMap &ctl = ctlOf(serial);
    // `wifiAt` holds raw ticks of `_clock`, so it has to be written and read with the same clock
    // and duration type, as is done below.
    const bool fresh = ctl.contains("wifi") && ctl.contains("wifiAt") &&
                       _clock->now() - FMSteady::time_point(FMSteady::duration(ctl.value("wifiAt").toLongLong())) < 30s;
    // Only the "isolated" alert uses the network names, so only it is worth a slow device read,
    // and only when the stored status is 30 seconds old or more.
    if (why == "isolated" && !fresh && !target.isEmpty() && info.value("kind") != "android") {
        // The device read blocks, so it runs on the headset's own queue; storing the result and
        // showing the alert go back to the main queue. Everything needed is captured by value
        // because the menu item may be gone by then.
        headsetQueue(serial)->async([this, info, why, serial, target] {
            const std::optional<FMHeadsetWifi> status = headsetWifiStatus(target);
            FMMainQueue()->async([this, info, why, serial, status] {
                // After a failed read the older status stays and the alert is shown all the same.
                if (status) {
                    ctlOf(serial).insert("wifi", QVariant::fromValue(*status));
                    ctlOf(serial).insert("wifiAt", qlonglong(_clock->now().time_since_epoch().count()));
                }
                showWifiWhyAlert(info, why);
            });
        });
        return;
    }
    showWifiWhyAlert(info, why);
}

void FMDelegate::showWifiWhyAlert(const HeadsetInfo &info, const QString &why) {
    const QString name = info.value("name").toString(), serial = info.value("serial").toString();
    FMAlert alert;
    bool chooser = false, localNetwork = false;
    if (why == "isolated") {
        const std::optional<QString> headsetNet = headsetSSID(serial);
        const std::optional<QString> macNet = headsetNet ? macSSID() : std::nullopt;
        chooser = info.value("kind") != "android" && !info.value("target").toString().isEmpty();
        QString information;
        // Two known, differing names explain the problem, so the local network button is offered
        // only in the other two cases: same network, or a name unknown.
        if (headsetNet && macNet && *headsetNet != *macNet) {
            alert.setMessageText(L("wifiWhy.title.othernet", {name}));
            information = L("wifiWhy.info.twoNets", {*headsetNet, *macNet});
        } else if (headsetNet && macNet) {
            alert.setMessageText(L("wifiWhy.title.isolated", {name}));
            information = L("wifiWhy.info.sameNet", {*headsetNet});
            localNetwork = true;
        } else {
            alert.setMessageText(L("wifiWhy.title.isolated", {name}));
            information = headsetNet ? L("wifiWhy.info.headsetNet", {*headsetNet}) : L("wifiWhy.info.isolated", {name});
            localNetwork = true;
        }
        alert.setInformativeText(information + "\n\n" + L("wifiWhy.usbShort"));
    } else {
        alert.setMessageText(L("wifiWhy.title." + why, {name}));
        alert.setInformativeText(FMFormat("%@ %@", {L("wifiWhy.info." + why, {name}), L("wifiWhy.usb")}));
    }
    alert.addButton(L("button.ok"));
    QPushButton *choose = chooser ? alert.addButton(L("wifiWhy.chooseWifi")) : nullptr;
    QPushButton *settings = localNetwork ? alert.addButton(L("wifiWhy.localNetwork")) : nullptr;
    const int response = runAlert(alert);
    const int chooseResponse = FMAlertSecondButtonReturn;
    // Answers follow the order in which buttons were added. With the Wi-Fi button present,
    // settings is third; without it, settings is second. The pointer tests below keep that second
    // answer from being taken for the wrong button.
    const int settingsResponse = choose ? FMAlertThirdButtonReturn : FMAlertSecondButtonReturn;
    if (choose && response == chooseResponse)
        popHeadsetWifiMenu(serial);
    else if (settings && response == settingsResponse)
        openLocalNetworkSettings(nullptr);
}

void FMDelegate::popHeadsetWifiMenu(const QString &serial) {
    auto menu = std::make_shared<FMMenu>();
    menu->identifier = FMFormat("ctl.wifi|%@", {serial});
    fillCtlMenu(menu.get());
    // Queued, so the menu opens after the alert's handler has returned; the shared pointer
    // captured here keeps the menu alive until then.
    FMMainQueue()->async([this, menu] {
        const bool chosen = popUpMenu(menu.get());
        appLog(FMFormat("wifi why: headset Wi-Fi menu shown (%@)",
                        {chosen ? QStringLiteral("network chosen") : QStringLiteral("closed")}));
    });
}

bool FMDelegate::popUpMenu(FMMenu *menu) {
    QMenu shown;
    FMMenuItem *chosen = nullptr;
    for (FMMenuItem *item : menu->items()) {
        QAction *a = shown.addAction(item->title);  // plain text: network names come from the headset
        a->setEnabled(item->enabled);
        a->setCheckable(item->state == FMItemState::On);
        a->setChecked(item->state == FMItemState::On);
        // Only remembers the item. The action runs after exec() has returned and `closed` has gone
        // out of scope, so it may open windows of its own. The items belong to `menu`, which has
        // to outlive this call.
        QObject::connect(a, &QAction::triggered, [&chosen, item] { chosen = item; });
    }
    {
        FMGateClosed closed;
        shown.exec(QCursor::pos());
    }
    if (chosen)
        chosen->perform();
    return chosen != nullptr;
}

void FMDelegate::openLocalNetworkSettings(QObject *) { openSettingsGuide("local-network"); }
