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
