// The computer's current Wi-Fi network name, and the permission that reading it needs on some
// systems. Linux asks NetworkManager over D-Bus (nothing when it is absent) and needs no
// permission: its location backend answers "allowed".
#pragma once

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <optional>

class FMWifiNetwork {
public:
    virtual ~FMWifiNetwork() = default;
    // The name of the network the first Wi-Fi device is associated with; none when there is no
    // such device, no association, or no NetworkManager. Blocks for at most about a second.
    virtual std::optional<QString> currentSSID() = 0;
};

class FMNetworkManagerWifi final : public FMWifiNetwork {
public:
    explicit FMNetworkManagerWifi(QDBusConnection bus = QDBusConnection::systemBus()) : m_bus(std::move(bus)) {}
    std::optional<QString> currentSSID() override;

private:
    QDBusConnection m_bus;
};

// Location authorisation, with the platform's values: 0 not determined, 1 restricted, 2 denied,
// 3 authorised.
class FMLocationPermission {
public:
    virtual ~FMLocationPermission() = default;
    virtual int status() = 0;
    // Asks for when-in-use permission; `changed` runs on the main thread once it was decided.
    virtual void requestWhenInUse(std::function<void()> changed) = 0;
};

class FMLinuxLocation final : public FMLocationPermission {
public:
    int status() override { return 3; }
    void requestWhenInUse(std::function<void()> changed) override;
};

class FMFakeLocation final : public FMLocationPermission {
public:
    int value = 3;
    int asked = 0;
    std::function<void()> pending;
    int status() override { return value; }
    void requestWhenInUse(std::function<void()> changed) override {
        ++asked;
        pending = std::move(changed);
    }
    // The user answered the question.
    void decide(int v) {
        value = v;
        if (auto p = std::exchange(pending, {}))
            p();
    }
};
