// File sections: the object store's trees in a backup, one section per non-empty directory, and back.
//
// Payload of one section, after its tag (little-endian, text UTF-16LE):
//   blob   DirectoryRecord: u32 length = 4 + 2 * (units + 1), u32 entry count, the block's directory
//          path with a trailing "\" and a NUL unit ("\" for the root)
//   count x FileRecord: pair of u32 total = 22 + name bytes + size and the 22-byte head
//          (u32 attributes, u32 size, u32 last-write low, u32 last-write high, u32 object id,
//           u16 name bytes) with the name behind it; then `size` bytes of contents for a file
//   u32 0  end marker
//
// Worker thread only. Every routine returns non-zero for success and ORs its reason into job->flags.
#pragma once

#include "engine/job.h"
#include "platform/files.h"

// Bytes of a FileRecord head: attributes, size, last-write time (two words), object id, name bytes.
#define FILE_RECORD_HEAD 22u
// A directory path plus an entry name stays below this many UTF-16 units.
#define FILE_PATH_UNITS 260

// One row of the category table: a path taken whole (a directory tree) or one file.
struct CategoryPath {
    WCHAR path[FILE_PATH_UNITS]; // absolute object-store path; empty ends the group
    DWORD optional;              // non-zero: a path that does not exist is passed over
    DWORD singleFile;            // non-zero: the path names one file, else a directory tree
};
#define CATEGORY_ROWS 6

// The process-wide table: one group of rows per category bit, in bit order. Only the Orvane mail group
// changes, through ReadMailFolders, and keeps the registry's paths for the rest of the run.
extern CategoryPath CategoryPaths[CATEGORY_COUNT][CATEGORY_ROWS];
// The group of the Orvane mail category (bit 0x04).
#define MAIL_CATEGORY_GROUP 2

// Puts the Orvane mail application's data and system folders, as its registry key names them, into the
// two rows. A missing key or value leaves the row as it is; an empty value empties it.
void ReadMailFolders(CategoryPath* dataRow, CategoryPath* systemRow);

// ---- Backup ------------------------------------------------------------------------------------------

// One listed directory entry. The bytes behind the record are the FileRecord head and the name, exactly
// as the section stores them.
struct FileEntry {
    FileEntry* next;
    DWORD headLength; // FILE_RECORD_HEAD + name bytes
};
inline BYTE* EntryHead(FileEntry* entry) {
    return (BYTE*)(entry + 1);
}

// All file sections of job->header.categoryMask (0: the whole object store).
int BackupFileSections(BackupJob* job);
// The block of one directory (its files with their contents, its subdirectories as bare entries), then
// the blocks of its subdirectories; or, with singleFile, a block of that one file.
int BackupTree(BackupJob* job, LPCWSTR path, DWORD optional, DWORD singleFile);
// The entries a pattern enumerates, newest first in the list (so in reverse enumeration order), without
// the skipped ones and the unreadable files the warning list leaves out. An enumeration that cannot
// start gives an empty list.
int ListDirectory(BackupJob* job, LPCWSTR pattern, FileEntry** list);
// Frees a list from ListDirectory.
void FreeEntryList(FileEntry* list);
// True for what the file sections never touch: files in ROM, mounted volumes, "." and "..".
bool IsSkippedEntry(const WIN32_FIND_DATAW* data);
// Whether the file prefix + data->cFileName can be opened and read, and is below 4 GiB. The prefix
// buffer must have room for FILE_PATH_UNITS units: the name is put behind the prefix in place.
bool ProbeReadable(WCHAR* prefix, int prefixLength, const WIN32_FIND_DATAW* data);
int WriteDirectoryRecord(BackupJob* job, FileEntry* list, LPCWSTR blockPath);
int WriteFileRecords(BackupJob* job, FileEntry* list, LPCWSTR blockPath);
// `size` bytes of the file through the copy buffer (counted only, with JF_HEADERS_ONLY).
int WriteFileContents(BackupJob* job, LPCWSTR path, DWORD size);

// ---- Restore -----------------------------------------------------------------------------------------

// Rounds of WriteWhenSpaceFrees, one second each, before a write that keeps finding the store full is
// given up: far longer than the phone takes to free space, short enough that a restore whose Cancel
// button is disabled cannot hang for good.
#define SPACE_WAIT_ROUNDS 300u
// Free space of the object store below which a full store is not waited for.
#define SPACE_WAIT_MIN_FREE 131072u

// Empties the trees and deletes the files of the categories being restored (JF_WIPE without
// JF_SIZE_ONLY only). Always true.
int WipeCategoryFiles(BackupJob* job);
// singleFile: deletes the file. Else empties the folder (the folder itself stays), sparing what
// IsSkippedEntry names; under JF_KEEP_GOING whatever cannot go stays and the result is true.
int DeleteTree(BackupJob* job, LPCWSTR path, DWORD singleFile);
// Restores one file section; called with the section open and its tag read.
int DoRestoreFile(BackupJob* job);
// The folder exists (created when missing) and is no mounted volume. Nothing is created with
// JF_SIZE_ONLY.
int EnsureDirectory(BackupJob* job, LPCWSTR path);
// Reads the contents of one FileRecord (head: its 22 bytes) and writes them to `path`, or compares them
// with an existing file, or only reads them with JF_SIZE_ONLY.
int RestoreFileContents(BackupJob* job, const BYTE* head, LPCWSTR path);
// Writes the rest of a chunk that failed with ERROR_DISK_FULL once space frees up: one try a second
// while the store keeps at least SPACE_WAIT_MIN_FREE bytes free, at most SPACE_WAIT_ROUNDS tries.
int WriteWhenSpaceFrees(HANDLE target, const BYTE* buffer, DWORD n, DWORD written);
