// Reading the headset's Settings screens for wireless-debugging pairing: `uiautomator` dumps
// parsed as XML (no DTDs, no external entities), the bounds of their nodes, the pairing row of the
// wireless-debugging list, a crash dialog's close button and the pairing dialog's code and address.
#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>

// "[x1,y1][x2,y2]" -> the rectangle at (x1, y1), x2 - x1 wide and y2 - y1 high; null unless four
// integers are read and x1 < x2 and y1 < y2 (and the size fits an int).
QRect FMUiBounds(const QString &text);

struct FMUiScreen {
    QRect root;        // the root window's bounds (null when not valid)
    QRect crashClose;  // an application-crash dialog's close button (null when none)
    QRect pairingRow;  // the second icon row of the Settings list, when valid and 20 high
};
// Null members for a dump that is not XML.
FMUiScreen FMUiReadScreen(const QByteArray &dump);

struct FMUiPairDialog {
    QString code;     // six digits, "" when none is shown
    QString address;  // a.b.c.d:port nearest to the code, "" without a code
};
FMUiPairDialog FMUiReadPairDialog(const QByteArray &dump);

// This computer's adb public key from the home folder's .android/adbkey.pub: its Base64 word,
// "" when the file is missing or that word is not longer than 100 characters.
QString FMMacAdbKey(const QString &home);
// Whether the `dumpsys adb` output lists the key among the debugging manager's user keys (the
// text from "user_keys=" up to "keystore=").
bool FMAdbTrusts(const QString &dumpsysAdb, const QString &key);
// The Vuzix app named by a crash dialog's window ("... Application Error: com.vuzix.x}"), ""
// when the window is no Vuzix crash dialog.
QString FMUiCrashedVuzixApp(const QString &window);
