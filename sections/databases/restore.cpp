// Writing databases back from database sections.
#include "sections/databases/databases_section.h"

#include "engine/format.h"
#include "engine/observer.h"
#include "engine/reader.h"
#include "platform/kernel.h"
#include "platform/windowing.h"

#include <cstring>

// ---- Records -----------------------------------------------------------------------------------------

// The property area of a RecordBlock read as a blob (from its property count on): its values are
// 16-byte records, its strings and blob bytes lie behind them. A block whose count or size does not
// fit its length is no record.
struct RecordView {
    const BYTE* area;
    DWORD size; // S
    WORD count; // m
};

static bool ViewRecord(const BYTE* blob, DWORD length, RecordView* view) {
    if (length < RECORD_HEAD_BYTES) return false;
    view->count = GetLe16(blob);
    view->size = GetLe32(blob + 4);
    view->area = blob + RECORD_HEAD_BYTES;
    return view->size == length - RECORD_HEAD_BYTES && (DWORD)view->count * PROPERTY_BYTES <= view->size;
}

static const BYTE* ValueAt(const RecordView& view, DWORD i) {
    return view.area + i * PROPERTY_BYTES;
}

// A string of the area: an even offset inside it and a NUL unit before its end. The string then lies
// wholly inside the area, so the platform reads it without leaving the block.
static bool TextAt(const RecordView& view, DWORD offset, LPWSTR* text) {
    if (offset % 2 != 0 || offset >= view.size) return false;
    for (DWORD at = offset; at + 2 <= view.size; at += 2) {
        if (GetLe16(view.area + at) == 0) {
            *text = (LPWSTR)(view.area + offset);
            return true;
        }
    }
    return false;
}

static bool BytesAt(const RecordView& view, DWORD offset, DWORD count, LPBYTE* bytes) {
    if (offset > view.size || count > view.size - offset) return false;
    *bytes = (LPBYTE)(view.area + offset);
    return true;
}

enum ValueResult { VALUE_OK, VALUE_OTHER_TYPE, VALUE_DAMAGED };

// Property value i of the area as the platform's value, its offsets turned into pointers into the block.
// `extended` admits the types of the second form: streams (held like blobs) and record identifiers.
static ValueResult DecodeValue(const RecordView& view, DWORD i, bool extended, CEPROPVAL* out) {
    const BYTE* p = ValueAt(view, i);
    memset(out, 0, sizeof *out);
    out->propid = GetLe32(p);
    out->wLenData = GetLe16(p + 4);
    out->wFlags = GetLe16(p + 6);
    const BYTE* value = p + 8;
    const WORD type = TypeFromPropID(out->propid);
    switch (type) {
    case CEVT_I2:
        out->val.iVal = (int16_t)GetLe16(value);
        return VALUE_OK;
    case CEVT_UI2:
        out->val.uiVal = GetLe16(value);
        return VALUE_OK;
    case CEVT_I4:
        out->val.lVal = (LONG)GetLe32(value);
        return VALUE_OK;
    case CEVT_UI4:
        out->val.ulVal = GetLe32(value);
        return VALUE_OK;
    case CEVT_BOOL:
        out->val.boolVal = (BOOL)GetLe32(value);
        return VALUE_OK;
    case CEVT_R8: {
        const uint64_t bits = GetLe32(value) | ((uint64_t)GetLe32(value + 4) << 32);
        memcpy(&out->val.dblVal, &bits, sizeof bits);
        return VALUE_OK;
    }
    case CEVT_FILETIME:
        out->val.filetime.dwLowDateTime = GetLe32(value);
        out->val.filetime.dwHighDateTime = GetLe32(value + 4);
        return VALUE_OK;
    case CEVT_LPWSTR:
        return TextAt(view, GetLe32(value), &out->val.lpwstr) ? VALUE_OK : VALUE_DAMAGED;
    case CEVT_BLOB:
        out->val.blob.dwCount = GetLe32(value);
        return BytesAt(view, GetLe32(value + 4), out->val.blob.dwCount, &out->val.blob.lpb) ? VALUE_OK
                                                                                            : VALUE_DAMAGED;
    case CEVT_STREAM:
        if (!extended) return VALUE_OTHER_TYPE;
        out->val.blob.dwCount = GetLe32(value);
        return BytesAt(view, GetLe32(value + 4), out->val.blob.dwCount, &out->val.blob.lpb) ? VALUE_OK
                                                                                            : VALUE_DAMAGED;
    case CEVT_RECID:
        if (!extended) return VALUE_OTHER_TYPE;
        out->val.ulVal = GetLe32(value);
        return VALUE_OK;
    default:
        return VALUE_OTHER_TYPE;
    }
}

// A record the restore passes over: it goes on with the next one, and the status word says a record
// could not be stored.
static CEOID PassOver(BackupJob* job, BYTE* blob, DWORD length) {
    job->flags |= JF_UNKNOWN_PROPERTY;
    if (restoreObserver && restoreObserver->recordPassedOver)
        restoreObserver->recordPassedOver(restoreObserver->context);
    LocalFree(blob);
    return length;
}

CEOID RestoreCedbRecord(BackupJob* job, HANDLE database) {
    DWORD length = 0;
    BYTE* blob = nullptr;
    if (!GetBlob(job, &length, &blob) || length == 0) return 0;
    RecordView view;
    if (!ViewRecord(blob, length, &view)) {
        NKDbgPrintfW(u"CEDB RecordBlock length %d\r\n", (int)length);
        return PassOver(job, blob, length);
    }
    if (restoreObserver && restoreObserver->record)
        restoreObserver->record(restoreObserver->context, view.count);
    const bool sizeOnly = (job->flags & JF_SIZE_ONLY) != 0;
    CEPROPVAL* values = nullptr;
    if (!sizeOnly) {
        values = (CEPROPVAL*)LocalAlloc(LPTR, (view.count ? view.count : 1) * sizeof(CEPROPVAL));
        if (!values) {
            job->flags |= JF_NO_MEMORY;
            LocalFree(blob);
            return 0;
        }
    }
    for (DWORD i = 0; i < view.count; i++) {
        CEPROPVAL scratch;
        const ValueResult result = DecodeValue(view, i, false, values ? &values[i] : &scratch);
        if (result == VALUE_OK) {
            if (restoreObserver && restoreObserver->property)
                restoreObserver->property(restoreObserver->context, values ? &values[i] : &scratch);
            continue;
        }
        if (result == VALUE_OTHER_TYPE)
            NKDbgPrintfW(u"CEDB TypeFromPropID %d=%d \r\n", (int)i,
                         (int)TypeFromPropID(GetLe32(ValueAt(view, i))));
        else
            NKDbgPrintfW(u"CEDB RecordBlock value %d\r\n", (int)i);
        if (values) LocalFree(values);
        return PassOver(job, blob, length);
    }
    CEOID result = NOTHING_TO_WRITE;
    if (!sizeOnly) {
        result = CeWriteRecordProps(database, 0, view.count, values);
        LocalFree(values);
    }
    LocalFree(blob);
    return result;
}

CEOID RestoreEdbRecord(BackupJob* job, HANDLE database) {
    DWORD length = 0;
    BYTE* blob = nullptr;
    if (!GetBlob(job, &length, &blob) || length == 0) return 0;
    RecordView view;
    if (!ViewRecord(blob, length, &view)) {
        NKDbgPrintfW(u"EDB RecordBlock length %d\r\n", (int)length);
        return PassOver(job, blob, length);
    }
    if (restoreObserver && restoreObserver->record)
        restoreObserver->record(restoreObserver->context, view.count);
    CEPROPVAL* values = (CEPROPVAL*)LocalAlloc(LPTR, (view.count ? view.count : 1) * sizeof(CEPROPVAL));
    if (!values) {
        job->flags |= JF_NO_MEMORY;
        LocalFree(blob);
        return 0;
    }
    const bool sizeOnly = (job->flags & JF_SIZE_ONLY) != 0;
    WORD kept = 0;
    for (DWORD i = 0; i < view.count; i++) {
        const WORD type = TypeFromPropID(GetLe32(ValueAt(view, i)));
        // The automatic counters are the database's own; a new record gets new ones.
        if (type == CEVT_AUTO_I4 || type == CEVT_AUTO_I8) continue;
        CEPROPVAL value;
        const ValueResult result = DecodeValue(view, i, true, &value);
        if (result == VALUE_OTHER_TYPE) {
            NKDbgPrintfW(u"EDB TypeFromPropID %d=%d \r\n", (int)i, (int)type);
            continue;
        }
        if (result == VALUE_DAMAGED) {
            NKDbgPrintfW(u"EDB RecordBlock value %d\r\n", (int)i);
            LocalFree(values);
            return PassOver(job, blob, length);
        }
        if (restoreObserver && restoreObserver->property)
            restoreObserver->property(restoreObserver->context, &value);
        if (!sizeOnly) values[kept] = value;
        kept++;
    }
    CEOID result = NOTHING_TO_WRITE;
    if (!sizeOnly && kept > 0) result = CeWriteRecordProps(database, 0, kept, values);
    LocalFree(values);
    LocalFree(blob);
    return result;
}

// ---- Emptying a database -----------------------------------------------------------------------------

int DeleteAllRecords(BackupJob* job, const CEGUID* volume, CEOID database, const CEDBASEINFO* info) {
    CEGUID guid = *volume;
    CEOID oid = database;
    HANDLE db = CeOpenDatabaseEx(&guid, &oid, nullptr, 0, 0, nullptr);
    if (db == INVALID_HANDLE_VALUE) return 0;
    const DWORD count = info->wNumRecords;
    CEOID* list = (CEOID*)LocalAlloc(LPTR, (count ? count : 1) * sizeof(CEOID));
    if (!list) {
        CloseHandle(db);
        job->flags |= JF_NO_MEMORY;
        return 0;
    }
    for (DWORD i = 0; i < count; i++)
        list[i] = CeSeekDatabase(db, CEDB_SEEK_BEGINNING, i, nullptr);
    int ok = 1;
    for (DWORD i = 0; i < count; i++) {
        if (list[i] == 0 || !CeDeleteRecord(db, list[i])) ok = 0;
    }
    LocalFree(list);
    CeFlushDBVol(&guid);
    if (!CloseHandle(db)) return 0;
    return ok;
}

// Deletes the records of an existing database until it has read as empty often enough in a row: other
// programs of the phone may still be putting records back while the restore starts. A deletion that fails
// is tried again, since a record may have gone under it; one that fails a second time with no record gone
// in between would fail for ever, and the database cannot be emptied.
static int EmptyDatabase(BackupJob* job, CEGUID* guid, CEOID database) {
    DWORD countdown = 1;
    DWORD failedWith = 0; // the records there when the last deletion failed; 0 after one that succeeded
    do {
        if (LoadShared(job->cancelRequested)) {
            job->flags |= JF_CANCELLED;
            return 0;
        }
        CEOIDINFO info;
        memset(&info, 0, sizeof info);
        if (!CeOidGetInfoEx(guid, database, &info)) return 0;
        const DWORD records = info.infDatabase.wNumRecords;
        if (records == 0) {
            countdown--;
        } else {
            const bool deleted = DeleteAllRecords(job, guid, database, &info.infDatabase) != 0;
            if (!deleted && failedWith != 0 && records >= failedWith) return 0;
            failedWith = deleted ? 0 : records;
            countdown = EMPTY_WAIT_ROUNDS;
        }
        Sleep(EMPTY_WAIT_MS);
    } while (countdown != 0);
    return 1;
}

// ---- Sections ----------------------------------------------------------------------------------------

// A text field of an info block into a terminated string of at most units - 1 units.
static void GetUnits(const BYTE* field, WCHAR* text, DWORD units) {
    DWORD i = 0;
    for (; i + 1 < units; i++) {
        text[i] = GetLe16(field + 2 * i);
        if (text[i] == 0) break;
    }
    text[i] = 0;
}

// Releases the volume a restore mounted: the database first, when one is open.
static int ReleaseVolume(CEGUID* guid, HANDLE db) {
    int ok = 1;
    if (db != INVALID_HANDLE_VALUE && !CloseHandle(db)) ok = 0;
    CeFlushDBVol(guid);
    if (!CeUnmountDBVol(guid)) ok = 0;
    return ok;
}

// Opens the database of the info block on the mounted volume, making it when there is none; under
// JF_WIPE an existing one is emptied first. INVALID_HANDLE_VALUE on failure.
static HANDLE OpenCedbTarget(BackupJob* job, CEGUID* guid, const BYTE* info, LPCWSTR name) {
    CEOID oid = 0;
    HANDLE db = CeOpenDatabaseEx(guid, &oid, name, 0, 0, nullptr);
    if (db != INVALID_HANDLE_VALUE) {
        if ((job->flags & JF_WIPE) && !EmptyDatabase(job, guid, oid)) {
            CloseHandle(db);
            return INVALID_HANDLE_VALUE;
        }
        return db;
    }
    CEDBASEINFO create;
    memset(&create, 0, sizeof create);
    create.dwFlags = CEDB_VALIDCREATE;
    lstrcpynW(create.szDbaseName, name, CEDB_MAXDBASENAMELEN);
    create.dwDbaseType = GetLe32(info + CEDB_INFO_TYPE);
    create.wNumSortOrder = GetLe16(info + CEDB_INFO_SORT_COUNT);
    for (DWORD k = 0; k < CEDB_MAXSORTORDER; k++) {
        create.rgSortSpecs[k].propid = GetLe32(info + CEDB_INFO_SORTS + 8 * k);
        create.rgSortSpecs[k].dwFlags = GetLe32(info + CEDB_INFO_SORTS + 8 * k + 4);
    }
    oid = CeCreateDatabaseEx(guid, &create);
    if (oid == 0) return INVALID_HANDLE_VALUE;
    return CeOpenDatabaseEx(guid, &oid, nullptr, 0, 0, nullptr);
}

// The end marker that closes a complete payload.
static int ReadEndMarker(BackupJob* job) {
    BYTE marker[4];
    return GetBytes(job, sizeof marker, marker) && GetLe32(marker) == 0;
}

int DoRestoreCedbDatabase(BackupJob* job) {
    DWORD length = 0;
    BYTE* info = nullptr;
    if (!GetBlob(job, &length, &info) || length == 0) return 0;
    // The restore reads the fixed part; a shorter block cannot hold it.
    if (length < CEDB_INFO_HEAD) {
        LocalFree(info);
        return 0;
    }
    WCHAR name[CEDB_MAXDBASENAMELEN];
    WCHAR volumePath[VOLUME_PATH_UNITS];
    GetUnits(info + CEDB_INFO_NAME, name, CEDB_MAXDBASENAMELEN);
    GetUnits(info + CEDB_INFO_VOLUME, volumePath, VOLUME_PATH_UNITS);
    const DWORD n = GetLe32(info + CEDB_INFO_RECORDS);
    if (restoreObserver && restoreObserver->database) {
        SORTORDERSPEC sorts[CEDB_MAXSORTORDER];
        for (DWORD k = 0; k < CEDB_MAXSORTORDER; k++) {
            sorts[k].propid = GetLe32(info + CEDB_INFO_SORTS + 8 * k);
            sorts[k].dwFlags = GetLe32(info + CEDB_INFO_SORTS + 8 * k + 4);
        }
        const WORD sortCount = GetLe16(info + CEDB_INFO_SORT_COUNT);
        restoreObserver->database(restoreObserver->context, volumePath, name, GetLe32(info + CEDB_INFO_TYPE),
                                  n, sorts, sortCount < CEDB_MAXSORTORDER ? sortCount : CEDB_MAXSORTORDER);
    }
    const bool sizeOnly = (job->flags & JF_SIZE_ONLY) != 0;

    CEGUID guid;
    CREATE_INVALIDGUID(&guid);
    HANDLE db = INVALID_HANDLE_VALUE;
    if (!sizeOnly) {
        if (!CeMountDBVol(&guid, volumePath, OPEN_EXISTING)) {
            LocalFree(info);
            return 0;
        }
        db = OpenCedbTarget(job, &guid, info, name);
        if (db == INVALID_HANDLE_VALUE) {
            ReleaseVolume(&guid, INVALID_HANDLE_VALUE);
            LocalFree(info);
            return 0;
        }
    }
    DWORD restored = 0;
    while (restored < n && RestoreCedbRecord(job, db) != 0)
        restored++;
    LocalFree(info);
    if (!sizeOnly && !ReleaseVolume(&guid, db)) return 0;
    if (restored < n) return 0;
    return ReadEndMarker(job);
}

static LPCWSTR MountErrorText(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return u"指定されたVOLが存在しない、かつ作成に失敗した。";
    case ERROR_ACCESS_DENIED:
        return u"指定されたVOLにアクセスできません。ROと思われます。";
    default:
        return u"その他のエラー";
    }
}

static LPCWSTR OpenErrorText(DWORD error) {
    switch (error) {
    case ERROR_INVALID_PARAMETER:
        return u"パラメータエラー";
    case ERROR_INVALID_HANDLE:
        return u"VOLへのHandleが異常です。";
    case ERROR_NOT_FOUND:
        return u"pGuidで指定されたVOLが存在しません。";
    case ERROR_NOT_ENOUGH_MEMORY:
        return u"メモリエラー";
    default:
        return u"その他のエラー";
    }
}

// Null for the errors that show no message.
static LPCWSTR CreateErrorText(DWORD error) {
    switch (error) {
    case ERROR_DISK_FULL:
        return u"CeCreateDatabaseEx2：データベースを作成するメモリが不足しています。";
    case ERROR_INVALID_PARAMETER:
        return u"CeCreateDatabaseEx2：引数が無効です。";
    case ERROR_DUP_NAME:
        return u"CeCreateDatabaseEx2：データベースが既に存在しています。";
    default:
        return nullptr;
    }
}

static void FillSortOrderEx(SORTORDERSPECEX* sort, const BYTE* field) {
    sort->wVersion = GetLe16(field);
    sort->wNumProps = GetLe16(field + 2);
    sort->wKeyFlags = GetLe16(field + 4);
    sort->wReserved = GetLe16(field + 6);
    for (DWORD i = 0; i < CEDB_MAXSORTPROP; i++) {
        sort->rgPropID[i] = GetLe32(field + 8 + 4 * i);
        sort->rgdwFlags[i] = GetLe32(field + 8 + 4 * CEDB_MAXSORTPROP + 4 * i);
    }
}

// Opens the database of an EDB info block by name on the mounted volume, making it when there is none.
// Each platform error is shown in a message box. INVALID_HANDLE_VALUE on failure.
static HANDLE OpenEdbTarget(CEGUID* guid, const BYTE* info, LPCWSTR name) {
    CEOID oid = 0;
    HANDLE db = CeOpenDatabaseInSession(nullptr, guid, &oid, name, nullptr, 0, nullptr);
    if (db != INVALID_HANDLE_VALUE) return db;
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
        MessageBoxW(nullptr, OpenErrorText(error), name, MB_OK);
        return INVALID_HANDLE_VALUE;
    }
    CEDBASEINFOEX create;
    memset(&create, 0, sizeof create);
    create.wVersion = CEDBASEINFOEX_VERSION;
    create.wNumSortOrder = GetLe16(info + EDB_INFO_SORT_COUNT);
    create.dwFlags = CEDB_VALIDNAME | CEDB_VALIDTYPE;
    for (DWORD i = 0; i < CEDB_MAXDBASENAMELENEX; i++)
        create.szDbaseName[i] = GetLe16(info + EDB_INFO_NAME + 2 * i);
    create.dwDbaseType = GetLe32(info + EDB_INFO_TYPE);
    create.dwNumRecords = GetLe32(info + EDB_INFO_RECORDS);
    for (DWORD k = 0; k < CEDB_MAXSORTORDEREX; k++)
        FillSortOrderEx(&create.rgSortSpecs[k], info + EDB_INFO_SORTS + EDB_SORT_BYTES * k);
    oid = CeCreateDatabaseEx2(guid, &create);
    if (oid == 0) {
        error = GetLastError();
        if (LPCWSTR text = CreateErrorText(error)) MessageBoxW(nullptr, text, name, MB_OK);
        return INVALID_HANDLE_VALUE;
    }
    return CeOpenDatabaseInSession(nullptr, guid, &oid, nullptr, nullptr, 0, nullptr);
}

int DoRestoreDatabase(BackupJob* job) {
    DWORD length = 0;
    BYTE* info = nullptr;
    if (!GetBlob(job, &length, &info) || length == 0) return 0;
    if (length < EDB_INFO_MIN_LENGTH) {
        LocalFree(info);
        return 0;
    }
    WCHAR name[CEDB_MAXDBASENAMELENEX];
    WCHAR volumePath[VOLUME_PATH_UNITS];
    GetUnits(info + EDB_INFO_NAME, name, CEDB_MAXDBASENAMELENEX);
    GetUnits(info + EDB_INFO_VOLUME, volumePath, VOLUME_PATH_UNITS);
    NKDbgPrintfW(u"\nEDB szDbaseName=(%s), szVolName=(%s)\r\n", name, volumePath);
    const DWORD n = GetLe32(info + EDB_INFO_RECORDS);
    if (restoreObserver && restoreObserver->database) {
        SORTORDERSPEC sorts[CEDB_MAXSORTORDEREX];
        for (DWORD k = 0; k < CEDB_MAXSORTORDEREX; k++) {
            SORTORDERSPECEX sort;
            FillSortOrderEx(&sort, info + EDB_INFO_SORTS + EDB_SORT_BYTES * k);
            sorts[k].propid = sort.rgPropID[0];
            sorts[k].dwFlags = sort.rgdwFlags[0];
        }
        const WORD sortCount = GetLe16(info + EDB_INFO_SORT_COUNT);
        restoreObserver->database(restoreObserver->context, volumePath, name, GetLe32(info + EDB_INFO_TYPE),
                                  n, sorts,
                                  sortCount < CEDB_MAXSORTORDEREX ? sortCount : CEDB_MAXSORTORDEREX);
    }
    const bool sizeOnly = (job->flags & JF_SIZE_ONLY) != 0;

    CEGUID guid;
    CREATE_INVALIDGUID(&guid);
    HANDLE db = INVALID_HANDLE_VALUE;
    if (!sizeOnly) {
        CEVOLUMEOPTIONS options;
        memset(&options, 0, sizeof options);
        options.wVersion = CEVOLUMEOPTIONS_VERSION;
        if (!CeMountDBVolEx(&guid, volumePath, &options, OPEN_ALWAYS)) {
            // The rest of the section stays unread: its sum then tells the driver it was not restored.
            MessageBoxW(nullptr, MountErrorText(GetLastError()), volumePath, MB_OK);
            LocalFree(info);
            return 1;
        }
        db = OpenEdbTarget(&guid, info, name);
        if (db == INVALID_HANDLE_VALUE) {
            ReleaseVolume(&guid, INVALID_HANDLE_VALUE);
            LocalFree(info);
            return 0;
        }
    }
    DWORD restored = 0;
    while (restored < n && RestoreEdbRecord(job, db) != 0)
        restored++;
    LocalFree(info);
    if (sizeOnly) return restored == n && ReadEndMarker(job);
    if (!CloseHandle(db)) {
        ReleaseVolume(&guid, INVALID_HANDLE_VALUE);
        return 0;
    }
    const int ok = restored == n && ReadEndMarker(job);
    ReleaseVolume(&guid, INVALID_HANDLE_VALUE);
    return ok;
}
