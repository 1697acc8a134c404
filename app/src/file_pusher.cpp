#include "file_pusher.h"

#include <cstdlib>
#include <cstring>

#include "adb/adb.h"
#include "control_msg.h"
#include "controller.h"
#include "util/log.h"

namespace {

void queue_init(struct tv_file_pusher_request_queue *queue) {
    queue->first = nullptr;
    queue->last = nullptr;
}

bool queue_push(struct tv_file_pusher_request_queue *queue, enum tv_file_pusher_action action,
                char *file) {
    auto *req = (struct tv_file_pusher_request *) malloc(sizeof(struct tv_file_pusher_request));
    if (!req) {
        return false;
    }
    req->action = action;
    req->file = file;
    req->next = nullptr;
    if (queue->last) {
        queue->last->next = req;
    } else {
        queue->first = req;
    }
    queue->last = req;
    return true;
}

// The oldest request, for the caller to free (with its file); nullptr when empty.
struct tv_file_pusher_request *queue_take(struct tv_file_pusher_request_queue *queue) {
    struct tv_file_pusher_request *req = queue->first;
    if (req) {
        queue->first = req->next;
        if (!queue->first) {
            queue->last = nullptr;
        }
    }
    return req;
}

void push_file(struct tv_file_pusher *fp, const char *file) {
    LOGI("Pushing %s...", file);
    const char *args[] = {"-s", fp->serial, "push", file, fp->push_target};
    if (!tv_file_pusher_run_adb(&fp->intr, args, 5, "adb push")) {
        LOGE("Failed to push %s to %s", file, fp->push_target);
        return;
    }
    LOGI("%s successfully pushed to %s", file, fp->push_target);

    // Media apps see the file once the device has scanned the folder.
    struct tv_control_msg msg = {};
    msg.type = TV_CONTROL_MSG_TYPE_SCAN_FILE;
    msg.scan_file.path = strdup(fp->push_target);
    if (!msg.scan_file.path) {
        LOG_OOM();
        return;
    }
    if (!tv_controller_push_msg(fp->controller, &msg)) {
        free(msg.scan_file.path);
        LOGW("Could not request 'scan file'");
    }
}

void install_apk(struct tv_file_pusher *fp, const char *file) {
    LOGI("Installing %s...", file);
    const char *args[] = {"-s", fp->serial, "install", "-r", file};
    if (!tv_file_pusher_run_adb(&fp->intr, args, 5, "adb install")) {
        LOGE("Failed to install %s", file);
        return;
    }
    LOGI("%s successfully installed", file);
}

int run_file_pusher(void *data) {
    auto *fp = static_cast<struct tv_file_pusher *>(data);
    for (;;) {
        tv_mutex_lock(&fp->mutex);
        while (!fp->stopped && !fp->queue.first) {
            tv_cond_wait(&fp->event_cond, &fp->mutex);
        }
        if (fp->stopped) {
            tv_mutex_unlock(&fp->mutex);
            break;
        }
        struct tv_file_pusher_request *req = queue_take(&fp->queue);
        tv_mutex_unlock(&fp->mutex);

        if (req->action == TV_FILE_PUSHER_ACTION_INSTALL_APK) {
            install_apk(fp, req->file);
        } else {
            push_file(fp, req->file);
        }
        free(req->file);
        free(req);
    }
    return 0;
}

}  // namespace

bool tv_file_pusher_run_adb(struct tv_intr *intr, const char *const *args, size_t count,
                            const char *name) {
    auto **argv = (const char **) malloc((count + 2) * sizeof(char *));
    if (!argv) {
        LOG_OOM();
        return false;
    }
    argv[0] = tv_adb_get_executable();
    for (size_t i = 0; i < count; ++i) {
        argv[i + 1] = args[i];
    }
    argv[count + 1] = nullptr;
    // Once stopped, no new command starts (the check below then fails quietly).
    pid_t pid = tv_intr_is_interrupted(intr) ? -1 : tv_adb_execute_p(argv, 0, nullptr);
    free(argv);
    return process_check_success_intr(intr, pid, name, 0);
}

bool tv_file_pusher_init(struct tv_file_pusher *fp, const struct tv_file_pusher_params *params) {
    fp->serial = strdup(params->serial);
    if (!fp->serial) {
        LOG_OOM();
        return false;
    }
    if (!tv_mutex_init(&fp->mutex)) {
        LOG_OOM();
        goto error_free_serial;
    }
    if (!tv_cond_init(&fp->event_cond)) {
        LOG_OOM();
        goto error_destroy_mutex;
    }
    if (!tv_intr_init(&fp->intr)) {
        LOG_OOM();
        goto error_destroy_cond;
    }
    queue_init(&fp->queue);
    fp->controller = params->controller;
    fp->push_target = params->push_target ? params->push_target
                                          : TV_FILE_PUSHER_DEFAULT_PUSH_TARGET;
    fp->stopped = false;
    fp->initialized = false;
    return true;

error_destroy_cond:
    tv_cond_destroy(&fp->event_cond);
error_destroy_mutex:
    tv_mutex_destroy(&fp->mutex);
error_free_serial:
    free(fp->serial);
    return false;
}

void tv_file_pusher_destroy(struct tv_file_pusher *fp) {
    while (struct tv_file_pusher_request *req = queue_take(&fp->queue)) {
        free(req->file);
        free(req);
    }
    tv_intr_destroy(&fp->intr);
    tv_cond_destroy(&fp->event_cond);
    tv_mutex_destroy(&fp->mutex);
    free(fp->serial);
}

bool tv_file_pusher_request(struct tv_file_pusher *fp, enum tv_file_pusher_action action,
                            char *file) {
    if (!fp->initialized) {
        LOGD("Starting file_pusher thread");
        if (!tv_thread_create(&fp->thread, run_file_pusher, "tessview-file", fp)) {
            LOGE("Could not start file_pusher thread");
            return false;
        }
        fp->initialized = true;
    }

    LOGI("Request to %s %s", action == TV_FILE_PUSHER_ACTION_INSTALL_APK ? "install" : "push",
         file);
    tv_mutex_lock(&fp->mutex);
    bool was_empty = !fp->queue.first;
    bool ok = queue_push(&fp->queue, action, file);
    if (!ok) {
        LOG_OOM();
    } else if (was_empty) {
        tv_cond_signal(&fp->event_cond);
    }
    tv_mutex_unlock(&fp->mutex);
    return ok;
}

void tv_file_pusher_stop(struct tv_file_pusher *fp) {
    if (!fp->initialized) {
        return;
    }
    tv_mutex_lock(&fp->mutex);
    fp->stopped = true;
    tv_cond_signal(&fp->event_cond);
    tv_mutex_unlock(&fp->mutex);
    tv_intr_interrupt(&fp->intr);
}

void tv_file_pusher_join(struct tv_file_pusher *fp) {
    if (fp->initialized) {
        tv_thread_join(&fp->thread, nullptr);
    }
}
