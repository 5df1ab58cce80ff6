// The worker's side of a job: the routine runs here, and the one posted message is the only thing that
// crosses back to the user-interface thread.
#include "ui/jobhost/jobhost.h"

#include "platform/kernel.h"
#include "platform/windowing.h"

#define WORKER_START_DELAY_MS 500u

int RunWorkerRoutine(BackupJob* job) {
    int result = 0;
    try {
        result = job->workerRoutine != nullptr ? job->workerRoutine(job) : 0;
    } catch (...) {
        // The program's own code throws nothing; whatever arrives here is a fault (an allocation of a
        // standard container, a library), and it must end the job, not the program.
        job->flags |= JF_WORKER_FAULT;
        result = 0;
    }
    if (job->flags & JF_CANCELLED) return JOB_CANCELLED;
    return result != 0 ? JOB_DONE : JOB_FAILED;
}

DWORD WorkerEntry(LPVOID parameter) {
    BackupJob* job = static_cast<BackupJob*>(parameter);
    Sleep(WORKER_START_DELAY_MS);
    const int outcome = RunWorkerRoutine(job);
    // A window that is already gone refuses the post; nobody is left to tell.
    PostMessageW(job->notifyWindow, WM_USER, WPARAM(outcome), 0);
    return 0;
}
