// The backup catalogue: the card's backups ordered newest first, the ten the backup list shows with the
// status text of each, and the list's deletion routines without their questions and messages. The list
// dialog fills its list view from these rows; a host tool prints them.
#pragma once

#include "engine/job.h"
#include "platform/base.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "ui/mainscreen/appcontext.h"

#include <map>

// Rows of the backup list: the newest ten backups.
#define CATALOGUE_ROWS 10
// Units of a row's status text.
#define CATALOGUE_STATUS_CHARS 120

// Puts the later last-write time first (compared as CompareFileTime does).
struct LaterFileTimeFirst {
    bool operator()(const FILETIME& a, const FILETIME& b) const { return CompareFileTime(&a, &b) > 0; }
};
// One catalogue element per BackupEntry: the file's last-write time as key, its directory entry as value.
// Equal keys keep the order the directory search returned them in, since a multimap inserts a new entry
// after every equal one.
using BackupCatalogue = std::multimap<FILETIME, WIN32_FIND_DATAW, LaterFileTimeFirst>;

// Fills `catalogue` (emptied first) with every ".BK1" of cardFolder + "\CEBACKUP\", in search order. FALSE
// when the search finds nothing (no folder, no file). Built afresh for every fill; the caller discards it.
BOOL ReadBackupCatalogue(LPCWSTR cardFolder, BackupCatalogue* catalogue);

// One row of the backup list: the file name, its base name (cut at the last '.'), whether the probe opened
// it, and the status text (empty when it could not be opened).
struct BackupRow {
    WCHAR fileName[MAX_PATH];
    WCHAR baseName[MAX_PATH];
    FILETIME lastWrite;
    DWORD sizeLow;
    DWORD sizeHigh;
    int probed;
    JobFlags flags;
    WCHAR status[CATALOGUE_STATUS_CHARS];
};

// AddBackupRow without the list view: the base name, flags = 0 and SelectBackup in probe mode, then the
// status text (string 108 when unusable, 109 for another model, else FormatSelection's list form). The job
// then describes this file.
void DescribeBackupRow(AppContext* app, LPCWSTR cardFolder, const WIN32_FIND_DATAW* entry, BackupRow* row);

// FillBackupList without the list view: up to CATALOGUE_ROWS rows (rows holds that many), newest first,
// each probed. Returns the number of rows; 0 when the card holds no backup.
int CollectBackupRows(AppContext* app, LPCWSTR cardFolder, BackupRow* rows);

// DeleteListedBackups' loop: deletes cardRoot + "\CEBACKUP\" + each row's base name + ".BK1", row 0 first.
// TRUE when every deletion succeeded.
BOOL DeleteBackupRows(AppContext* app, const BackupRow* rows, int count);

// DeleteAllBackups' deletion: every ".BK1" of cardRoot + "\CEBACKUP\" (a ".TMP" stays). FALSE when the
// search finds none (message 106, nothing deleted); else TRUE, with *allDeleted FALSE when a deletion
// failed (message 117 rather than 119).
BOOL DeleteEveryBackup(AppContext* app, BOOL* allDeleted);
