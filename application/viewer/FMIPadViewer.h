// The viewer process of one cabled iPhone or iPad: the application delegate of the executable's
// viewer mode. The entry sets its fields and runs the application; `start` runs once the event
// loop does.
#pragma once

#include <QObject>
#include <QString>

class FMIPadViewer : public QObject {
    Q_OBJECT

public:
    explicit FMIPadViewer(QObject *parent = nullptr) : QObject(parent) {}

    // Runs on the first turn of the event loop.
    void start();
    // Ends the viewer's run with `code` (0 ended normally, 3 no usable picture).
    void quitWith(int code);

    QString uid;    // the device's uid
    bool front = false;  // start in front of other windows
    bool quiet = false;  // stay hidden until the first picture
    QString sup;    // the support folder
    QString dir;    // the viewer folder: sup + "/ipad/" + uid
};
