// The mail-store clean-up that Dovrik2 runs on a worker thread after a restore of the PIM data: every
// message of every folder below each store's IPM subtree is moved into a temporary folder "__trash" and
// straight back, so that the messaging layer files the restored messages anew. Results are the messaging
// layer's HRESULTs (negative: failure); nothing is reported to the user.
#pragma once

#include "platform/messaging.h"

// One run's state, held by the worker.
struct CleanupContext {
    IMAPISession* session;      // null until the logon succeeded
    IMAPIFolder* root;          // the current store's IPM subtree root, opened for modification
    IMAPIFolder* cleanupFolder; // the current store's "__trash"
};

// Most messages moved by one request.
#define CLEANUP_BATCH 10

// Thread routine: logs on, cleans every store, logs off. The parameter is not used; the exit code is 0.
DWORD MailCleanupWorker(LPVOID parameter);
// E_FAIL when the context holds a session already; else initialises the library and logs on.
HRESULT OpenMapiSession(CleanupContext* context);
// Visits the stores one by one; the first failure ends the walk over all of them and is returned.
HRESULT CleanupMessageStores(CleanupContext* context);
// Re-files the messages of every folder below `folder`, at any depth. Failures of a subfolder's own
// work are passed over; those of this folder's table or of opening an entry end this level.
HRESULT WalkFolders(CleanupContext* context, IMAPIFolder* folder);
// Moves the folder's messages into "__trash" and, when that worked, back; nothing while "__trash" holds
// messages a failed move left there. Returns 0.
HRESULT ReinsertMessages(CleanupContext* context, IMAPIFolder* folder);
// Moves every message of `source` into `destination`, CLEANUP_BATCH at a time.
HRESULT MoveAllMessages(CleanupContext* context, IMAPIFolder* source, IMAPIFolder* destination);
// An entry list (MAPIFreeBuffer) whose pairs point at the entry identifiers in the rows' first columns:
// the rows must outlive it.
HRESULT BuildEntryList(CleanupContext* context, LPSRowSet rows, LPENTRYLIST* list);
