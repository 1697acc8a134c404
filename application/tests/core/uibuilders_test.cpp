#include "FMRecordingDelegate.h"
#include "FMTestSupport.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPushButton>

class UIBuilders : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
    }
    FMManualClock clock;
    FMRecordingDelegate d{nullptr, clock};
};

namespace {

QBoxLayout *boxOf(QWidget *w) { return qobject_cast<QBoxLayout *>(w->layout()); }

}  // namespace

TEST_F(UIBuilders, LabelsWrapAreNotSelectableAndKeepWiFiTogether) {
    struct Case {
        bool secondary;
        QString text, shown;
    };
    const QString nb = QString::fromUtf8("Wi\u2011Fi");
    for (const Case &c : {Case{false, "Wi-Fi is off", nb + " is off"}, Case{false, "Wireless <b>debugging</b>", "Wireless <b>debugging</b>"},
                          Case{true, "Join Wi-Fi or Wi-Fi Direct", "Join " + nb + " or " + nb + " Direct"},
                          Case{true, "plain", "plain"}}) {
        std::unique_ptr<QLabel> l(c.secondary ? d.secondary(c.text) : d.label(c.text));
        EXPECT_EQ(l->text(), c.shown);
        EXPECT_TRUE(l->wordWrap());
        EXPECT_EQ(l->textFormat(), Qt::PlainText);
        EXPECT_EQ(l->textInteractionFlags(), Qt::NoTextInteraction);
        if (c.secondary) {
            EXPECT_LT(l->font().pointSizeF(), QApplication::font().pointSizeF());
            EXPECT_EQ(l->foregroundRole(), QPalette::PlaceholderText);
        } else {
            EXPECT_EQ(l->font().pointSizeF(), QApplication::font().pointSizeF());
            EXPECT_NE(l->foregroundRole(), QPalette::PlaceholderText);
        }
    }
}

TEST_F(UIBuilders, ButtonSendsItsActionToTheDelegateWithItselfAsSender) {
    std::unique_ptr<QPushButton> b(d.button("Set up", &FMDelegate::showSetup));
    b->setObjectName("setup-button");
    EXPECT_EQ(b->text(), "Set up");
    b->click();
    EXPECT_EQ(d.calls, QStringList{"showSetup from setup-button"});
    std::unique_ptr<QPushButton> none(d.button("Nothing", nullptr));
    none->click();
    EXPECT_EQ(d.calls.size(), 1);
}

TEST_F(UIBuilders, RowAndColumnStackTheirViewsInOrderWithTheirSpacingAndAlignment) {
    struct Case {
        bool row;
        int views, spacing;  // spacing: given to column, ignored for row
        QBoxLayout::Direction direction;
        int expectSpacing;
        Qt::Alignment alignment;
    };
    for (const Case &c : {Case{true, 3, 0, QBoxLayout::LeftToRight, 8, Qt::AlignBaseline},
                          Case{true, 1, 0, QBoxLayout::LeftToRight, 8, Qt::AlignBaseline},
                          Case{false, 2, 12, QBoxLayout::TopToBottom, 12, Qt::AlignLeading},
                          Case{false, 2, 0, QBoxLayout::TopToBottom, 0, Qt::AlignLeading},
                          Case{false, 0, 6, QBoxLayout::TopToBottom, 6, Qt::AlignLeading}}) {
        QList<QWidget *> views;
        for (int i = 0; i < c.views; ++i)
            views << (i % 2 ? static_cast<QWidget *>(d.button(QString("b%1").arg(i), nullptr))
                            : d.label(QString("a much longer text number %1").arg(i)));
        std::unique_ptr<QWidget> stack(c.row ? d.row(views) : d.column(views, c.spacing));
        QBoxLayout *box = boxOf(stack.get());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->direction(), c.direction);
        EXPECT_EQ(box->spacing(), c.expectSpacing);
        EXPECT_EQ(box->contentsMargins(), QMargins(0, 0, 0, 0));
        ASSERT_EQ(box->count(), c.views);
        for (int i = 0; i < c.views; ++i) {
            EXPECT_EQ(box->itemAt(i)->widget(), views[i]);
            EXPECT_EQ(box->itemAt(i)->alignment(), c.alignment);
            EXPECT_EQ(views[i]->parentWidget(), stack.get());
        }
    }
}

TEST_F(UIBuilders, AnEmptyColumnIsFilledLater) {
    std::unique_ptr<QWidget> column(d.column({}, 4));
    QBoxLayout *box = boxOf(column.get());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->count(), 0);
    box->addWidget(d.label("later"));
    EXPECT_EQ(box->count(), 1);
}

TEST_F(UIBuilders, MenuItemsAreAppendedWithTheirActionAndTheirStateSubtitleAndImage) {
    FMMenu menu;
    FMMenuItem *first = d.add("Headsets", &FMDelegate::showHeadsets, &menu);
    FMMenuItem *second = d.add("Heading", nullptr, &menu);
    ASSERT_EQ(menu.items(), (QList<FMMenuItem *>{first, second}));
    EXPECT_EQ(first->title, "Headsets");
    EXPECT_EQ(first->keyEquivalent, "");
    EXPECT_EQ(first->target, &d);
    first->perform();
    second->perform();
    EXPECT_EQ(d.calls, QStringList{"showHeadsets"});

    for (const FMItemState before : {FMItemState::Off, FMItemState::On, FMItemState::Mixed}) {
        first->state = before;
        FMDelegate::on(first, true);
        EXPECT_EQ(first->state, FMItemState::On);
        first->state = before;
        FMDelegate::on(first, false);
        EXPECT_EQ(first->state, FMItemState::Off);
    }

    FMDelegate::subtitle(first, "2 devices");
    EXPECT_EQ(first->subtitle, "2 devices");
}

TEST_F(UIBuilders, ImagesComeFromTheIconThemeAndAnUnknownSymbolLeavesNone) {
    // A theme of our own with one icon.
    const QString themes = QString::fromStdString(root) + "/icons";
    QDir().mkpath(themes + "/bmtest/16x16/apps");
    FMWriteFile((themes + "/bmtest/index.theme").toStdString(),
                "[Icon Theme]\nName=bmtest\nDirectories=16x16/apps\n\n[16x16/apps]\nSize=16\nType=Fixed\n");
    QImage dot(16, 16, QImage::Format_ARGB32);
    dot.fill(Qt::red);
    ASSERT_TRUE(dot.save(themes + "/bmtest/16x16/apps/bm-record.png"));
    QIcon::setThemeSearchPaths({themes});
    QIcon::setThemeName("bmtest");

    FMMenuItem item("Record");
    FMDelegate::showImage(&item, "bm-record");
    EXPECT_EQ(item.image, "bm-record");
    FMDelegate::showImage(&item, "record.circle.fill.unknown");
    EXPECT_EQ(item.image, "");
}
