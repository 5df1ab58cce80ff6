// The main screen's card discovery: every command that needs the card finds it through this one call.
#pragma once

#include "platform/base.h"
#include "ui/mainscreen/appcontext.h"

// Finds the storage card: empties cardRoot, then, when the card slot is live, takes the first mounted
// card folder of the storage-card enumeration. On success copies the folder name (no leading backslash)
// into cardRoot and into folderName (MAX_PATH characters) and returns TRUE.
BOOL FindCard(AppContext* app, LPWSTR folderName);

void ShowRestoreInfo(AppContext* app, LPCWSTR cardFolder, LPCWSTR baseName); // null/empty = newest
BOOL FindNewestBackup(AppContext* app, LPCWSTR cardFolder, LPWSTR baseName);
HWND MainScreenWindow();
BOOL ApplyDialogLayout(HINSTANCE instance, HWND dialog, int templateId);
