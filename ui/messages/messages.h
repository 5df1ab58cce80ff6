// The message boxes of Vantrell2: texts from the string table or ready-made, titled with the job's
// caption, and the system's text for the last error. User-interface thread.
#pragma once

#include "engine/job.h"
#include "platform/windowing.h"

// Shows string `id` of the job's string table, formatted printf-style with the arguments, in a box with
// `style`, owned by messageOwner and titled with caption. Without an owner the box comes to the front on
// its own (MB_SETFOREGROUND | MB_TOPMOST). Returns the button pressed.
int ShowMessage(const BackupJob* job, UINT style, UINT id, ...);
// The same box with `text` shown as it is: a '%' in it is shown, never taken as a format.
int ShowMessageText(const BackupJob* job, UINT style, LPCWSTR text);
// Shows the system's text for the calling thread's last error in a box titled "Error" with an information
// icon, owned by progressTextWindow, or ownerWindow when there is none.
void ShowLastError(const BackupJob* job);

// ---- The start confirmation and the warning list ---------------------------------------------------------
// The start confirmation, owned by ownerWindow: string `textId` with string `noticeId` in red below it,
// under the program's caption, with a question beep. IDOK or IDCANCEL.
int ConfirmStart(const BackupJob* job, UINT textId, UINT noticeId);
// The confirmation's procedure; its parameter holds the text id in the low and the notice id in the high
// 16 bits.
INT_PTR ConfirmDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Before a job whose skipped files are listed: string `headingId` (up to 100 characters) becomes the first
// line of warningText, which drops the lines of the job before. Nothing without a work area.
void LoadWarningHeading(BackupJob* job, UINT headingId);
// After it: warningText as it is (warning icon, OK and Cancel), or the heading alone without a work area.
// The answer means nothing.
void ShowWarningList(const BackupJob* job, UINT headingId);
