/*
 * Prepares a job's transfer counters and carves its buffers out of a single allocation, so one
 * LocalFree releases them all.
 */
#include "engine/job.h"

void ResetTransfer(BackupJob* job) {
    // Handles are dropped here without being closed; whoever opened them must close them first.
    job->file = nullptr;
    StoreShared(job->progressShift, 0);
    StoreShared(job->expectedBytes, 0);
    StoreShared(job->bytesDone, 0);
    job->bufferedBytes = 0;
    job->sectionFile = nullptr;
    job->sectionStart = 0;
    job->sectionLength = 0;
    job->sectionBytes = 0;
    job->sectionSum = 0;
}

int CreateWorkArea(BackupJob* job) {
    job->bufferedBytes = 0;
    // Overwrites workArea unseen, so an earlier block must be freed before this call.
    job->workArea = LocalAlloc(LPTR, COPY_BUFFER_SIZE + WRITE_BUFFER_SIZE + WARNING_TEXT_BYTES);
    if (!job->workArea) {
        // Without the block nothing may use the buffers, so their sizes say so too.
        job->copyBufferSize = 0;
        job->writeBufferSize = 0;
        job->writeBuffer = nullptr;
        job->warningText = nullptr;
        return 0;
    }
    job->copyBufferSize = COPY_BUFFER_SIZE;
    job->writeBufferSize = WRITE_BUFFER_SIZE;
    job->writeBuffer = (BYTE*)job->workArea + COPY_BUFFER_SIZE;
    // Text begins at byte 65536 + 16384 = 81920, an even offset as WCHAR needs.
    job->warningText = (WCHAR*)((BYTE*)job->workArea + COPY_BUFFER_SIZE + WRITE_BUFFER_SIZE);
    return 1;
}

void FreeWorkArea(BackupJob* job) {
    if (job->workArea) LocalFree(job->workArea);
    // Nulling this makes a repeated call free nothing.
    job->workArea = nullptr;
    job->writeBuffer = nullptr;
    job->warningText = nullptr;
    job->copyBufferSize = 0;
    job->writeBufferSize = 0;
    job->bufferedBytes = 0;
}
