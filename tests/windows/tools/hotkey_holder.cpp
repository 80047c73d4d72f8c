// Another program after Ctrl+Shift+Space: registers it as a hot key of its
// thread and prints "registered", or "refused <error code>" and exits 1. Holds
// the registration until it is ended.
#include <windows.h>

#include <cstdio>

int main() {
    if (!RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, VK_SPACE)) {
        std::printf("refused %lu\n", GetLastError());
        std::fflush(stdout);
        return 1;
    }
    std::printf("registered\n");
    std::fflush(stdout);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}
