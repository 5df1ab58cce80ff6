// The shell's part of the user interface: full-screen shell dialogs.
#include "platform/shell.h"
#include "platform/sim/internal.h"
#include "platform/sim/windowing_state.h"

using sim::internal::Fail;
using namespace sim::win;

BOOL SHInitDialog(PSHINITDLGINFO info) {
    if (!info || !(info->dwMask & SHIDIM_FLAGS)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    WindowPtr d = Find(info->hDlg);
    if (!d || !d->isDialog) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (info->dwFlags & SHIDIF_SIPDOWN) Journal("input panel", u"down");
    if (info->dwFlags & SHIDIF_SIZEDLGFULLSCREEN) {
        {
            std::lock_guard lock(W().mutex);
            d->fullScreen = true;
            d->doneButton = (info->dwFlags & SHIDIF_DONEBUTTON) != 0;
        }
        RECT work = WorkArea();
        // Sized now, inside WM_INITDIALOG, and WM_SIZE goes out even when the size was already right: it is
        // what lays the controls out for the orientation the program starts in.
        {
            std::lock_guard lock(W().mutex);
            d->rect = work;
        }
        SendSize(info->hDlg);
    } else if (info->dwFlags & SHIDIF_DONEBUTTON) {
        std::lock_guard lock(W().mutex);
        d->doneButton = true;
    }
    return TRUE;
}

BOOL SHInitExtraControls() {
    return TRUE;
}

BOOL SHHandleWMActivate(HWND window, WPARAM wParam, LPARAM, PSHACTIVATEINFO info, DWORD) {
    if (!info || info->cbSize != sizeof(SHACTIVATEINFO) || !Find(window))
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    info->fActive = LOWORD(wParam) != WA_INACTIVE;
    if (!info->fActive) info->hwndLastFocus = GetFocus();
    return TRUE;
}

BOOL SHHandleWMSettingChange(HWND window, WPARAM, LPARAM, PSHACTIVATEINFO info) {
    if (!info || info->cbSize != sizeof(SHACTIVATEINFO)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    WindowPtr p = FindOrFail(window);
    if (!p) return FALSE;
    if (p->parent) return TRUE;
    RECT work = WorkArea();
    return SetWindowPos(window, nullptr, work.left, work.top, work.right - work.left, work.bottom - work.top,
                        SWP_NOZORDER | SWP_NOACTIVATE);
}
