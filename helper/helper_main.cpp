// Dovrik2's main thread. It runs no message loop: the notice is a modeless dialog drawn once and left on
// screen while the work runs, and the only wait is the poll of the clean-up worker.
#include "helper/helper_main.h"

#include "helper/mail_cleanup.h"
#include "helper/power.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "resources/resource.h"

namespace {

const LPCWSTR kMutexName = u"Check Outlook Mail(dovrik.exe)";
const LPCWSTR kParkedFiles[] = {u"\\Temp\\bk1", u"\\Temp\\bk2"};
const LPCWSTR kIdleTimerLibrary = u"\\Windows\\Stelvan.dll";
// What the restore installed for this one run: all of it goes, so the next boot starts nothing.
const LPCWSTR kInstalledFiles[] = {u"\\Windows\\Stelvan.dll", u"\\Windows\\スタートアップ\\dovrik2.lnk",
                                   u"\\Windows\\dovrik2.exe"};
const DWORD kPollMs = 1000;
const int kTextUnits = 256;

typedef int (*IdleTimerResetRoutine)();

HINSTANCE helperInstance = nullptr;

int CallSystemIdleTimerReset() {
    SystemIdleTimerReset();
    return 1;
}

bool SameText(LPCWSTR a, LPCWSTR b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

HWND CreateRestoringDialog(HINSTANCE instance) {
    HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(IDD_HELPER_RESTORING), RT_DIALOG);
    HGLOBAL loaded = found ? LoadResource(instance, found) : nullptr;
    if (!loaded) return nullptr;
    return CreateDialogIndirectParamW(instance, LockResource(loaded), GetActiveWindow(), RestoringDialogProc,
                                      0);
}

// Deletes the parked PIM files and cleans the mail store, resetting the idle timer about once a second
// until the clean-up worker has ended.
void CleanUpRestoredPim() {
    for (LPCWSTR path : kParkedFiles)
        DeleteFileW(path);
    HMODULE library = LoadLibraryW(kIdleTimerLibrary);
    IdleTimerResetRoutine reset = nullptr;
    if (library) reset = reinterpret_cast<IdleTimerResetRoutine>(GetProcAddressW(library, u"IdleTimerReset"));
    if (!reset) reset = CallSystemIdleTimerReset;
    HANDLE worker = CreateThread(nullptr, 0, MailCleanupWorker, nullptr, 0, nullptr);
    // Without a worker there is nothing to wait for, and a poll that cannot read the exit code would never
    // see the worker end.
    if (worker) {
        DWORD exitCode = STILL_ACTIVE;
        while (exitCode == STILL_ACTIVE) {
            reset();
            if (!GetExitCodeThread(worker, &exitCode)) exitCode = 0;
            Sleep(kPollMs);
        }
        CloseHandle(worker);
    }
    if (library) FreeLibrary(library);
}

} // namespace

INT_PTR RestoringDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        WCHAR text[kTextUnits] = {};
        LoadStringW(helperInstance, IDS_HELPER_RESTORING, text, kTextUnits);
        SetDlgItemTextW(dialog, IDC_HELPER_TEXT, text);
        SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) != IDOK && LOWORD(wParam) != IDCANCEL) return FALSE;
        EndDialog(dialog, 0);
        return TRUE;
    case WM_CLOSE:
    case WM_DESTROY:
        EndDialog(dialog, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

int HelperMain(HINSTANCE instance, LPCWSTR commandLine) {
    if (!commandLine) return 0;
    const bool restoredPim = SameText(commandLine, u"-O");
    if (!restoredPim && !SameText(commandLine, u"-N")) return 0;

    // A mutex that cannot be made at all leaves the run to go on: the shortcut it deletes is what keeps
    // the program from running twice.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (mutex) CloseHandle(mutex);
        return -1;
    }
    helperInstance = instance;
    HWND notice = CreateRestoringDialog(instance);
    RestoreBacklightTimeout();
    if (restoredPim) CleanUpRestoredPim();
    for (LPCWSTR path : kInstalledFiles)
        DeleteFileW(path);
    RestorePowerTimeouts();
    if (notice) DestroyWindow(notice);
    Sleep(kPollMs);

    WCHAR caption[kTextUnits] = {};
    WCHAR text[kTextUnits] = {};
    LoadStringW(instance, IDS_HELPER_CAPTION, caption, kTextUnits);
    LoadStringW(instance, IDS_HELPER_DONE, text, kTextUnits);
    MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONINFORMATION);
    // The process ends here, and the mutex with it; an in-process caller gets the same by this close.
    if (mutex) CloseHandle(mutex);
    return 0;
}
