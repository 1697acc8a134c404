#include <SDL2/SDL_timer.h>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/intr.h"
#include "util/net.h"
#include "util/process.h"
#include "util/thread.h"
#include "util/tick.h"

extern char **environ;

namespace {

// Runs a blocking call on a thread and measures how long it takes to return after an interrupt.
struct Blocked {
    struct tv_intr *intr;
    std::function<void()> call;
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    std::atomic<tv_tick> returned_at{0};

    static int run(void *data) {
        auto *b = static_cast<Blocked *>(data);
        b->started = true;
        b->call();
        b->returned_at = tv_tick_now();
        b->returned = true;
        return 0;
    }
};

tv_tick interrupt_and_measure(Blocked &blocked) {
    struct tv_thread thread;
    EXPECT_TRUE(tv_thread_create(&thread, Blocked::run, "tessview-test", &blocked));
    while (!blocked.started) {
        SDL_Delay(1);
    }
    SDL_Delay(100);  // let it reach the blocking call
    EXPECT_FALSE(blocked.returned) << "the call did not block";
    tv_tick interrupted_at = tv_tick_now();
    tv_intr_interrupt(blocked.intr);
    tv_thread_join(&thread, nullptr);
    return blocked.returned_at - interrupted_at;
}

struct Listener {
    struct tv_socket *server = nullptr;
    uint16_t port = 0;
    Listener() {
        server = net_socket();
        EXPECT_TRUE(server);
        EXPECT_TRUE(net_listen(server, IPV4_LOCALHOST, 0, 1));
        port = net_local_port(server);
        EXPECT_NE(port, 0);
    }
    ~Listener() { net_socket_destroy(server); }
};

class Intr : public ::testing::Test {
protected:
    void SetUp() override {
        net_init();
        ASSERT_TRUE(tv_intr_init(&intr));
    }
    void TearDown() override { tv_intr_destroy(&intr); }
    struct tv_intr intr;
};

TEST_F(Intr, WakesAccept) {
    Listener listener;
    struct tv_socket *accepted = reinterpret_cast<struct tv_socket *>(1);
    Blocked blocked{&intr, [&] { accepted = net_accept_intr(&intr, listener.server); }};
    EXPECT_LT(interrupt_and_measure(blocked), TV_TICK_FROM_MS(100));
    EXPECT_EQ(accepted, nullptr);
    // Interrupting is final.
    EXPECT_EQ(net_accept_intr(&intr, listener.server), nullptr);
}

TEST_F(Intr, WakesRecv) {
    Listener listener;
    struct tv_socket *client = net_socket();
    ASSERT_TRUE(net_connect(client, IPV4_LOCALHOST, listener.port));
    struct tv_socket *peer = net_accept(listener.server);
    ASSERT_TRUE(peer);
    ssize_t r = 1;
    char buf[16];
    Blocked blocked{&intr, [&] { r = net_recv_intr(&intr, client, buf, sizeof(buf)); }};
    EXPECT_LT(interrupt_and_measure(blocked), TV_TICK_FROM_MS(100));
    EXPECT_LE(r, 0);
    net_socket_destroy(peer);
    net_socket_destroy(client);
}

TEST_F(Intr, WakesAChildsReadByKillingIt) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid;
    char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "sleep", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);

    ssize_t r = 1;
    char buf[16];
    Blocked blocked{&intr, [&] { r = tv_pipe_read_all_intr(&intr, pid, fds[0], buf, sizeof(buf)); }};
    EXPECT_LT(interrupt_and_measure(blocked), TV_TICK_FROM_MS(100));
    EXPECT_LE(r, 0);
    EXPECT_EQ(tv_process_wait(pid, true), -1);  // killed, not a normal exit
    close(fds[0]);
}

TEST_F(Intr, InterruptedBeforeTheCallFailsAtOnceWithoutTouchingTheSocket) {
    Listener listener;
    tv_intr_interrupt(&intr);
    struct tv_socket *client = net_socket();
    EXPECT_FALSE(net_connect_intr(&intr, client, IPV4_LOCALHOST, listener.port));
    EXPECT_EQ(net_accept_intr(&intr, listener.server), nullptr);
    char buf[4];
    EXPECT_EQ(tv_pipe_read_all_intr(&intr, 1, 0, buf, sizeof(buf)), -1);
    // The sockets are untouched: the listener still accepts a real connection.
    EXPECT_TRUE(net_connect(client, IPV4_LOCALHOST, listener.port));
    struct tv_socket *peer = net_accept(listener.server);
    EXPECT_TRUE(peer);
    net_socket_destroy(peer);
    net_socket_destroy(client);
}

TEST(Process, ObserverSeesTheEndWithoutReaping) {
    pid_t pid;
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                    const_cast<char *>("exit 3"), nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ), 0);
    struct Seen {
        std::atomic<int> count{0};
    } seen;
    static const struct tv_process_listener listener = {
        [](void *data) { ++static_cast<Seen *>(data)->count; },
    };
    struct tv_process_observer observer;
    ASSERT_TRUE(tv_process_observer_init(&observer, pid, &listener, &seen));
    EXPECT_TRUE(tv_process_observer_timedwait(&observer, tv_tick_now() + TV_TICK_FROM_SEC(10)));
    tv_process_observer_join(&observer);
    tv_process_observer_destroy(&observer);
    EXPECT_EQ(seen.count, 1);
    // Still waitable: the owner reaps and reads the status.
    EXPECT_EQ(tv_process_wait(pid, true), 3);
}

TEST(Process, ObserverTimedWaitEndsAtDeadlineWhileTheChildRuns) {
    pid_t pid;
    char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    struct tv_process_observer observer;
    ASSERT_TRUE(tv_process_observer_init(&observer, pid, nullptr, nullptr));
    tv_tick deadline = tv_tick_now() + TV_TICK_FROM_MS(50);
    EXPECT_FALSE(tv_process_observer_timedwait(&observer, deadline));
    EXPECT_GE(tv_tick_now(), deadline);
    tv_process_terminate(pid);
    EXPECT_TRUE(tv_process_observer_timedwait(&observer, tv_tick_now() + TV_TICK_FROM_SEC(10)));
    tv_process_observer_join(&observer);
    tv_process_observer_destroy(&observer);
    EXPECT_EQ(tv_process_wait(pid, true), -1);
}

}  // namespace
