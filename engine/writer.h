// Writing a container: a scrambled, buffered byte stream with running counts and sums, the framing of
// sections and their index entries, the header and the index. Worker thread only. Every routine but
// ScrambledWrite returns non-zero for success and ORs its reason into job->flags on failure. With
// JF_SIZE_ONLY set nothing is buffered or written but every byte is counted.
#pragma once

#include "engine/format.h"

// Lowest level: n bytes to the stream. Polls cancelRequested (JF_CANCELLED, nothing counted). Small
// emissions collect in writeBuffer; the pending bytes are written first whenever the new ones do not fit,
// and an emission of writeBufferSize bytes or more goes straight from the caller's memory to the file.
// Bytes that would carry the file past MAX_BACKUP_BYTES are refused with JF_NO_SPACE, nothing written or
// counted; with JF_SIZE_ONLY the count stops at MAX_BACKUP_BYTES instead. In a backup with a total
// (expectedBytes non-zero) the total is raised to the count when the count would pass it.
int EmitBytes(BackupJob* job, DWORD n, const BYTE* bytes);
// One scrambled write of exactly n bytes to job->file; JF_IO_ERROR when it fails or comes up short.
int FlushWrite(BackupJob* job, DWORD n, const BYTE* bytes);
// Writes n bytes XORed with the scramble byte through one temporary block; the caller's bytes are left
// as they are. FALSE (and *written 0) when the block cannot be allocated.
BOOL ScrambledWrite(HANDLE file, const BYTE* bytes, DWORD n, DWORD* written);

// Section bytes: emitted and added to sectionSum and sectionBytes. A failed emission adds
// JF_WRITE_FAILED. n = 0 succeeds without touching anything.
int PutBytes(BackupJob* job, DWORD n, const void* bytes);
// u32 length, then the bytes. Length 0 is the end marker and needs no bytes.
int PutBlob(BackupJob* job, DWORD n, const void* bytes);
// u32 headLen + tailLen, the head, then the tail. With tail null the caller writes the tailLen tail bytes
// itself through PutBytes, in as many pieces as it likes. A pair that would carry the file past
// MAX_BACKUP_BYTES is refused before its first byte, with JF_NO_SPACE and JF_WRITE_FAILED (not with
// JF_SIZE_ONLY, whose count stops at the limit).
int PutPair(BackupJob* job, DWORD headLen, const void* head, DWORD tailLen, const void* tail);

// Opens a section and writes its tag. Fails without a flag when one is open already, with
// JF_TOO_MANY_SECTIONS at the 4001st. With JF_SIZE_ONLY the index is left alone.
int BeginSection(BackupJob* job, const BYTE tag[TAG_SIZE]);
// Closes the open section and registers its entry whatever `result` is; returns `result`, or 0 when no
// section was open. A section writer returns what this returns for its own result.
int EndSection(BackupJob* job, int result);

// File tag and header (from header.createdAt, header.categoryMask and device). Not part of any section.
int WriteHeader(BackupJob* job);
// The index at the current offset and the trailer. The caller fills the three counts; JF_INCONSISTENT
// when they do not add up to count. The final flush of writeBuffer is the caller's. In a backup with a
// total it becomes the file's size, now known: the count ends at it.
int WriteIndex(BackupJob* job, SectionIndex* index);
