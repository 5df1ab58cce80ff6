// Naming new backups and finding the newest one on the card.
#include "ui/mainscreen/backupname.h"

#include "platform/files.h"
#include "platform/kernel.h"

BOOL FormatBackupName(const DeviceIdentity* device, const SYSTEMTIME* time, LPWSTR name, int capacity) {
    if (capacity <= 0) return FALSE;
    name[0] = 0;
    // An OEM string shorter than the maker's name leaves no model code; the time still names the file.
    WCHAR model[32];
    model[0] = 0;
    const int oemLength = lstrlenW(device->oemInfo);
    if (oemLength > MODEL_CODE_OFFSET) lstrcpynW(model, device->oemInfo + MODEL_CODE_OFFSET, 32);
    const int written = _snwprintf(name, (size_t)capacity, u"%s_%02d%02d%02d_%02d%02d%02d", model,
                                   (int)time->wYear - 2000, (int)time->wMonth, (int)time->wDay,
                                   (int)time->wHour, (int)time->wMinute, (int)time->wSecond);
    if (written < 0 || written >= capacity) {
        name[0] = 0;
        return FALSE;
    }
    return TRUE;
}

BOOL FindNewestBackup(AppContext* app, LPCWSTR cardFolder, LPWSTR baseName) {
    (void)app;
    baseName[0] = 0;
    WCHAR pattern[MAX_PATH];
    if (_snwprintf(pattern, MAX_PATH, u"%s%s*%s", cardFolder, BACKUP_FOLDER, BACKUP_EXTENSION) < 0)
        return FALSE;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return FALSE;
    FILETIME newest = {0, 0};
    BOOL found = FALSE;
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        // Strictly later only: among equal times the first one found stays.
        if (!found || CompareFileTime(&data.ftLastWriteTime, &newest) > 0) {
            newest = data.ftLastWriteTime;
            lstrcpynW(baseName, data.cFileName, MAX_PATH);
            found = TRUE;
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    if (found) {
        WCHAR* dot = wcsrchr(baseName, u'.');
        if (dot) *dot = 0;
    }
    return found;
}
