// STAND-INS, deleted when the backup, restore and delete commands and the backup list are merged: the
// smallest bodies that let the main screen link and run. Nothing may rely on what they do.
#include "platform/windowing.h"
#include "ui/catalogue/list_dialog.h"
#include "ui/mainscreen/commands_screen.h"

int RunBackupCommand(AppContext*) {
    return 0;
}

int RunRestoreCommand(AppContext*) {
    return 0;
}

BOOL DeleteAllBackups(AppContext*) {
    return FALSE;
}

INT_PTR ListDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

INT_PTR CloseListDialog(AppContext*, int result, BOOL) {
    return result;
}

HWND ListDialogWindow() {
    return nullptr;
}

void DeleteListFont() {}
