// The main screen: its start, the size calculation at start-up, the card and restore fields, the rules
// that enable its controls, the orientation switch and its commands.
#include "ui/mainscreen/mainscreen.h"

#include "device/device.h"
#include "engine/drivers/drivers.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "resources/resource.h"
#include "ui/catalogue/list_dialog.h"
#include "ui/jobhost/jobhost.h"
#include "ui/mainscreen/backupname.h"
#include "ui/mainscreen/cardspace.h"
#include "ui/mainscreen/commands.h"
#include "ui/mainscreen/commands_screen.h"
#include "ui/messages/messages.h"
#include "ui/shell/shell.h"

#include <cstring>

// Capacities in WCHAR units with the terminator counted, so a field text holds at most 119
// characters and an info text 255.
#define FIELD_CHARS 120
#define INFO_CHARS 256
#define VERSION_TEXT u"4.00 [Apr 20 2007]"
#define VERSION_ARGUMENT u"-?"
// The restore file picker: backups only, opened in the card's backup folder.
#define PICKER_FILTER u"BackupData Files (*.BK1)\0*.BK1\0"
#define PICKER_EXTENDED_FLAGS 0x300u
// SHInitDialog's flags: the top bar's OK button, full-screen size, input panel lowered.
#define MAIN_SCREEN_DIALOG_FLAGS (SHIDIF_DONEBUTTON | SHIDIF_SIZEDLGFULLSCREEN | SHIDIF_SIPDOWN)

namespace {

// Set first thing in OnInitDialog and cleared on WM_DESTROY. The helpers below take no window
// argument and work on this one, so they must not be relied on outside that span.
HWND mainScreen;

// Every control of the screen but the category frame 1021, which keeps the template's font.
const int kSystemFontControls[] = {IDC_GROUP_BACKUP,        IDC_ALL_DATA,
                                   IDC_SELECTED_DATA,       IDC_CATEGORY_MY_DOCUMENTS,
                                   IDC_CATEGORY_PIM,        IDC_CATEGORY_DEVICE_MAIL,
                                   IDC_CATEGORY_SHORT_MAIL, IDC_CATEGORY_JAVA,
                                   IDC_CATEGORY_DICTIONARY, IDC_NEEDED_LABEL,
                                   IDC_NEEDED_SIZE,         IDC_START_BACKUP,
                                   IDC_GROUP_CARD,          IDC_CARD_SPACE,
                                   IDC_GROUP_RESTORE,       IDC_RESTORE_INFO,
                                   IDC_START_RESTORE};
// The four texts the program writes; a layout switch puts the templates' texts back, so they are kept.
const int kDynamicTexts[] = {IDC_CARD_SPACE, IDC_RESTORE_INFO, IDC_NEEDED_LABEL, IDC_NEEDED_SIZE};

void Enable(int id, BOOL enable) {
    EnableWindow(GetDlgItem(mainScreen, id), enable);
}

// Comparing with BST_CHECKED turns the button state into a plain TRUE or FALSE. A disabled box
// still reports its check mark, so the answer does not depend on whether the user can click it.
BOOL Checked(int id) {
    return IsDlgButtonChecked(mainScreen, id) == BST_CHECKED ? TRUE : FALSE;
}

void SetText(int id, LPCWSTR text) {
    SetDlgItemTextW(mainScreen, id, text);
}

// The text is emptied first, so a string that cannot be loaded leaves an empty text instead of
// stack contents.
void LoadText(const BackupJob* job, UINT id, LPWSTR text, int capacity) {
    text[0] = 0;
    LoadStringW(job->instance, id, text, capacity);
}

void SetStringText(const BackupJob* job, int control, UINT id) {
    WCHAR text[INFO_CHARS];
    LoadText(job, id, text, INFO_CHARS);
    SetText(control, text);
}

// The categories whose boxes are checked, as a selection word.
DWORD CheckedCategories() {
    // Bit k stands for the control IDC_CATEGORY_MY_DOCUMENTS + k, so the category ids must stay
    // consecutive and in category order. With the first and third boxes checked the result is 1 +
    // 4 = 5. A result of 0 means nothing is checked, while ApplySelection for a job reads 0 as all
    // data; callers must tell the two apart.
    DWORD mask = 0;
    for (int k = 0; k < CATEGORY_COUNT; k++)
        if (Checked(IDC_CATEGORY_MY_DOCUMENTS + k)) mask |= 1u << k;
    return mask;
}

// Only the controls are disabled; their check marks stay, so the selection is still there when
// RefreshMainScreen enables them again.
void DisableEverything(AppContext* app) {
    Enable(IDC_ALL_DATA, FALSE);
    Enable(IDC_SELECTED_DATA, FALSE);
    Enable(IDC_START_BACKUP, FALSE);
    Enable(IDC_START_RESTORE, FALSE);
    EnableCategoryBoxes(app, FALSE);
}

// The field gets either the card's figures or the text for an unknown capacity, so it does not go
// on showing the figures of a previous path.
void ShowCardSpace(AppContext* app, LPCWSTR path) {
    ULARGE_INTEGER freeBytes, totalBytes;
    WCHAR text[INFO_CHARS];
    if (!ReadCardSpace(app, path, &freeBytes, &totalBytes)) {
        ShowLastError(app->job);
        // The field says the figure is unknown rather than keep an earlier card's.
        SetStringText(app->job, IDC_CARD_SPACE, IDS_CAPACITY_UNKNOWN);
        return;
    }
    WCHAR format[INFO_CHARS];
    LoadText(app->job, IDS_CARD_SPACE, format, INFO_CHARS);
    // The shift by 10 turns bytes into KB, rounding down: 67108864 bytes become 65536. The loaded
    // string is the format, so it must take exactly two 32-bit values, free space first and total
    // second.
    _snwprintf(text, INFO_CHARS, format, (DWORD)(freeBytes.QuadPart >> 10),
               (DWORD)(totalBytes.QuadPart >> 10));
    // _snwprintf writes no terminator when the text fills the buffer, so the last unit is always
    // set to zero.
    text[INFO_CHARS - 1] = 0;
    SetText(IDC_CARD_SPACE, text);
}

// Row i of the array belongs to kDynamicTexts[i]. PutTextsBack reads the rows in the same order,
// so both must go through the same table.
void SaveTexts(WCHAR texts[][FIELD_CHARS]) {
    for (size_t i = 0; i < sizeof kDynamicTexts / sizeof kDynamicTexts[0]; i++)
        GetDlgItemTextW(mainScreen, kDynamicTexts[i], texts[i], FIELD_CHARS);
}

void PutTextsBack(WCHAR texts[][FIELD_CHARS]) {
    for (size_t i = 0; i < sizeof kDynamicTexts / sizeof kDynamicTexts[0]; i++)
        SetText(kDynamicTexts[i], texts[i]);
}

// Runs on each WM_SIZE. The texts are read before ApplyDialogLayout, which overwrites static and
// button texts with the template's, and are put back even when the layout reports a failure. A
// square screen counts as landscape, because portrait needs a height greater than the width.
void OnOrientation(HWND dialog) {
    WCHAR texts[sizeof kDynamicTexts / sizeof kDynamicTexts[0]][FIELD_CHARS];
    SaveTexts(texts);
    const BOOL portrait = GetSystemMetrics(SM_CYSCREEN) > GetSystemMetrics(SM_CXSCREEN);
    ApplyDialogLayout(shellState.instance, dialog, portrait ? IDD_MAIN_PORTRAIT : IDD_MAIN_LANDSCAPE);
    PutTextsBack(texts);
}

void OnInitDialog(AppContext* app, HWND dialog) {
    // Stored before anything else because the helpers find the controls through it, also when the
    // full-screen sizing below makes the dialog receive WM_SIZE.
    mainScreen = dialog;
    SHINITDLGINFO init;
    std::memset(&init, 0, sizeof init);
    init.dwMask = SHIDIM_FLAGS;
    init.hDlg = dialog;
    init.dwFlags = MAIN_SCREEN_DIALOG_FLAGS;
    SHInitDialog(&init);

    HGDIOBJ systemFont = GetStockObject(SYSTEM_FONT);
    for (int id : kSystemFontControls)
        SendDlgItemMessageW(dialog, id, WM_SETFONT, (WPARAM)systemFont, 0);

    SHMENUBARINFO bar;
    std::memset(&bar, 0, sizeof bar);
    bar.cbSize = sizeof bar;
    bar.hwndParent = dialog;
    bar.nToolBarId = IDR_MAIN_BAR;
    bar.hInstRes = shellState.instance;
    // Null when the bar cannot be made; the screen still opens, and OnInitMenuPopup then leaves at
    // once.
    shellState.mainMenuBar = SHCreateMenuBar(&bar) ? bar.hwndMB : nullptr;

    // Comes last because it may show messages or end the dialog, which needs the fonts and the bar
    // to be in place.
    InitMainScreen(app, dialog);
}

// The order matters. EndSizeCalculation clears workerRoutine, without which RefreshMainScreen
// returns early and the controls stay disabled. The blink timer stops before the refresh writes
// the size, or a later tick would blank it. sizeReady comes last and opens the backup list
// command.
void OnSizeCalculationEnded(AppContext* app, HWND dialog) {
    EndSizeCalculation(app);
    KillTimer(dialog, TIMER_CALC_BLINK);
    RefreshMainScreen(app);
    shellState.sizeReady = 1;
}

// The kind of change is not looked at: each WM_DEVICECHANGE ends the screen. An open list is
// closed first, since it is a modal dialog owned by this one.
void OnDeviceChange(AppContext* app, HWND dialog) {
    if (app->listOpen) CloseListDialog(app, IDOK, TRUE);
    SendMessageW(dialog, WM_CLOSE, 0, 0);
}

// The drop-down of the data menu, when the screen's bar has one: what needs the card or a backup is
// grayed without them.
void OnInitMenuPopup(AppContext* app) {
    if (shellState.mainMenuBar == nullptr) return;
    HMENU menu = (HMENU)SendMessageW(shellState.mainMenuBar, SHCMBM_GETSUBMENU, 0, IDM_DATA_LIST);
    if (menu == nullptr) return;
    // FindCard empties cardRoot before it searches, so an empty text means that the last search
    // found no card.
    if (app->cardRoot[0] == 0) {
        EnableMenuItem(menu, IDM_CHANGE_RESTORE_DATA, MF_BYCOMMAND | MF_GRAYED);
        EnableMenuItem(menu, IDM_BACKUP_LIST, MF_BYCOMMAND | MF_GRAYED);
        EnableMenuItem(menu, IDM_DELETE_ALL, MF_BYCOMMAND | MF_GRAYED);
    } else if (!CheckBackupsExist(app)) {
        EnableMenuItem(menu, IDM_BACKUP_LIST, MF_BYCOMMAND | MF_GRAYED);
    }
}

// Lets the user pick the backup the restore field shows, by its name in the card's backup folder.
void ChooseRestoreFile(AppContext* app) {
    BackupJob* job = app->job;
    WCHAR file[MAX_PATH], folder[MAX_PATH];
    file[0] = 0;
    if (_snwprintf(folder, MAX_PATH, u"%s%s", app->cardRoot, BACKUP_FOLDER) < 0) return;
    SHELLOPENFILE request;
    std::memset(&request, 0, sizeof request);
    request.cbSize = sizeof request;
    request.owner = job->ownerWindow;
    request.filter = PICKER_FILTER;
    request.file = file;
    request.fileChars = MAX_PATH;
    request.initialFolder = folder;
    request.title = job->captionText;
    request.extendedFlags = PICKER_EXTENDED_FLAGS;
    if (!ShellOpenFileDialog(&request)) return;
    LPCWSTR slash = wcsrchr(file, u'\\');
    WCHAR name[MAX_PATH];
    // Only the base name is handed on, as ShowRestoreInfo expects: a path ending in
    // "\CEBACKUP\AB.BK1" becomes "AB". The cut is at the last dot, so "A.B.BK1" keeps "A.B".
    lstrcpynW(name, slash != nullptr ? slash + 1 : file, MAX_PATH);
    LPWSTR dot = wcsrchr(name, u'.');
    if (dot != nullptr) *dot = 0;
    ShowRestoreInfo(app, app->cardRoot, name);
}

void OnCommand(AppContext* app, HWND dialog, int command) {
    switch (command) {
    case IDOK:
        EndDialog(dialog, MAIN_SCREEN_OK);
        break;
    case IDC_START_BACKUP:
        RunBackupCommand(app);
        break;
    case IDC_START_RESTORE:
        RunRestoreCommand(app);
        break;
    case IDC_CATEGORY_MY_DOCUMENTS:
    case IDC_CATEGORY_PIM:
    case IDC_CATEGORY_DEVICE_MAIL:
    case IDC_CATEGORY_SHORT_MAIL:
    case IDC_CATEGORY_JAVA:
    case IDC_CATEGORY_DICTIONARY:
        UpdateBackupButton(app);
        break;
    case IDC_ALL_DATA:
    case IDC_SELECTED_DATA:
        OnSelectionMode(app);
        break;
    case IDM_BACKUP_LIST:
        // sizeReady is tested first, so before the size calculation has ended the command does
        // nothing and shows no message. After that, CheckBackupsExist itself tells the user when
        // there is nothing to list.
        if (shellState.sizeReady == 1 && CheckBackupsExist(app))
            // The list takes the application record as its init parameter.
            DialogBoxParamW(shellState.instance, MAKEINTRESOURCEW(IDD_LIST_PORTRAIT), dialog, ListDialogProc,
                            reinterpret_cast<LPARAM>(app));
        break;
    case IDM_DELETE_ALL:
        DeleteAllBackups(app);
        break;
    case IDM_CHANGE_RESTORE_DATA:
        ChooseRestoreFile(app);
        break;
    }
}

} // namespace

// Null before the dialog is initialised and after it is destroyed.
HWND MainScreenWindow() {
    return mainScreen;
}

// The start-up runs through three messages. WM_INITDIALOG sets the screen up with its controls
// disabled and posts WM_START_SIZE_CALCULATION; that starts the blink timer and the worker thread;
// WM_USER then ends the calculation and enables what the card allows. WM_CLOSE ends the dialog
// with MAIN_SCREEN_CLOSED, while the OK button ends it with MAIN_SCREEN_OK, so the caller can tell
// them apart.
INT_PTR MainScreenProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    AppContext* app = shellState.app;
    switch (message) {
    case WM_INITDIALOG:
        OnInitDialog(app, dialog);
        return TRUE;
    case WM_SIZE:
        OnOrientation(dialog);
        return TRUE;
    case WM_START_SIZE_CALCULATION:
        SetTimer(dialog, TIMER_CALC_BLINK, CALC_BLINK_MS, nullptr);
        StartSizeCalculation(app);
        return TRUE;
    case WM_TIMER:
        if (wParam == TIMER_CALC_BLINK) {
            BlinkCalcText(app);
        } else if (wParam == TIMER_REBOOT_AFTER_BACKUP || wParam == TIMER_REBOOT_AFTER_RESTORE) {
            // A window timer repeats until it is killed, so it is stopped before the restart work
            // begins; otherwise the same step could be started again.
            KillTimer(dialog, wParam);
            RestoreDeviceAndReboot(app->job, wParam == TIMER_REBOOT_AFTER_BACKUP ? RESTORE_AFTER_BACKUP
                                                                                 : RESTORE_AFTER_RESTORE);
        }
        return TRUE;
    case WM_USER:
        OnSizeCalculationEnded(app, dialog);
        return TRUE;
    case WM_DEVICECHANGE:
        OnDeviceChange(app, dialog);
        return TRUE;
    case WM_CLOSE:
        DeleteListFont();
        EndDialog(dialog, MAIN_SCREEN_CLOSED);
        return TRUE;
    case WM_HELP:
        ShowHelp(HELP_MAIN_SCREEN);
        return TRUE;
    case WM_INITMENUPOPUP:
        OnInitMenuPopup(app);
        return TRUE;
    case WM_COMMAND:
        OnCommand(app, dialog, LOWORD(wParam));
        return TRUE;
    case WM_DESTROY:
        mainScreen = nullptr;
        return FALSE;
    }
    return FALSE;
}

void InitMainScreen(AppContext* app, HWND dialog) {
    BackupJob* job = app->job;
    // Both owners are set before the first ShowMessage below, and StartSizeCalculation later takes
    // ownerWindow as the window to notify.
    job->ownerWindow = dialog;
    job->messageOwner = dialog;
    CheckDlgButton(dialog, IDC_ALL_DATA, BST_CHECKED);
    // Nothing can be started until the size calculation has ended and RefreshMainScreen has found
    // a card.
    DisableEverything(app);
    // The argument must be the whole command line, not a part of it. The start goes on after the
    // message, whichever button closes it.
    if (job->commandLine != nullptr && _wcsicmp(job->commandLine, VERSION_ARGUMENT) == 0)
        ShowMessage(job, MB_ICONINFORMATION | MB_OKCANCEL, IDS_MSG_VERSION, job->captionText, VERSION_TEXT);
    const UINT refusal = StartMainScreen(job);
    if (refusal != 0) {
        ShowMessage(job, MB_ICONERROR | MB_OK, refusal);
        // Leaving here posts no WM_START_SIZE_CALCULATION, so a refused start has neither a timer
        // nor a worker to clean up.
        EndDialog(dialog, MAIN_SCREEN_CLOSED);
        return;
    }
    // Posted, not sent, so that WM_INITDIALOG can finish before the worker is started.
    PostMessageW(dialog, WM_START_SIZE_CALCULATION, 0, 0);
}

BOOL StartSizeCalculation(AppContext* app) {
    BackupJob* job = app->job;
    PrepareSizeCalculation(job);
    LoadText(job, IDS_CALCULATING, app->calcText, sizeof app->calcText / sizeof app->calcText[0]);
    if (job->workerThread != nullptr) return FALSE;
    // The job's fields are filled in before CreateThread, because the thread receives the job and
    // may run before the call returns.
    job->workerRoutine = SizeWorker;
    job->noCancel = 0;
    job->notifyWindow = job->ownerWindow;
    job->workerThread = CreateThread(nullptr, 0, WorkerEntry, job, 0, nullptr);
    if (job->workerThread == nullptr) return FALSE;
    job->idleTimerReset();
    return TRUE;
}

// The field's own text serves as the blink state: an empty field gets calcText, a filled one is
// emptied. No separate flag is needed, but anything else written to the field while the timer runs
// is wiped by the next tick.
void BlinkCalcText(AppContext* app) {
    WCHAR text[FIELD_CHARS];
    GetDlgItemTextW(mainScreen, IDC_NEEDED_SIZE, text, FIELD_CHARS);
    SetText(IDC_NEEDED_SIZE, text[0] == 0 ? app->calcText : u"");
    app->job->idleTimerReset();
}

BOOL EndSizeCalculation(AppContext* app) {
    BackupJob* job = app->job;
    // Without a worker thread there is nothing to end, so a stray WM_USER closes no handle and
    // shows no message.
    if (job->workerThread == nullptr) return FALSE;
    // This only gives up the handle; it does not wait for the thread to finish.
    CloseHandle(job->workerThread);
    job->workerThread = nullptr;
    job->workerRoutine = nullptr;
    job->noCancel = 0;
    // Cleared so that a cancel request from this job does not carry over to the next one.
    StoreShared(job->cancelRequested, 0);
    UINT inUse = 0, lowStorage = 0;
    EndSizeCalculationMessages(job, &inUse, &lowStorage);
    // The two messages are independent, so both may appear, the files in use first.
    if (inUse != 0) ShowMessage(job, MB_ICONWARNING | MB_OKCANCEL, inUse);
    if (lowStorage != 0) ShowMessage(job, MB_ICONWARNING | MB_OKCANCEL, lowStorage);
    return TRUE;
}

BOOL RefreshMainScreen(AppContext* app) {
    BackupJob* job = app->job;
    // A routine still set means that a job owns the record, so its flags and sizes are left alone.
    if (job->workerRoutine != nullptr) return FALSE;
    job->flags = 0;
    job->cardFreeBytes = 0;
    app->cardSpaceKnown = 0;
    ShowNeededSize(app);
    WCHAR folder[MAX_PATH];
    if (FindCard(app, folder)) {
        Enable(IDC_ALL_DATA, TRUE);
        Enable(IDC_SELECTED_DATA, TRUE);
        // Comes before UpdateStartButtons because the probe resets and refills the job's flags,
        // from which the buttons are then decided.
        ShowRestoreInfo(app, folder, nullptr);
        UpdateStartButtons(app);
        OnSelectionMode(app);
        return TRUE;
    }
    // Recorded so that a later UpdateStartButtons also keeps both start buttons disabled; the old
    // base path is dropped along with the card.
    job->flags = JF_NO_CARD;
    job->basePath[0] = 0;
    SetText(IDC_CARD_SPACE, u"");
    SetStringText(job, IDC_RESTORE_INFO, IDS_NO_DESTINATION);
    DisableEverything(app);
    return FALSE;
}

void ShowNeededSize(AppContext* app) {
    // Rounded up in 64 bits: a selection within 1023 bytes of 4 GiB must not wrap to 0 KB.
    const unsigned long long kilobytes = ((unsigned long long)SelectionSize(app) + 1023u) / 1024u;
    WCHAR format[FIELD_CHARS], text[FIELD_CHARS];
    LoadText(app->job, IDS_SIZE_KB, format, FIELD_CHARS);
    // 0 bytes give 0 KB, 1 to 1024 give 1 and 1025 give 2. The largest DWORD, 4294967295, gives
    // 4194304, so the cast to int loses nothing.
    _snwprintf(text, FIELD_CHARS, format, (int)kilobytes);
    text[FIELD_CHARS - 1] = 0;
    SetText(IDC_NEEDED_SIZE, text);
    HWND field = GetDlgItem(mainScreen, IDC_NEEDED_SIZE);
    if (field == nullptr) return;
    const LONG_PTR style = GetWindowLongW(field, GWL_STYLE);
    // Only the static control's type bits are replaced, so its other style bits stay. The changed
    // style does not repaint the field by itself, hence the InvalidateRect that follows.
    SetWindowLongW(field, GWL_STYLE, (style & ~(LONG_PTR)SS_TYPEMASK) | SS_RIGHT);
    InvalidateRect(field, nullptr, TRUE);
}

DWORD SelectionSize(AppContext* app) {
    // All data has a total of its own and ignores the category boxes, even those still checked
    // from an earlier selection.
    if (Checked(IDC_ALL_DATA)) return app->job->fullSize;
    const DWORD mask = CheckedCategories();
    // The empty mask is answered here and not passed on, because a selection word of 0 stands for
    // all data.
    return mask == 0 ? 0 : SelectionSizeOf(app->job, mask);
}

// Carries the screen's selection over to the job. All data is passed as 0, so an empty set of
// boxes must not reach that call, or choosing nothing would back up everything.
void ApplySelection(AppContext* app) {
    if (Checked(IDC_ALL_DATA)) {
        ApplySelection(app->job, 0);
        return;
    }
    const DWORD mask = CheckedCategories();
    if (mask != 0) {
        ApplySelection(app->job, mask);
        return;
    }
    // Selected data with nothing chosen (the backup button is disabled then): nothing to back up.
    StoreShared(app->job->expectedBytes, 0);
    app->job->selectedSize = 0;
    app->job->header.categoryMask = 0;
}

// Probes the named backup, or the newest one when baseName is null, and shows what the probe left
// in the job: the base path, the file path and the header. The card's space is shown before the
// result is judged, so it appears even when there is no backup to restore.
void ShowRestoreInfo(AppContext* app, LPCWSTR cardFolder, LPCWSTR baseName) {
    BackupJob* job = app->job;
    const int probed = ProbeRestoreFile(app, cardFolder, baseName);
    ShowCardSpace(app, job->basePath);
    const UINT reason = RestoreInfoReason(job, probed);
    if (reason != 0) {
        SetStringText(job, IDC_RESTORE_INFO, reason);
        Enable(IDC_START_RESTORE, FALSE);
        return;
    }
    WCHAR text[INFO_CHARS], mark[FIELD_CHARS];
    text[0] = 0;
    FormatBackupTime(job, &job->header.createdAt, text, INFO_CHARS);
    if (IsNewestBackup(app, cardFolder, job->filePath)) {
        LoadText(job, IDS_NEWEST_MARK, mark, FIELD_CHARS);
        // Each append starts at the present end and gets only the room left: after 20 characters,
        // 256 - 20 = 236 units. lstrcpynW cuts a longer text and still terminates it.
        lstrcpynW(text + lstrlenW(text), mark, INFO_CHARS - lstrlenW(text));
    }
    lstrcpynW(text + lstrlenW(text), u"\n", INFO_CHARS - lstrlenW(text));
    FormatSelection(app, text, INFO_CHARS, FALSE);
    SetText(IDC_RESTORE_INFO, text);
    Enable(IDC_START_RESTORE, TRUE);
}

void UpdateStartButtons(AppContext* app) {
    const JobFlags flags = app->job->flags;
    if (flags & JF_NO_CARD) {
        Enable(IDC_START_BACKUP, FALSE);
        Enable(IDC_START_RESTORE, FALSE);
    } else if (flags & JF_CANNOT_OPEN) {
        // A restore file that cannot be opened rules out only the restore; a new backup needs just
        // a card and a selection.
        UpdateBackupButton(app);
        Enable(IDC_START_RESTORE, FALSE);
    } else if (flags & (JF_UNUSABLE | JF_UNKNOWN_DATA | JF_OTHER_DEVICE)) {
        Enable(IDC_START_BACKUP, FALSE);
        Enable(IDC_START_RESTORE, FALSE);
    } else {
        UpdateBackupButton(app);
        Enable(IDC_START_RESTORE, TRUE);
    }
}

// Also rewrites the needed size, so a click on a category box needs no other call to update both.
void UpdateBackupButton(AppContext* app) {
    ShowNeededSize(app);
    // Asks the file system each time instead of relying on the last FindCard, so a card folder
    // that has since gone disables the button.
    const BOOL cardThere = GetFileAttributesW(app->cardRoot) != INVALID_FILE_ATTRIBUTES;
    // With all data chosen the boxes do not matter; with selected data at least one must be
    // checked.
    const BOOL selectionMade = !Checked(IDC_SELECTED_DATA) || CheckedCategories() != 0;
    Enable(IDC_START_BACKUP, cardThere && selectionMade ? TRUE : FALSE);
}

void OnSelectionMode(AppContext* app) {
    // Choosing all data disables the boxes but keeps their marks, so going back to selected data
    // brings the earlier choice back.
    EnableCategoryBoxes(app, Checked(IDC_SELECTED_DATA));
    UpdateBackupButton(app);
}

// With enable FALSE the model number is not consulted, so InitMainScreen can call this through
// DisableEverything before StartMainScreen has checked the device.
void EnableCategoryBoxes(AppContext* app, BOOL enable) {
    for (int k = 0; k < CATEGORY_COUNT; k++)
        Enable(IDC_CATEGORY_MY_DOCUMENTS + k, enable && CategoryBoxEnabled(app->job->modelNumber, k));
}

// Searches for the card again, so cardRoot is renewed or emptied as a side effect. One match is
// enough, and the search handle is closed at once. When there is no card or no finished backup it
// shows the message itself, so callers need not add one.
BOOL CheckBackupsExist(AppContext* app) {
    WCHAR folder[MAX_PATH], pattern[MAX_PATH];
    BOOL found = FALSE;
    if (FindCard(app, folder) &&
        _snwprintf(pattern, MAX_PATH, u"%s%s*%s", app->cardRoot, BACKUP_FOLDER, BACKUP_EXTENSION) > 0) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(pattern, &data);
        if (find != INVALID_HANDLE_VALUE) {
            found = TRUE;
            FindClose(find);
        }
    }
    if (!found) ShowMessage(app->job, MB_ICONINFORMATION | MB_OK, IDS_MSG_NOTHING_ON_CARD);
    return found;
}
