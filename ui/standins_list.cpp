// STAND-INS for routines other engineers build this round, so that the backup list links and runs on its
// own. The integrator deletes this file (and its lines in ui/catalogue/CMakeLists.txt) at the merge.
#include "platform/windowing.h"
#include "resources/resource.h"
#include "ui/catalogue/catalogue.h"
#include "ui/mainscreen/commands.h"
#include "ui/mainscreen/commands_screen.h"
#include "ui/mainscreen/mainscreen.h"
#include "ui/messages/messages.h"
#include "ui/shell/shell.h"

// Stand-in: only the probe of the chosen backup; no main-screen controls.
void ShowRestoreInfo(AppContext* app, LPCWSTR cardFolder, LPCWSTR baseName) {
    ProbeRestoreFile(app, cardFolder, baseName);
}

// Stand-in: leaves every control where it is.
BOOL ApplyDialogLayout(HINSTANCE, HWND, int) {
    return TRUE;
}

// Stand-in: opens no help.
void ShowHelp(LPCWSTR) {}

// Stand-in: the deletion with its question and messages, then the probe of the newest remaining backup.
BOOL DeleteAllBackups(AppContext* app) {
    BackupJob* job = app->job;
    WCHAR newest[MAX_PATH];
    if (!FindNewestBackup(app, app->cardRoot, newest)) {
        ShowMessage(job, MB_ICONINFORMATION | MB_OK, IDS_MSG_NO_BACKUPS);
        return FALSE;
    }
    if (ShowMessage(job, MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2, IDS_MSG_ASK_DELETE_ALL) != IDYES)
        return FALSE;
    BOOL allDeleted = TRUE;
    DeleteEveryBackup(app, &allDeleted);
    ShowMessage(job, MB_ICONINFORMATION | MB_OK, allDeleted ? IDS_MSG_DELETED : IDS_MSG_SOME_NOT_DELETED);
    ShowRestoreInfo(app, app->cardRoot, nullptr);
    return TRUE;
}
