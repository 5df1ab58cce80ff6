// Paths put together in fixed-size buffers.
#pragma once

#include "platform/base.h"

// out = a + b + c (null parts are left out) when the whole path and its terminator fit `capacity` units;
// otherwise out is left empty and the result is false. `out` may be `a` itself.
inline bool JoinPath(WCHAR* out, LPCWSTR a, LPCWSTR b, LPCWSTR c, int capacity = MAX_PATH) {
    const int la = a ? lstrlenW(a) : 0;
    const int lb = b ? lstrlenW(b) : 0;
    const int lc = c ? lstrlenW(c) : 0;
    if (la + lb + lc >= capacity) {
        out[0] = 0;
        return false;
    }
    if (a && a != out) {
        for (int i = 0; i < la; i++)
            out[i] = a[i];
    }
    for (int i = 0; i < lb; i++)
        out[la + i] = b[i];
    for (int i = 0; i < lc; i++)
        out[la + lb + i] = c[i];
    out[la + lb + lc] = 0;
    return true;
}
