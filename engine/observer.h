// An optional listener to the restore steps: told of every directory, file, key, value, database and
// record a section's restore step has parsed, in the order the step reads them. Host tools use it to
// list and extract a backup through the same reading code as the phone. The phone programs never set it:
// restoreObserver stays null there, and every call site tests it first. A member may be null too.
#pragma once

#include "platform/base.h"
#include "platform/databases.h"

struct RestoreObserver {
    void* context;

    // ---- File sections
    // The block's directory path as its record gives it ("\" for the root, with its trailing "\") and its
    // entry count.
    void (*directory)(void* context, LPCWSTR path, DWORD entryCount);
    // One entry of the block, its name decoded (nameUnits units, terminated) but not yet judged: the
    // restore step refuses a name that is no plain component after this call.
    void (*fileRecord)(void* context, LPCWSTR name, DWORD nameUnits, DWORD attributes, DWORD size,
                       const FILETIME* lastWrite);
    // The next bytes of the contents of the file last announced.
    void (*fileData)(void* context, const BYTE* bytes, DWORD n);

    // ---- Registry sections
    // The root record: root index (0 HKEY_CLASSES_ROOT, 1 HKEY_CURRENT_USER, 2 HKEY_LOCAL_MACHINE,
    // 3 HKEY_USERS).
    void (*registryRoot)(void* context, DWORD rootIndex);
    // A key record, depth 1 directly below the root; its values and subkeys follow. keyClass is null
    // when the key has none.
    void (*registryKey)(void* context, DWORD depth, LPCWSTR name, LPCWSTR keyClass);
    // A value record of the key (or root) last announced.
    void (*registryValue)(void* context, LPCWSTR name, DWORD type, const BYTE* data, DWORD size);

    // ---- Database sections
    // The info block: volume path, name, type, record count and sort orders (for the second form the
    // first key of each).
    void (*database)(void* context, LPCWSTR volume, LPCWSTR name, DWORD type, DWORD records,
                     const SORTORDERSPEC* sorts, WORD sortCount);
    // A record block of the database last announced, with its property count; its properties follow.
    void (*record)(void* context, WORD propertyCount);
    // One decoded property of the record last announced (pointers reach into the block, valid during the
    // call only).
    void (*property)(void* context, const CEPROPVAL* value);
    // The record last announced is passed over by the restore (a property of another type, or offsets
    // that do not fit its block).
    void (*recordPassedOver)(void* context);
};

// Null unless a host tool listens.
extern RestoreObserver* restoreObserver;
