// The two files that the system keeps open for writing and that the file sections still carry: they are
// read through a copy, and restored through a side file.
#pragma once

#include "platform/base.h"

#define PIM_VOLUME_PATH u"\\pim.vol"
#define PIM_VOLUME_COPY u"\\pim.vol2"
#define SYNC_COUNTER_PATH u"\\Windows\\ActiveSync\\GCounterFile.mmf"
#define SYNC_COUNTER_COPY u"\\Windows\\ActiveSync\\GCounterFile.mmf2"
#define SYNC_COUNTER_OLD u"\\Windows\\ActiveSync\\GCounterFile.mmf3"

inline bool SamePath(LPCWSTR a, LPCWSTR b) {
    return _wcsicmp(a, b) == 0;
}
