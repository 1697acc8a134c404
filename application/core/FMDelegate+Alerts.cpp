// Alerts and deferred work: one modal alert at a time, and work held until none is up.
#include "FMAlert.h"
#include "FMDelegate.h"

#include "platform/FMDispatch.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>

int FMDelegate::runAlert(FMAlert &alert) {
    if (QWidget *modal = QApplication::activeModalWidget()) {
        front(modal);
        QApplication::beep();
        return FMModalResponseAbort;
    }
    // A quit request still reaches termination while the alert runs: Qt delivers it through
    // the nested loop, and termination ends the alert with abort().
    alert.setMessageText(FMNoBreakWiFi(alert.messageText()));
    alert.setInformativeText(FMNoBreakWiFi(alert.informativeText()));
    alert.adjustSize();
    // Runs inside the modal loop, once it has started.
    QPointer<FMAlert> raised(&alert);
    QTimer::singleShot(0, &alert, [this, raised] {
        if (raised)
            raiseAlertWindow(raised);
    });
    int response;
    {
        FMGateClosed modal;
        response = alert.exec();
    }
    alert.hide();
    return response;
}

void FMDelegate::raiseAlertWindow(QWidget *window) {
    if (window && QApplication::activeModalWidget() == window) {
        window->raise();
        window->activateWindow();
    }
}

void FMDelegate::front(QWidget *window) {
    if (!window)
        return;
    window->show();
    window->raise();
    window->activateWindow();
}

void FMDelegate::afterModal(std::function<void()> callback) {
    // The gate holds the callback while an alert or menu of ours (or any modal or popup widget)
    // is up and hands it to the main queue once none is.
    QPointer<FMDelegate> self(this);
    FMGate::shared().whenOpen([self, callback = std::move(callback)]() mutable {
        if (self)
            self->runDeferredBlock(std::move(callback));
    });
}

void FMDelegate::runDeferredBlock(std::function<void()> callback) {
    if (_quitAfterModal || _quitting)
        return;
    // A modal window may have opened since the callback was scheduled.
    if (!FMGate::shared().isOpen()) {
        afterModal(std::move(callback));
        return;
    }
    callback();
}
