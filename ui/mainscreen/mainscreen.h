// The main screen of Vantrell2: its card discovery and the routines the other screens call.
#pragma once

#include "platform/base.h"
#include "ui/mainscreen/appcontext.h"

// Finds the storage card: empties cardRoot, then, when the card slot is live, takes the first mounted
// card folder of the storage-card enumeration. On success copies the folder name (no leading backslash)
// into cardRoot and into folderName (MAX_PATH characters) and returns TRUE.
BOOL FindCard(AppContext* app, LPWSTR folderName);

// Probes baseName (null or empty: the newest backup of cardFolder) and fills the main screen's restore
// field with its time and content, or with the reason it cannot be restored.
void ShowRestoreInfo(AppContext* app, LPCWSTR cardFolder, LPCWSTR baseName);
// The size of the selection the main screen's boxes describe, in bytes.
DWORD SelectionSize(AppContext* app);
// Reads the main screen's radio and check boxes and applies their selection to the job.
void ApplySelection(AppContext* app);
// Copies the base name (no ".BK1") of the newest backup in cardFolder's backup folder into baseName
// (MAX_PATH units). FALSE, with baseName empty, when there is none.
BOOL FindNewestBackup(AppContext* app, LPCWSTR cardFolder, LPWSTR baseName);
// TRUE when the card's backup folder holds at least one backup; enables or disables the restore and list
// commands to match.
BOOL CheckBackupsExist(AppContext* app);
// The main screen's handle, kept process-wide from its WM_INITDIALOG; null when it is not open.
HWND MainScreenWindow();
// Moves and sizes the controls of `dialog` as the DIALOG template `templateId` of `instance` places them
// (the portrait and landscape layouts share their control ids). FALSE when the template is missing or
// malformed.
BOOL ApplyDialogLayout(HINSTANCE instance, HWND dialog, int templateId);
