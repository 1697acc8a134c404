/*
 * Checks the small builders with which the delegate makes labels, buttons, columns, rows, menu
 * items and symbol images. Layout tests show the built widget and process events before they
 * measure it, since positions are settled only then. Actions are followed through the recording
 * delegate, whose calls list gains an entry when a button or menu item reaches it. The image tests
 * switch the icon theme for the whole process, so each sets the search path and theme name it
 * relies on.
 */
#include "FMRecordingDelegate.h"
#include "FMSymbols.h"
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
    // Widgets may be created only once a QApplication exists, so FMTestApp() has to run before any
    // test body builds one.
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
    }
    // Must stay declared before d: members are constructed in this order, and d is given the
    // clock.
    FMManualClock clock;
    FMRecordingDelegate d{nullptr, clock};
};

namespace {

// Gives null when the widget has no layout or one of another kind, so callers assert on the result
// before using it.
QBoxLayout *boxOf(QWidget *w) { return qobject_cast<QBoxLayout *>(w->layout()); }

}  // namespace

TEST_F(UIBuilders, LabelsWrapAreNotSelectableAndKeepWiFiTogether) {
    struct Case {
        bool secondary;
        QString text, shown;
    };
    // U+2011 is the non-breaking hyphen. With an ordinary one, word wrap could split "Wi-" from
    // "Fi" at the end of a line. The third case below has the word twice, so replacing only the
    // first would fail.
    const QString nb = QString::fromUtf8("Wi\u2011Fi");
    for (const Case &c : {Case{false, "Wi-Fi is off", nb + " is off"}, Case{false, "Wireless <b>debugging</b>", "Wireless <b>debugging</b>"},
                          Case{true, "Join Wi-Fi or Wi-Fi Direct", "Join " + nb + " or " + nb + " Direct"},
                          Case{true, "plain", "plain"}}) {
        // The builder returns a widget without a parent here, so the test has to own it.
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
    // The recorded call contains the sender's object name, which is how the test proves that the
    // button itself was the sender.
    b->setObjectName("setup-button");
    EXPECT_EQ(b->text(), "Set up");
    b->click();
    EXPECT_EQ(d.calls, QStringList{"showSetup from setup-button"});
    std::unique_ptr<QPushButton> none(d.button("Nothing", nullptr));
    none->click();
    EXPECT_EQ(d.calls.size(), 1);
}

TEST_F(UIBuilders, ColumnStacksItsViewsOnTheLeadingEdgeWithTheGivenSpacing) {
    for (const int spacing : {0, 4, 12}) {
        QList<QWidget *> views{d.label("a much longer text"), d.button("b", nullptr), d.secondary("c")};
        std::unique_ptr<QWidget> stack(d.column(views, spacing));
        QBoxLayout *box = boxOf(stack.get());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->direction(), QBoxLayout::TopToBottom);
        EXPECT_EQ(box->spacing(), spacing);
        EXPECT_EQ(box->contentsMargins(), QMargins(0, 0, 0, 0));
        ASSERT_EQ(box->count(), 3);
        // Wider than the views need, so that a centred or trailing view would no longer start at x
        // 0.
        stack->resize(400, stack->sizeHint().height());
        stack->show();
        QCoreApplication::processEvents();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(box->itemAt(i)->widget(), views[i]);
            EXPECT_EQ(box->itemAt(i)->alignment(), Qt::AlignLeading);
            EXPECT_EQ(views[i]->x(), 0) << i;
            if (i > 0) {
                // QRect::bottom() is the last row inside the rectangle, hence the + 1. A view at y
                // 0 with height 20 has bottom 19, and with spacing 4 the next one starts at 24.
                EXPECT_EQ(views[i]->y(), views[i - 1]->geometry().bottom() + 1 + spacing) << i;
            }
        }
    }
}

TEST_F(UIBuilders, RowPutsItsViewsOnOneBaselineEightPointsApart) {
    // Views of different heights: a large label, a small one, a button and a plain view.
    struct Case {
        // The size of the first label changes how far text reaches above the common baseline,
        // while the plain view keeps its fixed 50 pixels.
        int bigPoints;
        Qt::LayoutDirection direction;
    };
    for (const Case c : {Case{30, Qt::LeftToRight}, Case{14, Qt::LeftToRight}, Case{30, Qt::RightToLeft}}) {
        QLabel *big = d.label("Big");
        QFont f = big->font();
        f.setPointSize(c.bigPoints);
        big->setFont(f);
        QLabel *small = d.secondary("small text");
        QPushButton *b = d.button("Button", nullptr);
        auto *plain = new QWidget;
        plain->setFixedSize(20, 50);
        const QList<QWidget *> views{big, small, b, plain};
        std::unique_ptr<QWidget> r(d.row(views));
        r->setLayoutDirection(c.direction);
        QLayout *layout = r->layout();
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(layout->spacing(), 8);
        EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
        ASSERT_EQ(layout->count(), 4);
        r->resize(r->sizeHint());
        r->show();
        QCoreApplication::processEvents();
        // Holds for a single line of text that starts at the top of the contents: y 10, top 0 and
        // ascent 12 give a baseline of 22.
        auto labelBaseline = [](QLabel *l) { return l->y() + l->contentsRect().top() + l->fontMetrics().ascent(); };
        const int baseline = labelBaseline(big);
        EXPECT_EQ(labelBaseline(small), baseline);
        // Takes the button's text as vertically centred: half of the spare height, then the
        // ascent. With height 30 and font height 17 that half is 6.5, so the result can fall
        // between pixels and one pixel of tolerance is allowed.
        EXPECT_NEAR(b->y() + (b->height() - b->fontMetrics().height()) / 2.0 + b->fontMetrics().ascent(), baseline, 1.0);
        // A view without text has no baseline of its own, so it stands on the line with its bottom
        // edge.
        EXPECT_EQ(plain->geometry().bottom() + 1, baseline);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(layout->itemAt(i)->widget(), views[i]);
            EXPECT_EQ(views[i]->parentWidget(), r.get());
            // Lining up baselines shifts views up or down; at the size hint none of them may stick
            // out of the row.
            EXPECT_GE(views[i]->y(), 0);
            EXPECT_LE(views[i]->geometry().bottom(), r->height() - 1);
        }
        for (int i = 1; i < 4; ++i) {
            // In a right-to-left row the previous view lies to the right, so the two edges swap
            // roles. right(), like bottom(), is the last pixel inside, hence + 1 before the gap of
            // 8.
            const QRect prev = views[i - 1]->geometry(), cur = views[i]->geometry();
            if (c.direction == Qt::LeftToRight)
                EXPECT_EQ(cur.left(), prev.right() + 1 + 8) << i;
            else
                EXPECT_EQ(prev.left(), cur.right() + 1 + 8) << i;
        }
        const QRect first = views[0]->geometry();
        // The first view touches the leading edge in either direction: from right to left, in a
        // row 200 wide, its right() is 199 and the difference is 0.
        EXPECT_EQ(c.direction == Qt::LeftToRight ? first.left() : r->width() - 1 - first.right(), 0);
    }
}

TEST_F(UIBuilders, AnEmptyColumnIsFilledLater) {
    std::unique_ptr<QWidget> column(d.column({}, 4));
    QBoxLayout *box = boxOf(column.get());
    // A column without views must still carry its layout, as that is the way later views are
    // added.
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
    // An item without an action does nothing when performed, so the list below holds only the
    // first item's call.
    second->perform();
    EXPECT_EQ(d.calls, QStringList{"showHeadsets"});

    // The result must not depend on the earlier state: a toggle would pass for some of these
    // starting values and fail for others.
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
    // The icon is found only through this index, which names the directory holding it and the size
    // it serves.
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
    // The item still carries "bm-record" at this point, so this also proves that an unknown symbol
    // clears the earlier image instead of leaving it.
    FMDelegate::showImage(&item, "record.circle.fill.unknown");
    EXPECT_EQ(item.image, "");

    // A symbol of the table whose names the theme lacks still has an image: the program's own.
    FMDelegate::showImage(&item, "paperclip");
    EXPECT_EQ(item.image, "paperclip");
    const QIcon own = FMSymbolIcon("paperclip");
    EXPECT_FALSE(own.pixmap(16, 16).isNull());
    EXPECT_TRUE(own.name().isEmpty()) << "not a theme icon";
    // One the theme has comes from the theme, by its freedesktop name.
    ASSERT_TRUE(dot.save(themes + "/bmtest/16x16/apps/network-wireless.png"));
    QIcon::setThemeName("bmtest");  // looks again
    EXPECT_EQ(FMSymbolIcon("wifi").name(), "network-wireless");
}

// The desktop's usual theme (Adwaita here) has images for the symbols of the status menu and
// the settings' tabs under the names of the table.
TEST(Symbols, TheMenusSymbolsComeFromAFreedesktopTheme) {
    // This test has no fixture, so it has to make the application itself.
    FMTestApp();
    QIcon::setThemeSearchPaths({"/usr/share/icons"});
    QIcon::setThemeName("Adwaita");
    for (const char *symbol :
         {"exclamationmark.triangle", "arrow.down.circle", "power", "cable.connector", "wifi",
          "smartphone", "gearshape", "keyboard", "folder", "plus", "minus", "photo", "person.2"}) {
        // Testing for a null icon would not be enough: a symbol missing from the theme can fall
        // back to the program's own image, which is not null but has an empty name, as with
        // "paperclip" above.
        EXPECT_FALSE(FMSymbolIcon(symbol).name().isEmpty()) << symbol << ": none of "
            << FMSymbolIconNames(symbol).join(", ").toStdString() << " is in the theme";
    }
    EXPECT_TRUE(FMSymbolIcon("no.such.symbol").isNull());
}

