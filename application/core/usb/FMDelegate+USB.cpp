// Headsets on the USB bus: which plugged-in devices get a session, closed windows that stay
// closed while the cable stays in, headsets that adb does not list (debugging off, file transfer
// only, a stuck adb server), and headsets that another computer mirrors.
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "FMMenu.h"
#include "platform/FMUSBRegistry.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

#include <signal.h>

using namespace std::chrono_literals;

namespace {

// Kind of a headset by its USB vendor name, letter case ignored; "" for other vendors.
QString kindOfVendor(const QString &vendor) {
    const QString v = vendor.toLower();
    if (v.contains(QStringLiteral("realwear")))
        return QStringLiteral("realwear");
    if (v.contains(QStringLiteral("vuzix")))
        return QStringLiteral("vuzix");
    if (v.contains(QStringLiteral("moziware")))
        return QStringLiteral("moziware");
    return QString();
}

// The first four characters of a serial for log lines.
QString head4(const QString &serial) { return serial.left(4); }

// The serial a menu item or a button carries.
QString serialOf(QObject *sender) {
    if (auto *item = qobject_cast<FMMenuItem *>(sender))
        return item->representedObject.toString();
    return sender ? sender->property("serial").toString() : QString();
}


}  // namespace

// ---- USB detection without adb ------------------------------------------------------------------

QString FMDelegate::usbHeadsetName(const QString &product, const QString &kind) {
    // Static, so each pattern is compiled once. " _SN:" and all that follows is cut: "NAV-IDP
    // _SN:1234" leaves "NAV-IDP", and the second pattern makes that "NAV".
    static const QRegularExpression serialTail(QStringLiteral("\\s*_?SN:.*$"));
    static const QRegularExpression idpTail(QStringLiteral("-IDP$"));
    QString n = product;
    n.remove(serialTail);
    if (kind == QStringLiteral("realwear")) {
        // The first match wins, so "HMT-1Z1" has to stand before "HMT", which it contains.
        static const std::pair<const char *, const char *> models[] = {
            {"Arc", "RealWear Arc 3"},
            {"HMT-1Z1", "RealWear HMT-1Z1"},
            {"HMT", "RealWear HMT-1"},
            {"Navigator", "RealWear Navigator"},
        };
        for (const auto &[part, name] : models)
            if (n.contains(QLatin1String(part), Qt::CaseInsensitive))
                return QString::fromLatin1(name);
    }
    n.remove(idpTail);
    // If cutting leaves nothing, the product name is used as the bus reported it.
    return n.isEmpty() ? product : n;
}

void FMDelegate::checkUSBWithoutADB() {
    // One moment for the whole pass, so all ages below are measured against the same time.
    const FMSteady::time_point now = _clock->now();
    // The tables are built from scratch in each pass: a device that has left the bus simply does
    // not appear in them.
    QHash<QString, FMNoAdbEntry> noAdb;
    QHash<QString, QString> usbOff;
    QHash<QString, FMSteady::time_point> noAdbSince;
    QSet<QString> present;
    const bool down = adbDown();

    for (const FMUSBDevice &d : FMUSBDevices()) {
        const QString kind = kindOfVendor(d.vendor);
        // Passes over other vendors, devices without a serial, which could not be tracked, and
        // ports without power.
        if (kind.isEmpty() || d.serial.isEmpty() || FMUSBPortUnpowered(d))
            continue;
        // Mass storage as the one and only interface is taken as "debugging off".
        const bool massOnly = d.interfaces.size() == 1 && d.interfaces[0].cls == FMUSBClassMassStorage;
        const bool hasAdb = std::any_of(d.interfaces.begin(), d.interfaces.end(), FMUSBIsAdbInterface);
        // Recorded before the exits below, so a device that adb does list still counts as plugged
        // in when the restart marks are cleaned up.
        present.insert(d.serial);
        // While adb is down, a missing entry says nothing about the device. Its waiting time is
        // not carried over and starts again later.
        if (_lastUSB.contains(d.serial) || down)
            continue;
        QString name = customName(d.serial);
        if (name.isEmpty())
            name = usbHeadsetName(d.product.isEmpty() ? d.vendor : d.product, kind);
        if (massOnly) {
            usbOff.insert(d.serial, name);
            continue;
        }
        // Keeps the first sighting from earlier passes; a device seen for the first time starts at
        // now.
        const FMSteady::time_point since = _noAdbSince.value(d.serial, now);
        noAdbSince.insert(d.serial, since);
        // For the first 8 seconds adb may simply not have listed the device yet.
        if (now - since < 8s)
            continue;
        if (!hasAdb) {
            const auto old = _noAdb.constFind(d.serial);
            // An existing entry keeps its own start time, on which the 45 seconds for the note
            // depend.
            noAdb.insert(d.serial, {name, kind, old != _noAdb.constEnd() ? old->since : since});
        } else if (now - since > 12s) {
            restartStuckAdb(d.serial);
        }
    }

    _noAdbSince = noAdbSince;
    // A new plug-in allows a new restart.
    for (const QString &s : QSet<QString>(_b24Tried))
        if (!present.contains(s))
            _b24Tried.remove(s);
    for (const QString &s : QSet<QString>(_b24GaveUp))
        if (!present.contains(s))
            _b24GaveUp.remove(s);
    _usbOff = usbOff;
    // Compares the serials only, so a changed name alone does not refresh the window. This has to
    // happen before _noAdb is replaced.
    const auto keys = [](const QHash<QString, FMNoAdbEntry> &h) {
        const QStringList k = h.keys();
        return QSet<QString>(k.begin(), k.end());
    };
    const bool changed = keys(noAdb) != keys(_noAdb);
    _noAdb = noAdb;

    // Collected and sorted first, so several notes come in a stable order.
    QStringList due;
    for (auto it = _noAdb.constBegin(); it != _noAdb.constEnd(); ++it)
        if (!_noAdbNotified.contains(it.key()) && now - it->since >= 45s)
            due << it.key();
    due.sort();
    for (const QString &s : due) {
        // One note per spell: the mark goes as soon as the device leaves _noAdb, and a later spell
        // can notify again.
        _noAdbNotified.insert(s);
        noteAction(L("guide.noAdbNote", {_noAdb.value(s).name}), QStringLiteral("guide:") + s);
    }
    for (const QString &s : QSet<QString>(_noAdbNotified))
        if (!_noAdb.contains(s))
            _noAdbNotified.remove(s);
    if (changed)
        refreshHeadsetsWindow();
}

void FMDelegate::restartStuckAdb(const QString &serial) {
    const FMSteady::time_point now = _clock->now();
    // At least 120 seconds lie between two restarts, whichever device asks for them.
    if (_b24LastRestart && now - *_b24LastRestart < 120s)
        return;
    // With another adb or an entry in _vysor, no restart is tried.
    if (!_otherAdb.isEmpty() || !_vysor.isEmpty())
        return;
    // One restart per plug-in. The second mark makes sure that giving up is logged only once.
    if (_b24Tried.contains(serial)) {
        if (!_b24GaveUp.contains(serial)) {
            _b24GaveUp.insert(serial);
            appLog(FMFormat(QStringLiteral("%@… still not listed after the adb server restart – no "
                                           "further restart until it is plugged in again (B24)"),
                            {head4(serial)}));
        }
        return;
    }
    bool usb = false;
    bool wifi = false;
    // Finds out what a restart would interrupt: a target with a colon is a network address, any
    // other non-empty one is on the cable.
    for (auto it = _sessions.constBegin(); it != _sessions.constEnd(); ++it) {
        if (it.key() == serial)
            continue;
        const QString target = read(devKey(it.key(), QStringLiteral("target")));
        if (target.contains(QLatin1Char(':')))
            wifi = true;
        else if (!target.isEmpty())
            usb = true;
    }
    // USB sessions are looked at first; the flag keeps the repeated passes from logging the same
    // line each time.
    if (usb) {
        // A restart would cut the USB sessions off.
        if (!_b24UsbTold) {
            appLog(FMFormat(QStringLiteral("%@… on USB with adb but not listed – adb server restart "
                                           "waits until no headset mirrors over USB (B24)"),
                            {head4(serial)}));
            _b24UsbTold = true;
        }
        return;
    }
    // No USB session is left, so a later wait for one is logged again.
    _b24UsbTold = false;
    if (wifi) {
        if (!_b24WifiMark) {
            _b24WifiMark = true;
            appLog(FMFormat(QStringLiteral("%@… on USB with adb but not listed – adb server restart "
                                           "waits until nothing mirrors (B24)"),
                            {head4(serial)}));
        }
        return;
    }
    // The marks are set before the work is queued, so the next pass cannot start a second restart
    // while this one runs.
    _b24LastRestart = now;
    _b24WifiMark = false;
    _b24Tried.insert(serial);
    appLog(FMFormat(QStringLiteral("%@… on USB with adb but not listed for 12 s – restarting the adb "
                                   "server once for this plug-in (B24)"),
                    {head4(serial)}));
    // Stopping comes first: ensureAdbServer is there to bring a new server up after it.
    FMGlobalQueue(FMQoS::Utility)->async([this] {
        stopOurAdbServer();
        ensureAdbServer();
    });
}

void FMDelegate::watchUnplugAfterClose(const QString &serial) {
    struct Watch {
        FMTimers::Id id = 0;
        int tick = 0;
        int misses = 0;
    };
    auto watch = std::make_shared<Watch>();
    // This list owns the watch. The timer holds only a weak pointer, so a watch dropped from the
    // list makes its callback do nothing.
    _usbWatches.append(watch);
    FMTimers *t = &timers();
    watch->id = t->every(250ms, FMMainQueue(), [this, t, serial, weak = std::weak_ptr<Watch>(watch)] {
        const std::shared_ptr<Watch> w = weak.lock();
        if (!w)
            return;
        // Cancels the timer and gives up ownership; w still keeps the watch alive until the
        // callback returns.
        const auto stop = [&] {
            t->cancel(w->id);
            _usbWatches.removeAll(std::static_pointer_cast<void>(w));
        };
        // The count runs from 0, so 31 calls pass and the 32nd ends the watch after about 8
        // seconds. It also ends when the device is no longer dismissed, is already marked
        // unplugged, or the app quits.
        if (w->tick++ > 30 || !_dismissed.contains(serial) || _unplugged.contains(serial) || _quitting) {
            stop();
            return;
        }
        // Five misses in a row are needed, about one second apart from first to last; a single
        // sighting sets the count back to 0.
        w->misses = FMUSBOnBus(serial) ? 0 : w->misses + 1;
        if (w->misses < 5)
            return;
        // With this mark, handleUSB lifts the dismissal when the device shows up again.
        _unplugged.insert(serial);
        appLog(FMFormat(QStringLiteral("[%@] unplugged right after the close (USB bus) – the next "
                                       "plug-in reopens it"),
                        {serial}));
        stop();
    });
}

// ---- Autostart on USB and reopening -----------------------------------------------------------

void FMDelegate::handleUSB(const QHash<QString, QString> &usb) {
    const FMSteady::time_point now = _clock->now();
    _lastUSB = usb;
    for (auto it = usb.constBegin(); it != usb.constEnd(); ++it)
        _usbSeenAt.insert(it.key(), now);

    // keys() returns a copy, so entries can be removed inside the loop.
    for (const QString &s : _helperTarget.keys())
        if (!usb.contains(s) && !_sessions.contains(s))
            _helperTarget.remove(s);
    for (const QString &s : _isFM.values()) {
        // What was learned about a device is kept while it is on the cable or has a session, and
        // dropped in full otherwise.
        if (usb.contains(s) || _sessions.contains(s))
            continue;
        _isFM.remove(s);
        _short.remove(s);
        _vuzix.remove(s);
        _mozi.remove(s);
        _generic.remove(s);
        _sdk.remove(s);
    }
    for (const QString &s : QSet<QString>(_dismissed)) {
        if (usb.contains(s)) {
            // Back on the cable after a real unplug: the closed window may open again. Without the
            // unplug mark it stays closed.
            if (_unplugged.contains(s)) {
                _dismissed.remove(s);
                _unplugged.remove(s);
                _closedAt.remove(s);
            }
        } else {
            const auto closed = _closedAt.constFind(s);
            // A gap right after the close is not yet an unplug: missing after 4 seconds changes
            // nothing, after 7 it counts. Without a recorded close time it counts at once.
            if (closed == _closedAt.constEnd() || now - *closed > 6s)
                _unplugged.insert(s);
        }
    }
    const QString unauthorized = QStringLiteral("unauthorized");
    // A device that is gone has an empty state, so it loses its mark here as well.
    for (const QString &s : _unauthNotified.values())
        if (usb.value(s) != unauthorized)
            _unauthNotified.remove(s);
    for (const QString &s : _unauthPolls.keys())
        if (usb.value(s) != unauthorized)
            _unauthPolls.remove(s);

    // Sorted, so that sessions take their slots in a stable order.
    QStringList serials = usb.keys();
    serials.sort();
    for (const QString &s : serials) {
        const QString state = usb.value(s);
        if (state == unauthorized) {
            if (_sessions.contains(s))
                continue;
            // The first poll is only counted and the note comes with the second, so a device that
            // is unauthorized for a moment causes none.
            const int before = _unauthPolls.value(s);
            _unauthPolls.insert(s, before + 1);
            if (before > 0 && !_unauthNotified.contains(s)) {
                _unauthNotified.insert(s);
                noteAction(L("note.allowUsbDebugging"), QStringLiteral("show:usb-allow:") + s);
            }
        } else if (state == QStringLiteral("device") && _isFM.contains(s)) {
            // Other Android devices start by themselves only if the user switched autostart on; a
            // session that already runs is not affected.
            if (_generic.contains(s) && !_sessions.contains(s) && !exists(devKey(s, QStringLiteral("autostart"))))
                continue;
            // The questions for access wait until the first device is there to mirror, and are
            // passed only once per run.
            if (!_sawHeadset) {
                if (!exists(QStringLiteral("lan_asked")))
                    askLocalNetwork(nullptr);
                if (!_notifAsked)
                    askNotifications(nullptr);
                _sawHeadset = true;
            }
            // A window the user closed stays closed until its dismissal is lifted above or by
            // mirrorAgain.
            if (!_sessions.contains(s) && !_dismissed.contains(s)) {
                startSession(s);
                // Stored as a file, so the tip is given once and not again after a restart of the
                // app.
                if (!exists(QStringLiteral("controls_told"))) {
                    write(QStringLiteral("1"), QStringLiteral("controls_told"));
                    if (!setupVisible())
                        noteAction(L("note.controlsTip"), QStringLiteral("tour"));
                }
            }
        }
    }
}

QStringList FMDelegate::closedOnCable() const {
    QStringList out;
    // Closed by the user, still listed as "device" and without a session; generic devices are
    // reported by androidOffers instead.
    for (const QString &s : _dismissed)
        if (!_sessions.contains(s) && _lastUSB.value(s) == QStringLiteral("device") && !_generic.contains(s))
            out << s;
    out.sort();
    return out;
}

QStringList FMDelegate::androidOffers() {
    QStringList out;
    for (const QString &s : _generic)
        if (!_sessions.contains(s) && _lastUSB.value(s) == QStringLiteral("device"))
            out << s;
    // Sorted by serial first: FMSortByName is stable, so devices with equal names keep this order
    // instead of that of the hash.
    out.sort();
    FMSortByName(out, [this](const QString &s) { return wifiName(s); });
    return out;
}

void FMDelegate::mirrorAgain(QObject *sender) {
    const QString serial = serialOf(sender);
    if (serial.isEmpty() || _sessions.contains(serial))
        return;
    // All three marks go together, otherwise handleUSB would still treat the device as closed.
    _dismissed.remove(serial);
    _unplugged.remove(serial);
    _closedAt.remove(serial);
    startSession(serial);
    refreshHeadsetsWindow();
}

void FMDelegate::toggleAutostart(QObject *sender) {
    const QString key = devKey(serialOf(sender), QStringLiteral("autostart"));
    if (key.isEmpty())
        return;
    // The existence of the file is the setting; its content is not looked at.
    if (exists(key))
        remove(key);
    else
        write(QStringLiteral("1"), key);
}

// ---- Headsets on another computer -------------------------------------------------------------

bool FMDelegate::onOtherComputer(const QString &serial) const {
    const QString key = devKey(serial, QStringLiteral("othercomp"));
    // A device on this computer's own cable is never reported as being elsewhere.
    if (key.isEmpty() || _lastUSB.contains(serial))
        return false;
    const QFileInfo f(path(key));
    if (!f.exists())
        return false;
    // The sighting's age on the calendar clock: the file's time is a calendar time.
    const auto modified = FMWall::time_point(std::chrono::milliseconds(f.lastModified().toMSecsSinceEpoch()));
    // A sighting counts for 300 seconds; after that the file is ignored, though not deleted here.
    return _clock->wallNow() - modified < 300s;
}

QStringList FMDelegate::otherComputerRows() {
    QStringList out;
    const QStringList entries = QDir(path(QStringLiteral("dev"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &s : entries) {
        // Folders whose names are no valid serial are passed over, and so are devices that can
        // already be reached over Wi-Fi.
        if (!FMIsValidSerial(s) || !onOtherComputer(s) || _wifiAvail.contains(s))
            continue;
        // A session that still runs here is left out; one marked "lost" may be listed.
        if (_sessions.contains(s) && !exists(devKey(s, QStringLiteral("lost"))))
            continue;
        out << s;
    }
    FMSortByName(out, [this](const QString &s) { return wifiName(s); });
    return out;
}

void FMDelegate::mirrorHereToo(QObject *sender) {
    const QString serial = serialOf(sender);
    const QString key = devKey(serial, QStringLiteral("othercomp"));
    if (key.isEmpty())
        return;
    // The content of the file is the address under which the headset was seen.
    const QString address = read(key);
    if (address.isEmpty())
        return;
    appLog(FMFormat(QStringLiteral("%@…: mirror here too (headset on another computer)"), {head4(serial)}));
    if (_sessions.contains(serial)) {
        // The address and the click are recorded before the signal, so they are in place by the
        // time the old session ends.
        _takeover.insert(serial, address);
        _takeoverClick.insert(serial);
        signalSession(_sessions.value(serial), SIGTERM);
        return;
    }
    // Without a session the address is entered as available first, because startWifiSession gets
    // only the sender.
    QHash<QString, QString> avail = _wifiAvail;
    avail.insert(serial, address);
    _wifiAvail = avail;
    startWifiSession(sender);
}

// Finder order: locale-aware, numbers by value.
void FMSortByName(QStringList &serials, const std::function<QString(const QString &)> &name) {
    // The C locale has no collation rules: English ones order numbers by value there too.
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator c(locale);
    // Digits compare as numbers, so "Arc 2" comes before "Arc 10".
    c.setNumericMode(true);
    c.setCaseSensitivity(Qt::CaseInsensitive);
    // Each name is looked up once, not again for every comparison, and cannot change while the
    // sort runs.
    QHash<QString, QString> names;
    for (const QString &s : serials)
        names.insert(s, name(s));
    // Stable, so serials with equal names keep the order in which the caller passed them.
    std::stable_sort(serials.begin(), serials.end(), [&](const QString &a, const QString &b) {
        return c.compare(names.value(a), names.value(b)) < 0;
    });
}
