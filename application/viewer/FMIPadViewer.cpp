#include "FMIPadViewer.h"

#include <QCoreApplication>

void FMIPadViewer::start() {
    // This platform has no capture source for cabled iPhones and iPads yet: the device is never
    // found, which the viewer reports as "no usable picture".
    quitWith(3);
}

void FMIPadViewer::quitWith(int code) { QCoreApplication::exit(code); }
