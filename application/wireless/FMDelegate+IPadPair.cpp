// Preparing a headset for the maker's iPad app: the app is offered with a QR code of its link,
// the headset's developer options are made visible and opened, and the remaining steps shown.
#include "FMDelegate.h"

#include "FMAlert.h"
#include "FMLocalize.h"
#include "FMMenu.h"
#include "platform/FMBundle.h"
#include "platform/FMQRCode.h"

#include <QApplication>
#include <QLabel>
#include <QPixmap>

namespace {
bool isHttps(const QString &link) { return link.startsWith("https://"); }
}  // namespace

nlohmann::json FMDelegate::guideSpec(const QString &, const QString &) { return nlohmann::json::object(); }

std::optional<QString> FMDelegate::iosAppURL() {
    QString link = read("ios_app_url");
    if (!isHttps(link))
        link = FMBundleValue("BMiOSAppURL");
    if (!isHttps(link))
        return std::nullopt;
    return link;
}

bool FMDelegate::offerIOSApp() {
    if (exists("iosapp_have"))
        return true;
    const std::optional<QString> link = iosAppURL();
    FMAlert alert;
    if (link) {
        auto *view = new QWidget;
        view->setFixedSize(300, 214);
        auto *image = new QLabel(view);
        image->setObjectName("qr");
        image->setGeometry(0, 0, 184, 184);
        image->setAlignment(Qt::AlignCenter);
        image->setStyleSheet("background: white; border-radius: 8px;");
        const QImage qr = FMQRCodeImage(link->toUtf8(), 'M', 8);
        image->setPixmap(QPixmap::fromImage(qr).scaled(168, 168, Qt::KeepAspectRatio, Qt::FastTransformation));
        // The link itself, clickable and selectable; its text is escaped, never markup.
        auto *label = new QLabel(view);
        label->setObjectName("link");
        label->setGeometry(0, 196, 300, 18);
        label->setAlignment(Qt::AlignCenter);
        label->setTextFormat(Qt::RichText);
        label->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(link->toHtmlEscaped()));
        label->setOpenExternalLinks(true);
        label->setTextInteractionFlags(Qt::TextBrowserInteraction);
        QFont f = label->font();
        f.setPointSizeF(f.pointSizeF() * 0.85);
        label->setFont(f);
        alert.setMessageText(L("pair.getAppTitle"));
        alert.setInformativeText(L("pair.getAppInfo"));
        alert.setAccessoryView(view);
        alert.addButton(L("pair.haveIt"));
        alert.addButton(L("button.cancel"));
        // Centre the code in the width the alert gives the accessory.
        const int width = view->parentWidget() ? view->parentWidget()->width() : 0;
        if (width > 200) {
            view->setFixedWidth(width);
            label->setGeometry(0, 196, width, 18);
            image->move(qRound((width - 184) / 2.0), 0);
        }
        if (runAlert(alert) != FMAlertFirstButtonReturn)
            return false;
        write("1", "iosapp_have");
        return true;
    }
    alert.setMessageText(L("pair.soonTitle"));
    alert.setInformativeText(L("pair.soonInfo"));
    alert.addButton(L("button.ok"));
    alert.addButton(L("pair.haveTestVersion"));
    if (runAlert(alert) != FMAlertSecondButtonReturn)
        return false;
    write("1", "iosapp_have");
    return true;
}

void FMDelegate::pairIPadMenu(QObject *sender) {
    if (auto *item = qobject_cast<FMMenuItem *>(sender))
        pairWithIPad(item->representedObject.toMap());
}

void FMDelegate::pairWithIPad(const HeadsetInfo &info) {
    if (!offerIOSApp())
        return;
    const QString target = info.value("target").toString(), serial = info.value("serial").toString();
    FMGlobalQueue(FMQoS::UserInitiated)->async([this, target, serial] {
        const QString answer = runADB({"-s", target, "shell",
                                       "[ \"$(settings get global development_settings_enabled)\" = 1 ] && echo SHOWN || "
                                       "{ settings put global development_settings_enabled 1; echo ENABLED; }"});
        if (answer.contains("ENABLED"))
            appLog(FMFormat("[%@] Developer options were hidden – shown for pairing", {serial}));
        runADBData({"-s", target, "shell", "am", "start", "-f", "0x10008000", "-a",
                    "android.settings.APPLICATION_DEVELOPMENT_SETTINGS"},
                   10);
    });
    const nlohmann::json guide = guideSpec("ipad-pair", serial);
    const bool hasSteps = guide.is_object() && guide.contains("steps") && guide["steps"].is_array() && !guide["steps"].empty();
    if (kindOf(serial) == "realwear" && hasSteps) {
        showGuideKind("ipad-pair", serial);
        return;
    }
    FMAlert alert;
    alert.setMessageText(L("ipad.pairTitle", {info.value("name").toString()}));
    alert.setInformativeText(L("ipad.step2Info"));
    alert.addButton(L("button.done"));
    runAlert(alert);
}
