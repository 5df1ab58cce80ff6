// One job's worker routine on its own platform thread, watched from the calling thread: a progress bar
// from bytesDone and expectedBytes, and Ctrl-C (or SIGTERM, SIGHUP) passed on to the job as a cancellation
// request.
#pragma once

#include "engine/job.h"

#include <string>

namespace devsim {

// How a worker ended, as the phone's job dialog tells it: 1 done, 2 cancelled, 3 failed.
enum class WorkerEnd { Done = 1, Cancelled = 2, Failed = 3 };
const char* WorkerEndName(WorkerEnd end); // "done", "cancelled", "failed"

struct WorkerRun {
    WorkerEnd end = WorkerEnd::Failed;
    double seconds = 0;
    DWORD bytesDone = 0;
    DWORD expectedBytes = 0;
};

enum class ProgressStyle {
    Bar,   // redrawn in place: standard output is a terminal
    Lines, // one plain line at each quarter
    None,  // nothing (machine-readable output)
};
ProgressStyle ChooseProgressStyle(bool machineReadable);

// Runs routine(job) on a thread made with CreateThread and polls it about every 100 ms. With
// `cancellable`, an interrupt (SIGINT, SIGTERM or SIGHUP), or one kept from before the step, sets
// job->cancelRequested; otherwise it is refused with a note and the routine runs to its end. A request
// that the routine ended without seeing is kept for the next step.
// A routine that throws ends as failed with JF_WORKER_FAULT. cancelRequested is cleared first, as the job
// dialog does.
WorkerRun RunWorker(BackupJob* job, JobRoutine routine, const std::string& label, bool cancellable,
                    ProgressStyle style);

// From here on an interrupt (SIGINT, SIGTERM or SIGHUP) is a request to stop the job, not the end of the
// program. Called at the start of a job, so that a request that comes before its first step, or between
// two steps, is kept for the next step: RunWorker passes it on when that step is cancellable.
void CatchInterrupts();
// Takes a request to stop that no step has taken yet: true when there was one.
bool TakeInterrupt();

} // namespace devsim
