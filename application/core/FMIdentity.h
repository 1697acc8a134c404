// What a device tells about itself, read from adb output: the device list, the identity probe's
// facts, the short name of a headset and the names of a generic Android device. Plain functions
// of their input, any thread.
#pragma once

#include <QHash>
#include <QString>
#include <QVariantMap>

#include <optional>

// The one shell command line of the identity probe: manufacturer, model, SDK level, boot state
// and screen size.
extern const QString FMIdentityProbeCommand;
// The one shell command line that reads the names of a generic Android device.
extern const QString FMAndroidNameCommand;

// serial -> state word ("device", "unauthorized", "offline", ...) of the lines of `adb devices`
// output whose serial is a plain folder name (no network or multicast-DNS device, no header or
// daemon line). A later line of the same serial wins.
QHash<QString, QString> FMParseAdbDevices(const QString &output);

// The fields of the identity probe's output: 'M', 'D', 'S', 'B' (text after "="), 'W' (the whole
// "Physical size:" line). A missing field is absent.
QHash<QChar, QString> FMParseIdentity(const QString &output);

// The short name of a headset from its lower-case manufacturer, model and physical-size line;
// null when the manufacturer is none of RealWear, Vuzix and Moziware.
QString FMHeadsetShortName(const QString &manufacturer, const QString &model,
                           const QString &physicalSize);

// The record {"name", "short"} of a generic Android device from the output of
// FMAndroidNameCommand; none when the output holds no model line.
std::optional<QVariantMap> FMAndroidNameFromOutput(const QString &output);

// `text` cut to at most `limit` UTF-16 code units at a character boundary (a whole composed
// character sequence is kept or dropped); unchanged when it fits.
QString FMCutName(const QString &text, int limit = 40);

// A device name made usable as a file name: control characters, "/", ":" and "\" become "-",
// spaces, dots and hyphens are trimmed from both ends; "Headset" when nothing is left.
QString FMSafeName(const QString &name);
