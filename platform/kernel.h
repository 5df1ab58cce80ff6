// Platform kernel: clock, threads, waits, debug output, I/O controls, ROM reads, memory figures, power
// status and the process list. The tick count, the local and system time, sleeps and wait timeouts all
// follow one clock, the phone's.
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

// Debug output: to the phone's debug log. Never shown to the user.
void NKDbgPrintfW(LPCWSTR format, ...);
void OutputDebugStringW(LPCWSTR text);

// ---- I/O controls, kernel mode, ROM, memory -------------------------------------------------------------

// Asks the hardware layer for a service. Codes used:
// - IOCTL_HAL_GET_DEVICE_INFO with one input DWORD SPI_GETOEMINFO: writes the OEM string (UTF-16, e.g.
//   "TALMO MV220KA", with its terminator) into the output. FALSE with ERROR_INSUFFICIENT_BUFFER and the
//   size needed in *bytesReturned when string and terminator do not fit; FALSE with
//   ERROR_INVALID_PARAMETER for any other input.
// - IOCTL_HAL_REBOOT, no input, no output: requests a restart. The result is the hardware's answer, which
//   is exactly 1 when the restart was accepted (any other value means it was not). The call returns and
//   the restart follows, so code after the call may run but must not count on running.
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

// ---- Power status ---------------------------------------------------------------------------------------
#define AC_LINE_OFFLINE 0x00
#define AC_LINE_ONLINE 0x01
#define AC_LINE_UNKNOWN 0xFF
#define BATTERY_PERCENTAGE_UNKNOWN 0xFF
#define BATTERY_LIFE_UNKNOWN 0xFFFFFFFFu

// The battery and the power supply: 56 bytes on the phone.
typedef struct _SYSTEM_POWER_STATUS_EX2 {
    BYTE ACLineStatus;       // 0 on battery, 1 on external power, 255 unknown
    BYTE BatteryFlag;        // 1 high, 2 low, 4 critical, 8 charging, 128 no battery
    BYTE BatteryLifePercent; // 0 to 100, 255 unknown
    BYTE Reserved1;
    DWORD BatteryLifeTime;     // seconds left, BATTERY_LIFE_UNKNOWN when not known
    DWORD BatteryFullLifeTime; // seconds on a full charge, BATTERY_LIFE_UNKNOWN when not known
    BYTE Reserved2;
    BYTE BackupBatteryFlag;
    BYTE BackupBatteryLifePercent;
    BYTE Reserved3;
    DWORD BackupBatteryLifeTime;
    DWORD BackupBatteryFullLifeTime;
    DWORD BatteryVoltage; // millivolts
    DWORD BatteryCurrent; // milliamperes
    DWORD BatteryAverageCurrent;
    DWORD BatteryAverageInterval;
    DWORD BatterymAHourConsumed;
    DWORD BatteryTemperature; // tenths of a degree Celsius
    DWORD BackupBatteryVoltage;
    BYTE BatteryChemistry;
} SYSTEM_POWER_STATUS_EX2, *PSYSTEM_POWER_STATUS_EX2;

// Fills up to `length` bytes of the record (update TRUE: a fresh reading rather than the last one kept)
// and returns the number of bytes filled; 0 on failure.
DWORD GetSystemPowerStatusEx2(PSYSTEM_POWER_STATUS_EX2 status, DWORD length, BOOL update);

// ---- The process list -----------------------------------------------------------------------------------
#define TH32CS_SNAPPROCESS 0x00000002u

// One running process: 564 bytes on the phone. Set dwSize to sizeof(PROCESSENTRY32) before each call.
typedef struct tagPROCESSENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    DWORD th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH]; // the executable's file name, "poutlook.exe"
    DWORD th32MemoryBase;
    DWORD th32AccessKey;
} PROCESSENTRY32, *LPPROCESSENTRY32;

// A snapshot of the processes running on the phone when it is taken (INVALID_HANDLE_VALUE on failure).
// Walk it with Process32First / Process32Next (FALSE with ERROR_NO_MORE_FILES after the last; FALSE with
// ERROR_INVALID_PARAMETER when dwSize is smaller than the record) and close it with
// CloseToolhelp32Snapshot or CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry);
BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry);
BOOL CloseToolhelp32Snapshot(HANDLE snapshot);

// ---- Named events and mutexes ---------------------------------------------------------------------------
// Events and mutexes are shared by every program running on the phone: a name names the same object for
// all of them while any holds a handle to it (events and mutexes have names of their own; names compare
// exactly). Creating an object whose name exists gives a handle to that object and sets the last error to
// ERROR_ALREADY_EXISTS; a new one sets it to 0. An object without a name is the caller's own. Wait with
// WaitForSingleObject (a mutex is then owned by the waiting thread, an auto-reset event is reset); close
// with CloseHandle. An object ends with the last handle, also when the programs holding it end.
#define EVENT_RESET 2u
#define EVENT_SET 3u
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name);
// EVENT_SET signals the event (an auto-reset one until a waiter takes it), EVENT_RESET clears it.
BOOL EventModify(HANDLE event, DWORD function);
// A mutex created with initialOwner TRUE is owned by the calling thread (unless it existed already).
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex.
#define ERROR_NOT_OWNER 288L
BOOL ReleaseMutex(HANDLE mutex);

// ---- Processes --------------------------------------------------------------------------------------
// A handle to a running process by its identifier (from the snapshot): null with ERROR_INVALID_PARAMETER
// when none runs with it. Access rights are not checked on the phone.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
// STILL_ACTIVE while the process runs, then the code it ended with.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Ends the process at once with `exitCode`, without waiting; it leaves the snapshot and lets go of the
// files it held.
BOOL TerminateProcess(HANDLE process, DWORD exitCode);
DWORD GetCurrentProcessId();
// The phone path of the running program (module null), "\Windows\dovrik2.exe"; the number of characters
// copied, 0 when it is not known or `size` is 0. Longer paths are cut to size - 1 characters.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// ---- Libraries and the idle timer ----------------------------------------------------------------------
// A library's export, to be cast to the routine's own type before it is called.
typedef int (*FARPROC)();
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_DLL_INIT_FAILED 1114L
// How a library marks its exports and its entry.
#define PLATFORM_EXPORT extern "C" __attribute__((visibility("default")))
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u
#define DLL_PROCESS_DETACH 0u
// The entry a library may export as DllMain: FALSE at DLL_PROCESS_ATTACH refuses the load.
typedef BOOL (*DLL_ENTRY)(HINSTANCE instance, DWORD reason, LPVOID reserved);

// Loads the library stored at the phone path (a second load of the same path gives the same module and
// counts once more). Null with ERROR_MOD_NOT_FOUND when there is no such file, ERROR_BAD_EXE_FORMAT when
// it is not a library for this phone, ERROR_DLL_INIT_FAILED when its entry refuses. While loaded its file
// cannot be deleted, moved or overwritten.
HMODULE LoadLibraryW(LPCWSTR path);
// The library's export of that name (exports of the libraries it uses do not count); null with
// ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddressW(HMODULE module, LPCWSTR name);
// Counts one load off; the last one unloads the library.
BOOL FreeLibrary(HMODULE module);

// Resets the phone's idle timer, so that it does not suspend for lack of use.
void SystemIdleTimerReset();

// ---- Starting programs of the system -------------------------------------------------------------------
typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;
// Starts the system program `application` (a bare name such as "peghelp.exe", the help viewer) with
// `commandLine` as its whole command line; the process and thread handles in `info` are the caller's to
// close. The simulation knows the help viewer only: it records the start in the window system's journal
// ("process started", detail: the name, a blank and the command line) and the viewer shows nothing.
// FALSE with ERROR_FILE_NOT_FOUND for any other program. Security, inheritance, flags, environment,
// folder and startup record are not used on the phone.
BOOL CreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processSecurity,
                    LPSECURITY_ATTRIBUTES threadSecurity, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentFolder, LPVOID startupInfo,
                    LPPROCESS_INFORMATION info);
