// The progress dialog that hosts a job's worker thread. User-interface thread.
#pragma once

#include "engine/job.h"
#include "platform/windowing.h"

// Runs `routine` on the worker thread behind the modal progress dialog, owned by ownerWindow, and returns
// when the worker has reported: JOB_DONE, JOB_CANCELLED or JOB_FAILED (also at once, without a worker,
// when a worker already runs or the thread cannot be made). The caller sets startTick, progressTitleId
// and progressTextId first; with noCancel the dialog offers no way to cancel.
int RunJobDialog(BackupJob* job, JobRoutine routine, DWORD noCancel);

// The dialog's procedure; its parameter is the job.
INT_PTR ProgressDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
