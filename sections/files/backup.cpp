// Writing the object store's trees: one section per non-empty directory, depth first.
#include "sections/files/files_section.h"

#include "engine/side_files.h"
#include "engine/warnings.h"
#include "engine/writer.h"

#include <cstring>

// BackupTree's work buffer: a path below FILE_PATH_UNITS units and "\*.*" behind it.
#define TREE_WORK_UNITS 270
// ListDirectory's folder prefix (the pattern up to its last "\"), followed by room for the path of a
// skipped file as the warning list gets it.
#define PREFIX_UNITS 270

// The scan stops at MAX_PATH - 1 units, so the result is at most 259 even when no NUL turns up in
// the array.
static int NameLength(const WIN32_FIND_DATAW* data) {
    int n = 0;
    while (n < MAX_PATH - 1 && data->cFileName[n])
        n++;
    return n;
}

static bool IsDirectory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void FreeEntryList(FileEntry* list) {
    while (list) {
        FileEntry* next = list->next;
        LocalFree(list);
        list = next;
    }
}

// The ROM test applies to files alone: a directory with the ROM attribute is still listed, so
// writable files below it are reached.
bool IsSkippedEntry(const WIN32_FIND_DATAW* data) {
    const DWORD attributes = data->dwFileAttributes;
    if (!IsDirectory(attributes)) return (attributes & FILE_ATTRIBUTE_INROM) != 0;
    if (attributes & FILE_ATTRIBUTE_MOUNTED_VOLUME) return true;
    const WCHAR* name = data->cFileName;
    // Compares whole names, so "." and ".." match while ".x" and "..x" stay in the backup.
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

bool ProbeReadable(WCHAR* prefix, int prefixLength, const WIN32_FIND_DATAW* data) {
    const int nameLength = NameLength(data);
    // Room for the terminator is part of the test: behind the 14 units of "\My Documents\" a name
    // of 245 units fits (259 plus NUL), one of 246 counts as unreadable.
    if (prefixLength + nameLength >= FILE_PATH_UNITS) return false;
    memcpy(prefix + prefixLength, data->cFileName, nameLength * sizeof(WCHAR));
    prefix[prefixLength + nameLength] = 0;
    HANDLE file = CreateFileW(prefix, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // Cuts the buffer back to the bare folder before any return below, because ListDirectory uses
    // the same prefix for its warning text and for the next entry.
    prefix[prefixLength] = 0;
    if (file == INVALID_HANDLE_VALUE) return false;

    bool readable = false;
    DWORD high = 0;
    SetLastError(NO_ERROR);
    const DWORD low = GetFileSize(file, &high);
    // INVALID_FILE_SIZE is also a legal low word, so the error code, cleared beforehand, decides
    // whether the call failed. A non-zero high word means 4 GiB or more, which the record's u32
    // size cannot hold.
    if (!(low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) && high == 0) {
        if (low == 0) {
            readable = true;
        } else {
            // A file can open and still refuse reads, so one byte is fetched as proof. An empty
            // file has none to fetch and passes on the open alone.
            BYTE byte = 0;
            DWORD read = 0;
            readable = ReadFile(file, &byte, 1, &read, nullptr) && read == 1;
        }
    }
    CloseHandle(file);
    return readable;
}

int ListDirectory(BackupJob* job, LPCWSTR pattern, FileEntry** list) {
    *list = nullptr;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return 1; // a missing or empty directory

    // One allocation holds both buffers, the prefix first and the warning path behind it, so a
    // single LocalFree releases them. LPTR zeroes it, which terminates the prefix copied in below.
    WCHAR* prefix = (WCHAR*)LocalAlloc(LPTR, (PREFIX_UNITS + FILE_PATH_UNITS) * sizeof(WCHAR));
    if (!prefix) {
        FindClose(find);
        job->flags |= JF_NO_MEMORY;
        return 0;
    }
    WCHAR* warningPath = prefix + PREFIX_UNITS;
    const WCHAR* slash = wcsrchr(pattern, u'\\');
    int prefixLength = slash ? (int)(slash - pattern) + 1 : 0;
    if (prefixLength > PREFIX_UNITS - 1) prefixLength = PREFIX_UNITS - 1;
    memcpy(prefix, pattern, prefixLength * sizeof(WCHAR));

    int ok = 1;
    do {
        // In this do-while, continue goes to the FindNextFileW test, so a skipped entry still
        // advances the enumeration.
        if (IsSkippedEntry(&data)) continue;
        const int nameLength = NameLength(&data);
        DWORD size = data.nFileSizeLow;
        if (IsDirectory(data.dwFileAttributes)) {
            // WriteFileRecords adds the size to the record's total, and a directory has no
            // contents to follow.
            size = 0;
        } else if (!ProbeReadable(prefix, prefixLength, &data)) {
            // The warning names the whole path, cut to what a path can be.
            lstrcpynW(warningPath, prefix, FILE_PATH_UNITS);
            const int used = lstrlenW(warningPath);
            lstrcpynW(warningPath + used, data.cFileName, FILE_PATH_UNITS - used);
            // Non-zero drops the file from the list. Zero keeps it, and if its size is not 0 the
            // section then succeeds only if WriteFileContents can read it.
            if (PreAppendWarningMessage(job, warningPath)) continue;
        }

        const DWORD nameBytes = (DWORD)nameLength * sizeof(WCHAR);
        // A name of 5 units gives 22 + 10 = 32 bytes. The name has no terminator here; its length
        // is the u16 at offset 20.
        const DWORD headLength = FILE_RECORD_HEAD + nameBytes;
        FileEntry* entry = (FileEntry*)LocalAlloc(LPTR, (sizeof(FileEntry) + headLength + 7) & ~(size_t)7);
        if (!entry) {
            job->flags |= JF_NO_MEMORY;
            ok = 0;
            break;
        }
        entry->headLength = headLength;
        BYTE* head = EntryHead(entry);
        PutLe32(head + 0, data.dwFileAttributes);
        PutLe32(head + 4, size);
        PutLe32(head + 8, data.ftLastWriteTime.dwLowDateTime);
        PutLe32(head + 12, data.ftLastWriteTime.dwHighDateTime);
        PutLe32(head + 16, data.dwOID);
        PutLe16(head + 20, (WORD)nameBytes);
        for (int i = 0; i < nameLength; i++)
            PutLe16(head + FILE_RECORD_HEAD + 2 * i, data.cFileName[i]);
        // Linking at the front needs no tail pointer and is what reverses the order.
        entry->next = *list;
        *list = entry;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    LocalFree(prefix);
    // The caller gets a complete list or none, so a partly listed directory cannot pass for a
    // whole one.
    if (!ok) {
        FreeEntryList(*list);
        *list = nullptr;
    }
    return ok;
}

int WriteDirectoryRecord(BackupJob* job, FileEntry* list, LPCWSTR blockPath) {
    DWORD count = 0;
    for (FileEntry* entry = list; entry; entry = entry->next)
        count++;
    const DWORD units = (DWORD)lstrlenW(blockPath);
    // The root's "\" gives 4 + 2 * 2 = 8 bytes, "\My Documents\" gives 4 + 2 * 15 = 34. The loop
    // below leaves out the last unit, which is the NUL that LPTR zeroed.
    const DWORD length = 4 + 2 * (units + 1);
    BYTE* record = (BYTE*)LocalAlloc(LPTR, length);
    if (!record) {
        job->flags |= JF_NO_MEMORY;
        return 0;
    }
    PutLe32(record, count);
    for (DWORD i = 0; i < units; i++)
        PutLe16(record + 4 + 2 * i, blockPath[i]);
    const int ok = PutBlob(job, length, record);
    LocalFree(record);
    return ok;
}

int WriteFileRecords(BackupJob* job, FileEntry* list, LPCWSTR blockPath) {
    const int blockUnits = lstrlenW(blockPath);
    WCHAR* path = nullptr; // block path and name of a file whose contents follow
    int ok = 1;
    for (FileEntry* entry = list; ok && entry; entry = entry->next) {
        const BYTE* head = EntryHead(entry);
        const DWORD attributes = GetLe32(head + 0);
        const DWORD size = GetLe32(head + 4);
        const int nameBytes = GetLe16(head + 20);
        // The record's total is a u32 that counts the contents too.
        if (nameBytes >= 2 * FILE_PATH_UNITS - 2 * blockUnits || size > 0xFFFFFFFFu - entry->headLength) {
            // Reached when block path, name and NUL exceed 260 units, or when head plus contents
            // would wrap the u32. With 14 block units the name may take 490 bytes, which is 245
            // units.
            job->flags |= JF_INCONSISTENT;
            ok = 0;
            break;
        }
        // The pair announces the content size but gets no pointer for it; the bytes must come
        // next, from WriteFileContents, before another record starts.
        ok = PutPair(job, entry->headLength, head, size, nullptr);
        if (!ok || IsDirectory(attributes) || size == 0) continue;
        // Allocated at the first file with contents and reused for later ones, where just the part
        // behind the block path changes.
        if (!path) {
            path = (WCHAR*)LocalAlloc(LPTR, FILE_PATH_UNITS * sizeof(WCHAR));
            if (!path) {
                job->flags |= JF_NO_MEMORY;
                ok = 0;
                break;
            }
            memcpy(path, blockPath, blockUnits * sizeof(WCHAR));
        }
        const int nameUnits = nameBytes / 2;
        for (int i = 0; i < nameUnits; i++)
            path[blockUnits + i] = GetLe16(head + FILE_RECORD_HEAD + 2 * i);
        // The buffer still holds the previous name: without this NUL, "a.txt" after "report.txt"
        // would read "a.txtt.txt".
        path[blockUnits + nameUnits] = 0;
        ok = WriteFileContents(job, path, size);
    }
    if (path) LocalFree(path);
    return ok;
}

int WriteFileContents(BackupJob* job, LPCWSTR path, DWORD size) {
    const DWORD mask = job->header.categoryMask;
    if (mask == 0 || (mask & CATEGORY_PIM)) {
        // The system keeps these open for writing; a copy of them is consistent, a read of them is not
        // allowed.
        LPCWSTR copy = nullptr;
        if (SamePath(path, PIM_VOLUME_LIVE))
            copy = PIM_VOLUME_WORK_COPY;
        else if (SamePath(path, SYNC_COUNTER_LIVE))
            copy = SYNC_COUNTER_WORK_COPY;
        if (copy) {
            // TRUE makes the copy fail if the work copy already exists, and that fails the
            // section.
            if (!CopyFileW(path, copy, TRUE)) return 0;
            // The same size goes along, so the copy must match what the record announced. The copy
            // is deleted whether or not this succeeds.
            const int ok = WriteFileContents(job, copy, size);
            DeleteFileW(copy);
            return ok;
        }
    }

    BYTE* buffer = (BYTE*)job->workArea;
    const DWORD chunk = job->copyBufferSize;
    if (!buffer || chunk == 0) {
        job->flags |= JF_NO_MEMORY;
        return 0;
    }
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD high = 0;
    SetLastError(NO_ERROR);
    const DWORD current = GetFileSize(file, &high);
    // A file that changed since it was listed fails the section: its record already holds the old size.
    int ok = high == 0 && current == size && !(current == INVALID_FILE_SIZE && GetLastError() != NO_ERROR);
    // When only counting, PutBytes still receives every length, so the totals match a real run,
    // but the buffer is not filled from the file.
    const bool countOnly = (job->flags & JF_HEADERS_ONLY) != 0;
    for (DWORD done = 0; ok && done < size;) {
        // With a 4096-byte buffer, 10000 bytes go out as 4096, 4096 and 1808.
        const DWORD n = size - done < chunk ? size - done : chunk;
        if (!countOnly) {
            DWORD read = 0;
            // A short read is a failure too, since the record has promised exactly size bytes.
            if (!ReadFile(file, buffer, n, &read, nullptr) || read != n) {
                ok = 0;
                break;
            }
        }
        ok = PutBytes(job, n, buffer);
        done += n;
    }
    if (!CloseHandle(file)) ok = 0;
    return ok;
}

int BackupTree(BackupJob* job, LPCWSTR path, DWORD optional, DWORD singleFile) {
    if (optional && GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return 1;
    const int length = lstrlenW(path);
    if (length >= FILE_PATH_UNITS) {
        job->flags |= JF_INCONSISTENT;
        return 0;
    }
    WCHAR* work = (WCHAR*)LocalAlloc(LPTR, TREE_WORK_UNITS * sizeof(WCHAR));
    if (!work) {
        job->flags |= JF_NO_MEMORY;
        return 0;
    }
    memcpy(work, path, length * sizeof(WCHAR));
    // At most 259 units plus these 4 and a NUL make 264, within the buffer. The empty root path
    // becomes "\*.*"; a single file is its own pattern and matches just itself.
    if (!singleFile) lstrcpyW(work + length, u"\\*.*");

    FileEntry* list = nullptr;
    if (!ListDirectory(job, work, &list)) {
        LocalFree(work);
        return 0;
    }
    if (!list) { // an empty directory has no section; its parent's entry brings it back
        LocalFree(work);
        return 1;
    }

    // The block path is the pattern up to and including its last "\": the path and "\" for a directory,
    // the parent folder for a single file.
    WCHAR* slash = wcsrchr(work, u'\\');
    // For "\My Documents\*.*" the last "\" is at index 13, so 14 units remain; for the root one
    // remains.
    const int blockLength = slash ? (int)(slash - work) + 1 : 0;
    work[blockLength] = 0;

    int ok = BeginSection(job, FilesTag);
    if (ok) {
        // The order is the payload's layout, and && keeps the end marker from following an
        // incomplete set of records. EndSection runs on failure as well and is told the outcome.
        ok = WriteDirectoryRecord(job, list, work) && WriteFileRecords(job, list, work) &&
             PutBlob(job, 0, nullptr);
        ok = EndSection(job, ok);
    }

    // Subdirectories come after EndSection, so their sections follow this one instead of nesting
    // in it. The walk goes on after a failure, because it also frees the list.
    FileEntry* entry = list;
    while (entry) {
        const BYTE* head = EntryHead(entry);
        if (ok && !singleFile && IsDirectory(GetLe32(head))) {
            const int nameUnits = GetLe16(head + 20) / 2;
            if (blockLength + nameUnits >= FILE_PATH_UNITS) {
                job->flags |= JF_INCONSISTENT;
                ok = 0;
            } else {
                for (int i = 0; i < nameUnits; i++)
                    work[blockLength + i] = GetLe16(head + FILE_RECORD_HEAD + 2 * i);
                // The block path already ends in "\", so the name goes straight behind it. The
                // recursive call copies the path into its own buffer and leaves this one
                // unchanged.
                work[blockLength + nameUnits] = 0;
                ok = BackupTree(job, work, 0, 0);
                work[blockLength] = 0;
            }
        }
        FileEntry* next = entry->next;
        LocalFree(entry);
        entry = next;
    }
    LocalFree(work);
    return ok;
}

int BackupFileSections(BackupJob* job) {
    const DWORD mask = job->header.categoryMask;
    // The empty path stands for the root, so one recursive walk covers the store without the
    // table.
    if (mask == 0) return BackupTree(job, u"", 0, 0);
    int ok = 1;
    for (int group = 0; ok && group < CATEGORY_COUNT; group++) {
        // Bit n selects group n: a mask of 0x05 takes groups 0 and 2.
        if (!(mask & (1u << group))) continue;
        CategoryPath* rows = CategoryPaths[group];
        // Must come before the row loop, which reads the paths this call may replace.
        if (group == MAIL_CATEGORY_GROUP) ReadMailFolders(&rows[0], &rows[1]);
        for (int row = 0; ok && row < CATEGORY_ROWS && rows[row].path[0]; row++)
            ok = BackupTree(job, rows[row].path, rows[row].optional, rows[row].singleFile);
    }
    return ok;
}
