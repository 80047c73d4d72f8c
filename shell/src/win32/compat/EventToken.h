// The one Windows SDK header that WebView2.h includes and mingw-w64 lacks: the
// token an event registration returns and its removal takes back.
#pragma once

#include <stdint.h>

#ifndef __eventtoken_h__
#define __eventtoken_h__
typedef struct EventRegistrationToken {
    int64_t value;
} EventRegistrationToken;
#endif
