// A fake RealWear headset running the Ari launcher, as a peer of the fake Bluetooth LE world:
// it advertises its packed name, checks the token, answers its serial, notifies its address and
// takes the launch write.
#pragma once

#include "platform/FMFakeBLE.h"
#include "wireless/FMBLEFinder.h"

#include <QJsonDocument>
#include <QJsonObject>

// Packs a name of the name alphabet 6 bits a character (the inverse of FMBLEDecodeName).
inline QByteArray FMPackBLEName(const QString &name) {
    QByteArray out((name.size() * 6 + 7) / 8, '\0');
    for (int k = 0; k < name.size(); ++k) {
        const int v = int(FMBLENameAlphabet.indexOf(name[k]));
        for (int b = 0; b < 6; ++b)
            if (v & (1 << (5 - b))) {
                const int i = k * 6 + b;
                out[i / 8] = char(quint8(out[i / 8]) | (1 << (7 - i % 8)));
            }
    }
    return out;
}

struct FMFakeAri {
    QString id;
    QString name;
    QString serial;
    QString ip;
    QString token = "qavrex";
    bool secondUuid = false;     // advertise (and serve) the second Ari service UUID
    bool launchChar = true;      // the launch characteristic exists
    bool authChar = true;
    bool notifyIp = true;        // sends its address once subscribed
    bool launchFails = false;
    bool connectable = true;
    bool serialInInfo = true;

    FMFakeBLEPeer peer(const std::shared_ptr<FMFakeBLEWorld> &world) const {
        FMFakeBLEPeer p;
        p.identifier = id;
        const QString svc = secondUuid ? FMAriService2 : FMAriService1;
        p.adv.serviceUuids << svc;
        p.adv.serviceData.insert(svc, FMPackBLEName(name));
        QStringList chars;
        if (authChar)
            chars << FMAriAuthChar;
        chars << FMAriDeviceInfoChar << FMAriNetworkChar;
        if (launchChar)
            chars << FMAriLaunchChar;
        p.gatt << qMakePair(svc, chars);
        p.connectable = connectable;
        const FMFakeAri me = *this;
        p.onWrite = [me](const QString &uuid, const QByteArray &value, FMBLEWrite) -> FMBLEError {
            if (uuid == FMAriAuthChar && value != me.token.toUtf8())
                return FMBLEError::att(0x80, "token refused");
            if (uuid == FMAriLaunchChar && me.launchFails)
                return FMBLEError::att(0x81, "launch failed");
            return {};
        };
        p.onRead = [me](const QString &uuid) -> std::pair<QByteArray, FMBLEError> {
            if (uuid != FMAriDeviceInfoChar)
                return {{}, FMBLEError::att(0x02, "not readable")};
            QJsonObject o{{"model", "HMT-1"}};
            if (me.serialInInfo)
                o["serialNumber"] = me.serial;
            return {QJsonDocument(o).toJson(QJsonDocument::Compact), {}};
        };
        std::weak_ptr<FMFakeBLEWorld> w = world;
        p.onNotify = [me, w](const QString &uuid) -> FMBLEError {
            if (uuid == FMAriNetworkChar && me.notifyIp)
                if (auto world = w.lock())
                    world->notify(me.id, uuid,
                                  QJsonDocument(QJsonObject{{"networkIp", me.ip}}).toJson(QJsonDocument::Compact));
            return {};
        };
        return p;
    }
};
