// What moving the application into an Applications folder asks of the system: where the bundle
// lies and was launched from, disk images, writable folders, versions of bundles, and the steps
// of the move itself. The Linux backend answers the macOS-only questions (translocation, disk
// images, quarantine) with "none"; tests drive a fake.
#pragma once

#include <QString>

class FMInstallEnvironment {
public:
    virtual ~FMInstallEnvironment() = default;
    // Where the running bundle lies ("" outside a bundle).
    virtual QString currentBundle() = 0;
    // Where the user started it from (the same unless the system runs a translocated copy).
    virtual QString launchPath() { return currentBundle(); }
    // The mount point of an attached disk image that holds the path, "" when none.
    virtual QString diskImageMount(const QString &path) {
        (void)path;
        return {};
    }
    virtual QString home() = 0;
    // True for a bundle that a build made in its build folder (a folder above it holds
    // CMakeCache.txt), as Xcode's DerivedData is on macOS.
    virtual bool inBuildTree(const QString &path) {
        (void)path;
        return false;
    }
    virtual bool writable(const QString &folder) = 0;
    virtual bool makeFolder(const QString &folder) = 0;
    virtual bool exists(const QString &path) = 0;
    // The bundle's CFBundleShortVersionString, "" when it has none.
    virtual QString versionAt(const QString &bundle) = 0;
    // Copies the bundle to a new path; false with the error's text.
    virtual bool copyBundle(const QString &from, const QString &to, QString *error) = 0;
    // Puts the path into the user's trash; false with the error's text.
    virtual bool trash(const QString &path, QString *error) = 0;
    virtual bool rename(const QString &from, const QString &to, QString *error) = 0;
    virtual void removeTree(const QString &path) = 0;
    // Removes the download quarantine from a copied bundle (nothing on Linux).
    virtual void removeQuarantine(const QString &bundle) { (void)bundle; }
    // Makes the bundle known to the desktop (an XDG desktop entry on Linux).
    virtual void registerBundle(const QString &bundle) = 0;
    // Starts the bundle about a second from now (and detaches the disk image), without waiting.
    virtual void openLater(const QString &bundle, const QString &mount) = 0;
};

// The running system.
class FMLinuxInstallEnvironment : public FMInstallEnvironment {
public:
    // `bundle`: the running bundle ("" to take it from the executable).
    explicit FMLinuxInstallEnvironment(QString bundle = QString());
    QString currentBundle() override;
    QString home() override;
    bool inBuildTree(const QString &path) override;
    bool writable(const QString &folder) override;
    bool makeFolder(const QString &folder) override;
    bool exists(const QString &path) override;
    QString versionAt(const QString &bundle) override;
    bool copyBundle(const QString &from, const QString &to, QString *error) override;
    bool trash(const QString &path, QString *error) override;
    bool rename(const QString &from, const QString &to, QString *error) override;
    void removeTree(const QString &path) override;
    void registerBundle(const QString &bundle) override;
    void openLater(const QString &bundle, const QString &mount) override;

private:
    QString m_bundle;
};
