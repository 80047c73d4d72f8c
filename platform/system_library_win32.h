// Functions of the system libraries that are not KnownDLLs (winhttp.dll,
// crypt32.dll, bcrypt.dll), loaded from System32 and looked up when called. Imported the
// usual way, they would be named in the executable's import table and loaded
// before main from the program's folder first, where anyone who can write to
// Downloads can put a library of that name.
#pragma once

#include <windows.h>

namespace platform::win32 {

enum class SystemLibrary { winhttp, crypt32, bcrypt };

// The function's address, the library loaded from System32 only on first use
// and kept for the life of the process; null when either is missing.
void* find_system_function(SystemLibrary library, const char* name);

template <class Function>
class SystemFunction;

template <class Result, class... Args>
class SystemFunction<Result (*)(Args...)> {
public:
    SystemFunction(SystemLibrary library, const char* name)
        : function_(reinterpret_cast<Result (*)(Args...)>(find_system_function(library, name))) {}

    // A missing function fails the way the call itself fails: a zero result,
    // with the reason in GetLastError.
    Result operator()(Args... args) const {
        if (!function_) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return Result{};
        }
        return function_(args...);
    }

private:
    Result (*function_)(Args...);
};

}  // namespace platform::win32

// SYSTEM_CALL(winhttp, WinHttpOpen)(...): the declaration in the system's
// header gives the type; its import is never referenced.
#define SYSTEM_CALL(library, function)                                                   \
    (::platform::win32::SystemFunction<decltype(&::function)>(                         \
        ::platform::win32::SystemLibrary::library, #function))
