// The application a paste lands in: a window titled by the first argument with
// a multi-line EDIT control that has the keyboard focus whenever the window is
// active. Tests read the control's text with WM_GETTEXT and end the program
// with WM_CLOSE.
// With "mintty" as the second argument it is a terminal instead: a window of
// that class that keeps the focus itself, pastes the clipboard's text on
// Shift+Insert and, like a terminal handing keys to its shell, takes Control+V
// as the character U+0016. What it received is the text of its STATIC child.
#include <windows.h>

#include <string>

namespace {

HWND edit = nullptr;
std::wstring received;

void append(const std::wstring& text) {
    received += text;
    SetWindowTextW(edit, received.c_str());
}

std::wstring clipboard_text(HWND window) {
    std::wstring text;
    if (!OpenClipboard(window)) return text;
    if (HANDLE memory = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* data = static_cast<const wchar_t*>(GlobalLock(memory))) {
            text = data;
            GlobalUnlock(memory);
        }
    }
    CloseClipboard();
    return text;
}

LRESULT CALLBACK terminal_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_KEYDOWN:
        if (wparam == VK_INSERT && (GetKeyState(VK_SHIFT) & 0x8000)) {
            append(clipboard_text(window));
            return 0;
        }
        break;
    case WM_CHAR:
        append(std::wstring(1, static_cast<wchar_t>(wparam)));
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_ACTIVATE:
        if (LOWORD(wparam) != WA_INACTIVE && edit) SetFocus(edit);
        return 0;
    case WM_SIZE:
        if (edit) MoveWindow(edit, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const wchar_t* title = argc > 1 ? argv[1] : L"Paste target";
    const bool terminal = argc > 2 && std::wstring(argv[2]) == L"mintty";
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = terminal ? terminal_procedure : window_procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    type.lpszClassName = terminal ? L"mintty" : L"QuenwixPasteTarget";
    if (!RegisterClassExW(&type)) return 2;
    HWND window = CreateWindowExW(0, type.lpszClassName, title, WS_OVERLAPPEDWINDOW, 100, 100, 480, 320, nullptr,
                                  nullptr, type.hInstance, nullptr);
    if (!window) return 2;
    if (terminal) {
        edit = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 480, 320, window, nullptr,
                               type.hInstance, nullptr);
        if (!edit) return 2;
        ShowWindow(window, SW_SHOWNORMAL);
        SetForegroundWindow(window);
        SetFocus(window);
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        return 0;
    }
    edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL, 0, 0,
                           480, 320, window, nullptr, type.hInstance, nullptr);
    if (!edit) return 2;
    // The paste may carry up to 200,000 bytes; the default limit is 30,000 characters.
    SendMessageW(edit, EM_SETLIMITTEXT, 0, 0);
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    SetFocus(edit);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
