// Operations of other subsystems that the USB code calls, with the least behaviour they
// describe, until they land.
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "FMLog.h"
#include "FMMenu.h"
#include "platform/FMProcFS.h"
#include "platform/FMProcess.h"
#include "FMSave.h"
#include "platform/FMUSBRegistry.h"

#include <signal.h>

using namespace std::chrono_literals;


void FMDelegate::askLocalNetwork(QObject *) {}
// The flag alone keeps handleUSB from asking again.
void FMDelegate::askNotifications(QObject *) { _notifAsked = true; }

// With false, handleUSB shows its controls tip as soon as the first session has started.
bool FMDelegate::setupVisible() const { return false; }



// Adds no image and reports nothing saved, so screenshot() leaves its count as it is.
bool FMDelegate::screenshotIPadTo(QList<QImage> &, const QString &) { return false; }
void FMDelegate::openSettingsGuide(const QString &) {}




// Each entry hands its device on through representedObject: screenshot, chooseAPK and
// renameHeadset read the serial from there and act on this device alone.
FMMenu *FMDelegate::headsetMenu(const HeadsetInfo &info) {
    const QString serial = info.value(QStringLiteral("serial")).toString();
    auto *menu = new FMMenu(info.value(QStringLiteral("name")).toString());
    const auto entry = [&](const QString &title, FMAction action) {
        FMMenuItem *item = add(title, action, menu);
        item->representedObject = serial;
        return item;
    };
    // The header line shows the device name and has no action.
    auto *name = new FMMenuItem(info.value(QStringLiteral("name")).toString());
    name->header = true;
    menu->addItem(name);
    const auto separator = [menu] {
        auto *line = new FMMenuItem;
        line->separator = true;
        menu->addItem(line);
    };
    // Appears only when wifiWhyFor has something for this serial, together with its own separator.
    if (wifiWhyFor(serial)) {
        FMMenuItem *why = add(L("menu.wifiWhy"), &FMDelegate::showWifiWhy, menu);
        // Unlike the other entries, this one carries the whole info map instead of the serial.
        why->representedObject = info;
        why->image = QStringLiteral("wifi.exclamationmark");
        separator();
    }
    entry(L("menu.screenshot"), &FMDelegate::screenshot);
    entry(L("menu.installApk"), &FMDelegate::chooseAPK);
    separator();
    if (kindOf(serial) == QLatin1String("vuzix"))
        addVuzixItems(info, menu);
    entry(L("menu.rename"), &FMDelegate::renameHeadset);
    return menu;
}

void FMDelegate::fillCtlMenu(FMMenu *) {}

bool FMDelegate::usbOnBus(const QString &serial) { return FMUSBOnBus(serial); }
// The same folder that saveDirName and savedNote treat as the default for recordings.
QString FMDelegate::defaultRecordingsDir() { return FMDefaultSaveDir(QStringLiteral("rec")); }
