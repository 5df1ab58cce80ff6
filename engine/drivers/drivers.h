// The drivers of the four jobs: whole backups written from the three section kinds, the size calculation
// that runs the backup without writing, and whole passes over a backup file (probe, verification,
// restore) with the installation that prepares the device for the post-restore program. Worker thread
// only, apart from SelectBackup without a probe. Routines returning int give non-zero for success and OR
// their reasons into job->flags.
#pragma once

#include "engine/job.h"
#include "engine/side_files.h"

// What the restore leaves for the post-restore program.
#define PROGRAM_FOLDER u"\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\"
#define HELPER_ON_CARD PROGRAM_FOLDER u"dovrik2.exe"
#define HELPER_INSTALLED u"\\Windows\\dovrik2.exe"
#define HELPER_SHORTCUT u"\\Windows\\スタートアップ\\dovrik2.lnk"
#define HELPER_TARGET_OUTLOOK HELPER_INSTALLED u" -O"
#define HELPER_TARGET_NORMAL HELPER_INSTALLED u" -N"
#define IDLE_LIBRARY_MODEL1 PROGRAM_FOLDER u"Stelvan1.dll"
#define IDLE_LIBRARY_OTHERS PROGRAM_FOLDER u"Stelvan2.dll"
#define IDLE_LIBRARY_INSTALLED u"\\Windows\\Stelvan.dll"
#define PARKED_PIM_VOLUME u"\\Temp\\bk1"
#define PARKED_SYNC_COUNTER u"\\Temp\\bk2"

#define POWER_TIMEOUTS_KEY u"System\\CurrentControlSet\\Control\\Power\\Timeouts"

// ---- Backup ----------------------------------------------------------------------------------------------

// The extension of a backup while it is being written.
#define BACKUP_WORK_EXTENSION u".TMP"

// Writes basePath.TMP (nothing with JF_SIZE_ONLY, which only counts): tag and header, the file, database
// and registry sections of header.categoryMask, the index and the trailer, then renames it to
// basePath.BK1. On failure neither file is left, nor the working copies.
int DoBackup(BackupJob* job);
// The container itself, written to the open job->file (only counted with JF_SIZE_ONLY): tag and header,
// the sections of header.categoryMask, the index and the trailer. The caller opens and closes the file.
int WriteBackupContainer(BackupJob* job);
// One count-only backup of header.categoryMask: selectedSize = the bytes it counted.
int SizePass(BackupJob* job);
// Worker: categorySize[k] for each category alone, then fullSize for all data.
int SizeWorker(BackupJob* job);
// Worker: a new backup at basePath, its card folder made when missing. A selectedSize of
// MAX_BACKUP_BYTES (a selection the size calculation found too large for a backup) fails at once with
// JF_NO_SPACE.
int BackupWorker(BackupJob* job);
// Deletes basePath.BK1 and basePath.TMP; 1 when every file found was deleted (also when none was found).
int DeleteBackupFiles(BackupJob* job);

// ---- Restore ---------------------------------------------------------------------------------------------

// Opens basePath.BK1, checks header and index, wipes (JF_WIPE without JF_SIZE_ONLY) and runs every
// section through its restore step; the mode is in job->flags.
int DoRestore(BackupJob* job);
// Every entry of the index in order, each section's sum compared (not with JF_HEADERS_ONLY).
int RestoreAllSections(BackupJob* job, SectionIndex* index);
// One section at the file position: its tag, then its kind's restore step.
int RestoreSection(BackupJob* job);
// Worker: reads the whole backup through the restore steps, writing nothing.
int VerifyWorker(BackupJob* job);
// Worker: the real restore, then the post-restore installation.
int RestoreWorker(BackupJob* job);
// basePath = cardRoot + "\CEBACKUP\" + name ("BACKUP" when name is null). With probe set also reads the
// header, index and section tags (any device accepted): 0 when the file cannot be opened, else 1, with
// JF_UNUSABLE when it is damaged.
int SelectBackup(BackupJob* job, LPCWSTR cardRoot, LPCWSTR name, int probe);
// Saves the two suspend timeouts as "..._bak" values and sets them to 0.
void DisablePowerTimeouts();
// Flushes the four registry roots to persistent storage.
void FlushRegistryRoots();
// Removes what an interrupted backup or restore left beside the two files the system keeps open (the
// working copies, the displaced files, the parked ones), but never the only copy: when a swap was cut
// short between its two moves and the live file is missing, its newest complete copy is put back first,
// and while the live file stays missing its copies stay too. For the start of the program, when no job
// runs.
void DeleteLeftoverSideFiles();
