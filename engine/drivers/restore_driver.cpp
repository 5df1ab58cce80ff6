// Whole passes over a backup file: the probe that describes a backup, the verification that reads all of
// it and writes nothing, and the restore, followed by what the post-restore program needs at the next
// boot.
#include "engine/drivers/drivers.h"
#include "engine/drivers/paths.h"

#include "engine/reader.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/windowing.h"
#include "sections/databases/databases_section.h"
#include "sections/files/files_section.h"
#include "sections/registry/registry_section.h"

#include <cstring>

// RestoreSection, also telling which in-progress bit the section's tag named (0 for an unknown tag).
static int RestoreSectionOfKind(BackupJob* job, DWORD* kind) {
    *kind = 0;
    job->sectionFile = job->file;
    job->sectionBytes = 0;
    job->sectionSum = 0;

    BYTE tag[TAG_SIZE];
    int ok = GetBytes(job, TAG_SIZE, tag);
    if (ok) {
        DWORD inProgress = 0;
        int (*step)(BackupJob*) = nullptr;
        LPCWSTR failureLine = nullptr;
        if (memcmp(tag, FilesTag, TAG_SIZE) == 0) {
            inProgress = JF_IN_FILES;
            step = DoRestoreFile;
            failureLine = u"DoRestoreFile ERR\n";
        } else if (memcmp(tag, DatabaseTag, TAG_SIZE) == 0) {
            inProgress = JF_IN_DATABASES;
            step = DoRestoreCedbDatabase;
        } else if (memcmp(tag, EdbDatabaseTag, TAG_SIZE) == 0) {
            inProgress = JF_IN_DATABASES;
            step = DoRestoreDatabase;
            failureLine = u"DoRestoreDatabase ERR\n";
        } else if (memcmp(tag, RegistryTag, TAG_SIZE) == 0) {
            inProgress = JF_IN_REGISTRY;
            step = DoRestoreRegistry;
            failureLine = u"DoRestoreRegistry ERR\n";
        }

        if (!step) {
            NKDbgPrintfW(u" 未知のデータ ERR\n");
            job->flags |= JF_UNKNOWN_DATA;
            ok = 0;
        } else {
            *kind = inProgress;
            job->flags |= inProgress;
            if (!(job->flags & JF_HEADERS_ONLY)) ok = step(job);
            if (ok) {
                job->flags &= ~inProgress;
            } else if (failureLine) {
                NKDbgPrintfW(failureLine);
            }
        }
    }

    job->sectionFile = nullptr;
    if (ok) job->sectionBytes = 0;
    return ok;
}

int RestoreSection(BackupJob* job) {
    DWORD kind = 0;
    return RestoreSectionOfKind(job, &kind);
}

int RestoreAllSections(BackupJob* job, SectionIndex* index) {
    // The kinds of the sections that failed: a later section of the same kind that succeeds clears its
    // in-progress bit, and the status word must still name the kind that failed.
    DWORD failedKinds = 0;
    for (DWORD i = 0; i < index->count; i++) {
        job->sectionStart = index->entry[i].start;
        job->sectionLength = index->entry[i + 1].start - index->entry[i].start;
        if (!SetFilePosition(job->file, job->sectionStart)) {
            job->flags |= JF_IO_ERROR;
            return 0;
        }
        DWORD kind = 0;
        const int ok = RestoreSectionOfKind(job, &kind);
        if (ok && ((job->flags & JF_HEADERS_ONLY) || job->sectionSum == index->entry[i].sum)) continue;
        // A section whose bytes do not add up failed as much as one whose step failed: the status word
        // names its kind.
        if (ok) job->flags |= kind;
        failedKinds |= kind;
        // The reasons stay in flags either way.
        if (job->flags & JF_KEEP_GOING) continue;
        return 0;
    }
    job->flags |= failedKinds;
    return 1;
}

void FlushRegistryRoots() {
    RegFlushKey(HKEY_CLASSES_ROOT);
    RegFlushKey(HKEY_CURRENT_USER);
    RegFlushKey(HKEY_LOCAL_MACHINE);
    RegFlushKey(HKEY_USERS);
}

int DoRestore(BackupJob* job) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (JoinPath(job->filePath, job->basePath, u".BK1", nullptr))
        file = CreateFileW(job->filePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        job->flags |= JF_CANNOT_OPEN;
        return 0;
    }
    job->file = file;

    int ok = 0;
    DWORD high = 0;
    SetLastError(NO_ERROR);
    const DWORD size = GetFileSize(file, &high);
    if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        job->flags |= JF_IO_ERROR;
    } else {
        StoreShared(job->expectedBytes, size);
        SectionIndex* index = nullptr;
        if (VerifyHeader(job)) index = LoadIndex(job);
        if (index) {
            // The wipe routines do nothing unless JF_WIPE is set and JF_SIZE_ONLY clear. A restore of all
            // data empties each registry root as its section comes.
            WipeCategoryFiles(job);
            if (job->header.categoryMask != 0) WipeCategoryKeys(job);
            ok = RestoreAllSections(job, index);
        }
    }

    CloseHandle(file);
    job->file = nullptr;

    if (!(job->flags & JF_SIZE_ONLY)) {
        // The shell rereads its settings, and the mirror loader initialises itself again at the next boot.
        HWND desktop = FindWindowW(u"DesktopExplorerWindow", nullptr);
        if (desktop) PostMessageW(desktop, WM_WININICHANGE, 0, 0);
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\MirLoader2", 0, KEY_SET_VALUE, &key) ==
            ERROR_SUCCESS) {
            RegDeleteValueW(key, u"Inited");
            RegCloseKey(key);
        }
    }
    FlushRegistryRoots();
    return ok;
}

int VerifyWorker(BackupJob* job) {
    if (job->flags & JF_REFUSE_START_MASK) return 0;
    memset(&job->header, 0, sizeof job->header);
    ResetTransfer(job);
    job->flags = JF_MODE_VERIFY;
    if (DoRestore(job)) return 1;
    job->flags |= JF_UNUSABLE;
    return 0;
}

void DisablePowerTimeouts() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, POWER_TIMEOUTS_KEY, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS)
        return;
    static const LPCWSTR names[2][2] = {{u"ACSuspendTimeout", u"ACSuspendTimeout_bak"},
                                        {u"BattSuspendTimeout", u"BattSuspendTimeout_bak"}};
    for (const auto& name : names) {
        BYTE value[4] = {0, 0, 0, 0};
        DWORD size = sizeof value;
        DWORD type = 0;
        if (RegQueryValueExW(key, name[0], nullptr, &type, value, &size) != ERROR_SUCCESS) continue;
        static const BYTE zero[4] = {0, 0, 0, 0};
        // A timeout switched off beside a saved one is an earlier restore's, whose post-restore program has
        // not run yet (the restore was cut short, or this one came first): the saved value is the user's.
        BYTE saved[4];
        DWORD savedSize = sizeof saved;
        const bool earlierRestore =
            memcmp(value, zero, sizeof zero) == 0 &&
            RegQueryValueExW(key, name[1], nullptr, nullptr, saved, &savedSize) == ERROR_SUCCESS;
        if (!earlierRestore) RegSetValueExW(key, name[1], 0, REG_DWORD, value, sizeof value);
        RegSetValueExW(key, name[0], 0, REG_DWORD, zero, sizeof zero);
    }
    RegCloseKey(key);
}

// Puts the PIM volume that the file restore wrote beside the live one in its place; the displaced volume
// and synchronisation counter wait hidden in "\Temp" until the post-restore program deletes them.
static void SwapInPimVolume() {
    // Without a restored copy the live volume is the only one there is: it stays where it is.
    if (GetFileAttributesW(PIM_VOLUME_WORK_COPY) != INVALID_FILE_ATTRIBUTES) {
        DeleteFileW(PIM_VOLUME_OLD);
        MoveFileW(PIM_VOLUME_LIVE, PIM_VOLUME_OLD);
        if (!MoveFileW(PIM_VOLUME_WORK_COPY, PIM_VOLUME_LIVE)) MoveFileW(PIM_VOLUME_OLD, PIM_VOLUME_LIVE);
    }
    if (GetFileAttributesW(PIM_VOLUME_OLD) != INVALID_FILE_ATTRIBUTES) {
        MoveFileW(PIM_VOLUME_OLD, PARKED_PIM_VOLUME);
        SetFileAttributesW(PARKED_PIM_VOLUME, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    }
    if (GetFileAttributesW(SYNC_COUNTER_OLD) != INVALID_FILE_ATTRIBUTES) {
        MoveFileW(SYNC_COUNTER_OLD, PARKED_SYNC_COUNTER);
        SetFileAttributesW(PARKED_SYNC_COUNTER, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    }
}

// The live file and its copies, newest complete first. A swap moves the live file away only once the
// restored copy ("2") is complete: the volume's swap above runs after every section was restored, the
// counter's once the file restore wrote its copy in full (a copy it cannot finish it deletes). So while
// the live file is missing, the restored copy is the newest; next comes the displaced live file ("3"),
// then the same file parked in "\Temp" for the post-restore program.
struct SideFiles {
    LPCWSTR live;
    LPCWSTR copies[3];
};
static const SideFiles kSideFiles[] = {
    {PIM_VOLUME_LIVE, {PIM_VOLUME_WORK_COPY, PIM_VOLUME_OLD, PARKED_PIM_VOLUME}},
    {SYNC_COUNTER_LIVE, {SYNC_COUNTER_WORK_COPY, SYNC_COUNTER_OLD, PARKED_SYNC_COUNTER}},
};

static bool FileExists(LPCWSTR path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

void DeleteLeftoverSideFiles() {
    for (const SideFiles& files : kSideFiles) {
        if (!FileExists(files.live)) {
            for (LPCWSTR copy : files.copies)
                if (MoveFileW(copy, files.live)) break;
            if (!FileExists(files.live)) continue;
        }
        for (LPCWSTR copy : files.copies)
            DeleteFileW(copy);
    }
}

// A full restore brings back files and records stamped up to the backup's creation; the clock must not be
// earlier than that.
static void ClockNotBefore(const SYSTEMTIME* createdAt) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    FILETIME nowTime, createdTime;
    if (!SystemTimeToFileTime(&now, &nowTime) || !SystemTimeToFileTime(createdAt, &createdTime)) return;
    if (CompareFileTime(&nowTime, &createdTime) < 0) SetLocalTime(createdAt);
}

// The Startup shortcut that runs the post-restore program once at the next boot. One left over from an
// earlier restore would start it with the wrong option, so it is replaced.
static void CreateHelperShortcut(LPCWSTR target) {
    WCHAR shortcut[] = HELPER_SHORTCUT;
    WCHAR command[MAX_PATH];
    lstrcpynW(command, target, MAX_PATH);
    DeleteFileW(shortcut);
    SHCreateShortcut(shortcut, command);
}

int RestoreWorker(BackupJob* job) {
    if (job->flags & JF_REFUSE_START_MASK) return 0;
    memset(&job->header, 0, sizeof job->header);
    ResetTransfer(job);

    BYTE calibration[TOUCH_CALIBRATION_BYTES];
    DWORD calibrationBytes = 0;
    const bool calibrated = SaveTouchCalibration(calibration, &calibrationBytes) != FALSE;
    const BYTE* saved = calibrated ? calibration : nullptr;

    job->flags = JF_MODE_RESTORE;
    if (!DoRestore(job)) {
        job->flags |= JF_UNUSABLE;
        RestoreTouchCalibration(saved, calibrationBytes);
        return 0;
    }
    RestoreTouchCalibration(saved, calibrationBytes);
    FixAdapterDisplayNames();

    const DWORD mask = job->header.categoryMask;
    const bool withPim = mask == 0 || (mask & CATEGORY_PIM);
    if (withPim) SwapInPimVolume();
    if (mask == 0) ClockNotBefore(&job->header.createdAt);
    DisablePowerTimeouts();

    CopyFileW(HELPER_ON_CARD, HELPER_INSTALLED, FALSE);
    if (withPim) {
        CreateHelperShortcut(HELPER_TARGET_OUTLOOK);
        CopyFileW(job->modelNumber == 1 ? IDLE_LIBRARY_MODEL1 : IDLE_LIBRARY_OTHERS, IDLE_LIBRARY_INSTALLED,
                  FALSE);
    } else {
        CreateHelperShortcut(HELPER_TARGET_NORMAL);
    }
    return 1;
}

int SelectBackup(BackupJob* job, LPCWSTR cardRoot, LPCWSTR name, int probe) {
    if (probe) {
        memset(&job->header, 0, sizeof job->header);
        ResetTransfer(job);
    }
    // A name too long for a path leaves basePath empty: no backup is found there and none is written.
    JoinPath(job->basePath, cardRoot, u"\\CEBACKUP\\", name ? name : u"BACKUP");
    if (!probe) return 1;

    job->flags |= JF_MODE_PROBE;
    if (DoRestore(job)) return 1;
    if (job->flags & JF_CANNOT_OPEN) return 0;
    job->flags |= JF_UNUSABLE;
    return 1;
}
