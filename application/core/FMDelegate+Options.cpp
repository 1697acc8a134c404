// Mirroring options: each choice is a state file that the session script reads when it starts the
// engine, so every change restarts the engines concerned in place. Also the battery suffix, the
// key events sent to headsets and the list of active targets.
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "FMMenu.h"
#include "platform/FMDispatch.h"

#include <QDir>
#include <QLocale>

#include <algorithm>
#include <mutex>

namespace {

// A sender that is null or not an FMMenuItem gives an invalid QVariant, which the callers turn
// into an empty string or map, so a missing choice reaches them as empty fields.
QVariant objectOf(QObject *sender) {
    auto *item = qobject_cast<FMMenuItem *>(sender);
    return item ? item->representedObject : QVariant();
}

// Takes the text before the first " · " and drops a leading bracketed tag: "[2] Name · rest" gives
// "[2] Name", then "Name". Without a closing "] " the text stays as it is, bracket included.
QString nameFromStatus(const QString &status) {
    QString first = status.section(QStringLiteral(" · "), 0, 0);
    if (first.startsWith(u'[')) {
        const qsizetype cut = first.indexOf(QStringLiteral("] "));
        if (cut >= 0)
            first = first.mid(cut + 2);
    }
    return first;
}

// Compares with '0' to '9' because QChar::isDigit would also accept the digits of other scripts.
// An empty string is refused, since all_of alone would return true for it.
bool allDigits(const QString &s) {
    return !s.isEmpty() && std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

}  // namespace

void FMDelegate::chooseQuality(QObject *sender) {
    const bool high = objectOf(sender).toString() == QStringLiteral("high");
    bool overridden = false;
    // A device's own quality file counts as a difference even when the global choice stays the
    // same, so picking the current global value again still clears the overrides.
    for (const QString &dir : devDirs())
        overridden = overridden || exists(dir + QStringLiteral("/quality"));
    // A missing file means the choice is not high, so absent and not high compare equal here and
    // nothing is restarted.
    if ((read(QStringLiteral("quality")) == QStringLiteral("high")) == high && !overridden)
        return;
    if (high)
        write(QStringLiteral("high"), QStringLiteral("quality"));
    else
        remove(QStringLiteral("quality"));
    // Overrides of devices that are not running go too.
    for (const QString &serial : QDir(path(QStringLiteral("dev"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (const QString key = devKey(serial, QStringLiteral("quality")); !key.isEmpty())
            remove(key);
    // Runs after the files are changed, because the session script reads them when it starts the
    // engine.
    restartSessions();
}

void FMDelegate::chooseHeadsetQuality(QObject *sender) {
    const QVariantMap choice = objectOf(sender).toMap();
    const QString serial = choice.value(QStringLiteral("serial")).toString();
    const QString q = choice.value(QStringLiteral("q")).toString();
    // An empty key means that no state path could be made for this serial, so nothing is written
    // or restarted.
    const QString key = devKey(serial, QStringLiteral("quality"));
    if (key.isEmpty())
        return;
    // An empty q means no override for this device. An existing but empty file also reads as
    // empty, so exists() is asked too, and such a file is still removed.
    if (read(key) == q && (!q.isEmpty() || !exists(key)))
        return;
    if (q.isEmpty())
        remove(key);
    else
        write(q, key);
    restartSerial(serial);
}

void FMDelegate::chooseFullScreen(QObject *sender) {
    const QVariantMap choice = objectOf(sender).toMap();
    const QString serial = choice.value(QStringLiteral("serial")).toString();
    const QString name = choice.value(QStringLiteral("name")).toString();
    // Without a key the directory is that of the device itself, and the file names are appended to
    // it below.
    const QString dir = devKey(serial);
    if (dir.isEmpty())
        return;
    // The name decides between the two cases: with one, position and name are stored together;
    // without one, both files go, so that neither outlives the other.
    if (!name.isEmpty()) {
        write(choice.value(QStringLiteral("pos")).toString(), dir + QStringLiteral("/fullscreen"));
        write(name, dir + QStringLiteral("/fullscreen_name"));
    } else {
        remove(dir + QStringLiteral("/fullscreen"));
        remove(dir + QStringLiteral("/fullscreen_name"));
    }
    // The tile file goes in both cases and before the tiles are updated, so that the update no
    // longer finds it. The device's own restart comes last, when all its files are settled.
    remove(dir + QStringLiteral("/tile"));
    updateTilesRestarting(true);
    restartDevDir(dir);
}

// The existence of the file is the switch and the "1" is only filler. All sessions restart, so
// this suits global keys; a device's own switch restarts just its serial.
void FMDelegate::toggle(const QString &key) {
    if (exists(key))
        remove(key);
    else
        write(QStringLiteral("1"), key);
    restartSessions();
}

void FMDelegate::toggleOnTop(QObject *) { toggle(QStringLiteral("ontop")); }

void FMDelegate::toggleHeadsetAudio(QObject *sender) {
    const QString serial = objectOf(sender).toString();
    const QString key = devKey(serial, QStringLiteral("audio"));
    if (key.isEmpty())
        return;
    if (exists(key))
        remove(key);
    else
        write(QStringLiteral("1"), key);
    // Only this device's session restarts; the others keep running.
    restartSerial(serial);
}

void FMDelegate::toggleHeadsetRecording(QObject *sender) {
    const QString serial = objectOf(sender).toString();
    const QString key = devKey(serial, QStringLiteral("recording"));
    if (key.isEmpty())
        return;
    // Looks at the device's own file only. The global recording file is left alone, so
    // isRecording() can still be true for this device after its own file is removed.
    if (exists(key)) {
        remove(key);
        noteSaved(QStringLiteral("rec"), false);
    } else {
        checkSaveDirSoon(QStringLiteral("rec"));
        write(QStringLiteral("1"), key);
        note(L("note.recordingStarted"));
    }
    restartSerial(serial);
    updateStatusIcon();
}

void FMDelegate::toggleRecording(QObject *) {
    // Clicks that debounce() refuses change nothing, neither files nor sessions.
    if (!debounce(QStringLiteral("recording")))
        return;
    // One recording anywhere is enough to make this a stop for everything. With one of three
    // devices recording, a click ends that one instead of starting the other two.
    if (anyRecording()) {
        remove(QStringLiteral("recording"));
        // The devices' own files must go as well, or isRecording() would stay true for them after
        // the global file is removed.
        for (const QString &dir : devDirs())
            remove(dir + QStringLiteral("/recording"));
        // iPads are switched by a call of their own, in addition to the session restart.
        for (const QString &uid : ipadUids())
            setIPadRecording(uid, false);
        restartSessions();
        noteSaved(QStringLiteral("rec"), true);
    } else {
        checkSaveDirSoon(QStringLiteral("rec"));
        write(QStringLiteral("1"), QStringLiteral("recording"));
        restartSessions();
        for (const QString &uid : ipadUids())
            setIPadRecording(uid, true);
        // With no session there is nothing to record yet, so the message announces a recording
        // that will start later.
        feedback(L(_sessions.isEmpty() ? "note.recordingWillStart" : "note.recordingStarted"));
    }
    updateStatusIcon();
}

void FMDelegate::sendKey(QObject *sender) {
    const QVariantMap m = objectOf(sender).toMap();
    const QString key = m.value(QStringLiteral("key")).toString();
    // A key code goes onto the device's command line: digits only.
    if (!allDigits(key) || key.size() > 6)
        return;
    QStringList targets;
    // A target that begins with '-' could be taken by adb for an option, so it is dropped like an
    // empty one.
    for (const QVariant &t : m.value(QStringLiteral("targets")).toList())
        if (const QString s = t.toString(); !s.isEmpty() && !s.startsWith(u'-'))
            targets << s;
    // The adb calls run one after the other on a background queue, so a slow device does not hold
    // up the caller. The lambda keeps its own copies of targets and key.
    FMGlobalQueue(FMQoS::UserInitiated)->async([this, targets, key] {
        for (const QString &target : targets)
            runADB({QStringLiteral("-s"), target, QStringLiteral("shell"), QStringLiteral("input"),
                    QStringLiteral("keyevent"), key});
    });
}

bool FMDelegate::isFullScreen(const QString &serial) {
    return !read(devKey(serial, QStringLiteral("fullscreen"))).isEmpty();
}

bool FMDelegate::isRecording(const QString &serial) {
    // The global file covers every device; the device's own file adds to it.
    return exists(QStringLiteral("recording")) || exists(devKey(serial, QStringLiteral("recording")));
}

bool FMDelegate::anyRecording() {
    if (exists(QStringLiteral("recording")))
        return true;
    for (const QString &uid : ipadUids())
        if (ipadRecording(uid))
            return true;
    for (const QString &dir : devDirs())
        if (exists(dir + QStringLiteral("/recording")))
            return true;
    return false;
}

QString FMDelegate::batteryText(const QString &dir) {
    // The first field is the percentage, and a second field of "1" adds the bolt: "85 1" becomes "
    // · 85% ⚡" in English. Fewer than two fields give no suffix.
    const QStringList f = read(dir + QStringLiteral("/battery")).split(u' ', Qt::SkipEmptyParts);
    if (f.size() < 2)
        return QStringLiteral("");
    bool ok = false;
    const double percent = f[0].toDouble(&ok);
    // Text that is not a number and values below 1 give an empty suffix, so the caller can append
    // the result without a check.
    if (!ok || percent < 1)
        return QStringLiteral("");
    // One formatter in the bundle's first language, made once.
    static std::once_flag once;
    static QLocale *locale = nullptr;
    // call_once makes concurrent first calls wait until the locale exists. It is never deleted and
    // serves until the process ends.
    std::call_once(once, [] {
        const QStringList langs = FMMainLocalization().localizations();
        locale = new QLocale(langs.isEmpty() ? QStringLiteral("en") : langs.first());
    });
    // As a percent formatter writes it: "85%" in English, "85 %" (no-break space) in French
    // or German.
    QString text = locale->toString(percent, 'f', 0);
    static const QList<QLocale::Language> tight = {QLocale::English, QLocale::Japanese,
                                                   QLocale::Chinese, QLocale::Korean};
    text += (tight.contains(locale->language()) ? QStringLiteral("") : QStringLiteral("\u00a0")) +
            locale->percent();
    return QStringLiteral(" · ") + text + (f[1] == QStringLiteral("1") ? QStringLiteral(" ⚡") : QStringLiteral(""));
}

QList<QStringList> FMDelegate::activeTargets() {
    QList<QStringList> out;
    for (const QString &dir : devDirs()) {
        const QString target = read(dir + QStringLiteral("/target"));
        // Each entry holds target, name and directory name in that order. mid(4) cuts the leading
        // "dev/", and a device without a target is left out.
        if (!target.isEmpty())
            out.append({target, nameFromStatus(read(dir + QStringLiteral("/status"))), dir.mid(4)});
    }
    return out;
}
