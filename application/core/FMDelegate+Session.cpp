// Sessions: one run of the session script per Android device. The start picks a slot and spawns
// the script; the exit watch reaps it and carries out what follows from how the session ended.
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "FMSession.h"
#include "platform/FMDispatch.h"
#include "platform/FMPaths.h"
#include "platform/FMProcFS.h"
#include "platform/FMProcess.h"

#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

using namespace std::chrono_literals;

// ---- Checks, environment and texts ------------------------------------------------------------

namespace {

// The five-character limit keeps toInt far from overflow, and the digit test refuses signs, spaces
// and digits of other scripts. "65535" passes, "0" and "65536" fail on the range, "+5555" fails on
// the digit test.
bool validPort(QStringView port) {
    if (port.isEmpty() || port.size() > 5)
        return false;
    for (QChar c : port)
        if (c < u'0' || c > u'9')
            return false;
    const int n = port.toInt();
    return n >= 1 && n <= 65535;
}

}  // namespace

// Accepts only a numeric address with a port. The split is at the last colon, so the colons inside
// a bracketed IPv6 host stay in the host. A missing colon (-1) and an empty host (0) are both
// refused.
bool FMIsWifiTarget(const QString &target) {
    const qsizetype colon = target.lastIndexOf(u':');
    if (colon <= 0 || !validPort(QStringView(target).mid(colon + 1)))
        return false;
    const QString host = target.left(colon);
    if (host.startsWith(u'[')) {
        // Four characters is the shortest possible form: two brackets around "::".
        if (!host.endsWith(u']') || host.size() < 4)
            return false;
        QString inner = host.mid(1, host.size() - 2);
        // A zone ("%wlan0") names an interface: letters, digits and a few marks only.
        const qsizetype pct = inner.indexOf(u'%');
        if (pct >= 0) {
            static const QRegularExpression zone(QStringLiteral("^[A-Za-z0-9_.-]{1,15}$"));
            if (!zone.match(inner.mid(pct + 1)).hasMatch())
                return false;
            // The zone is cut off once checked, because inet_pton does not parse one.
            inner = inner.left(pct);
        }
        in6_addr a6;
        // toLatin1 puts a substitute for characters it cannot hold, so what inet_pton saw may
        // differ from the target. The two encodings are equal only for plain ASCII text, which
        // rules that out.
        return inet_pton(AF_INET6, inner.toLatin1().constData(), &a6) == 1 &&
               inner.toLatin1() == inner.toUtf8();
    }
    // inet_pton takes only the dotted-quad form with four decimal parts.
    in_addr a4;
    return inet_pton(AF_INET, host.toLatin1().constData(), &a4) == 1 &&
           host.toLatin1() == host.toUtf8();
}

// An inherited BM_SCREENWH is dropped first, so the script sees at most one value, and none when
// the screen is unknown. A screen of 1919.5 by 1080 gives "BM_SCREENWH=1920 1080".
std::vector<std::string> FMSessionEnvironment(const std::vector<std::string> &env,
                                              const std::optional<QSizeF> &screen) {
    std::vector<std::string> out;
    for (const std::string &e : env)
        if (!e.starts_with("BM_SCREENWH="))
            out.push_back(e);
    if (screen && screen->width() > 0) {
        // std::lround rounds halves away from zero.
        out.push_back("BM_SCREENWH=" + std::to_string(std::lround(screen->width())) + " " +
                      std::to_string(std::lround(screen->height())));
    }
    return out;
}

// Without a GUI application object there are no screens to ask, so the cast comes before any
// QScreen call. The size leaves out panels and docks where the platform reports them.
std::optional<QSizeF> FMMainScreenVisibleSize() {
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return std::nullopt;
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        const auto all = QGuiApplication::screens();
        if (all.isEmpty())
            return std::nullopt;
        screen = all.first();
    }
    return QSizeF(screen->availableGeometry().size());
}

// Builds the table of "key, tab, text" lines for the script. Keys without the "script." prefix are
// skipped, and sorting makes the output independent of the order in which the keys arrive.
QString FMScriptStringsText(QStringList keys, const std::function<QString(const QString &)> &text,
                            const QString &moviesFolder) {
    std::sort(keys.begin(), keys.end());  // QString's operator< compares code units
    QString out;
    for (const QString &key : keys) {
        if (!key.startsWith(QStringLiteral("script.")))
            continue;
        QString value = text(key);
        // Here arg fills only the "%1" part, so n = 3 searches for "%3$@" and puts "{3}" in its
        // place. With the next step, "%1$@ at 50%%" ends up as "{1} at 50%".
        for (int n = 1; n <= 9; ++n)
            value.replace(QStringLiteral("%%1$@").arg(n), QStringLiteral("{%1}").arg(n));
        value.replace(QStringLiteral("%%"), QStringLiteral("%"));
        // Tab and line feed delimit the table itself, so neither may stay in a text: a tab becomes
        // a space, a line feed the two characters \n.
        value.replace(u'\t', u' ');
        value.replace(QStringLiteral("\n"), QStringLiteral("\\n"));
        out += key + u'\t' + value + u'\n';
    }
    out += QStringLiteral("script.moviesFolder\t") + moviesFolder + u'\n';
    return out;
}

// ---- Recognising our processes -----------------------------------------------------------------

bool FMIsSessionScript(pid_t pid) {
    const auto args = FMProcCmdline(pid);
    if (args.size() < 2)
        return false;
    namespace fs = std::filesystem;
    // Matches the first two arguments that startSession passes. Only file names are compared, so
    // the folders of bash and of the script do not matter.
    return fs::path(args[0]).filename() == "bash" && fs::path(args[1]).filename() == FMScriptName;
}

// Goes by the executable, not the command line; an empty path counts as no engine. stopTessview
// passes this as the condition for its signal.
bool FMIsEngine(pid_t pid) {
    const std::string exe = FMProcExe(pid);
    return !exe.empty() && std::filesystem::path(exe).filename() == "tessview";
}

// ---- The delegate ------------------------------------------------------------------------------

int FMDelegate::freeSlot() const {
    // Takes the lowest free number: with 0 and 2 in use the result is 1. Nothing is reserved here;
    // the slot is taken when startSession inserts it.
    int slot = 0;
    const auto used = _slots.values();
    while (used.contains(slot))
        ++slot;
    return slot;
}

// Does nothing for a pid without a watch. The queued empty block holds the last reference, so the
// watch is destroyed in a later turn of the main queue.
void FMDelegate::dropProcSource(pid_t pid) {
    if (auto it = _procSources.find(pid); it != _procSources.end()) {
        // The watch may be the caller: it is destroyed once its callback has returned.
        std::shared_ptr<FMExitWatch> done(std::move(it->second));
        _procSources.erase(it);
        done->cancel();
        FMMainQueue()->async([done] {});
    }
}

void FMDelegate::startSession(const QString &serial, const QString &wifi) {
    // The serial names the device folder and the target goes to adb: refuse what could be read
    // as a path outside the folder or as an option.
    if (!FMIsValidSerial(serial) || _sessions.contains(serial))
        return;
    // A null string means a cable session. An empty but non-null one counts as Wi-Fi and is then
    // refused as a target.
    const bool isWifi = !wifi.isNull();
    if (isWifi && !FMIsWifiTarget(wifi)) {
        appLog(FMFormat(QStringLiteral("[%@] Wi-Fi target refused: not an address with a port"),
                        {serial}));
        return;
    }

    const int slot = freeSlot();
    FMSpawnSpec spec;
    spec.argv = {"/bin/bash", _script.toStdString(), serial.toStdString(), std::to_string(slot)};
    if (isWifi) {
        // The name is the script's last argument; the serial stands in so that it is not empty.
        QString name = wifiName(serial);
        if (name.isEmpty())
            name = serial;
        spec.argv.insert(spec.argv.end(),
                         {"wifi", wifi.toStdString(), name.toStdString()});
    }
    spec.env = FMSessionEnvironment(FMEnvironWith({}), FMMainScreenVisibleSize());
    spec.out = FMStdio::Null;
    spec.err = FMStdio::Null;
    FMChild child;
    int error = 0;
    if (_script.isEmpty() || !FMSpawn(spec, child, &error)) {
        // Logged once per device: the poll round would otherwise try again every 2 s unseen.
        if (!_spawnFailed.contains(serial)) {
            _spawnFailed.insert(serial);
            appLog(FMFormat(QStringLiteral("[%@] session script could not be started (%@)"),
                            {serial, QString::fromLocal8Bit(std::strerror(error))}));
        }
        return;
    }
    // A later failure for this device is logged again.
    _spawnFailed.remove(serial);
    const pid_t pid = child.pid;
    _sessions.insert(serial, pid);
    _slots.insert(serial, slot);
    _vzxCooldown.remove(serial);
    _vzxMisses.remove(serial);
    _bleCooldown.remove(serial);
    _bleMisses.remove(serial);

    if (isWifi) {
        // Bracketed IPv6 targets are not recorded here, and without an _annTarget entry
        // sessionEnded does not call restartSilentWirelessDebugging.
        if (!wifi.startsWith(u'[')) {
            _annTarget.insert(serial, wifi);
            _annMiss.remove(serial);
            _annProbeAt.insert(serial, _clock->now());
        }
        if (helperOnDemand() && helperCodeFor(serial) > 8) {
            _wdTarget.insert(serial, wifi);
            _wakeAt.insert(serial, _clock->now());
            helperControl(wifi, QStringLiteral("wake"), QString());
        }
    }

    updateLabelsRestarting(true);
    updateTilesRestarting(true);
    if (!dayCounted())
        FMAfter(5s, FMMainQueue(), [self = QPointer<FMDelegate>(this)] {
            if (self)
                self->checkInIfNeeded(QStringLiteral("session start"));
        });

    // The watch runs on the main loop (also inside menus and alerts) and reaps only this pid.
    _procSources[pid] = FMWatchExit(pid, [this, serial, pid](FMExitStatus st) {
        // An end by signal or an unknown one becomes -1, which sessionEnded treats neither as a
        // closed window nor as a clean exit.
        const int status = st.known && st.exited ? st.code : -1;
        sessionEnded(serial, pid, status);
    });
}

void FMDelegate::sessionEnded(const QString &serial, pid_t pid, int status) {
    // A newer session of the same serial keeps its entries.
    if (_sessions.value(serial) == pid) {
        // This has to come before the steps below: the termination reply waits for _sessions to be
        // empty, and a takeover cannot start while the serial is still listed.
        _sessions.remove(serial);
        _slots.remove(serial);
    }
    _lastPid.remove(serial);
    _wasFront.remove(serial);
    _wdTarget.remove(serial);
    _wakeAt.remove(serial);
    // Both values are copied out because their entries are removed just below, while the silence
    // check still needs them.
    const std::optional<QString> annTarget =
        _annTarget.contains(serial) ? std::optional(_annTarget.value(serial)) : std::nullopt;
    const std::optional<FMSteady::time_point> annMiss =
        _annMiss.contains(serial) ? std::optional(_annMiss.value(serial)) : std::nullopt;
    _annTarget.remove(serial);
    _annMiss.remove(serial);
    _annProbeAt.remove(serial);

    const bool quitting = _quitting.load();
    const auto now = _clock->now();
    // Only a clean exit counts, and only after at least 60 s of silence. A miss noted 75.9 s ago
    // passes 75 on, since the cast truncates; one noted 59 s ago does nothing.
    if (status == 0 && !quitting && annTarget && annMiss && now - *annMiss >= 60s) {
        const int silentFor =
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - *annMiss).count());
        restartSilentWirelessDebugging(serial, *annTarget, silentFor, false);
    }

    updateLabelsRestarting(false);
    updateTilesRestarting(!quitting);

    if (exists(QStringLiteral("stats_after_session")) && !quitting && !_statsSessionDone) {
        // Set when the question is scheduled, not when it is asked, so a second session ending
        // within the 1.5 s does not schedule another.
        _statsSessionDone = true;
        FMAfter(1500ms, FMMainQueue(), [self = QPointer<FMDelegate>(this)] {
            if (self)
                self->askStatsConsent();
        });
    }

    if ((status == 0 || status == 1 || status == 5) && !quitting) {
        _dismissed.insert(serial);
        _closedAt.insert(serial, now);
        // Any one of three signs is enough. A device last seen on USB 4 s ago still counts as on
        // the cable, one seen 6 s ago does not.
        bool onCable = usbOnBus(serial) || _lastUSB.contains(serial) ||
                       (_usbSeenAt.contains(serial) && now - _usbSeenAt.value(serial) < 6s);
        // The marker overrules those signs and is removed once read, so it affects this close
        // only.
        const QString marker = devKey(serial, QStringLiteral("unplugged_at_close"));
        if (!marker.isEmpty() && exists(marker)) {
            remove(marker);
            onCable = false;
        }
        if (onCable) {
            _unplugged.remove(serial);
            appLog(FMFormat(QStringLiteral("[%@] window closed %@"),
                            {serial, QStringLiteral("with the cable in – waits for a re-plug or a click")}));
            watchUnplugAfterClose(serial);
        } else {
            _unplugged.insert(serial);
            appLog(FMFormat(QStringLiteral("[%@] window closed %@"),
                            {serial, QStringLiteral("while not on the cable – the next plug-in reopens it")}));
        }
    }

    // On the exit path this runs inside the watch's own callback, and serial refers to the copy
    // captured there. It is used again below, which is why dropProcSource must not destroy the
    // watch at once.
    dropProcSource(pid);

    if (_termPending && _sessions.isEmpty())
        replyTerminate();

    if (_takeover.contains(serial)) {
        // Address and click mark are both taken out before the checks, so a takeover that is not
        // carried out now is not tried again at the next exit.
        const QString address = _takeover.take(serial);
        const bool asked = _takeoverClick.remove(serial);
        if (!quitting && !_lastUSB.contains(serial)) {
            if (!asked) {
                const QString autoKey = devKey(serial, QStringLiteral("auto"));
                if (!autoKey.isEmpty())
                    write(QStringLiteral(""), autoKey);
            }
            // startWifiSession looks its target up in _wifiAvail, so the address must be there
            // before the call. The menu item only carries the serial and can live on the stack, as
            // it is read during the call.
            QHash<QString, QString> avail = _wifiAvail;
            avail.insert(serial, address);
            _wifiAvail = avail;
            FMMenuItem item;
            item.representedObject = serial;
            startWifiSession(&item);
        }
    }
}

void FMDelegate::exportScriptStrings() {
    const QString table = QString::fromStdString(FMPaths::resourcesDir()) +
                          QStringLiteral("/en.lproj/Localizable.strings");
    // The English table supplies only the keys; the texts come from L. If it cannot be opened, the
    // list stays empty and the export holds just the movies folder line.
    QStringList keys;
    QFile f(table);
    if (f.open(QIODevice::ReadOnly))
        keys = FMParseStrings(f.readAll()).keys();
    const QString text = FMScriptStringsText(
        keys, [](const QString &key) { return L(key); }, saveDirName(defaultRecordingsDir()));
    // write() is atomic: a failed write leaves the previous table.
    write(text, QStringLiteral("strings.tsv"));
}
