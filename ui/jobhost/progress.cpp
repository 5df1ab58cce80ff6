// A job run's state before and after its worker, and the progress tick's figures.
#include "ui/jobhost/progress.h"

#include "platform/base.h"

// The bar's range fits below this, whatever the expected size.
#define PROGRESS_RANGE_LIMIT 256u

// RunJobDialog calls this before its dialog exists, so a cancel left from an earlier run cannot
// stop the new worker.
void BeginJobRun(BackupJob* job, JobRoutine routine, DWORD noCancel) {
    job->workerRoutine = routine;
    job->noCancel = noCancel;
    StoreShared(job->cancelRequested, 0);
}

// The text ids go too, so a caller running two jobs in a row sets them again before the second, as
// the backup does for its verification.
void EndJobRun(BackupJob* job) {
    job->workerRoutine = nullptr;
    job->progressTitleId = 0;
    job->progressTextId = 0;
    job->noCancel = 0;
    StoreShared(job->cancelRequested, 0);
}

void TakeProgressFigures(BackupJob* job, DWORD now, ProgressFigures* figures) {
    const DWORD done = LoadShared(job->bytesDone);
    const DWORD expected = LoadShared(job->expectedBytes);
    figures->doneKb = done >> 10;
    figures->expectedKb = expected >> 10;
    // Unsigned subtraction survives the tick counter's wrap: start 0xFFFFFE00 and now 0x200 differ
    // by 1024 ms, so 1 second.
    figures->seconds = (now - job->startTick) / 1000u;
    figures->hasExpected = expected != 0 ? TRUE : FALSE;
    figures->setRange = FALSE;
    figures->rangeHigh = 0;
    figures->position = 0;
    if (expected == 0) return;
    DWORD shift = LoadShared(job->progressShift);
    if (shift == 0) {
        // For 1,000,000 expected bytes, shift 11 gives 488 and shift 12 gives 244, so 12 is kept
        // and later ticks leave the range alone. Below 256 bytes the shift stays 0 and the range
        // is set again each tick.
        while ((expected >> shift) >= PROGRESS_RANGE_LIMIT)
            shift++;
        StoreShared(job->progressShift, shift);
        figures->setRange = TRUE;
    }
    figures->rangeHigh = expected >> shift;
    figures->position = done >> shift;
}

void FormatProgressCounters(const ProgressFigures* figures, LPWSTR text, int capacity) {
    if (figures->hasExpected)
        _snwprintf(text, size_t(capacity), u"%ld KB\r\n%ld KB\r\n%ld sec\r\n", figures->doneKb,
                   figures->expectedKb, figures->seconds);
    else
        _snwprintf(text, size_t(capacity), u"%ld KB\r\n%ld sec\r\n", figures->doneKb, figures->seconds);
    // _snwprintf writes no terminator when the text fills the buffer; capacity must be at least 1.
    text[capacity - 1] = 0;
}
