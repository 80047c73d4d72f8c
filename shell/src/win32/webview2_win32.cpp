// Finding the WebView2 runtime through the loader that ships beside the
// executable, and the COM and message helpers the back end shares.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "com_win32.h"
#include "platform/dirs.h"
#include "platform/error.h"
#include "platform/expected.h"
#include "platform/wide_win32.h"
#include "webview_app.h"

namespace shell::win32 {

namespace {

constexpr const wchar_t* loader_name = L"WebView2Loader.dll";

using GetVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);

// Messages may end in a line break or hold one; ours are single lines.
std::string one_line(std::string text) {
    // A break at the end becomes a space here and is stripped below; one inside stays as a space,
    // so "a\r\nb\r\n" ends as "a", two spaces, "b".
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

template <class Function>
Function entry_point(HMODULE module, const char* name) {
    // A missing export gives null, which the caller has to test before calling through it.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

std::string hresult_text(HRESULT result) {
    // An HRESULT that wraps a Win32 error is looked up by its low 16 bits: 0x80070005 has facility
    // 7 and becomes error 5.
    if (HRESULT_FACILITY(result) == FACILITY_WIN32) return one_line(platform::os_error_text(HRESULT_CODE(result)));
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer, hence the cast of the
    // pointer's address. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
    // passed for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message = length ? platform::win32::from_wide(std::wstring_view(buffer, length)) : "Unknown error";
    if (buffer) LocalFree(buffer);
    char code[32];
    std::snprintf(code, sizeof code, " (HRESULT 0x%08lX)", static_cast<unsigned long>(result));
    return one_line(message) + code;
}

std::expected<WebView2Runtime, std::string> find_webview2_runtime() {
    // Only the copy beside the executable: never one found on the search path.
    auto executable = platform::executable_path();
    if (!executable) return fail("Cannot find the program's folder: " + executable.error());
    const std::filesystem::path loader_path = executable->parent_path() / loader_name;
    // Converted before the load, so that no conversion comes between a failed load and the reading
    // of its error.
    const std::string shown = platform::win32::from_wide(loader_path.native());
    // The flag makes the search for the library's own dependencies start in its folder; it needs a
    // full path. The module stays loaded, because create_environment points into it.
    HMODULE loader = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!loader) return fail("Cannot load " + shown + ": " + one_line(platform::last_os_error_text()));

    auto get_version = entry_point<GetVersion>(loader, "GetAvailableCoreWebView2BrowserVersionString");
    auto create = entry_point<WebView2Runtime::CreateEnvironment>(loader, "CreateCoreWebView2EnvironmentWithOptions");
    if (!get_version || !create)
        return fail(shown + " is not a WebView2 loader: " +
                    one_line(platform::last_os_error_text()));

    LPWSTR version = nullptr;
    const HRESULT found = get_version(nullptr, &version);
    // Success without a version string counts as not installed too.
    if (FAILED(found) || !version) {
        if (version) CoTaskMemFree(version);
        const std::string reason = FAILED(found) ? hresult_text(found) : "no version is installed";
        return fail("The Microsoft Edge WebView2 Runtime is not installed (" + reason +
                    "); install it from Microsoft and start Quenwix again");
    }
    WebView2Runtime runtime;
    runtime.create_environment = create;
    runtime.version = platform::win32::from_wide(version);
    CoTaskMemFree(version);
    return runtime;
}

// Handles messages until done() holds or the time is up; both return true, so a caller that must
// tell them apart asks its condition again.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    MSG message;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond left already counts as run out.
        if (left.count() <= 0) return true;
        // INPUTAVAILABLE also wakes the wait for messages that were seen earlier but are still
        // queued; without it they could sit there until the limit.
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        // Asking done() before each message leaves the remaining ones to the outer loop once it
        // holds.
        while (!done() && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // PM_REMOVE has taken the quit off the queue, so it is posted again with its exit
                // code for the outer loop.
                PostQuitMessage(static_cast<int>(message.wParam));
                return false;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return true;
}

bool pump_until(const std::function<bool()>& done) {
    MSG message;
    while (!done()) {
        // Blocks until a message comes, so a condition that changes without one goes unnoticed
        // until the next.
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        // An error, not a quit: nothing is posted again, and message holds nothing to dispatch.
        if (got == -1) return false;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

}  // namespace shell::win32
