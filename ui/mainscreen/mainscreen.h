// The main screen of Vantrell2: its card discovery and the routines the other screens call.
#pragma once

#include "platform/base.h"
#include "platform/windowing.h"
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

// ---- The main screen itself (dialogs 131 and 132) -------------------------------------------------------
// Private message of the main screen: start the size calculation (posted once by its initialisation).
#define WM_START_SIZE_CALCULATION (WM_USER + 1)
// Timers of the main screen: the blinking text of the size calculation, the reboots after a job.
#define TIMER_CALC_BLINK 3
#define TIMER_REBOOT_AFTER_BACKUP 5
#define TIMER_REBOOT_AFTER_RESTORE 6
#define CALC_BLINK_MS 750

INT_PTR MainScreenProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// The screen's start: every control but the checked radio 1018 disabled, the version message for "-?",
// the device identity and the work area (the screen ends with 16 after message 3 or 32), then the size
// calculation is posted.
void InitMainScreen(AppContext* app, HWND dialog);
// Starts the size worker, which reports to the main screen. FALSE when one is held already or the thread
// cannot be made.
BOOL StartSizeCalculation(AppContext* app);
// Timer 3: the needed-size field shows calcText and nothing in turn; the idle timer is reset.
void BlinkCalcText(AppContext* app);
// Closes the size worker's handle and clears the job's worker fields; shows the messages for files in use
// and for low storage. FALSE when no worker handle was held.
BOOL EndSizeCalculation(AppContext* app);
// Finds the card, probes the newest backup and sets every control. FALSE (and JF_NO_CARD) without a card;
// FALSE without change while a job runs.
BOOL RefreshMainScreen(AppContext* app);
// The needed-size field: the selection in kilobytes, rounded up, right-aligned.
void ShowNeededSize(AppContext* app);
void UpdateStartButtons(AppContext* app);
void UpdateBackupButton(AppContext* app);
void OnSelectionMode(AppContext* app);
// Enables or disables the six category boxes; those of categories ③ and ⑥ stay disabled on the models
// that cannot back them up alone.
void EnableCategoryBoxes(AppContext* app, BOOL enable);
