// Platform files: the object store and the storage card. Paths are "\"-separated, always from the root of
// the object store (a leading backslash is optional), case-insensitive and case-preserving. A path with
// ".", "..", an empty inner component, "/" or NUL fails with ERROR_INVALID_NAME. Every call may be made
// from any thread.
#pragma once

#include "platform/base.h"

// Errors of the file calls beyond the common ones.
#ifndef ERROR_NOT_READY
#define ERROR_NOT_READY 21L // the device behind the call is not ready
#endif
#ifndef ERROR_NEGATIVE_SEEK
#define ERROR_NEGATIVE_SEEK 131L
#endif
#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L // RemoveDirectoryW of a file
#endif

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_INROM 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
// On this platform the same bit marks a mounted volume such as the storage card's folder.
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_MOUNTED_VOLUME FILE_ATTRIBUTE_TEMPORARY
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwOID;
    WCHAR cFileName[MAX_PATH];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef struct _STORE_INFORMATION {
    DWORD dwStoreSize;
    DWORD dwFreeSize;
} STORE_INFORMATION, *LPSTORE_INFORMATION;

// Opens or creates a file. The share mode is checked against every other open handle of the file, the
// system's own included (its mounted volumes and hives are held open for reading and writing, sharing
// both): ERROR_SHARING_VIOLATION when either side does not share what the other asks for. A read-only
// file opened for writing fails with ERROR_ACCESS_DENIED. CREATE_ALWAYS and TRUNCATE_EXISTING empty the
// file. Returns INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation, DWORD flagsAndAttributes, HANDLE templateFile);
// Reads up to toRead bytes at the file pointer; *read is the count (0 at the end of the file).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPVOID overlapped);
// Writes all bytes or none: a write that does not fit the volume's free space writes nothing and fails
// with ERROR_DISK_FULL.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPVOID overlapped);
// Moves the file pointer; returns its new low 32 bits (high bits through *high when given), or
// INVALID_SET_FILE_POINTER with the last error set.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG high, DWORD method);
DWORD GetFileSize(HANDLE file, LPDWORD high);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetFileTime(HANDLE file, LPFILETIME created, LPFILETIME accessed, LPFILETIME written);
BOOL SetFileTime(HANDLE file, const FILETIME* created, const FILETIME* accessed, const FILETIME* written);

// Enumerates the entries of a folder matching a pattern with '*' and '?' ("*.*" matches every name), in
// name order. FindFirstFileW fails with ERROR_FILE_NOT_FOUND (no match) or ERROR_PATH_NOT_FOUND;
// FindNextFileW with ERROR_NO_MORE_FILES at the end.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

DWORD GetFileAttributesW(LPCWSTR path);
// Directory, in-ROM and mounted-volume bits cannot be changed and are ignored.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);

// Copies contents, attributes and last-write time; the source needs only to share reading.
BOOL CopyFileW(LPCWSTR source, LPCWSTR target, BOOL failIfExists);
// Renames a file or folder within one volume, even while the file is open (handles follow it). Fails with
// ERROR_ALREADY_EXISTS when the target exists.
BOOL MoveFileW(LPCWSTR source, LPCWSTR target);
// Fails with ERROR_SHARING_VIOLATION while the file is open, ERROR_ACCESS_DENIED for read-only or in-ROM.
BOOL DeleteFileW(LPCWSTR path);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
// Fails with ERROR_DIR_NOT_EMPTY for a folder with entries; mounted volumes cannot be removed.
BOOL RemoveDirectoryW(LPCWSTR path);

// Free and total bytes of the volume that holds the path, whether or not the path exists.
BOOL GetDiskFreeSpaceExW(LPCWSTR path, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree);
// Size and free bytes of the object store.
BOOL GetStoreInformation(LPSTORE_INFORMATION info);
