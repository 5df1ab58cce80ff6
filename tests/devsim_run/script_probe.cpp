// The script probe, a phone program for the tests of devsim run --script: a main window of its own class
// (so that a second instance finds the first and brings it forward) and one dialog whose controls show
// what happened to it.
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/windowing.h"
#include "tests/devsim_run/resource.h"

namespace {

constexpr const WCHAR* kClass = u"SCRIPTPROBE";
constexpr const WCHAR* kTitle = u"Script Probe";
constexpr UINT_PTR kTimer = 7;
HINSTANCE instance = nullptr;
// Counts across the life of the process, so a script can tell a second activation from the first
// by the number shown.
int activations = 0;

// The worker writes a file and tells the dialog it is done.
constexpr UINT kWorked = WM_USER + 5;
// Runs on its own thread and leaves the dialog's controls alone. The message is posted even if the
// file couldn't be created, so the dialog gets to close the thread handle either way.
DWORD Work(LPVOID dialog) {
    HANDLE file = CreateFileW(u"\\probe.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, "probe", 5, &written, nullptr);
        CloseHandle(file);
    }
    // This must be a post, not a send. The dialog's handler waits for this thread to end, so a
    // send would leave each waiting for the other.
    PostMessageW(static_cast<HWND>(dialog), kWorked, 0, 0);
    return 0;
}
// Set when the work button starts the thread, then closed and cleared when kWorked arrives. Both
// happen in the dialog procedure, so no lock is needed.
HANDLE worker = nullptr;

void ShowState(HWND dialog, const WCHAR* text) {
    SetDlgItemTextW(dialog, IDC_STATE, text);
}

// Shows the name of the first card found, or "no card". It runs on each device change, so the text
// follows a card going in or out.
void ShowCard(HWND dialog) {
    WIN32_FIND_DATAW card{};
    HANDLE find = FindFirstFlashCard(&card);
    if (find == INVALID_HANDLE_VALUE) {
        SetDlgItemTextW(dialog, IDC_DEVICE, u"no card");
        return;
    }
    FindClose(find);
    SetDlgItemTextW(dialog, IDC_DEVICE, card.cFileName);
}

INT_PTR ProbeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        ShowState(dialog, u"ready");
        SetTimer(dialog, kTimer, 200, nullptr);
        return TRUE;
    case WM_TIMER:
        if (wParam == kTimer) {
            // A timer repeats until it is killed, so this makes it fire once, about 200 ms after
            // the dialog opens.
            KillTimer(dialog, kTimer);
            ShowState(dialog, u"ticked");
        }
        return TRUE;
    case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE) {
            // The longest text is 10 characters plus an int of at most 11, which fits with the
            // terminator.
            WCHAR text[32];
            wsprintfW(text, u"activated %d", ++activations);
            SetDlgItemTextW(dialog, IDC_ACTIVATIONS, text);
        }
        return FALSE;
    case kWorked:
        // The message can arrive before the thread has returned, so its end is awaited before the
        // handle is closed.
        WaitForSingleObject(worker, INFINITE);
        CloseHandle(worker);
        worker = nullptr;
        ShowState(dialog, u"worked");
        return TRUE;
    case WM_DEVICECHANGE:
        ShowCard(dialog);
        return TRUE;
    case WM_HELP: {
        PROCESS_INFORMATION viewer{};
        WCHAR anchor[] = u"probe.htm#top";
        if (CreateProcessW(u"peghelp.exe", anchor, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                           &viewer)) {
            // Closing the handles doesn't end the viewer; it only gives up this program's hold on
            // it.
            CloseHandle(viewer.hThread);
            CloseHandle(viewer.hProcess);
            ShowState(dialog, u"help shown");
        }
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
            // The 7 is returned by DialogBoxParamW and becomes the exit code of the program.
            EndDialog(dialog, 7);
            return TRUE;
        case IDC_ASK: {
            WCHAR question[64];
            LoadStringW(instance, IDS_QUESTION, question, 64);
            int answer = MessageBoxW(dialog, question, u"Probe", MB_YESNO | MB_ICONQUESTION);
            // Anything other than Yes, a failed message box included, shows as "no".
            ShowState(dialog, answer == IDYES ? u"yes" : u"no");
            return TRUE;
        }
        case IDC_REBOOT:
            KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
            // Seen only if the reboot request returns to the program.
            ShowState(dialog, u"still running");
            return TRUE;
        case IDC_WORK:
            ShowState(dialog, u"working");
            worker = CreateThread(nullptr, 0, Work, dialog, 0, nullptr);
            return TRUE;
        case IDC_HELP:
            // Takes the same path as a help message from the system, so both are handled in one
            // place.
            SendMessageW(dialog, WM_HELP, 0, 0);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

LRESULT MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

int WinMain(HINSTANCE self, HINSTANCE, LPWSTR, int) {
    instance = self;
    // One instance: a second one brings the first forward, its open dialog with it, and ends.
    if (HWND first = FindWindowW(kClass, kTitle)) {
        // On Windows CE the low bit set in the handle also brings forward the windows that the
        // found window owns. The dialog is owned by the main window, so it comes to the front.
        SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<UINT_PTR>(first) | 1));
        return 3;
    }
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = MainProc;
    windowClass.hInstance = self;
    windowClass.lpszClassName = kClass;
    if (!RegisterClassW(&windowClass)) return 2;
    HWND main = CreateWindowExW(0, kClass, kTitle, WS_VISIBLE, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr,
                                nullptr, self, nullptr);
    if (!main) return 2;
    // Runs the dialog's own message loop and returns only after EndDialog, so the main window
    // outlives the dialog it owns.
    INT_PTR result = DialogBoxParamW(self, MAKEINTRESOURCEW(IDD_PROBE), main, ProbeProc, 0);
    DestroyWindow(main);
    return static_cast<int>(result);
}
