#include "platform/library_search.h"

#include <windows.h>

#include "platform/system_library_win32.h"

namespace platform {

// The program's folder stays in the search: the WebView2 loader ships there
// (and is loaded by its full path anyway). The current folder and PATH go.
void restrict_library_search() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
}

namespace win32 {

namespace {

HMODULE from_system32(const wchar_t* name) { return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

}  // namespace

void* find_system_function(SystemLibrary library, const char* name) {
    HMODULE module = nullptr;
    switch (library) {
    case SystemLibrary::winhttp: {
        static const HMODULE winhttp = from_system32(L"winhttp.dll");
        module = winhttp;
        break;
    }
    case SystemLibrary::crypt32: {
        static const HMODULE crypt32 = from_system32(L"crypt32.dll");
        module = crypt32;
        break;
    }
    case SystemLibrary::bcrypt: {
        static const HMODULE bcrypt = from_system32(L"bcrypt.dll");
        module = bcrypt;
        break;
    }
    }
    if (!module) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

}  // namespace win32

}  // namespace platform
