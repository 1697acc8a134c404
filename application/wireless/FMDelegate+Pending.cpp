// Operations of other Parts that the Bluetooth wakes call, with the least behaviour until their
// own code lands: the finder loop's early refresh, the Wi-Fi finder's announcements and the
// companion app's control broadcast.
#include "FMDelegate.h"

// No finder loop runs yet: there is no refresh to pull forward.
void FMDelegate::finderSoon() {}


// The companion app's control broadcast.
QStringList FMDelegate::helperArgs(const QString &target, const QString &cmd, const QString &mode) {
    if (target.isEmpty() || cmd.isEmpty())
        return {};
    QStringList args = {"-s", target, "shell", "am", "broadcast", "-f", "0x20",
                        "-n", "com.brisko.wifidebug/.ControlReceiver", "-a", "com.brisko.wifidebug.CONTROL",
                        "--es", "cmd", cmd};
    if (!mode.isEmpty())
        args << "--es" << "mode" << mode;
    return args;
}

// Without a Wi-Fi finder nothing announces itself.
bool FMDelegate::finderAnnounces(const QString &, const QHash<QString, QString> &) { return false; }

// The settings' feature switch: its flag file.
void FMDelegate::setFeature(const QString &flag, bool on) {
    if (on)
        write("", flag);
    else
        remove(flag);
}

// Installing the companion app comes with it; until then the request is only logged.
void FMDelegate::installHelperOn(const QList<HeadsetInfo> &infos) {
    for (const auto &info : infos)
        appLog("helper install asked for " + info.value("serial").toString());
}
