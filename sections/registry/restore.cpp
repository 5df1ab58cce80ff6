// Reading registry sections back into the registry, and the wipe before a restore.
#include "sections/registry/registry_section.h"

#include "engine/observer.h"
#include "engine/reader.h"
#include "platform/kernel.h"

// Attempts to create one key, one second apart: a key the registry refuses for a moment (a hive being
// flushed) is given time, a key it refuses for good stops the restore.
#define KEY_CREATE_ATTEMPTS 3
#define KEY_CREATE_RETRY_MS 1000

// One record as a blob; an empty blob is the end marker, where a record was due.
static int ReadRecord(BackupJob* job, DWORD* length, BYTE** record) {
    *record = nullptr;
    if (!GetBlob(job, length, record)) return 0;
    return *length != 0 && *record != nullptr;
}

// Whether the record's name field (nameBytes at offset 12) lies inside the record, is whole UTF-16 units
// with its one NUL at the end, and holds 1 to maxChars characters (0 when allowEmpty). A record whose
// name lies about its length must fail here rather than be read past its end.
static bool NameIsSound(const BYTE* record, DWORD length, DWORD nameBytes, DWORD maxChars, bool allowEmpty) {
    if (nameBytes < 2 || nameBytes % 2 != 0 || nameBytes > length - RECORD_HEAD_SIZE) return false;
    const DWORD chars = nameBytes / 2 - 1;
    if (chars > maxChars || (chars == 0 && !allowEmpty)) return false;
    const BYTE* name = record + RECORD_HEAD_SIZE;
    for (DWORD i = 0; i < chars; i++)
        if (GetLe16(name + 2 * i) == 0) return false;
    return GetLe16(name + 2 * chars) == 0;
}

int RestoreRegistryValue(BackupJob* job, HKEY key) {
    DWORD length;
    BYTE* record;
    if (!ReadRecord(job, &length, &record)) return 0;
    int ok = length >= RECORD_HEAD_SIZE && GetLe16(record) == VALUE_RECORD_MARKER;
    if (ok) {
        const DWORD nameBytes = GetLe16(record + 2);
        const DWORD dataSize = GetLe32(record + 4);
        const DWORD type = GetLe32(record + 8);
        ok = NameIsSound(record, length, nameBytes, MAX_VALUE_NAME, true) &&
             (ULONGLONG)RECORD_HEAD_SIZE + nameBytes + dataSize == length;
        if (ok && restoreObserver && restoreObserver->registryValue)
            restoreObserver->registryValue(restoreObserver->context, (LPCWSTR)(record + RECORD_HEAD_SIZE),
                                           type, record + RECORD_HEAD_SIZE + nameBytes, dataSize);
        if (ok && !(job->flags & JF_SIZE_ONLY)) {
            const BYTE* data = dataSize ? record + RECORD_HEAD_SIZE + nameBytes : nullptr;
            ok = RegSetValueExW(key, (LPCWSTR)(record + RECORD_HEAD_SIZE), 0, type, data, dataSize) ==
                 ERROR_SUCCESS;
        }
    }
    LocalFree(record);
    return ok;
}

// Creates (or opens) parent\name; NKDbgPrintfW and a pause after each refusal.
static HKEY CreateKeyWithRetries(BackupJob* job, HKEY parent, LPCWSTR name, LPWSTR keyClass) {
    for (int attempt = 0; attempt < KEY_CREATE_ATTEMPTS; attempt++) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        const LONG result = RegCreateKeyExW(parent, name, 0, keyClass, REG_OPTION_NON_VOLATILE,
                                            KEY_ALL_ACCESS, nullptr, &key, &disposition);
        // A key handed over despite an error report is a key all the same.
        if (result == ERROR_SUCCESS || key != nullptr) return key;
        NKDbgPrintfW(u"RestoreRegistrySubKey RegCreateKeyEx Err %s\n", name);
        Sleep(KEY_CREATE_RETRY_MS);
    }
    job->flags &= ~JF_KEEP_GOING;
    job->flags |= JF_KEY_CREATE_FAILED;
    return nullptr;
}

int RestoreRegistrySubKey(BackupJob* job, HKEY parent, DWORD depth) {
    if (depth > MAX_RESTORE_KEY_DEPTH) return 0;
    DWORD length;
    BYTE* record;
    if (!ReadRecord(job, &length, &record)) return 0;
    int ok = length >= RECORD_HEAD_SIZE;
    const WORD level = ok ? GetLe16(record) : 0;
    const DWORD nameBytes = ok ? GetLe16(record + 2) : 0;
    // A key name is one component of a path: a backslash in it would create keys the record does not name.
    ok = ok && level != 0 && level != VALUE_RECORD_MARKER &&
         NameIsSound(record, length, nameBytes, MAX_KEY_NAME, false) &&
         !wcschr((LPCWSTR)(record + RECORD_HEAD_SIZE), u'\\');
    const DWORD tailBytes = ok ? length - RECORD_HEAD_SIZE - nameBytes : 0;
    if (ok && tailBytes != 0)
        ok = tailBytes % 2 == 0 && GetLe16(record + length - 2) == 0; // a class ends with its NUL
    if (!ok) {
        LocalFree(record);
        return 0;
    }
    const DWORD valueCount = GetLe32(record + 4);
    const DWORD subkeyCount = GetLe32(record + 8);
    LPCWSTR name = (LPCWSTR)(record + RECORD_HEAD_SIZE);
    LPWSTR keyClass = nullptr;
    if (tailBytes != 0 && GetLe16(record + RECORD_HEAD_SIZE + nameBytes) != 0)
        keyClass = (LPWSTR)(record + RECORD_HEAD_SIZE + nameBytes);
    if (restoreObserver && restoreObserver->registryKey)
        restoreObserver->registryKey(restoreObserver->context, depth, name, keyClass);

    HKEY key = nullptr;
    if (!(job->flags & JF_SIZE_ONLY)) {
        key = CreateKeyWithRetries(job, parent, name, keyClass);
        if (!key) {
            LocalFree(record);
            return 0;
        }
    }
    for (DWORD i = 0; ok && i < valueCount; i++)
        ok = RestoreRegistryValue(job, key);
    for (DWORD i = 0; ok && i < subkeyCount; i++)
        ok = RestoreRegistrySubKey(job, key, depth + 1);
    if (key && RegCloseKey(key) != ERROR_SUCCESS) ok = 0;
    LocalFree(record);
    return ok;
}

int RestoreRegistryRoot(BackupJob* job) {
    DWORD length;
    BYTE* record;
    if (!ReadRecord(job, &length, &record)) return 0;
    const DWORD rootIndex = length >= 4 ? GetLe16(record + 2) : REGISTRY_ROOT_COUNT;
    if (length != ROOT_RECORD_SIZE || GetLe16(record) != 0 || rootIndex >= REGISTRY_ROOT_COUNT) {
        LocalFree(record);
        return 0;
    }
    const DWORD valueCount = GetLe32(record + 4);
    const DWORD subkeyCount = GetLe32(record + 8);
    const HKEY root = RegistryRoots[rootIndex];
    if (restoreObserver && restoreObserver->registryRoot)
        restoreObserver->registryRoot(restoreObserver->context, rootIndex);
    const bool sizeOnly = job->flags & JF_SIZE_ONLY;
    // A restore of all data puts each root back as the backup has it: what the device holds goes first.
    if ((job->flags & JF_WIPE) && !sizeOnly && job->header.categoryMask == 0) {
        currentRoot = root;
        DeleteKeyTree(root, nullptr, 0);
        if (!(job->flags & JF_KEEP_GOING)) {
            LocalFree(record);
            return 0;
        }
    }
    const HKEY target = sizeOnly ? nullptr : root;
    int ok = 1;
    for (DWORD i = 0; ok && i < valueCount; i++)
        ok = RestoreRegistryValue(job, target);
    for (DWORD i = 0; ok && i < subkeyCount; i++)
        ok = RestoreRegistrySubKey(job, target, 1);
    LocalFree(record);
    return ok;
}

int DoRestoreRegistry(BackupJob* job) {
    if (!RestoreRegistryRoot(job)) return 0;
    BYTE marker[4];
    return GetBytes(job, sizeof marker, marker) && GetLe32(marker) == 0;
}

// ---- The wipe -------------------------------------------------------------------------------------------

// Removes every value of key. Always the newest one goes (index 0), which the registry drops at once; a
// value that cannot be deleted is stepped over.
static void DeleteValues(HKEY key) {
    DWORD count = 0, longestName = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
        count == 0)
        return;
    WCHAR* name = (WCHAR*)LocalAlloc(LPTR, ((size_t)longestName + 1) * sizeof(WCHAR));
    if (!name) return;
    for (DWORD index = 0;;) {
        DWORD nameLength = longestName + 1;
        if (RegEnumValueW(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        if (RegDeleteValueW(key, name) != ERROR_SUCCESS) index++;
    }
    LocalFree(name);
}

// Keys of HKEY_LOCAL_MACHINE that the running system needs while the restore runs: the loaded drivers and
// the live control set are neither entered nor deleted.
static LPCWSTR SparedChild(LPCWSTR keyName, DWORD level) {
    if (currentRoot != HKEY_LOCAL_MACHINE || level != 1 || !keyName) return nullptr;
    if (_wcsicmp(keyName, u"Drivers") == 0) return u"Active";
    if (_wcsicmp(keyName, u"System") == 0) return u"CurrentControlSet";
    return nullptr;
}

// Keys that stay (emptied) even when the backup does not have them.
static bool KeptKey(LPCWSTR name, DWORD level) {
    if (!name) return true; // a root is emptied, never deleted
    if (currentRoot != HKEY_LOCAL_MACHINE) return false;
    return (level == 1 && _wcsicmp(name, u"System") == 0) || (level == 2 && _wcsicmp(name, u"State") == 0);
}

int DeleteKeyTree(HKEY parent, LPCWSTR name, DWORD level) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, name, 0, 0, &key) != ERROR_SUCCESS) return 0;
    const LPCWSTR spared = SparedChild(name, level);
    WCHAR child[1024];
    for (DWORD index = 0;;) {
        DWORD childLength = sizeof child / sizeof child[0];
        child[0] = 0;
        const LONG result =
            RegEnumKeyExW(key, index, child, &childLength, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS) {
            NKDbgPrintfW(u"error %s\n", child);
            RegCloseKey(key);
            return 0;
        }
        if (spared && _wcsicmp(child, spared) == 0) {
            index++;
            continue;
        }
        // A deleted child leaves its index to the next one.
        if (!DeleteKeyTree(key, child, level + 1)) index++;
    }
    if (KeptKey(name, level)) {
        // Kept as a key, but emptied: values left over from the device would mix with the backup's.
        DeleteValues(key);
        RegCloseKey(key);
        return 0;
    }
    RegCloseKey(key);
    if (RegDeleteKeyW(parent, name) == ERROR_SUCCESS) return 1;
    // The key stays, holding a spared child; it is emptied all the same.
    if (RegOpenKeyExW(parent, name, 0, 0, &key) == ERROR_SUCCESS) {
        DeleteValues(key);
        RegCloseKey(key);
    }
    return 0;
}

int WipeCategoryKeys(BackupJob* job) {
    if (!(job->flags & JF_WIPE) || (job->flags & JF_SIZE_ONLY)) return 1;
    int result = 1;
    // Every selected category is wiped, whether or not an earlier category's keys were there to delete:
    // its keys must not be restored on top of the device's own.
    for (DWORD bit = CATEGORY_MY_DOCUMENTS; bit <= CATEGORY_ATOK_DICTIONARY; bit <<= 1) {
        if (!(job->header.categoryMask & bit)) continue;
        for (DWORD row = 0; row < CategoryKeyCount; row++) {
            const CategoryKey& key = CategoryKeys[row];
            if (key.category != bit) continue;
            currentRoot = key.root;
            result = DeleteKeyTree(key.root, key.path, key.level);
        }
    }
    return result;
}
