// Platform base: types, last error, strings, memory. The phone's own names, declared from what the
// programs use. Every call may be made from any thread unless its comment says otherwise.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int INT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef char CHAR;
typedef char16_t WCHAR;
typedef WCHAR TCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE HLOCAL;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct HWND__;
typedef HWND__* HWND;

// Pointer-sized, as on any platform where messages carry pointers.
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define LOWORD(l) ((WORD)(((uintptr_t)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((uintptr_t)(l)) >> 16) & 0xffff))
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))

// Error codes, the platform's values.
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DUP_NAME 52L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_KEY_DELETED 1018L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_KEY_HAS_CHILDREN 1020L
#define ERROR_NOT_FOUND 1168L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L

// COM-style results of the shell's helpers: negative on failure; a Win32 error maps to 0x8007xxxx.
typedef LONG HRESULT;
#define S_OK ((HRESULT)0L)
#define S_FALSE ((HRESULT)1L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HRESULT_FROM_WIN32(e)                                                                                \
    ((HRESULT)(e) <= 0 ? ((HRESULT)(e)) : ((HRESULT)((((DWORD)(e)) & 0x0000FFFFu) | 0x80070000u)))

// Last error of the calling thread.
DWORD GetLastError();
void SetLastError(DWORD error);

// Closes any kernel handle: files, threads, events, mutexes. FALSE and ERROR_INVALID_HANDLE for a handle
// that is not open.
BOOL CloseHandle(HANDLE handle);

// Memory. LMEM_ZEROINIT fills the block with zeros. Returns null (last error ERROR_NOT_ENOUGH_MEMORY) when
// the block cannot be had, which can happen to any allocation, however small. LocalFree returns null on
// success.
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
HLOCAL LocalAlloc(UINT flags, size_t bytes);
HLOCAL LocalFree(HLOCAL block);
size_t LocalSize(HLOCAL block);

// UTF-16 strings. Comparisons marked "i" ignore case by the one rule the file system and the registry use
// too (Unicode simple case folding).
int lstrlenW(LPCWSTR s);
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
// Copies at most max - 1 units and always terminates (max >= 1).
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max);
LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
int _wcsicmp(LPCWSTR a, LPCWSTR b);
int _wcsnicmp(LPCWSTR a, LPCWSTR b, size_t n);
size_t wcslen(LPCWSTR s);
LPWSTR wcscpy(LPWSTR dst, LPCWSTR src);
LPWSTR wcsncpy(LPWSTR dst, LPCWSTR src, size_t n);
LPWSTR wcscat(LPWSTR dst, LPCWSTR src);
int wcscmp(LPCWSTR a, LPCWSTR b);
int wcsncmp(LPCWSTR a, LPCWSTR b, size_t n);
LPWSTR wcschr(LPCWSTR s, WCHAR c);
LPWSTR wcsrchr(LPCWSTR s, WCHAR c);
LPWSTR wcsstr(LPCWSTR s, LPCWSTR find);
// Case folding of one UTF-16 unit (units of surrogate pairs are returned unchanged).
WCHAR towlower(WCHAR c);

// printf-style formatting of wide strings, as on the phone: %s takes a wide string, %S a narrow one,
// %c a wide character; %d %i %u %x %X %ld %lu %lx take 32-bit arguments (long is 32 bits there); flags
// '-', '0', '+', ' ', width and precision ("%02d", "%.8X"), '*' widths. wsprintfW writes at most 1024 units
// (terminator included); the _sn forms at most count units and return -1 when the text did not fit.
int wsprintfW(LPWSTR out, LPCWSTR format, ...);
int wvsprintfW(LPWSTR out, LPCWSTR format, va_list args);
int _snwprintf(LPWSTR out, size_t count, LPCWSTR format, ...);
int _vsnwprintf(LPWSTR out, size_t count, LPCWSTR format, va_list args);

// Code pages: CP_ACP is the phone's ANSI page, Japanese (932, Shift_JIS); CP_UTF8 is UTF-8.
#define CP_ACP 0
#define CP_UTF8 65001
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, BOOL* usedDefault);

// ---- The system's texts for error codes ------------------------------------------------------------------
// FormatMessageW from the system table (FORMAT_MESSAGE_FROM_SYSTEM) with inserts ignored: the text for
// `messageId` in the user's language (languageId 0 or LANG_USER_DEFAULT). With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is taken as an LPWSTR* that receives a LocalAlloc'ed text the
// caller frees with LocalFree (size: the least number of units to allocate); otherwise the text goes into
// buffer (at most size units, terminator included). Returns the text's length without the terminator; 0
// on failure, with ERROR_INVALID_PARAMETER for other flags or a source, ERROR_INSUFFICIENT_BUFFER when the
// text does not fit, ERROR_NOT_ENOUGH_MEMORY when the buffer cannot be allocated.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(primary, sub) ((((WORD)(sub)) << 10) | (WORD)(primary))
#define LANG_USER_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, va_list* arguments);
