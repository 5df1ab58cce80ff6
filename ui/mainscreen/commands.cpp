// The dialog-free decisions of the start, the main screen and its backup and restore commands.
#include "ui/mainscreen/commands.h"

#include "device/device.h"
#include "engine/drivers/drivers.h"
#include "engine/side_files.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "ui/mainscreen/backupname.h"
#include "ui/mainscreen/cardspace.h"

#include <cstring>

// Makes the decisions around the size calculation, backup and restore, and returns message ids,
// flags or text instead of showing anything, so the callers own the dialogs. State passes through
// the job record: a step clears or sets job->flags and a later one turns them into a message, so
// the order of calls matters. The text builders append to the caller's buffer, which must already
// hold a terminated string.
#define TEXT_CHARS 256

namespace {

// Appends `addition` to text, cut to the capacity.
void Append(LPWSTR text, int capacity, LPCWSTR addition) {
    const int length = lstrlenW(text);
    // lstrcpynW counts the terminator: with capacity 10 and length 7 it gets 3, room for two
    // characters and the null. A full buffer is left as it is.
    if (length + 1 < capacity) lstrcpynW(text + length, addition, capacity - length);
}

void LoadText(const BackupJob* job, UINT id, LPWSTR text) {
    // A string that cannot be loaded then reads as empty, not as stack contents.
    text[0] = 0;
    LoadStringW(job->instance, id, text, TEXT_CHARS);
}

LPCWSTR FileNameOf(LPCWSTR path) {
    LPCWSTR slash = wcsrchr(path, u'\\');
    // Null means the path has no backslash; both callers test for it before comparing.
    return slash ? slash + 1 : nullptr;
}

} // namespace

BOOL ModelMayRun(DWORD modelNumber) {
    return modelNumber == MODEL_MV110KA_FIRST || modelNumber == MODEL_MV220KA ? TRUE : FALSE;
}

UINT StartMainScreen(BackupJob* job) {
    if (!ReadDeviceIdentity(&job->device)) return IDS_MSG_UNKNOWN_DEVICE;
    if (job->device.availPhysMemory < MIN_PROGRAM_MEMORY) return IDS_MSG_LOW_MEMORY;
    // The work area comes last, so a device refused by the checks above gets none. A return of 0
    // means the start may go on.
    if (!CreateWorkArea(job)) return IDS_MSG_LOW_MEMORY;
    return 0;
}

BOOL CategoryBoxEnabled(DWORD modelNumber, int category) {
    const DWORD bit = 1u << category;
    const bool mailOrDictionary = bit == CATEGORY_ORVANE_MAIL || bit == CATEGORY_ATOK_DICTIONARY;
    // Only these two categories depend on the model: numbers 1 to 3 disable their boxes, and the
    // other boxes stay enabled on every model.
    return mailOrDictionary && modelNumber >= 1 && modelNumber <= 3 ? FALSE : TRUE;
}

void PrepareSizeCalculation(BackupJob* job) {
    DeleteLeftoverSideFiles();
    // Cleared before the calculation, so that the JF_WARNINGS test in EndSizeCalculationMessages
    // sees this run's warnings and no older ones.
    job->flags = 0;
    job->startTick = GetTickCount();
    job->progressTitleId = IDS_TITLE_SIZE;
    job->progressTextId = IDS_TEXT_SIZE;
}

void EndSizeCalculationMessages(BackupJob* job, UINT* inUseMessage, UINT* lowStorageMessage) {
    job->progressTitleId = 0;
    job->progressTextId = 0;
    *inUseMessage = (job->flags & JF_WARNINGS) ? IDS_MSG_FILES_IN_USE : 0;
    // This uses the store figures already in job->device, whereas StoreHasRoomForBackup asks the
    // system anew.
    const DWORD storeFree = job->device.storeTotalBytes - job->device.storeUsedBytes;
    *lowStorageMessage = storeFree < PimVolumeSize() + STORE_SPARE_BYTES ? IDS_MSG_LOW_STORAGE : 0;
}

DWORD PimVolumeSize() {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(PIM_VOLUME_LIVE, &data);
    // Without the volume file, the space asked for falls to STORE_SPARE_BYTES alone.
    if (find == INVALID_HANDLE_VALUE) return 0;
    FindClose(find);
    return data.nFileSizeLow;
}

BOOL StoreHasRoomForBackup(DWORD* freeBytes, DWORD* neededBytes) {
    *neededBytes = PimVolumeSize() + STORE_SPARE_BYTES;
    ULARGE_INTEGER toCaller = {}, total = {}, totalFree = {};
    // The null path asks about the object store, not the card. A failed query does not block the
    // backup: the free figure becomes the maximum and the answer is TRUE.
    if (!GetDiskFreeSpaceExW(nullptr, &toCaller, &total, &totalFree)) {
        *freeBytes = 0xFFFFFFFFu;
        return TRUE;
    }
    *freeBytes = totalFree.HighPart ? 0xFFFFFFFFu : totalFree.LowPart;
    return *freeBytes >= *neededBytes ? TRUE : FALSE;
}

UINT CheckBackupSpace(AppContext* app, DWORD selection) {
    DWORD freeBytes = 0, neededBytes = 0;
    // When both places are short, the store's message wins and JF_NO_SPACE stays unset, since only
    // the card check sets it.
    if (!StoreHasRoomForBackup(&freeBytes, &neededBytes)) return IDS_MSG_LOW_STORAGE;
    if (!CardHasRoomFor(app, selection)) {
        app->job->flags |= JF_NO_SPACE;
        return IDS_MSG_CARD_FULL;
    }
    return 0;
}

void ApplySelection(BackupJob* job, DWORD mask) {
    const DWORD bytes = SelectionSizeOf(job, mask);
    // Stored as a shared value because the progress tick reads it; 0 leaves the bar unused.
    StoreShared(job->expectedBytes, bytes);
    job->selectedSize = bytes;
    job->header.categoryMask = mask;
}

int ProbeRestoreFile(AppContext* app, LPCWSTR cardFolder, LPCWSTR name) {
    WCHAR chosen[MAX_PATH];
    chosen[0] = 0;
    if (name != nullptr && name[0] != 0) {
        lstrcpynW(chosen, name, MAX_PATH);
    } else {
        // When nothing is found, chosen stays empty and SelectBackup still runs, so its result
        // decides the outcome.
        FindNewestBackup(app, cardFolder, chosen);
    }
    // RestoreInfoReason reads the flags after the probe; an older JF_UNUSABLE left here would
    // condemn a good file.
    app->job->flags = 0;
    return SelectBackup(app->job, cardFolder, chosen, 1);
}

UINT RestoreInfoReason(const BackupJob* job, int probed) {
    if (!probed) return IDS_NO_RESTORE_DATA;
    // An unusable file is reported as such even when it also comes from another device.
    if (job->flags & JF_UNUSABLE) return IDS_BACKUP_UNUSABLE;
    if (job->flags & JF_OTHER_DEVICE) return IDS_BACKUP_OTHER_DEVICE;
    return 0;
}

BOOL IsNewestBackup(AppContext* app, LPCWSTR cardFolder, LPCWSTR path) {
    LPCWSTR file = FileNameOf(path);
    if (file == nullptr) return FALSE;
    // FindNewestBackup may fill MAX_PATH units; the extra 8 leave room for the extension it
    // stripped, which is appended again before the comparison.
    WCHAR newest[MAX_PATH + 8];
    if (!FindNewestBackup(app, cardFolder, newest)) return FALSE;
    Append(newest, MAX_PATH + 8, BACKUP_EXTENSION);
    return _wcsicmp(file, newest) == 0 ? TRUE : FALSE;
}

void FormatBackupTime(const BackupJob* job, const SYSTEMTIME* time, LPWSTR text, int capacity) {
    WCHAR format[TEXT_CHARS], filled[TEXT_CHARS];
    LoadText(job, IDS_BACKUP_TIME, format);
    // The format comes from the string resource, so its text must take exactly these five
    // integers, in this order.
    _snwprintf(filled, TEXT_CHARS, format, (int)time->wYear, (int)time->wMonth, (int)time->wDay,
               (int)time->wHour, (int)time->wMinute);
    filled[TEXT_CHARS - 1] = 0;
    Append(text, capacity, filled);
}

void FormatSelection(AppContext* app, LPWSTR text, int capacity, BOOL listForm) {
    const DWORD mask = app->job->header.categoryMask;
    WCHAR format[TEXT_CHARS], filled[TEXT_CHARS];
    if (mask == 0) {
        LoadText(app->job, IDS_ALL_DATA, filled);
        Append(text, capacity, filled);
        return;
    }
    // The circled digits 1 to 6, one per category bit. Mask 5 shows the first and third, and two
    // blanks hold the place of each category left out.
    static const WCHAR kMarks[CATEGORY_COUNT][2] = {{0x2460, 0}, {0x2461, 0}, {0x2462, 0},
                                                    {0x2463, 0}, {0x2464, 0}, {0x2465, 0}};
    LPCWSTR marks[CATEGORY_COUNT];
    for (int k = 0; k < CATEGORY_COUNT; k++)
        marks[k] = (mask & (1u << k)) ? kMarks[k] : u"  ";
    LoadText(app->job, listForm ? IDS_SELECTION_LIST : IDS_SELECTION_MAIN, format);
    _snwprintf(filled, TEXT_CHARS, format, marks[0], marks[1], marks[2], marks[3], marks[4], marks[5]);
    filled[TEXT_CHARS - 1] = 0;
    Append(text, capacity, filled);
}

BOOL IsBuiltinBackupFile(const BackupJob* job) {
    LPCWSTR file = FileNameOf(job->filePath);
    return lstrcmpW(file ? file : u"", BUILTIN_BACKUP_FILE) == 0 ? TRUE : FALSE;
}

BOOL MakeBackupName(AppContext* app, LPWSTR name, BOOL* exists) {
    BackupJob* job = app->job;
    *exists = FALSE;
    // The time is read once, so the file name and the header's createdAt agree to the second.
    GetLocalTime(&job->header.createdAt);
    if (!FormatBackupName(&job->device, &job->header.createdAt, name, MAX_PATH)) return FALSE;
    WCHAR path[MAX_PATH];
    if (_snwprintf(path, MAX_PATH, u"%s%s%s%s", app->cardRoot, BACKUP_FOLDER, name, BACKUP_EXTENSION) < 0)
        return FALSE;
    *exists = GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
    return TRUE;
}

BOOL DeleteBackupFile(AppContext* app, LPCWSTR baseName) {
    WCHAR path[MAX_PATH];
    const int written =
        _snwprintf(path, MAX_PATH, u"%s%s%s%s", app->cardRoot, BACKUP_FOLDER, baseName, BACKUP_EXTENSION);
    // A count equal to MAX_PATH means the path filled the buffer without a terminator, so
    // DeleteFileW must not see it. The error is set by hand because no system call has failed.
    if (written < 0 || written >= MAX_PATH) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    return DeleteFileW(path);
}
