// Session labels, custom names and the window icon.
#include "usb_support.h"

#include "FMLocalize.h"
#include "platform/FMProcFS.h"
#include "platform/FMProcess.h"

#include <QLineEdit>

namespace fs = std::filesystem;

class Labels : public FMUSBTest {
protected:
    void session(const QString &serial, int slot, const QString &shortName) {
        fs::create_directories(d.path("dev/" + serial).toStdString());
        d._sessions.insert(serial, 5000 + slot);
        d._slots.insert(serial, slot);
        if (!shortName.isEmpty())
            d._short.insert(serial, shortName);
    }
    QString label(const QString &serial) { return d.read("dev/" + serial + "/label"); }
};

TEST_F(Labels, UniqueBySlotAndFreedWhenASessionEnds) {
    session("C", 2, "N500");
    session("A", 0, "N500");
    session("B", 1, "N500");
    session("V", 3, "M400");
    session("X", 4, "");
    d.updateLabelsRestarting(true);
    EXPECT_EQ(label("A"), "N500");
    EXPECT_EQ(label("B"), "N500 2");
    EXPECT_EQ(label("C"), "N500 3");
    EXPECT_EQ(label("V"), "M400");
    EXPECT_EQ(label("X"), "RW");
    EXPECT_TRUE(fs::exists(d.path("dev/B/icon/tessview.png").toStdString()));
    EXPECT_TRUE(fs::exists(d.path("dev/B/icon/disconnected.png").toStdString()));

    // The first ends and a fourth starts in its slot: it gets N500, the others keep theirs.
    d._sessions.remove("A");
    d._slots.remove("A");
    d.updateLabelsRestarting(false);
    session("D", 0, "N500");
    d.updateLabelsRestarting(true);
    EXPECT_EQ(label("D"), "N500");
    EXPECT_EQ(label("B"), "N500 2");
    EXPECT_EQ(label("C"), "N500 3");

    // A session that waits for its device is labelled once it is back.
    session("L", 5, "N500");
    d.write("", "dev/L/lost");
    d.updateLabelsRestarting(true);
    EXPECT_FALSE(d.exists("dev/L/label"));
    d.remove("dev/L/lost");
    d.updateLabelsRestarting(true);
    EXPECT_EQ(label("L"), "N500 4");
}

TEST_F(Labels, AChangedLabelRestartsOnlyALiveEngine) {
    session("A", 0, "N500");
    // An engine pid whose process is gone: no marker.
    d.write("999999", "dev/A/tessview.pid");
    d.updateLabelsRestarting(true);
    EXPECT_FALSE(d.exists("dev/A/restart"));

    session("B", 1, "N500");
    d.write(QString::number(getpid()), "dev/B/tessview.pid");
    d.write("old", "dev/B/label");
    d.updateLabelsRestarting(true);
    EXPECT_EQ(d.read("dev/B/restart"), QString::number(getpid()));
    // The label is already right: nothing is restarted.
    d.remove("dev/B/restart");
    d._labeled.clear();
    d.updateLabelsRestarting(true);
    EXPECT_FALSE(d.exists("dev/B/restart"));
}

TEST(CustomName, CutAndMadeSafe) {
    const QString fortyFive = QString(45, u'a');
    const QString emoji = QString(38, u'b') + QString::fromUtf8("👍") + "cc";  // 👍 at 38 and 39
    const struct {
        QString typed, name;
    } cases[] = {
        {"   \n ", ""},
        {"  Front desk \n", "Front desk"},
        {"two\nlines", "two lines"},
        {"Lab: 3/4", "Lab- 3-4"},
        {QString(40, u'x'), QString(40, u'x')},
        {fortyFive, QString(39, u'a')},
        {emoji, QString(38, u'b')},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FMDelegate::customNameFrom(c.typed), c.name) << c.typed.toStdString();
}

TEST_F(Labels, RenameWritesTheNameAndRestartsTheEngine) {
    session("A", 0, "N500");
    // A running engine (the stub program), which the rename restarts.
    const std::string program = root + "/tessview";
    std::filesystem::copy_file(BM_STUB_TESSVIEW, program);
    FMSpawnSpec spec;
    spec.argv = {program};
    FMChild engine;
    ASSERT_TRUE(FMSpawn(spec, engine));
    std::atomic<bool> ended{false};
    auto watch = FMWatchExit(engine.pid, [&](FMExitStatus) { ended = true; });
    ASSERT_TRUE(FMPumpUntil([&] { return FMProcExe(engine.pid).ends_with("/tessview"); }));
    const QString pid = QString::number(engine.pid);
    d.write(pid, "dev/A/tessview.pid");
    FMMenuItem item;
    item.representedObject = QString("A");
    {
        FMAlertAnswerer answer([](FMAlert &a) {
            qobject_cast<QLineEdit *>(a.accessoryView())->setText("  Reception ");
            a.buttons().at(0)->click();
        });
        d.renameHeadset(&item);
    }
    EXPECT_EQ(d.read("dev/A/name"), "Reception");
    EXPECT_EQ(d.read("dev/A/restart"), pid);
    EXPECT_TRUE(FMPumpUntil([&] { return ended.load(); }));

    // Blanks only: the automatic name returns.
    FMAlertAnswerer blank([](FMAlert &a) {
        qobject_cast<QLineEdit *>(a.accessoryView())->setText("   ");
        a.buttons().at(0)->click();
    });
    d.renameHeadset(&item);
    EXPECT_FALSE(d.exists("dev/A/name"));
}

// The icon against a reference rendering: a tolerance per channel and for a few pixels, so that
// small differences of font rasterisation pass and a misplaced or miscoloured pill fails.
TEST_F(Labels, IconMatchesTheReference) {
    const QImage base(QString(BM_BUNDLE_DIR "/Contents/Resources/tessview.png"));
    ASSERT_FALSE(base.isNull());
    const struct {
        const char *label, *kind, *reference;
    } cases[] = {
        {"N500 2", "realwear", "icon-n500-2.png"},
        {"M400", "vuzix", "icon-m400.png"},
        {"A very long label here", "android", "icon-long.png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const QImage icon = FMDelegate::labelIcon(c.label, c.kind, base).convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(icon.size(), QSize(512, 512));
        const QString refPath = QString(BM_SOURCE_DIR "/application/tests/usb/data/") + c.reference;
        if (qEnvironmentVariableIsSet("BM_WRITE_REFERENCES"))
            icon.save(refPath);
        const QImage ref = QImage(refPath).convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(ref.size(), icon.size()) << refPath.toStdString();
        int off = 0;
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x) {
                const QRgb a = icon.pixel(x, y), b = ref.pixel(x, y);
                off += std::abs(qRed(a) - qRed(b)) > 48 || std::abs(qGreen(a) - qGreen(b)) > 48 ||
                       std::abs(qBlue(a) - qBlue(b)) > 48 || std::abs(qAlpha(a) - qAlpha(b)) > 48;
            }
        EXPECT_LT(off, 512 * 512 / 100);
    }
    // The pill's colour under the label, and the long label's pill at most 508 wide.
    const QImage rw = FMDelegate::labelIcon("N500 2", "realwear", QImage());
    EXPECT_EQ(rw.pixelColor(256, 480).rgb(), QColor::fromRgbF(0.94f, 0.78f, 0.0f).rgb());
    const QImage longer = FMDelegate::labelIcon(QString(60, u'W'), "vuzix", QImage());
    EXPECT_EQ(qAlpha(longer.pixel(1, 495)), 0);
    EXPECT_EQ(qAlpha(longer.pixel(510, 495)), 0);
    EXPECT_GT(qAlpha(longer.pixel(256, 495)), 0);
}

namespace {

struct FakeWindows : FMWindows {
    pid_t front = 0;
    QSet<pid_t> shown;
    QList<pid_t> activated;
    pid_t frontmostPid() override { return front; }
    bool hasWindow(pid_t pid) override { return shown.contains(pid); }
    void activate(pid_t pid) override { activated << pid; }
};

}  // namespace

// New engine windows come to the front: the first of a session, and one restarted while the one
// before it was in front.
TEST_F(Labels, NewEngineWindowsAreRaised) {
    auto fake = std::make_unique<FakeWindows>();
    FakeWindows &desk = *fake;
    d._windows = std::move(fake);
    session("A", 0, "N500");
    session("B", 1, "N500");
    d.write("101", "dev/A/tessview.pid");
    d.write("201", "dev/B/tessview.pid");
    desk.shown = {101};  // B's window is not up yet
    d.raiseNewWindows();
    EXPECT_EQ(desk.activated, QList<pid_t>{101});
    desk.shown.insert(201);
    d.raiseNewWindows();
    EXPECT_EQ(desk.activated, QList<pid_t>({101, 201}));

    // A is in front, B behind; both engines are restarted for a new option.
    desk.front = 101;
    d.raiseNewWindows();
    d.write("102", "dev/A/tessview.pid");
    d.write("202", "dev/B/tessview.pid");
    desk.shown = {102, 202};
    d.raiseNewWindows();
    EXPECT_EQ(desk.activated, QList<pid_t>({101, 201, 102}));
    d.raiseNewWindows();
    EXPECT_EQ(desk.activated.size(), 3);
}
