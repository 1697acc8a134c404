/*
 * Builds a modal dialog from an icon, two text labels and a row of buttons, and turns the pressed
 * button into the number that exec() returns. The constructor lays out the fixed parts; callers
 * then set texts, style and accessory and add buttons before running it. Each button's click ends
 * the dialog with a response taken from its position in m_buttons, so the order of addButton calls
 * decides what the answers mean. Closing by Escape is routed through the same clicks.
 */
#include "FMAlert.h"

#include "FMLocalize.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

// Applying it twice is harmless: replaced text no longer holds the ASCII hyphen it looks for.
QString FMNoBreakWiFi(const QString &text) {
    QString out = text;
    return out.replace(QStringLiteral("Wi-Fi"), QStringLiteral("Wi\u2011Fi"));
}

FMAlert::FMAlert(QWidget *parent) : QDialog(parent) {
    setModal(true);
    auto *outer = new QHBoxLayout(this);
    m_icon = new QLabel(this);
    m_icon->setAlignment(Qt::AlignTop);
    outer->addWidget(m_icon, 0, Qt::AlignTop);
    m_texts = new QVBoxLayout;
    outer->addLayout(m_texts, 1);

    // Texts can hold device names: plain text always.
    m_message = new QLabel(this);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    QFont bold = m_message->font();
    bold.setBold(true);
    m_message->setFont(bold);
    m_informative = new QLabel(this);
    m_informative->setTextFormat(Qt::PlainText);
    m_informative->setWordWrap(true);
    m_informative->hide();
    m_texts->addWidget(m_message);
    m_texts->addWidget(m_informative);

    m_buttonRow = new QHBoxLayout;
    m_buttonRow->addStretch(1);
    m_texts->addLayout(m_buttonRow);
    setAlertStyle(Style::Warning);
}

void FMAlert::setMessageText(const QString &text) { m_message->setText(text); }
QString FMAlert::messageText() const { return m_message->text(); }

void FMAlert::setInformativeText(const QString &text) {
    m_informative->setText(text);
    // An empty text hides the label, so it takes no room in the layout.
    m_informative->setVisible(!text.isEmpty());
}
QString FMAlert::informativeText() const { return m_informative->text(); }

void FMAlert::setAlertStyle(Style style) {
    m_style = style;
    const QStyle::StandardPixmap px = style == Style::Critical        ? QStyle::SP_MessageBoxCritical
                                      : style == Style::Informational ? QStyle::SP_MessageBoxInformation
                                                                      : QStyle::SP_MessageBoxWarning;
    // The parameter hides QWidget::style(), hence the explicit this->.
    const int size = this->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    m_icon->setPixmap(this->style()->standardIcon(px, nullptr, this).pixmap(size, size));
}

QPushButton *FMAlert::addButton(const QString &title) {
    auto *button = new QPushButton(title, this);
    // Taken before the append below: with no buttons yet it is 1000 + 0, for the third button 1000
    // + 2 = 1002.
    const int response = FMAlertFirstButtonReturn + int(m_buttons.size());
    connect(button, &QPushButton::clicked, this, [this, response] { done(response); });
    // The first button stands rightmost and is the default; later ones go to its left.
    m_buttonRow->insertWidget(1, button);
    // Otherwise a focused button would take over Return from the default one.
    button->setAutoDefault(false);
    if (m_buttons.isEmpty())
        button->setDefault(true);
    m_buttons.append(button);
    return button;
}

void FMAlert::setAccessoryView(QWidget *view) {
    if (m_accessory)
        m_accessory->deleteLater();
    m_accessory = view;
    if (view)
        m_texts->insertWidget(m_texts->indexOf(m_buttonRow), view);
}

void FMAlert::abort() { done(FMModalResponseAbort); }

void FMAlert::reject() {
    // Escape answers as the Cancel button; an alert without one cannot be dismissed that way.
    for (QPushButton *b : m_buttons)
        if (b->text() == L("button.cancel")) {
            b->click();
            return;
        }
}
