// Platform messaging: the phone's message stores, reached through a session and reference-counted
// interfaces. A session lists the stores; a store holds folders under its root, among them the IPM
// subtree that holds the user's folders; a folder holds messages and subfolders. Objects are named by
// entry identifiers (opaque byte strings), stores and folders are read through tables of rows of
// property values, and messages move between folders by their entry identifiers.
//
// Results are HRESULTs: negative is a failure, zero or positive a success (a positive warning such as
// MAPI_W_ERRORS_RETURNED still gives the output). Every interface pointer given out holds one reference,
// which its holder gives back with Release; using an object after its last Release is an error. Memory
// given out (property values, row sets, entry lists) comes from MAPIAllocateBuffer and goes back with
// MAPIFreeBuffer, row sets with FreeProws; both accept null. Every call may be made from any thread; one
// object must not be used by two threads at once.
#pragma once

#include "platform/base.h"

// ---- Identifiers and values -----------------------------------------------------------------------------

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID, IID;
typedef const IID* LPCIID;
typedef const IID& REFIID;

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// The interfaces, by their standard identifiers.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMAPISession = {0x00020300, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMAPITable = {0x00020301, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMAPIProp = {0x00020303, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMsgStore = {0x00020306, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMessage = {0x00020307, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMAPIContainer = {0x0002030B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMAPIFolder = {0x0002030C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// An entry identifier: `cb` bytes starting at the flags.
typedef struct _ENTRYID {
    BYTE abFlags[4];
    BYTE ab[1];
} ENTRYID, *LPENTRYID;

typedef struct _SBinary {
    ULONG cb;
    LPBYTE lpb;
} SBinary, *LPSBinary;

// A list of entry identifiers (CopyMessages): cValues pairs at lpbin.
typedef struct _SBinaryArray {
    ULONG cValues;
    SBinary* lpbin;
} SBinaryArray, ENTRYLIST, *LPENTRYLIST;

// A property tag: the property's number in the high word, its type (PT_*) in the low word.
#define PROP_TAG(type, id) ((ULONG)((((ULONG)(id)) << 16) | ((ULONG)(type))))
#define PROP_TYPE(tag) ((ULONG)(tag)&0xFFFFu)
#define PROP_ID(tag) (((ULONG)(tag)) >> 16)
#define CHANGE_PROP_TYPE(tag, type) (((ULONG)(tag)&0xFFFF0000u) | (ULONG)(type))

#define PT_I2 2u
#define PT_LONG 3u
#define PT_ERROR 10u // the property is missing: Value.err says why
#define PT_BOOLEAN 11u
#define PT_UNICODE 31u
#define PT_SYSTIME 64u
#define PT_BINARY 258u

#define PR_SUBJECT PROP_TAG(PT_UNICODE, 0x0037)
#define PR_MESSAGE_CLASS PROP_TAG(PT_UNICODE, 0x001A)
#define PR_SENDER_NAME PROP_TAG(PT_UNICODE, 0x0C1A)
#define PR_MESSAGE_DELIVERY_TIME PROP_TAG(PT_SYSTIME, 0x0E06)
#define PR_PARENT_ENTRYID PROP_TAG(PT_BINARY, 0x0E09)
#define PR_OBJECT_TYPE PROP_TAG(PT_LONG, 0x0FFE)
#define PR_ENTRYID PROP_TAG(PT_BINARY, 0x0FFF)
#define PR_DISPLAY_NAME PROP_TAG(PT_UNICODE, 0x3001)
#define PR_IPM_SUBTREE_ENTRYID PROP_TAG(PT_BINARY, 0x35E0)
#define PR_FOLDER_TYPE PROP_TAG(PT_LONG, 0x3601)
#define PR_CONTENT_COUNT PROP_TAG(PT_LONG, 0x3602)

typedef union _PV {
    int16_t i;    // PT_I2
    LONG l;       // PT_LONG
    ULONG ul;     // PT_LONG read as unsigned
    BOOL b;       // PT_BOOLEAN (16 bits on the phone; only its truth counts)
    LPWSTR lpszW; // PT_UNICODE, NUL-terminated
    FILETIME ft;  // PT_SYSTIME
    SBinary bin;  // PT_BINARY
    HRESULT err;  // PT_ERROR
    LONGLONG li;  // room for the widest value
} __UPV;

typedef struct _SPropValue {
    ULONG ulPropTag;
    ULONG dwAlignPad;
    __UPV Value;
} SPropValue, *LPSPropValue;

typedef struct _SPropTagArray {
    ULONG cValues;
    ULONG aulPropTag[1]; // cValues tags
} SPropTagArray, *LPSPropTagArray;

// A tag array of a fixed count on the stack: SizedSPropTagArray(2, tags) = {2, {PR_A, PR_B}}.
#define SizedSPropTagArray(count, name)                                                                      \
    struct _SPropTagArray_##name {                                                                           \
        ULONG cValues;                                                                                       \
        ULONG aulPropTag[count];                                                                             \
    } name

typedef struct _SRow {
    ULONG ulAdrEntryPad;
    ULONG cValues;
    LPSPropValue lpProps;
} SRow, *LPSRow;

typedef struct _SRowSet {
    ULONG cRows;
    SRow aRow[1]; // cRows rows
} SRowSet, *LPSRowSet;

// ---- Results, flags and object types -------------------------------------------------------------------

#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define MAPI_E_CALL_FAILED E_FAIL
#define MAPI_E_NOT_ENOUGH_MEMORY E_OUTOFMEMORY
#define MAPI_E_INVALID_PARAMETER E_INVALIDARG
#define MAPI_E_NO_SUPPORT ((HRESULT)0x80040102L)
#define MAPI_E_UNKNOWN_FLAGS ((HRESULT)0x80040106L)
#define MAPI_E_INVALID_ENTRYID ((HRESULT)0x80040107L)
#define MAPI_E_OBJECT_DELETED ((HRESULT)0x8004010AL)
#define MAPI_E_NOT_FOUND ((HRESULT)0x8004010FL)
#define MAPI_E_LOGON_FAILED ((HRESULT)0x80040111L)
#define MAPI_E_END_OF_SESSION ((HRESULT)0x80040200L)
#define MAPI_E_COLLISION ((HRESULT)0x80040604L)
#define MAPI_E_NOT_INITIALIZED ((HRESULT)0x80040605L)
#define MAPI_E_HAS_FOLDERS ((HRESULT)0x80040609L)
#define MAPI_E_HAS_MESSAGES ((HRESULT)0x8004060AL)
#define MAPI_W_ERRORS_RETURNED ((HRESULT)0x00040380L)
#define MAPI_W_PARTIAL_COMPLETION ((HRESULT)0x00040680L)

#define MAPI_MODIFY 0x00000001u
#define MAPI_UNICODE 0x80000000u
#define OPEN_IF_EXISTS 0x00000001u // CreateFolder
#define MESSAGE_MOVE 0x00000001u   // CopyMessages
#define DEL_FOLDERS 0x00000004u    // DeleteFolder: subfolders go too
#define DEL_MESSAGES 0x00000008u   // DeleteFolder: messages go too

#define MAPI_STORE 1u
#define MAPI_FOLDER 3u
#define MAPI_MESSAGE 5u

// PR_FOLDER_TYPE
#define FOLDER_ROOT 0u
#define FOLDER_GENERIC 1u
#define FOLDER_SEARCH 2u

typedef struct IMAPIProgress IMAPIProgress, *LPMAPIPROGRESS;

// ---- Interfaces -----------------------------------------------------------------------------------------

struct IUnknown {
    // Another interface of the same object, with a reference of its own: E_NOINTERFACE when the object
    // has not got it.
    virtual HRESULT QueryInterface(REFIID iid, LPVOID* object) = 0;
    virtual ULONG AddRef() = 0;
    // Gives back one reference; the object goes with its last one. Returns the references left.
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

// Rows of a table: a snapshot taken when the table was opened, read from the first row on.
struct IMAPITable : IUnknown {
    // Chooses the columns of the rows read from now on, in that order (a column the row has not got
    // comes back tagged PT_ERROR).
    virtual HRESULT SetColumns(LPSPropTagArray columns, ULONG flags) = 0;
    // Reads up to `count` rows (count > 0) from the cursor and moves it past them: *rows (FreeProws)
    // holds cRows rows, 0 at the end of the table.
    virtual HRESULT QueryRows(LONG count, ULONG flags, LPSRowSet* rows) = 0;

  protected:
    ~IMAPITable() = default;
};
typedef IMAPITable* LPMAPITABLE;

struct IMAPIProp : IUnknown {
    // The values of the listed properties in that order, in one block (MAPIFreeBuffer); a property the
    // object has not got comes back tagged PT_ERROR with Value.err MAPI_E_NOT_FOUND, and the result is
    // then MAPI_W_ERRORS_RETURNED.
    virtual HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) = 0;

  protected:
    ~IMAPIProp() = default;
};
typedef IMAPIProp* LPMAPIPROP;

struct IMAPIContainer : IMAPIProp {
    // The messages of the folder, default columns PR_ENTRYID, PR_SUBJECT, PR_MESSAGE_DELIVERY_TIME;
    // oldest delivery first.
    virtual HRESULT GetContentsTable(ULONG flags, LPMAPITABLE* table) = 0;
    // The direct subfolders, default columns PR_ENTRYID, PR_DISPLAY_NAME, PR_FOLDER_TYPE,
    // PR_CONTENT_COUNT; in the order they were made.
    virtual HRESULT GetHierarchyTable(ULONG flags, LPMAPITABLE* table) = 0;
    // Opens a folder or message of the same store by its entry identifier and gives its object type
    // (MAPI_FOLDER, MAPI_MESSAGE). MAPI_E_NOT_FOUND when it does not exist, MAPI_E_INVALID_ENTRYID for
    // bytes that name nothing of this store.
    virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID entryID, LPCIID iid, ULONG flags, ULONG* objectType,
                              LPUNKNOWN* object) = 0;

  protected:
    ~IMAPIContainer() = default;
};

struct IMAPIFolder : IMAPIContainer {
    // Makes a subfolder (type 0 or FOLDER_GENERIC). With OPEN_IF_EXISTS a subfolder of that name (case
    // ignored) is opened instead; without it, it fails with MAPI_E_COLLISION.
    virtual HRESULT CreateFolder(ULONG folderType, LPCWSTR name, LPCWSTR comment, LPCIID iid, ULONG flags,
                                 IMAPIFolder** folder) = 0;
    // With MESSAGE_MOVE moves the listed messages of this folder into `destination` (an IMAPIFolder of
    // the same session); they keep their entry identifiers. An entry that is not a message of this
    // folder is passed over: MAPI_W_PARTIAL_COMPLETION. Copies are not provided (MAPI_E_NO_SUPPORT).
    virtual HRESULT CopyMessages(LPENTRYLIST messages, LPCIID iid, LPVOID destination, ULONG uiParam,
                                 LPMAPIPROGRESS progress, ULONG flags) = 0;
    // Deletes a direct subfolder. Without DEL_FOLDERS one that has subfolders fails with
    // MAPI_E_HAS_FOLDERS; without DEL_MESSAGES one that holds messages (itself or below) fails with
    // MAPI_E_HAS_MESSAGES; MAPI_E_NOT_FOUND when it is not there. Objects still open on a deleted
    // folder stay releasable; their other calls fail with MAPI_E_OBJECT_DELETED.
    virtual HRESULT DeleteFolder(ULONG cbEntryID, LPENTRYID entryID, ULONG uiParam, LPMAPIPROGRESS progress,
                                 ULONG flags) = 0;

  protected:
    ~IMAPIFolder() = default;
};
typedef IMAPIFolder* LPMAPIFOLDER;

struct IMessage : IMAPIProp {
  protected:
    ~IMessage() = default;
};

struct IMsgStore : IMAPIProp {
    // Opens a folder or message of the store; a null identifier opens the store's root folder.
    virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID entryID, LPCIID iid, ULONG flags, ULONG* objectType,
                              LPUNKNOWN* object) = 0;

  protected:
    ~IMsgStore() = default;
};
typedef IMsgStore* LPMDB;

struct IMAPISession : IUnknown {
    // The stores, default columns PR_ENTRYID, PR_DISPLAY_NAME; by name.
    virtual HRESULT GetMsgStoresTable(ULONG flags, LPMAPITABLE* table) = 0;
    virtual HRESULT OpenMsgStore(ULONG uiParam, ULONG cbEntryID, LPENTRYID entryID, LPCIID iid, ULONG flags,
                                 LPMDB* store) = 0;
    // Ends the session: its later calls fail with MAPI_E_END_OF_SESSION. It is still released.
    virtual HRESULT Logoff(ULONG uiParam, ULONG flags, ULONG reserved) = 0;

  protected:
    ~IMAPISession() = default;
};
typedef IMAPISession* LPMAPISESSION;

// ---- Functions ------------------------------------------------------------------------------------------

// Starts the messaging library for this process (counted: each success is undone by one
// MAPIUninitialize). `init` must be null.
HRESULT MAPIInitialize(LPVOID init);
void MAPIUninitialize();
// A session over every store of the phone. Window, profile and password are not used; flags 0.
// MAPI_E_NOT_INITIALIZED before MAPIInitialize.
HRESULT MAPILogonEx(ULONG uiParam, LPWSTR profile, LPWSTR password, ULONG flags, LPMAPISESSION* session);
// A block of `size` bytes (uninitialised), given back with MAPIFreeBuffer.
HRESULT MAPIAllocateBuffer(ULONG size, LPVOID* buffer);
// Gives back a block of MAPIAllocateBuffer or of a call's output; null is ignored.
ULONG MAPIFreeBuffer(LPVOID buffer);
// Gives back a row set and the values of each of its rows; null is ignored.
void FreeProws(LPSRowSet rows);
