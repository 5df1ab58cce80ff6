// The job record shared by the engine, the section kinds and the user interface, and its status word.
// One BackupJob exists per process; every routine of the engine takes a pointer to it.
#pragma once

#include "platform/base.h"

#include <atomic>

// ---- JobFlags: the status word. Its decimal value is the error code the user sees, so every value is
// fixed. A worker assigns its mode value when it starts; every failure ORs in its reason bit.
typedef DWORD JobFlags;

#define JF_SIZE_ONLY 0x00000001u
#define JF_WIPE 0x00000002u
#define JF_KEEP_GOING 0x00000004u
#define JF_ANY_DEVICE 0x00000008u
#define JF_HEADERS_ONLY 0x00000010u
#define JF_SECTION_READ 0x00000100u
#define JF_WRITE_FAILED 0x00000200u
#define JF_INCONSISTENT 0x00000400u
#define JF_IO_ERROR 0x00000800u
#define JF_NO_MEMORY 0x00001000u
#define JF_CORRUPT 0x00002000u
#define JF_UNKNOWN_PROPERTY 0x00004000u
#define JF_TOO_MANY_SECTIONS 0x00008000u
#define JF_IN_FILES 0x00010000u
#define JF_IN_DATABASES 0x00020000u
#define JF_IN_REGISTRY 0x00040000u
#define JF_WORKER_FAULT 0x00080000u
#define JF_KEY_CREATE_FAILED 0x00100000u
#define JF_SYSTEM_VOLUME_EMPTY 0x00200000u
#define JF_WARNINGS 0x00800000u
#define JF_CANCELLED 0x01000000u
#define JF_OTHER_DEVICE 0x04000000u
#define JF_UNKNOWN_DATA 0x08000000u
#define JF_UNUSABLE 0x10000000u
#define JF_CANNOT_OPEN 0x20000000u
#define JF_NO_SPACE 0x40000000u
#define JF_NO_CARD 0x80000000u

// Bits with which the verification and the restore refuse to start.
#define JF_REFUSE_START_MASK 0xBC000000u

// Mode values assigned as a whole.
#define JF_MODE_BACKUP 0x0u
#define JF_MODE_SIZE_PASS (JF_SIZE_ONLY | JF_HEADERS_ONLY)
#define JF_MODE_VERIFY JF_SIZE_ONLY
#define JF_MODE_RESTORE (JF_WIPE | JF_KEEP_GOING)
#define JF_MODE_PROBE (JF_SIZE_ONLY | JF_ANY_DEVICE | JF_HEADERS_ONLY)

// categoryMask bits; 0 means all data.
#define CATEGORY_MY_DOCUMENTS 0x01u
#define CATEGORY_PIM 0x02u
#define CATEGORY_ORVANE_MAIL 0x04u
#define CATEGORY_JIMURA_MAIL 0x08u
#define CATEGORY_JAVA_APPS 0x10u
#define CATEGORY_ATOK_DICTIONARY 0x20u
#define CATEGORY_COUNT 6

// Fixed sizes of the work area and of the container's index.
#define COPY_BUFFER_SIZE 65536u
#define WRITE_BUFFER_SIZE 16384u
#define WARNING_TEXT_BYTES 4096u
#define WARNING_TEXT_UNITS (WARNING_TEXT_BYTES / sizeof(WCHAR))
#define MAX_SECTIONS 4000u

// Every offset of a backup file is a 32-bit word, so a backup holds at most this many bytes; the writer
// stops before a byte beyond it. The size figures (selectedSize, fullSize, categorySize) stop at it too:
// there it means "this much or more", a size that no backup can have.
#define MAX_BACKUP_BYTES 0xFFFFFFFFu

// a + b, stopping at MAX_BACKUP_BYTES.
inline DWORD AddSizes(DWORD a, DWORD b) {
    return a > MAX_BACKUP_BYTES - b ? MAX_BACKUP_BYTES : a + b;
}

// This device's identity and memory figures; copied into every backup header and compared with the
// header of a backup before it is restored.
struct DeviceIdentity {
    DWORD totalPhysMemory;
    DWORD storeTotalBytes; // 0xFFFFFFFF when the capacity does not fit in 32 bits
    DWORD storeUsedBytes;  // storeTotalBytes minus the free bytes, modulo 2^32
    DWORD availPhysMemory;
    WCHAR oemInfo[32]; // e.g. "TALMO MV110KA"
    BYTE romIdent[24];
    WORD romWord1;
    WORD romWord2;
    WORD firmwareNumber; // 0 when not available
};

// The header of a backup file as fields. The file holds it as 144 little-endian bytes, built and parsed
// field by field (EncodeHeader / DecodeHeader in engine/format.h), never by copying this record.
struct BackupHeader {
    WORD headerLength; // always 144
    WORD headerSum;    // sum of header bytes 4 to 143, low 16 bits
    DWORD totalPhysMemory;
    DWORD storeTotalBytes;
    DWORD storeUsedBytes;
    SYSTEMTIME createdAt; // local time the backup's name was made
    DWORD categoryMask;   // 0 = all data
    DWORD reserved36;
    BYTE romIdent[24];
    WORD romWord1;
    WORD romWord2;
    WORD firmwareNumber;
    BYTE reserved70[10];
    WCHAR oemInfo[32]; // NUL-terminated
};

struct SectionEntry {
    DWORD start; // file offset of the section's tag
    DWORD sum;   // sum of every byte of the section, tag included, modulo 2^32
};

// The section index as fields. The reader places the 4-byte trailer (the index's own file offset) right
// behind the last entry, in the start field of entry[count]: that is the end of the last section. Hence
// one entry more than the 4000 a backup may hold; only its start word is ever used.
struct SectionIndex {
    WORD indexLength; // 16 + 8 * count
    WORD indexSum;    // sum of index bytes 4 to indexLength - 1, low 16 bits
    BYTE mark[4];     // "Data"
    WORD count;
    WORD fileSections;
    WORD databaseSections;
    WORD registrySections;
    SectionEntry entry[MAX_SECTIONS + 1];
};

struct BackupJob;
typedef int (*JobRoutine)(BackupJob* job);
// The idle-timer routine: a library's IdleTimerReset export (its result means nothing to callers).
typedef int (*IdleTimerRoutine)();

struct BackupJob {
    HINSTANCE instance;
    LPWSTR commandLine;
    DeviceIdentity device;
    HWND ownerWindow;
    HWND messageOwner;
    LPCWSTR caption; // points at captionText
    WCHAR captionText[120];
    DWORD selectedSize;
    DWORD fullSize;
    DWORD categorySize[CATEGORY_COUNT]; // element k: category bit 1 << k alone
    DWORD cardFreeBytes;                // 0xFFFFFFFF when 4 GiB or more are free
    DWORD noCancel;
    DWORD progressTitleId;
    DWORD progressTextId;
    HWND notifyWindow;
    HWND progressTextWindow;
    HWND progressStatsWindow;
    HWND progressBarWindow;
    DWORD startTick;
    JobRoutine workerRoutine;
    HANDLE workerThread;
    DWORD cancelRequested; // shared: written by the UI thread, polled by the worker

    // Transfer block: `file` to `sectionSum`, zeroed by ResetTransfer at the start of every job.
    HANDLE file;
    DWORD progressShift; // shared: written by the UI thread
    DWORD expectedBytes; // shared: written by the worker, read by the UI thread
    DWORD bytesDone;     // shared: written by the worker, read by the UI thread
    DWORD bufferedBytes;
    HANDLE sectionFile; // non-null while a section is open
    DWORD sectionStart;
    DWORD sectionLength;
    DWORD sectionBytes;
    DWORD sectionSum;

    JobFlags flags;
    DWORD copyBufferSize;
    LPVOID workArea;
    DWORD writeBufferSize;
    BYTE* writeBuffer;
    WCHAR* warningText; // 2048 units in the work area; null without one
    WCHAR basePath[MAX_PATH];
    WCHAR filePath[MAX_PATH];
    BackupHeader header;
    SectionIndex index;
    DWORD radioSuspended;
    DWORD wlanPoweredOff;
    IdleTimerRoutine idleTimerReset;
    DWORD modelNumber;
};

// The words that the worker and the user-interface thread both touch while a job runs (bytesDone,
// expectedBytes, cancelRequested, progressShift) go through these: relaxed atomic accesses, which are the
// plain aligned loads and stores the design relies on, without locks.
inline DWORD LoadShared(const DWORD& word) {
    return std::atomic_ref<DWORD>(const_cast<DWORD&>(word)).load(std::memory_order_relaxed);
}
inline void StoreShared(DWORD& word, DWORD value) {
    std::atomic_ref<DWORD>(word).store(value, std::memory_order_relaxed);
}

// Zeroes the transfer block (file to sectionSum). flags, header, index and the paths stay.
void ResetTransfer(BackupJob* job);

// Makes the job's one work area: a zero-filled block of copy buffer (65536), write buffer (16384) and
// warning text (4096 bytes), and sets copyBufferSize, writeBufferSize, writeBuffer, warningText and
// bufferedBytes. Returns 0 when the block cannot be allocated; the job then has no work area.
int CreateWorkArea(BackupJob* job);
// Frees the work area and clears the fields that point into it.
void FreeWorkArea(BackupJob* job);
