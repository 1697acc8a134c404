// Installing an app package on the mirrored devices: confirmation, one adb install per device in
// parallel, one summary.
#include "FMDelegate.h"

#include "FMAlert.h"
#include "FMLocalize.h"
#include "FMLog.h"
#include "FMMenu.h"
#include "platform/FMDispatch.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <mutex>

namespace {

// What each device checkbox keeps: its target, every checkbox, and the Install button.
struct InstallCheck {
    // An entry of activeTargets(): index 0 is what adb gets after "-s", 1 is the name shown to the
    // user, 2 is the serial compared with _installOnly.
    QStringList target;
    // Guarded pointers turn null when a widget is destroyed, so a check that outlives the alert
    // cannot reach a dead checkbox.
    QList<QPointer<QCheckBox>> all;
    QPointer<QPushButton> install;
};

}  // namespace
// Lets a shared_ptr travel in a QVariant, which is how the checkbox property "installCheck"
// carries it.
Q_DECLARE_METATYPE(std::shared_ptr<InstallCheck>)

QString FMDelegate::installReason(const QString &failure) {
    // Only the part before the first colon names the cause: "INSTALL_FAILED_X: details" gives
    // "INSTALL_FAILED_X". Without a colon the whole text is the code.
    QString code = failure.section(u':', 0, 0);
    while (!code.isEmpty() && (code.front() == u' ' || code.front() == u'\t'))
        code.remove(0, 1);
    while (!code.isEmpty() && (code.back() == u' ' || code.back() == u'\t'))
        code.chop(1);
    // Parse failures come in many codes; they all share the text for an invalid package.
    if (code.startsWith(QStringLiteral("INSTALL_PARSE_FAILED")))
        code = QStringLiteral("INSTALL_FAILED_INVALID_APK");
    // L() handing back the key itself counts as "no text for this code", and the raw failure is
    // shown instead.
    const QString key = QStringLiteral("script.why.") + code;
    const QString text = L(key);
    return text == key ? failure : text;
}

void FMDelegate::chooseAPK(QObject *sender) {
    auto *item = qobject_cast<FMMenuItem *>(sender);
    // The serial of the menu item limits the install to one device; an empty string means every
    // active target. installAPK reads it from the member.
    _installOnly = item ? item->representedObject.toString() : QString();
    QFileDialog panel;
    panel.setFileMode(QFileDialog::ExistingFile);
    panel.setNameFilter(QStringLiteral("Android app (*.apk)"));
    panel.setWindowTitle(L("install.panelMessage"));
    panel.setLabelText(QFileDialog::Accept, L("install.button"));
    // A zero timer fires once exec() below runs its event loop, so the panel already exists on
    // screen when it is raised.
    QTimer::singleShot(0, &panel, [&panel] {
        panel.raise();
        panel.activateWindow();
    });
    int answer;
    {
        // The gate covers exactly the time the panel is open: the inner block ends it before
        // installAPK runs its own alert.
        FMGateClosed gate;
        answer = panel.exec();
    }
    if (answer == QDialog::Accepted && !panel.selectedFiles().isEmpty())
        installAPK(panel.selectedFiles().first());
    // Cleared after installAPK has read it, and also after a cancel; a leftover serial would
    // narrow a later install that did not come from a device menu.
    _installOnly.clear();
}

void FMDelegate::installCheckChanged(QObject *checkbox) {
    // A checkbox without the property yields a null pointer, which the next test catches.
    auto check = checkbox ? checkbox->property("installCheck").value<std::shared_ptr<InstallCheck>>() : nullptr;
    if (!check || !check->install)
        return;
    // One ticked box is enough to install; with none ticked the button is disabled, so the user
    // cannot confirm an empty choice.
    bool any = false;
    for (const QPointer<QCheckBox> &c : check->all)
        any = any || (c && c->isChecked());
    check->install->setEnabled(any);
}

void FMDelegate::installAPK(const QString &file) {
    QList<QStringList> targets;
    // Entries with fewer than three parts are passed over, because the name and the serial are
    // read by index from here on.
    for (const QStringList &t : activeTargets())
        if (t.size() >= 3 && (_installOnly.isEmpty() || t[2] == _installOnly))
            targets << t;
    if (targets.isEmpty()) {
        result(L("note.noHeadset"));
        return;
    }
    const QString fileName = QFileInfo(file).fileName();
    QStringList names;
    QList<QStringList> headsets, phones;
    for (const QStringList &t : targets) {
        names << QStringLiteral("• ") + t[1];
        (kindOf(t[2]) == QStringLiteral("android") ? phones : headsets) << t;
    }
    // Only a mix of headsets and phones gets checkboxes. With one sort of device the alert lists
    // the names, and all of them receive the package.
    const bool mixed = !headsets.isEmpty() && !phones.isEmpty();

    FMAlert alert;
    alert.setMessageText(L("install.confirmTitle", {fileName}));
    alert.setInformativeText(mixed ? L("install.confirmMixed") : L("install.confirmInfo", {names.join(u'\n')}));
    QPushButton *install = alert.addButton(L("install.button"));
    alert.addButton(L("button.cancel"));
    QList<QPointer<QCheckBox>> boxes;
    QList<std::shared_ptr<InstallCheck>> checks;
    if (mixed) {
        QList<QWidget *> views;
        // Builds a heading and one checkbox per device. Headsets start ticked and phones do not,
        // so a plain confirmation leaves the phones alone.
        const auto group = [&](const QString &title, const QList<QStringList> &list, bool ticked) {
            QLabel *heading = label(title);
            QFont f = heading->font();
            f.setWeight(QFont::DemiBold);
            f.setPointSizeF(f.pointSizeF() * 11.0 / 13.0);
            heading->setFont(f);
            views << heading;
            for (const QStringList &t : list) {
                auto *box = new QCheckBox(t[1]);
                box->setChecked(ticked);
                auto check = std::make_shared<InstallCheck>();
                check->target = t;
                check->install = install;
                box->setProperty("installCheck", QVariant::fromValue(check));
                // The box is captured by value and "this" is the context object, so the connection
                // ends with either of them.
                QObject::connect(box, &QCheckBox::toggled, this, [this, box] { installCheckChanged(box); });
                boxes << box;
                checks << check;
                views << box;
            }
            views.last()->setContentsMargins(0, 0, 0, 12);
        };
        group(L("install.headsets"), headsets, true);
        group(L("hs.androidTitle"), phones, false);
        // The complete list exists only after both groups are built. Filled in earlier, a
        // headset's check would not know the phone boxes, and the button could be disabled while a
        // phone is ticked.
        for (const auto &c : checks)
            c->all = boxes;
        QWidget *column = this->column(views, 6);
        column->setFixedWidth(300);
        column->adjustSize();
        alert.setAccessoryView(column);
    }
    // Any answer but 1000 ends here, before a device was touched.
    if (runAlert(alert) != 1000)
        return;
    if (mixed) {
        targets.clear();
        // boxes and checks were appended in pairs, so the same index belongs to the same device.
        for (qsizetype i = 0; i < boxes.size(); ++i)
            if (boxes[i] && boxes[i]->isChecked())
                targets << checks[i]->target;
        if (targets.isEmpty())
            return;
    }
    note(L("note.installing", {fileName}));

    struct Failures {
        std::mutex lock;
        QStringList lines;
    };
    // Shared ownership, because the jobs and the closing block run after this function has
    // returned.
    auto failures = std::make_shared<Failures>();
    auto group = FMGroup::create();
    for (const QStringList &t : targets) {
        // Each job captures its own copies of the target and the file path. The jobs run in
        // parallel, so one slow device does not hold up the others.
        group->async(FMGlobalQueue(FMQoS::UserInitiated), [this, t, file, failures] {
            // adb writes a failure to standard error: both streams are the answer.
            const QByteArray raw = runADBOutput({QStringLiteral("-s"), t[0], QStringLiteral("install"),
                                                 QStringLiteral("-r"), file},
                                                600, true);
            // Bytes that are not UTF-8 become U+FFFD: a failure code stays readable.
            const QString out = QString::fromUtf8(raw);
            // "Success" counts only at the start of a line, since adb may print other lines before
            // it; the word inside another message is not taken as an answer.
            if (out.startsWith(QStringLiteral("Success")) || out.contains(QStringLiteral("\nSuccess")))
                return;
            // Stays the reason when the output has no "Failure [" part, for example when it is
            // empty.
            QString reason = L("note.installNoAnswer");
            const qsizetype at = out.indexOf(QStringLiteral("Failure ["));
            if (at >= 0) {
                // 9 is the length of "Failure [". From "Failure [INSTALL_FAILED_X]" the code
                // between the brackets remains; without a closing bracket the rest of the output
                // is used.
                const QString rest = out.mid(at + 9);
                const qsizetype end = rest.indexOf(u']');
                reason = installReason(end >= 0 ? rest.left(end) : rest);
            }
            FMSystemLog(FMFormat(QStringLiteral("Brisko Mirror: install on %@ failed: %@"), {t[1], out.trimmed()}));
            // Several jobs can fail at the same moment, and QStringList may not be changed from
            // two threads at once.
            std::lock_guard g(failures->lock);
            failures->lines << FMFormat(QStringLiteral("%@ (%@)"), {t[1], reason});
        });
    }
    const int total = int(targets.size());
    // Runs once every job is done, so the lines are read without the lock. With 3 targets and 1
    // failure line the summary counts 2 of 3.
    group->notify(FMMainQueue(), [this, failures, total, fileName] {
        const int failed = int(failures->lines.size());
        const QString ok = QString::number(total - failed);
        if (failed == 0)
            result(L("note.installedAll", {fileName, ok, QString::number(total)}));
        else
            result(L("note.installedSome", {ok, QString::number(total), failures->lines.join(L("list.separator"))}));
    });
}
