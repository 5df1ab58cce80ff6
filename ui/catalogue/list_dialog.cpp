// The backup list dialog: its frame and commands, the sub-classed list view with its tap-and-hold menu,
// the highlight of the remembered backup and the list's two deletions.
#include "ui/catalogue/list_dialog.h"

#include "platform/shell.h"
#include "resources/resource.h"
#include "ui/catalogue/catalogue.h"
#include "ui/mainscreen/backupname.h"
#include "ui/mainscreen/commands.h"
#include "ui/mainscreen/commands_screen.h"
#include "ui/mainscreen/mainscreen.h"
#include "ui/messages/messages.h"
#include "ui/shell/shell.h"

namespace {

// The shell set-up of every full-screen dialog of the program: OK in the top bar, full screen, the input
// panel down.
const DWORD kFullScreenDialog = SHIDIF_DONEBUTTON | SHIDIF_SIZEDLGFULLSCREEN | SHIDIF_SIPDOWN;
// The dialog's width less this, divided by three, is the width unit of the columns at set-up.
const int kColumnMargin = 90;
// Selection and focus are set together because the user sees the selected row, while the commands
// act on the focused one (FocusedRow).
const UINT kRowState = LVIS_SELECTED | LVIS_FOCUSED;
// Units of a row's text read back from the list view.
const int kRowTextChars = MAX_PATH;

// The open list: one at a time, on the user-interface thread.
HWND listDialog = nullptr;
HWND listBar = nullptr;
// What ListViewProc replaced; it passes on to this procedure the messages it does not handle
// itself.
WNDPROC listViewPrevious = nullptr;
// Stays set after the dialog closes, so a non-null value does not prove that a list is open;
// listDialog does.
AppContext* listApp = nullptr;
// The list's fixed-pitch font, made on first use and kept for the run.
HFONT listFont = nullptr;

// Looks in the job's owner window, so it finds the list only while that owner is the dialog: from
// InitBackupList until CloseListDialog hands ownership to the parent.
HWND ListView(const AppContext* app) {
    return GetDlgItem(app->job->ownerWindow, IDC_BACKUP_LIST);
}

int RowCount(HWND listView) {
    return static_cast<int>(SendMessageW(listView, LVM_GETITEMCOUNT, 0, 0));
}

// Starting at -1 makes the search include row 0. The result is -1 when no row has the focus.
int FocusedRow(HWND listView) {
    return static_cast<int>(SendMessageW(listView, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
}

// The text of the row's first column; empty when there is no such row.
void RowText(HWND listView, int row, LPWSTR text) {
    text[0] = 0;
    LVITEMW item = {};
    item.iSubItem = 0;
    item.pszText = text;
    item.cchTextMax = kRowTextChars;
    SendMessageW(listView, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

// LVM_SETITEMSTATE reads only state and stateMask, so item.mask can stay zero. A row that does not
// exist is left alone by the control.
void MarkRow(HWND listView, int row) {
    LVITEMW item = {};
    item.state = kRowState;
    item.stateMask = kRowState;
    SendMessageW(listView, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

void SetColumnWidths(HWND listView, int width) {
    // Shares the width 3 to 2 in whole units: 243 gives a unit of 48 and columns of 144 and 96,
    // with 3 pixels left over.
    const int unit = width / 5;
    SendMessageW(listView, LVM_SETCOLUMNWIDTH, 0, MAKELPARAM(unit * 3, 0));
    SendMessageW(listView, LVM_SETCOLUMNWIDTH, 1, MAKELPARAM(unit * 2, 0));
}

void InsertColumn(const AppContext* app, HWND listView, int column, UINT title, int width) {
    WCHAR text[64];
    text[0] = 0;
    LoadStringW(app->job->instance, title, text, 64);
    LVCOLUMNW c = {};
    c.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
    c.fmt = LVCFMT_LEFT;
    c.cx = static_cast<short>(width);
    c.pszText = text;
    SendMessageW(listView, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&c));
}

// The backup `basePath` + ".BK1" exists; FALSE when the path does not fit.
BOOL BackupExists(LPCWSTR basePath) {
    WCHAR path[MAX_PATH];
    const int written = _snwprintf(path, MAX_PATH, u"%s%s", basePath, BACKUP_EXTENSION);
    if (written < 0 || written >= MAX_PATH) return FALSE;
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
}

// Points into path itself, so the result lives only as long as path does. "\CEBACKUP\A" gives "A";
// a path without a backslash is returned whole.
LPCWSTR FilePart(LPCWSTR path) {
    LPCWSTR slash = wcsrchr(path, u'\\');
    return slash != nullptr ? slash + 1 : path;
}

// A copy of the system font, fixed pitch, ClearType and Shift-JIS; null when it cannot be made.
HFONT MakeListFont() {
    LOGFONTW font = {};
    if (GetObjectW(GetStockObject(SYSTEM_FONT), sizeof font, &font) == 0) return nullptr;
    font.lfQuality = CLEARTYPE_QUALITY;
    font.lfPitchAndFamily = FIXED_PITCH;
    font.lfCharSet = SHIFTJIS_CHARSET;
    return CreateFontIndirectW(&font);
}

void InitListDialog(HWND dialog, AppContext* app) {
    // Both are set before the shell set-up, so that a WM_SIZE sent while the dialog goes full
    // screen finds them and applies the layout.
    listApp = app;
    listDialog = dialog;
    SHINITDLGINFO shell = {};
    shell.dwMask = SHIDIM_FLAGS;
    shell.hDlg = dialog;
    shell.dwFlags = kFullScreenDialog;
    SHInitDialog(&shell);

    SHMENUBARINFO bar = {};
    bar.cbSize = sizeof bar;
    bar.hwndParent = dialog;
    bar.dwFlags = SHCMBF_HMENU;
    bar.nToolBarId = IDM_LIST_BAR;
    bar.hInstRes = app->job->instance;
    // Null when the bar could not be made; the dialog works on without it, and CloseListDialog
    // tests the handle before destroying it.
    listBar = SHCreateMenuBar(&bar) ? bar.hwndMB : nullptr;

    HWND listView = GetDlgItem(dialog, IDC_BACKUP_LIST);
    if (listView != nullptr)
        listViewPrevious = reinterpret_cast<WNDPROC>(
            SetWindowLongW(listView, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&ListViewProc)));
    SendDlgItemMessageW(dialog, IDC_LIST_LABEL, WM_SETFONT,
                        reinterpret_cast<WPARAM>(GetStockObject(SYSTEM_FONT)), TRUE);
    if (listFont == nullptr) listFont = MakeListFont();
    if (listView != nullptr && listFont != nullptr)
        SendMessageW(listView, WM_SETFONT, reinterpret_cast<WPARAM>(listFont), TRUE);
    // Comes after SHInitDialog because the column widths are worked out from the dialog's window,
    // and after the list view has its new procedure and font.
    InitBackupList(app, dialog);
}

} // namespace

HWND ListDialogWindow() {
    return listDialog;
}

// Call it only when no list is open, since a list view goes on using the font it was given. The
// handle is cleared, so a second call does nothing and a later opening makes the font again.
void DeleteListFont() {
    if (listFont == nullptr) return;
    DeleteObject(listFont);
    listFont = nullptr;
}

INT_PTR ListDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        InitListDialog(dialog, reinterpret_cast<AppContext*>(lParam));
        return TRUE;
    case WM_SIZE:
        // The first size comes while the dialog is made, before it knows its AppContext and controls.
        if (listApp != nullptr && dialog == listDialog) {
            // The screen decides, not the new size of the dialog: 240 by 320 takes the portrait
            // template, and a square screen takes the landscape one.
            const int templateId = GetSystemMetrics(SM_CYSCREEN) > GetSystemMetrics(SM_CXSCREEN)
                                       ? IDD_LIST_PORTRAIT
                                       : IDD_LIST_LANDSCAPE;
            ApplyDialogLayout(listApp->job->instance, dialog, templateId);
        }
        return TRUE;
    case WM_HELP:
        ShowHelp(LIST_HELP_ANCHOR);
        return TRUE;
    case WM_CLOSE:
        // Closing the window counts as OK: it selects the focused row and does not cancel.
        CloseListDialog(listApp, LIST_RESULT_SELECT, FALSE);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
        case IDM_SELECT:
            CloseListDialog(listApp, LIST_RESULT_SELECT, FALSE);
            return TRUE;
        case IDCANCEL:
            CloseListDialog(listApp, LIST_RESULT_CANCEL, FALSE);
            return TRUE;
        case IDM_DELETE_ALL:
            if (DeleteAllBackups(listApp)) {
                // The rows name files that are gone (or the few that could not be deleted); with none
                // focused, the select shows the newest backup left, as the deletion itself just did,
                // instead of probing the focused row's file, which is usually gone.
                SendDlgItemMessageW(dialog, IDC_BACKUP_LIST, LVM_DELETEALLITEMS, 0, 0);
                CloseListDialog(listApp, LIST_RESULT_SELECT, FALSE);
            }
            return TRUE;
        case IDM_DELETE_NEWEST:
            // TRUE means that no backup is left to show. While older backups move up into the
            // list, the dialog stays open with them.
            if (DeleteListedBackups(listApp)) CloseListDialog(listApp, LIST_RESULT_SELECT, FALSE);
            return TRUE;
        case IDM_DELETE:
            // The result is the number of rows left, so a refused question or a failed deletion
            // keeps the dialog open, and deleting the last backup closes it.
            if (DeleteChosenBackup(listApp) == 0) CloseListDialog(listApp, LIST_RESULT_SELECT, FALSE);
            return TRUE;
        default:
            return FALSE;
        }
    case WM_DESTROY:
        // The list view's own procedure stays: the view is destroyed after the dialog and still needs it.
        if (dialog == listDialog) {
            listDialog = nullptr;
            listBar = nullptr;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

// Settles which backup the job describes, then ends the dialog. A select takes the focused row and
// a cancel the backup remembered at the opening; forced skips both. Returns 0 when no list is open
// or the cancel is refused, otherwise result.
INT_PTR CloseListDialog(AppContext* app, int result, BOOL forced) {
    if (app == nullptr || listDialog == nullptr) return 0;
    BackupJob* job = app->job;
    HWND listView = GetDlgItem(listDialog, IDC_BACKUP_LIST);
    // From here on ListView(app) would look in the parent, which is why the list view is fetched
    // from listDialog first.
    job->ownerWindow = job->messageOwner = GetParent(listDialog);
    if (!forced && result == LIST_RESULT_SELECT) {
        WCHAR name[kRowTextChars];
        name[0] = 0;
        const int focused = listView != nullptr ? FocusedRow(listView) : -1;
        // With no focused row the name stays empty and is passed on like that.
        if (focused >= 0) RowText(listView, focused, name);
        ShowRestoreInfo(app, app->cardRoot, name);
    } else if (!forced) {
        // Only a cancel after a deletion can be refused: the backup to go back to may be the one
        // deleted. The file is looked for only when listDeleted is set.
        if (app->listDeleted && !BackupExists(app->listSelection)) {
            ShowMessage(job, MB_ICONINFORMATION | MB_OK, IDS_MSG_NO_SELECTION);
            if (listView != nullptr) SetFocus(listView);
            // The dialog stays open, so its commands must find the list through ListView(app)
            // again.
            job->ownerWindow = listDialog;
            return 0;
        }
        lstrcpynW(job->basePath, app->listSelection, MAX_PATH);
        // The fills probed every listed file, so filePath, header and flags describe the last row, which
        // the restore command's name check and the verification would read: probe the remembered backup
        // again, as a selection does.
        ShowRestoreInfo(app, app->cardRoot, FilePart(app->listSelection));
    }
    if (listBar != nullptr) DestroyWindow(listBar);
    listBar = nullptr;
    app->listOpen = 0;
    EndDialog(listDialog, result);
    return result;
}

BOOL InitBackupList(AppContext* app, HWND dialog) {
    BackupJob* job = app->job;
    job->ownerWindow = job->messageOwner = dialog;
    app->listOpen = 1;
    HWND listView = GetDlgItem(dialog, IDC_BACKUP_LIST);
    if (listView == nullptr) return FALSE;
    // Saved before the fill, whose probes make the job describe one listed file after another; a
    // cancel copies it back into basePath.
    lstrcpynW(app->listSelection, job->basePath, MAX_PATH);
    const LRESULT extended = SendMessageW(listView, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0);
    // A zero mask replaces the whole extended style, so the styles read before have to be sent
    // along with the new one.
    SendMessageW(listView, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, extended | LVS_EX_FULLROWSELECT);
    RECT frame = {};
    GetWindowRect(dialog, &frame);
    // A dialog 240 wide gives a unit of 50 and columns of 150 and 50. The next WM_SIZE of the list
    // view replaces these with the shares of SetColumnWidths.
    const int unit = (frame.right - frame.left - kColumnMargin) / 3;
    InsertColumn(app, listView, 0, IDS_COLUMN_FILE_NAME, unit * 3);
    InsertColumn(app, listView, 1, IDS_COLUMN_DATA_INFO, unit);
    FillBackupList(app, app->cardRoot);
    // Needs the filled rows, as it searches their text.
    HighlightEntry(app, app->listSelection);
    app->listDeleted = 0;
    return TRUE;
}

// Takes over two messages of the list view. A new size also refits the header and the columns. A
// tap is handled here completely and does not reach the previous procedure, so marking the row and
// watching for tap-and-hold are both done below.
LRESULT ListViewProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SIZE) {
        const int width = LOWORD(lParam);
        HWND header = reinterpret_cast<HWND>(SendMessageW(window, LVM_GETHEADER, 0, 0));
        RECT headerRect = {};
        // Only the header's width changes: its height is read back from its present rectangle, and
        // SWP_NOMOVE makes the two zeros for the position count for nothing.
        if (header != nullptr && GetWindowRect(header, &headerRect))
            SetWindowPos(header, nullptr, 0, 0, width, headerRect.bottom - headerRect.top,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        SetColumnWidths(window, width);
        return CallWindowProcW(listViewPrevious, window, message, wParam, lParam);
    }
    if (message != WM_LBUTTONDOWN) return CallWindowProcW(listViewPrevious, window, message, wParam, lParam);

    POINT point = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    LVHITTESTINFO hit = {};
    hit.pt = point;
    const int row = static_cast<int>(SendMessageW(window, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    // A tap beside the rows is swallowed, so the row marked before keeps its focus and the
    // commands still have a target.
    if (row < 0) return 0;
    // Done before the menu opens, so that a command chosen from it acts on the row under the
    // stylus.
    MarkRow(window, row);
    SetForegroundWindow(window);
    SHRGINFO gesture = {};
    gesture.cbSize = sizeof gesture;
    gesture.hwndClient = window;
    gesture.ptDown = point;
    gesture.dwFlags = SHRG_RETURNCMD;
    // Waits until the stylus is lifted, moved or held long enough; only the held case goes on to
    // the menu.
    if (SHRecognizeGesture(&gesture) != GN_CONTEXTMENU) return 0;
    HMENU menu =
        LoadMenuW(listApp != nullptr ? listApp->job->instance : nullptr, MAKEINTRESOURCEW(IDM_LIST_POPUP));
    if (menu == nullptr) return 1;
    HMENU popup = GetSubMenu(menu, 0);
    if (popup != nullptr) {
        // The tap is in the list view's coordinates, while the menu is placed in screen
        // coordinates.
        ClientToScreen(window, &point);
        // The dialog owns the menu, so the chosen item arrives in ListDialogProc as WM_COMMAND,
        // the same way as one from the menu bar.
        TrackPopupMenuEx(popup, TPM_LEFTALIGN, point.x, point.y, GetParent(window), nullptr);
    }
    // Frees the popup as well, since it is a submenu of this menu.
    DestroyMenu(menu);
    return 1;
}

// Compares base names without regard to case: a path ending in "\Week1" finds the row "week1".
// When nothing matches, row 0, the newest backup, is marked; in an empty list nothing is.
void HighlightEntry(AppContext* app, LPCWSTR path) {
    HWND listView = ListView(app);
    if (listView == nullptr) return;
    LPCWSTR wanted = FilePart(path);
    const int count = RowCount(listView);
    int target = 0;
    WCHAR text[kRowTextChars];
    for (int row = 0; row < count; row++) {
        RowText(listView, row, text);
        if (_wcsicmp(text, wanted) == 0) {
            target = row;
            break;
        }
    }
    MarkRow(listView, target);
}

// Deletes the file of the focused row after a question and returns the number of rows then in the
// list. Without a focus, on a "No" or on a failure, that is the unchanged count.
int DeleteChosenBackup(AppContext* app) {
    BackupJob* job = app->job;
    HWND listView = ListView(app);
    if (listView == nullptr) return 0;
    const int count = RowCount(listView);
    const int focused = FocusedRow(listView);
    if (focused < 0) return count;
    WCHAR name[kRowTextChars];
    RowText(listView, focused, name);

    WCHAR format[160], question[kRowTextChars + 160];
    format[0] = 0;
    LoadStringW(job->instance, IDS_ASK_DELETE_ONE, format, 160);
    _snwprintf(question, kRowTextChars + 160, format, name);
    // _snwprintf writes no terminator when the text fills the buffer, so the last unit is set by
    // hand.
    question[kRowTextChars + 160 - 1] = 0;
    // "No" is the default button, so confirming without choosing deletes nothing.
    if (ShowMessageText(job, MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2, question) != IDYES) return count;

    if (!DeleteBackupFile(app, name)) {
        ShowMessage(job, MB_ICONQUESTION | MB_OK, IDS_MSG_NOT_DELETED);
        return count;
    }
    ShowMessage(job, MB_ICONQUESTION | MB_OK, IDS_MSG_DELETED);
    // Set only once a file is really gone; a later cancel then checks that the remembered backup
    // still exists.
    app->listDeleted = 1;
    // FillBackupList adds rows without removing the old ones, so the list is emptied first. The
    // refill can also bring in a backup that had been beyond the tenth row.
    SendMessageW(listView, LVM_DELETEALLITEMS, 0, 0);
    FillBackupList(app, app->cardRoot);
    const int left = RowCount(listView);
    // If the remembered backup was the one deleted, the mark falls on the newest one left.
    if (left > 0) HighlightEntry(app, app->listSelection);
    return left;
}

// Deletes the files of the rows shown, not all on the card. With 12 backups the ten newest go, the
// refill shows the other two and the result is FALSE; TRUE means that the refilled list is empty.
BOOL DeleteListedBackups(AppContext* app) {
    BackupJob* job = app->job;
    HWND listView = ListView(app);
    if (listView == nullptr) return FALSE;
    if (ShowMessage(job, MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2, IDS_MSG_ASK_DELETE_NEWEST) != IDYES)
        return FALSE;
    const int count = RowCount(listView);
    BOOL allDeleted = TRUE;
    WCHAR name[kRowTextChars];
    for (int i = 0; i < count; i++) {
        // Row 0 is read in each round because the rows below move up when it is removed. The row
        // goes even if its file could not be deleted, otherwise the next round would try the same
        // file again.
        RowText(listView, 0, name);
        if (!DeleteBackupFile(app, name)) allDeleted = FALSE;
        SendMessageW(listView, LVM_DELETEITEM, 0, 0);
    }
    SendMessageW(listView, LVM_DELETEALLITEMS, 0, 0);
    ShowMessage(job, MB_ICONINFORMATION | MB_OK, allDeleted ? IDS_MSG_DELETED : IDS_MSG_SOME_NOT_DELETED);
    FillBackupList(app, app->cardRoot);
    if (RowCount(listView) == 0) return TRUE;

    WCHAR newest[MAX_PATH];
    // The remembered backup may be among those deleted, so the newest one left takes its place, as
    // a path without the extension.
    FindNewestBackup(app, app->cardRoot, newest);
    const int written =
        _snwprintf(app->listSelection, MAX_PATH, u"%s%s%s", app->cardRoot, BACKUP_FOLDER, newest);
    // A path that does not fit is dropped rather than kept cut; the empty text then matches no row
    // and the first one is marked.
    if (written < 0 || written >= MAX_PATH) app->listSelection[0] = 0;
    HighlightEntry(app, app->listSelection);
    return FALSE;
}

// Appends to what the list holds, so callers that refill empty it first. When the search finds
// nothing, no row is added.
void FillBackupList(AppContext* app, LPCWSTR cardFolder) {
    HWND listView = ListView(app);
    if (listView == nullptr) return;
    BackupCatalogue catalogue;
    if (!ReadBackupCatalogue(cardFolder, &catalogue)) return;
    int index = 0;
    for (const auto& [written, entry] : catalogue) {
        // The catalogue is ordered newest first, so stopping here leaves out the oldest backups.
        if (index == CATALOGUE_ROWS) break;
        AddBackupRow(app, listView, cardFolder, &entry, index);
        index++;
    }
}

// Probes the file through DescribeBackupRow and adds it in two steps, since inserting a row sets
// only its first column.
void AddBackupRow(AppContext* app, HWND listView, LPCWSTR cardFolder, const WIN32_FIND_DATAW* entry,
                  int index) {
    BackupRow row;
    DescribeBackupRow(app, cardFolder, entry, &row);
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    item.pszText = row.baseName;
    const int at =
        static_cast<int>(SendMessageW(listView, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    // A file that could not be opened keeps its row and name, with no status, so it can still be
    // chosen for deletion.
    if (at < 0 || !row.probed) return;
    LVITEMW status = {};
    status.iSubItem = 1;
    status.pszText = row.status;
    // Uses the position the control returned rather than index, so the status lands on the row
    // that was really inserted.
    SendMessageW(listView, LVM_SETITEMTEXTW, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&status));
}
