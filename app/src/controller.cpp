#include "controller.h"

#include <cstdlib>

#include "util/log.h"

static void tv_controller_receiver_on_ended(struct tv_receiver *receiver, bool error,
                                            void *userdata) {
    (void) receiver;
    auto *controller = static_cast<struct tv_controller *>(userdata);
    controller->cbs->on_ended(controller, error, controller->cbs_userdata);
}

static const struct tv_receiver_callbacks receiver_cbs = {tv_controller_receiver_on_ended};

bool tv_controller_init(struct tv_controller *controller, struct tv_socket *control_socket,
                        const struct tv_controller_callbacks *cbs, void *cbs_userdata) {
    if (!tv_control_msg_queue_init(&controller->queue, TV_CONTROL_MSG_QUEUE_INITIAL_CAPACITY)) {
        LOG_OOM();
        return false;
    }
    controller->serialize_buf = (uint8_t *) malloc(TV_CONTROL_MSG_MAX_SIZE);
    if (!controller->serialize_buf) {
        LOG_OOM();
        goto error_destroy_queue;
    }
    if (!tv_receiver_init(&controller->receiver, control_socket, &receiver_cbs, controller)) {
        goto error_free_buf;
    }
    if (!tv_mutex_init(&controller->mutex)) {
        LOG_OOM();
        goto error_destroy_receiver;
    }
    if (!tv_cond_init(&controller->msg_cond)) {
        LOG_OOM();
        tv_mutex_destroy(&controller->mutex);
        goto error_destroy_receiver;
    }
    controller->control_socket = control_socket;
    controller->stopped = false;
    controller->pending_resize_width = 0;
    controller->pending_resize_height = 0;
    controller->cbs = cbs;
    controller->cbs_userdata = cbs_userdata;
    return true;

error_destroy_receiver:
    tv_receiver_destroy(&controller->receiver);
error_free_buf:
    free(controller->serialize_buf);
error_destroy_queue:
    tv_control_msg_queue_destroy(&controller->queue);
    return false;
}

void tv_controller_destroy(struct tv_controller *controller) {
    tv_cond_destroy(&controller->msg_cond);
    tv_mutex_destroy(&controller->mutex);
    struct tv_control_msg msg;
    while (tv_control_msg_queue_take(&controller->queue, &msg)) {
        tv_control_msg_destroy(&msg);
    }
    tv_control_msg_queue_destroy(&controller->queue);
    free(controller->serialize_buf);
    controller->serialize_buf = nullptr;
    tv_receiver_destroy(&controller->receiver);
}

static bool never_dropped(enum tv_control_msg_type type) {
    // A lost creation or destruction would leave the device's set of HID devices wrong for
    // the rest of the session; a lost input report is caught up by the next one.
    return type == TV_CONTROL_MSG_TYPE_UHID_CREATE || type == TV_CONTROL_MSG_TYPE_UHID_DESTROY;
}

bool tv_controller_push_msg(struct tv_controller *controller, const struct tv_control_msg *msg) {
    tv_mutex_lock(&controller->mutex);
    struct tv_control_msg_queue *queue = &controller->queue;
    bool was_empty = queue->size == 0;
    bool ok;
    if (queue->size < TV_CONTROL_MSG_QUEUE_LIMIT || never_dropped(msg->type)) {
        ok = tv_control_msg_queue_push(queue, msg);
        if (!ok) {
            LOG_OOM();
        }
    } else {
        ok = false;  // dropped silently: the producer logs its own warning
    }
    if (ok && was_empty) {
        tv_cond_signal(&controller->msg_cond);
    }
    tv_mutex_unlock(&controller->mutex);
    return ok;
}

void tv_controller_set_pending_resize(struct tv_controller *controller, uint16_t width,
                                      uint16_t height) {
    tv_mutex_lock(&controller->mutex);
    bool was_empty = controller->pending_resize_width == 0;
    controller->pending_resize_width = width;
    controller->pending_resize_height = height;
    if (was_empty) {
        tv_cond_signal(&controller->msg_cond);
    }
    tv_mutex_unlock(&controller->mutex);
}

static int run_controller(void *data) {
    auto *controller = static_cast<struct tv_controller *>(data);
    bool error = false;
    for (;;) {
        tv_mutex_lock(&controller->mutex);
        while (!controller->stopped && !controller->pending_resize_width
               && !controller->queue.size) {
            tv_cond_wait(&controller->msg_cond, &controller->mutex);
        }
        if (controller->stopped) {
            tv_mutex_unlock(&controller->mutex);
            LOGD("Controller stopped");
            break;
        }
        struct tv_control_msg msg;
        if (controller->pending_resize_width) {
            msg = {};
            msg.type = TV_CONTROL_MSG_TYPE_RESIZE_DISPLAY;
            msg.resize_display.width = controller->pending_resize_width;
            msg.resize_display.height = controller->pending_resize_height;
            controller->pending_resize_width = 0;
            controller->pending_resize_height = 0;
        } else {
            tv_control_msg_queue_take(&controller->queue, &msg);
        }
        tv_mutex_unlock(&controller->mutex);

        if (SDL_LogGetPriority(SDL_LOG_CATEGORY_APPLICATION) <= SDL_LOG_PRIORITY_VERBOSE) {
            tv_control_msg_log(&msg);
        }
        size_t length = tv_control_msg_serialize(&msg, controller->serialize_buf);
        if (!length) {
            // An unknown type is a fault of the engine: end with an error.
            tv_control_msg_destroy(&msg);
            error = true;
            break;
        }
        ssize_t w = net_send_all(controller->control_socket, controller->serialize_buf, length);
        tv_control_msg_destroy(&msg);
        if (w != (ssize_t) length) {
            LOGD("Controller stopped (socket closed)");
            break;
        }
    }
    controller->cbs->on_ended(controller, error, controller->cbs_userdata);
    return 0;
}

bool tv_controller_start(struct tv_controller *controller) {
    LOGD("Starting controller thread");
    if (!tv_thread_create(&controller->thread, run_controller, "tessview-ctl", controller)) {
        LOGE("Could not start controller thread");
        return false;
    }
    if (!tv_receiver_start(&controller->receiver)) {
        tv_controller_stop(controller);
        tv_thread_join(&controller->thread, nullptr);
        return false;
    }
    return true;
}

void tv_controller_stop(struct tv_controller *controller) {
    tv_mutex_lock(&controller->mutex);
    controller->stopped = true;
    tv_cond_signal(&controller->msg_cond);
    tv_mutex_unlock(&controller->mutex);
}

void tv_controller_join(struct tv_controller *controller) {
    tv_thread_join(&controller->thread, nullptr);
    tv_receiver_join(&controller->receiver);
}
