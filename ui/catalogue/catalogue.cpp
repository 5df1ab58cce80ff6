// The backup catalogue and the backup list's deletions.
#include "ui/catalogue/catalogue.h"

#include "engine/drivers/drivers.h"
#include "platform/files.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "ui/mainscreen/backupname.h"
#include "ui/mainscreen/commands.h"

namespace {

// The search pattern cardFolder + "\CEBACKUP\*.BK1"; FALSE when it does not fit.
BOOL BackupPattern(LPCWSTR cardFolder, LPWSTR pattern) {
    const int written =
        _snwprintf(pattern, MAX_PATH, u"%s%s*%s", cardFolder, BACKUP_FOLDER, BACKUP_EXTENSION);
    // A negative count means the text was cut, and a count of exactly MAX_PATH that no room was
    // left for the terminator; both are refused.
    return written >= 0 && written < MAX_PATH ? TRUE : FALSE;
}

} // namespace

BOOL ReadBackupCatalogue(LPCWSTR cardFolder, BackupCatalogue* catalogue) {
    catalogue->clear();
    WCHAR pattern[MAX_PATH];
    if (!BackupPattern(cardFolder, pattern)) return FALSE;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return FALSE;
    do {
        // The map takes a copy of data, which the next search call overwrites.
        catalogue->emplace(data.ftLastWriteTime, data);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return TRUE;
}

void DescribeBackupRow(AppContext* app, LPCWSTR cardFolder, const WIN32_FIND_DATAW* entry, BackupRow* row) {
    BackupJob* job = app->job;
    lstrcpynW(row->fileName, entry->cFileName, MAX_PATH);
    lstrcpynW(row->baseName, entry->cFileName, MAX_PATH);
    // Only the last dot counts: "A.B.BK1" gives the base name "A.B".
    WCHAR* dot = wcsrchr(row->baseName, u'.');
    if (dot != nullptr) *dot = 0;
    row->lastWrite = entry->ftLastWriteTime;
    row->sizeLow = entry->nFileSizeLow;
    row->sizeHigh = entry->nFileSizeHigh;
    row->status[0] = 0;

    // Starts from zero so that bits left by the row before cannot decide this row's status.
    job->flags = 0;
    row->probed = SelectBackup(job, cardFolder, row->baseName, 1);
    row->flags = job->flags;
    if (!row->probed) return;
    // The order matters when both bits are set: an unusable file is reported as such, whatever
    // device it came from.
    if (job->flags & JF_UNUSABLE) {
        LoadStringW(job->instance, IDS_STATUS_UNUSABLE, row->status, CATALOGUE_STATUS_CHARS);
    } else if (job->flags & JF_OTHER_DEVICE) {
        LoadStringW(job->instance, IDS_STATUS_OTHER_DEVICE, row->status, CATALOGUE_STATUS_CHARS);
    } else {
        FormatSelection(app, row->status, CATALOGUE_STATUS_CHARS, TRUE);
    }
}

int CollectBackupRows(AppContext* app, LPCWSTR cardFolder, BackupRow* rows) {
    BackupCatalogue catalogue;
    if (!ReadBackupCatalogue(cardFolder, &catalogue)) return 0;
    int count = 0;
    for (const auto& [written, entry] : catalogue) {
        // Tested before the row is described, so with 12 backups on the card only the newest ten
        // are probed and rows is not overrun.
        if (count == CATALOGUE_ROWS) break;
        DescribeBackupRow(app, cardFolder, &entry, &rows[count]);
        count++;
    }
    return count;
}

BOOL DeleteBackupRows(AppContext* app, const BackupRow* rows, int count) {
    BOOL allDeleted = TRUE;
    // A failure does not stop the loop; the rows after it are still deleted. A count of 0 returns
    // TRUE.
    for (int i = 0; i < count; i++)
        if (!DeleteBackupFile(app, rows[i].baseName)) allDeleted = FALSE;
    return allDeleted;
}

BOOL DeleteEveryBackup(AppContext* app, BOOL* allDeleted) {
    *allDeleted = TRUE;
    WCHAR pattern[MAX_PATH], path[MAX_PATH];
    if (!BackupPattern(app->cardRoot, pattern)) return FALSE;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return FALSE;
    do {
        const int written =
            _snwprintf(path, MAX_PATH, u"%s%s%s", app->cardRoot, BACKUP_FOLDER, data.cFileName);
        // A path that does not fit is counted as a failed deletion without calling DeleteFileW on
        // the cut text, and the search goes on to the next file.
        if (written < 0 || written >= MAX_PATH || !DeleteFileW(path)) *allDeleted = FALSE;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return TRUE;
}
