// The mail-store clean-up: every message of every folder below each store's IPM subtree goes into
// "__trash" and straight back.
#include "helper/mail_cleanup.h"

// A worker logs on, passes one context through all the steps and logs off once the store loop
// returns. For each store the loop puts the root folder and "__trash" into that context, and a
// recursive descent then sends the subfolders' messages out and back in small batches. The store
// loop alone sets and releases the two folder pointers, so the descent and its helpers work only
// between those points. Entry identifiers are borrowed from table rows, not copied, so a row set
// has to stay allocated until the call that uses its identifiers has returned.
static const WCHAR CleanupFolderName[] = u"__trash";

// The entry identifier in a row's first column; none (0 bytes) when that column holds no byte string.
static void FirstColumnEntry(const SRow* row, ULONG* bytes, LPENTRYID* entry) {
    *bytes = 0;
    *entry = nullptr;
    // The value is a union, so the tag's type has to be checked before the binary member is read;
    // a column that could not be read carries an error type instead. The pointer handed back leads
    // into the row and dies with it.
    if (row->cValues < 1 || row->lpProps == nullptr || PROP_TYPE(row->lpProps[0].ulPropTag) != PT_BINARY)
        return;
    *bytes = row->lpProps[0].Value.bin.cb;
    *entry = reinterpret_cast<LPENTRYID>(row->lpProps[0].Value.bin.lpb);
}

DWORD MailCleanupWorker(LPVOID parameter) {
    (void)parameter;
    // The nulls matter: the logon refuses a context that already has a session, and the store
    // loop's final releases test the folder pointers against null.
    CleanupContext context = {nullptr, nullptr, nullptr};
    OpenMapiSession(&context);
    // The session pointer is tested rather than the logon's result, because a logon can report
    // success and still leave no session. The library has already been let go in that case.
    if (context.session == nullptr) return 0;
    CleanupMessageStores(&context);
    // The session ends here rather than with the process, so that nothing of the library outlives the
    // worker.
    context.session->Logoff(0, 0, 0);
    // The session is an object of the library, so its last reference goes before the library is
    // uninitialised.
    context.session->Release();
    context.session = nullptr;
    MAPIUninitialize();
    return 0;
}

HRESULT OpenMapiSession(CleanupContext* context) {
    if (context->session != nullptr) return E_FAIL;
    HRESULT hr = MAPIInitialize(nullptr);
    if (FAILED(hr)) return hr;
    hr = MAPILogonEx(0, nullptr, nullptr, 0, &context->session);
    // Without a session the worker ends at once: the library is let go here.
    if (FAILED(hr) || context->session == nullptr) {
        // The worker decides by this pointer alone, so it must be null on every path where the
        // library is released here; otherwise the library would be uninitialised twice.
        context->session = nullptr;
        MAPIUninitialize();
    }
    return hr;
}

HRESULT CleanupMessageStores(CleanupContext* context) {
    SizedSPropTagArray(1, subtreeTags) = {1, {PR_IPM_SUBTREE_ENTRYID}};
    SizedSPropTagArray(1, entryTags) = {1, {PR_ENTRYID}};
    IMAPITable* stores = nullptr;
    LPSRowSet rows = nullptr;
    IMsgStore* store = nullptr;
    LPSPropValue subtree = nullptr;
    LPSPropValue cleanupEntry = nullptr;
    IUnknown* opened = nullptr;
    ULONG count = 0;
    ULONG type = 0;

    HRESULT hr = context->session->GetMsgStoresTable(MAPI_UNICODE, &stores);
    if (FAILED(hr)) return hr;
    if (stores == nullptr) return E_OUTOFMEMORY;
    for (;;) {
        hr = stores->QueryRows(1, 0, &rows);
        // Running out of stores also leaves through this break: the query succeeds with zero rows,
        // so hr stays a success and is what the caller gets.
        if (FAILED(hr) || rows == nullptr || rows->cRows != 1) break;
        const SRow* row = &rows->aRow[0];
        // The full tag is compared, type included, so an entry identifier that came back as an
        // error value is rejected before its bytes are used.
        if (row->cValues < 1 || row->lpProps[0].ulPropTag != PR_ENTRYID) {
            hr = E_FAIL;
            break;
        }
        hr = context->session->OpenMsgStore(0, row->lpProps[0].Value.bin.cb,
                                            reinterpret_cast<LPENTRYID>(row->lpProps[0].Value.bin.lpb),
                                            nullptr, 0, &store);
        if (FAILED(hr)) break;
        if (store == nullptr) {
            hr = E_OUTOFMEMORY;
            break;
        }

        // The IPM subtree's root, opened for modification.
        hr = store->GetProps(reinterpret_cast<LPSPropTagArray>(&subtreeTags), MAPI_UNICODE, &count, &subtree);
        if (FAILED(hr)) break;
        // GetProps can succeed with a warning and put an error-typed tag in the slot of a property
        // it could not read, so success alone does not prove that the identifier is there.
        if (subtree == nullptr || count < 1 || subtree[0].ulPropTag != PR_IPM_SUBTREE_ENTRYID) {
            hr = E_FAIL;
            break;
        }
        // Modify access is needed because "__trash" is created and later deleted through this
        // folder.
        hr = store->OpenEntry(subtree[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(subtree[0].Value.bin.lpb),
                              nullptr, MAPI_MODIFY, &type, &opened);
        MAPIFreeBuffer(subtree);
        subtree = nullptr;
        if (FAILED(hr)) break;
        if (opened == nullptr) {
            hr = E_OUTOFMEMORY;
            break;
        }
        if (type != MAPI_FOLDER) {
            hr = E_FAIL;
            break;
        }
        // The reference moves into the context. Clearing the local pointer keeps the releases
        // after the loop from dropping the same reference twice.
        context->root = static_cast<IMAPIFolder*>(opened);
        opened = nullptr;

        // "__trash", made anew or left over from an interrupted run.
        hr = context->root->CreateFolder(0, CleanupFolderName, nullptr, nullptr,
                                         MAPI_UNICODE | OPEN_IF_EXISTS, &context->cleanupFolder);
        if (FAILED(hr)) break;
        if (context->cleanupFolder == nullptr) {
            hr = E_OUTOFMEMORY;
            break;
        }

        // The walk handles only folders below the root, so messages directly in the root are not
        // moved. "__trash" already exists and can turn up as a subfolder itself; when empty, its
        // count is 0 and both moves end without a request.
        hr = WalkFolders(context, context->root);
        if (FAILED(hr)) break;

        hr = context->cleanupFolder->GetProps(reinterpret_cast<LPSPropTagArray>(&entryTags), MAPI_UNICODE,
                                              &count, &cleanupEntry);
        if (FAILED(hr)) break;
        if (cleanupEntry == nullptr || count < 1 || cleanupEntry[0].ulPropTag != PR_ENTRYID) {
            hr = E_FAIL;
            break;
        }
        // One request: once it succeeded the folder is gone, and the same request again could only fail
        // (not found) and end the walk before the next store.
        hr = context->root->DeleteFolder(cleanupEntry[0].Value.bin.cb,
                                         reinterpret_cast<LPENTRYID>(cleanupEntry[0].Value.bin.lpb), 0,
                                         nullptr, DEL_FOLDERS);
        if (FAILED(hr)) break;

        // Each pointer is cleared as it is freed, since the next pass may break out before setting
        // it again and the code after the loop frees whatever is not null.
        MAPIFreeBuffer(cleanupEntry);
        cleanupEntry = nullptr;
        FreeProws(rows);
        rows = nullptr;
        context->cleanupFolder->Release();
        context->cleanupFolder = nullptr;
        context->root->Release();
        context->root = nullptr;
        store->Release();
        store = nullptr;
    }

    // Both the normal end and every break arrive here, with each pointer either null or still
    // owned.
    MAPIFreeBuffer(subtree);
    MAPIFreeBuffer(cleanupEntry);
    FreeProws(rows);
    if (opened != nullptr) opened->Release();
    if (context->cleanupFolder != nullptr) context->cleanupFolder->Release();
    context->cleanupFolder = nullptr;
    if (context->root != nullptr) context->root->Release();
    context->root = nullptr;
    if (store != nullptr) store->Release();
    stores->Release();
    return hr;
}

HRESULT WalkFolders(CleanupContext* context, IMAPIFolder* folder) {
    IMAPITable* table = nullptr;
    LPSRowSet rows = nullptr;
    IUnknown* object = nullptr;
    ULONG type = 0;
    ULONG bytes = 0;
    LPENTRYID entry = nullptr;

    HRESULT hr = folder->GetHierarchyTable(MAPI_UNICODE, &table);
    if (FAILED(hr)) return hr;
    if (table == nullptr) return E_OUTOFMEMORY;
    hr = table->QueryRows(1, 0, &rows);
    while (SUCCEEDED(hr) && rows != nullptr && rows->cRows == 1) {
        FirstColumnEntry(&rows->aRow[0], &bytes, &entry);
        // The identifier points into the current row set, which is why the rows are freed only
        // after this call.
        hr = folder->OpenEntry(bytes, entry, nullptr, 0, &type, &object);
        if (FAILED(hr)) break;
        if (object == nullptr) {
            hr = E_OUTOFMEMORY;
            break;
        }
        if (type == MAPI_FOLDER) {
            IMAPIFolder* subfolder = static_cast<IMAPIFolder*>(object);
            // A folder's own messages go before its subfolders: with A holding A1, and B beside A,
            // the order is A, A1, B. Each level of nesting keeps its table, row and folder open
            // until the levels below it are done.
            ReinsertMessages(context, subfolder);
            WalkFolders(context, subfolder);
        }
        object->Release();
        object = nullptr;
        FreeProws(rows);
        rows = nullptr;
        hr = table->QueryRows(1, 0, &rows);
    }
    if (object != nullptr) object->Release();
    table->Release();
    FreeProws(rows);
    return hr;
}

// True when "__trash" holds no message (false when that cannot be read).
static bool CleanupFolderIsEmpty(CleanupContext* context) {
    SizedSPropTagArray(1, countTags) = {1, {PR_CONTENT_COUNT}};
    LPSPropValue values = nullptr;
    ULONG count = 0;
    HRESULT hr = context->cleanupFolder->GetProps(reinterpret_cast<LPSPropTagArray>(&countTags), MAPI_UNICODE,
                                                  &count, &values);
    // An unreadable count is treated as "not empty", so doubt leads to skipping a folder rather
    // than to filing stray messages into it.
    bool empty = SUCCEEDED(hr) && values != nullptr && count >= 1 &&
                 values[0].ulPropTag == PR_CONTENT_COUNT && values[0].Value.ul == 0;
    MAPIFreeBuffer(values);
    return empty;
}

HRESULT ReinsertMessages(CleanupContext* context, IMAPIFolder* folder) {
    if (context->session == nullptr) return 0;
    // Messages that a failed move left in "__trash" (in this run or an interrupted one) stay there: the
    // move back takes all of "__trash", so it would file them into this folder. Their store's walk then
    // ends at the deletion of "__trash", which refuses a folder with messages.
    if (!CleanupFolderIsEmpty(context)) return 0;
    // If 25 messages are moved and the third batch fails outright, 20 sit in "__trash" and 5 in
    // the folder. The move back is skipped, and the emptiness check then skips the store's
    // remaining folders too.
    if (SUCCEEDED(MoveAllMessages(context, folder, context->cleanupFolder)))
        MoveAllMessages(context, context->cleanupFolder, folder);
    return 0;
}

HRESULT MoveAllMessages(CleanupContext* context, IMAPIFolder* source, IMAPIFolder* destination) {
    SizedSPropTagArray(2, countTags) = {2, {PR_CONTENT_COUNT, PR_FOLDER_TYPE}};
    SizedSPropTagArray(1, entryColumns) = {1, {PR_ENTRYID}};
    IMAPIProp* properties = nullptr;
    LPSPropValue values = nullptr;
    ULONG count = 0;
    IMAPITable* contents = nullptr;
    LPSRowSet rows = nullptr;
    LPENTRYLIST list = nullptr;

    if (context->session == nullptr) return E_FAIL;
    HRESULT hr = source->QueryInterface(IID_IMAPIProp, reinterpret_cast<LPVOID*>(&properties));
    if (FAILED(hr)) return hr;
    if (properties == nullptr) return E_OUTOFMEMORY;

    hr = properties->GetProps(reinterpret_cast<LPSPropTagArray>(&countTags), MAPI_UNICODE, &count, &values);
    if (SUCCEEDED(hr) && (values == nullptr || count < 2 || values[0].ulPropTag != PR_CONTENT_COUNT ||
                          values[1].ulPropTag != PR_FOLDER_TYPE))
        hr = E_FAIL;
    if (SUCCEEDED(hr)) {
        // The count is taken once and bounds the loop, so messages arriving during the move do not
        // prolong it.
        ULONG remaining = values[0].Value.ul;
        hr = source->GetContentsTable(MAPI_UNICODE, &contents);
        if (SUCCEEDED(hr) && contents == nullptr) hr = E_OUTOFMEMORY;
        // The entry identifier must be the first column, because that is the only one the list
        // builder reads.
        if (SUCCEEDED(hr)) hr = contents->SetColumns(reinterpret_cast<LPSPropTagArray>(&entryColumns), 0);
        while (SUCCEEDED(hr) && remaining != 0) {
            // The previous list still points into these rows, but its move has finished and
            // freeing the list does not follow those pointers.
            FreeProws(rows);
            rows = nullptr;
            // A count of 25 gives requests for 10, 10 and 5 rows.
            hr = contents->QueryRows(remaining < CLEANUP_BATCH ? remaining : CLEANUP_BATCH, 0, &rows);
            // A table that ends before the count is used up stops the loop with hr still a
            // success, so the caller goes on to the move back.
            if (FAILED(hr) || rows == nullptr || rows->cRows == 0) break;
            MAPIFreeBuffer(list);
            list = nullptr;
            hr = BuildEntryList(context, rows, &list);
            if (FAILED(hr)) break;
            hr = source->CopyMessages(list, nullptr, destination, 0, nullptr, MESSAGE_MOVE);
            if (FAILED(hr)) break;
            // The subtraction is capped because the counter is unsigned: 7 rows against 5
            // remaining would wrap to 4294967294 instead of reaching 0.
            remaining -= rows->cRows < remaining ? rows->cRows : remaining;
        }
    }

    FreeProws(rows);
    MAPIFreeBuffer(values);
    MAPIFreeBuffer(list);
    // The contents table goes too: it holds its rows until released.
    if (contents != nullptr) contents->Release();
    properties->Release();
    return hr;
}

HRESULT BuildEntryList(CleanupContext* context, LPSRowSet rows, LPENTRYLIST* list) {
    (void)context;
    LPVOID block = nullptr;
    *list = nullptr;
    // The head and one pair per row, at this system's sizes of both.
    HRESULT hr =
        MAPIAllocateBuffer(static_cast<ULONG>(sizeof(ENTRYLIST) + rows->cRows * sizeof(SBinary)), &block);
    if (FAILED(hr)) return hr;
    if (block == nullptr) return E_OUTOFMEMORY;
    LPENTRYLIST entries = static_cast<LPENTRYLIST>(block);
    entries->cValues = rows->cRows;
    // The pairs start right behind the head in the same block, so one free releases both. With
    // 8-byte pointers, 10 rows take 16 + 10 * 16 = 176 bytes.
    entries->lpbin = reinterpret_cast<SBinary*>(entries + 1);
    for (ULONG i = 0; i < rows->cRows; ++i) {
        ULONG bytes = 0;
        LPENTRYID entry = nullptr;
        // A row without a binary first column still gets its pair, with 0 bytes and a null
        // pointer, so the pairs match the count set above.
        FirstColumnEntry(&rows->aRow[i], &bytes, &entry);
        entries->lpbin[i].cb = bytes;
        entries->lpbin[i].lpb = reinterpret_cast<LPBYTE>(entry);
    }
    *list = entries;
    return S_OK;
}
