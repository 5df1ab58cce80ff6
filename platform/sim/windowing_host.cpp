// The window system's host side: the tree and journal tests read, queued hardware-like input, rotation
// and broadcasts, and a reset between tests.
#include "platform/sim/internal.h"
#include "platform/sim/windowing_state.h"

#include <cstdio>

namespace sim::ui {

using namespace sim::win;

namespace {

// Copies live window state into plain values for tests, and drives the windows from outside. Tree
// and Describe hold the window lock while this function walks a window and its children, and
// DumpTree turns such snapshots into text. Taps, keys, OK, help and device changes are posted, so
// the receiving windows handle them later from their queues. Rotation swaps the screen size,
// announces it, then resizes the full-screen windows. Reset empties the shared state between
// tests.
WindowInfo DescribeLocked(const Window& p, HWND focus, HWND foreground) {
    WindowInfo info;
    info.handle = p.handle;
    // The order decides: a dialog that has a parent is still a "dialog", and only other windows
    // with a parent are controls.
    info.kind = p.isDialog                      ? "dialog"
                : p.parent                      ? "control"
                : p.className == u"menu_worker" ? "soft-key bar"
                                                : "window";
    info.className = p.className;
    info.templateId = p.templateId;
    info.id = p.id;
    info.text = p.text;
    info.style = p.style;
    info.exStyle = p.exStyle;
    RECT r;
    GetWindowRect(p.handle, &r);
    info.left = r.left;
    info.top = r.top;
    info.width = r.right - r.left;
    info.height = r.bottom - r.top;
    info.visible = IsWindowVisible(p.handle);
    // Looks at the window's own style only: a control inside a disabled dialog still reads as
    // enabled.
    info.enabled = !(p.style & WS_DISABLED);
    info.foreground = p.handle == foreground;
    info.focus = p.handle == focus;
    info.owner = p.owner;
    info.thread = p.thread;
    info.check = p.check;
    info.font = FontOf(p.font);
    info.rangeLow = p.rangeLow;
    info.rangeHigh = p.rangeHigh;
    info.position = p.position;
    info.columns = p.columns;
    for (const ListRow& row : p.rows)
        info.rows.push_back({row.texts, (row.state & LVIS_SELECTED) != 0, (row.state & LVIS_FOCUSED) != 0});
    info.listExStyle = p.listExStyle;
    if (sim::EqualFolded(p.className, u"SysListView32")) {
        info.headerHeight = HeaderBottom(p);
        info.rowHeight = RowHeight(p);
    }
    // Without colours from a paint both optionals stay empty, which differs from a colour of 0
    // (black).
    if (p.colored) {
        info.textColor = p.textColor;
        info.backColor = p.backColor;
    }
    info.fullScreen = p.fullScreen;
    info.doneButton = p.doneButton;
    // Handles that no longer resolve to a window are left out.
    for (HWND child : p.children)
        if (WindowPtr c = Find(child)) info.children.push_back(DescribeLocked(*c, focus, foreground));
    return info;
}

// Prefers the calling thread's focus and falls back to another thread's, so a test thread without
// windows still sees where the focus is. Reads the focus map without locking: the caller must hold
// the window lock.
HWND AnyFocus() {
    Windowing& w = W();
    auto it = w.focus.find(GetCurrentThreadId());
    if (it != w.focus.end() && it->second) return it->second;
    for (auto& [thread, h] : w.focus)
        if (h) return h;
    return nullptr;
}

std::string Dump(const WindowInfo& info, int depth) {
    char line[256];
    std::string kind = info.kind == "control" ? sim::ToUtf8(info.className) : info.kind;
    // Controls are known by their id, other windows by their template.
    int number = info.kind == "control" ? info.id : info.templateId;
    // The `%*s` with an empty string makes the indent, two spaces a level: depth 2 gives four.
    // Output beyond 255 characters is cut, while " checked" and the line end are added to the
    // string afterwards and survive.
    std::snprintf(line, sizeof line, "%*s%s %d \"%s\" at %d,%d %dx%d style 0x%X%s%s%s%s", depth * 2, "",
                  kind.c_str(), number, sim::ToUtf8(info.text).c_str(), info.left, info.top, info.width,
                  info.height, info.style, info.visible ? "" : " hidden", info.enabled ? "" : " disabled",
                  info.foreground ? " foreground" : "", info.focus ? " focus" : "");
    std::string out = line;
    if (info.check) out += " checked";
    out += "\n";
    for (const WindowInfo& child : info.children)
        out += Dump(child, depth + 1);
    return out;
}

} // namespace

std::vector<WindowInfo> Tree() {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    std::vector<WindowInfo> tree;
    for (HWND top : w.topLevel)
        if (WindowPtr p = Find(top)) tree.push_back(DescribeLocked(*p, AnyFocus(), w.foreground));
    return tree;
}

std::optional<WindowInfo> Describe(HWND window) {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    WindowPtr p = Find(window);
    if (!p) return std::nullopt;
    return DescribeLocked(*p, AnyFocus(), w.foreground);
}

// Tree and Boxes each take the lock for themselves, so windows and boxes are two snapshots, not
// one. The result is never empty, which keeps a failure message readable.
std::string DumpTree() {
    std::string out;
    for (const WindowInfo& top : Tree())
        out += Dump(top, 0);
    for (const OpenBox& box : Boxes())
        out += "box \"" + sim::ToUtf8(box.text) + "\" captioned \"" + sim::ToUtf8(box.caption) + "\"\n";
    return out.empty() ? "(no windows)\n" : out;
}

std::vector<OpenBox> Boxes() {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    return w.boxes;
}

// Returns a copy, so later entries or ClearJournal do not disturb a caller that is still reading.
std::vector<JournalEntry> Journal() {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    return w.journal;
}

void ClearJournal() {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    w.journal.clear();
}

// Walks the top-level list from its end, so the latest entry wins. Dialogs that are hidden or
// already being destroyed are passed over.
HWND FrontDialog() {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    for (auto it = w.topLevel.rbegin(); it != w.topLevel.rend(); ++it)
        if (WindowPtr p = Find(*it); p && p->isDialog && !p->destroying && (p->style & WS_VISIBLE))
            return *it;
    return nullptr;
}

// Same walk as FrontDialog: with two visible dialogs from one template, the later in the list is
// returned.
HWND FindDialog(int templateId) {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    for (auto it = w.topLevel.rbegin(); it != w.topLevel.rend(); ++it)
        if (WindowPtr p = Find(*it);
            p && p->isDialog && p->templateId == templateId && !p->destroying && (p->style & WS_VISIBLE))
            return *it;
    return nullptr;
}

bool Landscape() {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    return w.screenWidth > w.screenHeight;
}

} // namespace sim::ui

namespace sim::win {

void RotateHere() {
    Windowing& w = W();
    std::vector<HWND> tops;
    {
        // The lock covers only the swap and the copy of the list. The messages below run window
        // procedures, which may create or destroy windows, so the loops use the copy and look each
        // handle up again.
        std::lock_guard lock(w.mutex);
        std::swap(w.screenWidth, w.screenHeight);
        tops = w.topLevel;
    }
    win::Journal("rotate", ui::Landscape() ? u"landscape" : u"portrait");
    for (HWND top : tops) {
        WindowPtr p = Find(top);
        if (!p) continue;
        // Windows of this thread handle the change before the call returns; those of other threads
        // get it through their queues.
        if (p->thread == GetCurrentThreadId())
            SendMessageW(top, WM_SETTINGCHANGE, 0, 0);
        else
            Post(top, WM_SETTINGCHANGE, 0, 0);
    }
    win::Journal("broadcast", u"WM_SETTINGCHANGE");
    // Read after the swap, so it already has the new orientation.
    RECT work = WorkArea();
    // A second pass, so this thread's windows have all heard of the change before any is resized.
    // Full-screen windows of other threads are not resized here.
    for (HWND top : tops) {
        WindowPtr p = Find(top);
        if (!p || !p->fullScreen || p->thread != GetCurrentThreadId()) continue;
        SetWindowPos(top, nullptr, work.left, work.top, work.right - work.left, work.bottom - work.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

} // namespace sim::win

namespace sim::ui {

// Other programs answer the request with RotateHere, not with this function, so a rotation is not
// broadcast back and forth.
void Rotate() {
    win::RotateHere();
    win::BroadcastAcrossImage("rotate");
}

void QueueTap(HWND window, int x, int y) {
    // The point is packed with x in the low word and y in the high one: (10, 20) becomes
    // 0x0014000A. The button-up carries no MK_LBUTTON, as the button is no longer held.
    Post(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    Post(window, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

void QueueKey(HWND window, WORD virtualKey) {
    // The 1 in lParam is the repeat count. Both messages go to `window` as given; no focus is
    // looked up here.
    Post(window, WM_KEYDOWN, virtualKey, 1);
    Post(window, WM_KEYUP, virtualKey, 1);
}

bool PressTopBarOk() {
    HWND front = GetForegroundWindow();
    WindowPtr p = Find(front);
    if (!p || !p->isDialog || !p->doneButton || !IsWindowEnabled(front)) return false;
    // Posted rather than sent: true means the command was queued, not that the dialog has closed.
    return PostMessageW(front, WM_COMMAND, IDOK, 0) != FALSE;
}

bool Help() {
    HWND front = GetForegroundWindow();
    if (!front) return false;
    win::Journal("help", u"");
    return PostMessageW(front, WM_HELP, 0, 0) != FALSE;
}

void BroadcastDeviceChange(WPARAM kind) {
    std::vector<HWND> tops;
    {
        std::lock_guard lock(W().mutex);
        tops = W().topLevel;
    }
    for (HWND top : tops)
        Post(top, WM_DEVICECHANGE, kind, 0);
    // Numbers are written in decimal because the receiving program reads them so: kind 0x8000
    // gives "post 537 32768". The journal entry below shows the kind in hexadecimal.
    win::BroadcastAcrossImage("post " + std::to_string(WM_DEVICECHANGE) + " " +
                              std::to_string(static_cast<unsigned long long>(kind)));
    char detail[32];
    std::snprintf(detail, sizeof detail, "WM_DEVICECHANGE 0x%llX", static_cast<unsigned long long>(kind));
    win::Journal("broadcast", sim::FromUtf8(detail));
}

void Reset() {
    Windowing& w = W();
    // Keeps the queues alive after the map is cleared, so they can be emptied once the window lock
    // is released.
    std::vector<std::shared_ptr<Queue>> queues;
    {
        std::lock_guard lock(w.mutex);
        w.windows.clear();
        w.topLevel.clear();
        w.classes.clear();
        for (auto& [thread, q] : w.queues)
            queues.push_back(q);
        w.queues.clear();
        w.focus.clear();
        w.active.clear();
        w.foreground = nullptr;
        w.inUse = false;
        w.journal.clear();
        w.boxes.clear();
        // Back to portrait, whatever rotations a test has made.
        w.screenWidth = 480;
        w.screenHeight = 640;
    }
    // Each queue is emptied in place: anyone still holding its shared pointer would otherwise go
    // on seeing the old messages.
    sim::clock::Signal([&] {
        for (auto& q : queues)
            *q = Queue{};
    });
}

} // namespace sim::ui
