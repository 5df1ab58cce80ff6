// Writing the registry into registry sections.
#include "sections/registry/registry_section.h"

#include "engine/writer.h"

#include <cstring>

const HKEY RegistryRoots[REGISTRY_ROOT_COUNT] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,
                                                 HKEY_USERS};

const CategoryKey CategoryKeys[] = {
    {CATEGORY_PIM, HKEY_CURRENT_USER, u"Software\\Microsoft\\ActiveSync", 3},
    {CATEGORY_PIM, HKEY_CURRENT_USER, u"Software\\Microsoft\\Inbox", 3},
    {CATEGORY_PIM, HKEY_CURRENT_USER, u"System\\State\\Appointments", 3},
    {CATEGORY_PIM, HKEY_CURRENT_USER, u"System\\State\\Messages", 3},
    {CATEGORY_PIM, HKEY_CURRENT_USER, u"System\\State\\Tasks", 3},
    {CATEGORY_PIM, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\AddrBook", 3},
    {CATEGORY_PIM, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Calendar", 3},
    {CATEGORY_PIM, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Inbox", 3},
    {CATEGORY_PIM, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Notes", 3},
    {CATEGORY_PIM, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Pim", 3},
    {CATEGORY_PIM, HKEY_LOCAL_MACHINE, u"System\\Inbox", 2},
    {CATEGORY_ORVANE_MAIL, HKEY_CURRENT_USER, u"Software\\Talmo\\OmbrelMail", 3},
    {CATEGORY_JIMURA_MAIL, HKEY_CURRENT_USER, u"Software\\Talmo\\Zimlamail", 3},
    {CATEGORY_JAVA_APPS, HKEY_CURRENT_USER, u"Software\\JBlend", 2},
};
const DWORD CategoryKeyCount = sizeof CategoryKeys / sizeof CategoryKeys[0];

HKEY currentRoot;
WCHAR currentKeyPath[KEY_PATH_UNITS];

// TrackKeyPath's memory: the level of the last key, the length of currentKeyPath, and how many of the
// innermost components did not fit into it (they are counted, so that going back up stays exact).
static DWORD previousKeyLevel;
static DWORD keyPathLength;
static DWORD keyPathOverflow;

// Longest component of a listed category path.
#define MAX_COMPONENT_CHARS 79u

static DWORD RoundDown8(DWORD n) {
    return n & ~7u;
}

// Record head and name: 12 bytes and (longest + 1) units, with room to spare as the format has always had.
static DWORD HeadPartBytes(DWORD longestName) {
    return RoundDown8(2 * longestName + 25);
}

static void ResetKeyPath() {
    previousKeyLevel = 0;
    keyPathLength = 0;
    keyPathOverflow = 0;
    currentKeyPath[0] = 0;
}

static void RemoveLastComponent() {
    if (keyPathOverflow > 0) {
        keyPathOverflow--;
        return;
    }
    DWORD at = keyPathLength;
    while (at > 0 && currentKeyPath[at - 1] != u'\\')
        at--;
    keyPathLength = at > 0 ? at - 1 : 0;
    currentKeyPath[keyPathLength] = 0;
}

static void AppendComponent(LPCWSTR name) {
    const DWORD length = (DWORD)wcslen(name);
    const DWORD separator = keyPathLength > 0 ? 1 : 0;
    if (keyPathOverflow > 0 || keyPathLength + separator + length >= KEY_PATH_UNITS) {
        keyPathOverflow++;
        return;
    }
    if (separator) currentKeyPath[keyPathLength++] = u'\\';
    memcpy(currentKeyPath + keyPathLength, name, length * sizeof(WCHAR));
    keyPathLength += length;
    currentKeyPath[keyPathLength] = 0;
}

void TrackKeyPath(LPCWSTR name, DWORD level) {
    if (level <= 1) {
        ResetKeyPath();
    } else if (level <= previousKeyLevel) {
        // Back up to the parent of this key: a sibling replaces the last component, a key higher up
        // replaces as many as the walk came back.
        for (DWORD n = previousKeyLevel - level + 1; n > 0; n--)
            RemoveLastComponent();
    }
    AppendComponent(name);
    previousKeyLevel = level;
}

// The backup holds the radio and wireless-LAN switches as the user had them: the job's preparation has
// just turned both off, and a restore must not bring a phone back with its radio suspended.
static void ApplySettingOverrides(const BackupJob* job, LPCWSTR name, BYTE* data) {
    if (_wcsicmp(currentKeyPath, u"Software\\Talmo\\RovPhoneLib") == 0 &&
        _wcsicmp(name, u"RsSuspendRadio") == 0)
        data[0] = job->radioSuspended ? 1 : 0;
    else if (_wcsicmp(currentKeyPath, u"ControlPanel\\Utility") == 0 && _wcsicmp(name, u"WLanPower") == 0)
        data[0] = job->wlanPoweredOff ? 1 : 0;
}

int BackupValues(BackupJob* job, HKEY key) {
    DWORD count = 0, longestName = 0, longestData = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName,
                         &longestData, nullptr, nullptr) != ERROR_SUCCESS)
        return 0;
    const DWORD headPart = HeadPartBytes(longestName);
    const ULONGLONG dataPart = ((ULONGLONG)longestData + 8) & ~7ull;
    BYTE* buffer = dataPart + headPart <= 0xFFFFFFFFull
                       ? (BYTE*)LocalAlloc(LPTR, (size_t)(headPart + dataPart))
                       : nullptr;
    if (!buffer) {
        job->flags |= JF_NO_MEMORY;
        return 0;
    }
    // The overrides belong to the paths of a backup of all data; a category backup does not keep the path.
    const bool overrides = job->header.categoryMask == 0 && currentRoot == HKEY_CURRENT_USER;
    WCHAR* name = (WCHAR*)(buffer + RECORD_HEAD_SIZE);
    BYTE* data = buffer + headPart;
    int ok = 1;
    for (DWORD index = count; ok && index-- > 0;) {
        memset(buffer, 0, headPart);
        DWORD nameLength = longestName + 1;
        DWORD type = 0;
        DWORD dataSize = longestData + 1;
        if (RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) {
            ok = 0;
            break;
        }
        if (overrides && dataSize > 0) ApplySettingOverrides(job, name, data);
        const DWORD nameBytes = (nameLength + 1) * sizeof(WCHAR);
        PutLe16(buffer, VALUE_RECORD_MARKER);
        PutLe16(buffer + 2, (WORD)nameBytes);
        PutLe32(buffer + 4, dataSize);
        PutLe32(buffer + 8, type);
        ok = PutPair(job, RECORD_HEAD_SIZE + nameBytes, buffer, dataSize, data);
    }
    LocalFree(buffer);
    return ok;
}

// Number of subkeys and the longest subkey name and class of key.
static BOOL QuerySubKeys(HKEY key, DWORD* count, DWORD* longestName, DWORD* longestClass) {
    *count = *longestName = *longestClass = 0;
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, count, longestName, longestClass, nullptr,
                            nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

static BOOL QueryCounts(HKEY key, DWORD* subkeys, DWORD* values) {
    *subkeys = *values = 0;
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, subkeys, nullptr, nullptr, values, nullptr,
                            nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// A record head with the key name behind it, followed by the class buffer, sized for the longest name and
// class among key's subkeys.
static BYTE* AllocKeyBuffer(BackupJob* job, DWORD longestName, DWORD longestClass, DWORD* headPart,
                            DWORD* total) {
    *headPart = HeadPartBytes(longestName);
    *total = *headPart + RoundDown8(2 * longestClass + 9);
    BYTE* buffer = (BYTE*)LocalAlloc(LPTR, *total);
    if (!buffer) job->flags |= JF_NO_MEMORY;
    return buffer;
}

static void FillKeyHead(BYTE* head, DWORD level, DWORD nameBytes, DWORD valueCount, DWORD subkeyCount) {
    PutLe16(head, (WORD)level);
    PutLe16(head + 2, (WORD)nameBytes);
    PutLe32(head + 4, valueCount);
    PutLe32(head + 8, subkeyCount);
}

static BOOL HasSubKey(HKEY key, LPCWSTR name) {
    HKEY subkey = nullptr;
    if (RegOpenKeyExW(key, name, 0, 0, &subkey) != ERROR_SUCCESS) return FALSE;
    RegCloseKey(subkey);
    return TRUE;
}

int BackupSubKeys(BackupJob* job, HKEY key, LPCWSTR keyName, DWORD level) {
    DWORD count, longestName, longestClass;
    if (!QuerySubKeys(key, &count, &longestName, &longestClass)) return 0;
    DWORD headPart, total;
    BYTE* buffer = AllocKeyBuffer(job, longestName, longestClass, &headPart, &total);
    if (!buffer) return 0;
    // The stream drivers loaded now are the running system's, not data: a restore must never see them.
    const bool belowDrivers =
        currentRoot == HKEY_LOCAL_MACHINE && level == 2 && _wcsicmp(keyName, u"Drivers") == 0;
    WCHAR* name = (WCHAR*)(buffer + RECORD_HEAD_SIZE);
    WCHAR* keyClass = (WCHAR*)(buffer + headPart);
    int ok = 1;
    for (DWORD index = count; ok && index-- > 0;) {
        memset(buffer, 0, total);
        DWORD nameLength = longestName + 1;
        DWORD classLength = longestClass + 1;
        if (RegEnumKeyExW(key, index, name, &nameLength, nullptr, keyClass, &classLength, nullptr) !=
            ERROR_SUCCESS) {
            ok = 0;
            break;
        }
        const DWORD nameBytes = (nameLength + 1) * sizeof(WCHAR);
        const DWORD classBytes = (classLength + 1) * sizeof(WCHAR);
        if (job->header.categoryMask == 0) TrackKeyPath(name, level);
        if (belowDrivers && _wcsicmp(name, u"Active") == 0) continue;

        HKEY subkey = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_ALL_ACCESS, &subkey) != ERROR_SUCCESS) {
            ok = 0;
            break;
        }
        DWORD subkeys, values;
        if (!QueryCounts(subkey, &subkeys, &values)) {
            ok = 0;
        } else {
            // Drivers is written without its Active child, so it announces one key tree fewer; only when
            // that child is really there, or the count would promise a tree that never follows.
            if (currentRoot == HKEY_LOCAL_MACHINE && level == 1 && _wcsicmp(name, u"Drivers") == 0 &&
                subkeys > 0 && HasSubKey(subkey, u"Active"))
                subkeys--;
            FillKeyHead(buffer, level, nameBytes, values, subkeys);
            ok = PutPair(job, RECORD_HEAD_SIZE + nameBytes, buffer, classBytes, keyClass);
            if (ok && values != 0) ok = BackupValues(job, subkey);
            if (ok && subkeys != 0) ok = BackupSubKeys(job, subkey, name, level + 1);
        }
        RegCloseKey(subkey);
    }
    LocalFree(buffer);
    return ok;
}

int BackupKeyPath(BackupJob* job, HKEY parent, LPCWSTR path, DWORD level) {
    DWORD count, longestName, longestClass;
    if (!QuerySubKeys(parent, &count, &longestName, &longestClass)) return 0;
    DWORD headPart, total;
    BYTE* buffer = AllocKeyBuffer(job, longestName, longestClass, &headPart, &total);
    if (!buffer) return 0;

    const WCHAR* separator = wcschr(path, u'\\');
    const bool last = separator == nullptr;
    const DWORD componentLength = last ? (DWORD)wcslen(path) : (DWORD)(separator - path);
    if (componentLength > MAX_COMPONENT_CHARS) {
        LocalFree(buffer);
        return 0;
    }
    WCHAR component[MAX_COMPONENT_CHARS + 1];
    memcpy(component, path, componentLength * sizeof(WCHAR));
    component[componentLength] = 0;

    WCHAR* name = (WCHAR*)(buffer + RECORD_HEAD_SIZE);
    WCHAR* keyClass = (WCHAR*)(buffer + headPart);
    DWORD nameLength = 0, classLength = 0;
    bool found = false;
    int ok = 1;
    for (DWORD index = count; index-- > 0;) {
        memset(buffer, 0, total);
        nameLength = longestName + 1;
        classLength = longestClass + 1;
        if (RegEnumKeyExW(parent, index, name, &nameLength, nullptr, keyClass, &classLength, nullptr) !=
            ERROR_SUCCESS) {
            ok = 0;
            break;
        }
        if (_wcsicmp(name, component) == 0) {
            found = true;
            break;
        }
    }
    if (!ok || !found) {
        LocalFree(buffer);
        return ok;
    }

    HKEY subkey = nullptr;
    if (RegOpenKeyExW(parent, name, 0, KEY_ALL_ACCESS, &subkey) != ERROR_SUCCESS) {
        LocalFree(buffer);
        return 0;
    }
    DWORD subkeys, values;
    if (!QueryCounts(subkey, &subkeys, &values)) {
        ok = 0;
    } else {
        const DWORD nameBytes = (nameLength + 1) * sizeof(WCHAR);
        const DWORD classBytes = (classLength + 1) * sizeof(WCHAR);
        // A key on the way to the listed one is only a step: its values are not saved and only the next
        // component follows it.
        if (last)
            FillKeyHead(buffer, level, nameBytes, values, subkeys);
        else
            FillKeyHead(buffer, level, nameBytes, 0, 1);
        ok = PutPair(job, RECORD_HEAD_SIZE + nameBytes, buffer, classBytes, keyClass);
        if (ok && !last) {
            ok = BackupKeyPath(job, subkey, separator + 1, level + 1);
        } else if (ok) {
            if (values != 0) ok = BackupValues(job, subkey);
            if (ok && subkeys != 0) ok = BackupSubKeys(job, subkey, name, level + 1);
        }
    }
    RegCloseKey(subkey);
    LocalFree(buffer);
    return ok;
}

static int PutRootRecord(BackupJob* job, DWORD rootIndex, DWORD valueCount, DWORD subkeyCount) {
    BYTE record[ROOT_RECORD_SIZE];
    PutLe16(record, 0);
    PutLe16(record + 2, (WORD)rootIndex);
    PutLe32(record + 4, valueCount);
    PutLe32(record + 8, subkeyCount);
    return PutBlob(job, ROOT_RECORD_SIZE, record);
}

int BackupRegistryKey(BackupJob* job, HKEY root, LPCWSTR path, DWORD level) {
    currentRoot = root;
    HKEY key = nullptr;
    // A category key that this device does not have is passed over.
    if (RegOpenKeyExW(root, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 1;
    RegCloseKey(key);
    if (!BeginSection(job, RegistryTag)) return 0;
    int ok = PutRootRecord(job, LOWORD(root), 0, 1) && BackupKeyPath(job, root, path, level) &&
             PutBlob(job, 0, nullptr);
    return EndSection(job, ok);
}

int BackupRegistryFull(BackupJob* job) {
    for (DWORD rootIndex = 0; rootIndex < REGISTRY_ROOT_COUNT; rootIndex++) {
        const HKEY root = RegistryRoots[rootIndex];
        currentRoot = root;
        ResetKeyPath();
        DWORD subkeys, values;
        if (!QueryCounts(root, &subkeys, &values)) return 0;
        if (!BeginSection(job, RegistryTag)) return 0;
        int ok = PutRootRecord(job, rootIndex, values, subkeys) && BackupValues(job, root) &&
                 BackupSubKeys(job, root, u"", 1) && PutBlob(job, 0, nullptr);
        if (!EndSection(job, ok)) return 0;
    }
    return 1;
}

int BackupRegistry(BackupJob* job) {
    if (job->header.categoryMask == 0) return BackupRegistryFull(job);
    for (DWORD bit = CATEGORY_MY_DOCUMENTS; bit <= CATEGORY_ATOK_DICTIONARY; bit <<= 1) {
        if (!(job->header.categoryMask & bit)) continue;
        for (DWORD row = 0; row < CategoryKeyCount; row++) {
            const CategoryKey& key = CategoryKeys[row];
            if (key.category == bit && !BackupRegistryKey(job, key.root, key.path, key.level)) return 0;
        }
    }
    return 1;
}
