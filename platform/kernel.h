// Platform kernel: clock, threads, waits, debug output. The clock is the phone's: real under devsim,
// virtual in tests (a sleep then returns at once and the virtual time moves on).
#pragma once

#include "platform/base.h"

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 0x00000103u

// Milliseconds since boot, wrapping at 2^32.
DWORD GetTickCount();
void Sleep(DWORD milliseconds);

void GetLocalTime(LPSYSTEMTIME time);
// Sets the phone's local time; file times and the tick count are unaffected.
BOOL SetLocalTime(const SYSTEMTIME* time);
void GetSystemTime(LPSYSTEMTIME time);
BOOL SystemTimeToFileTime(const SYSTEMTIME* time, LPFILETIME fileTime);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME time);
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localTime, LPFILETIME fileTime);
// -1, 0 or 1.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);
// Starts a thread; the handle is signalled when it ends. Close it with CloseHandle.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, size_t stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
// STILL_ACTIVE while the thread runs, then its routine's result.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetCurrentThreadId();
// Waits for a thread (or any other waitable object) to be signalled.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);

// Debug output: to the image's log under devsim, to a capture in tests. Never shown to the user.
void NKDbgPrintfW(LPCWSTR format, ...);
void OutputDebugStringW(LPCWSTR text);

// ---- I/O controls, kernel mode, ROM, memory -------------------------------------------------------------

// Asks the hardware layer for a service. Codes used:
// - IOCTL_HAL_GET_DEVICE_INFO with one input DWORD SPI_GETOEMINFO: writes the OEM string (UTF-16, e.g.
//   "TALMO MV220KA", with its terminator) into the output. FALSE with ERROR_INSUFFICIENT_BUFFER and the
//   size needed in *bytesReturned when string and terminator do not fit; FALSE with
//   ERROR_INVALID_PARAMETER for any other input.
// - IOCTL_HAL_REBOOT, no input, no output: requests a restart. The result is the hardware's answer, which
//   is exactly 1 when the restart was accepted (any other value means it was not). The simulated phone
//   records the request and returns; the tool running the program then boots the image again.
// Any other code fails with ERROR_NOT_SUPPORTED. bytesReturned may be null.
#define IOCTL_HAL_GET_DEVICE_INFO 0x01010004u
#define IOCTL_HAL_REBOOT 0x0101003Cu
#define SPI_GETOEMINFO 258u
BOOL KernelIoControl(DWORD ioControlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize,
                     LPDWORD bytesReturned);

// Switches the calling thread into (TRUE) or out of (FALSE) kernel mode and returns the mode it was in.
// Kernel addresses can only be read in kernel mode; put the previous mode back right after the read.
BOOL SetKMode(BOOL kernelMode);

// Copies `count` bytes of the ROM (flash) at the kernel address `address` into `buffer`. Where the phone
// itself would simply copy from the address, phone code calls this instead and never dereferences a
// kernel address. The calling thread must be in kernel mode (SetKMode). FALSE with ERROR_INVALID_ADDRESS
// and nothing written when any byte of the range lies outside the ROM the device maps, or with
// ERROR_ACCESS_DENIED when the thread is not in kernel mode.
#ifndef ERROR_INVALID_ADDRESS
#define ERROR_INVALID_ADDRESS 487L
#endif
BOOL ReadKernelBytes(DWORD address, LPVOID buffer, DWORD count);

// Physical and virtual memory figures. Set dwLength to sizeof(MEMORYSTATUS) (32) before the call.
typedef struct _MEMORYSTATUS {
    DWORD dwLength;
    DWORD dwMemoryLoad; // percent of physical memory in use
    DWORD dwTotalPhys;
    DWORD dwAvailPhys;
    DWORD dwTotalPageFile;
    DWORD dwAvailPageFile;
    DWORD dwTotalVirtual;
    DWORD dwAvailVirtual;
} MEMORYSTATUS, *LPMEMORYSTATUS;
void GlobalMemoryStatus(LPMEMORYSTATUS status);
