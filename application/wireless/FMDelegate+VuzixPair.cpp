// Pairing a cabled Vuzix headset's wireless debugging with this computer's adb key: the trust
// check, the walk through the headset's Settings screens (read with uiautomator dumps) to the
// pairing dialog, `adb pair` with its code, and the one-day back-off after a failure.
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "platform/FMDispatch.h"
#include "wireless/FMBLEFinder.h"
#include "wireless/FMVuzixPairing.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStringDecoder>

#include <thread>

using namespace std::chrono_literals;

namespace {

const QString kDumpFile = "/data/local/tmp/bm-pair.xml";
const QString kState = "dumpsys adb | grep -c debugging_manager; settings get global adb_wifi_enabled; "
                       "dumpsys power | grep -m1 mWakefulness=";
const QString kWifi = "ip -f inet addr show wlan0 2>/dev/null | grep -m1 -o 'inet [0-9.]*'";
const QString kOpen =
    "am start -f 0x10008000 -a android.service.quicksettings.action.QS_TILE_PREFERENCES -n "
    "'com.android.settings/.Settings$DevelopmentSettingsDashboardActivity' --ecn android.intent.extra.COMPONENT_NAME "
    "'com.android.settings/.development.qstile.DevelopmentTiles$WirelessDebugging'";
const QString kWindow = "dumpsys window | grep -m1 mCurrentFocus";
const QString kApp = "dumpsys window | grep -m1 mFocusedApp=";
const QString kSettings = "com.android.settings";
constexpr auto kBackOff = 86400s;

QString dumpCommand(bool windows) {
    return QString("uiautomator dump %1%2 >/dev/null 2>&1; cat %2 2>/dev/null; rm -f %2")
        .arg(windows ? "--windows " : "", kDumpFile);
}

QString utf8OrEmpty(const QByteArray &bytes) {
    QStringDecoder decode(QStringDecoder::Utf8);
    const QString text = decode(bytes);
    return decode.hasError() ? QString() : text;
}

void pause(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// The centre of a rectangle, each coordinate truncated.
QString tapAt(const QRect &r) {
    return QString("input tap %1 %2").arg(int(r.x() + r.width() / 2.0)).arg(int(r.y() + r.height() / 2.0));
}

}  // namespace

void FMDelegate::vzxAutoPairSoon(const QString &serial) {
    const QString failKey = devKey(serial, "vzx_pair_fail");
    if (failKey.isEmpty() || _vzxPairing.contains(serial))
        return;
    const QFileInfo fail(path(failKey));
    if (fail.exists()) {
        // The file's time is a calendar time.
        const auto written = FMWall::time_point(std::chrono::milliseconds(fail.lastModified().toMSecsSinceEpoch()));
        if (_clock->wallNow() - written < kBackOff)
            return;
    }
    _vzxPairing.insert(serial);
    QPointer<FMDelegate> self(this);
    timers().after(6s, FMGlobalQueue(FMQoS::Utility), [self, serial, failKey] {
        if (!self)
            return;
        const QString result = self->vzxAutoPair(serial);
        FMMainQueue()->async([self, serial, failKey, result] {
            if (!self)
                return;
            self->_vzxPairing.remove(serial);
            if (result.startsWith("failed") || result.startsWith("backoff"))
                self->write(result, failKey);
            else
                self->remove(failKey);
        });
    });
}

QString FMDelegate::vzxAutoPair(const QString &serial) {
    const auto t0 = FMRealClock().now();
    auto sh = [&](const QString &command, double seconds) {
        return utf8OrEmpty(runADBData({"-s", serial, "shell", command}, seconds));
    };
    auto log = [&](const QString &text) { appLog("vuzix pairing: " + text); };

    const QString key = FMMacAdbKey(QDir::homePath());
    if (key.isEmpty()) {
        log("no adb key on this Mac – skipped");
        return "skipped no key";
    }
    QStringList state = sh(kState, 10).split('\n');
    if (!state.isEmpty() && state.last().trimmed().isEmpty())
        state.removeLast();  // the output's final line break
    if (state.size() < 3 || state[0].trimmed().toInt() < 1) {
        log("can't read the headset's adb trust – skipped");
        return "skipped unreadable";
    }
    auto trusted = [&] { return FMAdbTrusts(sh("dumpsys adb", 10), key); };
    if (trusted())
        return "trusted";
    if (state[1].trimmed() != "1") {
        log("Wireless debugging is off on the headset – skipped (Brisko Helper turns it on)");
        return "skipped wireless debugging off";
    }
    const QString wifi = sh(kWifi, 5).remove("inet ").trimmed();
    if (wifi.isEmpty() || !FMMacSubnetContains(wifi)) {
        const QString answer = wifi.isEmpty() ? "skipped headset has no Wi-Fi address" : "backoff headset on another network";
        log(answer);
        return answer;
    }

    const bool awake = state[2].contains("Awake");
    if (!awake)
        sh("input keyevent KEYCODE_WAKEUP", 5);
    const bool settingsBefore = sh(kApp, 5).contains(kSettings);
    auto settingsInFront = [&] {
        for (int i = 0; i < 15; ++i) {
            if (sh(kWindow, 5).contains(kSettings))
                return true;
            pause(200ms);
        }
        return false;
    };
    auto goBack = [&] {
        for (int i = 0; i < 6 && sh(kApp, 5).contains(kSettings); ++i) {
            sh("input keyevent KEYCODE_BACK", 5);
            pause(400ms);
        }
    };

    QString result, step;
    sh(kOpen, 10);
    bool opened = settingsInFront();
    if (!opened) {
        log("Settings not in front after 3 s – opening it once more");
        sh("input keyevent KEYCODE_WAKEUP", 5);
        sh(kOpen, 10);
        opened = settingsInFront();
    }
    if (!opened) {
        result = "failed Settings didn't open (locked?)";
        step = "open";
    } else {
        if (!awake)
            pause(1500ms);
        // The pairing row, scrolling down between looks; a Vuzix app's crash dialog in front is
        // closed once.
        int width = 640, height = 360;
        bool crashHandled = false;
        QRect row;
        for (int look = 0; look < 6 && row.isNull(); ++look) {
            if (look == 3) {
                sh("input keyevent KEYCODE_WAKEUP", 5);
                pause(1s);
                log("pairing row not found yet – 3 more looks after a wake");
            } else if (look > 0) {
                sh(QString("input swipe %1 %2 %3 %4 250")
                       .arg(int(width * 0.5))
                       .arg(int(height * 0.8))
                       .arg(int(width * 0.5))
                       .arg(int(height * 0.45)),
                   5);
            }
            FMUiScreen screen = FMUiReadScreen(sh(dumpCommand(false), 15).toUtf8());
            if (!screen.crashClose.isNull() && screen.crashClose.height() >= 10 && !crashHandled) {
                const QString app = FMUiCrashedVuzixApp(sh(kWindow, 5));
                if (!FMUiCrashedVuzixApp(sh(kWindow, 5)).isEmpty()) {
                    log(FMFormat("%@ crashed (\"keeps stopping\") – closed its dialog", {app}));
                    sh(tapAt(screen.crashClose), 5);
                    pause(800ms);
                } else {
                    log(FMFormat("%@ crash dialog closed by itself – not tapped", {app}));
                }
                screen = FMUiReadScreen(sh(dumpCommand(false), 15).toUtf8());
                crashHandled = true;
            }
            if (!screen.root.isNull()) {
                width = screen.root.x() + screen.root.width();
                height = screen.root.y() + screen.root.height();
            }
            row = screen.pairingRow;
        }
        FMUiPairDialog dialog;
        if (row.isNull()) {
            result = "failed pairing row not found";
            step = "find row";
        } else {
            sh(tapAt(row), 5);
            for (int read = 0; read < 4 && (dialog.code.isEmpty() || dialog.address.isEmpty()); ++read) {
                if (read > 0)
                    pause(400ms);
                QString dump = sh(dumpCommand(true), 15);
                if (!dump.contains('<'))
                    dump = sh(dumpCommand(false), 15);
                dialog = FMUiReadPairDialog(dump.toUtf8());
            }
            if (dialog.code.isEmpty() || dialog.address.isEmpty()) {
                result = "failed code not shown";
                step = "read code";
            } else {
                step = "pair";
                if (!FMMacSubnetContains(dialog.address.section(':', 0, 0))) {
                    result = "backoff headset on another network (pairing address)";
                } else if (utf8OrEmpty(runADBData({"pair", dialog.address, dialog.code}, 15))
                               .contains("Successfully paired")) {
                    pause(500ms);
                    result = trusted() ? "paired" : "failed paired but key not in adb_keys";
                } else {
                    result = "failed adb pair refused";
                }
            }
        }
    }

    // Leave the headset as it was: out of Settings, and asleep when it slept.
    if (sh("echo ok", 5).startsWith("ok")) {
        if (opened) {
            goBack();
        } else if (!settingsBefore) {
            pause(1500ms);
            goBack();
        }
        if (!awake)
            sh("input keyevent KEYCODE_SLEEP", 5);
    }
    const double seconds = std::chrono::duration<double>(FMRealClock().now() - t0).count();
    log(FMFormat("%@%@ (%.1f s)", {result, result.startsWith("failed") ? " at step " + step : QString(), seconds}));
    return result;
}
