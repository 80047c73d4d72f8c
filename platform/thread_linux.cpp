/*
 * Runs a function on a pthread with the requested stack size and blocks until it has finished.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <memory>

#include "platform/error.h"
#include "platform/expected.h"

namespace platform {

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_size, std::function<void()> work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> guard(&attributes, pthread_attr_destroy);
    // The pthread calls return the error code instead of setting errno, hence os_error_text with
    // that value.
    if (int error = pthread_attr_setstacksize(&attributes, stack_size); error != 0)
        return fail(os_error_text(error));

    auto body = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    pthread_t thread;
    if (int error = pthread_create(&thread, &attributes, body, &work); error != 0)
        return fail(os_error_text(error));
    // The thread uses work through a pointer into this frame, so returning before the join would
    // leave it dangling.
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace platform
