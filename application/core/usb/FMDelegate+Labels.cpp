// Custom names, the unique session labels and the window icon with the label's pill.
#include "FMDelegate.h"

#include "FMAlert.h"
#include "FMIdentity.h"
#include "FMLocalize.h"
#include "FMMenu.h"
#include "platform/FMPaths.h"
#include "platform/FMWindows.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>

#include <signal.h>

#include <algorithm>

namespace {

// Menu items carry the serial in representedObject, other senders in the property "serial"; a null
// sender gives an empty string.
QString serialOfSender(QObject *sender) {
    if (auto *item = qobject_cast<FMMenuItem *>(sender))
        return item->representedObject.toString();
    return sender ? sender->property("serial").toString() : QString();
}

// The engine pid of a device folder when it is above 0.
pid_t enginePid(const FMDelegate &d, const QString &serial) {
    // Text that is not a number, including an empty file, leaves ok false and gives 0, which the
    // callers take as "no engine".
    bool ok = false;
    const long pid = d.read(FMDelegate::devKey(serial, QStringLiteral("tessview.pid"))).toLong(&ok);
    return ok && pid > 0 ? pid_t(pid) : 0;
}

}  // namespace

QString FMDelegate::customNameFrom(const QString &typed) {
    QString name = typed.trimmed();
    // The pair goes first: replaced one by one, "\r\n" would leave two spaces instead of one.
    name.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    name.replace(u'\n', u' ');
    name.replace(u'\r', u' ');
    // A name of exactly 40 UTF-16 units stays whole; from 41 on it is cut.
    if (name.size() > 40)
        name = FMCutName(name, 39);
    // Empty means "no custom name" to renameHeadset, so it is returned as it is and does not pass
    // through FMSafeName.
    return name.isEmpty() ? QString() : FMSafeName(name);
}

void FMDelegate::renameHeadset(QObject *sender) {
    const QString serial = serialOfSender(sender);
    const QString key = devKey(serial, QStringLiteral("name"));
    // An empty key means that this serial has no usable device folder, so there is nowhere to
    // store a name.
    if (key.isEmpty())
        return;
    FMAlert alert;
    alert.setMessageText(L("rename.title"));
    alert.setInformativeText(L("rename.info"));
    auto *field = new QLineEdit(customName(serial));
    field->setPlaceholderText(L("rename.placeholder"));
    field->setFixedSize(260, 24);
    alert.setAccessoryView(field);
    alert.addButton(L("rename.ok"));
    alert.addButton(L("button.cancel"));
    field->setFocus();
    if (runAlert(alert) != 1000)
        return;
    const QString name = customNameFrom(field->text());
    // Clearing the field takes the custom name away: the file is removed rather than written
    // empty.
    if (name.isEmpty()) {
        remove(key);
    } else {
        // The device folder may not exist yet when a name is given.
        QDir().mkpath(path(devKey(serial)));
        write(name, key);
    }
    // With false this call restarts no engine; the renamed device's own engine, if one is
    // recorded, is restarted just below.
    updateLabelsRestarting(false);
    if (enginePid(*this, serial) > 0)
        restartSerial(serial);
}

void FMDelegate::updateLabelsRestarting(bool restart) {
    // Iterates over a copy, because entries are removed from the set on the way. An ended session
    // gives its label free for others.
    for (const QString &s : QSet<QString>(_labeled))
        if (!_sessions.contains(s))
            _labeled.remove(s);
    QStringList candidates;
    // A session marked "lost" gets no new label for now, but one it already holds stays reserved
    // below.
    for (auto it = _sessions.constBegin(); it != _sessions.constEnd(); ++it)
        if (!exists(devKey(it.key(), QStringLiteral("lost"))))
            candidates << it.key();
    // Slot order first, the serial as the tie-break: the same sessions then get the same numbers
    // however the hash orders them.
    std::sort(candidates.begin(), candidates.end(), [this](const QString &a, const QString &b) {
        return _slots.value(a) != _slots.value(b) ? _slots.value(a) < _slots.value(b) : a < b;
    });
    QSet<QString> inUse;
    // Labels already given out are collected first, so a running session keeps its label and the
    // newcomer takes the number.
    for (const QString &s : _labeled)
        if (const QString l = read(devKey(s, QStringLiteral("label"))); !l.isEmpty())
            inUse.insert(l);
    for (const QString &s : candidates) {
        if (_labeled.contains(s) || devKey(s).isEmpty())
            continue;
        const QString base = shortLabel(s);
        QString label = base;
        // The first free one wins: with "Arc" and "Arc 2" in use, the base "Arc" becomes "Arc 3".
        for (int n = 2; inUse.contains(label); ++n)
            label = FMFormat(QStringLiteral("%@ %d"), {base, n});
        // Reserved at once, so the next candidate in this loop cannot pick the same label.
        inUse.insert(label);
        _labeled.insert(s);
        QDir().mkpath(path(devKey(s)));
        // The stored label already fits: the icon is not drawn again and a running engine is not
        // disturbed.
        if (read(devKey(s, QStringLiteral("label"))) == label)
            continue;
        write(label, devKey(s, QStringLiteral("label")));
        renderIcon(label, devKey(s), kindOf(s));
        const pid_t pid = enginePid(*this, s);
        // Signal 0 delivers nothing and only tests whether the process exists, which filters out
        // the pid an ended engine left behind.
        if (restart && pid > 0 && ::kill(pid, 0) == 0) {
            // The restart mark holds the pid of the engine to replace, and it is on disk before
            // that engine is stopped.
            write(read(devKey(s, QStringLiteral("tessview.pid"))), devKey(s, QStringLiteral("restart")));
            stopTessview(pid);
        }
    }
}

QImage FMDelegate::labelIcon(const QString &label, const QString &kind, const QImage &base) {
    QImage image(512, 512, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Without a base picture the canvas stays transparent and the icon is the pill alone.
    if (!base.isNull())
        p.drawImage(QRectF(0, 0, 512, 512), base);
    // Yellow with black text is the default; the three kinds below replace both colours together
    // so the text stays readable.
    QColor fill = QColor::fromRgbF(0.94f, 0.78f, 0.00f);
    QColor text = Qt::black;
    if (kind == QStringLiteral("vuzix"))
        fill = QColor::fromRgbF(0.10f, 0.42f, 0.85f), text = Qt::white;
    else if (kind == QStringLiteral("moziware"))
        fill = QColor::fromRgbF(0.18f, 0.62f, 0.33f), text = Qt::white;
    else if (kind == QStringLiteral("android"))
        fill = QColor::fromRgbF(0.39f, 0.39f, 0.42f), text = Qt::white;
    QFont font;
    font.setPixelSize(96);
    font.setWeight(QFont::Black);
    QFontMetricsF m(font);
    qreal w = m.horizontalAdvance(label);
    // The pill adds 28 on each side and may be 508 wide, which leaves 452 for the text.
    if (w + 56 > 508) {
        // 43392 is 96 × 452, so the size shrinks in proportion: a text 600 wide at 96 pixels gets
        // int(72.3) = 72 and is then about 450 wide. The metrics are taken anew because the
        // drawing below uses them.
        font.setPixelSize(std::max(1, int(43392 / w)));
        m = QFontMetricsF(font);
        w = m.horizontalAdvance(label);
    }
    const qreal h = m.height();
    // Capped at 508 in case the smaller font still comes out slightly too wide; the pill is then
    // centred on the 512 canvas.
    const qreal n = std::min(w + 56, qreal(508));
    const qreal x = (512 - n) / 2;
    // The layout is given with the origin at the bottom left; the image's is at the top left.
    const qreal pillTop = 512 - 10 - (h + 16);
    QPainterPath pill;
    pill.addRoundedRect(QRectF(x, pillTop, n, h + 16), (h + 16) / 2, (h + 16) / 2);
    p.fillPath(pill, fill);
    p.setFont(font);
    p.setPen(text);
    // The text's baseline lies 18 above the bottom, its descent below that.
    p.drawText(QPointF(x + n / 2 - w / 2, 512 - 18 - m.descent()), label);
    // Painting ends before the image leaves the function, so no painter is still active on it.
    p.end();
    return image;
}

QString FMDelegate::renderIcon(const QString &label, const QString &dir, const QString &kind) {
    if (label.isEmpty() || path(dir).isEmpty())
        return QString();
    const QString folder = path(dir + QStringLiteral("/icon"));
    QDir().mkpath(folder);
    // A resource that cannot be loaded gives a null image, which labelIcon accepts.
    const QImage base(QString::fromStdString(FMPaths::resource("tessview.png")));
    // QSaveFile writes to a temporary file and replaces the icon on commit. If encoding fails
    // there is no commit, and the earlier icon stays intact.
    QSaveFile out(folder + QStringLiteral("/tessview.png"));
    if (out.open(QIODevice::WriteOnly) && labelIcon(label, kind, base).save(&out, "PNG"))
        out.commit();
    const QString disconnected = QString::fromStdString(FMPaths::resource("disconnected.png"));
    // Copied only once: this picture carries no label, and QFile::copy does not overwrite an
    // existing file.
    if (QFile::exists(disconnected) && !QFile::exists(folder + QStringLiteral("/disconnected.png")))
        QFile::copy(disconnected, folder + QStringLiteral("/disconnected.png"));
    return folder;
}

// Creates the window access on first use and keeps it for later calls.
FMWindows &FMDelegate::windows() {
    if (!_windows)
        _windows = FMX11Windows();
    return *_windows;
}

// Meant to be called repeatedly: each pass compares the recorded engine pid with the one seen
// before.
void FMDelegate::raiseNewWindows() {
    FMWindows &desk = windows();
    const pid_t front = desk.frontmostPid();
    for (auto it = _sessions.constBegin(); it != _sessions.constEnd(); ++it) {
        const QString &serial = it.key();
        const pid_t pid = enginePid(*this, serial);
        if (pid <= 0)
            continue;
        if (_lastPid.value(serial) == pid) {
            // While the pid is unchanged, the last known front state is kept up to date; a
            // replacement engine is judged by it. A new pid without a window is left unrecorded
            // and looked at again in the next pass.
            _wasFront.insert(serial, pid == front);
        } else if (desk.hasWindow(pid)) {
            // Asked before the insert, after which contains() would be true for every session.
            const bool known = _lastPid.contains(serial);
            _lastPid.insert(serial, pid);
            // The first engine of a session, or one restarted while it was in front.
            if (!known || _wasFront.value(serial))
                desk.activate(pid);
        }
    }
}
