// What the companion app's files share: its package, reading adb's answers about it.
#pragma once

#include "FMDelegate.h"

#include <QByteArray>
#include <QString>

#include <optional>

extern const QString FMHelperPackage;  // "com.brisko.wifidebug"
// The bundle's package's version code.
inline constexpr int FMHelperBundleCode = 15;

// adb's output as UTF-8; "" when it is not valid UTF-8.
QString FMHelperText(const QByteArray &bytes);
// A security patch level as Android writes it (YYYY-MM-DD).
bool FMIsPatchDate(const QString &text);
// From `dumpsys package`: the first non-zero versionCode (0 when none) and the first non-empty
// versionName ("" when none).
int FMHelperVersionCode(const QString &dump);
QString FMHelperVersionName(const QString &dump);
// The mode in a status answer: the word after the first "mode=", when it is a mode.
std::optional<QString> FMHelperModeIn(const QString &out);
// The record's name (else the device's display name) and kind (else the device's kind).
QString FMHelperName(FMDelegate *d, const HeadsetInfo &info);
QString FMHelperKind(FMDelegate *d, const HeadsetInfo &info);
// Runs one control command in the calling thread and logs a broadcast that did not complete.
void FMHelperControlNow(FMDelegate *d, const QStringList &args, const QString &target, const QString &cmd);
