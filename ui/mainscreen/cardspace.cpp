// The card's free space and the card check of the backup command.
#include "ui/mainscreen/cardspace.h"

#include "platform/files.h"

// Measures the card's free space and decides whether a selection fits it. The reading is left in
// the job and the AppContext, and the card check uses that stored figure without asking the disk
// again, so it is only as fresh as the last reading.
BOOL ReadCardSpace(AppContext* app, LPCWSTR path) {
    ULARGE_INTEGER toCaller = {}, total = {};
    return ReadCardSpace(app, path, &toCaller, &total);
}

BOOL ReadCardSpace(AppContext* app, LPCWSTR path, ULARGE_INTEGER* freeBytes, ULARGE_INTEGER* totalBytes) {
    ULARGE_INTEGER toCaller = {}, total = {}, totalFree = {};
    const BOOL read = GetDiskFreeSpaceExW(path, &toCaller, &total, &totalFree);
    *freeBytes = read ? toCaller : ULARGE_INTEGER{};
    *totalBytes = read ? total : ULARGE_INTEGER{};
    if (!read) {
        // cardFreeBytes keeps its earlier value here, so readers must look at cardSpaceKnown
        // first.
        app->cardSpaceKnown = 0;
        app->job->flags |= JF_NO_SPACE;
        return FALSE;
    }
    // With 5 GiB free, HighPart is 1 and LowPart alone would pass for 1 GiB.
    app->job->cardFreeBytes = toCaller.HighPart ? 0xFFFFFFFFu : toCaller.LowPart;
    app->cardSpaceKnown = 1;
    return TRUE;
}

DWORD SelectionSizeOf(const BackupJob* job, DWORD mask) {
    if (mask == 0) return job->fullSize;
    DWORD sum = 0;
    // Bit k selects categorySize[k]: mask 5 adds sizes 0 and 2.
    for (int k = 0; k < CATEGORY_COUNT; k++)
        if (mask & (1u << k)) sum = AddSizes(sum, job->categorySize[k]);
    return sum;
}

BOOL CardHasRoomFor(const AppContext* app, DWORD selection) {
    if (selection == 0) return TRUE;
    // Wide enough that a selection near 4 GiB cannot wrap below the card's figure.
    const unsigned long long needed = (unsigned long long)selection + CARD_SPARE_BYTES;
    const unsigned long long room = app->cardSpaceKnown ? app->job->cardFreeBytes : MAX_BACKUP_BYTES;
    return needed <= room ? TRUE : FALSE;
}
