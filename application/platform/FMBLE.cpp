/*
 * Makes centrals through a replaceable factory, falling back to QtBluetooth, and brings UUID text
 * to one comparable form.
 */
#include "FMBLE.h"

#include <QRegularExpression>
#include <QUuid>

namespace {

std::mutex g_factoryMutex;
FMBLEFactory g_factory;

}  // namespace

FMBLECentralRef FMMakeBLECentral(FMQueueRef queue) {
    FMBLEFactory f;
    {
        // The factory is copied under the lock and called after it is released, so it may itself
        // replace the factory without deadlock.
        std::lock_guard g(g_factoryMutex);
        f = g_factory;
    }
    return f ? f(std::move(queue)) : FMMakeQtBLECentral(std::move(queue));
}

void FMSetBLEFactory(FMBLEFactory factory) {
    std::lock_guard g(g_factoryMutex);
    g_factory = std::move(factory);
}

QString FMBLEUuid(const QString &text) {
    const QString t = text.trimmed();
    static const QRegularExpression shortForm("^(?:0x)?([0-9A-Fa-f]{4}|[0-9A-Fa-f]{8})$");
    if (auto m = shortForm.match(t); m.hasMatch()) {
        // For example, "0x180f" is padded to "0000180f" and ends as
        // 0000180F-0000-1000-8000-00805F9B34FB.
        const QString v = m.captured(1).rightJustified(8, '0');
        return (v + "-0000-1000-8000-00805F9B34FB").toUpper();
    }
    const QUuid u = QUuid::fromString(t);
    if (u.isNull())
        return {};
    return u.toString(QUuid::WithoutBraces).toUpper();
}
