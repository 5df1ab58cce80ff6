// The backup list dialog (templates 137 portrait, 138 landscape): the newest ten backups of the card, the
// choice of the restore file and the deletions. User-interface thread only.
//
// The main screen opens it with DialogBoxParamW(instance, 137, mainScreen, ListDialogProc, (LPARAM)app):
// the AppContext comes as the dialog's init parameter. Its job's ownerWindow and messageOwner name the
// list while it is open.
#pragma once

#include "platform/files.h"
#include "platform/windowing.h"
#include "ui/mainscreen/appcontext.h"

INT_PTR ListDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CloseListDialog(AppContext* app, int result, BOOL forced);
// The list dialog's handle, null when it is not open.
HWND ListDialogWindow();
// Deletes the list's fixed-pitch font when it exists.
void DeleteListFont();

// The list's results: CloseListDialog's `result` and the dialog's end value.
#define LIST_RESULT_CANCEL 0
#define LIST_RESULT_SELECT 1
// The help page of the list.
#define LIST_HELP_ANCHOR u"Vantrell.htm#list"

// Sets the list up in `dialog`: owners and listOpen, listSelection = basePath, the columns, the rows and
// the highlight of listSelection. FALSE when the dialog has no list view.
BOOL InitBackupList(AppContext* app, HWND dialog);
// The list view's sub-class: WM_SIZE keeps the header and the columns at the view's width; a tap selects
// and focuses its row (a tap below the rows is swallowed) and a tap-and-hold opens popup 139 there.
LRESULT ListViewProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Selects and focuses the row named by the file part of `path` (compared ignoring case), else row 0.
void HighlightEntry(AppContext* app, LPCWSTR path);
// Deletes the focused row's backup after asking; returns the rows left (0: the list closes with select).
int DeleteChosenBackup(AppContext* app);
// Deletes the listed backups after asking; TRUE when the list is empty afterwards.
BOOL DeleteListedBackups(AppContext* app);

// Appends up to ten rows, newest first, to the list view of ownerWindow (it does not empty it first).
void FillBackupList(AppContext* app, LPCWSTR cardFolder);
// Inserts the row of `entry` at `index` and, when the probe opens the file, its status text.
void AddBackupRow(AppContext* app, HWND listView, LPCWSTR cardFolder, const WIN32_FIND_DATAW* entry,
                  int index);
