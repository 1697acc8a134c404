// The window data cache, the save folders and the screenshot action.
#include "FMDelegate.h"

#include "FMAlert.h"
#include "FMLocalize.h"
#include "FMLog.h"
#include "FMMenu.h"
#include "FMIdentity.h"
#include "FMSave.h"
#include "platform/FMDispatch.h"
#include "platform/FMPaths.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLayout>
#include <QMimeData>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace {

// The path with the home folder as "~".
QString tilde(const QString &path) {
    // Used for log lines only; paths outside the home folder come back unchanged.
    const QString home = QDir::homePath();
    if (path == home)
        return QStringLiteral("~");
    // The slash in the prefix matters: with the home "/home/user", the path "/home/user2/x" must
    // not become "~2/x".
    if (path.startsWith(home + QStringLiteral("/")))
        return QStringLiteral("~") + path.mid(home.size());
    return path;
}

// On the main thread the function runs before this call returns; from any other thread it is
// queued and the caller goes on.
void onMainQueue(std::function<void()> fn) {
    if (FMIsMainThread())
        fn();
    else
        FMMainQueue()->async(std::move(fn));
}

}  // namespace

// ---- Window data cache ----------------------------------------------------------------------

nlohmann::json FMDelegate::windowJSON(const QString &name, const QString &dir) {
    // Held across the file read as well, so two threads that ask for the same name do not both
    // load it.
    std::lock_guard g(_lock);
    const std::string key = name.toStdString();
    if (auto it = _windowData.find(key); it != _windowData.end())
        return *it;
    std::string file = FMPaths::resourcesDir();
    if (!dir.isEmpty())
        file += "/" + dir.toStdString();
    file += "/" + key + ".json";
    // The fallback for a missing file, broken JSON or a top-level value that is not an object:
    // callers always get an object.
    nlohmann::json value = nlohmann::json::object();
    QFile f(QString::fromStdString(file));
    if (f.open(QIODevice::ReadOnly)) {
        // The last argument turns exceptions off; bad input then gives a discarded value, which
        // is_object() rejects.
        nlohmann::json parsed = nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
        if (parsed.is_object())
            value = std::move(parsed);
    }
    // The empty fallback is cached too, so a missing file is not tried again until
    // releaseWindowData clears the cache.
    _windowData[key] = value;
    return value;
}

void FMDelegate::releaseWindowData() {
    const auto shown = [](const QPointer<QWidget> &w) { return w && w->isVisible(); };
    // One visible window is enough to keep everything, since the windows draw on the same cached
    // data.
    if (shown(_guideWin) || shown(_whatsNewWin) || shown(_headsetsWin) || shown(_settingsWin))
        return;
    for (const QPointer<QWidget> &w : _voiceWins)
        if (shown(w))
            return;
    {
        // The inner block frees the lock before any widget is taken down.
        std::lock_guard g(_lock);
        _windowData = nlohmann::json::object();
    }
    if (_guideWin) {
        // The panel stays; its content is built again when it opens.
        const QList<QWidget *> kids = _guideWin->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
        // The old layout has to go, as a widget accepts no new one while it has one. Deleting a
        // layout does not delete its widgets, so the children listed above are deleted separately.
        delete _guideWin->layout();
        qDeleteAll(kids);
    }
    if (_whatsNewWin)
        _whatsNewWin->deleteLater();
    // Set to null at once, because deleteLater destroys the window only when the event loop comes
    // round.
    _whatsNewWin = nullptr;
    for (const QPointer<QWidget> &w : _voiceWins)
        if (w)
            w->deleteLater();
    _voiceWins.clear();
}

// ---- Save folders -----------------------------------------------------------------------------

QString FMDelegate::saveDirFor(const QString &kind) {
    // Filled with the chosen folder when that cannot be used; the returned folder is then the one
    // to save to instead.
    QString unusable;
    const QString folder = FMSaveDir(_sup, kind, &unusable);
    // One mark per kind, for example "recdir_warned" for "rec". It holds the folder that was
    // warned about.
    const QString warned = kind + QStringLiteral("dir_warned");
    if (!unusable.isEmpty()) {
        // Warns once per folder: a repeated call with the same unusable folder stays silent, a
        // different one warns again.
        if (unusable != read(warned)) {
            write(unusable, warned);
            appLog(FMFormat(QStringLiteral("%@ folder %@ not available – saving to %@"),
                            {kind == QStringLiteral("rec") ? QStringLiteral("recordings") : QStringLiteral("screenshots"),
                             tilde(unusable), tilde(folder)}));
            const QString text = L("script.saveFallback", {QFileInfo(unusable).fileName(), saveDirName(folder)});
            // This method also runs on background queues, while the note belongs on the main
            // queue. The text is captured by value.
            onMainQueue([this, text] { note(text); });
        }
    } else if (exists(warned)) {
        // The chosen folder works again; without the mark, losing it a second time warns again.
        remove(warned);
    }
    return folder;
}

void FMDelegate::checkSaveDirSoon(const QString &kind) {
    // Only the side effects of saveDirFor matter here, the warning or the removal of its mark; the
    // folder it returns is dropped.
    FMGlobalQueue(FMQoS::Utility)->async([this, kind] { saveDirFor(kind); });
}

QString FMDelegate::saveDirName(const QString &folder) {
    const QFileInfo info(folder);
    // The default recordings folder is shown with its parent: "/home/user/Videos/Clips" becomes
    // "Videos › Clips".
    if (folder == FMDefaultSaveDir(QStringLiteral("rec")))
        return FMFormat(QStringLiteral("%@ › %@"), {QFileInfo(info.absolutePath()).fileName(), info.fileName()});
    // A path such as "/" has no last part and is shown in full.
    return info.fileName().isEmpty() ? folder : info.fileName();
}

QString FMDelegate::savedNote(const QString &kind) const {
    // Called without the third argument, so nothing is warned about here; that stays with
    // saveDirFor.
    const QString folder = FMSaveDir(_sup, kind);
    const bool rec = kind == QStringLiteral("rec");
    // The default folder has a text of its own without a folder name.
    if (folder == FMDefaultSaveDir(kind))
        return L(rec ? "note.recordingSaved" : "note.screenshotSaved");
    return L(rec ? "note.recordingSavedTo" : "note.screenshotSavedTo", {saveDirName(folder)});
}

void FMDelegate::noteSaved(const QString &kind, bool feedbackToo) {
    // The save folder is looked up off the main thread; only the finished text goes back to the
    // main queue to be shown.
    FMGlobalQueue(FMQoS::Utility)->async([this, kind, feedbackToo] {
        const QString text = savedNote(kind);
        FMMainQueue()->async([this, text, feedbackToo] {
            if (feedbackToo)
                feedback(text);
            else
                note(text);
        });
    });
}

void FMDelegate::openRecordings(QObject *) {
    const QString folder = FMSaveDir(_sup, QStringLiteral("rec"));
    // Created first, as the folder may not exist before the first recording.
    QDir().mkpath(folder);
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

bool FMDelegate::desktopWritable() const {
    // Creates a real file and removes it again, because that shows what the system permits more
    // reliably than the permission bits.
    const QByteArray probe = QFile::encodeName(FMDefaultSaveDir(QStringLiteral("shot")) + QStringLiteral("/.brisko-write-test"));
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
    ::unlink(probe.constData());
    // The number still tells whether the open succeeded, although the descriptor itself is closed.
    return fd >= 0;
}

void FMDelegate::explainDesktop(const QString &text) {
    afterModal([this, text] {
        FMAlert alert;
        alert.setAlertStyle(FMAlert::Style::Warning);
        alert.setMessageText(L("desktop.deniedTitle"));
        alert.setInformativeText(text);
        alert.addButton(L("settings.openSystemSettings"));
        alert.addButton(L("button.ok"));
        // Answer 1000 leads to the settings guide; any other answer just closes the alert.
        if (runAlert(alert) == 1000)
            openSettingsGuide(QStringLiteral("files-desktop"));
    });
}

// ---- Screenshots ------------------------------------------------------------------------------

void FMDelegate::screenshot(QObject *sender) {
    // Triggers that follow each other too closely end here, before any device is asked.
    if (!debounce(QStringLiteral("screenshot")))
        return;
    // Copied now, because the blocks below run later, when the member may have another value.
    const bool quiet = _quiet;
    auto *item = qobject_cast<FMMenuItem *>(sender);
    // From a device menu this is the serial of that one device; empty means all devices.
    const QString filter = item ? item->representedObject.toString() : QString();
    QList<QPair<QString, QString>> android;  // target, safe name
    for (const QString &dir : devDirs()) {
        // The last part of the device folder's path is the serial.
        const QString serial = dir.section(u'/', -1);
        if (!filter.isEmpty() && serial != filter)
            continue;
        const QString target = read(dir + QStringLiteral("/target"));
        const QString status = read(dir + QStringLiteral("/status"));
        // The name is cut out of the status line: "[A] Arc · live" gives "[A] Arc", then "Arc". A
        // status without " · " gives "Headset".
        const qsizetype dot = status.indexOf(QStringLiteral(" · "));
        QString name = dot >= 0 ? status.left(dot) : QStringLiteral("Headset");
        if (name.startsWith(u'[') && name.contains(QStringLiteral("] ")))
            name = name.mid(name.indexOf(QStringLiteral("] ")) + 2);
        if (!target.isEmpty())
            android.append({target, FMSafeName(name)});
    }
    QStringList ipads;
    // iPads take part only when no single device was asked for, and only those with a "pid" entry.
    if (filter.isEmpty())
        for (auto it = _ipads.constBegin(); it != _ipads.constEnd(); ++it)
            if (it->contains(QStringLiteral("pid")))
                ipads << it.key();
    if (android.isEmpty() && ipads.isEmpty()) {
        if (!quiet)
            result(L("note.noHeadset"));
        return;
    }
    // The captures wait for adb, so they run off the main thread on copies of the lists.
    FMGlobalQueue(FMQoS::UserInitiated)->async([this, android, ipads, quiet] {
        const QString folder = saveDirFor(QStringLiteral("shot"));
        QDir().mkpath(folder);
        // The images go to the clipboard and the count tracks written files. They are kept apart
        // because a picture can be taken and still not be saved.
        QList<QImage> images;
        int saved = 0;
        for (const auto &[target, name] : android) {
            const QByteArray png =
                runADBData({QStringLiteral("-s"), target, QStringLiteral("exec-out"), QStringLiteral("screencap"),
                            QStringLiteral("-p")},
                           20);
            // Fewer than 1000 bytes is taken as no picture, such as empty output or an error text,
            // and the device is passed over.
            if (png.size() < 1000)
                continue;
            // Taken anew for each device, after its capture has returned.
            const QString date = FMFixedDate(QStringLiteral("yyyy-MM-dd HH.mm.ss"))
                                     .string(QDateTime::fromMSecsSinceEpoch(
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             _clock->wallNow().time_since_epoch())
                                             .count()));
            const QString base = FMFormat(QStringLiteral("%@/%@ %@"), {folder, name, date});
            // An empty result means that no file was written.
            if (!FMWriteNewFile(base, QStringLiteral(".png"), png).isEmpty())
                ++saved;
            QImage image;
            // Kept even when saving failed, so the clipboard still gets the picture.
            if (image.loadFromData(png))
                images.append(image);
        }
        for (const QString &uid : ipads)
            if (screenshotIPadTo(images, uid))
                ++saved;
        FMMainQueue()->async([this, images, saved, quiet] {
            if (images.isEmpty()) {
                if (quiet)
                    FMSystemLog(QStringLiteral("Brisko Mirror: screenshot failed"));
                else
                    result(L("note.screenshotFailed"));
                return;
            }
            // The clipboard holds one image: the first device's.
            QApplication::clipboard()->setImage(images.first());
            // A quiet screenshot ends after the clipboard, without sound or note.
            if (quiet)
                return;
            QApplication::beep();
            // Equal numbers mean each picture also reached the disk. Otherwise the write probe
            // decides between a plain note and the explanation about access to the folder.
            if (saved == images.size())
                noteSaved(QStringLiteral("shot"), false);
            else if (desktopWritable())
                result(L("note.screenshotClipboardOnly"));
            else
                explainDesktop(L("desktop.deniedScreenshot"));
        });
    });
}
