// The progress dialog: starts the worker, shows its counters once a second, turns Cancel and the Back key
// into a cancel request and ends with the outcome the worker posts.
#include "ui/jobhost/job_dialog.h"

#include "platform/kernel.h"
#include "resources/resource.h"
#include "ui/jobhost/jobhost.h"
#include "ui/jobhost/progress.h"

#define PROGRESS_TIMER 4
#define PROGRESS_TICK_MS 1000u
#define PROGRESS_CAPTION_CHARS 1000
#define PROGRESS_TEXT_CHARS 1024
#define COUNTER_CHARS 64
#define BACK_KEY_CHAR 8
// Where the dialog goes when the screen is wider than high: the template's centring suits portrait only.
#define LANDSCAPE_X 82
#define LANDSCAPE_Y 55
#define LANDSCAPE_WIDTH 476
#define LANDSCAPE_HEIGHT 336

namespace {

BackupJob* JobOf(HWND dialog) {
    return reinterpret_cast<BackupJob*>(GetWindowLongW(dialog, GWL_USERDATA));
}

void ResetIdleTimer(const BackupJob* job) {
    if (job->idleTimerReset != nullptr) job->idleTimerReset();
}

// The Cancel button's procedure: the Back key reaches the focused button as WM_CHAR 8, which a push button
// ignores; here it cancels. The previous procedure is kept in the button's user data.
LRESULT CancelButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CHAR && wParam == BACK_KEY_CHAR) {
        PostMessageW(GetParent(button), WM_COMMAND, IDCANCEL, 0);
        return 0;
    }
    WNDPROC previous = reinterpret_cast<WNDPROC>(GetWindowLongW(button, GWL_USERDATA));
    return CallWindowProcW(previous, button, message, wParam, lParam);
}

void SubclassCancelButton(HWND dialog) {
    HWND button = GetDlgItem(dialog, IDCANCEL);
    if (button == nullptr) return;
    const LONG_PTR previous = GetWindowLongW(button, GWL_WNDPROC);
    SetWindowLongW(button, GWL_USERDATA, previous);
    SetWindowLongW(button, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&CancelButtonProc));
}

void LoadText(const BackupJob* job, UINT id, LPWSTR text, int capacity) {
    text[0] = 0;
    LoadStringW(job->instance, id, text, capacity);
}

BOOL InitProgressDialog(HWND dialog, BackupJob* job) {
    SetWindowLongW(dialog, GWL_USERDATA, reinterpret_cast<LONG_PTR>(job));
    job->notifyWindow = dialog;

    WCHAR caption[PROGRESS_CAPTION_CHARS];
    if (job->progressTitleId != 0) {
        LoadText(job, job->progressTitleId, caption, PROGRESS_CAPTION_CHARS);
        SetWindowTextW(dialog, caption);
    } else {
        SetWindowTextW(dialog, job->captionText);
    }
    job->progressTextWindow = GetDlgItem(dialog, IDC_PROGRESS_TEXT);
    job->progressStatsWindow = GetDlgItem(dialog, IDC_PROGRESS_COUNTERS);
    job->progressBarWindow = GetDlgItem(dialog, IDC_PROGRESS_BAR);
    if (job->progressTitleId != 0) {
        WCHAR text[PROGRESS_TEXT_CHARS];
        LoadText(job, job->progressTextId, text, PROGRESS_TEXT_CHARS);
        SetWindowTextW(job->progressTextWindow, text);
    }
    if (job->noCancel) EnableWindow(GetDlgItem(dialog, IDCANCEL), FALSE);
    StoreShared(job->cancelRequested, 0);

    // One worker at a time: the start-up size calculation may still be running.
    HANDLE thread = nullptr;
    if (job->workerRoutine != nullptr && job->workerThread == nullptr)
        thread = CreateThread(nullptr, 0, WorkerEntry, job, 0, nullptr);
    if (thread == nullptr) {
        EndDialog(dialog, JOB_FAILED);
        return FALSE;
    }
    job->workerThread = thread;
    ResetIdleTimer(job);

    SetTimer(dialog, PROGRESS_TIMER, PROGRESS_TICK_MS, nullptr);
    if (GetSystemMetrics(SM_CXSCREEN) > GetSystemMetrics(SM_CYSCREEN))
        MoveWindow(dialog, LANDSCAPE_X, LANDSCAPE_Y, LANDSCAPE_WIDTH, LANDSCAPE_HEIGHT, TRUE);
    SubclassCancelButton(dialog);
    // The Cancel button takes the focus, so that the Back key reaches it.
    return TRUE;
}

void UpdateProgress(BackupJob* job) {
    ProgressFigures figures;
    TakeProgressFigures(job, GetTickCount(), &figures);
    WCHAR counters[COUNTER_CHARS];
    FormatProgressCounters(&figures, counters, COUNTER_CHARS);
    if (figures.hasExpected) {
        if (figures.setRange)
            SendMessageW(job->progressBarWindow, PBM_SETRANGE, 0, LPARAM(figures.rangeHigh << 16));
        SendMessageW(job->progressBarWindow, PBM_SETPOS, WPARAM(figures.position), 0);
    }
    SetWindowTextW(job->progressStatsWindow, counters);
    ResetIdleTimer(job);
}

void RequestCancel(HWND dialog, BackupJob* job) {
    // A job that must not stop half-way (the restore) has no Cancel; no other path may stop it either.
    if (job->noCancel) return;
    if (job->workerThread == nullptr) {
        EndDialog(dialog, IDCANCEL);
        return;
    }
    WCHAR text[PROGRESS_TEXT_CHARS];
    LoadText(job, IDS_CANCELLING, text, PROGRESS_TEXT_CHARS);
    SetDlgItemTextW(dialog, IDCANCEL, text);
    // The engine sees it at its next read or write and unwinds; the worker's post ends the dialog.
    StoreShared(job->cancelRequested, 1);
}

} // namespace

INT_PTR ProgressDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) return InitProgressDialog(dialog, reinterpret_cast<BackupJob*>(lParam));
    BackupJob* job = JobOf(dialog);
    if (job == nullptr) return FALSE;
    switch (message) {
    case WM_TIMER:
        if (wParam != PROGRESS_TIMER) return FALSE;
        UpdateProgress(job);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) != IDCANCEL) return FALSE;
        RequestCancel(dialog, job);
        return TRUE;
    case WM_USER:
        // Only the worker this dialog started ends it.
        if (job->workerThread == nullptr) return TRUE;
        CloseHandle(job->workerThread);
        job->workerThread = nullptr;
        EndDialog(dialog, INT_PTR(wParam));
        return TRUE;
    case WM_DESTROY:
        KillTimer(dialog, PROGRESS_TIMER);
        job->notifyWindow = nullptr;
        job->progressTextWindow = nullptr;
        job->progressStatsWindow = nullptr;
        job->progressBarWindow = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

int RunJobDialog(BackupJob* job, JobRoutine routine, DWORD noCancel) {
    BeginJobRun(job, routine, noCancel);
    const INT_PTR result = DialogBoxParamW(job->instance, MAKEINTRESOURCEW(IDD_PROGRESS), job->ownerWindow,
                                           ProgressDialogProc, reinterpret_cast<LPARAM>(job));
    EndJobRun(job);
    // A dialog that could not be made ran no job.
    return result == JOB_DONE || result == JOB_CANCELLED ? int(result) : JOB_FAILED;
}
