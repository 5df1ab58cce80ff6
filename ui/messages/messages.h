// The message boxes of Vantrell2: texts from the string table or ready-made, titled with the job's
// caption, and the system's text for the last error. User-interface thread.
#pragma once

#include "engine/job.h"

// Shows string `id` of the job's string table, formatted printf-style with the arguments, in a box with
// `style`, owned by messageOwner and titled with caption. Without an owner the box comes to the front on
// its own (MB_SETFOREGROUND | MB_TOPMOST). Returns the button pressed.
int ShowMessage(const BackupJob* job, UINT style, UINT id, ...);
// The same box with `text` shown as it is: a '%' in it is shown, never taken as a format.
int ShowMessageText(const BackupJob* job, UINT style, LPCWSTR text);
// Shows the system's text for the calling thread's last error in a box titled "Error" with an information
// icon, owned by progressTextWindow, or ownerWindow when there is none.
void ShowLastError(const BackupJob* job);
