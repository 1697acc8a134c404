// Notes: desktop notifications with a note action, the recent messages, the notification spool.
#include "FMAlert.h"
#include "FMDelegate.h"
#include "FMLocalize.h"
#include "FMLog.h"

#include "platform/FMDispatch.h"
#include "platform/FMNotifier.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QStringDecoder>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Shows notes as desktop notifications, keeps the latest ones, and turns files left in a spool
// folder into notes. A note is stored first and then handed to the notifier, or held back during a
// presentation. Its action string travels with the request, comes back with the user's response,
// and is mapped to a window or an operation; a click on a kept message takes the same path. The
// notification status decides whether a kept message counts as unread and whether a result is
// shown as an alert instead. Notes from other threads are queued to the main thread before they
// change any state.
constexpr int kRecentMessages = 5;
// The largest spool file taken as a note; anything larger is removed unread.
constexpr qint64 kSpoolCap = 16 * 1024;
// Unix time of the platform's reference date, 2001-01-01 00:00 UTC.
constexpr double kReferenceDate = 978307200.0;

const QString kProduct = QStringLiteral("Brisko Mirror");
const QString kAction = QStringLiteral("action");

// Runs fn on the main thread: at once there, else queued to the delegate (dropped when it is
// gone by then).
void onMain(FMDelegate *d, std::function<void()> fn) {
    // On the main thread fn has finished when this returns; on another it runs later, so the
    // caller can't count on its effect and fn must own what it captures.
    if (FMIsMainThread())
        fn();
    else
        QMetaObject::invokeMethod(d, std::move(fn), Qt::QueuedConnection);
}

// The UTF-8 text of a regular spool file; nullopt when the entry is not a regular file, is too
// large, cannot be read or is not valid UTF-8. `removable` tells whether the entry is to be
// deleted: a regular file or a link (links are never followed); folders, pipes and devices are
// left alone.
std::optional<QString> readSpoolEntry(int dirFd, const char *name, bool &removable, bool &tooLarge) {
    // Both flags are cleared first, so an early return leaves the entry in the folder.
    removable = false;
    tooLarge = false;
    // O_NONBLOCK matters for a pipe without a writer, whose opening would otherwise block.
    // O_NOFOLLOW makes the open fail on a link, which is then handled below.
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        struct stat st;
        // A link is removed like an unreadable file (its target is never touched).
        removable = ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
                  !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && !S_ISCHR(st.st_mode) &&
                  !S_ISBLK(st.st_mode);
        return std::nullopt;
    }
    struct stat st;
    // Checked on the open descriptor, so the answer holds for the very file that is read, even if
    // the name has been replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // From here on the entry is deleted even if reading or decoding fails; otherwise each later
    // pass would meet it again.
    removable = true;
    QByteArray data;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, n);
        // Exactly 16384 bytes still pass: four full reads reach the cap without exceeding it, and
        // one more byte in a fifth read ends the loop.
        if (data.size() > kSpoolCap)
            break;  // too large: the rest is never read
    }
    ::close(fd);
    return FMSpoolNote(data, tooLarge);
}

}  // namespace

std::optional<QString> FMSpoolNote(const QByteArray &data, bool &tooLarge) {
    tooLarge = data.size() > kSpoolCap;
    if (tooLarge)
        return std::nullopt;
    // Stateless makes a character cut off at the end of the data an error, instead of keeping it
    // for a next call that never comes.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens in the conversion to QString, so the type must be spelled out here and
    // hasError() asked afterwards.
    QString text = utf8.decode(data);
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

// A null notifier is allowed: notes are then still kept, and refreshNotifStatus() reports them as
// denied.
void FMDelegate::setNotifier(std::unique_ptr<FMNotifier> notifier) {
    _notifier = std::move(notifier);
    if (!_notifier)
        return;
    QPointer<FMDelegate> self(this);
    _notifier->onResponse = [self](const FMNoteRequest &request) {
        if (self)
            self->notificationResponse(request);
    };
    _notifier->onServiceChanged = [self] {
        if (self)
            self->refreshNotifStatus();
    };
}

bool FMDelegate::notificationsOn() const {
    return _notifStatus == FMNotifAuthorized || _notifStatus == FMNotifProvisional;
}

void FMDelegate::refreshNotifStatus() {
    if (!_notifier) {
        // No notification service at all: not allowed.
        const int old = _notifStatus;
        // The same follow-up as for an answer from the notifier, but at once, as there is nobody
        // to ask.
        _notifStatus = FMNotifDenied;
        _notifAsked = true;
        if (old != _notifStatus) {
            refreshHeadsetsWindow();
            updateBadge();
        }
        return;
    }
    QPointer<FMDelegate> self(this);
    _notifier->requestStatus([self](int status) {
        if (!self)
            return;
        // The status and the windows that depend on it change on the main queue, whichever thread
        // the answer arrives on.
        FMMainQueue()->async([self, status] {
            if (!self)
                return;
            // Read when the answer is applied, not when it was requested, so overlapping requests
            // each compare with the status set last.
            const int old = self->_notifStatus;
            self->_notifStatus = status;
            self->_notifAsked = status != FMNotifNotDetermined;
            if (old != status) {
                self->refreshHeadsetsWindow();
                self->updateBadge();
            }
        });
    });
}

void FMDelegate::keepMessage(const QString &text, const QString &action) {
    onMain(this, [this, text, action] {
        using std::chrono::milliseconds;
        const auto ms = std::chrono::duration_cast<milliseconds>(_clock->wallNow().time_since_epoch());
        // The newest message is at the front, so trimming from the back drops the oldest: a sixth
        // message pushes out the first.
        _messages.prepend(Message{text, QDateTime::fromMSecsSinceEpoch(ms.count()),
                                  action.isNull() ? QStringLiteral("") : action});
        while (_messages.size() > kRecentMessages)
            _messages.removeLast();
        // With notifications on, the user gets the text that way, so only the other case marks it
        // unread.
        if (!notificationsOn()) {
            _unreadMsg = true;
            updateBadge();
        }
    });
}

void FMDelegate::note(const QString &text) { noteAction(text, QString()); }

void FMDelegate::noteAction(const QString &text, const QString &action) {
    // Every note is kept, a held one too.
    keepMessage(text, action);
    onMain(this, [this, text, action] {
        // Seconds since the reference date, the scale on which _noteOpenUntil is compared: Unix
        // time 978307260 gives 60.
        const double now =
            std::chrono::duration<double>(_clock->wallNow().time_since_epoch()).count() - kReferenceDate;
        // Notes still get through during a presentation until _noteOpenUntil has passed.
        if (exists(QStringLiteral("presentation")) && now > _noteOpenUntil) {
            // Support answers come back when the presentation ends; other notes are not shown.
            if (action.startsWith(QStringLiteral("support:")))
                _heldNotes.append({text, action});
            appLog(QStringLiteral("notification held (Presentation Mode)"));
            return;
        }
        FMNoteRequest request;
        // A fresh identifier for each note, so a repeated text is a new request and doesn't share
        // an earlier one's identifier.
        request.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        request.title = kProduct;
        request.body = text;
        if (!action.isEmpty())
            request.userInfo.insert(kAction, action);
        // Called with an empty error when there is nothing to report; otherwise the system log
        // gets both the reason and the text.
        const auto notShown = [text](const QString &error) {
            if (!error.isEmpty())
                FMSystemLog(FMFormat(QStringLiteral("Brisko Mirror notification not shown: %@ \u2013 %@"),
                                     {error, text}));
        };
        if (!_notifier) {
            notShown(QStringLiteral("no notification service"));
            return;
        }
        _notifier->add(request, notShown);
    });
}

void FMDelegate::result(const QString &text) {
    if (notificationsOn()) {
        note(text);
        return;
    }
    // Kept here only, because note() in the other branch already keeps the text; doing it for both
    // would list it twice.
    keepMessage(text, QString());
    QPointer<FMDelegate> self(this);
    afterModal([self, text] {
        if (!self)
            return;
        FMAlert alert;
        alert.setMessageText(text);
        alert.addButton(L("button.ok"));
        self->runAlert(alert);
    });
}

void FMDelegate::notificationResponse(const FMNoteRequest &request) {
    const QVariant action = request.userInfo.value(kAction);
    // A note without an action has no such entry, and value() then gives an invalid QVariant; a
    // response to it does nothing.
    if (action.typeId() != QMetaType::QString || action.toString().isEmpty())
        return;
    QPointer<FMDelegate> self(this);
    const QString a = action.toString();
    // The action may run a modal alert or open a window, so it is queued rather than run inside
    // the notifier's callback.
    FMMainQueue()->async([self, a] {
        if (self)
            self->performNoteAction(a);
    });
}

void FMDelegate::messageClicked(QObject *sender) {
    auto *item = qobject_cast<FMMenuItem *>(sender);
    if (item)
        performNoteAction(item->representedObject.toString());
}

void FMDelegate::showGuide(QObject *sender) { showGuideFor(FMRepresented(sender).toString()); }
void FMDelegate::toggleAri(QObject *sender) { toggleAriFor(FMRepresented(sender).toMap()); }

// Plain words must match exactly and prefixes end in a colon, so "guide" and "guide:" plus a
// serial never collide. An unknown or empty action is ignored.
void FMDelegate::performNoteAction(const QString &action) {
    auto infoFor = [this](const QString &serial) -> std::optional<HeadsetInfo> {
        for (const HeadsetInfo &info : headsetInfos())
            if (info.value(QStringLiteral("serial")).toString() == serial)
                return info;
        return std::nullopt;
    };
    const auto rest = [&action](const char *prefix) { return action.mid(int(qstrlen(prefix))); };

    if (action.startsWith(QStringLiteral("text:"))) {
        FMAlert alert;
        alert.setMessageText(rest("text:"));
        alert.addButton(L("button.ok"));
        runAlert(alert);
    } else if (action.startsWith(QStringLiteral("support:"))) {
        showSupportConversation(rest("support:"));
    } else if (action == QStringLiteral("guide")) {
        showHeadsets(nullptr);
    } else if (action == QStringLiteral("tour")) {
        showSetup(nullptr);
    } else if (action.startsWith(QStringLiteral("guide:"))) {
        showGuideFor(rest("guide:"));
    } else if (action.startsWith(QStringLiteral("show:"))) {
        // The serial keeps its own colons (host:port of a device over Wi-Fi).
        const QString what = rest("show:");
        // Only the first colon separates: "vuzix:host:5555" gives the kind "vuzix" and the serial
        // "host:5555", and "vuzix" alone asks for the kind without a device.
        const qsizetype colon = what.indexOf(u':');
        if (colon < 0)
            showGuideKind(what, QString());
        else
            showGuideKind(what.left(colon), what.mid(colon + 1));
    } else if (action == QStringLiteral("update")) {
        showUpdate(nullptr);
    } else if (action == QStringLiteral("restart-app")) {
        restartApp(nullptr);
    } else if (action == QStringLiteral("presets")) {
        showPresetEditor(nullptr);
    } else if (action.startsWith(QStringLiteral("ari:"))) {
        const QString serial = rest("ari:");
        const std::optional<HeadsetInfo> info = infoFor(serial);
        // A value above 1 in _ari leads to the settings, as does a serial that is no longer
        // listed; any other listed device is toggled.
        if (info && _ari.contains(serial) && _ari.value(serial) > 1)
            showHelperSettings(nullptr);
        else if (info)
            toggleAriFor(*info);
        else
            showHelperSettings(nullptr);
    } else if (action.startsWith(QStringLiteral("helper:"))) {
        const std::optional<HeadsetInfo> info = infoFor(rest("helper:"));
        if (info)
            installHelperFor(*info);
        else
            showHelperSettings(nullptr);
    }
}

void FMDelegate::deliverSpooledNotes() {
    const QString dir = path(QStringLiteral("notify"));
    if (dir.isEmpty())
        return;
    // Listing, reading and deleting all go through this one descriptor, so they act on the same
    // folder even if its path changes meanwhile. A link in the folder's place is refused.
    const int dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return;
    // The names are collected before anything is deleted, so the folder isn't changed by this loop
    // while it is being listed.
    std::vector<std::string> names;
    // closedir() also closes the descriptor it was given, hence the duplicate; dirFd is still
    // needed for the entries below.
    if (DIR *d = ::fdopendir(::dup(dirFd))) {
        while (const dirent *e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.empty() || name[0] == '.')
                continue;
            // Such files stay untouched, so a writer can fill one and rename it once it is
            // complete. The length test keeps the subtraction from wrapping on short names.
            if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
                continue;
            names.push_back(name);
        }
        ::closedir(d);
    }
    // readdir() promises no order. The names are compared as bytes, so "10" comes before "9".
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        bool removable = false, tooLarge = false;
        const std::optional<QString> text = readSpoolEntry(dirFd, name.c_str(), removable, tooLarge);
        // Folders, pipes and the like are not notes: they stay for whoever made them.
        if (!removable)
            continue;
        ::unlinkat(dirFd, name.c_str(), 0);
        if (tooLarge)
            appLog(FMFormat(QStringLiteral("notify: %@ is larger than %d bytes, removed unread"),
                            {QString::fromStdString(name), int(kSpoolCap)}));
        // The file is already gone here, so a later pass can't show it a second time. Empty files
        // and invalid UTF-8 vanish without a note.
        if (text && !text->isEmpty())
            note(*text);
    }
    ::close(dirFd);
}
