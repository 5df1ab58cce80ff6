// The two files that the system keeps open for writing, the PIM volume and the synchronisation counter,
// and the side files beside each: a backup reads a working copy, a restore writes one and swaps it in
// for the live file, which is kept as the old file until the swap is done.
#pragma once

#include "platform/base.h"

#define PIM_VOLUME_LIVE u"\\pim.vol"
#define PIM_VOLUME_WORK_COPY PIM_VOLUME_LIVE u"2"
#define PIM_VOLUME_OLD PIM_VOLUME_LIVE u"3"

#define SYNC_COUNTER_LIVE u"\\Windows\\ActiveSync\\GCounterFile.mmf"
#define SYNC_COUNTER_WORK_COPY SYNC_COUNTER_LIVE u"2"
#define SYNC_COUNTER_OLD SYNC_COUNTER_LIVE u"3"

// Whole paths, compared ignoring case as the file system does.
inline bool SamePath(LPCWSTR a, LPCWSTR b) {
    return _wcsicmp(a, b) == 0;
}
