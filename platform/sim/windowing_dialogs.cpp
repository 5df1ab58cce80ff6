// Dialogs from classic DIALOG templates: the template reader, creation in the platform's order, the
// modal loop, EndDialog, the default dialog procedure, the dialog keys and the dialog-item helpers.
#include "platform/sim/internal.h"
#include "platform/sim/templates.h"
#include "platform/sim/windowing_state.h"

#include <algorithm>

using sim::internal::Fail;

namespace sim::win {

namespace {

using sim::templates::DialogItem;
using sim::templates::DialogTemplate;

// Pixels per 4 horizontal and 8 vertical dialog units, fixed per face and size so that layouts do not
// depend on the fonts a machine has.
void BaseUnits(std::u16string_view face, WORD points, int& x, int& y) {
    // A size of 0 is scaled as 9 points, the size at which the divisions below give back their
    // plain factors.
    if (points == 0) points = 9;
    if (face == u"ＭＳ ゴシック" || face == u"MS Gothic") {
        // Adding 4 before dividing by 9 rounds to the nearest pixel: at 10 points x is 124 / 9 =
        // 13 and y is 224 / 9 = 24.
        x = (12 * points + 4) / 9;
        y = (22 * points + 4) / 9;
    } else {
        x = (14 * points + 4) / 9;
        y = (24 * points + 4) / 9;
    }
}

// Dialogs with the same face and size share one handle, so no dialog may delete it. A creation
// that gave null is tried again on the next call.
HFONT TemplateFont(std::u16string_view face, WORD points) {
    static std::mutex mutex;
    static std::map<std::pair<std::u16string, WORD>, HFONT> fonts; // kept for the program's run
    std::lock_guard lock(mutex);
    HFONT& font = fonts[{std::u16string(face), points}];
    if (!font) {
        LOGFONTW logFont{};
        // 192 pixels to the inch, so 9 points give -24. The negative sign asks for character
        // height, not cell height.
        logFont.lfHeight = -static_cast<LONG>(points * 192 / 72);
        logFont.lfWeight = FW_NORMAL;
        logFont.lfCharSet = DEFAULT_CHARSET;
        // A longer face name is cut; the zeroed structure supplies the terminator.
        size_t n = std::min(face.size(), static_cast<size_t>(LF_FACESIZE - 1));
        std::copy_n(face.data(), n, logFont.lfFaceName);
        font = CreateFontIndirectW(&logFont);
    }
    return font;
}

// Rounds to nearest, with halves going away from zero, so mirrored coordinates stay mirrored. With
// base 14 and per 4, 7 units give (98 + 2) / 4 = 25 and -7 units give -25.
int ToPixels(int units, int base, int per) {
    return (units * base + (units >= 0 ? per / 2 : -(per / 2))) / per;
}

std::u16string ItemClass(const DialogItem& item) {
    return item.className.empty() ? ClassOfOrdinal(item.classOrdinal) : item.className;
}

std::u16string Number(int n) {
    return sim::FromUtf8(std::to_string(n));
}

// Tests each control's own WS_VISIBLE style, so it also works while the dialog itself is still
// hidden. Null when no child qualifies.
HWND FirstTabStop(HWND dialog, bool enabledOnly) {
    for (HWND child : ChildrenOf(dialog)) {
        WindowPtr c = Find(child);
        if (!c || !(c->style & WS_TABSTOP) || !(c->style & WS_VISIBLE)) continue;
        if (enabledOnly && (c->style & WS_DISABLED)) continue;
        return child;
    }
    return nullptr;
}

// Builds the dialog; null with the last error set. The dialog is not yet shown.
HWND CreateFromTemplate(HINSTANCE instance, const uint8_t* bytes, size_t size, int templateId, HWND owner,
                        DLGPROC procedure, LPARAM param, bool modal, bool* visible) {
    // Parsing comes before any window is made, so a malformed template leaves nothing to undo.
    std::optional<DialogTemplate> t = sim::templates::ParseDialog(std::span<const uint8_t>(bytes, size));
    if (!t) return Fail(ERROR_INVALID_DATA, static_cast<HWND>(nullptr));
    WindowPtr ownerWindow;
    if (owner && !(ownerWindow = Find(owner))) owner = nullptr; // a dead owner counts as none
    int baseX, baseY;
    BaseUnits(t->faceName, t->pointSize, baseX, baseY);
    int width = ToPixels(t->cx, baseX, 4), height = ToPixels(t->cy, baseY, 8);
    RECT rect{ToPixels(t->x, baseX, 4), ToPixels(t->y, baseY, 8), 0, 0};
    // Centring replaces the template's x and y. In a work area 1920 wide, a dialog 700 wide starts
    // 610 pixels from its left edge.
    if (t->style & DS_CENTER) {
        RECT work = WorkArea();
        rect.left = work.left + (work.right - work.left - width) / 2;
        rect.top = work.top + (work.bottom - work.top - height) / 2;
    }
    rect.right = rect.left + width;
    rect.bottom = rect.top + height;
    *visible = modal || (t->style & WS_VISIBLE);
    std::u16string className = t->className.empty() ? u"#32770" : t->className;
    // WS_VISIBLE is held back so that the controls and WM_INITDIALOG are done before anything
    // appears; the callers show the dialog afterwards.
    HWND dialog = MakeWindow(t->exStyle, className, t->caption.c_str(), t->style & ~WS_VISIBLE, rect, owner,
                             0, instance, nullptr, false);
    if (!dialog) return nullptr;
    WindowPtr d = Find(dialog);
    HFONT font = (t->style & DS_SETFONT) ? TemplateFont(t->faceName, t->pointSize) : SystemFont();
    {
        // These fields must be set before the first message below, because DialogProc reads the
        // procedure from them. The lock covers only the assignments, as DialogProc takes the same
        // mutex.
        std::lock_guard lock(W().mutex);
        d->isDialog = true;
        d->modal = modal;
        d->dialogProc = procedure;
        d->templateId = templateId;
        d->baseX = baseX;
        d->baseY = baseY;
        d->font = font;
        if (className != u"#32770") d->proc = DialogProc;
    }
    Journal("dialog created", Number(templateId));
    // This precedes the controls and WM_INITDIALOG, so a dialog procedure reached from here finds
    // no items yet.
    SendSize(dialog);
    for (const DialogItem& item : t->items) {
        RECT r{ToPixels(item.x, baseX, 4), ToPixels(item.y, baseY, 8), 0, 0};
        r.right = r.left + ToPixels(item.cx, baseX, 4);
        r.bottom = r.top + ToPixels(item.cy, baseY, 8);
        // Each control is made as CreateWindowExW makes a window, so it fails where that call would.
        const DWORD injected = sim::faults::Check("CreateWindowExW");
        HWND control =
            injected ? nullptr
                     : MakeWindow(item.exStyle, ItemClass(item), item.text.c_str(), item.style | WS_CHILD, r,
                                  dialog, static_cast<short>(item.id), instance, nullptr, true);
        if (!control) {
            // The error is read before DestroyWindow, which could overwrite it.
            DWORD error = injected ? injected : GetLastError();
            // One failed control abandons the whole dialog, along with the controls already made,
            // and WM_INITDIALOG is never sent.
            DestroyWindow(dialog);
            // Only a missing class keeps its own error code; other failures are reported as
            // invalid data.
            return Fail(error == ERROR_CLASS_DOES_NOT_EXIST ? error : ERROR_INVALID_DATA,
                        static_cast<HWND>(nullptr));
        }
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    // Disabled controls count here, since the procedure may still enable them in WM_INITDIALOG.
    // The focus search afterwards accepts only enabled ones.
    HWND first = FirstTabStop(dialog, false);
    LRESULT focusDefault = SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
    // The procedure may have destroyed the dialog while handling WM_INITDIALOG.
    if (!IsWindow(dialog)) return Fail(ERROR_INVALID_WINDOW_HANDLE, static_cast<HWND>(nullptr));
    // Nonzero asks for the default focus. Zero means the procedure has placed the focus itself, so
    // it is left alone. The search is repeated because initialisation may have changed which
    // controls are enabled or visible.
    if (focusDefault)
        if (HWND focus = FirstTabStop(dialog, true)) SetFocus(focus);
    return dialog;
}

// The outputs are written only on success. The bytes belong to the loaded module, so the caller
// must not free them. A template named by string has id 0.
bool LocateTemplate(HINSTANCE instance, LPCWSTR name, const uint8_t** bytes, size_t* size, int* id) {
    HRSRC found = FindResourceW(instance, name, RT_DIALOG);
    if (!found) return false;
    HGLOBAL loaded = LoadResource(instance, found);
    if (!loaded) return false;
    *bytes = static_cast<const uint8_t*>(LockResource(loaded));
    *size = SizeofResource(instance, found);
    *id = IS_INTRESOURCE(name) ? static_cast<int>(reinterpret_cast<uintptr_t>(name)) : 0;
    return true;
}

void ShowDialog(HWND dialog) {
    ShowWindow(dialog, SW_SHOW);
    // Looked up after showing, since the messages sent by ShowWindow may destroy the dialog.
    WindowPtr d = Find(dialog);
    if (d) Journal("dialog shown", Number(d->templateId));
}

// The control a press of Enter means: the focused push button, else the first default push button, else
// the IDOK control.
HWND DefaultButton(HWND dialog) {
    HWND focus = GetFocus();
    if (WindowPtr f = Find(focus); f && f->parent == dialog && sim::EqualFolded(f->className, u"BUTTON")) {
        // Check boxes and radio buttons are BUTTON windows too, but fail this test, so Enter on
        // them goes to the default button.
        DWORD type = f->style & BS_TYPEMASK;
        if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON) return focus;
    }
    // A disabled default button is still returned; SendDialogCommand then drops the command
    // instead of falling back to IDOK.
    for (HWND child : ChildrenOf(dialog))
        if (WindowPtr c = Find(child);
            c && sim::EqualFolded(c->className, u"BUTTON") && (c->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            return child;
    return GetDlgItem(dialog, IDOK);
}

// Sends the command of a dialog key; dropped when its control exists and is disabled.
void SendDialogCommand(HWND dialog, int id, HWND control) {
    // A null control does not stop the command, so Escape sends IDCANCEL even in a dialog without
    // a Cancel button.
    if (control && !IsWindowEnabled(control)) return;
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
}

// The ancestor counts as inside itself, so messages to the dialog window pass as well as those to
// its controls at any depth.
bool IsInside(HWND window, HWND ancestor) {
    for (WindowPtr p = Find(window); p; p = p->parent ? Find(p->parent) : nullptr)
        if (p->handle == ancestor) return true;
    return false;
}

} // namespace

// The window procedure behind dialogs: it offers each message to the dialog's own procedure first
// and applies the default handling only when that returns zero.
LRESULT DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowPtr d = Find(dialog);
    if (!d) return 0;
    DLGPROC procedure;
    {
        std::lock_guard lock(W().mutex);
        procedure = d->dialogProc;
        // Cleared for each message, so a handled message with no result set answers 0. A nested
        // message to the same dialog clears it too, so a procedure should set its result last.
        d->messageResult = 0;
    }
    // Called without the lock, because the procedure may send messages or call EndDialog, and both
    // lead back to this mutex.
    INT_PTR handled = procedure ? procedure(dialog, message, wParam, lParam) : 0;
    // For these messages the procedure's return value is itself the answer, not a handled flag.
    if (message == WM_INITDIALOG || message == WM_CTLCOLORSTATIC) return handled;
    if (handled) {
        std::lock_guard lock(W().mutex);
        return d->messageResult;
    }
    switch (message) {
    case WM_CLOSE:
        // Closing becomes the Cancel command, so a disabled Cancel button blocks it. Nothing is
        // destroyed here; ending the dialog is left to the procedure.
        SendDialogCommand(dialog, IDCANCEL, GetDlgItem(dialog, IDCANCEL));
        return 0;
    case WM_CTLCOLORSTATIC:
        return 0;
    default:
        return DefWindowProcW(dialog, message, wParam, lParam);
    }
}

} // namespace sim::win

using namespace sim::win;

// Passes through the dialog's own procedure again, so a dialog procedure that forwards its current
// message here re-enters itself.
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    return DialogProc(dialog, message, wParam, lParam);
}

// Returns the value given to EndDialog, or -1 when the dialog could not be created.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC procedure, LPARAM param) {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    int id = 0;
    if (!LocateTemplate(instance, name, &bytes, &size, &id)) return -1;
    bool visible = true;
    HWND dialog = CreateFromTemplate(instance, bytes, size, id, owner, procedure, param, true, &visible);
    if (!dialog) return -1;
    // Held across the loop, because the ended flag and the result are read after the window may be
    // gone.
    WindowPtr d = Find(dialog);
    HWND ownerTop = d->owner;
    bool disabledOwner = false;
    // If EndDialog was already called during WM_INITDIALOG, the dialog is never shown and the loop
    // is skipped.
    if (!d->ended) {
        // Only an owner that was enabled is disabled and later restored; one disabled by someone
        // else stays so.
        if (ownerTop && IsWindowEnabled(ownerTop)) {
            EnableWindow(ownerTop, FALSE);
            disabledOwner = true;
        }
        ShowDialog(dialog);
        RunLoop([&] { return d->ended || d->destroying; }, dialog);
    }
    // The owner is enabled before the dialog is destroyed, since a disabled window cannot take
    // over the activation and another window would come forward.
    if (disabledOwner && IsWindow(ownerTop)) EnableWindow(ownerTop, TRUE);
    INT_PTR result;
    {
        std::lock_guard lock(W().mutex);
        result = d->result;
    }
    if (IsWindow(dialog)) DestroyWindow(dialog);
    Journal("dialog destroyed", sim::FromUtf8(std::to_string(id)));
    if (ownerTop && IsWindow(ownerTop) && IsWindowVisible(ownerTop)) SetForegroundWindow(ownerTop);
    return result;
}

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC procedure, LPARAM param) {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    int id = 0;
    if (!LocateTemplate(instance, name, &bytes, &size, &id)) return nullptr;
    bool visible = false;
    HWND dialog = CreateFromTemplate(instance, bytes, size, id, owner, procedure, param, false, &visible);
    // A modeless dialog appears only if its template has WS_VISIBLE; otherwise the caller shows
    // it.
    if (dialog && visible && !Find(dialog)->ended) ShowDialog(dialog);
    return dialog;
}

HWND CreateDialogIndirectParamW(HINSTANCE instance, LPCVOID dialogTemplate, HWND owner, DLGPROC procedure,
                                LPARAM param) {
    if (DWORD e = sim::faults::Check("CreateDialogIndirectParamW"))
        return Fail(e, static_cast<HWND>(nullptr));
    if (!dialogTemplate) return Fail(ERROR_INVALID_PARAMETER, static_cast<HWND>(nullptr));
    // A template from the program's resources is read within its bounds; one the caller built is read
    // as far as its items reach.
    size_t size = 0x10000;
    int id = 0;
    // For a pointer outside the program's resources, the 64 KB limit and id 0 set above remain.
    ResourceExtent(dialogTemplate, &size, &id);
    bool visible = false;
    HWND dialog = CreateFromTemplate(instance, static_cast<const uint8_t*>(dialogTemplate), size, id, owner,
                                     procedure, param, false, &visible);
    if (dialog && visible && !Find(dialog)->ended) ShowDialog(dialog);
    return dialog;
}

// Destroys nothing. A modal dialog is marked and hidden, and DialogBoxParamW leaves its loop and
// destroys it; a modeless one is only hidden, and its owner must destroy it.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    WindowPtr d = FindOrFail(dialog);
    if (!d) return FALSE;
    if (!d->isDialog) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    bool first;
    {
        std::lock_guard lock(W().mutex);
        // The first call decides the result: EndDialog with 1 and then with 2 makes
        // DialogBoxParamW return 1.
        first = !d->ended;
        if (d->modal && first) d->result = result;
        d->ended = d->ended || d->modal;
    }
    if (first && d->modal)
        Journal("dialog ended", sim::FromUtf8(std::to_string(d->templateId) + " " + std::to_string(result)));
    if (!d->destroying) ShowWindow(dialog, SW_HIDE);
    return TRUE;
}

// TRUE means the message has been fully dealt with, dispatching included, so the caller must not
// dispatch it again.
BOOL IsDialogMessageW(HWND dialog, LPMSG message) {
    if (!message || !Find(dialog) || !message->hwnd || !IsInside(message->hwnd, dialog)) return FALSE;
    if (message->message == WM_KEYDOWN) {
        switch (message->wParam) {
        case VK_RETURN: {
            HWND button = DefaultButton(dialog);
            // With neither a default button nor an IDOK control, IDOK is still sent, with a null
            // control.
            SendDialogCommand(dialog, button ? GetDlgCtrlID(button) : IDOK, button);
            return TRUE;
        }
        case VK_ESCAPE:
            SendDialogCommand(dialog, IDCANCEL, GetDlgItem(dialog, IDCANCEL));
            return TRUE;
        case VK_TAB: {
            std::vector<HWND> stops;
            // The list is rebuilt on each Tab, so controls enabled or hidden since the last press
            // are taken into account.
            for (HWND child : ChildrenOf(dialog))
                if (WindowPtr c = Find(child);
                    c && (c->style & WS_TABSTOP) && (c->style & WS_VISIBLE) && !(c->style & WS_DISABLED))
                    stops.push_back(child);
            if (!stops.empty()) {
                auto it = std::find(stops.begin(), stops.end(), GetFocus());
                // With stops A, B and C, focus moves from A to B and from C back to A. Focus on
                // anything outside the list also goes to A.
                SetFocus(it == stops.end() || it + 1 == stops.end() ? stops.front() : *(it + 1));
            }
            return TRUE;
        }
        default:
            break;
        }
    }
    TranslateMessage(message);
    DispatchMessageW(message);
    return TRUE;
}

// Searches direct children only, and the first match wins among duplicates. Comparing low words
// lets 65535 find a control whose id was sign-extended to -1 at creation.
HWND GetDlgItem(HWND dialog, int id) {
    if (!FindOrFail(dialog)) return nullptr;
    for (HWND child : ChildrenOf(dialog))
        if (WindowPtr c = Find(child); c && LOWORD(c->id) == LOWORD(id)) return child;
    return Fail(ERROR_CONTROL_ID_NOT_FOUND, static_cast<HWND>(nullptr));
}

// 0 can mean an invalid window or a control whose id is 0.
int GetDlgCtrlID(HWND control) {
    WindowPtr c = FindOrFail(control);
    return c ? c->id : 0;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SetWindowTextW(control, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int max) {
    // Emptied first, so the caller has a valid empty string even when the control is missing.
    if (buffer && max > 0) buffer[0] = 0;
    HWND control = GetDlgItem(dialog, id);
    return control ? static_cast<UINT>(GetWindowTextW(control, buffer, max)) : 0;
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SendMessageW(control, message, wParam, lParam) : 0;
}

// Each edge is scaled as a coordinate, whereas creation scales widths. With base 14, edges 1 and 2
// become 4 and 7, a width of 3, while a width of 1 unit alone becomes 4.
BOOL MapDialogRect(HWND dialog, LPRECT rect) {
    WindowPtr d = FindOrFail(dialog);
    if (!d || !rect) return FALSE;
    if (!d->isDialog) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    rect->left = ToPixels(rect->left, d->baseX, 4);
    rect->right = ToPixels(rect->right, d->baseX, 4);
    rect->top = ToPixels(rect->top, d->baseY, 8);
    rect->bottom = ToPixels(rect->bottom, d->baseY, 8);
    return TRUE;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) return FALSE;
    SendMessageW(control, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    return control ? static_cast<UINT>(SendMessageW(control, BM_GETCHECK, 0, 0)) : 0;
}

// Ids in the range without a control are skipped. For 10 to 12 with check 11, 10 and 12 are
// cleared and 11 is set; a check outside the range clears them all.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
    if (!FindOrFail(dialog)) return FALSE;
    for (int id = first; id <= last; ++id)
        if (HWND control = GetDlgItem(dialog, id))
            SendMessageW(control, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
    return TRUE;
}
