// A private session bus that activates nothing by itself, and gnome-keyring-daemon on it,
// unlocked for the test: a real Secret Service that no other test sees.
#pragma once

#include "FMTestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

// Starts dbus-daemon with a configuration in the test's own folder and puts its address into the
// environment before the application object is made. The keyring starts only when a test calls
// startKeyring(), so one that does not has a bus without a Secret Service. TearDown stops the
// keyring before the bus it lives on.
class Keychain : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        const std::string conf = root + "/bus.conf";
        FMWriteFile(conf, "<busconfig><type>session</type><keep_umask/><listen>unix:dir=" + root +
                              "/run</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                              "<allow own=\"*\"/></policy></busconfig>");
        // The daemon prints its address to descriptor 1, so the first line read also shows that
        // the bus is up.
        bus.start("dbus-daemon", {"--nofork", "--print-address=1", QString::fromStdString("--config-file=" + conf)});
        ASSERT_TRUE(bus.waitForReadyRead(10000));
        address = QString::fromUtf8(bus.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        FMTestApp();
    }
    void startKeyring() {
        keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        keyring.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
        ASSERT_TRUE(keyring.waitForStarted(10000));
        keyring.write("bm-test-password");
        // With --unlock the daemon reads the password up to the end of its input, so the channel
        // must be closed.
        keyring.closeWriteChannel();
        bool up = false;
        {
            // The inner scope drops this connection object before its name is disconnected.
            QDBusConnection c = QDBusConnection::connectToBus(address, "bm-test-keychain");
            up = FMPumpUntil([&] { return c.interface()->isServiceRegistered("org.freedesktop.secrets").value(); }, 20000);
        }
        QDBusConnection::disconnectFromBus("bm-test-keychain");
        ASSERT_TRUE(up);
    }
    void TearDown() override {
        if (keyring.state() != QProcess::NotRunning) {
            keyring.terminate();
            keyring.waitForFinished(5000);
        }
        bus.terminate();
        bus.waitForFinished(5000);
        FMTestEnv::TearDown();
    }
    QProcess bus, keyring;
    QString address;
};

