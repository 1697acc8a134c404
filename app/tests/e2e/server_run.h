// Runs the engine's server thread in the test process and records its callbacks.
#pragma once
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>

#include "server.h"
#include "util/net.h"

namespace tvtest {

class ServerRun {
public:
    explicit ServerRun(const tv_server_params &params) {
        EXPECT_TRUE(tv_server_init(&server, &params, &kCallbacks, this));
        // Polls cost no real time; forward attempts leave the device server 5 s to start
        // listening. Tests that stop during a wait raise them.
        server.tcpip_poll_delay = TV_TICK_FROM_MS(1);
        server.connect_retry_delay = TV_TICK_FROM_MS(50);
    }
    ~ServerRun() {
        if (started_) {
            stop_and_join();
        }
        tv_server_destroy(&server);
    }

    void start() {
        ASSERT_TRUE(tv_server_start(&server));
        started_ = true;
    }
    // Waits for on_connected or on_connection_failed; true for connected.
    bool wait_result() {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20),
                                 [this] { return connected_ + failed_ > 0; }));
        EXPECT_EQ(connected_ + failed_, 1);
        return connected_ == 1;
    }
    bool run() {
        start();
        return wait_result();
    }
    // A stop before the connection ends the run at once, as a failed connection.
    void stop_ends_run() {
        auto t0 = std::chrono::steady_clock::now();
        tv_server_stop(&server);
        EXPECT_FALSE(wait_result());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        stop_and_join();
    }
    void stop_and_join() {
        tv_server_stop(&server);
        tv_server_join(&server);
        started_ = false;
    }
    int disconnected() {
        std::lock_guard<std::mutex> lock(mutex_);
        return disconnected_;
    }
    int results() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connected_ + failed_;
    }

    // One byte of the stream after the device name.
    static std::string tag(struct tv_socket *socket) {
        if (!socket) {
            return "-";
        }
        char c;
        return net_recv_all(socket, &c, 1) == 1 ? std::string(1, c) : "?";
    }

    struct tv_server server;

private:
    static void on_failed(struct tv_server *, void *userdata) {
        static_cast<ServerRun *>(userdata)->note(&ServerRun::failed_);
    }
    static void on_connected(struct tv_server *, void *userdata) {
        static_cast<ServerRun *>(userdata)->note(&ServerRun::connected_);
    }
    static void on_disconnected(struct tv_server *, void *userdata) {
        static_cast<ServerRun *>(userdata)->note(&ServerRun::disconnected_);
    }
    void note(int ServerRun::*counter) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++(this->*counter);
        cv_.notify_all();
    }
    static constexpr tv_server_callbacks kCallbacks = {on_failed, on_connected, on_disconnected};

    std::mutex mutex_;
    std::condition_variable cv_;
    int connected_ = 0;
    int failed_ = 0;
    int disconnected_ = 0;
    bool started_ = false;
};

}  // namespace tvtest
