// Stelvan2: the idle-timer library. Its one export keeps the device awake during long work; the library
// keeps no state of its own.
#include "platform/kernel.h"
#include "platform/shell.h"

// The shell's keep-awake reason for long work in progress.
#define KEEP_AWAKE_LONG_WORK 9u

PLATFORM_EXPORT int IdleTimerReset() {
    return ShellKeepAwake(KEEP_AWAKE_LONG_WORK);
}

PLATFORM_EXPORT BOOL DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
