// What the backup and restore commands share with the main screen: the timers that restart the device
// when nobody answers a command's closing message, and the new backup's name with its question.
#pragma once

#include "engine/job.h"
#include "platform/base.h"
#include "ui/mainscreen/appcontext.h"

// Set on ownerWindow (the main screen) just before the closing message; the main screen's WM_TIMER kills
// the timer and calls RestoreDeviceAndReboot with the mode of the command.
#define BACKUP_REBOOT_TIMER 5
#define RESTORE_REBOOT_TIMER 6
#define REBOOT_DELAY_MS 5000u

// Starts `timer` on ownerWindow, then shows the closing message `id` (information icon, OK). The restart
// comes from the timer when nobody answers within REBOOT_DELAY_MS.
void ShowClosingMessage(BackupJob* job, UINT_PTR timer, UINT id);

// The new backup's name (MAX_PATH units) from the local time, which header.createdAt keeps. When a backup
// of that name exists, asks whether to replace it: Yes deletes it. FALSE, with the name empty, when the
// user keeps the old one (or no name fits).
BOOL MakeBackupName(AppContext* app, LPWSTR name);
