#include "platform/thread.h"

#include <windows.h>

#include "platform/error.h"
#include "platform/expected.h"

namespace platform {

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_size, std::function<void()> work) {
    auto body = [](void* arg) -> DWORD {
        (*static_cast<std::function<void()>*>(arg))();
        return 0;
    };
    // Without the reservation flag the size would only be the first commit and
    // the reserve would stay the executable's default (1 MiB for mingw).
    HANDLE thread = CreateThread(nullptr, stack_size, body, &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return fail(last_os_error_text());
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return {};
}

}  // namespace platform
