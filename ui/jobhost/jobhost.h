// The worker thread of a job: its start routine and how it reports the job's outcome.
#pragma once

#include "engine/job.h"

// The outcome of a job, as the worker reports it and the progress dialog returns it.
#define JOB_DONE 1      // IDOK: the routine succeeded and no cancel was noticed
#define JOB_CANCELLED 2 // IDCANCEL: JF_CANCELLED is set, whatever the routine returned
#define JOB_FAILED 3    // the routine failed or threw, or the worker could not start

// Runs job->workerRoutine(job) inside the one exception guard of the program: any C++ exception the routine
// lets out (an allocation's std::bad_alloc included) sets JF_WORKER_FAULT and counts as a failure.
// Returns JOB_DONE, JOB_CANCELLED or JOB_FAILED.
int RunWorkerRoutine(BackupJob* job);

// The start routine of the worker thread; `parameter` is the BackupJob. Waits 500 ms (the progress dialog
// finishes showing), runs the routine as RunWorkerRoutine does, and posts WM_USER with the outcome in
// wParam (lParam 0) to job->notifyWindow, once. Returns 0.
DWORD WorkerEntry(LPVOID parameter);
