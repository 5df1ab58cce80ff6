// The start confirmation of a backup or restore, and the warning list shown after one.
#include "platform/windowing.h"
#include "resources/resource.h"
#include "ui/messages/messages.h"

#define CONFIRM_TEXT_CHARS 1024
#define CAPTION_CHARS 120
// LoadStringW counts the terminating null in this size, so a heading keeps at most 99 characters.
#define WARNING_HEADING_CHARS 100
// Where the confirmation sits: below the main screen's text in portrait, in the middle in landscape.
#define PORTRAIT_X 2
#define PORTRAIT_Y 112
#define LANDSCAPE_X 87
#define LANDSCAPE_Y 57
#define NOTICE_COLOR RGB(255, 0, 0)
#define NOTICE_BACKGROUND RGB(255, 255, 255)

namespace {

// Height must exceed width for portrait, so a square screen gets the landscape position.
// SWP_NOSIZE makes the two zero sizes ignored.
void PlaceConfirmDialog(HWND dialog) {
    const bool portrait = GetSystemMetrics(SM_CYSCREEN) > GetSystemMetrics(SM_CXSCREEN);
    SetWindowPos(dialog, nullptr, portrait ? PORTRAIT_X : LANDSCAPE_X, portrait ? PORTRAIT_Y : LANDSCAPE_Y, 0,
                 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void SetItemString(HWND dialog, HINSTANCE instance, int control, UINT id) {
    WCHAR text[CONFIRM_TEXT_CHARS];
    // Emptied first, so that a string that fails to load leaves the control blank instead of
    // showing uninitialised stack memory.
    text[0] = 0;
    LoadStringW(instance, id, text, CONFIRM_TEXT_CHARS);
    SetDlgItemTextW(dialog, control, text);
}

void InitConfirmDialog(HWND dialog, LPARAM ids) {
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongW(dialog, GWL_HINSTANCE));
    const WPARAM font = reinterpret_cast<WPARAM>(GetStockObject(SYSTEM_FONT));
    SendDlgItemMessageW(dialog, IDOK, WM_SETFONT, font, TRUE);
    SendDlgItemMessageW(dialog, IDCANCEL, WM_SETFONT, font, TRUE);
    // Unpacks the two ids in the order ConfirmStart packed them; both places must change together.
    SetItemString(dialog, instance, IDC_CONFIRM_TEXT, LOWORD(ids));
    SetItemString(dialog, instance, IDC_CONFIRM_NOTICE, HIWORD(ids));
    WCHAR caption[CAPTION_CHARS];
    caption[0] = 0;
    LoadStringW(instance, IDS_CAPTION, caption, CAPTION_CHARS);
    SetWindowTextW(dialog, caption);
    MessageBeep(MB_ICONQUESTION);
}

} // namespace

INT_PTR ConfirmDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        InitConfirmDialog(dialog, lParam);
        // No focus on the default button: a stray key must not start the job.
        return FALSE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    case WM_CTLCOLORSTATIC:
        // FALSE leaves the other static controls in their default colours.
        if (GetDlgCtrlID(reinterpret_cast<HWND>(lParam)) != IDC_CONFIRM_NOTICE) return FALSE;
        SetTextColor(reinterpret_cast<HDC>(wParam), NOTICE_COLOR);
        SetBkColor(reinterpret_cast<HDC>(wParam), NOTICE_BACKGROUND);
        // The returned brush fills the control behind the text, so it has to match
        // NOTICE_BACKGROUND. A stock brush needs no deletion.
        return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    case WM_SIZE:
    case WM_SETTINGCHANGE:
        // WM_INITDIALOG does not position the dialog; that happens here, and again when a settings
        // change such as a rotation arrives. The move keeps the size, so it does not set off
        // another WM_SIZE.
        PlaceConfirmDialog(dialog);
        return FALSE;
    default:
        return FALSE;
    }
}

int ConfirmStart(const BackupJob* job, UINT textId, UINT noticeId) {
    // Ids 300 and 301 give 0x012D012C: the text id in the low half, the notice id in the high
    // half. The masks keep either from spilling into the other.
    const LPARAM ids = LPARAM((textId & 0xFFFFu) | ((noticeId & 0xFFFFu) << 16));
    const INT_PTR answer = DialogBoxParamW(job->instance, MAKEINTRESOURCEW(IDD_CONFIRM), job->ownerWindow,
                                           ConfirmDialogProc, ids);
    // A confirmation that could not be shown was not given.
    return answer == IDOK ? IDOK : IDCANCEL;
}

void LoadWarningHeading(BackupJob* job, UINT headingId) {
    if (job->warningText == nullptr) return;
    // Cutting the text here drops the earlier lines even when the heading fails to load.
    job->warningText[0] = 0;
    LoadStringW(job->instance, headingId, job->warningText, WARNING_HEADING_CHARS);
}

// headingId counts only without a work area; otherwise the heading is the one LoadWarningHeading
// put in warningText before the job.
void ShowWarningList(const BackupJob* job, UINT headingId) {
    if (job->warningText != nullptr)
        ShowMessageText(job, MB_ICONWARNING | MB_OKCANCEL, job->warningText);
    else
        ShowMessage(job, MB_ICONWARNING | MB_OKCANCEL, headingId);
}
