// Deletes every finished backup on the card, after the user agreed.
#include "platform/files.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "ui/mainscreen/backupname.h"
#include "ui/mainscreen/commands_screen.h"
#include "ui/mainscreen/mainscreen.h"
#include "ui/messages/messages.h"

namespace {

// folder + "\CEBACKUP\" + name; FALSE when it does not fit MAX_PATH units.
BOOL BackupFolderPath(const AppContext* app, LPCWSTR name, LPWSTR path) {
    const int written = _snwprintf(path, MAX_PATH, u"%s%s%s", app->cardRoot, BACKUP_FOLDER, name);
    return written >= 0 && written < MAX_PATH ? TRUE : FALSE;
}

} // namespace

BOOL DeleteAllBackups(AppContext* app) {
    BackupJob* job = app->job;
    WCHAR path[MAX_PATH];
    WIN32_FIND_DATAW found;
    HANDLE find = INVALID_HANDLE_VALUE;
    if (BackupFolderPath(app, u"*" BACKUP_EXTENSION, path)) find = FindFirstFileW(path, &found);
    if (find == INVALID_HANDLE_VALUE) {
        ShowMessage(job, MB_ICONINFORMATION | MB_OK, IDS_MSG_NO_BACKUPS);
        return FALSE;
    }
    if (ShowMessage(job, MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2, IDS_MSG_ASK_DELETE_ALL) != IDYES) {
        FindClose(find);
        return FALSE;
    }
    // Only finished backups go: a ".TMP" an interrupted backup left is the next job's to clear.
    BOOL allDeleted = TRUE;
    do {
        if (!BackupFolderPath(app, found.cFileName, path) || !DeleteFileW(path)) allDeleted = FALSE;
    } while (FindNextFileW(find, &found));
    FindClose(find);
    ShowMessage(job, MB_ICONINFORMATION | MB_OK, allDeleted ? IDS_MSG_DELETED : IDS_MSG_SOME_NOT_DELETED);
    ShowRestoreInfo(app, app->cardRoot, nullptr);
    return TRUE;
}
