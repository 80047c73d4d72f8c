// Threads with a chosen stack size.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace platform {

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for
// it to end. Fails with the system's error text when the thread cannot start.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_size, std::function<void()> work);

}  // namespace platform
