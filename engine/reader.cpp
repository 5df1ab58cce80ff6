#include "engine/reader.h"

#include "platform/files.h"

#include <cstring>

BOOL ScrambledRead(HANDLE file, BYTE* buffer, DWORD n, DWORD* read) {
    *read = 0;
    BOOL ok = ReadFile(file, buffer, n, read, nullptr);
    ScrambleInPlace(buffer, n);
    return ok;
}

// ReadExact, unscrambling and summing in one pass when `sum` is given (the section reads).
static int ReadExactSummed(BackupJob* job, DWORD n, BYTE* buffer, DWORD* sum) {
    if (LoadShared(job->cancelRequested)) {
        job->flags |= JF_CANCELLED;
        return 0;
    }
    DWORD read = 0;
    BOOL ok;
    if (sum) {
        ok = ReadFile(job->file, buffer, n, &read, nullptr);
        *sum = UnscrambleAndSum(buffer, n);
    } else {
        ok = ScrambledRead(job->file, buffer, n, &read);
    }
    if (!ok || read < n) {
        job->flags |= JF_IO_ERROR;
        return 0;
    }
    StoreShared(job->bytesDone, LoadShared(job->bytesDone) + n);
    return 1;
}

int ReadExact(BackupJob* job, DWORD n, BYTE* buffer) {
    return ReadExactSummed(job, n, buffer, nullptr);
}

// Positions are full 32-bit offsets: the high word is passed so that offsets of 2 GiB and more are not
// taken for negative distances, and a low word of 0xFFFFFFFF is told from a failure by the last error.
BOOL SetFilePosition(HANDLE file, DWORD offset) {
    LONG high = 0;
    SetLastError(NO_ERROR);
    DWORD low = SetFilePointer(file, (LONG)offset, &high, FILE_BEGIN);
    return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

BOOL GetFilePosition(HANDLE file, DWORD* position) {
    LONG high = 0;
    SetLastError(NO_ERROR);
    *position = SetFilePointer(file, 0, &high, FILE_CURRENT);
    if (*position == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return FALSE;
    return high == 0;
}

static bool FilePosition(BackupJob* job, DWORD* position) {
    return GetFilePosition(job->file, position);
}

// Exact comparison of two oemInfo fields, neither of which need be terminated within its 32 units.
static bool SameOemInfo(const WCHAR* a, const WCHAR* b) {
    for (int i = 0; i < 32; i++) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

int VerifyHeader(BackupJob* job) {
    job->header.headerLength = 0;
    job->header.headerSum = 0;
    if (!SetFilePosition(job->file, 0)) {
        job->flags |= JF_IO_ERROR;
        return 0;
    }
    BYTE tag[TAG_SIZE];
    if (!ReadExact(job, TAG_SIZE, tag)) return 0;
    if (memcmp(tag, FileTag, TAG_SIZE) != 0) {
        job->flags |= JF_UNKNOWN_DATA;
        return 0;
    }
    BYTE image[HEADER_SIZE];
    if (!ReadExact(job, HEADER_SIZE, image)) return 0;
    DecodeHeader(image, &job->header);
    if (job->header.headerLength != HEADER_SIZE || job->header.headerSum != HeaderImageSum(image)) {
        job->flags |= JF_CORRUPT;
        return 0;
    }

    const BackupHeader& h = job->header;
    const DeviceIdentity& d = job->device;
    if (!SameOemInfo(h.oemInfo, d.oemInfo) || h.romWord1 != d.romWord1 || h.romWord2 != d.romWord2) {
        job->flags |= JF_OTHER_DEVICE;
        if (!(job->flags & JF_ANY_DEVICE)) return 0;
    }
    int difference = (int)h.firmwareNumber - (int)d.firmwareNumber;
    if (difference < 0) difference = -difference;
    if (difference > MAX_FIRMWARE_DIFFERENCE) {
        job->flags |= JF_OTHER_DEVICE;
        if (!(job->flags & JF_ANY_DEVICE)) return 0;
    }
    return 1;
}

SectionIndex* LoadIndex(BackupJob* job) {
    // A 32-bit distance back from the end; a file too short for a trailer cannot be positioned there.
    const DWORD trailerOffset = SetFilePointer(job->file, -(LONG)TRAILER_SIZE, nullptr, FILE_END);
    if (trailerOffset == INVALID_SET_FILE_POINTER) {
        job->flags |= JF_IO_ERROR;
        return nullptr;
    }
    BYTE trailer[TRAILER_SIZE];
    if (!ReadExact(job, TRAILER_SIZE, trailer)) return nullptr;
    const DWORD indexOffset = GetLe32(trailer);
    if (indexOffset >= trailerOffset) {
        job->flags |= JF_CORRUPT;
        return nullptr;
    }
    const DWORD length = trailerOffset - indexOffset;
    if (length > MAX_INDEX_LENGTH) {
        // Longer than any index could be: refused before a byte of it is read.
        job->flags |= JF_NO_MEMORY;
        return nullptr;
    }
    if (!SetFilePosition(job->file, indexOffset)) {
        job->flags |= JF_IO_ERROR;
        return nullptr;
    }
    BYTE* image = (BYTE*)LocalAlloc(LPTR, length + TRAILER_SIZE);
    if (!image) {
        job->flags |= JF_NO_MEMORY;
        return nullptr;
    }
    if (!ReadExact(job, length + TRAILER_SIZE, image)) {
        LocalFree(image);
        return nullptr;
    }
    // The trailer is read twice, to find the index and behind it; the count of a whole pass is the
    // file's size, the job's total, so it counts once.
    StoreShared(job->bytesDone, LoadShared(job->bytesDone) - TRAILER_SIZE);

    SectionIndex& index = job->index;
    memset(&index, 0, sizeof index);
    bool sound = length >= INDEX_HEAD_SIZE;
    if (sound) {
        index.indexLength = GetLe16(image + 0);
        index.indexSum = GetLe16(image + 2);
        memcpy(index.mark, image + 4, 4);
        index.count = GetLe16(image + 8);
        index.fileSections = GetLe16(image + 10);
        index.databaseSections = GetLe16(image + 12);
        index.registrySections = GetLe16(image + 14);
        // The entries the bytes hold, then the trailer behind them: with a sound index that is
        // entry[count].start, the end of the last section.
        const DWORD entries = (length - INDEX_HEAD_SIZE) / INDEX_ENTRY_SIZE;
        for (DWORD i = 0; i < entries; i++) {
            index.entry[i].start = GetLe32(image + INDEX_HEAD_SIZE + INDEX_ENTRY_SIZE * i);
            index.entry[i].sum = GetLe32(image + INDEX_HEAD_SIZE + INDEX_ENTRY_SIZE * i + 4);
        }
        index.entry[entries].start = GetLe32(image + length);

        const DWORD sections = (DWORD)index.fileSections + index.databaseSections + index.registrySections;
        sound = index.indexLength == length &&
                index.indexLength == INDEX_HEAD_SIZE + INDEX_ENTRY_SIZE * index.count &&
                index.indexSum == (WORD)SumBytes(image + 4, length - 4) &&
                memcmp(index.mark, "Data", 4) == 0 && sections == index.count;
        // Sections lie in order between the header and the index. Every section bound a restore uses comes
        // from here, so a damaged entry must not make a section reach outside the file: a length claimed
        // inside such a section would be believed and allocated.
        DWORD previous = FIRST_SECTION_OFFSET;
        for (DWORD i = 0; sound && i <= index.count; i++) {
            if (index.entry[i].start < previous) sound = false;
            previous = index.entry[i].start;
        }
    }
    LocalFree(image);
    if (!sound) {
        job->flags |= JF_CORRUPT;
        return nullptr;
    }
    return &index;
}

// Whether n more bytes from `position` stay inside the open section.
static bool FitsInSection(const BackupJob* job, DWORD position, DWORD n) {
    const ULONGLONG end = (ULONGLONG)job->sectionStart + job->sectionLength;
    return position >= job->sectionStart && (ULONGLONG)position + n <= end;
}

int GetBytes(BackupJob* job, DWORD n, void* buffer) {
    if (n == 0) return 1;
    if (!buffer || !job->sectionFile) {
        job->flags |= JF_INCONSISTENT;
        return 0;
    }
    DWORD position;
    if (!FilePosition(job, &position) || !FitsInSection(job, position, n)) {
        job->flags |= JF_SECTION_READ;
        return 0;
    }
    DWORD sum = 0;
    if (!ReadExactSummed(job, n, (BYTE*)buffer, &sum)) {
        job->flags |= JF_SECTION_READ;
        return 0;
    }
    job->sectionSum += sum;
    job->sectionBytes += n;
    return 1;
}

// A length read from the file is checked against the rest of the section before a block of that size is
// allocated, so that no claim in a damaged file can make us ask for more memory than the file holds.
static bool ClaimFits(BackupJob* job, DWORD n) {
    DWORD position;
    if (!FilePosition(job, &position) || !FitsInSection(job, position, n)) {
        job->flags |= JF_SECTION_READ;
        return false;
    }
    return true;
}

int GetBlob(BackupJob* job, DWORD* outLength, BYTE** outBlock) {
    if (outLength) *outLength = 0;
    if (outBlock) *outBlock = nullptr;
    BYTE field[4];
    if (!GetBytes(job, 4, field)) return 0;
    const DWORD n = GetLe32(field);
    if (outLength) *outLength = n;
    if (n == 0) return 1;
    if (!ClaimFits(job, n)) return 0;
    BYTE* block = (BYTE*)LocalAlloc(LPTR, n);
    if (!block) {
        job->flags |= JF_NO_MEMORY;
        return 0;
    }
    if (!GetBytes(job, n, block)) {
        LocalFree(block);
        return 0;
    }
    if (outBlock)
        *outBlock = block;
    else
        LocalFree(block);
    return 1;
}

int GetPair(BackupJob* job, DWORD headLen, void* head, DWORD* outTailLen, BYTE** outTail) {
    if (!outTailLen) return 0;
    *outTailLen = 0;
    if (outTail) *outTail = nullptr;
    BYTE field[4];
    if (!GetBytes(job, 4, field)) return 0;
    const DWORD total = GetLe32(field);
    if (total < headLen) return 0;
    if (!GetBytes(job, headLen, head)) return 0;
    const DWORD tailLen = total - headLen;
    *outTailLen = tailLen;
    if (tailLen == 0 || !outTail) return 1;
    if (!ClaimFits(job, tailLen)) return 0;
    BYTE* tail = (BYTE*)LocalAlloc(LPTR, tailLen);
    if (!tail) {
        job->flags |= JF_NO_MEMORY;
        return 0;
    }
    if (!GetBytes(job, tailLen, tail)) {
        LocalFree(tail);
        return 0;
    }
    *outTail = tail;
    return 1;
}
