// Linking a cabled Vuzix headset from its submenu (a new link shown as a QR code that the headset
// scans, or the link its helper app already holds) and removing the link again.
#include "FMDelegate.h"

#include "FMAlert.h"
#include "FMLocalize.h"
#include "FMMenu.h"
#include "platform/FMDispatch.h"
#include "wireless/FMVuzixBLE.h"
#include "wireless/FMVuzixCodec.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QUrl>
#include <QUuid>

#include <qrencode.h>

namespace {

const QStringList kLinkScreen = {"shell", "am", "start", "-n", "com.vuzix.hud.connectivity/.MainActivity"};

HeadsetInfo infoOf(QObject *sender) {
    auto *item = qobject_cast<FMMenuItem *>(sender);
    return item ? item->representedObject.toMap() : HeadsetInfo();
}

}  // namespace

QString FMVzxQRPayload(const QString &uid, const QString &key) {
    // Everything but letters and digits is escaped in the name.
    const QByteArray name = QUrl::toPercentEncoding("Brisko Mirror", QByteArray(), "-._~");
    return QString("VUZIX:U:%1;N:%2;K:%3;").arg(uid, QString::fromLatin1(name), key);
}

QImage FMVzxQRImage(const QString &payload) {
    const QByteArray data = payload.toUtf8();
    QRcode *code = QRcode_encodeData(int(data.size()), reinterpret_cast<const unsigned char *>(data.constData()), 0,
                                     QR_ECLEVEL_M);
    if (!code)
        return {};
    // Scaled by 10, with the quiet zone of four modules that readers need around the code.
    const int scale = 10, margin = 4, size = (code->width + 2 * margin) * scale;
    QImage img(size, size, QImage::Format_Grayscale8);
    img.fill(Qt::white);
    QPainter p(&img);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                p.fillRect((x + margin) * scale, (y + margin) * scale, scale, scale, Qt::black);
    p.end();
    // The code holds the key: its buffer is wiped before it is freed.
    std::fill_n(code->data, code->width * code->width, 0);
    QRcode_free(code);
    return img;
}

void FMDelegate::addVuzixItems(const HeadsetInfo &info, FMMenu *menu) {
    const QString serial = info.value("serial").toString();
    const bool cable = info.value("target").toString() == serial;
    if (vzxLinked(serial)) {
        FMMenuItem *linked = add(L("vzx.menuLinked"), nullptr, menu);
        subtitle(linked, !bleAllowed() ? L("vzx.statusAppOff")
                         : read(devKey(serial, "vzx_bt")) == "0" ? L("vzx.statusBtOff")
                                                                 : L("vzx.statusReady"));
        add(L("vzx.menuRemove"), &FMDelegate::removeVuzixBle, menu)->representedObject = info;
        return;
    }
    const bool can = cable && !_vzxSetup.contains(serial);
    FMMenuItem *setup = add(L("vzx.menuSetup"), can ? &FMDelegate::setupVuzixBle : nullptr, menu);
    subtitle(setup, cable ? L("vzx.menuSetupSub") : L("vzx.menuSetupCable"));
    setup->representedObject = info;
}

void FMDelegate::setupVuzixBle(QObject *sender) {
    const HeadsetInfo info = infoOf(sender);
    const QString serial = info.value("serial").toString();
    const QString target = info.value("target").toString();
    const QString name = info.value("name").toString();
    if (serial.isEmpty())
        return;
    front(nullptr);
    const int code = helperCodeFor(serial);
    if (code <= 9) {
        FMAlert alert;
        alert.setMessageText(L("vzx.needHelperTitle"));
        alert.setInformativeText(L("vzx.needHelperInfo", {name}));
        alert.addButton(L("vzx.needHelperButton"));
        alert.addButton(L("button.cancel"));
        if (runAlert(alert) == FMAlertFirstButtonReturn)
            installHelperOn({info});
        return;
    }
    if (code > 10) {
        // The helper's link is asked off the main thread; set-up goes on when it answers.
        QPointer<FMDelegate> self(this);
        FMGlobalQueue(FMQoS::UserInitiated)->async([self, info, target] {
            if (!self)
                return;
            const auto answer = self->vzxHelper(target, "vzx-get", std::nullopt);
            FMMainQueue()->async([self, info, answer] {
                if (self)
                    self->vzxSetupWith(info, answer && *answer ? **answer : std::optional<FMVzxLink>());
            });
        });
        return;
    }
    vzxSetupWith(info, std::nullopt);
}

void FMDelegate::vzxSetupWith(const HeadsetInfo &info, const std::optional<FMVzxLink> &shared) {
    const QString serial = info.value("serial").toString();
    const QString target = info.value("target").toString();
    const QString name = info.value("name").toString();
    const int code = helperCodeFor(serial);
    auto featuresOn = [this] {
        if (!exists("wifistart"))
            setFeature("wifistart", true);
        else if (!exists("ble"))
            setFeature("ble", true);
    };
    auto done = [this, name] {
        FMAlert ok;
        ok.setMessageText(L("vzx.doneTitle"));
        ok.setInformativeText(L("vzx.doneInfo", {name}));
        ok.addButton(L("button.ok"));
        runAlert(ok);
    };
    if (shared) {
        FMVzxLinkSet(serial, *shared);
        _vzxLinks.insert(serial, *shared);
        write("1", devKey(serial, "vzx_linked"));
        write("1", devKey(serial, "vzx_shared"));
        featuresOn();
        _vzxCooldown.remove(serial);
        _vzxMisses.remove(serial);
        vzxCableCheck(info);
        appLog("vuzix bluetooth: set up with the shared link (no QR)");
        done();
        return;
    }
    {
        FMAlert confirm;
        confirm.setMessageText(L("vzx.setupTitle", {name}));
        confirm.setInformativeText(L("vzx.setupInfo"));
        confirm.addButton(L("vzx.setupButton"));
        confirm.addButton(L("button.cancel"));
        if (runAlert(confirm) != FMAlertFirstButtonReturn)
            return;
    }
    featuresOn();
    _vzxSetup.insert(serial);
    const QString uid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    QByteArray key = FMVzxRandom(16);
    const FMVzxLink link{uid, QString::fromLatin1(key.toBase64())};

    QPointer<FMDelegate> self(this);
    FMGlobalQueue(FMQoS::UserInitiated)->async([self, target] {
        if (!self)
            return;
        self->runADB({"-s", target, "shell", "cmd bluetooth_manager enable"});
        self->runADBData(QStringList{"-s", target} + kLinkScreen, 10);
        self->appLog("vuzix bluetooth: link started (Bluetooth on, link screen opened on the headset)");
    });

    // The QR alert. Its image is the only place the payload goes: never logged or saved.
    FMAlert alert;
    alert.setObjectName("vzx.scan");
    alert.setMessageText(L("vzx.scanTitle"));
    alert.setInformativeText(L("vzx.scanInfo"));
    alert.addButton(L("button.cancel"));
    auto *view = new QWidget;
    view->setFixedSize(300, 262);
    auto *image = new QLabel(view);
    image->setObjectName("vzx.qr");
    image->setGeometry(0, 30, 232, 232);
    image->setAccessibleName(L("vzx.scanTitle"));
    image->setStyleSheet("background: white; border-radius: 8px;");
    image->setPixmap(QPixmap::fromImage(FMVzxQRImage(FMVzxQRPayload(link.uid, link.key)))
                         .scaled(220, 220, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    image->setAlignment(Qt::AlignCenter);
    auto *spinner = new QProgressBar(view);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setGeometry(0, 2, 16, 16);
    auto *waiting = new QLabel(L("vzx.waiting"), view);
    waiting->setTextFormat(Qt::PlainText);
    waiting->setGeometry(22, 0, 278, 18);
    alert.setAccessoryView(view);

    auto outcome = std::make_shared<std::optional<QString>>();
    QPointer<FMAlert> shown(&alert);
    vzxCentral()->run(uid, key, false, 180, [outcome, shown](std::optional<QVariantMap> result, QString err) {
        *outcome = result ? QString("ok") : (err.isEmpty() ? QString("timeout") : err);
        if (shown && QApplication::activeModalWidget() == shown)
            shown->done(1);
    });
    FMVzxWipe(key);
    const int response = runAlert(alert);

    _vzxSetup.remove(serial);
    if (!*outcome) {
        vzxCentral()->cancel();
        if (response != FMModalResponseAbort)
            appLog("vuzix bluetooth: link cancelled");
        return;
    }
    if (**outcome == "ok" && FMVzxLinkSet(serial, link)) {
        if (code > 10) {
            FMGlobalQueue(FMQoS::UserInitiated)->async([self, serial, target, link] {
                if (!self)
                    return;
                const auto answer = self->vzxHelper(target, "vzx-set", link);
                if (answer && *answer) {
                    self->appLog("vuzix bluetooth: link stored in Brisko Helper");
                    FMMainQueue()->async([self, serial] {
                        if (self)
                            self->write("1", devKey(serial, "vzx_shared"));
                    });
                } else {
                    self->appLog("vuzix bluetooth: link could not be stored in Brisko Helper – moved on the next connection");
                }
            });
        }
        _vzxLinks.insert(serial, link);
        write("1", devKey(serial, "vzx_linked"));
        write("1", devKey(serial, "vzx_bt"));
        _vzxCooldown.remove(serial);
        _vzxMisses.remove(serial);
        appLog("vuzix bluetooth: linked");
        done();
        return;
    }
    appLog(QString("vuzix bluetooth: link failed (%1)").arg(**outcome));
    FMAlert failed;
    failed.setMessageText(L("vzx.failedTitle"));
    failed.setInformativeText(**outcome == "off" ? L("vzx.failedMacBt") : L("vzx.failedNotFound"));
    failed.addButton(L("button.ok"));
    runAlert(failed);
}

void FMDelegate::removeVuzixBle(QObject *sender) {
    const HeadsetInfo info = infoOf(sender);
    const QString serial = info.value("serial").toString();
    const QString target = info.value("target").toString();
    if (serial.isEmpty())
        return;
    const bool cable = target == serial;
    {
        FMAlert alert;
        alert.setMessageText(L("vzx.removeTitle", {info.value("name").toString()}));
        alert.setInformativeText(cable ? L("vzx.removeInfoCable") : L("vzx.removeInfo"));
        alert.setAlertStyle(FMAlert::Style::Critical);
        alert.addButton(L("vzx.removeButton"));
        alert.addButton(L("button.cancel"));
        if (runAlert(alert) != FMAlertFirstButtonReturn)
            return;
    }
    FMVzxLinkRemove(serial);
    _vzxLinks.remove(serial);
    for (const char *k : {"vzx_linked", "vzx_bt", "vzx_shared"})
        remove(devKey(serial, k));
    QPointer<FMDelegate> self(this);
    if (helperCodeFor(serial) > 10)
        FMGlobalQueue(FMQoS::UserInitiated)->async([self, target] {
            if (!self)
                return;
            const auto answer = self->vzxHelper(target, "vzx-clear", std::nullopt);
            self->appLog(answer && !*answer ? "vuzix bluetooth: shared link cleared in Brisko Helper"
                                            : "vuzix bluetooth: Brisko Helper didn't answer – shared link not cleared");
        });
    appLog("vuzix bluetooth: link removed");
    if (cable)
        FMGlobalQueue(FMQoS::UserInitiated)->async([self, target] {
            if (self)
                self->runADBData(QStringList{"-s", target} + kLinkScreen, 10);
        });
}
