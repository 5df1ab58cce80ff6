// Vantrell2's entry: the start gate, the job record, the message loop, and the tear-down.
#include "platform/kernel.h"
#include "platform/windowing.h"
#include "ui/shell/shell.h"

#include <cstring>

// The number the entry asks for its accelerator table by. The resources keep the table under a name, so
// none is in effect (keys never reach this loop while the main screen's modal loop runs anyway).
#define ACCELERATOR_TABLE_ID 101

int WinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int showCommand) {
    if (!StartGate(instance, showCommand)) return 0;
    HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(ACCELERATOR_TABLE_ID));

    AppContext app;
    std::memset(&app, 0, sizeof app);
    app.job = (BackupJob*)LocalAlloc(LPTR, sizeof(BackupJob));
    shellState.app = &app;

    int exitCode = 0;
    if (InitJob(&app, instance, commandLine)) {
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (!TranslateAcceleratorW(message.hwnd, accelerators, &message)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        exitCode = (int)message.wParam;
    } else if (shellState.mainWindow != nullptr) {
        // Without a job record the main screen never opens: the window the gate made goes with the run.
        DestroyWindow(shellState.mainWindow);
    }
    ReleaseApp(&app);
    return exitCode;
}
