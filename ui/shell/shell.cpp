// Vantrell2's entry: the start gate, the invisible main window that opens the main screen, the job
// record's life and the help viewer.
#include "ui/shell/shell.h"

#include "device/device.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "resources/resource.h"
#include "ui/catalogue/list_dialog.h"
#include "ui/mainscreen/commands.h"
#include "ui/mainscreen/mainscreen.h"
#include "ui/shell/idletimer_binding.h"

#include <cstring>

#define TITLE_CHARS 120
// The folder the program must run from: the card's, compared exactly (case included).
#define CARD_PREFIX u"\\miniSDｶｰﾄﾞ\\"
#define CARD_PREFIX_CHARS 12
#define COMPANION_PROGRAM u"\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\dovrik2.exe"
#define COMPANION_LIBRARY IDLE_LIBRARY
#define HELP_VIEWER u"peghelp.exe"
// The number the window class asks for its icon by. The resources keep the icon under a name, so the
// class has none of its own.
#define CLASS_ICON_ID 103
// With the lowest bit set, the window comes to the front together with the dialogs and boxes it owns.
#define WITH_OWNED_WINDOWS 1u

ShellState shellState;

namespace {

WCHAR windowTitle[TITLE_CHARS];
WCHAR className[TITLE_CHARS];
SHACTIVATEINFO activationInfo;

BOOL Refuse(UINT messageId) {
    WCHAR text[512];
    text[0] = 0;
    LoadStringW(shellState.instance, messageId, text, 512);
    MessageBoxW(nullptr, text, windowTitle, MB_OK | MB_ICONERROR);
    return FALSE;
}

BOOL RunsFromCard() {
    WCHAR path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0) return TRUE;
    return length >= CARD_PREFIX_CHARS && wcsncmp(path, CARD_PREFIX, CARD_PREFIX_CHARS) == 0 ? TRUE : FALSE;
}

BOOL CompanionsPresent() {
    return GetFileAttributesW(COMPANION_PROGRAM) != INVALID_FILE_ATTRIBUTES &&
                   GetFileAttributesW(COMPANION_LIBRARY) != INVALID_FILE_ATTRIBUTES
               ? TRUE
               : FALSE;
}

} // namespace

BOOL StartGate(HINSTANCE instance, int showCommand) {
    shellState.instance = instance;
    SHInitExtraControls();
    windowTitle[0] = 0;
    className[0] = 0;
    LoadStringW(instance, IDS_CAPTION, windowTitle, TITLE_CHARS);
    LoadStringW(instance, IDS_CLASS_NAME, className, TITLE_CHARS);

    if (!RunsFromCard()) return Refuse(IDS_MSG_NOT_ON_CARD);
    if (!ModelMayRun(GetModelNumber())) return Refuse(IDS_MSG_MODEL_UNSUPPORTED);
    if (!CompanionsPresent()) return Refuse(IDS_MSG_FILES_MISSING);

    HWND running = FindWindowW(className, windowTitle);
    if (running != nullptr) {
        SetForegroundWindow((HWND)((UINT_PTR)running | WITH_OWNED_WINDOWS));
        return FALSE;
    }

    WNDCLASSW windowClass;
    std::memset(&windowClass, 0, sizeof windowClass);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = MainWindowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(CLASS_ICON_ID));
    windowClass.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    windowClass.lpszClassName = className;
    if (!RegisterClassW(&windowClass)) return FALSE;

    HWND window = CreateWindowExW(0, className, windowTitle, WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        UnregisterClassW(className, instance);
        return FALSE;
    }
    shellState.mainWindow = window;
    ShowWindow(window, showCommand);
    UpdateWindow(window);
    return TRUE;
}

BOOL InitJob(AppContext* app, HINSTANCE instance, LPWSTR commandLine) {
    BackupJob* job = app->job;
    if (job == nullptr) return FALSE;
    std::memset(job, 0, sizeof *job);
    job->instance = instance;
    job->commandLine = commandLine;
    job->caption = job->captionText;
    LoadStringW(instance, IDS_CAPTION, job->captionText, TITLE_CHARS);
    BindIdleTimer(app);
    return TRUE;
}

void ReleaseApp(AppContext* app) {
    BackupJob* job = app->job;
    // A size calculation that is still running uses the job, its work area and the idle-timer routine
    // until it ends: stop it at its next write and wait for it before any of them goes.
    if (job != nullptr && job->workerThread != nullptr) {
        StoreShared(job->cancelRequested, 1);
        WaitForSingleObject(job->workerThread, INFINITE);
    }
    UnbindIdleTimer(app);
    if (job != nullptr) {
        EndSizeCalculation(app);
        FreeWorkArea(job);
        LocalFree(job);
        app->job = nullptr;
    }
    if (shellState.app == app) shellState.app = nullptr;
}

LRESULT MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        shellState.sizeReady = 0;
        PostMessageW(window, WM_OPEN_MAIN_SCREEN, 0, 0);
        std::memset(&activationInfo, 0, sizeof activationInfo);
        activationInfo.cbSize = sizeof activationInfo;
        return 0;
    case WM_OPEN_MAIN_SCREEN:
        DialogBoxParamW(shellState.instance, MAKEINTRESOURCEW(IDD_MAIN_PORTRAIT), window, MainScreenProc, 0);
        SendMessageW(window, WM_CLOSE, 0, 0);
        return 0;
    case WM_ACTIVATE:
        SHHandleWMActivate(window, wParam, lParam, &activationInfo, 0);
        return 0;
    case WM_WININICHANGE:
        SHHandleWMSettingChange(window, wParam, lParam, &activationInfo);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(window, &paint);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDM_CLOSE) {
            SendMessageW(window, WM_CLOSE, 0, 0);
            return 0;
        }
        break;
    case WM_DESTROY:
        DeleteListFont();
        if (shellState.mainMenuBar != nullptr) {
            DestroyWindow(shellState.mainMenuBar);
            shellState.mainMenuBar = nullptr;
        }
        shellState.mainWindow = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void ShowHelp(LPCWSTR anchor) {
    WCHAR commandLine[MAX_PATH];
    lstrcpynW(commandLine, anchor, MAX_PATH);
    PROCESS_INFORMATION started;
    std::memset(&started, 0, sizeof started);
    if (!CreateProcessW(HELP_VIEWER, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                        &started))
        return;
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
}
