// Platform databases: volumes of databases of records, each record an array of typed property values.
//
// A volume is a file of the object store (any path: "\cemail.vol", "\Sub\x.vol") or, for a few system
// volumes, memory without a file. It is named while mounted by a 16-byte volume identifier (CEGUID); a
// database and a record are named by a 32-bit object identifier (CEOID), never 0, never handed out twice
// by one volume. Records of a database are reached by position in a sort order: by a sort order's
// properties, or, for a database without sort orders, most recently created first.
//
// Failures return FALSE, 0 or INVALID_HANDLE_VALUE with the platform's error code as the last error.
// Database and enumeration handles are closed with CloseHandle. Every call may be made from any thread;
// one handle must not be used by two threads at once.
#pragma once

#include "platform/base.h"
#include "platform/files.h"

typedef DWORD CEOID;
typedef CEOID* PCEOID;
// Property identifier: the property's number in the high word, its type (CEVT_*) in the low word.
typedef DWORD CEPROPID;
typedef CEPROPID* PCEPROPID;

typedef struct _CEGUID {
    DWORD Data1;
    DWORD Data2;
    DWORD Data3;
    DWORD Data4;
} CEGUID, *PCEGUID;

// All bytes 0xFF: names no volume. It starts CeEnumDBVolumes, and where a call searches, it searches
// every mounted volume. All bytes 0: the object store's own database area, which this phone does not use.
#define CREATE_INVALIDGUID(pguid)                                                                            \
    ((pguid)->Data1 = (pguid)->Data2 = (pguid)->Data3 = (pguid)->Data4 = 0xFFFFFFFFu)
#define CHECK_INVALIDGUID(pguid)                                                                             \
    ((pguid)->Data1 == 0xFFFFFFFFu && (pguid)->Data2 == 0xFFFFFFFFu && (pguid)->Data3 == 0xFFFFFFFFu &&      \
     (pguid)->Data4 == 0xFFFFFFFFu)
#define CREATE_SYSTEMGUID(pguid) ((pguid)->Data1 = (pguid)->Data2 = (pguid)->Data3 = (pguid)->Data4 = 0u)
#define CHECK_SYSTEMGUID(pguid)                                                                              \
    ((pguid)->Data1 == 0u && (pguid)->Data2 == 0u && (pguid)->Data3 == 0u && (pguid)->Data4 == 0u)

// ---- Property values ------------------------------------------------------------------------------------

#define CEVT_I2 2
#define CEVT_I4 3
#define CEVT_R8 5
#define CEVT_BOOL 11
#define CEVT_UI2 18
#define CEVT_UI4 19
#define CEVT_LPWSTR 31
#define CEVT_FILETIME 64
#define CEVT_BLOB 65
// Types of the newer volumes: a stream is held like a blob, a record identifier like a CEVT_UI4. The two
// automatic counters are made by the database and cannot be written.
#define CEVT_STREAM 100
#define CEVT_RECID 101
#define CEVT_AUTO_I4 102
#define CEVT_AUTO_I8 103

#define TypeFromPropID(propid) LOWORD(propid)
#define PropIDFromType(id, type) ((CEPROPID)(((DWORD)(WORD)(id) << 16) | (WORD)(type)))

typedef struct _CEBLOB {
    DWORD dwCount;
    LPBYTE lpb;
} CEBLOB;

// The value of a property. Strings and blobs are pointers of the running program, so this record is not
// the 8-byte value a 32-bit phone stores: code that writes values into files converts them field by field.
typedef union _CEVALUNION {
    int16_t iVal; // CEVT_I2
    WORD uiVal;   // CEVT_UI2
    LONG lVal;    // CEVT_I4
    ULONG ulVal;  // CEVT_UI4, CEVT_RECID
    FILETIME filetime;
    LPWSTR lpwstr; // NUL-terminated
    CEBLOB blob;   // CEVT_BLOB, CEVT_STREAM
    BOOL boolVal;
    double dblVal; // CEVT_R8
} CEVALUNION;

// wFlags: set by a read for a requested property the record does not have; set by a writer to remove the
// property from the record.
#define CEDB_PROPNOTFOUND 0x0100
#define CEDB_PROPDELETE 0x0200

typedef struct _CEPROPVAL {
    CEPROPID propid;
    WORD wLenData; // not used; 0 in what a read gives
    WORD wFlags;
    CEVALUNION val;
} CEPROPVAL, *PCEPROPVAL;

// ---- Databases ------------------------------------------------------------------------------------------

#define CEDB_MAXDBASENAMELEN 32    // units of CEDBASEINFO's name, terminator included
#define CEDB_MAXDBASENAMELENEX 128 // units of CEDBASEINFOEX's name, terminator included
#define CEDB_MAXSORTORDER 4        // sort orders of a database
#define CEDB_MAXSORTORDEREX 16     // sort order slots of CEDBASEINFOEX (only CEDB_MAXSORTORDER are used)
#define CEDB_MAXSORTPROP 16        // key slots of SORTORDERSPECEX (at most 3 keys are used)

// Sort order flags.
#define CEDB_SORT_DESCENDING 0x00000001
#define CEDB_SORT_CASEINSENSITIVE 0x00000002
#define CEDB_SORT_UNKNOWNFIRST 0x00000004

typedef struct _SORTORDERSPEC {
    CEPROPID propid;
    DWORD dwFlags;
} SORTORDERSPEC;

#define SORTORDERSPECEX_VERSION 1
// A sort order of up to CEDB_MAXSORTPROP keys; key i is rgPropID[i] with the flags rgdwFlags[i].
typedef struct _SORTORDERSPECEX {
    WORD wVersion;
    WORD wNumProps;
    WORD wKeyFlags;
    WORD wReserved;
    CEPROPID rgPropID[CEDB_MAXSORTPROP];
    DWORD rgdwFlags[CEDB_MAXSORTPROP];
} SORTORDERSPECEX;

// Which fields of a database information record are given (the low bits of dwFlags); the database
// flags are the high 16 bits.
#define CEDB_VALIDNAME 0x0001
#define CEDB_VALIDTYPE 0x0002
#define CEDB_VALIDSORTSPEC 0x0004
#define CEDB_VALIDMODTIME 0x0008
#define CEDB_VALIDDBFLAGS 0x0010
#define CEDB_VALIDCREATE (CEDB_VALIDNAME | CEDB_VALIDTYPE | CEDB_VALIDSORTSPEC | CEDB_VALIDDBFLAGS)
#define CEDB_NOCOMPRESS 0x00010000

typedef struct _CEDBASEINFO {
    DWORD dwFlags;
    WCHAR szDbaseName[CEDB_MAXDBASENAMELEN];
    DWORD dwDbaseType;
    WORD wNumRecords; // at most 65,535 records per database
    WORD wNumSortOrder;
    DWORD dwSize; // bytes the records take
    FILETIME ftLastModified;
    SORTORDERSPEC rgSortSpecs[CEDB_MAXSORTORDER];
} CEDBASEINFO;

#define CEDBASEINFOEX_VERSION 2
typedef struct _CEDBASEINFOEX {
    WORD wVersion;
    WORD wNumSortOrder;
    DWORD dwFlags;
    WCHAR szDbaseName[CEDB_MAXDBASENAMELENEX];
    DWORD dwDbaseType;
    DWORD dwNumRecords;
    DWORD dwSize;
    FILETIME ftLastModified;
    SORTORDERSPECEX rgSortSpecs[CEDB_MAXSORTORDEREX];
} CEDBASEINFOEX;

// ---- Object information ---------------------------------------------------------------------------------

#define OBJTYPE_INVALID 0
#define OBJTYPE_FILE 1
#define OBJTYPE_DIRECTORY 2
#define OBJTYPE_DATABASE 3
#define OBJTYPE_RECORD 4

typedef struct _CERECORDINFO {
    CEOID oidParent; // the record's database
} CERECORDINFO;

typedef struct _CEOIDINFO {
    WORD wObjType;
    WORD wPad;
    union {
        CEDBASEINFO infDatabase;
        CERECORDINFO infRecord;
    };
} CEOIDINFO;

// wVersion is set by the caller: 1 or CEOIDINFOEX_VERSION.
#define CEOIDINFOEX_VERSION 2
typedef struct _CEOIDINFOEX {
    WORD wVersion;
    WORD wObjType;
    union {
        CEDBASEINFOEX infDatabase;
        CERECORDINFO infRecord;
    };
} CEOIDINFOEX;

// ---- Volumes --------------------------------------------------------------------------------------------

#define CEVOLUMEOPTIONS_VERSION 1
// Tuning of a mounted volume; only wVersion (1) is checked, the rest is accepted and has no effect here.
typedef struct _CEVOLUMEOPTIONS {
    WORD wVersion;
    DWORD cbBufferSize;
    DWORD dwFlags;
    DWORD dwAutoShrinkPercent;
    DWORD dwFlushInterval;
    DWORD cMaxNotifyChanges;
    DWORD dwDefaultTimeout;
} CEVOLUMEOPTIONS;

// Change notifications are not given on this phone; a request is accepted and ignored.
typedef struct _CENOTIFYREQUEST CENOTIFYREQUEST;

// Steps to the mounted volume after *guid (the first one after the invalid identifier) and gives its
// identifier and name ("\cemail.vol", the file's path as stored). FALSE with ERROR_NO_MORE_ITEMS after the
// last, ERROR_INSUFFICIENT_BUFFER when the name does not fit `chars` units (terminator included; *guid
// is then left as it was), ERROR_INVALID_PARAMETER when *guid is no longer mounted.
BOOL CeEnumDBVolumes(PCEGUID guid, LPWSTR name, DWORD chars);

// Mounts the volume file at `path`, or takes one more reference to it when it is mounted already (found
// by the file, so a renamed mounted file is still the same volume), and gives its identifier. `flags`:
// OPEN_EXISTING (ERROR_FILE_NOT_FOUND without the file), OPEN_ALWAYS (makes an empty volume file when
// there is none), CREATE_NEW (ERROR_ALREADY_EXISTS when the file exists). A read-only file fails with
// ERROR_ACCESS_DENIED, a file that is not a volume with ERROR_BAD_FORMAT, a file another program holds
// without sharing with ERROR_SHARING_VIOLATION. A mounted volume holds its file open for reading and
// writing, sharing both. Each successful mount is undone by one CeUnmountDBVol.
BOOL CeMountDBVol(PCEGUID guid, LPCWSTR path, DWORD flags);
// The same with volume options (null, or wVersion 1; ERROR_INVALID_PARAMETER for another version).
BOOL CeMountDBVolEx(PCEGUID guid, LPCWSTR path, CEVOLUMEOPTIONS* options, DWORD flags);
// Releases one reference; at the last one the volume's changes are written and its file is let go. The
// system's own reference to the volumes it mounted at boot cannot be released (ERROR_INVALID_PARAMETER,
// as for a volume that is not mounted).
BOOL CeUnmountDBVol(PCEGUID guid);
// Writes the volume's pending changes to its file: after it, a copy of the file holds them all.
BOOL CeFlushDBVol(PCEGUID guid);

// Enumerates the databases of a volume (all mounted volumes for a null or invalid identifier), newest
// first, only those of `type` unless it is 0. The set is fixed when the enumeration starts.
HANDLE CeFindFirstDatabaseEx(PCEGUID guid, DWORD type);
// The next database, and its volume in *guid when guid is not null. 0 with ERROR_NO_MORE_ITEMS after
// the last, ERROR_KEY_DELETED when the next one was deleted meanwhile.
CEOID CeFindNextDatabaseEx(HANDLE find, PCEGUID guid);

// What an object identifier names in a volume (every mounted volume for an invalid identifier): a
// database (OBJTYPE_DATABASE, its information) or a record (OBJTYPE_RECORD, its database). FALSE with
// ERROR_INVALID_PARAMETER for an unknown object or volume.
BOOL CeOidGetInfoEx(PCEGUID guid, CEOID oid, CEOIDINFO* info);
// The same with the longer database information; info->wVersion must be 1 or 2 (else
// ERROR_INVALID_PARAMETER). An unknown volume fails with ERROR_NOT_FOUND.
BOOL CeOidGetInfoEx2(PCEGUID guid, CEOID oid, CEOIDINFOEX* info);

// Makes a database and gives its identifier. CEDB_VALIDNAME is required (1 to 31 units); the type, the
// sort orders (up to CEDB_MAXSORTORDER) and the database flags are taken when their bits are set.
// 0 with ERROR_DUP_NAME when the volume has a database of that name (case ignored),
// ERROR_INVALID_PARAMETER for a bad record, ERROR_DISK_FULL when the volume's file cannot grow.
CEOID CeCreateDatabaseEx(PCEGUID guid, CEDBASEINFO* info);
// The same from the longer record (wVersion CEDBASEINFOEX_VERSION; names up to 127 units); its
// wNumSortOrder sort orders of up to 3 keys each are always taken. An unknown volume fails with
// ERROR_NOT_FOUND.
CEOID CeCreateDatabaseEx2(PCEGUID guid, CEDBASEINFOEX* info);

// Open flag: each CeReadRecordPropsEx moves on to the next record.
#define CEDB_AUTOINCREMENT 0x00000001

// Opens a database by its identifier (*oid not 0), or by name (*oid 0; *oid receives the identifier).
// With an invalid volume identifier the name is looked for in every mounted volume. Records are then in
// the order of the sort order whose first key is `propid`, or for 0 the database's first sort order, or
// newest first when it has none. The current record is the first one. INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND when no database has that name, ERROR_INVALID_PARAMETER for an unknown volume,
// identifier or sort property.
HANDLE CeOpenDatabaseEx(PCEGUID guid, PCEOID oid, LPCWSTR name, CEPROPID propid, DWORD flags,
                        CENOTIFYREQUEST* request);
// The same for the newer volumes: `session` may be null, `sort` names one of the database's sort orders
// by its keys (null: as CeOpenDatabaseEx with 0). An unknown volume fails with ERROR_NOT_FOUND.
HANDLE CeOpenDatabaseInSession(HANDLE session, PCEGUID guid, PCEOID oid, LPCWSTR name, SORTORDERSPECEX* sort,
                               DWORD flags, CENOTIFYREQUEST* request);

// Seek types. CEDB_SEEK_CURRENT takes a signed count (cast to DWORD); CEDB_SEEK_END counts back from the
// last record (0 is the last record). Seeks by value are not provided.
#define CEDB_SEEK_CEOID 0x00000001
#define CEDB_SEEK_BEGINNING 0x00000002
#define CEDB_SEEK_END 0x00000004
#define CEDB_SEEK_CURRENT 0x00000008

// Makes a record current and gives its identifier, and its position through *index when index is not
// null. Reaching any position costs the same. A seek to no record gives 0 (ERROR_NO_MORE_ITEMS, or
// ERROR_INVALID_PARAMETER for an identifier that is no record of this database) and leaves the handle
// past the last record.
CEOID CeSeekDatabase(HANDLE database, DWORD seekType, DWORD value, LPDWORD index);

// Read flag: the call may allocate (LocalAlloc) or replace (LocalFree of the old one) the buffer.
#define CEDB_ALLOWREALLOC 0x00000001

// Reads the current record: all its properties (props null; *count receives their number) or the
// *count properties listed in props, in that order (a missing one comes back with CEDB_PROPNOTFOUND).
// The buffer receives the CEPROPVAL array followed by the strings (NUL-terminated) and blob bytes, each
// at a 4-byte boundary, in property order; the values' pointers point into the buffer itself. *size is
// the buffer's size in and the bytes used out. Without CEDB_ALLOWREALLOC a buffer that is too small
// fails with ERROR_INSUFFICIENT_BUFFER and *size set to what is needed. `heap` must be null. Gives the
// record's identifier, or 0: ERROR_NO_MORE_ITEMS when no record is current, ERROR_NOT_ENOUGH_MEMORY.
// Under CEDB_AUTOINCREMENT the next record becomes current.
CEOID CeReadRecordPropsEx(HANDLE database, DWORD flags, WORD* count, CEPROPID* props, LPBYTE* buffer,
                          LPDWORD size, HANDLE heap);

// Writes a new record (record 0; at least one property) or changes the properties of an existing one
// (CEDB_PROPDELETE removes one). Gives the record's identifier; a new record gets one that the volume
// has never given before. 0 with ERROR_INVALID_PARAMETER for an unknown type, a null string or an
// automatic counter, ERROR_DISK_FULL when the database holds 65,535 records or the volume's file cannot
// grow. The current record stays current.
CEOID CeWriteRecordProps(HANDLE database, CEOID record, WORD count, CEPROPVAL* values);
// Deletes a record of the database; when it was current, the record after it becomes current.
BOOL CeDeleteRecord(HANDLE database, CEOID record);
