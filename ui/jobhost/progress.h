// The dialog-free side of a job run behind the progress dialog: what a run sets before its worker and
// clears after it, and the figures of one progress tick. The progress dialog and devsim's headless jobs
// both go through these.
#pragma once

#include "engine/job.h"

// Before the worker: the routine and noCancel stored, and no cancel request pending.
void BeginJobRun(BackupJob* job, JobRoutine routine, DWORD noCancel);
// After it: workerRoutine, the progress texts, noCancel and cancelRequested cleared.
void EndJobRun(BackupJob* job);

// One tick's figures, read from the shared counters.
struct ProgressFigures {
    DWORD doneKb;     // bytesDone / 1024
    DWORD expectedKb; // expectedBytes / 1024; the line is shown only when expectedBytes is not 0
    DWORD seconds;    // since startTick
    BOOL hasExpected; // expectedBytes is not 0: the bar is used
    BOOL setRange;    // the bar's range is (re)set to 0 .. rangeHigh this tick
    DWORD rangeHigh;  // expectedBytes >> progressShift, always below 256
    DWORD position;   // bytesDone >> progressShift
};
// Reads the counters at tick count `now`. With expectedBytes set and progressShift still 0, chooses the
// smallest shift that brings expectedBytes below 256 and stores it in progressShift.
void TakeProgressFigures(BackupJob* job, DWORD now, ProgressFigures* figures);
// The counter text: "<done> KB\r\n", "<expected> KB\r\n" when there is an expected size, "<s> sec\r\n".
void FormatProgressCounters(const ProgressFigures* figures, LPWSTR text, int capacity);
