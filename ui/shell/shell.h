// Vantrell2's shell: the start-up, the invisible main window and the process-wide user-interface state
// the screens share. Everything here belongs to the user-interface thread.
#pragma once

#include "platform/base.h"
#include "platform/windowing.h"
#include "ui/mainscreen/appcontext.h"

// Private message of the main window: open the main screen (posted by WM_CREATE, so that it is handled
// once the message loop runs and the job record exists).
#define WM_OPEN_MAIN_SCREEN (WM_USER + 3)
// The main screen's results: its OK button, and its close message.
#define MAIN_SCREEN_OK 1
#define MAIN_SCREEN_CLOSED 16

#define HELP_MAIN_SCREEN u"Vantrell.htm#Main_Contents"
#define HELP_LIST u"Vantrell.htm#list"

// The process-wide state of the user interface.
struct ShellState {
    AppContext* app; // published before the message loop starts
    DWORD sizeReady; // 0 from the main window's creation until the start-up size calculation has ended
    HINSTANCE instance;
    HWND mainWindow;
    HWND mainMenuBar; // the main screen's soft-key bar, null when none was made
};
extern ShellState shellState;

// The start gate: run location, model, companion files, single instance; then the main window. TRUE
// when the main window was created. A refusal shows its message; a second instance brings the first to
// the front and shows nothing.
BOOL StartGate(HINSTANCE instance, int showCommand);
// Zeroes and fills the job record: instance, command line, caption, model number, idle-timer routine.
// FALSE only when app->job is null.
BOOL InitJob(AppContext* app, HINSTANCE instance, LPWSTR commandLine);
// Frees the idle-timer library, the work area and the job record. A size calculation still running is
// asked to stop and waited for first: it uses all three until it ends.
void ReleaseApp(AppContext* app);
LRESULT MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Starts the help viewer at `anchor`; failure is ignored.
void ShowHelp(LPCWSTR anchor);
