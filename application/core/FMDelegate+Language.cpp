// The application's own language and the relaunch that applies it.
#include "FMAlert.h"
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "FMLog.h"
#include "FMMenu.h"
#include "platform/FMPaths.h"
#include "platform/FMProcess.h"

#include <QCollator>
#include <QLocale>
#include <QSettings>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

// Offers the application's languages in a submenu, stores the picked one in the application's own
// settings and starts the program anew so that it applies. Building the menu attaches a language
// code to each item, and the click handler reads that code back, an empty one standing for the
// system's language. A language change and a plain restart both ask first when a relaunch would
// interrupt running work. Both end in the same relaunch step, which arranges the new start before
// it ends this process.
QString FMDelegate::nativeNameOf(const QString &code) {
    const QLocale locale(code);
    QString name = locale.language() == QLocale::C ? QString() : locale.nativeLanguageName();
    // A bare language whose locale data names its main region's variant ("American English",
    // "español de España") is named as the language alone.
    if (!code.contains(u'-') && !code.contains(u'_')) {
        if (locale.language() == QLocale::English)
            name = QStringLiteral("English");
        else if (locale.language() == QLocale::Spanish)
            name = QStringLiteral("español");
    }
    // A language with a script or region of its own is named with it (Chinese, Simplified).
    if (!name.isEmpty() && code.contains(u'-')) {
        const QString territory = locale.nativeTerritoryName();
        // Only a single two-letter part counts as a region: pt-BR gets its territory in brackets,
        // while the four-letter part of zh-Hans leaves the name as the locale gave it.
        if (code.count(u'-') == 1 && code.section(u'-', 1).size() == 2 && !territory.isEmpty())
            name += QStringLiteral(" (") + territory + u')';
    }
    // Reached for a code that QLocale doesn't know, as it then falls back to the C locale; the
    // menu item shows the bare code.
    if (name.isEmpty())
        name = code;
    // Upper-cased by the rules of the named language, not the user's: "español" becomes "Español".
    return locale.toUpper(name.left(1)) + name.mid(1);
}

QStringList FMDelegate::appLocalizations() const { return FMMainLocalization().localizations(); }

void FMDelegate::addLanguageMenuTo(FMMenu *menu) {
    const QStringList codes = appLocalizations();
    const QStringList own = FMOwnLanguageChoice();
    // Without an own choice this stays empty and equals no code below, so just the system item is
    // switched on.
    const QString chosen = own.isEmpty() ? QString() : FMMatchLanguage(own, codes);
    const QString system = FMMatchLanguage(QLocale::system().uiLanguages(), codes);

    auto *item = add(L("menu.language"), nullptr, menu);
    auto *sub = new FMMenu(QString(), item);
    item->submenu = sub;
    FMMenuItem *systemItem = add(L("menu.languageSystem", {nativeNameOf(system)}),
                                 &FMDelegate::chooseLanguage, sub);
    systemItem->representedObject = QString();
    on(systemItem, own.isEmpty());
    auto *line = new FMMenuItem;
    line->separator = true;
    line->enabled = false;
    sub->addItem(line);
    QList<QPair<QString, QString>> named;
    for (const QString &code : codes)
        named.append({nativeNameOf(code), code});
    QCollator collator;  // the user's own order of names
    // Only the names are compared; each code travels in its pair and ends up on the right item.
    std::sort(named.begin(), named.end(),
              [&](const auto &a, const auto &b) { return collator.compare(a.first, b.first) < 0; });
    for (const auto &[title, code] : named) {
        FMMenuItem *i = add(title, &FMDelegate::chooseLanguage, sub);
        i->representedObject = code;
        on(i, code == chosen);
    }
}

void FMDelegate::chooseLanguage(QObject *sender) {
    const QString code = FMRepresented(sender).toString();
    bool viewer = false;
    for (const QVariantMap &e : std::as_const(_ipads))
        viewer = viewer || e.contains(QStringLiteral("pid"));
    if (!_sessions.isEmpty() || viewer) {
        FMAlert alert;
        alert.setMessageText(L("lang.restartTitle"));
        alert.setInformativeText(L("lang.restartInfo"));
        alert.addButton(L("lang.restartButton"));
        alert.addButton(L("button.cancel"));
        // Nothing has been stored at this point, so a cancel leaves the old language setting as it
        // was.
        if (runAlert(alert) != FMAlertFirstButtonReturn) {
            if (settingsVisible())
                showSettings(nullptr);
            return;
        }
    }
    QSettings prefs = FMOwnPreferences();
    if (!code.isEmpty())
        prefs.setValue(FMLanguagesKey, QStringList{code});
    else
        prefs.remove(FMLanguagesKey);
    // Written out now, because the process is about to end and the next one has to find the
    // change.
    prefs.sync();
    FMSystemLog(FMFormat(QString::fromUtf8("Brisko Mirror: language set to %@ \u2013 restarting"),
                         {code.isEmpty() ? QStringLiteral("system") : code}));
    relaunchSelf();
}

void FMDelegate::restartApp(QObject *) {
    bool viewer = false;
    for (const QVariantMap &e : std::as_const(_ipads))
        viewer = viewer || e.contains(QStringLiteral("pid"));
    // With open sessions but adb down the relaunch starts without a question; a single viewer
    // entry with a pid is enough to ask.
    if (!viewer && (_sessions.isEmpty() || adbDown())) {
        appLog(QStringLiteral("restart requested (adb port taken)"));
        relaunchSelf();
        return;
    }
    FMAlert alert;
    alert.setMessageText(L("menu.restartApp"));
    alert.setInformativeText(L("lang.restartInfo"));
    alert.addButton(L("lang.restartButton"));
    alert.addButton(L("button.cancel"));
    if (runAlert(alert) == FMAlertFirstButtonReturn) {
        appLog(QStringLiteral("restart requested (adb port taken)"));
        relaunchSelf();
    }
}

void FMDelegate::relaunchSelf() {
    const std::string exe = FMPaths::bundleDir().empty()
                                ? FMPaths::executable()
                                : FMPaths::bundleDir() + "/Contents/MacOS/BriskoMirror";
    // Has to come before terminate(), after which this process may get no further.
    FMRelaunchAfterExit({exe});
    _terminator->terminate();
}
