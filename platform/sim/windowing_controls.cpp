// The controls: push buttons, check and radio boxes, group boxes, statics, the progress bar; the
// built-in classes they belong to.
#include "platform/sim/internal.h"
#include "platform/sim/windowing_state.h"

#include <algorithm>

namespace sim::win {

namespace {

// The button types are numbers within BS_TYPEMASK, not single bits, so the masked value is
// compared whole.
bool IsRadio(DWORD style) {
    DWORD type = style & BS_TYPEMASK;
    return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
}

// The radio buttons of the button's group: from the nearest control at or before it with WS_GROUP to the
// next control with WS_GROUP.
void UncheckGroupExcept(HWND button) {
    WindowPtr b = Find(button);
    if (!b || !b->parent) return;
    std::vector<HWND> siblings = ChildrenOf(b->parent);
    auto self = std::find(siblings.begin(), siblings.end(), button);
    if (self == siblings.end()) return;
    auto begin = self;
    // When no control before the button has WS_GROUP, the walk ends at the first sibling and the
    // group starts there.
    while (begin != siblings.begin()) {
        WindowPtr s = Find(*begin);
        if (s && (s->style & WS_GROUP)) break;
        --begin;
    }
    for (auto it = begin; it != siblings.end(); ++it) {
        WindowPtr s = Find(*it);
        if (!s) continue;
        // The first control may carry WS_GROUP itself, so only a later one ends the group. With
        // A(group) B C D(group) and C clicked, A and B are cleared and D is left alone.
        if (it != begin && (s->style & WS_GROUP)) break;
        if (*it != button && sim::EqualFolded(s->className, u"BUTTON") && IsRadio(s->style)) {
            std::lock_guard lock(W().mutex);
            if (s->check != BST_UNCHECKED) s->needsPaint = true;
            s->check = BST_UNCHECKED;
        }
    }
}

// Applies the automatic state change of the button's type, then tells the parent. The state is
// changed first, so a parent that asks BM_GETCHECK while it handles BN_CLICKED gets the new value.
// Types without AUTO keep their check; the parent has to set it.
void Click(HWND button) {
    WindowPtr b = Find(button);
    if (!b) return;
    DWORD type;
    {
        std::lock_guard lock(W().mutex);
        type = b->style & BS_TYPEMASK;
        if (type == BS_GROUPBOX) return;
        if (type == BS_AUTOCHECKBOX) b->check = b->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        // Cycles unchecked, checked, indeterminate: 0, 1, 2 and back to 0.
        if (type == BS_AUTO3STATE) b->check = (b->check + 1) % 3;
        if (type == BS_AUTORADIOBUTTON) b->check = BST_CHECKED;
        b->needsPaint = true;
    }
    if (type == BS_AUTORADIOBUTTON) UncheckGroupExcept(button);
    // Sent without the lock, because the handler can run for long and may destroy the button; b
    // keeps the state alive until Click returns.
    if (HWND parent = b->parent)
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(b->id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

bool InClient(HWND window, LPARAM point) {
    RECT client;
    GetClientRect(window, &client);
    // The coordinates are signed, so a release left of or above the button comes out negative and
    // fails the test. Right and bottom are exclusive: a width of 50 accepts x from 0 to 49.
    int x = GET_X_LPARAM(point), y = GET_Y_LPARAM(point);
    return x >= 0 && y >= 0 && x < client.right && y < client.bottom;
}

} // namespace

LRESULT ButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowPtr b = Find(button);
    if (!b) return 0;
    switch (message) {
    case WM_LBUTTONDOWN:
        if (!IsWindowEnabled(button)) return 0;
        {
            std::lock_guard lock(W().mutex);
            b->pushed = true;
            b->needsPaint = true;
        }
        // SetFocus sends messages to both windows concerned, so it is called after the lock is
        // released.
        if ((b->style & BS_TYPEMASK) != BS_GROUPBOX) SetFocus(button);
        return 0;
    case WM_LBUTTONUP: {
        bool wasPushed;
        {
            std::lock_guard lock(W().mutex);
            // The pushed mark is cleared wherever the button-up lands, so a press that is dragged
            // off the button runs no command and leaves nothing behind for the next button-up.
            wasPushed = b->pushed;
            b->pushed = false;
        }
        // The command is sent from the button-up itself, so what it runs (a modal dialog) runs inside it.
        if (wasPushed && IsWindowEnabled(button) && InClient(button, lParam)) Click(button);
        return 0;
    }
    case BM_CLICK:
        if (IsWindowEnabled(button)) Click(button);
        return 0;
    case BM_GETCHECK: {
        std::lock_guard lock(W().mutex);
        return b->check;
    }
    case BM_SETCHECK: {
        DWORD type = b->style & BS_TYPEMASK;
        if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_GROUPBOX) return 0;
        std::lock_guard lock(W().mutex);
        UINT check = static_cast<UINT>(wParam);
        // A value out of range, or indeterminate for a type with only two states, is stored as
        // checked: 2 sent to a BS_AUTOCHECKBOX becomes 1.
        if (check > BST_INDETERMINATE ||
            (check == BST_INDETERMINATE && type != BS_3STATE && type != BS_AUTO3STATE))
            check = BST_CHECKED;
        b->check = check;
        b->needsPaint = true;
        return 0;
    }
    case BM_GETSTATE: {
        std::lock_guard lock(W().mutex);
        // The check state takes the low two bits, 0x4 means pushed and 0x8 focused, so a checked
        // button with the focus answers 0x9. GetFocus locks the same mutex again, which therefore
        // has to be recursive.
        return static_cast<LRESULT>(b->check | (b->pushed ? 0x4u : 0u) | (GetFocus() == button ? 0x8u : 0u));
    }
    case BM_SETSTATE: {
        std::lock_guard lock(W().mutex);
        b->pushed = wParam != 0;
        return 0;
    }
    case WM_KEYDOWN:
        if (wParam == VK_SPACE && IsWindowEnabled(button)) Click(button);
        return 0;
    default:
        return DefWindowProcW(button, message, wParam, lParam);
    }
}

LRESULT StaticProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowPtr s = Find(control);
    if (!s) return 0;
    if (message != WM_PAINT) return DefWindowProcW(control, message, wParam, lParam);
    // The parent chooses the colours while the static paints; what it set on the device context stays in
    // the static's state for whoever draws the screen.
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(control, &paint);
    {
        // Colours of an earlier paint are cleared before the parent is asked, so only what it sets
        // this time can remain.
        std::lock_guard lock(W().mutex);
        s->textColor.reset();
        s->backColor.reset();
    }
    LRESULT brush = s->parent ? SendMessageW(s->parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                             reinterpret_cast<LPARAM>(control))
                              : 0;
    {
        std::lock_guard lock(W().mutex);
        s->colored = brush != 0;
        // Without a brush from the parent the static counts as uncoloured, and colours set during
        // the message are dropped too.
        if (!s->colored) {
            s->textColor.reset();
            s->backColor.reset();
        }
    }
    EndPaint(control, &paint);
    return 0;
}

LRESULT ProgressProc(HWND bar, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowPtr p = Find(bar);
    if (!p) return 0;
    std::unique_lock lock(W().mutex);
    // std::clamp needs its low bound not above its high one; the std::max sees to that. With a
    // range of 50 to 10 the position becomes 50.
    auto clamp = [&] {
        p->position = std::clamp(p->position, p->rangeLow, std::max(p->rangeLow, p->rangeHigh));
    };
    switch (message) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
        LRESULT previous = MAKELPARAM(p->rangeLow, p->rangeHigh);
        if (message == PBM_SETRANGE) {
            // The two halves are signed 16-bit values: a low word of 0xFFF6 is -10. PBM_SETRANGE32
            // carries full integers instead.
            p->rangeLow = static_cast<short>(LOWORD(lParam));
            p->rangeHigh = static_cast<short>(HIWORD(lParam));
        } else {
            p->rangeLow = static_cast<int>(wParam);
            p->rangeHigh = static_cast<int>(lParam);
        }
        clamp();
        p->needsPaint = true;
        return previous;
    }
    case PBM_SETPOS:
    case PBM_DELTAPOS:
    case PBM_STEPIT: {
        int previous = p->position;
        if (message == PBM_SETPOS) p->position = static_cast<int>(wParam);
        if (message == PBM_DELTAPOS) p->position += static_cast<int>(wParam);
        if (message == PBM_STEPIT) {
            p->position += p->step;
            // A step past the end wraps round by the excess: range 0 to 100, position 95 and step
            // 10 give 105, then 5. The clamp afterwards catches a step longer than the range.
            if (p->position > p->rangeHigh) p->position = p->rangeLow + (p->position - p->rangeHigh);
        }
        clamp();
        p->needsPaint = true;
        return previous;
    }
    case PBM_SETSTEP: {
        int previous = p->step;
        p->step = static_cast<int>(wParam);
        return previous;
    }
    case PBM_GETRANGE: {
        if (auto* range = reinterpret_cast<PBRANGE*>(lParam)) *range = PBRANGE{p->rangeLow, p->rangeHigh};
        return wParam ? p->rangeLow : p->rangeHigh;
    }
    case PBM_GETPOS:
        return p->position;
    default:
        // The default procedure may send messages or destroy the bar, so the lock is given up
        // first; this is why it is a unique_lock.
        lock.unlock();
        return DefWindowProcW(bar, message, wParam, lParam);
    }
}

void RegisterBuiltInClasses() {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    // A table with entries counts as set up. RegisterClassW therefore has to call this before it
    // adds a class of its own, or the built-in ones would be missing.
    if (!w.classes.empty()) return;
    // The final true marks the class as built in: UnregisterClassW refuses to remove it, and
    // MakeWindow does not list its windows across the image.
    auto add = [&](std::u16string name, WNDPROC proc) {
        w.classes[sim::Fold(name)] = WindowClass{name, proc, nullptr, nullptr, true};
    };
    add(u"#32770", DialogProc);
    add(u"BUTTON", ButtonProc);
    add(u"STATIC", StaticProc);
    add(u"EDIT", DefWindowProcW);
    add(u"LISTBOX", DefWindowProcW);
    add(u"COMBOBOX", DefWindowProcW);
    add(u"SCROLLBAR", DefWindowProcW);
    add(u"msctls_progress32", ProgressProc);
    add(u"SysListView32", ListViewProc);
    add(u"SysHeader32", HeaderProc);
}

} // namespace sim::win
