// ggml's CPU code asks Windows 11 not to throttle its threads (without that
// hint it keeps to a few cores), with a structure Debian 12's mingw-w64
// headers do not declare yet. Forced into every source of the Windows engine
// build; defines nothing where the headers already do.
#pragma once

#ifdef _WIN32
#include <windows.h>

#ifndef THREAD_POWER_THROTTLING_CURRENT_VERSION
#define THREAD_POWER_THROTTLING_CURRENT_VERSION 1
#define THREAD_POWER_THROTTLING_EXECUTION_SPEED 0x1
typedef struct _THREAD_POWER_THROTTLING_STATE {
    ULONG Version;
    ULONG ControlMask;
    ULONG StateMask;
} THREAD_POWER_THROTTLING_STATE;
#endif
#endif
