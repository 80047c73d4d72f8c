// Environment variables set for one test on a POSIX system.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "../common/test_support.h"

namespace posix_env {

// The process environment, for ScopedEnv.
struct PosixEnv {
    using String = std::string;
    static std::optional<std::string> get(const std::string& name) {
        const char* value = ::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void put(const std::string& name, const std::string* value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

using ScopedEnv = test_support::BasicScopedEnv<PosixEnv>;

}  // namespace posix_env
