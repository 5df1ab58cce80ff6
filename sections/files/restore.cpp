// Putting the object store's trees back: the wipe of the categories being restored, and one file section
// at a time into the directory its record names.
#include "sections/files/files_section.h"

#include "engine/observer.h"
#include "engine/reader.h"
#include "engine/side_files.h"
#include "engine/warnings.h"
#include "platform/kernel.h"

#include <cstring>

// A name from a backup must be one component of the directory its block names: anything that could
// reach another folder, or cut the name short, makes the record unusable.
static bool IsPlainName(const WCHAR* name, DWORD units) {
    if (units == 0) return false;
    if (name[0] == u'.' && (units == 1 || (units == 2 && name[1] == u'.'))) return false;
    for (DWORD i = 0; i < units; i++)
        if (name[i] == 0 || name[i] == u'\\' || name[i] == u'/') return false;
    return true;
}

// Whether the folder at path is a mounted volume, such as the card: its attributes say so, whatever its
// name.
static bool IsMountedVolume(LPCWSTR path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           (attributes & FILE_ATTRIBUTE_MOUNTED_VOLUME);
}

// Whether a block's directory path (units long, no trailing "\") names a folder of the object store that a
// backup could have entered: every component a plain name, none of the folders on the way a mounted
// volume. A backup never descends into one, so a restore never writes into one.
static bool IsStoreFolderPath(WCHAR* path, DWORD units) {
    DWORD start = path[0] == u'\\' ? 1 : 0;
    bool onTheStore = true; // a folder that is not there holds no mounted volume below it
    while (start <= units) {
        DWORD end = start;
        while (end < units && path[end] != u'\\')
            end++;
        if (!IsPlainName(path + start, end - start)) return false;
        if (onTheStore) {
            const WCHAR separator = path[end];
            path[end] = 0;
            const DWORD attributes = GetFileAttributesW(path);
            path[end] = separator;
            if (attributes == INVALID_FILE_ATTRIBUTES)
                onTheStore = false;
            else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_MOUNTED_VOLUME))
                return false;
        }
        start = end + 1;
    }
    return true;
}

int DeleteTree(BackupJob* job, LPCWSTR path, DWORD singleFile) {
    if (singleFile) return DeleteFileW(path) ? 1 : 0;

    const int length = lstrlenW(path);
    // The find data and a path buffer with room for "\", any name and the terminator behind the path.
    BYTE* block = (BYTE*)LocalAlloc(LPTR, sizeof(WIN32_FIND_DATAW) + (length + 541) * sizeof(WCHAR));
    if (!block) {
        job->flags |= JF_NO_MEMORY;
        return 0;
    }
    WIN32_FIND_DATAW* data = (WIN32_FIND_DATAW*)block;
    WCHAR* full = (WCHAR*)(block + sizeof(WIN32_FIND_DATAW));
    memcpy(full, path, length * sizeof(WCHAR));
    lstrcpyW(full + length, u"\\*.*");
    HANDLE find = FindFirstFileW(full, data);
    if (find == INVALID_HANDLE_VALUE) {
        LocalFree(block);
        return 1;
    }

    const bool keepGoing = (job->flags & JF_KEEP_GOING) != 0;
    int result = 1;
    do {
        // ROM files, mounted volumes such as the card, "." and ".." are never touched.
        if (IsSkippedEntry(data)) continue;
        int nameLength = 0;
        while (nameLength < MAX_PATH - 1 && data->cFileName[nameLength])
            nameLength++;
        full[length] = u'\\';
        memcpy(full + length + 1, data->cFileName, nameLength * sizeof(WCHAR));
        full[length + 1 + nameLength] = 0;
        const DWORD attributes = data->dwFileAttributes;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!DeleteTree(job, full, 0)) result = 0;
            if (!RemoveDirectoryW(full)) result = 0;
        } else {
            const DWORD writable = attributes & ~FILE_ATTRIBUTE_READONLY;
            SetFileAttributesW(full, writable ? writable : FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileW(full)) {
                SetFileAttributesW(full, attributes);
                result = 0;
            }
        }
        if (!result && !keepGoing) break;
    } while (FindNextFileW(find, data));
    FindClose(find);
    LocalFree(block);
    // A restore goes on with what is left: files in use stay and are compared with the backup.
    if (!result && keepGoing) return 1;
    return result;
}

int WipeCategoryFiles(BackupJob* job) {
    if (!(job->flags & JF_WIPE) || (job->flags & JF_SIZE_ONLY)) return 1;
    const DWORD mask = job->header.categoryMask;
    if (mask == 0) {
        DeleteTree(job, u"", 0);
        return 1;
    }
    for (int group = 0; group < CATEGORY_COUNT; group++) {
        CategoryPath* rows = CategoryPaths[group];
        if (group == MAIL_CATEGORY_GROUP) ReadMailFolders(&rows[0], &rows[1]);
        if (!(mask & (1u << group))) continue;
        for (int row = 0; row < CATEGORY_ROWS && rows[row].path[0]; row++)
            DeleteTree(job, rows[row].path, rows[row].singleFile);
    }
    return 1;
}

int EnsureDirectory(BackupJob* job, LPCWSTR path) {
    if (job->flags & JF_SIZE_ONLY) return 1;
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        CreateDirectoryW(path, nullptr);
        attributes = GetFileAttributesW(path);
        if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_MOUNTED_VOLUME);
}

int WriteWhenSpaceFrees(HANDLE target, const BYTE* buffer, DWORD n, DWORD written) {
    for (DWORD round = 0; written < n; round++) {
        if (round == SPACE_WAIT_ROUNDS) return 0;
        Sleep(1000);
        STORE_INFORMATION store = {};
        if (!GetStoreInformation(&store) || store.dwFreeSize < SPACE_WAIT_MIN_FREE) return 0;
        DWORD now = 0;
        if (!WriteFile(target, buffer + written, n - written, &now, nullptr) &&
            GetLastError() != ERROR_DISK_FULL)
            return 0;
        written += now < n - written ? now : n - written;
    }
    return 1;
}

// The file a record's contents go to: written as a new file, or compared with the one already there.
enum TargetMode { NoTarget, WriteMode, CompareMode };
struct FileTarget {
    HANDLE handle;
    TargetMode mode;
    bool failed; // the target cannot be written, or differs from the backup
};

// A new file at path; else the file still there (in use, so the wipe left it) when it has the record's
// size, since equal contents are as good as restored; else a failed target.
static FileTarget OpenTarget(LPCWSTR path, DWORD size) {
    FileTarget target = {INVALID_HANDLE_VALUE, NoTarget, false};
    target.handle = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target.handle != INVALID_HANDLE_VALUE) {
        target.mode = WriteMode;
        return target;
    }
    target.handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (target.handle == INVALID_HANDLE_VALUE) {
        target.failed = true;
        return target;
    }
    DWORD high = 0;
    SetLastError(NO_ERROR);
    const DWORD current = GetFileSize(target.handle, &high);
    if ((current == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || high != 0 || current != size) {
        CloseHandle(target.handle);
        target.handle = INVALID_HANDLE_VALUE;
        target.failed = true;
        return target;
    }
    target.mode = CompareMode;
    return target;
}

// One chunk into the written file, waiting for space when the store is full.
static bool WriteChunk(HANDLE target, const BYTE* buffer, DWORD n) {
    DWORD written = 0;
    if (!WriteFile(target, buffer, n, &written, nullptr))
        return GetLastError() == ERROR_DISK_FULL && WriteWhenSpaceFrees(target, buffer, n, written);
    return written == n;
}

// One chunk compared with the next bytes of the file, read into `scratch`.
static bool ChunkMatchesFile(HANDLE target, const BYTE* buffer, BYTE* scratch, DWORD n) {
    DWORD read = 0;
    return ReadFile(target, scratch, n, &read, nullptr) && read == n && memcmp(buffer, scratch, n) == 0;
}

// Reads the record's `size` bytes of contents in chunks, tells the observer, and writes each chunk into
// the target or compares it with the file. The whole contents are read even once the target has failed,
// so that the reader stays at the next record. False when the section cannot be read.
static bool PassContents(BackupJob* job, FileTarget* target, DWORD size) {
    BYTE* buffer = (BYTE*)job->workArea;
    // A comparison reads the file's bytes into the second half of the copy buffer.
    const DWORD chunk = target->mode == CompareMode ? job->copyBufferSize / 2 : job->copyBufferSize;
    for (DWORD done = 0; done < size;) {
        const DWORD n = size - done < chunk ? size - done : chunk;
        if (!GetBytes(job, n, buffer)) return false;
        if (restoreObserver && restoreObserver->fileData)
            restoreObserver->fileData(restoreObserver->context, buffer, n);
        if (target->mode == CompareMode && !target->failed)
            target->failed = !ChunkMatchesFile(target->handle, buffer, buffer + chunk, n);
        else if (target->mode == WriteMode && !target->failed)
            target->failed = !WriteChunk(target->handle, buffer, n);
        done += n;
    }
    return true;
}

// Lets the target go. A written file that got all its contents takes the record's last-write time and
// attributes; one that did not is deleted, never left partly written. False when the target failed, also
// when only the attributes could not be set (the contents are back: the file stays and is reported).
static bool CloseTarget(FileTarget* target, LPCWSTR path, const BYTE* head, bool readFailed) {
    bool failed = target->failed;
    if (target->mode == WriteMode) {
        if (!failed && !readFailed) {
            const FILETIME lastWrite = {GetLe32(head + 8), GetLe32(head + 12)};
            if (!SetFileTime(target->handle, nullptr, nullptr, &lastWrite)) failed = true;
        }
        if (!CloseHandle(target->handle)) failed = true;
        if (failed || readFailed)
            DeleteFileW(path);
        else if (!SetFileAttributesW(path, GetLe32(head + 0)))
            failed = true;
    } else if (target->mode == CompareMode) {
        if (!CloseHandle(target->handle)) failed = true;
    }
    return !failed;
}

// One record's contents into `path` (or compared with it, or only read with JF_SIZE_ONLY or a null
// path). A file that cannot be restored fails the section, or with JF_KEEP_GOING goes on the warning list
// while the restore goes on. `complete`, when given, tells whether the file now holds the record's
// contents.
static int RestoreContentsTo(BackupJob* job, const BYTE* head, LPCWSTR path, bool* complete = nullptr) {
    if (!job->workArea || job->copyBufferSize < 2) {
        job->flags |= JF_NO_MEMORY;
        return 0;
    }
    const DWORD size = GetLe32(head + 4);
    FileTarget target = {INVALID_HANDLE_VALUE, NoTarget, false};
    if (path && !(job->flags & JF_SIZE_ONLY)) target = OpenTarget(path, size);
    const bool readFailed = !PassContents(job, &target, size);
    const bool fileFailed = !CloseTarget(&target, path, head, readFailed);
    if (complete) *complete = target.mode != NoTarget && !fileFailed && !readFailed;
    if (!fileFailed) return !readFailed;
    if (!(job->flags & JF_KEEP_GOING)) return 0;
    PreAppendWarningMessage(job, path);
    return !readFailed;
}

// The synchronisation counter can be renamed under its open handle, so its restored copy is swapped in
// at once. Until the copy has taken its place the counter the phone had stays: a copy that could not be
// written is on the warning list already, and one that cannot be moved in goes on it.
static int RestoreSyncCounter(BackupJob* job, const BYTE* head) {
    bool complete = false;
    const int restored = RestoreContentsTo(job, head, SYNC_COUNTER_WORK_COPY, &complete);
    if (!complete) return restored;
    DeleteFileW(SYNC_COUNTER_OLD);
    const bool movedAside = MoveFileW(SYNC_COUNTER_LIVE, SYNC_COUNTER_OLD) != FALSE;
    if (MoveFileW(SYNC_COUNTER_WORK_COPY, SYNC_COUNTER_LIVE)) {
        DeleteFileW(SYNC_COUNTER_OLD);
        return restored;
    }
    if (movedAside) MoveFileW(SYNC_COUNTER_OLD, SYNC_COUNTER_LIVE);
    DeleteFileW(SYNC_COUNTER_WORK_COPY);
    if (!(job->flags & JF_KEEP_GOING)) return 0;
    PreAppendWarningMessage(job, SYNC_COUNTER_WORK_COPY);
    return restored;
}

int RestoreFileContents(BackupJob* job, const BYTE* head, LPCWSTR path) {
    if (!(job->flags & JF_SIZE_ONLY)) {
        // The live PIM volume is in use; the restore driver swaps the side file in after all sections.
        if (SamePath(path, PIM_VOLUME_LIVE)) return RestoreContentsTo(job, head, PIM_VOLUME_WORK_COPY);
        if (SamePath(path, SYNC_COUNTER_LIVE)) return RestoreSyncCounter(job, head);
    }
    return RestoreContentsTo(job, head, path);
}

// A folder the restore must not write into: it fails the section, or with JF_KEEP_GOING goes on the
// warning list while the restore goes on.
static int RefuseFolder(BackupJob* job, LPCWSTR path) {
    if (!(job->flags & JF_KEEP_GOING)) return 0;
    PreAppendWarningMessage(job, path);
    return 1;
}

// A folder entry of a block: created when missing, unless it is a mounted volume.
static int RestoreFolderEntry(BackupJob* job, LPCWSTR path) {
    if (!(job->flags & JF_SIZE_ONLY) && IsMountedVolume(path)) return RefuseFolder(job, path);
    return EnsureDirectory(job, path);
}

int DoRestoreFile(BackupJob* job) {
    DWORD length = 0;
    BYTE* record = nullptr;
    if (!GetBlob(job, &length, &record)) return 0;
    if (length == 0) return 0;

    // The entry count, then the block's directory path, which must be terminated inside the record and
    // short enough to be a path.
    const DWORD capacity = length >= 4 ? (length - 4) / 2 : 0;
    DWORD units = 0;
    while (units < capacity && GetLe16(record + 4 + 2 * units))
        units++;
    if (length < 4 || units >= capacity || units >= FILE_PATH_UNITS) {
        LocalFree(record);
        return 0;
    }
    const DWORD count = GetLe32(record);
    WCHAR* path = (WCHAR*)LocalAlloc(LPTR, (units + 261) * sizeof(WCHAR));
    if (!path) {
        LocalFree(record);
        job->flags |= JF_NO_MEMORY;
        return 0;
    }
    for (DWORD i = 0; i < units; i++)
        path[i] = GetLe16(record + 4 + 2 * i);
    LocalFree(record);
    if (restoreObserver && restoreObserver->directory)
        restoreObserver->directory(restoreObserver->context, path, count);

    int ok = 1;
    if (units > 0 && path[units - 1] == u'\\') path[--units] = 0;
    // The root block ("\") creates nothing. A block whose folder is refused is read through, its entries
    // checked as any others, and nothing of it is written.
    bool refused = false;
    if (units > 0 && !(job->flags & JF_SIZE_ONLY) && !IsStoreFolderPath(path, units)) {
        refused = true;
        ok = RefuseFolder(job, path);
    } else if (units > 0 && !EnsureDirectory(job, path)) {
        ok = 0;
    }
    path[units++] = u'\\';
    WCHAR* name = path + units;

    for (DWORD i = 0; ok && i < count; i++) {
        BYTE head[FILE_RECORD_HEAD];
        DWORD tail = 0;
        if (!GetPair(job, FILE_RECORD_HEAD, head, &tail, nullptr)) {
            ok = 0;
            break;
        }
        const DWORD attributes = GetLe32(head + 0);
        const DWORD size = GetLe32(head + 4);
        const DWORD nameBytes = GetLe16(head + 20);
        const DWORD nameUnits = nameBytes / 2;
        const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if ((ULONGLONG)nameBytes + size != tail || nameBytes >= 2 * FILE_PATH_UNITS || nameBytes % 2 != 0 ||
            units + nameUnits >= FILE_PATH_UNITS || (directory && size != 0)) {
            ok = 0;
            break;
        }
        if (!GetBytes(job, nameBytes, name)) {
            ok = 0;
            break;
        }
        for (DWORD k = 0; k < nameUnits; k++)
            name[k] = GetLe16((const BYTE*)(name + k));
        name[nameUnits] = 0;
        if (restoreObserver && restoreObserver->fileRecord) {
            const FILETIME lastWrite = {GetLe32(head + 8), GetLe32(head + 12)};
            restoreObserver->fileRecord(restoreObserver->context, name, nameUnits, attributes, size,
                                        &lastWrite);
        }
        if (!IsPlainName(name, nameUnits)) {
            ok = 0;
            break;
        }
        if (refused)
            ok = directory ? 1 : RestoreContentsTo(job, head, nullptr);
        else
            ok = directory ? RestoreFolderEntry(job, path) : RestoreFileContents(job, head, path);
    }
    if (ok) {
        BYTE marker[4];
        ok = GetBytes(job, 4, marker) && GetLe32(marker) == 0;
    }
    LocalFree(path);
    return ok;
}
