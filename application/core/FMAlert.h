// The application's alert: message text, informative text, buttons in order, an optional
// accessory view and a style. Run it through FMDelegate::runAlert, which shows one at a time.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

// Responses: the first button answers 1000, the second 1001, the third 1002; -1001 means the
// alert was not shown, or was closed by termination.
inline constexpr int FMAlertFirstButtonReturn = 1000;
inline constexpr int FMAlertSecondButtonReturn = 1001;
inline constexpr int FMAlertThirdButtonReturn = 1002;
inline constexpr int FMModalResponseAbort = -1001;

class FMAlert : public QDialog {
    Q_OBJECT
public:
    enum class Style { Warning, Informational, Critical };

    explicit FMAlert(QWidget *parent = nullptr);

    void setMessageText(const QString &text);
    QString messageText() const;
    void setInformativeText(const QString &text);
    QString informativeText() const;
    void setAlertStyle(Style style);
    Style alertStyle() const { return m_style; }
    // The first button is the default (Return); the one titled "Cancel" answers Escape.
    QPushButton *addButton(const QString &title);
    const QList<QPushButton *> &buttons() const { return m_buttons; }
    // Shown between the texts and the buttons; the alert takes ownership.
    void setAccessoryView(QWidget *view);
    QWidget *accessoryView() const { return m_accessory; }

    // Ends a running alert with the abort response (-1001).
    void abort();

    void reject() override;

private:
    QLabel *m_message;
    QLabel *m_informative;
    QLabel *m_icon;
    QVBoxLayout *m_texts;
    QHBoxLayout *m_buttonRow;
    QWidget *m_accessory = nullptr;
    QList<QPushButton *> m_buttons;
    Style m_style = Style::Warning;
};

// Every "Wi-Fi" with a non-breaking hyphen (U+2011), so that the word never breaks.
QString FMNoBreakWiFi(const QString &text);
