// Registry sections: the registry written into a backup as sections behind RegistryTag, and read back.
// A backup of all data holds one section per root with that root's whole tree; a backup of selected
// categories one section per listed key of each selected category, holding the chain of keys that leads
// to the key and the key's whole subtree. Worker thread only; the process-wide state below is not
// protected because only one job runs at a time.
//
// Payload of a section, every number little-endian, text UTF-16LE with its NUL:
//   blob of 12 bytes, the root record:  u16 level 0, u16 root index, u32 valueCount, u32 subkeyCount
//   valueCount value records (the root's own values)
//   subkeyCount key trees: a key record, its valueCount value records, its subkeyCount key trees
//   u32 0, the end marker
//   key record (a pair):   u32 total, u16 level (never 0 or 0xFFFF), u16 nameBytes, u32 valueCount,
//                          u32 subkeyCount, name (nameBytes, with NUL), class (the rest, with NUL; 2 zero
//                          bytes when the key has none)
//   value record (a pair): u32 total, u16 0xFFFF, u16 nameBytes, u32 dataSize, u32 type, name (nameBytes,
//                          with NUL; the default value has the empty name), data (dataSize bytes)
#pragma once

#include "engine/job.h"
#include "platform/registry.h"

#define REGISTRY_ROOT_COUNT 4u
#define ROOT_RECORD_SIZE 12u
#define RECORD_HEAD_SIZE 12u
#define VALUE_RECORD_MARKER 0xFFFFu
// Room of currentKeyPath, in UTF-16 units with the terminator.
#define KEY_PATH_UNITS 65536u
// Key trees of a section nest at most this many levels below their root: no registry goes deeper, so a
// section that does is damaged, and the bound keeps the restore's recursion off the end of the stack.
#define MAX_RESTORE_KEY_DEPTH 512u
// The saved touch-screen calibration.
#define TOUCH_CALIBRATION_BYTES 200u
// Value type of a display name that the system resolves from a resource library.
#define REG_MUI_SZ 21u

// The roots in their fixed order: a root's position is its root index in the payload and the low 16 bits
// of its handle value.
extern const HKEY RegistryRoots[REGISTRY_ROOT_COUNT];

// One registry key of a category: root, path below it, and the level of the path's first component.
struct CategoryKey {
    DWORD category; // one bit of categoryMask
    HKEY root;
    LPCWSTR path;
    WORD level;
};
// The keys of every category, grouped by category bit in ascending order, each group in its fixed order.
// The backup of selected categories and the wipe before their restore both walk it.
extern const CategoryKey CategoryKeys[];
extern const DWORD CategoryKeyCount;

// The root being written, restored or wiped; the exclusion and sparing rules test it.
extern HKEY currentRoot;
// During a backup of all data: the path below currentRoot of the key being written (kept by TrackKeyPath).
extern WCHAR currentKeyPath[KEY_PATH_UNITS];

// ---- Backup (each returns non-zero for success and ORs its reason into job->flags) -------------------

// All registry sections of the job's header.categoryMask: four root sections for 0, else one section per
// listed key of each selected category that exists on the device.
int BackupRegistry(BackupJob* job);
// One section per root, in RegistryRoots order, each with the root's values and whole tree.
int BackupRegistryFull(BackupJob* job);
// One section for root\path (level = levels of the path's first component); succeeds without writing
// anything when the key does not exist.
int BackupRegistryKey(BackupJob* job, HKEY root, LPCWSTR path, DWORD level);
// The chain of key records from parent's child named by the first component of path down to the last
// component, then the last key's values and subtree. Keys on the way carry no values and one subkey.
int BackupKeyPath(BackupJob* job, HKEY parent, LPCWSTR path, DWORD level);
// Every key tree below key, from the highest enumeration index down; level is that of key's children.
// HKEY_LOCAL_MACHINE\Drivers\Active is never written.
int BackupSubKeys(BackupJob* job, HKEY key, LPCWSTR keyName, DWORD level);
// Every value record of key, from the highest enumeration index down. In a backup of all data the
// radio and wireless-LAN settings are written as they were before the job's preparation changed them.
int BackupValues(BackupJob* job, HKEY key);
// Keeps currentKeyPath the path of the key just enumerated at `level` (1 = directly below the root).
void TrackKeyPath(LPCWSTR name, DWORD level);

// ---- Restore -----------------------------------------------------------------------------------------

// One registry section, its tag already read: the root record, its values and key trees, the end marker.
// With JF_SIZE_ONLY every record is read and checked and nothing on the device changes.
int DoRestoreRegistry(BackupJob* job);
// The root record and everything it announces. In a restore of all data the root is emptied first.
int RestoreRegistryRoot(BackupJob* job);
// One key tree below parent (null in a verification). depth is the key's level below its root; a tree
// nesting deeper than MAX_RESTORE_KEY_DEPTH fails. A key that cannot be created in three attempts one
// second apart sets JF_KEY_CREATE_FAILED and clears JF_KEEP_GOING, which stops the restore.
int RestoreRegistrySubKey(BackupJob* job, HKEY parent, DWORD depth = 1);
// One value record, set in key (null in a verification).
int RestoreRegistryValue(BackupJob* job, HKEY key);
// Deletes parent\name with its subtree (name null: empties parent, a root, which is never deleted). level
// is that of the key named, 0 for a root. Below HKEY_LOCAL_MACHINE (currentRoot) it spares Drivers\Active
// and System\CurrentControlSet and keeps System and second-level State keys; a key left in place loses
// its values. Returns 1 when the named key itself was deleted, else 0.
int DeleteKeyTree(HKEY parent, LPCWSTR name, DWORD level);
// Before a restore of selected categories (JF_WIPE set, JF_SIZE_ONLY clear): deletes the listed keys of
// every category of the file's header.categoryMask. Returns the last DeleteKeyTree result (1 when nothing
// was to be done).
int WipeCategoryKeys(BackupJob* job);

// ---- Device settings kept across a restore ------------------------------------------------------------

// Reads HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\TOUCH "CalibrationData" (at most 200 bytes) into buffer.
// FALSE, with *count 0, when the key or the value is unavailable.
BOOL SaveTouchCalibration(BYTE buffer[TOUCH_CALIBRATION_BYTES], DWORD* count);
// Writes the saved calibration back as REG_SZ, creating the key when needed; failures are ignored.
// bytes is null when nothing was saved, and then nothing happens.
void RestoreTouchCalibration(const BYTE* bytes, DWORD count);
// Gives eight network adapters of HKEY_LOCAL_MACHINE\Comm their plain display names.
void FixAdapterDisplayNames();
// Writes "DisplayName" of HKEY_LOCAL_MACHINE\path first in its resource form, then in plain text, creating
// the key when needed; failures are ignored.
void SetDisplayName(LPCWSTR path, LPCWSTR muiText, LPCWSTR plainText);
