// Whole backups: the container around the three section kinds, written under ".TMP" and renamed when
// complete, and the size calculation, which runs the same backup counting bytes only.
#include "engine/drivers/drivers.h"
#include "engine/drivers/paths.h"

#include "engine/writer.h"
#include "platform/files.h"
#include "sections/databases/databases_section.h"
#include "sections/files/files_section.h"
#include "sections/registry/registry_section.h"

#include <cstring>

// Copies that the file section may leave behind when a backup stops in the middle of one of them.
static void DeleteWorkingCopies() {
    DeleteFileW(PIM_VOLUME_WORK_COPY);
    DeleteFileW(PIM_VOLUME_OLD);
    DeleteFileW(SYNC_COUNTER_WORK_COPY);
    DeleteFileW(SYNC_COUNTER_OLD);
}

// Bits that say a write to the container was lost: the file has a hole from then on.
#define WRITE_LOST_BITS (JF_WRITE_FAILED | JF_IO_ERROR | JF_CANCELLED)

// One section kind with its in-progress bit, cleared on success. A section kind may pass over a failure
// of its own items, but not a lost write: the bytes after it would be at the wrong offsets.
static int RunSections(BackupJob* job, DWORD inProgress, int (*sections)(BackupJob*)) {
    job->flags |= inProgress;
    const int ok = sections(job) && !(job->flags & WRITE_LOST_BITS);
    if (ok) job->flags &= ~inProgress;
    return ok;
}

int WriteBackupContainer(BackupJob* job) {
    int ok = WriteHeader(job);
    SectionIndex* index = &job->index;
    memset(index, 0, sizeof *index);
    index->count = 0;

    if (ok) ok = RunSections(job, JF_IN_FILES, BackupFileSections);
    const WORD afterFiles = index->count;
    if (ok) ok = RunSections(job, JF_IN_DATABASES, BackupDatabaseSections);
    const WORD afterDatabases = index->count;
    if (ok) ok = RunSections(job, JF_IN_REGISTRY, BackupRegistry);
    index->fileSections = afterFiles;
    index->databaseSections = (WORD)(afterDatabases - afterFiles);
    index->registrySections = (WORD)(index->count - afterDatabases);
    if (ok) ok = WriteIndex(job, index);

    // Bytes still buffered belong to the end of the file; after a failure the file is going anyway.
    if (job->bufferedBytes > 0 && ok) ok = FlushWrite(job, job->bufferedBytes, job->writeBuffer);
    job->bufferedBytes = 0;
    return ok;
}

int DoBackup(BackupJob* job) {
    const bool sizeOnly = (job->flags & JF_SIZE_ONLY) != 0;
    const bool named = JoinPath(job->filePath, job->basePath, BACKUP_WORK_EXTENSION, nullptr);
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!sizeOnly) {
        if (named) {
            DeleteFileW(job->filePath);
            file = CreateFileW(job->filePath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        }
        if (file == INVALID_HANDLE_VALUE) {
            job->flags |= JF_WRITE_FAILED;
            return 0;
        }
    }
    job->file = file;
    int ok = WriteBackupContainer(job);
    job->file = nullptr;

    if (sizeOnly) return ok;

    if (!CloseHandle(file)) {
        job->flags |= JF_WRITE_FAILED;
        ok = 0;
    }
    if (ok) {
        WCHAR finalPath[MAX_PATH];
        if (JoinPath(finalPath, job->basePath, u".BK1", nullptr) && MoveFileW(job->filePath, finalPath))
            return 1;
        job->flags |= JF_IO_ERROR;
    }
    DeleteFileW(job->filePath);
    DeleteWorkingCopies();
    return 0;
}

int SizePass(BackupJob* job) {
    job->flags = JF_MODE_SIZE_PASS;
    ResetTransfer(job);
    if (!DoBackup(job)) return 0;
    job->selectedSize = LoadShared(job->bytesDone);
    return 1;
}

int SizeWorker(BackupJob* job) {
    for (int k = 0; k < CATEGORY_COUNT; k++) {
        job->header.categoryMask = 1u << k;
        if (!SizePass(job)) return 0;
        job->categorySize[k] = job->selectedSize;
    }
    job->header.categoryMask = 0;
    if (!SizePass(job)) return 0;
    job->fullSize = job->selectedSize;
    return 1;
}

int BackupWorker(BackupJob* job) {
    if (job->flags & JF_NO_CARD) return 0;
    job->flags = JF_MODE_BACKUP;
    ResetTransfer(job);

    // The folder of the backup: basePath up to its last backslash.
    lstrcpynW(job->filePath, job->basePath, MAX_PATH);
    WCHAR* slash = wcsrchr(job->filePath, u'\\');
    if (!slash || slash == job->filePath) return 0;
    *slash = 0;
    DWORD attributes = GetFileAttributesW(job->filePath);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        CreateDirectoryW(job->filePath, nullptr);
        attributes = GetFileAttributesW(job->filePath);
        if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;

    // The size calculation's figure stops at the largest backup: this selection cannot be one, and the
    // writer would refuse it only after writing up to 4 GiB.
    if (job->selectedSize == MAX_BACKUP_BYTES) {
        job->flags |= JF_NO_SPACE;
        return 0;
    }
    StoreShared(job->expectedBytes, job->selectedSize);
    return DoBackup(job);
}

// Deletes the files named basePath + extension; false when one of them could not be deleted.
static bool DeleteMatching(BackupJob* job, LPCWSTR extension, WCHAR* path) {
    if (!JoinPath(path, job->basePath, extension, nullptr)) return true; // no such name can exist
    WCHAR* slash = wcsrchr(path, u'\\');
    const int folderLength = slash ? (int)(slash - path) + 1 : 0;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(path, &data);
    if (find == INVALID_HANDLE_VALUE) return true;
    bool all = true;
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        path[folderLength] = 0;
        if (!JoinPath(path + folderLength, data.cFileName, nullptr, nullptr, MAX_PATH - folderLength) ||
            !DeleteFileW(path))
            all = false;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return all;
}

int DeleteBackupFiles(BackupJob* job) {
    if (job->flags & JF_NO_CARD) return 0;
    WCHAR path[MAX_PATH];
    const bool backups = DeleteMatching(job, u".BK1", path);
    const bool leftovers = DeleteMatching(job, BACKUP_WORK_EXTENSION, path);
    return backups && leftovers;
}
