// The device tracker's side on the main thread: a changed USB list tells running sessions that
// their device is back on USB and starts a poll round at once.
#include "FMDelegate.h"

#include "FMEntry.h"

#include <QPointer>

void FMDelegate::startDeviceTracker() {
    if (_tracker)
        return;
    QPointer<FMDelegate> self(this);
    FMDeviceTracker::Options options;
    options.port = FMAdbPort.load();
    options.quitting = [this] { return _quitting.load(); };
    options.changed = [self](QStringList lines) {
        FMMainQueue()->async([self, lines] {
            if (self)
                self->usbDevicesChanged(lines);
        });
    };
    options.clock = _clock;
    _tracker = std::make_unique<FMDeviceTracker>(std::move(options));
    _tracker->start();
}

void FMDelegate::usbDevicesChanged(const QStringList &lines) {
    if (_quitting)
        return;
    for (const QString &line : lines) {
        const QStringList fields = line.split(u'\t');
        // The session script takes `usbnow` as the sign that its device is on USB again.
        if (fields.size() >= 2 && fields[1] == QLatin1String("device") &&
            _sessions.contains(fields[0]) && !devKey(fields[0]).isEmpty())
            write(QString(""), devKey(fields[0], QStringLiteral("usbnow")));
    }
    if (_polling)
        _pollAgain = true;
    else
        poll();
}
