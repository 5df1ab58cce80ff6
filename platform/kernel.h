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
