// Reading a container: the header and index checks and the read primitives of every section restore
// step. Worker thread only. The reader does not buffer: every read inside a section asks the platform
// for the position and reads exactly what was asked. Routines return non-zero for success and OR their
// reason into job->flags on failure.
#pragma once

#include "engine/format.h"

// Moves the file pointer to a 32-bit offset / reads it; FALSE when the platform refuses.
BOOL SetFilePosition(HANDLE file, DWORD offset);
BOOL GetFilePosition(HANDLE file, DWORD* position);

// One platform read of n bytes, then all n bytes unscrambled in place, whatever count was read.
BOOL ScrambledRead(HANDLE file, BYTE* buffer, DWORD n, DWORD* read);
// Exactly n bytes from job->file into buffer; polls cancelRequested (JF_CANCELLED); JF_IO_ERROR for a
// failed or short read. Counts into bytesDone.
int ReadExact(BackupJob* job, DWORD n, BYTE* buffer);

// Reads and checks file tag and header into job->header (JF_UNKNOWN_DATA, JF_CORRUPT), then the device
// identity and firmware (JF_OTHER_DEVICE; a failure only without JF_ANY_DEVICE).
int VerifyHeader(BackupJob* job);
// Reads the trailer and the index into job->index (the trailer lands in entry[count].start) and checks
// them: JF_CORRUPT (also for entries out of order or outside the header-to-index span), JF_NO_MEMORY for
// an index longer than 32016 bytes. Returns &job->index or null.
SectionIndex* LoadIndex(BackupJob* job);

// n bytes of the open section (sectionFile, bounded by sectionStart and sectionLength) into buffer,
// summed into sectionSum and counted in sectionBytes. JF_INCONSISTENT without a section or a buffer;
// JF_SECTION_READ for a read past the section (the position is left unchanged) or a failed read.
int GetBytes(BackupJob* job, DWORD n, void* buffer);
// u32 length and that many bytes, in a zero-filled block the caller frees with LocalFree (freed here when
// outBlock is null). A length that does not fit in what is left of the section fails with
// JF_SECTION_READ before anything is allocated. Either output may be null.
int GetBlob(BackupJob* job, DWORD* outLength, BYTE** outBlock);
// u32 total T, a head of headLen bytes, and the tail of T - headLen bytes (outTailLen is required). With
// outTail null, or an empty tail, the caller reads the tail itself through GetBytes. A tail longer than
// what is left of the section fails with JF_SECTION_READ before anything is allocated.
int GetPair(BackupJob* job, DWORD headLen, void* head, DWORD* outTailLen, BYTE** outTail);
