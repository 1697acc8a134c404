#include "adb/adb.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adb/adb_parser.h"
#include "tessview.h"
#include "util/file.h"
#include "util/intr.h"
#include "util/log.h"
#include "util/process.h"
#include "util/str.h"

extern char **environ;

#define TV_ADB_TCPIP_PORT 5555

const char *tv_adb_get_executable(void) {
    return adb_executable ? adb_executable : "adb";
}

static char *dup_or_oom(const char *s) {
    char *copy = strdup(s);
    if (!copy) {
        LOG_OOM();
    }
    return copy;
}

char *tv_adb_find_executable(void) {
    const char *env = getenv("ADB");
    if (env && *env) {
        LOGD("Using adb: %s", env);
        return dup_or_oom(env);
    }
    char *local = tv_file_get_local_path("adb");
    struct stat st;
    if (local && !stat(local, &st) && S_ISREG(st.st_mode) && !access(local, X_OK)) {
        LOGD("Using adb (portable): %s", local);
        return local;
    }
    free(local);
    LOGD("Using adb from PATH");
    return dup_or_oom("adb");
}

void tv_adb_render_argv(const char *const argv[], char *buf, size_t size) {
    // "[a], [b]"; an argument is added only while the text stays below 1016 characters.
    size_t limit = size >= 8 ? size - 8 : 0;
    size_t len = 0;
    buf[0] = '\0';
    for (size_t i = 0; argv[i]; ++i) {
        size_t arg_len = strlen(argv[i]);
        size_t need = (i ? 2 : 0) + 1 + arg_len + 1;
        if (len + need >= limit) {
            snprintf(buf + len, size - len, "...");
            return;
        }
        len += (size_t) snprintf(buf + len, size - len, "%s[%s]", i ? ", " : "", argv[i]);
    }
}

struct adb_install_advice {
    const char *tool;
    const char *command;
};

static const struct adb_install_advice install_advice[] = {
    {"apt", "apt install adb"},
    {"apt-get", "apt-get install adb"},
    {"brew", "brew install --cask android-platform-tools"},
    {"dnf", "dnf install android-tools"},
    {"emerge", "emerge dev-util/android-tools"},
    {"pacman", "pacman -S android-tools"},
};

static void show_adb_installation_msg(void) {
    for (const struct adb_install_advice &advice : install_advice) {
        if (tv_file_executable_exists(advice.tool)) {
            LOGI("You may install 'adb' by \"%s\"", advice.command);
            return;
        }
    }
}

static void show_adb_err_msg(int err, const char *const argv[]) {
    char *buf = static_cast<char *>(malloc(1024));
    if (!buf) {
        LOG_OOM();
        LOGE("Failed to execute");
        return;
    }
    tv_adb_render_argv(argv, buf, 1024);
    if (err == ENOENT) {
        LOGE("Command not found: %s", buf);
        LOGE("(make 'adb' accessible from your PATH or define its fullpath in the ADB "
             "environment variable)");
        show_adb_installation_msg();
    } else {
        LOGE("Failed to execute: %s", buf);
    }
    free(buf);
}

pid_t tv_adb_execute_p(const char *const argv[], unsigned flags, int *pout) {
    int out[2] = {-1, -1};
    if (pout && pipe2(out, O_CLOEXEC) == -1) {
        perror("pipe");
        return -1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int r = posix_spawn_file_actions_init(&actions);
    if (r) {
        errno = r;
        perror("posix_spawn_file_actions_init");
        if (pout) {
            close(out[0]);
            close(out[1]);
        }
        return -1;
    }
    posix_spawnattr_init(&attr);

    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (pout) {
        // dup2 clears close-on-exec on the child's copy only.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    } else if (flags & TV_ADB_NO_STDOUT) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (flags & TV_ADB_NO_STDERR) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    // Every signal unblocked, and the ignored SIGPIPE of the engine back to its default.
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid;
    r = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);

    if (pout) {
        close(out[1]);
    }
    if (r) {
        show_adb_err_msg(r, argv);
        if (pout) {
            close(out[0]);
        }
        return -1;
    }
    if (pout) {
        *pout = out[0];
    }
    return pid;
}

bool process_check_success_intr(struct tv_intr *intr, pid_t pid, const char *name,
                                unsigned flags) {
    if (intr && !tv_intr_set_process(intr, pid)) {
        // Already interrupted: do not wait, but leave no child behind.
        if (pid != -1) {
            tv_process_terminate(pid);
            tv_process_wait(pid, true);
        }
        return false;
    }
    if (pid == -1) {
        if (!(flags & TV_ADB_NO_LOGERR)) {
            LOGE("Could not execute \"%s\"", name);
        }
        return false;
    }

    // Not reaped yet: the interrupter may still kill this pid, which must not be reused.
    siginfo_t info = {};
    int r;
    do {
        r = waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
    } while (r == -1 && errno == EINTR);
    bool ok = !r && info.si_code == CLD_EXITED && info.si_status == 0;
    if (!ok && !(flags & TV_ADB_NO_LOGERR)) {
        if (!r && info.si_code == CLD_EXITED) {
            LOGE("\"%s\" returned with value %d", name, info.si_status);
        } else {
            LOGE("\"%s\" exited unexpectedly", name);
        }
    }

    if (intr) {
        tv_intr_set_process(intr, -1);
    }
    tv_process_wait(pid, true);
    return ok;
}

// "localabstract:<name>" must fit 122 characters.
static bool write_device_socket(char (&out)[123], const char *device_socket_name) {
    int r = snprintf(out, sizeof(out), "localabstract:%s", device_socket_name);
    return r >= 0 && (size_t) r < sizeof(out);
}

// Runs adb with "-s serial" (when given) before args.
static pid_t adb_execute(const char *serial, const char *const args[], size_t len, unsigned flags,
                         int *pout) {
    const char *argv[16];
    size_t i = 0;
    argv[i++] = tv_adb_get_executable();
    if (serial) {
        argv[i++] = "-s";
        argv[i++] = serial;
    }
    for (size_t j = 0; j < len && i < 15; ++j) {
        argv[i++] = args[j];
    }
    argv[i] = nullptr;
    return tv_adb_execute_p(argv, flags, pout);
}

// A stop must not start new children.
static bool interrupted(struct tv_intr *intr) {
    return intr && tv_intr_is_interrupted(intr);
}

static bool adb_run(struct tv_intr *intr, const char *serial, const char *const args[], size_t len,
                    const char *name, unsigned flags) {
    if (interrupted(intr)) {
        return false;
    }
    pid_t pid = adb_execute(serial, args, len, flags, nullptr);
    return process_check_success_intr(intr, pid, name, flags);
}

// Runs the command with its output captured into buf (at most size - 1 bytes, terminated, empty
// when nothing could be read). Returns whether it ran and exited with 0; *spawned tells whether
// it could be started.
static bool adb_run_captured(struct tv_intr *intr, const char *serial, const char *const args[],
                             size_t len, const char *name, unsigned flags, char *buf, size_t size,
                             bool *spawned) {
    buf[0] = '\0';
    *spawned = true;
    if (interrupted(intr)) {
        return false;
    }
    int fd;
    pid_t pid = adb_execute(serial, args, len, flags, &fd);
    *spawned = pid != -1;
    if (pid == -1) {
        return false;
    }
    ssize_t r = tv_pipe_read_all_intr(intr, pid, fd, buf, size - 1);
    close(fd);
    bool ok = process_check_success_intr(intr, pid, name, flags);
    buf[r > 0 ? r : 0] = '\0';
    return ok && r >= 0;
}

bool tv_adb_start_server(struct tv_intr *intr) {
    const char *const args[] = {"start-server"};
    return adb_run(intr, nullptr, args, 1, "adb start-server", 0);
}

bool tv_adb_kill_server(struct tv_intr *intr) {
    const char *const args[] = {"kill-server"};
    return adb_run(intr, nullptr, args, 1, "adb kill-server", TV_ADB_SILENT);
}

bool tv_adb_disconnect(struct tv_intr *intr, const char *address) {
    const char *const args[] = {"disconnect", address};
    return adb_run(intr, nullptr, args, 2, "adb disconnect", TV_ADB_SILENT);
}

bool tv_adb_connect(struct tv_intr *intr, const char *address) {
    const char *const args[] = {"connect", address};
    char buf[128];
    bool spawned;
    bool ok = adb_run_captured(intr, nullptr, args, 2, "adb connect", 0, buf, sizeof(buf),
                               &spawned);
    if (!spawned) {
        LOGE("Could not execute \"adb connect\"");
        return false;
    }
    // adb connect exits with 0 also when it could not connect: its output tells.
    ok = ok && (!strncmp(buf, "connected", sizeof("connected") - 1) ||
                !strncmp(buf, "already connected", sizeof("already connected") - 1));
    if (!ok && buf[0]) {
        tv_adb_cut_at_first_line(buf);
        fprintf(stderr, "%s\n", buf);
    }
    return ok;
}

bool tv_adb_tcpip(struct tv_intr *intr, const char *serial) {
    char port[8];
    snprintf(port, sizeof(port), "%hu", (unsigned short) TV_ADB_TCPIP_PORT);
    const char *const args[] = {"tcpip", port};
    return adb_run(intr, serial, args, 2, "adb tcpip", TV_ADB_NO_STDOUT);
}

char *tv_adb_getprop(struct tv_intr *intr, const char *serial) {
    const char *const args[] = {"shell", "getprop", "service.adb.tcp.port"};
    char buf[128];
    bool spawned;
    bool ok = adb_run_captured(intr, serial, args, 3, "adb getprop", TV_ADB_SILENT, buf,
                               sizeof(buf), &spawned);
    if (!spawned) {
        LOGE("Could not execute \"adb getprop\"");
        return nullptr;
    }
    if (!ok) {
        return nullptr;
    }
    tv_adb_cut_at_first_word(buf);
    char *value = strdup(buf);
    if (!value) {
        LOG_OOM();
    }
    return value;
}

bool tv_adb_push(struct tv_intr *intr, const char *serial, const char *local, const char *remote) {
    const char *const args[] = {"push", local, remote};
    return adb_run(intr, serial, args, 3, "adb push", 0);
}

bool tv_adb_reverse(struct tv_intr *intr, const char *serial, const char *device_socket_name,
                    uint16_t local_port) {
    char remote[123];
    char local[16];
    if (!write_device_socket(remote, device_socket_name)) {
        LOGE("Could not write socket name");
        return false;
    }
    snprintf(local, sizeof(local), "tcp:%hu", (unsigned short) local_port);
    const char *const args[] = {"reverse", remote, local};
    return adb_run(intr, serial, args, 3, "adb reverse", TV_ADB_NO_STDOUT);
}

bool tv_adb_reverse_remove(struct tv_intr *intr, const char *serial,
                           const char *device_socket_name) {
    char remote[123];
    if (!write_device_socket(remote, device_socket_name)) {
        LOGE("Device socket name too long");
        return false;
    }
    const char *const args[] = {"reverse", "--remove", remote};
    return adb_run(intr, serial, args, 3, "adb reverse --remove", TV_ADB_NO_STDOUT);
}

bool tv_adb_forward(struct tv_intr *intr, const char *serial, uint16_t local_port,
                    const char *device_socket_name) {
    char local[16];
    char remote[123];
    snprintf(local, sizeof(local), "tcp:%hu", (unsigned short) local_port);
    if (!write_device_socket(remote, device_socket_name)) {
        LOGE("Could not write socket name");
        return false;
    }
    const char *const args[] = {"forward", local, remote};
    return adb_run(intr, serial, args, 3, "adb forward", TV_ADB_NO_STDOUT);
}

bool tv_adb_forward_remove(struct tv_intr *intr, const char *serial, uint16_t local_port) {
    char local[16];
    snprintf(local, sizeof(local), "tcp:%hu", (unsigned short) local_port);
    const char *const args[] = {"forward", "--remove", local};
    return adb_run(intr, serial, args, 3, "adb forward --remove", TV_ADB_NO_STDOUT);
}

bool tv_adb_list_devices(struct tv_intr *intr, struct tv_adb_device_list *list) {
    tv_adb_device_list_init(list);
    if (interrupted(intr)) {
        return false;
    }
    const size_t size = 65536;
    char *buf = static_cast<char *>(malloc(size));
    if (!buf) {
        LOG_OOM();
        return false;
    }
    const char *const args[] = {"devices", "-l"};
    int fd;
    pid_t pid = adb_execute(nullptr, args, 2, 0, &fd);
    if (pid == -1) {
        LOGE("Could not execute \"adb devices -l\"");
        free(buf);
        return false;
    }
    ssize_t r = tv_pipe_read_all_intr(intr, pid, fd, buf, size - 1);
    close(fd);
    bool ok = process_check_success_intr(intr, pid, "adb devices -l", 0);
    if (ok && r == (ssize_t) size - 1) {
        LOGW("Result of \"adb devices -l\" does not fit in 64Kb. Please report an issue.");
        ok = false;
    }
    if (ok && r > 0) {
        buf[r] = '\0';
        ok = tv_adb_parse_devices(buf, list);
    } else {
        ok = false;
    }
    free(buf);
    if (!ok) {
        tv_adb_devices_destroy(list);
    }
    return ok;
}

static bool accept_device(const struct tv_adb_device *device,
                          const struct tv_adb_device_selector *selector) {
    switch (selector->type) {
        case TV_ADB_DEVICE_SELECT_ALL:
            return true;
        case TV_ADB_DEVICE_SELECT_USB:
            return !tv_adb_device_is_tcpip(device->serial);
        case TV_ADB_DEVICE_SELECT_TCPIP:
            return tv_adb_device_is_tcpip(device->serial);
        case TV_ADB_DEVICE_SELECT_SERIAL: {
            const char *want = selector->serial;
            const char *colon = strchr(device->serial, ':');
            if (colon && !strchr(want, ':')) {
                // An address without port selects that address with any port.
                size_t len = (size_t) (colon - device->serial);
                return strlen(want) == len && !strncmp(device->serial, want, len);
            }
            return !strcmp(device->serial, want);
        }
    }
    return false;
}

size_t tv_adb_devices_select(struct tv_adb_device_list *list,
                             const struct tv_adb_device_selector *selector) {
    size_t count = 0;
    for (size_t i = 0; i < list->size; ++i) {
        struct tv_adb_device *device = &list->data[i];
        device->selected = accept_device(device, selector);
        count += device->selected;
    }
    return count;
}

static void log_device_list(enum tv_log_level level, const struct tv_adb_device_list *list) {
    for (size_t i = 0; i < list->size; ++i) {
        const struct tv_adb_device *d = &list->data[i];
        tv_log(level, d->selected ? "-->" : "   ",
               tv_adb_device_is_tcpip(d->serial) ? "(tcpip)" : "  (usb)", d->serial, d->state,
               d->model ? d->model : "");
    }
}

bool tv_adb_select_from_list(struct tv_adb_device_list *list,
                             const struct tv_adb_device_selector *selector,
                             struct tv_adb_device *out_device) {
    if (!list->size) {
        LOGE("Could not find any ADB device");
        return false;
    }
    size_t count = tv_adb_devices_select(list, selector);
    if (!count) {
        switch (selector->type) {
            case TV_ADB_DEVICE_SELECT_SERIAL:
                LOGE("Could not find ADB device %s:", selector->serial);
                break;
            case TV_ADB_DEVICE_SELECT_USB:
                LOGE("Could not find any ADB device over USB:");
                break;
            case TV_ADB_DEVICE_SELECT_TCPIP:
                LOGE("Could not find any ADB device over TCP/IP:");
                break;
            case TV_ADB_DEVICE_SELECT_ALL:
                break;  // every entry is selected
        }
        log_device_list(TV_LOG_LEVEL_ERROR, list);
        return false;
    }
    if (count > 1) {
        switch (selector->type) {
            case TV_ADB_DEVICE_SELECT_SERIAL:
                LOGE("Multiple (%zu) ADB devices with serial %s:", count, selector->serial);
                break;
            case TV_ADB_DEVICE_SELECT_USB:
                LOGE("Multiple (%zu) ADB devices over USB:", count);
                break;
            case TV_ADB_DEVICE_SELECT_TCPIP:
                LOGE("Multiple (%zu) ADB devices over TCP/IP:", count);
                break;
            case TV_ADB_DEVICE_SELECT_ALL:
                LOGE("Multiple (%zu) ADB devices:", count);
                break;
        }
        log_device_list(TV_LOG_LEVEL_ERROR, list);
        LOGE("Select a device via -s (--serial), -d (--select-usb) or -e (--select-tcpip)");
        return false;
    }

    struct tv_adb_device *device = nullptr;
    for (size_t i = 0; i < list->size; ++i) {
        if (list->data[i].selected) {
            device = &list->data[i];
            break;
        }
    }
    if (!strcmp(device->state, "device")) {
        LOGI("ADB device found:");
        log_device_list(TV_LOG_LEVEL_INFO, list);
        tv_adb_device_move(out_device, device);
        return true;
    }
    if (!strcmp(device->state, "unauthorized")) {
        LOGE("Device is unauthorized:");
        log_device_list(TV_LOG_LEVEL_ERROR, list);
        LOGE("A popup should open on the device to request authorization.");
        LOGE("Check the troubleshooting notes: "
             "https://brisko.example/mirror/troubleshooting#device-unauthorized");
        return false;
    }
    LOGE("Device could not be connected (state=%s)", device->state);
    return false;
}

bool tv_adb_select_device(struct tv_intr *intr, const struct tv_adb_device_selector *selector,
                          struct tv_adb_device *out_device) {
    struct tv_adb_device_list list;
    if (!tv_adb_list_devices(intr, &list)) {
        LOGE("Could not list ADB devices");
        return false;
    }
    bool ok = tv_adb_select_from_list(&list, selector, out_device);
    tv_adb_devices_destroy(&list);
    return ok;
}

char *tv_adb_get_device_ip(struct tv_intr *intr, const char *serial) {
    const char *const args[] = {"shell", "ip", "route"};
    char buf[1024];
    if (interrupted(intr)) {
        return nullptr;
    }
    int fd;
    pid_t pid = adb_execute(serial, args, 3, 0, &fd);
    if (pid == -1) {
        LOGD("Could not execute \"ip route\"");
        return nullptr;
    }
    ssize_t r = tv_pipe_read_all_intr(intr, pid, fd, buf, sizeof(buf) - 1);
    close(fd);
    if (!process_check_success_intr(intr, pid, "ip route", 0) || r <= 0) {
        return nullptr;
    }
    if (r == (ssize_t) sizeof(buf) - 1) {
        LOGW("Result of \"ip route\" does not fit in 1Kb. Please report an issue.");
        return nullptr;
    }
    buf[r] = '\0';
    return tv_adb_parse_device_ip(buf);
}
