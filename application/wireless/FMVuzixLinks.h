// Vuzix links: the uid a linked headset advertises and the AES-128 key that proves this computer
// holds the link. The key is a secret: it lives in the user's keychain (the Secret Service through
// qtkeychain, never a clear-text fallback), one item per headset, and nowhere else on disk.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

struct FMVzxLink {
    QString uid;  // a UUID, lower case
    QString key;  // standard Base64 of 16 bytes
    bool operator==(const FMVzxLink &o) const { return uid == o.uid && key == o.key; }
};

// A link whose uid is a UUID and whose key is Base64 of exactly 16 bytes, the uid in lower case;
// nullopt otherwise. Every link from the keychain or the helper app passes through it before it
// goes into a device command.
std::optional<FMVzxLink> FMVzxValidLink(const QString &uid, const QString &key);
// The 16 key bytes of a valid link ("" otherwise).
QByteArray FMVzxKeyBytes(const FMVzxLink &link);
// The helper app's answer inside a control broadcast's output: `data="vzx=none"` gives an empty
// link (the helper holds none), `data="vzx=<uid> <key>"` a valid link; anything else nullopt.
std::optional<std::optional<FMVzxLink>> FMVzxParseHelperAnswer(const QString &output);

// The keychain: service "com.brisko.mirror.vuzix-link", the serial as account, the link as
// compact JSON. Blocking; any thread (the work runs on the main thread's event loop, which the
// Secret Service client needs). `error` gets the store's message on failure.
std::optional<FMVzxLink> FMVzxLinkGet(const QString &serial, QString *error = nullptr);
// Writes over the item in place: a failed write leaves the old link.
bool FMVzxLinkSet(const QString &serial, const FMVzxLink &link, QString *error = nullptr);
// True also when there was no item.
bool FMVzxLinkRemove(const QString &serial, QString *error = nullptr);

// The text the headset's link screen scans: "VUZIX:U:<uid>;N:Brisko%20Mirror;K:<key>;". It holds
// the key: it is shown as a QR code only, never logged or saved.
QString FMVzxQRPayload(const QString &uid, const QString &key);
// The payload as a QR code (correction level M, 10 pixels a module, a quiet zone of 4 modules).
QImage FMVzxQRImage(const QString &payload);
