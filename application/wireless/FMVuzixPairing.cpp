/*
 * Picks rectangles, codes, addresses and app names out of text that the headset's tools printed,
 * and reads this computer's adb public key. The two screen readers share one path: parse turns the
 * dump into a document, walk visits its elements, and FMUiBounds turns their bounds into
 * rectangles. The key from FMMacAdbKey is what FMAdbTrusts looks for. No state is kept, and
 * whatever is not found comes back as a null rectangle, an empty string or false.
 */
#include "FMVuzixPairing.h"

#include <QDomDocument>
#include <QFile>
#include <QRegularExpression>

#include <climits>
#include <functional>

namespace {

bool parse(const QByteArray &dump, QDomDocument &doc) {
    // A dump is plain XML; a document type declaration has no place in it and is refused, so
    // nothing is ever fetched or expanded.
    if (dump.contains("<!DOCTYPE") || dump.contains("<!ENTITY"))
        return false;
    // Text printed ahead of the XML is skipped, as the parser would reject it.
    const qsizetype start = dump.indexOf('<');
    if (start < 0)
        return false;
    return bool(doc.setContent(dump.mid(start)));
}

// Visits in document order, a parent before its children; the starting element itself is not
// visited. The "first match" choices below rest on this order.
void walk(const QDomElement &e, const std::function<void(const QDomElement &)> &visit) {
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
        visit(c);
        walk(c, visit);
    }
}

bool hasDescendant(const QDomElement &e, const QString &resourceId) {
    bool found = false;
    walk(e, [&](const QDomElement &c) {
        if (c.tagName() == "node" && c.attribute("resource-id") == resourceId)
            found = true;
    });
    return found;
}

}  // namespace

QRect FMUiBounds(const QString &text) {
    // Brackets and commas merely separate the numbers: "[0,96][480,140]" gives x 0, y 96, width
    // 480, height 44. The sign is kept, since a node may begin off screen.
    static const QRegularExpression number("-?[0-9]+");
    QList<int> v;
    auto it = number.globalMatch(text);
    while (it.hasNext() && v.size() < 4)
        v << it.next().captured().toInt();
    if (v.size() < 4 || !(v[0] < v[2]) || !(v[1] < v[3]))
        return {};
    // Corners far apart give a size no int holds.
    const qint64 w = qint64(v[2]) - v[0], h = qint64(v[3]) - v[1];
    if (w > INT_MAX || h > INT_MAX)
        return {};
    return QRect(v[0], v[1], int(w), int(h));
}

FMUiScreen FMUiReadScreen(const QByteArray &dump) {
    FMUiScreen s;
    QDomDocument doc;
    if (!parse(dump, doc))
        return s;
    const QDomElement top = doc.documentElement();
    if (top.tagName() != "hierarchy")
        return s;
    s.root = FMUiBounds(top.firstChildElement("node").attribute("bounds"));
    QList<QDomElement> rows;
    walk(top, [&](const QDomElement &e) {
        if (e.tagName() != "node")
            return;
        const QString id = e.attribute("resource-id");
        // Tested for null, so a close button with unusable bounds does not block a later one.
        if (id == "android:id/aerr_close" && s.crashClose.isNull())
            s.crashClose = FMUiBounds(e.attribute("bounds"));
        if (id == "com.android.settings:id/recycler_view")
            for (QDomElement c = e.firstChildElement("node"); !c.isNull(); c = c.nextSiblingElement("node"))
                if (hasDescendant(c, "android:id/icon"))
                    rows << c;
    });
    if (rows.size() >= 2) {
        const QRect r = FMUiBounds(rows[1].attribute("bounds"));
        // A row showing as a thin strip is not offered: bounds of [0,300][480,315] are 15 high and
        // leave pairingRow null.
        if (!r.isNull() && r.height() >= 20)
            s.pairingRow = r;
    }
    return s;
}

FMUiPairDialog FMUiReadPairDialog(const QByteArray &dump) {
    static const QRegularExpression codeRe("^[0-9]{6}$");
    static const QRegularExpression addrRe("^[0-9]{1,3}(\\.[0-9]{1,3}){3}:[0-9]{2,5}$");
    FMUiPairDialog d;
    QDomDocument doc;
    if (!parse(dump, doc))
        return d;
    QDomElement codeNode;
    QList<QPair<QString, QDomElement>> candidates;
    walk(doc.documentElement(), [&](const QDomElement &e) {
        if (!e.hasAttribute("text"))
            return;
        const QString t = e.attribute("text").trimmed();
        // The first six-digit text is the code. Addresses are all collected, because the right one
        // is known only once the code's place in the tree is.
        if (codeNode.isNull() && codeRe.match(t).hasMatch()) {
            codeNode = e;
            d.code = t;
        }
        if (addrRe.match(t).hasMatch())
            candidates << qMakePair(t, e);
    });
    if (codeNode.isNull())
        return d;
    // The code's chain of ancestors, the code node first.
    QList<QDomNode> chain;
    for (QDomNode n = codeNode; !n.isNull(); n = n.parentNode())
        chain << n;
    int best = -1;
    // Looks for the address whose lowest common ancestor with the code is closest to the code. An
    // address under the code's own parent scores 1, one that shares just the grandparent scores 2,
    // so the first wins. On a tie the earlier in the document stays.
    for (const auto &[text, node] : candidates) {
        for (QDomNode n = node; !n.isNull(); n = n.parentNode()) {
            const int steps = int(chain.indexOf(n));
            if (steps >= 0) {
                if (best < 0 || steps < best) {
                    best = steps;
                    d.address = text;
                }
                // Going further up could only find more distant ancestors.
                break;
            }
        }
    }
    return d;
}

QString FMMacAdbKey(const QString &home) {
    QFile f(home + "/.android/adbkey.pub");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // A public key file is one line; anything much longer is not one.
    const QString text = QString::fromUtf8(f.read(64 * 1024)).trimmed();
    // The key is the first word; a comment such as a user name may follow it.
    const QString word = text.section(QRegularExpression("\\s+"), 0, 0);
    return word.size() > 100 ? word : QString();
}

bool FMAdbTrusts(const QString &dumpsysAdb, const QString &key) {
    const qsizetype from = dumpsysAdb.indexOf("user_keys=");
    // An empty key must be refused here, because contains() is true for an empty string.
    if (key.isEmpty() || from < 0)
        return false;
    QString keys = dumpsysAdb.mid(from);
    // Cut off so that a key named only in the keystore part does not count as a user key.
    const qsizetype store = keys.indexOf("keystore=");
    if (store >= 0)
        keys.truncate(store);
    return keys.contains(key);
}

QString FMUiCrashedVuzixApp(const QString &window) {
    static const QString marker = "Application Error: ";
    if (!window.contains(marker + "com.vuzix."))
        return {};
    // Everything after the marker is taken, so the name must end the window text apart from the
    // characters trimmed below: "com.vuzix.x}" and a line break give "com.vuzix.x".
    QString app = window.mid(window.indexOf(marker) + marker.size());
    static const QString trimmed = "} \n\r";
    while (!app.isEmpty() && trimmed.contains(app.back()))
        app.chop(1);
    while (!app.isEmpty() && trimmed.contains(app.front()))
        app.remove(0, 1);
    return app;
}
