// The Wi-Fi status report of the headset tool `HeadsetWifi`, one parser for every caller.
#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

struct FMHeadsetWifi {
    // The CUR line's network (the last line wins); none without a CUR line.
    std::optional<QString> cur;
    // SAVED lines whose id is 1 to 9 digits, in order: (id, network name).
    QList<QPair<QString, QString>> saved;
    // SEEN lines: network name -> strongest level (a missing level counts as -999).
    QHash<QString, int> seen;

    // On no network: no CUR line, or one naming "", "-" or "<unknown ssid>".
    bool onNoNetwork() const;
    // The first id saved for the network name; "" when it is not saved.
    QString savedId(const QString &name) const;
};

FMHeadsetWifi FMParseHeadsetWifi(const QString &report);
// A network name the headset reports as "none".
bool FMIsNoSSID(const QString &name);

#include <QMetaType>
Q_DECLARE_METATYPE(FMHeadsetWifi)
