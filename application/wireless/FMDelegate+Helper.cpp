// The companion app on headsets: its control broadcasts and the mode it keeps, and the check
// that reads each headset's side once per adb target and brings it in line with the settings
// (mode, Wireless debugging, Bluetooth grant, automatic install and update, Vuzix link), with
// the keep-alive of on-demand Wi-Fi sessions.
#include "FMDelegate.h"
#include "FMHelper.h"
#include "FMLocalize.h"
#include "FMShellQuote.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QWidget>

using namespace std::chrono_literals;

const QString FMHelperPackage = QStringLiteral("com.brisko.wifidebug");

QString FMHelperText(const QByteArray &bytes) {
    QStringDecoder decode(QStringDecoder::Utf8);
    QString text = decode(bytes);
    return decode.hasError() ? QString() : text;
}

bool FMIsPatchDate(const QString &text) {
    static const QRegularExpression date(QStringLiteral("^\\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\\d|3[01])$"));
    return date.match(text).hasMatch();
}

QString FMHelperVersionName(const QString &dump) {
    for (const QString &line : dump.split(u'\n')) {
        const int at = line.indexOf(QStringLiteral("versionName="));
        if (at < 0)
            continue;
        const QString v = line.mid(at + 12).trimmed();
        if (!v.isEmpty())
            return v;
    }
    return QString();
}

int FMHelperVersionCode(const QString &dump) {
    for (const QString &line : dump.split(u'\n')) {
        const int at = line.indexOf(QStringLiteral("versionCode="));
        if (at < 0)
            continue;
        int i = at + 12, code = 0;
        bool digits = false;
        while (i < line.size() && line[i].isDigit() && code < 100000000) {
            code = code * 10 + line[i++].digitValue();
            digits = true;
        }
        if (digits && code != 0)
            return code;
    }
    return 0;
}

// ---- Control ------------------------------------------------------------------------------

bool FMDelegate::helperOnDemand() const { return exists(QStringLiteral("helper_ondemand")); }

int FMDelegate::helperCodeFor(const QString &serial) const {
    const int code = _helper.value(serial);
    return code != 0 ? code : read(devKey(serial, QStringLiteral("helper_code"))).toInt();
}

QStringList FMDelegate::helperArgs(const QString &target, const QString &cmd, const QString &mode) {
    // adb hands the words after "shell" to the device's shell: values are quoted by one helper.
    QStringList args{QStringLiteral("-s"), target, QStringLiteral("shell"), QStringLiteral("am"),
                     QStringLiteral("broadcast"), QStringLiteral("-f"), QStringLiteral("0x20"),
                     QStringLiteral("-n"), FMHelperPackage + QStringLiteral("/.ControlReceiver"),
                     QStringLiteral("-a"), FMHelperPackage + QStringLiteral(".CONTROL"),
                     QStringLiteral("--es"), QStringLiteral("cmd"), FMShellQuote(cmd)};
    if (!mode.isEmpty())
        args << QStringLiteral("--es") << QStringLiteral("mode") << FMShellQuote(mode);
    return args;
}

FMQueueRef FMDelegate::helperCtlQ() {
    std::lock_guard g(_lock);
    if (!_helperCtlQ)
        _helperCtlQ = FMSerialQueue("com.brisko.mirror.helperctl", FMQoS::Utility);
    return _helperCtlQ;
}

// Runs one control command in the calling thread; a broadcast that did not complete is logged.
void FMHelperControlNow(FMDelegate *d, const QStringList &args, const QString &target,
                             const QString &cmd) {
    const QString out = FMHelperText(d->runADBData(args, 10));
    if (out.contains(QStringLiteral("Broadcast completed")))
        return;
    QString first = out.trimmed().section(u'\n', 0, 0).left(120);
    if (first.isEmpty())
        first = QStringLiteral("no answer");
    // The answer to a link command holds the link's key: it is never written to the log.
    if (cmd.startsWith(QStringLiteral("vzx-")))
        first = QStringLiteral("answer withheld");
    d->appLog(FMFormat(QStringLiteral("helper %@ over %@ failed (headset: %@)"),
                       {cmd, target.contains(u':') ? QStringLiteral("Wi-Fi") : QStringLiteral("USB"), first}));
}

void FMDelegate::helperControl(const QString &target, const QString &cmd, const QString &mode) {
    if (target.isEmpty() || cmd.isEmpty())
        return;
    const QStringList args = helperArgs(target, cmd, mode);
    helperCtlQ()->async([this, args, target, cmd] { FMHelperControlNow(this, args, target, cmd); });
}

std::optional<QString> FMDelegate::helperModeNow(const QString &target) {
    if (target.isEmpty())
        return std::nullopt;
    return FMHelperModeIn(FMHelperText(runADBData(helperArgs(target, QStringLiteral("status")), 10)));
}

std::optional<QString> FMHelperModeIn(const QString &out) {
    const int at = out.indexOf(QStringLiteral("mode="));
    if (at < 0)
        return std::nullopt;
    int end = at + 5;
    while (end < out.size() && !out[end].isSpace())
        ++end;
    const QString mode = out.mid(at + 5, end - at - 5);
    if (mode == QStringLiteral("ondemand") || mode == QStringLiteral("always"))
        return mode;
    return std::nullopt;
}

void FMDelegate::helperSetMode(const QString &mode, const QString &target, bool wifiSession) {
    auto send = [&](const QString &cmd, const QString &m) { runADBData(helperArgs(target, cmd, m), 10); };
    if (wifiSession)
        send(QStringLiteral("wake"), QString());
    send(QStringLiteral("mode"), mode);
    if (wifiSession && mode == QStringLiteral("ondemand"))
        send(QStringLiteral("wake"), QString());
}

void FMDelegate::syncHelperMode() {
    const QString m = helperOnDemand() ? QStringLiteral("ondemand") : QStringLiteral("always");
    // "always" takes every headset out of on-demand waking, whatever its app's version.
    if (m == QStringLiteral("always")) {
        _wdTarget.clear();
        _wakeAt.clear();
    }
    for (const HeadsetInfo &info : headsetInfos()) {
        const QString serial = info.value(QStringLiteral("serial")).toString();
        const QString target = info.value(QStringLiteral("target")).toString();
        if (_helper.value(serial) < 9 || target.isEmpty())
            continue;
        const bool wifi = _sessions.contains(serial) && target.contains(u':');
        if (m == QStringLiteral("ondemand") && wifi) {
            _wdTarget[serial] = target;
            _wakeAt[serial] = _clock->now();
        }
        helperCtlQ()->async([this, m, target, wifi] { helperSetMode(m, target, wifi); });
    }
}

// ---- Gates ----------------------------------------------------------------------------------

int FMDelegate::sdkOf(const QString &serial) const {
    const int sdk = _sdk.value(serial);
    return sdk > 0 ? sdk : read(devKey(serial, QStringLiteral("sdk"))).toInt();
}

bool FMDelegate::helperSupported(const QString &serial) const {
    const int sdk = sdkOf(serial);
    return sdk < 1 || sdk >= 30;
}

// The patch level is compared only when it is a date: anything else counts as unknown.
static const QString kPatchFixed = QStringLiteral("2026-05-01");

bool FMDelegate::patchVulnerable(const QString &serial) const {
    const int sdk = sdkOf(serial);
    const QString patch = read(devKey(serial, QStringLiteral("security_patch")));
    return sdk >= 34 && sdk <= 36 && FMIsPatchDate(patch) && patch < kPatchFixed;
}

bool FMDelegate::patchSafeForAuto(const QString &serial) const {
    const int sdk = sdkOf(serial);
    if (sdk < 1)
        return false;
    if (sdk < 34 || sdk > 36)
        return true;
    const QString patch = read(devKey(serial, QStringLiteral("security_patch")));
    return FMIsPatchDate(patch) && patch >= kPatchFixed;
}

// ---- Check ----------------------------------------------------------------------------------

static QString infoText(const HeadsetInfo &info, const char *key) {
    return info.value(QString::fromLatin1(key)).toString();
}

QString FMHelperName(FMDelegate *d, const HeadsetInfo &info) {
    const QString name = infoText(info, "name");
    return name.isEmpty() ? d->headsetName(infoText(info, "serial")) : name;
}

QString FMHelperKind(FMDelegate *d, const HeadsetInfo &info) {
    const QString kind = infoText(info, "kind");
    return kind.isEmpty() ? d->kindOf(infoText(info, "serial")) : kind;
}

void FMDelegate::checkHelpers() {
    for (const HeadsetInfo &info : headsetInfos()) {
        const QString s = infoText(info, "serial"), t = infoText(info, "target");
        if (_helperTarget.contains(s) && _helperTarget.value(s) == t)
            continue;
        _helperTarget[s] = t;
        if (t == s && FMHelperKind(this, info) == QStringLiteral("vuzix")) {
            if (vzxLinked(s))
                vzxCableCheck(s);
            vzxAutoPairSoon(s);
        }
        QPointer<FMDelegate> self(this);
        FMGlobalQueue(FMQoS::Utility)->async([self, s, t, info] {
            if (!self)
                return;
            const FMHelperReading r = self->readHelper(s, t, info);
            QMetaObject::invokeMethod(self.data(), [self, s, t, info, r] {
                if (!self)
                    return;
                if (!r.answered)
                    self->_helperTarget.remove(s);  // the next round asks again
                else
                    self->applyHelperReading(s, t, info, r);
            }, Qt::QueuedConnection);
        });
    }
}

FMDelegate::FMHelperReading FMDelegate::readHelper(const QString &s, const QString &t, const HeadsetInfo &info) {
    FMHelperReading r;
    const QStringList on{QStringLiteral("-s"), t};
    const QString dump = FMHelperText(runADBData(on + QStringList{QStringLiteral("shell"), QStringLiteral("dumpsys"),
                                                                  QStringLiteral("package"), FMHelperPackage}, 15));
    if (dump.isEmpty())
        return r;
    r.answered = true;
    r.code = FMHelperVersionCode(dump);
    r.name = FMHelperVersionName(dump);
    const QString kind = FMHelperKind(this, info);
    if (r.code > 10 && kind == QStringLiteral("vuzix") && (t == s || !t.endsWith(QStringLiteral(":5555"))))
        vzxSync(info);

    const QString patch = runADB(on + QStringList{QStringLiteral("shell"), QStringLiteral("getprop"),
                                                  QStringLiteral("ro.build.version.security_patch")}).trimmed();
    if (FMIsPatchDate(patch))
        write(patch, devKey(s, QStringLiteral("security_patch")));

    if (kind != QStringLiteral("android")) {
        if (exists(devKey(s, QStringLiteral("ari_none"))))
            r.ari = -2;
        else if (exists(devKey(s, QStringLiteral("ari_told"))))
            r.ari = exists(QStringLiteral("ariauto")) && !exists(devKey(s, QStringLiteral("ari_auto"))) ? readAriState(t) : -2;
        else
            r.ari = readAriState(t);
        const QString launcher = runADB(on + QStringList{QStringLiteral("shell"),
            QStringLiteral("dumpsys package com.realwear.launcher | grep -m1 versionName")});
        const int at = launcher.indexOf(QStringLiteral("versionName="));
        if (at >= 0) {
            static const QRegularExpression major(QStringLiteral("^\\s*(\\d+)"));
            const auto m = major.match(launcher.mid(at + 12));
            if (m.hasMatch())
                write(m.captured(1).toInt() < 3 ? QStringLiteral("classic") : QStringLiteral("ari"),
                      devKey(s, QStringLiteral("launcher_layout")));
        }
    }
    if (kind == QStringLiteral("realwear")) {
        const QByteArray out = runADBData(on + QStringList{QStringLiteral("exec-out"), QStringLiteral("cat"),
            QStringLiteral("/storage/emulated/0/realwear/com.realwear.launcher/config/config.json")}, 15);
        const nlohmann::json config = nlohmann::json::parse(out.toStdString(), nullptr, false);
        r.configParsed = !out.trimmed().isEmpty() && !config.is_discarded();
        r.ours = r.configParsed && FMWallpaperIsOurs(config);
        const QString sha = read(devKey(s, QStringLiteral("wallpaper-set.sha")));
        if (r.ours && !sha.isEmpty() && sha != FMWallpaperFingerprint(config)) {
            remove(devKey(s, QStringLiteral("wallpaper")));
            remove(devKey(s, QStringLiteral("wallpaper-set.sha")));
        }
        if (r.configParsed) {
            // Only package names go into the file: it is read back into shell command lines.
            QStringList apps;
            if (config.is_object() && config.contains("apps") && config["apps"].is_array())
                for (const auto &app : config["apps"])
                    if (app.is_object() && app.contains("packagename") && app["packagename"].is_string()) {
                        const QString name = QString::fromStdString(app["packagename"].get<std::string>());
                        if (FMIsPackageName(name))
                            apps << name;
                    }
            write(apps.join(u','), devKey(s, QStringLiteral("launcher_apps")));
        }
        appLog(FMFormat(QStringLiteral("wallpaper on the headset: %@"),
                        {!r.configParsed ? QStringLiteral("no config")
                         : r.ours        ? QStringLiteral("set by Brisko Mirror")
                                         : QStringLiteral("not ours")}));
    }
    return r;
}

void FMDelegate::applyHelperReading(const QString &s, const QString &t, const HeadsetInfo &info,
                                    const FMHelperReading &r) {
    const QString kind = FMHelperKind(this, info);
    const QString name = FMHelperName(this, info);
    const bool cable = t == s;
    const bool setup = _setupWin && _setupWin->isVisible();
    if (r.ours)
        _wpOurs.insert(s);
    else
        _wpOurs.remove(s);
    if (r.configParsed && !r.ours)
        remove(devKey(s, QStringLiteral("wallpaper")));
    setAri(r.ari, info);
    presetConnectionCheck(info);

    _helper[s] = r.code;
    write(QString::number(r.code), devKey(s, QStringLiteral("helper_code")));
    if (r.code >= 9) {
        const QString m = helperOnDemand() ? QStringLiteral("ondemand") : QStringLiteral("always");
        const bool wifi = _sessions.contains(s) && t.contains(u':');
        if (m == QStringLiteral("ondemand") && wifi) {
            _wdTarget[s] = t;
            _wakeAt[s] = _clock->now();
        }
        const bool shared = sharedViewer(s);
        helperCtlQ()->async([this, m, t, wifi, shared] {
            const std::optional<QString> now = helperModeNow(t);
            if (!now)
                appLog(QStringLiteral("helper: mode unknown (no status answer), left as is"));
            else if (*now != m && !shared)
                helperSetMode(m, t, wifi);
            if (m == QStringLiteral("ondemand") && wifi)
                FMHelperControlNow(this, helperArgs(t, QStringLiteral("wake")), t, QStringLiteral("wake"));
        });
    }
    write(r.name, devKey(s, QStringLiteral("helper_name")));

    if (r.code == 0 && kind != QStringLiteral("android") && !setup && exists(QStringLiteral("wifistart")) &&
        helperSupported(s) && !exists(devKey(s, QStringLiteral("helper_told")))) {
        write(QStringLiteral("1"), devKey(s, QStringLiteral("helper_told")));
        noteAction(L("note.wifiStartNeedsHelper", {name}), QStringLiteral("helper:") + s);
    }
    if (cable && !setup && r.code == 0 && kind != QStringLiteral("android") && patchSafeForAuto(s) &&
        exists(QStringLiteral("helperauto")) && helperSupported(s) && !_helperBusy.contains(s) &&
        !exists(devKey(s, QStringLiteral("helper_auto")))) {
        write(QStringLiteral("1"), devKey(s, QStringLiteral("helper_auto")));
        installHelperOn({info});
    }
    if (r.code >= 1 && helperSupported(s) && (r.code < 9 || !helperOnDemand())) {
        FMGlobalQueue(FMQoS::Utility)->async([this, t] {
            const QStringList on{QStringLiteral("-s"), t, QStringLiteral("shell")};
            if (runADB(on + QStringList{QStringLiteral("settings get global adb_wifi_enabled")}).trimmed() ==
                QStringLiteral("0")) {
                runADB(on + QStringList{QStringLiteral("settings put global adb_wifi_enabled 1")});
                appLog(QStringLiteral("helper: Wireless debugging was off \u2013 switched on"));
            }
        });
    }
    if (cable) {
        if (r.code >= 12 && !_btGranted.contains(s) && !_helperBusy.contains(s)) {
            _btGranted.insert(s);
            FMGlobalQueue(FMQoS::Utility)->async([this, t] {
                runADB({QStringLiteral("-s"), t, QStringLiteral("shell"), QStringLiteral("pm"), QStringLiteral("grant"),
                        FMHelperPackage, QStringLiteral("android.permission.BLUETOOTH_CONNECT")});
            });
        }
        if (r.code >= 1 && r.code <= 14 && helperSupported(s) && !_helperBusy.contains(s)) {
            installHelper(s, t, [this, name](const QString &error, const QString &version, const QString &) {
                if (!error.isEmpty())
                    appLog(FMFormat(QStringLiteral("helper update on %@ failed: %@"), {name, error}));
                else
                    note(L("note.helperUpdated", {name, version}));
            });
        }
    }
    refreshHelperList();
}

void FMDelegate::helperKeepAlive() {
    if (!helperOnDemand() || _wdTarget.isEmpty())
        return;
    const auto now = _clock->now();
    for (auto it = _wdTarget.cbegin(); it != _wdTarget.cend(); ++it) {
        if (_helper.value(it.key()) <= 8)
            continue;
        if (_wakeAt.contains(it.key()) && now - _wakeAt.value(it.key()) < 300s)
            continue;
        _wakeAt[it.key()] = now;
        helperControl(it.value(), QStringLiteral("wake"));
    }
}
