// Backup file names on the card: a new backup is named after the device's model code and the local time
// it was made; a restore without a chosen backup takes the one written last. Every command that names or
// picks a backup does it through these calls, so all of them name and pick alike.
#pragma once

#include "engine/job.h"
#include "platform/base.h"
#include "ui/mainscreen/appcontext.h"

// Below the card folder: the backups' folder, and the extension of a finished backup.
#define BACKUP_FOLDER u"\\CEBACKUP\\"
#define BACKUP_EXTENSION u".BK1"
// The name the device's built-in backup tool gives its backups; this program never restores such a file.
#define BUILTIN_BACKUP_FILE u"BACKUP.BK1"
// Characters of the model code in front of a backup name: the OEM string after the maker's name and a blank.
#define MODEL_CODE_OFFSET 6

// name = the model code of `device` (its oemInfo after the first six characters), then the local time
// `time` as "_YYMMDD_hhmmss" (year − 2000), for example "MV110KA_070420_153012". FALSE, with name empty,
// when the name and its terminator do not fit `capacity` units.
BOOL FormatBackupName(const DeviceIdentity* device, const SYSTEMTIME* time, LPWSTR name, int capacity);

// The base name (without extension) of the newest backup in cardFolder + "\CEBACKUP\": the ".BK1" file
// with the latest last-write time; among equal times the first the search returns. baseName holds
// MAX_PATH units. FALSE, with baseName empty, when there is none.
BOOL FindNewestBackup(AppContext* app, LPCWSTR cardFolder, LPWSTR baseName);
