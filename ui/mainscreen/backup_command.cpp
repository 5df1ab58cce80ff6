// The backup command: its checks and confirmation, then the backup and its verification behind the
// progress dialog, and the restart that follows every way out once the device was prepared.
#include "device/device.h"
#include "engine/drivers/drivers.h"
#include "platform/kernel.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "ui/jobhost/job_dialog.h"
#include "ui/mainscreen/cardspace.h"
#include "ui/mainscreen/command_steps.h"
#include "ui/mainscreen/commands.h"
#include "ui/mainscreen/commands_screen.h"
#include "ui/mainscreen/mainscreen.h"
#include "ui/messages/messages.h"

BOOL MakeBackupName(AppContext* app, LPWSTR name) {
    BOOL exists = FALSE;
    if (!MakeBackupName(app, name, &exists)) {
        name[0] = 0;
        return FALSE;
    }
    if (!exists) return TRUE;
    if (ShowMessage(app->job, MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2, IDS_MSG_NAME_EXISTS) != IDYES) {
        name[0] = 0;
        return FALSE;
    }
    // A file that stays (read-only) makes the backup's last rename fail, and the command says so.
    DeleteBackupFile(app, name);
    return TRUE;
}

void ShowClosingMessage(BackupJob* job, UINT_PTR timer, UINT id) {
    SetTimer(job->ownerWindow, timer, REBOOT_DELAY_MS, nullptr);
    ShowMessage(job, MB_ICONINFORMATION | MB_OK, id);
}

namespace {

void ShowFailure(BackupJob* job, UINT id) {
    ShowMessage(job, MB_ICONERROR | MB_OK, id, job->flags);
}

} // namespace

int RunBackupCommand(AppContext* app) {
    BackupJob* job = app->job;
    if (!ConfirmUsbDisconnected(job)) return 1;
    DWORD storeFree = 0, storeNeeded = 0;
    if (!StoreHasRoomForBackup(&storeFree, &storeNeeded)) {
        ShowMessage(job, MB_ICONWARNING | MB_OK, IDS_MSG_LOW_STORAGE);
        return 0;
    }
    if (ConfirmStart(job, IDS_CONFIRM_BACKUP, IDS_NOTICE_BACKUP) != IDOK) return 0;
    if (!CardHasRoomFor(app, SelectionSize(app))) {
        ShowMessage(job, MB_ICONERROR | MB_OK, IDS_MSG_CARD_FULL);
        job->flags |= JF_NO_SPACE;
        return 0;
    }
    ReadMemoryFigures(&job->device);
    LoadWarningHeading(job, IDS_MSG_BACKUP_SKIPPED);
    ApplySelection(app);
    WCHAR name[MAX_PATH];
    if (!MakeBackupName(app, name)) return 1;
    SelectBackup(job, app->cardRoot, name, 0);

    // From here on every way out restarts the device.
    PrepareDeviceForJob(job);
    job->startTick = GetTickCount();
    job->progressTitleId = IDS_TITLE_BACKUP;
    job->progressTextId = IDS_TEXT_BACKUP;
    if (RunJobDialog(job, BackupWorker, 0) != IDOK) {
        if (job->flags & JF_SYSTEM_VOLUME_EMPTY)
            ShowMessage(job, MB_ICONERROR | MB_OK, IDS_MSG_BACKUP_RESET);
        else if (job->flags & JF_CANCELLED)
            ShowClosingMessage(job, BACKUP_REBOOT_TIMER, IDS_MSG_BACKUP_CANCELLED);
        else
            ShowFailure(job, IDS_MSG_BACKUP_FAILED);
        RestoreDeviceAndReboot(job, RESTORE_AFTER_BACKUP);
        return 0;
    }

    // The verification sets flags anew: the backup's warnings are read from this copy.
    const JobFlags backupOutcome = job->flags;
    job->progressTitleId = IDS_TITLE_VERIFY;
    job->progressTextId = IDS_TEXT_VERIFY;
    if (RunJobDialog(job, VerifyWorker, 0) != IDOK) {
        if (job->flags & JF_CANCELLED) {
            // An unverified backup is not left for a restore to pick.
            DeleteBackupFiles(job);
            ShowClosingMessage(job, BACKUP_REBOOT_TIMER, IDS_MSG_BACKUP_CANCELLED);
        } else {
            ShowFailure(job, IDS_MSG_VERIFY_FAILED);
        }
        RestoreDeviceAndReboot(job, RESTORE_AFTER_BACKUP);
        return 0;
    }

    if (backupOutcome & JF_WARNINGS) ShowWarningList(job, IDS_MSG_BACKUP_SKIPPED);
    ShowRestoreInfo(app, app->cardRoot, name);
    ShowClosingMessage(job, BACKUP_REBOOT_TIMER, IDS_MSG_BACKUP_DONE);
    RestoreDeviceAndReboot(job, RESTORE_AFTER_BACKUP);
    return 1;
}
