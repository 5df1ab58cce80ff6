// Writing the classic database volumes into database sections.
#include "sections/databases/databases_section.h"

#include "engine/format.h"
#include "engine/side_files.h"
#include "engine/writer.h"
#include "platform/files.h"
#include "platform/kernel.h"

#include <cstring>

static const WCHAR SystemVolume[] = u"\\mxip_system.vol";
static const WCHAR InitVolume[] = u"\\mxip_initdb.vol";
static const WCHAR DefaultVolume[] = u"\\Documents and Settings\\default.vol";
static const WCHAR MailVolume[] = u"\\cemail.vol";

int BackupDatabaseSections(BackupJob* job) {
    const DWORD mask = job->header.categoryMask;
    if (mask == 0) {
        int ok = ScanVolumeFiles(job, u"");
        if (ok) ok = BackupUnlistedVolumes(job);
        return ok;
    }
    if (mask & CATEGORY_PIM) {
        int ok = BackupVolumeByName(job, MailVolume);
        if (ok) ok = BackupVolumeByName(job, PIM_VOLUME_LIVE);
        return ok;
    }
    return 1;
}

static bool IsDotEntry(LPCWSTR name) {
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

int ScanVolumeFiles(BackupJob* job, LPCWSTR folder) {
    WCHAR pattern[MAX_PATH];
    if (_snwprintf(pattern, MAX_PATH, u"%s\\*", folder) < 0) return 1; // no such path on the phone
    // The card holds backups and whatever the user copied there, never the phone's own volumes.
    if (_wcsnicmp(pattern, CARD_FOLDER_PREFIX, CARD_FOLDER_PREFIX_UNITS) == 0) return 1;

    WIN32_FIND_DATAW data;
    WCHAR path[MAX_PATH];
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return 1;
    int ok = 1;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsDotEntry(data.cFileName)) continue;
        if (_snwprintf(path, MAX_PATH, u"%s\\%s", folder, data.cFileName) < 0) continue;
        ok = ScanVolumeFiles(job, path);
    } while (ok && FindNextFileW(find, &data));
    FindClose(find);

    if (_snwprintf(pattern, MAX_PATH, u"%s\\*.vol", folder) < 0) return ok;
    find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return ok;
    while (ok) {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            _snwprintf(path, MAX_PATH, u"%s\\%s", folder, data.cFileName) >= 0)
            ok = BackupVolumeByName(job, path);
        if (!FindNextFileW(find, &data)) break;
    }
    FindClose(find);
    return ok;
}

int BackupVolumeByName(BackupJob* job, LPCWSTR path) {
    CEGUID guid;
    WCHAR name[VOLUME_PATH_UNITS];
    CREATE_INVALIDGUID(&guid);
    bool found = false;
    while (CeEnumDBVolumes(&guid, name, VOLUME_PATH_UNITS)) {
        if (wcscmp(name, path) == 0) {
            found = true;
            break;
        }
    }
    if (!found) CREATE_INVALIDGUID(&guid);
    return BackupVolume(job, &guid, path);
}

int BackupUnlistedVolumes(BackupJob* job) {
    CEGUID guid;
    WCHAR name[VOLUME_PATH_UNITS];
    CREATE_INVALIDGUID(&guid);
    while (CeEnumDBVolumes(&guid, name, VOLUME_PATH_UNITS)) {
        if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) BackupVolume(job, &guid, name);
    }
    return 1;
}

int BackupVolume(BackupJob* job, const CEGUID* volume, LPCWSTR path) {
    if (wcscmp(path, SystemVolume) == 0) return 1;
    if (wcscmp(path, PIM_VOLUME_LIVE) == 0 || wcscmp(path, DefaultVolume) == 0)
        return ProbeEdbVolume(job, volume, path);
    return BackupCedbVolume(job, volume, path);
}

// The identifiers of a volume's databases in enumeration order, at most MAX_VOLUME_DATABASES; the list
// ends with a 0. False when the enumeration cannot start.
static bool ListDatabases(CEGUID* guid, CEOID list[MAX_VOLUME_DATABASES + 1], DWORD* count) {
    *count = 0;
    HANDLE find = CeFindFirstDatabaseEx(guid, 0);
    if (find == INVALID_HANDLE_VALUE) return false;
    CEOID oid;
    while (*count < MAX_VOLUME_DATABASES && (oid = CeFindNextDatabaseEx(find, nullptr)) != 0)
        list[(*count)++] = oid;
    if (*count == MAX_VOLUME_DATABASES && CeFindNextDatabaseEx(find, nullptr) != 0)
        NKDbgPrintfW(u"CEDB more than %d databases\r\n", (int)MAX_VOLUME_DATABASES);
    list[*count] = 0;
    CloseHandle(find);
    return true;
}

int ProbeEdbVolume(BackupJob* job, const CEGUID* volume, LPCWSTR path) {
    (void)job;
    CEGUID guid = *volume;
    const bool mountedHere = CHECK_INVALIDGUID(&guid);
    if (mountedHere) {
        CEVOLUMEOPTIONS options;
        memset(&options, 0, sizeof options);
        options.wVersion = CEVOLUMEOPTIONS_VERSION;
        if (!CeMountDBVolEx(&guid, path, &options, OPEN_EXISTING)) return 1;
    }
    CEOID list[MAX_VOLUME_DATABASES + 1];
    DWORD count = 0;
    int ok = ListDatabases(&guid, list, &count);
    for (DWORD i = count; ok && i-- > 0;) {
        CEOIDINFOEX info;
        memset(&info, 0, sizeof info);
        info.wVersion = CEOIDINFOEX_VERSION;
        BOOL read = CeOidGetInfoEx2(&guid, list[i], &info);
        if (!read) {
            memset(&info, 0, sizeof info);
            info.wVersion = 1;
            read = CeOidGetInfoEx2(&guid, list[i], &info);
        }
        if (!read || info.wObjType != OBJTYPE_DATABASE) ok = 0;
    }
    if (mountedHere) CeUnmountDBVol(&guid);
    return ok;
}

int BackupCedbVolume(BackupJob* job, const CEGUID* volume, LPCWSTR path) {
    // A reference for the time of the backup, taken by the path. A volume file that is not mounted is
    // mounted the same way: its invalid identifier would name every mounted volume at once, and their
    // databases would go into the backup a second time under this volume's path.
    (void)volume;
    CEGUID guid;
    CREATE_INVALIDGUID(&guid);
    if (!CeMountDBVol(&guid, path, OPEN_EXISTING)) return 1;

    CEOID list[MAX_VOLUME_DATABASES + 1];
    DWORD count = 0;
    if (!ListDatabases(&guid, list, &count)) {
        CeUnmountDBVol(&guid);
        return 0;
    }
    // In a backup of all data the system volumes must hold records: a phone whose system databases came
    // back empty needs a reset before it is worth backing up.
    bool recordsSeen = true;
    if (job->header.categoryMask == 0 && !(job->flags & JF_SIZE_ONLY) &&
        (_wcsicmp(path, SystemVolume) == 0 || _wcsicmp(path, InitVolume) == 0))
        recordsSeen = false;

    for (DWORD i = count; i-- > 0;) {
        CEOIDINFO info;
        memset(&info, 0, sizeof info);
        if (!CeOidGetInfoEx(&guid, list[i], &info) || info.wObjType != OBJTYPE_DATABASE) continue;
        if (!recordsSeen && info.infDatabase.wNumRecords > 0) recordsSeen = true;
        if (!BeginSection(job, DatabaseTag)) continue;
        int ok = BackupCedbDatabase(job, &guid, list[i], &info.infDatabase, path);
        if (ok) ok = PutBlob(job, 0, nullptr);
        // A database that failed leaves a section that ends early; the next database follows.
        EndSection(job, ok);
    }
    CeFlushDBVol(&guid);
    CeUnmountDBVol(&guid);
    if (!recordsSeen) {
        job->flags |= JF_SYSTEM_VOLUME_EMPTY;
        return 0;
    }
    return 1;
}

// At most units - 1 units of text and a NUL, zero behind it: the rest of the field stays as allocated.
static void PutUnits(BYTE* field, LPCWSTR text, DWORD units) {
    for (DWORD i = 0; i + 1 < units && text[i] != 0; i++)
        PutLe16(field + 2 * i, text[i]);
}

static void FillDatabaseInfo(BYTE* block, const CEDBASEINFO* info, CEOID database, LPCWSTR path) {
    PutUnits(block + CEDB_INFO_NAME, info->szDbaseName, CEDB_MAXDBASENAMELEN);
    PutUnits(block + CEDB_INFO_VOLUME, path, VOLUME_PATH_UNITS);
    PutLe32(block + CEDB_INFO_TYPE, info->dwDbaseType);
    PutLe32(block + CEDB_INFO_RECORDS, info->wNumRecords);
    PutLe16(block + CEDB_INFO_SORT_COUNT, info->wNumSortOrder);
    PutLe32(block + CEDB_INFO_MODIFIED, info->ftLastModified.dwLowDateTime);
    PutLe32(block + CEDB_INFO_MODIFIED + 4, info->ftLastModified.dwHighDateTime);
    for (DWORD k = 0; k < CEDB_MAXSORTORDER; k++) {
        PutLe32(block + CEDB_INFO_SORTS + 8 * k, info->rgSortSpecs[k].propid);
        PutLe32(block + CEDB_INFO_SORTS + 8 * k + 4, info->rgSortSpecs[k].dwFlags);
    }
    PutLe32(block + CEDB_INFO_OID, database);
}

int BackupCedbDatabase(BackupJob* job, const CEGUID* volume, CEOID database, const CEDBASEINFO* info,
                       LPCWSTR path) {
    const DWORD n = info->wNumRecords;
    const DWORD blockLength = (n + CEDB_INFO_HEAD / 4) * 4;
    BYTE* block = (BYTE*)LocalAlloc(LPTR, blockLength);
    if (!block) {
        job->flags |= JF_NO_MEMORY;
        return 0;
    }
    FillDatabaseInfo(block, info, database, path);

    CEGUID guid = *volume;
    CEOID oid = database;
    HANDLE db = CeOpenDatabaseEx(&guid, &oid, nullptr, 0, 0, nullptr);
    if (db == INVALID_HANDLE_VALUE) {
        LocalFree(block);
        return 0;
    }
    // The records from the last position to the first: a restore that creates them in this order lists
    // them as they were.
    DWORD listed = 0;
    while (listed < n) {
        const CEOID record = CeSeekDatabase(db, CEDB_SEEK_BEGINNING, n - 1 - listed, nullptr);
        if (record == 0) break;
        PutLe32(block + CEDB_INFO_RECORD_LIST + 4 * listed, record);
        listed++;
    }
    int ok = listed == n && PutBlob(job, blockLength, block);

    DWORD written = 0;
    while (ok && written < n) {
        const CEOID record = GetLe32(block + CEDB_INFO_RECORD_LIST + 4 * written);
        if (CeSeekDatabase(db, CEDB_SEEK_CEOID, record, nullptr) == 0) break;
        WORD count = 0;
        BYTE* buffer = nullptr;
        DWORD size = 0;
        if (CeReadRecordPropsEx(db, CEDB_ALLOWREALLOC, &count, nullptr, &buffer, &size, nullptr) == 0 ||
            !buffer) {
            if (buffer) LocalFree(buffer);
            break;
        }
        DWORD areaSize = 0;
        ok = PackRecordBuffer(job, buffer, count, size, &areaSize);
        if (ok) {
            BYTE head[RECORD_HEAD_BYTES];
            PutLe16(head, count);
            PutLe16(head + 2, 0);
            PutLe32(head + 4, areaSize);
            ok = PutPair(job, RECORD_HEAD_BYTES, head, areaSize, buffer);
        }
        LocalFree(buffer);
        if (ok) written++;
    }
    LocalFree(block);
    CloseHandle(db);
    return ok && written == n;
}

// Where a pointer of the record buffer lands in the property area: its offset from the buffer's start,
// less what the values shrink by. False when it does not point into the buffer's data part.
static bool AreaOffset(const BYTE* buffer, DWORD dataStart, DWORD size, const void* pointer, DWORD bytes,
                       DWORD shrink, DWORD* offset) {
    const uintptr_t at = (uintptr_t)pointer, base = (uintptr_t)buffer;
    if (at < base + dataStart || at > base + size || bytes > base + size - at) return false;
    *offset = (DWORD)(at - base) - shrink;
    return true;
}

int PackRecordBuffer(BackupJob* job, BYTE* buffer, WORD count, DWORD size, DWORD* areaSize) {
    *areaSize = 0;
    const DWORD values = (DWORD)count * sizeof(CEPROPVAL);
    if (size < values) return 0;
    // The platform's values are wider than the 16 bytes of the file where pointers are wider than 32
    // bits; the strings and blobs move down by the difference and keep their order and alignment.
    const DWORD shrink = values - (DWORD)count * PROPERTY_BYTES;
    int ok = 1;
    for (DWORD i = 0; i < count; i++) {
        CEPROPVAL value;
        memcpy(&value, buffer + i * sizeof(CEPROPVAL), sizeof value); // before its place is written over
        BYTE out[PROPERTY_BYTES];
        memset(out, 0, sizeof out);
        PutLe32(out, value.propid);
        PutLe16(out + 4, value.wLenData);
        PutLe16(out + 6, value.wFlags);
        const WORD type = TypeFromPropID(value.propid);
        DWORD offset = 0;
        switch (type) {
        case CEVT_I2:
            PutLe16(out + 8, (WORD)value.val.iVal);
            break;
        case CEVT_UI2:
            PutLe16(out + 8, value.val.uiVal);
            break;
        case CEVT_I4:
            PutLe32(out + 8, (DWORD)value.val.lVal);
            break;
        case CEVT_UI4:
            PutLe32(out + 8, (DWORD)value.val.ulVal);
            break;
        case CEVT_BOOL:
            PutLe32(out + 8, (DWORD)value.val.boolVal);
            break;
        case CEVT_R8: {
            uint64_t bits;
            memcpy(&bits, &value.val.dblVal, sizeof bits);
            PutLe32(out + 8, (DWORD)bits);
            PutLe32(out + 12, (DWORD)(bits >> 32));
            break;
        }
        case CEVT_FILETIME:
            PutLe32(out + 8, value.val.filetime.dwLowDateTime);
            PutLe32(out + 12, value.val.filetime.dwHighDateTime);
            break;
        case CEVT_LPWSTR:
            if (!AreaOffset(buffer, values, size, value.val.lpwstr, sizeof(WCHAR), shrink, &offset)) ok = 0;
            PutLe32(out + 8, offset);
            break;
        case CEVT_BLOB:
            if (!AreaOffset(buffer, values, size, value.val.blob.lpb, value.val.blob.dwCount, shrink,
                            &offset))
                ok = 0;
            PutLe32(out + 8, value.val.blob.dwCount);
            PutLe32(out + 12, offset);
            break;
        default:
            job->flags |= JF_UNKNOWN_PROPERTY;
            NKDbgPrintfW(u"CEDB TypeFromPropID %d=%d \r\n", (int)i, (int)type);
            ok = 0;
            break;
        }
        memcpy(buffer + i * PROPERTY_BYTES, out, sizeof out);
    }
    memmove(buffer + (DWORD)count * PROPERTY_BYTES, buffer + values, size - values);
    *areaSize = size - shrink;
    return ok;
}
