// The backup list dialog.
#pragma once

#include "platform/base.h"
#include "platform/windowing.h"
#include "ui/mainscreen/appcontext.h"

INT_PTR ListDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CloseListDialog(AppContext* app, int result, BOOL forced);
// The list dialog's handle, null when it is not open.
HWND ListDialogWindow();
// Deletes the list's fixed-pitch font when it exists.
void DeleteListFont();
