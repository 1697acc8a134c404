// A delegate whose later-subsystem operations record their calls, and a helper that answers alerts
// from inside their modal loop.
#pragma once

#include "FMAlert.h"
#include "FMDelegate.h"
#include "FMMenu.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <functional>

class FMRecordingDelegate : public FMDelegate {
public:
    using FMDelegate::FMDelegate;

    QStringList calls;
    QList<HeadsetInfo> infos;

    static QVariant object(QObject *sender) {
        auto *item = qobject_cast<FMMenuItem *>(sender);
        return item ? item->representedObject : QVariant();
    }
    void showHeadsets(QObject *) override { calls << "showHeadsets"; }
    void showSetup(QObject *s) override { calls << (s ? "showSetup from " + s->objectName() : "showSetup"); }
    void showGuideFor(const QString &serial) override { calls << "showGuide " + serial; }
    void showGuideKind(const QString &kind, const QString &serial) override {
        calls << "showGuideKind " + kind + (serial.isNull() ? QString(" (no serial)") : " " + serial);
    }
    void showHelperSettings(QObject *) override { calls << "showHelperSettings"; }
    void toggleAriFor(const HeadsetInfo &info) override {
        calls << "toggleAri " + info.value("serial").toString();
    }
    void showPresetEditor(QObject *) override { calls << "showPresetEditor"; }
    void showSupportConversation(const QString &id) override { calls << "showSupportConversation " + id; }
    void showUpdate(QObject *) override { calls << "showUpdate"; }
    void restartApp(QObject *) override { calls << "restartApp"; }
    void installHelperFor(const std::optional<HeadsetInfo> &info) override {
        calls << "installHelperMenu " + (info ? info->value("serial").toString() : QString("(all)"));
    }
    QList<HeadsetInfo> headsetInfos() override { return infos; }
};

// While it lives, every FMAlert that becomes the active modal window is handed to `answer`
// (which must end it, e.g. by clicking a button) from inside the alert's own modal loop.
class FMAlertAnswerer {
public:
    explicit FMAlertAnswerer(std::function<void(FMAlert &)> answer) : m_answer(std::move(answer)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (auto *a = qobject_cast<FMAlert *>(QApplication::activeModalWidget()))
                if (a->isVisible() && a != m_last) {
                    // Each alert once: one that stays up after its answer is the test's to end.
                    m_last = a;
                    ++count;
                    m_answer(*a);
                }
        });
        m_timer.start(1);
    }
    int count = 0;

private:
    std::function<void(FMAlert &)> m_answer;
    QTimer m_timer;
    QPointer<FMAlert> m_last;
};
