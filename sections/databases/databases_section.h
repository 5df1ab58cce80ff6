// Database sections: the databases of the classic database volumes in a backup, one section per database
// behind DatabaseTag, record by record, and back. The two volumes of the newer kind are only probed by the
// backup; the restore also reads sections of the second form (EdbDatabaseTag).
//
// Payload of a section, after its tag (little-endian, text UTF-16LE):
//   blob   CedbDatabaseInfo, 768 + 4 * n bytes:
//            0 name (32 units)      64 volume path (260 units)   584 u32 type     588 u32 record count n
//          592 u16 sort orders     594 u16 0   596 u32 modified low   600 u32 modified high
//          604 4 x (u32 property identifier, u32 flags)   636 128 zero bytes   764 u32 database identifier
//          768 n x u32 record identifiers, the database's last record first
//   n x    RecordBlock, a pair: u32 8 + S, u16 property count m, u16 0, u32 S, then the property area of S
//          bytes: m property values of 16 bytes (u32 property identifier, u16 length, u16 flags, 8-byte
//          value) followed by the strings and blob bytes they point to, every pointer turned into an
//          offset from the start of the area
//   u32 0  end marker
//
// The second form carries an EdbDatabaseInfo blob (at least 924 + 2176 bytes: name of 128 units, volume
// path, type at 776, record count at 780, sort orders at 784, 16 sort order records of 136 bytes at 924)
// in place of the first, then the same records and end marker.
//
// Worker thread only. Every routine returns non-zero for success and ORs its reason into job->flags.
#pragma once

#include "engine/job.h"
#include "platform/databases.h"

// CedbDatabaseInfo: fixed part, and the offsets of its fields.
#define CEDB_INFO_HEAD 768u
#define CEDB_INFO_NAME 0u
#define CEDB_INFO_VOLUME 64u
#define CEDB_INFO_TYPE 584u
#define CEDB_INFO_RECORDS 588u
#define CEDB_INFO_SORT_COUNT 592u
#define CEDB_INFO_MODIFIED 596u
#define CEDB_INFO_SORTS 604u
#define CEDB_INFO_OID 764u
#define CEDB_INFO_RECORD_LIST CEDB_INFO_HEAD

// EdbDatabaseInfo: the offsets the restore reads and its shortest length.
#define EDB_INFO_NAME 0u
#define EDB_INFO_VOLUME 256u
#define EDB_INFO_TYPE 776u
#define EDB_INFO_RECORDS 780u
#define EDB_INFO_SORT_COUNT 784u
#define EDB_INFO_SORTS 924u
#define EDB_SORT_BYTES 136u
#define EDB_INFO_MIN_LENGTH (EDB_INFO_SORTS + CEDB_MAXSORTORDEREX * EDB_SORT_BYTES)

// RecordBlock: the head in front of the property area, and one property value of the area.
#define RECORD_HEAD_BYTES 8u
#define PROPERTY_BYTES 16u

// Units of the volume path buffers, terminator included.
#define VOLUME_PATH_UNITS 260
// Databases of one volume a backup takes; the identifier list has one entry more for its terminator.
#define MAX_VOLUME_DATABASES 999u

// Pause between the looks of the emptying loop, and how many looks in a row must find the database empty
// once records were deleted.
#define EMPTY_WAIT_MS 100u
#define EMPTY_WAIT_ROUNDS 50u

// The storage card's folder: volume files there are never scanned.
#define CARD_FOLDER_PREFIX u"\\miniSDｶｰﾄﾞ\\"
#define CARD_FOLDER_PREFIX_UNITS 12

// ---- Backup ------------------------------------------------------------------------------------------

// All database sections of job->header.categoryMask: for 0 every volume file of the object store (the
// card left out) and then the mounted volumes without a file; for the PIM bit "\cemail.vol" and
// "\pim.vol"; nothing for any other selection.
int BackupDatabaseSections(BackupJob* job);
// Every ".vol" file below folder ("" is the root): the subfolders first, then the folder's own volumes.
// A folder that cannot be listed is passed over.
int ScanVolumeFiles(BackupJob* job, LPCWSTR folder);
// The volume of that file: its identifier among the mounted volumes (exact name), or the invalid one.
int BackupVolumeByName(BackupJob* job, LPCWSTR path);
// Every mounted volume whose name is no file. Always true.
int BackupUnlistedVolumes(BackupJob* job);
// By name: "\mxip_system.vol" is passed over, "\pim.vol" and "\Documents and Settings\default.vol" are
// probed, any other is backed up.
int BackupVolume(BackupJob* job, const CEGUID* volume, LPCWSTR path);
// Reads the information of every database of a volume of the newer kind, writing nothing. Fails when the
// databases cannot be listed or one of them cannot be read; a volume that cannot be mounted is passed
// over.
int ProbeEdbVolume(BackupJob* job, const CEGUID* volume, LPCWSTR path);
// One section per database of a classic volume, the last one found first. A volume that cannot be
// mounted is passed over; JF_SYSTEM_VOLUME_EMPTY when a system volume of a backup of all data has no
// database with records.
int BackupCedbVolume(BackupJob* job, const CEGUID* volume, LPCWSTR path);
// The info block and every record of one database, into the open section (the end marker is the
// caller's). False, with nothing written, when the database cannot be opened or its records listed, and
// after the records written so far when one cannot be read or holds a property of another type.
int BackupCedbDatabase(BackupJob* job, const CEGUID* volume, CEOID database, const CEDBASEINFO* info,
                       LPCWSTR path);

// Turns the buffer of one record read (count values, `size` bytes used) into a property area in place:
// each value becomes its 16 bytes, the strings and blob bytes move down behind them in their order, and
// every pointer becomes an offset from the start of the area. *areaSize receives S. A value of another
// type sets JF_UNKNOWN_PROPERTY and writes a debug line; the other values are still looked at, and the
// result is false.
int PackRecordBuffer(BackupJob* job, BYTE* buffer, WORD count, DWORD size, DWORD* areaSize);

// ---- Restore -----------------------------------------------------------------------------------------

// One section of the classic form, its tag already read: mounts the volume, opens the database by name
// (creating it when missing), empties an existing one under JF_WIPE, writes every record as a new one,
// releases the volume and checks the end marker. With JF_SIZE_ONLY it only reads.
int DoRestoreCedbDatabase(BackupJob* job);
// One section of the second form, its tag already read. Platform errors are shown in message boxes.
int DoRestoreDatabase(BackupJob* job);
// One RecordBlock written as a new record of database (unused with JF_SIZE_ONLY): the new identifier, 0
// when the block cannot be read or the write fails, (CEOID)-1 in a verification, or the block's length
// when the record is passed over (a property of another type, or offsets and lengths that do not fit
// the block).
CEOID RestoreCedbRecord(BackupJob* job, HANDLE database);
// The same for the second form: properties of other types are left out of the record.
CEOID RestoreEdbRecord(BackupJob* job, HANDLE database);
// Deletes every record the information counts, by position. False when one cannot be found or deleted
// (the others are still deleted) or the database cannot be opened or closed.
int DeleteAllRecords(BackupJob* job, const CEGUID* volume, CEOID database, const CEDBASEINFO* info);

// What RestoreCedbRecord gives for a record that has nothing to write.
#define NOTHING_TO_WRITE ((CEOID)-1)
