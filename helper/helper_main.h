// Dovrik2's run after the reboot that follows a restore: the notice on screen, the settings put back, with
// "-O" the parked PIM files deleted and the mail store cleaned while the phone is kept awake, then the
// program, its Startup shortcut and the idle-timer library's copy deleted and the closing box shown.
#pragma once

#include "platform/windowing.h"

// The run for the command line "-O" or "-N" (exactly). 0 after a run and for any other command line,
// which touches nothing; -1 when another instance holds the program's mutex.
int HelperMain(HINSTANCE instance, LPCWSTR commandLine);
// Procedure of the restoring notice (dialog 102): its text, topmost; any request to close ends it.
INT_PTR RestoringDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
