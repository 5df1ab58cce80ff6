// The restore command: its checks and confirmation, then the verification and the restore behind the
// progress dialog, and the restart that follows every way out once the device was prepared.
#include "device/device.h"
#include "engine/drivers/drivers.h"
#include "platform/kernel.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "ui/jobhost/job_dialog.h"
#include "ui/mainscreen/command_steps.h"
#include "ui/mainscreen/commands.h"
#include "ui/mainscreen/commands_screen.h"
#include "ui/messages/messages.h"

int RunRestoreCommand(AppContext* app) {
    BackupJob* job = app->job;
    if (!ConfirmUsbDisconnected(job)) return 1;
    if (IsBuiltinBackupFile(job)) {
        ShowMessage(job, MB_ICONERROR | MB_OK, IDS_MSG_BUILTIN_BACKUP);
        return 0;
    }
    if (ConfirmStart(job, IDS_CONFIRM_RESTORE, IDS_NOTICE_RESTORE) != IDOK) return 0;

    // From here on every way out restarts the device.
    PrepareDeviceForJob(job);
    job->startTick = GetTickCount();
    job->progressTitleId = IDS_TITLE_VERIFY;
    job->progressTextId = IDS_TEXT_VERIFY;
    if (RunJobDialog(job, VerifyWorker, 0) != IDOK) {
        if (job->flags & JF_CANCELLED)
            ShowClosingMessage(job, RESTORE_REBOOT_TIMER, IDS_MSG_RESTORE_CANCELLED);
        else
            ShowMessage(job, MB_ICONERROR | MB_OK, IDS_MSG_RESTORE_FAILED, job->flags);
        RestoreDeviceAndReboot(job, RESTORE_AFTER_RESTORE);
        job->flags = 0;
        return 0;
    }

    LoadWarningHeading(job, IDS_MSG_RESTORE_SKIPPED);
    job->progressTitleId = IDS_TITLE_RESTORE;
    job->progressTextId = IDS_TEXT_RESTORE;
    if (RunJobDialog(job, RestoreWorker, 1) != IDOK) {
        ShowMessage(job, MB_ICONERROR | MB_OK, IDS_MSG_RESTORE_FAILED, job->flags);
        RestoreDeviceAndReboot(job, RESTORE_AFTER_RESTORE);
        return 0;
    }

    if (job->flags & JF_WARNINGS) ShowWarningList(job, IDS_MSG_RESTORE_SKIPPED);
    // With flags 0 after a whole-device restore, the restart leaves the restored radio and wireless-LAN
    // settings as they are.
    job->flags = 0;
    ShowClosingMessage(job, RESTORE_REBOOT_TIMER, IDS_MSG_REBOOTING);
    RestoreDeviceAndReboot(job, RESTORE_AFTER_RESTORE);
    return 1;
}
