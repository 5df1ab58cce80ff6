// The dialog-free decisions of the program's start, the main screen and its backup and restore commands:
// the start checks, the selection, the space checks with their margins, the restore file's probe and
// the texts that describe it, the new backup's name. The screens and the headless jobs both call these,
// and show the message ids they return in their own way.
#pragma once

#include "engine/job.h"
#include "platform/base.h"
#include "ui/mainscreen/appcontext.h"

// Free object-store space a backup needs beyond the size of "\pim.vol": room for its new copy.
#define STORE_SPARE_BYTES 0x100000u
// Free program memory below which the main screen does not start.
#define MIN_PROGRAM_MEMORY 0x100000u

// ---- Start ----------------------------------------------------------------------------------------------
// The start gate's model check: only model numbers 1 (an MV110KA below firmware 200) and 3 (an MV220KA)
// run the program.
BOOL ModelMayRun(DWORD modelNumber);
// The main screen's start: the device identity, the free program memory and the work area. 0 when the
// screen may start, else the message it shows before it closes (IDS_MSG_UNKNOWN_DEVICE,
// IDS_MSG_LOW_MEMORY).
UINT StartMainScreen(BackupJob* job);
// Categories ③ and ⑥ have no check box of their own on model numbers 1 to 3: only all data holds them.
BOOL CategoryBoxEnabled(DWORD modelNumber, int category);

// ---- The size calculation -----------------------------------------------------------------------------
// What the size calculation's start clears and sets before its worker: the side files an interrupted
// backup or restore left, flags, startTick and the progress texts 22 / 30.
void PrepareSizeCalculation(BackupJob* job);
// The end of the size calculation: the progress texts cleared; the first and second message it shows
// (IDS_MSG_FILES_IN_USE when files were skipped, IDS_MSG_LOW_STORAGE when the object store, by the
// device's figures, is short of a new PIM volume), 0 for none.
void EndSizeCalculationMessages(BackupJob* job, UINT* inUseMessage, UINT* lowStorageMessage);

// ---- Space --------------------------------------------------------------------------------------------
// The low 32 bits of the size of "\pim.vol", 0 when it cannot be read.
DWORD PimVolumeSize();
// The backup command's object-store check: *freeBytes = the store's total free bytes (0xFFFFFFFF when 4
// GiB or more), *neededBytes = PimVolumeSize() + STORE_SPARE_BYTES. TRUE when they fit or the query fails
// (the check is then left out; *freeBytes is 0xFFFFFFFF).
BOOL StoreHasRoomForBackup(DWORD* freeBytes, DWORD* neededBytes);
// The backup command's two space checks for a selection of `selection` bytes: 0 when both pass, else
// IDS_MSG_LOW_STORAGE (the object store) or IDS_MSG_CARD_FULL (the card, with JF_NO_SPACE set).
UINT CheckBackupSpace(AppContext* app, DWORD selection);
// ApplySelection for a selection word (0 all data): expectedBytes = selectedSize = its size, and
// header.categoryMask = mask.
void ApplySelection(BackupJob* job, DWORD mask);

// ---- The restore file -------------------------------------------------------------------------------------
// ShowRestoreInfo's probe: `name` or, when null or empty, the newest backup of cardFolder (an empty name
// when there is none); flags = 0 and SelectBackup in probe mode. Returns SelectBackup's result (0: the file
// cannot be opened).
int ProbeRestoreFile(AppContext* app, LPCWSTR cardFolder, LPCWSTR name);
// The restore field's reason after a probe: IDS_NO_RESTORE_DATA when the probe returned 0,
// IDS_BACKUP_UNUSABLE, IDS_BACKUP_OTHER_DEVICE, or 0 for a usable backup.
UINT RestoreInfoReason(const BackupJob* job, int probed);
// TRUE when the file name of `path` (after its last '\') is the newest backup's base name + ".BK1",
// compared ignoring case.
BOOL IsNewestBackup(AppContext* app, LPCWSTR cardFolder, LPCWSTR path);
// Appends string 7 filled with the time (year, month, day, hour, minute) to text (capacity units).
void FormatBackupTime(const BackupJob* job, const SYSTEMTIME* time, LPWSTR text, int capacity);
// Appends the content text of header.categoryMask: string 114 for 0, else string 115 (main screen) or 128
// (list form) with the circled digits of the set bits and two blanks for the others.
void FormatSelection(AppContext* app, LPWSTR text, int capacity, BOOL listForm);
// The restore command's name check: TRUE when the file name of filePath is the built-in backup tool's
// (compared exactly); such a file is refused with IDS_MSG_BUILTIN_BACKUP.
BOOL IsBuiltinBackupFile(const BackupJob* job);

// ---- The new backup ------------------------------------------------------------------------------------
// MakeBackupName without its question: header.createdAt = the local time, name (MAX_PATH units) = the
// name made from it, *exists = TRUE when cardRoot + "\CEBACKUP\" + name + ".BK1" exists (the command asks
// IDS_MSG_NAME_EXISTS, then deletes it with DeleteBackupFile or gives up). FALSE when no name fits.
BOOL MakeBackupName(AppContext* app, LPWSTR name, BOOL* exists);
// Deletes cardRoot + "\CEBACKUP\" + baseName + ".BK1". FALSE, with the platform's last error, when it
// cannot.
BOOL DeleteBackupFile(AppContext* app, LPCWSTR baseName);
