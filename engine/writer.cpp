#include "engine/writer.h"

#include "platform/files.h"

#include <cstring>

// One write of n bytes scrambled into a block of their size; with `sum`, the bytes are summed on the way.
// Every byte of the block is written before it goes out, so it is not zero-filled first.
static BOOL WriteScrambled(HANDLE file, const BYTE* bytes, DWORD n, DWORD* written, DWORD* sum) {
    *written = 0;
    if (sum) *sum = 0;
    if (n == 0) return WriteFile(file, bytes, 0, written, nullptr);
    BYTE* block = (BYTE*)LocalAlloc(LMEM_FIXED, n);
    if (!block) return FALSE;
    if (sum)
        *sum = ScrambleCopyAndSum(block, bytes, n);
    else
        ScrambleCopy(block, bytes, n);
    BOOL ok = WriteFile(file, block, n, written, nullptr);
    LocalFree(block);
    return ok;
}

BOOL ScrambledWrite(HANDLE file, const BYTE* bytes, DWORD n, DWORD* written) {
    return WriteScrambled(file, bytes, n, written, nullptr);
}

static int FlushWriteSummed(BackupJob* job, DWORD n, const BYTE* bytes, DWORD* sum) {
    DWORD written = 0;
    if (!WriteScrambled(job->file, bytes, n, &written, sum) || written < n) {
        job->flags |= JF_IO_ERROR;
        return 0;
    }
    return 1;
}

int FlushWrite(BackupJob* job, DWORD n, const BYTE* bytes) {
    return FlushWriteSummed(job, n, bytes, nullptr);
}

// EmitBytes; with `sum`, the sum of the bytes as well: taken while they are scrambled when they go
// straight to the file, so that those bytes are gone over once.
static int Emit(BackupJob* job, DWORD n, const BYTE* bytes, DWORD* sum) {
    if (LoadShared(job->cancelRequested)) {
        job->flags |= JF_CANCELLED;
        return 0;
    }
    const DWORD done = LoadShared(job->bytesDone);
    const bool writing = !(job->flags & JF_SIZE_ONLY);
    const bool direct = writing && n >= job->writeBufferSize && n <= MAX_BACKUP_BYTES - done;
    if (sum && !direct) *sum = SumBytes(bytes, n);
    if (n > MAX_BACKUP_BYTES - done) {
        // Beyond the limit the offsets would wrap. A count-only pass stops counting there, so that its
        // figure says "too large" instead of a small wrapped one; a backup stops before the byte.
        if (writing) {
            job->flags |= JF_NO_SPACE;
            return 0;
        }
        StoreShared(job->bytesDone, MAX_BACKUP_BYTES);
        return 1;
    }
    if (writing) {
        if (job->bufferedBytes > 0 && n > job->writeBufferSize - job->bufferedBytes) {
            if (!FlushWrite(job, job->bufferedBytes, job->writeBuffer)) return 0;
            job->bufferedBytes = 0;
        }
        if (direct) {
            if (!FlushWriteSummed(job, n, bytes, sum)) return 0;
        } else if (n > 0) {
            memcpy(job->writeBuffer + job->bufferedBytes, bytes, n);
            job->bufferedBytes += n;
        }
        // The total is the size calculation's figure, which leaves out the index entries and may be older
        // than a change to the tree: the progress never shows a count past its total.
        const DWORD expected = LoadShared(job->expectedBytes);
        if (expected != 0 && done + n > expected) StoreShared(job->expectedBytes, done + n);
    }
    StoreShared(job->bytesDone, done + n);
    return 1;
}

int EmitBytes(BackupJob* job, DWORD n, const BYTE* bytes) {
    return Emit(job, n, bytes, nullptr);
}

int PutBytes(BackupJob* job, DWORD n, const void* bytes) {
    if (n == 0) return 1;
    if (!bytes) {
        job->flags |= JF_INCONSISTENT;
        return 0;
    }
    // A count-only pass records no section sums and holds no file's bytes in its buffer: nothing to add.
    const bool countOnly =
        (job->flags & (JF_SIZE_ONLY | JF_HEADERS_ONLY)) == (JF_SIZE_ONLY | JF_HEADERS_ONLY);
    DWORD sum = 0;
    if (!Emit(job, n, (const BYTE*)bytes, countOnly ? nullptr : &sum)) {
        job->flags |= JF_WRITE_FAILED;
        return 0;
    }
    job->sectionSum += sum;
    job->sectionBytes += n;
    return 1;
}

int PutBlob(BackupJob* job, DWORD n, const void* bytes) {
    BYTE length[4];
    PutLe32(length, n);
    if (!PutBytes(job, 4, length)) return 0;
    if (n == 0) return 1;
    if (!bytes) return 0; // the length is out already; the section is spoilt and the caller fails it
    return PutBytes(job, n, bytes);
}

int PutPair(BackupJob* job, DWORD headLen, const void* head, DWORD tailLen, const void* tail) {
    // A record that cannot end within the limit is refused before its first byte: a file too large for
    // the backup then costs no writing, and its total never wraps in the length word.
    const unsigned long long record = 4ull + headLen + tailLen;
    if (!(job->flags & JF_SIZE_ONLY) && record > MAX_BACKUP_BYTES - LoadShared(job->bytesDone)) {
        job->flags |= JF_NO_SPACE | JF_WRITE_FAILED;
        return 0;
    }
    BYTE total[4];
    PutLe32(total, headLen + tailLen);
    if (!PutBytes(job, 4, total)) return 0;
    if (!PutBytes(job, headLen, head)) return 0;
    if (!tail) return 1;
    return PutBytes(job, tailLen, tail);
}

int BeginSection(BackupJob* job, const BYTE tag[TAG_SIZE]) {
    if (job->sectionFile) return 0;
    if (!(job->flags & JF_SIZE_ONLY)) {
        if (job->index.count >= MAX_SECTIONS) {
            job->flags |= JF_TOO_MANY_SECTIONS;
            return 0;
        }
        job->index.entry[job->index.count].start = LoadShared(job->bytesDone);
        job->index.entry[job->index.count].sum = 0;
        job->sectionFile = job->file;
    } else {
        // A size-only pass has no file; the marker only says that a section is open.
        job->sectionFile = INVALID_HANDLE_VALUE;
    }
    job->sectionSum = 0;
    job->sectionBytes = 0;
    if (!PutBytes(job, TAG_SIZE, tag)) {
        EndSection(job, 0);
        return 0;
    }
    return 1;
}

int EndSection(BackupJob* job, int result) {
    if (!job->sectionFile) return 0;
    job->sectionFile = nullptr;
    job->sectionBytes = 0;
    if (!(job->flags & JF_SIZE_ONLY)) {
        // Registered whatever the result: a section that ended early still has a correct entry and sum.
        job->index.entry[job->index.count].sum = job->sectionSum;
        job->index.count++;
    }
    return result;
}

int WriteHeader(BackupJob* job) {
    BackupHeader& h = job->header;
    const SYSTEMTIME createdAt = h.createdAt;
    const DWORD categoryMask = h.categoryMask;
    memset(&h, 0, sizeof h);
    h.createdAt = createdAt;
    h.categoryMask = categoryMask;

    const DeviceIdentity& d = job->device;
    h.headerLength = HEADER_SIZE;
    h.totalPhysMemory = d.totalPhysMemory;
    h.storeTotalBytes = d.storeTotalBytes;
    h.storeUsedBytes = d.storeUsedBytes;
    memcpy(h.romIdent, d.romIdent, sizeof h.romIdent);
    h.romWord1 = d.romWord1;
    h.romWord2 = d.romWord2;
    h.firmwareNumber = d.firmwareNumber;
    for (int i = 0; i < 31 && d.oemInfo[i]; i++)
        h.oemInfo[i] = d.oemInfo[i];

    BYTE image[HEADER_SIZE];
    EncodeHeader(h, image);
    h.headerSum = HeaderImageSum(image);
    PutLe16(image + 2, h.headerSum);
    return EmitBytes(job, TAG_SIZE, FileTag) && EmitBytes(job, HEADER_SIZE, image);
}

int WriteIndex(BackupJob* job, SectionIndex* index) {
    const DWORD indexOffset = LoadShared(job->bytesDone);
    if (index->count > MAX_SECTIONS || (DWORD)index->count != (DWORD)index->fileSections +
                                                                  index->databaseSections +
                                                                  index->registrySections) {
        job->flags |= JF_INCONSISTENT;
        return 0;
    }
    memcpy(index->mark, "Data", 4);
    const DWORD length = INDEX_HEAD_SIZE + INDEX_ENTRY_SIZE * index->count;
    index->indexLength = (WORD)length;

    BYTE* image = (BYTE*)LocalAlloc(LPTR, length);
    if (!image) {
        job->flags |= JF_NO_MEMORY;
        return 0;
    }
    EncodeIndex(*index, image);
    index->indexSum = (WORD)SumBytes(image + 4, length - 4);
    PutLe16(image + 2, index->indexSum);

    BYTE trailer[TRAILER_SIZE];
    PutLe32(trailer, indexOffset);
    if (!(job->flags & JF_SIZE_ONLY) && LoadShared(job->expectedBytes) != 0)
        StoreShared(job->expectedBytes, indexOffset + length + TRAILER_SIZE);
    int ok = EmitBytes(job, length, image) && EmitBytes(job, TRAILER_SIZE, trailer);
    LocalFree(image);
    return ok;
}
