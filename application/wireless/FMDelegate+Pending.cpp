// Operations of other parts that the wireless code and the companion app call, each with the
// least its contract asks until the part that owns it exists.
#include "FMDelegate.h"
#include "FMLocalize.h"

#include <QWidget>

// The localised reason of an install failure code ("script.why." keys), else the failure itself.
bool FMDelegate::sharedViewer(const QString &serial) const {
    return exists(devKey(serial, QStringLiteral("shared")));
}

// Whether the Ari launcher is installed and, when it is, its enabled state (0 to 4).
int FMDelegate::readAriState(const QString &target) {
    const QString out = runADB({QStringLiteral("-s"), target, QStringLiteral("shell"),
                                QStringLiteral("pm list packages com.ari_os.ari | grep -qx package:com.ari_os.ari && "
                                               "dumpsys package com.ari_os.ari | grep -m1 -o 'enabled=[0-4]' | "
                                               "cut -d= -f2 || echo none")})
                            .trimmed();
    int state = -2;
    if (out.split(u'\n').contains(QStringLiteral("none")))
        state = -1;
    else if (out.size() == 1 && out[0] >= u'0' && out[0] <= u'4')
        state = out[0].digitValue();
    appLog(FMFormat(QStringLiteral("ari: state read (%@)"),
                    {state >= 0 ? QString::number(state) : out.isEmpty() ? QStringLiteral("no answer") : out}));
    return state;
}

void FMDelegate::setAri(int state, const HeadsetInfo &info) {
    if (state == -2)
        return;
    const QString serial = info.value(QStringLiteral("serial")).toString();
    _ari[serial] = state;
    if (state == -1)
        write(QStringLiteral("1"), devKey(serial, QStringLiteral("ari_none")));
}

void FMDelegate::presetConnectionCheck(const HeadsetInfo &) {}
QWidget *FMDelegate::guidePicture(const QString &, const QString &, int) { return nullptr; }

bool FMDelegate::setupWindowVisible() { return _setupWin && _setupWin->isVisible(); }

void FMDelegate::rebuildSettings() {}
bool FMDelegate::settingsWindowVisible() { return false; }
