// Windows and classes: handles, creation and destruction, procedures and window longs, text, visibility,
// enabling, focus, foreground and geometry.
#include "platform/sim/internal.h"
#include "platform/sim/windowing_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

using sim::internal::Fail;

namespace sim::win {

namespace {

// Window handles lie far from the layer's other handles and below the desktop's (windows.cpp); even,
// since the low bit of a window handle is a flag on this platform.
constexpr uintptr_t kFirstWindowHandle = 0x00100000u;
// A block spans 8192 handle values, because only the even ones are used.
constexpr uintptr_t kHandlesPerBlock = 4096;
constexpr uintptr_t kLastWindowHandle = 0x7D000000u;

// The count of blocks as this process knows it. NewHandle holds W().mutex when it calls
// ReserveHandleBlock, and that guards this variable.
uint64_t localBlocks = 0;

// The next block of handles of the image (state/window-handles holds the count of blocks given out),
// so that every program on one image gets handles no other has had. Without an image, the process counts.
uint64_t ReserveHandleBlock() {
    if (!sim::Attached()) return localBlocks++;
    std::filesystem::path file = sim::ImageRoot() / "state" / "window-handles";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return localBlocks++;
    ::flock(fd, LOCK_EX);
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    // A file just created is empty and reads as block 0. The buffer was zeroed and one byte is
    // kept back, so the text is terminated.
    uint64_t block = n > 0 ? std::strtoull(text, nullptr, 10) : 0;
    // The file may lag behind blocks this process took without it, for instance before it was
    // attached; the larger count keeps those from being given out again.
    block = std::max(block, localBlocks);
    int length = std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(block + 1));
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, static_cast<size_t>(length), 0) != length)
        block = localBlocks;
    localBlocks = block + 1;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return block;
}

} // namespace

// The one shared state of all windows, created at first use and not freed, so it is still there
// for code that runs during process exit. Many functions call Find while they hold its mutex, and
// Find locks it again, so the mutex has to be recursive.
Windowing& W() {
    static Windowing* windowing = new Windowing;
    return *windowing;
}

HWND NewHandle() {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    // Handles are given out in sequence and not reused after a window is destroyed, so a stale
    // handle does not come to mean a newer window of this process. Block 0 covers 0x00100000 to
    // 0x00101FFE, and block 1 starts at 0x00102000.
    if (w.nextHandle == w.handleBlockEnd) {
        uint64_t block = ReserveHandleBlock();
        uintptr_t first = kFirstWindowHandle + static_cast<uintptr_t>(block) * kHandlesPerBlock * 2;
        // At the upper limit the caller gets null, which MakeWindow reports as
        // ERROR_NOT_ENOUGH_MEMORY.
        if (first >= kLastWindowHandle) return nullptr;
        w.nextHandle = first;
        w.handleBlockEnd = first + kHandlesPerBlock * 2;
    }
    HWND handle = reinterpret_cast<HWND>(w.nextHandle);
    w.nextHandle += 2;
    return handle;
}

// The result shares ownership, so the state stays readable even when the window is destroyed
// meanwhile. A window whose destruction is under way is still found until Unlink removes it;
// IsWindow is the test that excludes it.
WindowPtr Find(HWND window) {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    auto it = w.windows.find(reinterpret_cast<uintptr_t>(window));
    return it == w.windows.end() ? nullptr : it->second;
}

// For API entry points that report an unknown handle through the last error; internal lookups use
// Find and leave that error alone.
WindowPtr FindOrFail(HWND window) {
    WindowPtr found = Find(window);
    if (!found) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return found;
}

void Journal(std::string kind, std::u16string detail) {
    uint64_t now = sim::clock::NowMs();
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    // A program that runs for long (under devsim) keeps the recent part: tests read far less.
    constexpr size_t kJournalLimit = 200000;
    // Dropping the older half in one go, 100000 entries, means that the costly move of the rest
    // happens only once in every 100000 further entries.
    if (w.journal.size() >= kJournalLimit)
        w.journal.erase(w.journal.begin(), w.journal.begin() + kJournalLimit / 2);
    w.journal.push_back({now, std::move(kind), std::move(detail)});
}

void JournalDebugLine(std::u16string_view text) {
    {
        Windowing& w = W();
        std::lock_guard lock(w.mutex);
        // Debug lines are dropped until the process has used windows; MakeWindow sets inUse. The
        // lock is released before Journal takes it again.
        if (!w.inUse) return;
    }
    Journal("debug", std::u16string(text));
}

// Climbs parents, not owners, so a dialog owned by another window is its own top level. An unknown
// window gives null; a parent that can no longer be found ends the climb at the last window that
// was.
HWND TopLevelOf(HWND window) {
    WindowPtr p = Find(window);
    while (p && p->parent) {
        WindowPtr up = Find(p->parent);
        if (!up) break;
        p = up;
    }
    return p ? p->handle : nullptr;
}

// The screen without a bar at the top and one at the bottom: with bars of 26, a screen of 240 by
// 320 gives top 26 and bottom 294.
RECT WorkArea() {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    return RECT{0, ui::kBarHeight, w.screenWidth, w.screenHeight - ui::kBarHeight};
}

// Returns a copy, so a caller can walk it while messages create or destroy children. Each handle
// has to be looked up again, since it may be gone by its turn.
std::vector<HWND> ChildrenOf(HWND window) {
    WindowPtr p = Find(window);
    if (!p) return {};
    std::lock_guard lock(W().mutex);
    return p->children;
}

// Adds up the offsets from the window to its top level. Windows have no frame here, so the client
// area starts at the window's own corner: a child at 10,20 in a window at 0,26 has its origin at
// 10,46. An unknown window gives 0,0.
POINT ClientOrigin(HWND window) {
    POINT origin{0, 0};
    std::lock_guard lock(W().mutex);
    for (WindowPtr p = Find(window); p; p = p->parent ? Find(p->parent) : nullptr) {
        origin.x += p->rect.left;
        origin.y += p->rect.top;
        if (!p->parent) break;
    }
    return origin;
}

// Only marks the window; nothing is painted or sent from here. UpdateWindow is one place that acts
// on the mark.
void Invalidate(HWND window) {
    if (WindowPtr p = Find(window)) {
        std::lock_guard lock(W().mutex);
        p->needsPaint = true;
    }
}

void SendSize(HWND window) {
    WindowPtr p = Find(window);
    if (!p) return;
    LONG width, height;
    {
        // The size is copied under the lock and sent after it, so the WM_SIZE handler runs without
        // holding up other threads.
        std::lock_guard lock(W().mutex);
        width = p->rect.right - p->rect.left;
        height = p->rect.bottom - p->rect.top;
    }
    SendMessageW(window, WM_SIZE, SIZE_RESTORED, MAKELPARAM(width, height));
}

namespace {

bool IsSoftKeyBar(const WindowPtr& p) {
    return p && p->className == u"menu_worker";
}

// The visible, enabled top-level window shown last: it takes the foreground when the foreground goes.
HWND NextForeground(HWND leaving) {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    // SetForeground keeps the front window at the end of topLevel, so the walk from the end meets
    // the most recent one first.
    for (auto it = w.topLevel.rbegin(); it != w.topLevel.rend(); ++it) {
        if (*it == leaving) continue;
        WindowPtr p = Find(*it);
        if (p && !p->destroying && !IsSoftKeyBar(p) && (p->style & WS_VISIBLE) && !(p->style & WS_DISABLED))
            return *it;
    }
    return nullptr;
}

void SetForeground(HWND window) {
    Windowing& w = W();
    // A soft-key bar belongs to its parent: the parent is what comes to the front.
    if (WindowPtr bar = Find(window); IsSoftKeyBar(bar)) window = bar->owner;
    // Moves the foreground in two parts: the shared state changes under the lock, then the journal
    // and the WM_ACTIVATE messages follow without it, so handlers already see the new foreground.
    // A null window is allowed and means that nothing is in front.
    HWND previous = nullptr;
    {
        std::lock_guard lock(w.mutex);
        // A window already in front causes no journal entry and no messages.
        if (w.foreground == window) return;
        previous = w.foreground;
        w.foreground = window;
        if (WindowPtr p = Find(window)) {
            w.active[p->thread] = window;
            // The topmost window is shown last: keep the creation order list in the order of the front.
            auto it = std::find(w.topLevel.begin(), w.topLevel.end(), window);
            // Moves the window to the end and keeps the order of the others: A, B, C with A
            // brought forward becomes B, C, A.
            if (it != w.topLevel.end()) std::rotate(it, it + 1, w.topLevel.end());
        }
    }
    char handle[32];
    std::snprintf(handle, sizeof handle, "0x%llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)));
    Journal("foreground", sim::FromUtf8(handle));
    // The window that loses the foreground hears it first, then the one that gains it; a window of
    // another thread hears it through its queue.
    auto tell = [](HWND target, WPARAM state, HWND other) {
        // Null, unlinked and dying windows are passed over, so a window being destroyed does not
        // hear that it lost the foreground.
        WindowPtr p = Find(target);
        if (!p || p->destroying) return;
        if (p->thread == GetCurrentThreadId())
            SendMessageW(target, WM_ACTIVATE, state, reinterpret_cast<LPARAM>(other));
        else
            Post(target, WM_ACTIVATE, state, reinterpret_cast<LPARAM>(other));
    };
    // Each message names the other window in lParam; it is null when there was no previous one or
    // no successor.
    tell(previous, WA_INACTIVE, window);
    tell(window, WA_ACTIVE, previous);
}

// Takes the window out of the lists, the focus and active entries and the handle table; after this
// Find no longer knows it. The foreground is left as it is, and DestroyTree moves it on
// afterwards.
void Unlink(const WindowPtr& p) {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    if (p->parent) {
        if (WindowPtr parent = Find(p->parent)) std::erase(parent->children, p->handle);
    } else {
        std::erase(w.topLevel, p->handle);
    }
    for (auto& [thread, h] : w.focus)
        if (h == p->handle) h = nullptr;
    for (auto& [thread, h] : w.active)
        if (h == p->handle) h = nullptr;
    w.windows.erase(reinterpret_cast<uintptr_t>(p->handle));
}

// Takes the thread that owns the window, not the calling one, because that thread's queue holds
// the timers. Timers of its other windows stay.
void DropTimers(HWND window, DWORD thread) {
    std::shared_ptr<Queue> q = QueueOf(thread);
    sim::clock::Signal([&] { std::erase_if(q->timers, [&](const Timer& t) { return t.window == window; }); });
}

void DestroyTree(const WindowPtr& p) {
    // Set before any message goes out: IsWindow is false from here on, and a DestroyWindow call
    // from a WM_DESTROY handler returns without starting over. Messages still arrive, since the
    // handle stays in the table until Unlink.
    p->destroying = true;
    if (p->isDialog && !p->ended) p->ended = true;
    // Owned windows go first, then the window itself, then its children (WM_DESTROY parent first).
    std::vector<HWND> owned;
    {
        // The owned windows are collected first, because destroying them changes topLevel during
        // the walk.
        std::lock_guard lock(W().mutex);
        for (HWND h : W().topLevel)
            if (WindowPtr o = Find(h); o && o->owner == p->handle && !o->destroying) owned.push_back(h);
    }
    // Looked up again, since the handlers of one owned window may already have destroyed the next.
    for (HWND h : owned)
        if (WindowPtr o = Find(h)) DestroyTree(o);
    SendMessageW(p->handle, WM_DESTROY, 0, 0);
    for (HWND child : ChildrenOf(p->handle))
        if (WindowPtr c = Find(child)) DestroyTree(c);
    // Comes after WM_DESTROY, so timers that its handler or the children's handlers set on this
    // window go as well.
    DropTimers(p->handle, p->thread);
    bool wasForeground;
    {
        std::lock_guard lock(W().mutex);
        // Read before Unlink and acted on after it, so the next foreground is chosen when this
        // window is already off the list.
        wasForeground = W().foreground == p->handle;
    }
    Unlink(p);
    if (p->listed) UnlistAcrossImage(p->handle);
    if (wasForeground) SetForeground(NextForeground(p->handle));
}

} // namespace

// Dialog templates name the standard controls by these ordinals instead of by text. The dialog
// class name is its atom in decimal: 0x8002 is 32770. An empty result means that there is no such
// class, and CreateWindowExW fails on it.
std::u16string ClassOfOrdinal(uintptr_t ordinal) {
    switch (ordinal) {
    case 0x80:
        return u"BUTTON";
    case 0x81:
        return u"EDIT";
    case 0x82:
        return u"STATIC";
    case 0x83:
        return u"LISTBOX";
    case 0x84:
        return u"SCROLLBAR";
    case 0x85:
        return u"COMBOBOX";
    case 0x8002:
        return u"#32770";
    default:
        return {};
    }
}

// Creates a window of a registered class: it resolves the class, fills in the state, links it
// under its parent or among the top-level windows, then sends WM_CREATE if asked and brings a
// visible top-level window to the front. The window belongs to the calling thread. No lock is held
// while messages go out.
HWND MakeWindow(DWORD exStyle, std::u16string className, LPCWSTR windowName, DWORD style, RECT rect,
                HWND parent, int id, HINSTANCE instance, LPVOID param, bool sendCreate) {
    RegisterBuiltInClasses();
    Windowing& w = W();
    WNDPROC proc;
    bool builtIn;
    {
        std::lock_guard lock(w.mutex);
        // Names are compared folded, and the registered spelling then replaces the caller's.
        // IsSoftKeyBar relies on that, as it compares the name exactly.
        auto cls = w.classes.find(sim::Fold(className));
        if (cls == w.classes.end()) return Fail(ERROR_CLASS_DOES_NOT_EXIST, static_cast<HWND>(nullptr));
        // The window gets its own copy of the procedure, so it goes on working after its class is
        // unregistered.
        proc = cls->second.proc;
        className = cls->second.name;
        builtIn = cls->second.builtIn;
    }
    WindowPtr parentWindow;
    if (parent && !(parentWindow = FindOrFail(parent))) return nullptr;
    HWND handle = NewHandle();
    if (!handle) return Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HWND>(nullptr));
    auto p = std::make_shared<Window>();
    p->handle = handle;
    p->className = className;
    p->proc = proc;
    p->text = windowName ? windowName : u"";
    p->style = style;
    p->exStyle = exStyle;
    p->thread = GetCurrentThreadId();
    p->instance = instance;
    p->rect = rect;
    if (style & WS_CHILD) {
        // A child has to have a parent. The handle taken above is simply left unused, and nothing
        // has been linked yet.
        if (!parentWindow) return Fail(ERROR_INVALID_PARAMETER, static_cast<HWND>(nullptr));
        p->parent = parent;
        p->id = id;
    } else {
        // For a window that is not a child, parent means owner. The owner is taken as the top
        // level, so naming a control as parent makes its dialog the owner; DestroyTree and
        // SetForegroundWindow match on that.
        p->owner = parent ? TopLevelOf(parent) : nullptr;
    }
    p->needsPaint = (style & WS_VISIBLE) != 0;
    {
        // Linked before WM_CREATE, so the handler can already use the handle, create children
        // under it and send it messages.
        std::lock_guard lock(w.mutex);
        w.windows[reinterpret_cast<uintptr_t>(handle)] = p;
        w.inUse = true;
        if (parentWindow && (style & WS_CHILD))
            parentWindow->children.push_back(handle);
        else
            w.topLevel.push_back(handle);
    }
    QueueOf(p->thread);
    if (sendCreate) {
        // The structure holds the height before the width and y before x. The menu and class name
        // are passed as null.
        CREATESTRUCTW create{param,
                             instance,
                             nullptr,
                             parent,
                             rect.bottom - rect.top,
                             rect.right - rect.left,
                             rect.top,
                             rect.left,
                             static_cast<LONG>(style),
                             windowName,
                             nullptr,
                             exStyle};
        // An answer of -1 refuses the creation. DestroyWindow also removes the children and timers
        // the handler had made by then.
        if (SendMessageW(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
            DestroyWindow(handle);
            return Fail(ERROR_INVALID_PARAMETER, static_cast<HWND>(nullptr));
        }
    }
    // Comes after WM_CREATE, so a window has set itself up before it gets WM_ACTIVATE.
    if (!(style & WS_CHILD) && (style & WS_VISIBLE)) SetForeground(handle);
    // A handler of WM_CREATE or WM_ACTIVATE may have destroyed the window; listing it then would
    // leave an entry that DestroyTree no longer removes.
    if (!(style & WS_CHILD) && !builtIn && IsWindow(handle)) {
        p->listed = true;
        ListAcrossImage(handle, className, p->text);
    }
    return handle;
}

} // namespace sim::win

using namespace sim::win;

// ---- Classes -------------------------------------------------------------------------------------------

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
    // A nonzero result is the error this call has to fail with; it is checked first, so nothing
    // has changed by then.
    if (DWORD e = sim::faults::Check("RegisterClassW")) return Fail(e, ATOM{0});
    if (!windowClass || !windowClass->lpszClassName || IS_INTRESOURCE(windowClass->lpszClassName) ||
        !windowClass->lpfnWndProc)
        return Fail(ERROR_INVALID_PARAMETER, ATOM{0});
    // The built-in classes go in first, so a program cannot take one of their names.
    RegisterBuiltInClasses();
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    std::u16string key = sim::Fold(windowClass->lpszClassName);
    // The key is folded, so names that differ only in case are the same class here.
    if (w.classes.count(key)) return Fail(ERROR_CLASS_ALREADY_EXISTS, ATOM{0});
    w.classes[key] = WindowClass{windowClass->lpszClassName, windowClass->lpfnWndProc,
                                 windowClass->hbrBackground, windowClass->hInstance, false};
    return static_cast<ATOM>(0xC000 + w.classes.size());
}

// The instance is ignored. Windows of the class live on, because MakeWindow copied its name and
// procedure into them.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    if (!className || IS_INTRESOURCE(className)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    auto it = w.classes.find(sim::Fold(className));
    if (it == w.classes.end() || it->second.builtIn) return Fail(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
    w.classes.erase(it);
    return TRUE;
}

// ---- Creation and destruction ---------------------------------------------------------------------------

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menuOrId, HINSTANCE instance, LPVOID param) {
    if (DWORD e = sim::faults::Check("CreateWindowExW")) return Fail(e, static_cast<HWND>(nullptr));
    if (!className) return Fail(ERROR_INVALID_PARAMETER, static_cast<HWND>(nullptr));
    // A small number in place of a pointer is one of the ordinals of ClassOfOrdinal; other numbers
    // give an empty name and fail below.
    std::u16string name =
        IS_INTRESOURCE(className) ? ClassOfOrdinal(reinterpret_cast<uintptr_t>(className)) : className;
    if (name.empty()) return Fail(ERROR_CLASS_DOES_NOT_EXIST, static_cast<HWND>(nullptr));
    RECT rect;
    // A default x or a default width alone is enough to give a top-level window the whole work
    // area; the other values are then ignored. Children get no such default.
    if (!(style & WS_CHILD) && (x == CW_USEDEFAULT || width == CW_USEDEFAULT))
        rect = WorkArea();
    else
        rect = RECT{x, y, static_cast<LONG>(static_cast<int64_t>(x) + width),
                    static_cast<LONG>(static_cast<int64_t>(y) + height)};
    // The menu argument doubles as the control id; MakeWindow keeps it only for a child.
    return MakeWindow(exStyle, name, windowName, style, rect, parent,
                      static_cast<int>(reinterpret_cast<intptr_t>(menuOrId)), instance, param, true);
}

BOOL DestroyWindow(HWND window) {
    WindowPtr p = FindOrFail(window);
    if (!p) return FALSE;
    // A window already being destroyed still counts as success, so a handler may call this again
    // during WM_DESTROY.
    if (!p->destroying) DestroyTree(p);
    return TRUE;
}

// False as soon as destruction begins, while Find still returns the window until its end. Code
// that runs after a message uses this to see whether the window survived.
BOOL IsWindow(HWND window) {
    WindowPtr p = Find(window);
    return p && !p->destroying;
}

// ---- Procedures and window longs ----------------------------------------------------------------------

LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Calls the procedure directly on the calling thread, whichever thread owns the window. This
    // is how a subclass passes messages on to the procedure it replaced.
    if (!procedure) return 0;
    return procedure(window, message, wParam, lParam);
}

// Holds the common behaviour that the window procedures fall back on, and the whole behaviour of
// classes registered with it directly, such as EDIT. Messages it does not know answer 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowPtr p = Find(window);
    if (!p) return 0;
    switch (message) {
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(window, &paint);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_SETTEXT: {
        {
            std::lock_guard lock(W().mutex);
            p->text = lParam ? reinterpret_cast<LPCWSTR>(lParam) : u"";
            p->needsPaint = true;
        }
        // A listed window is listed anew under its new title, after the lock is released.
        if (p->listed) {
            UnlistAcrossImage(window);
            ListAcrossImage(window, p->className, p->text);
        }
        return TRUE;
    }
    case WM_GETTEXT: {
        auto* buffer = reinterpret_cast<LPWSTR>(lParam);
        int max = static_cast<int>(wParam);
        if (!buffer || max <= 0) return 0;
        std::lock_guard lock(W().mutex);
        // The limit counts the terminator: with a limit of 5, "Settings" is cut to "Sett" and the
        // answer is 4. A limit of 1 stores only the terminator.
        size_t n = std::min(p->text.size(), static_cast<size_t>(max - 1));
        std::copy_n(p->text.data(), n, buffer);
        buffer[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard lock(W().mutex);
        return static_cast<LRESULT>(p->text.size());
    }
    case WM_SETFONT: {
        std::lock_guard lock(W().mutex);
        p->font = reinterpret_cast<HFONT>(wParam);
        // The low word of lParam asks for a redraw; without it the new font shows at the next
        // paint that happens for another reason.
        if (LOWORD(lParam)) p->needsPaint = true;
        return 0;
    }
    case WM_GETFONT: {
        std::lock_guard lock(W().mutex);
        return reinterpret_cast<LRESULT>(p->font);
    }
    default:
        return 0;
    }
}

// Swaps one stored value for another and returns the old one. A style written here changes only
// the bits: unlike ShowWindow and EnableWindow, it sends no message and moves neither focus nor
// foreground.
LONG_PTR SetWindowLongW(HWND window, int index, LONG_PTR value) {
    WindowPtr p = FindOrFail(window);
    if (!p) return 0;
    std::lock_guard lock(W().mutex);
    LONG_PTR previous = 0;
    switch (index) {
    case GWL_WNDPROC:
        // A null procedure is refused, so the old one stays in place.
        if (!value) return Fail(ERROR_INVALID_PARAMETER, LONG_PTR{0});
        previous = reinterpret_cast<LONG_PTR>(p->proc);
        p->proc = reinterpret_cast<WNDPROC>(value);
        break;
    case GWL_STYLE:
        previous = static_cast<LONG_PTR>(p->style);
        p->style = static_cast<DWORD>(value);
        p->needsPaint = true;
        break;
    case GWL_EXSTYLE:
        previous = static_cast<LONG_PTR>(p->exStyle);
        p->exStyle = static_cast<DWORD>(value);
        break;
    case GWL_USERDATA:
        previous = p->userData;
        p->userData = value;
        break;
    case GWL_ID:
        previous = p->id;
        p->id = static_cast<int>(value);
        break;
    case DWL_MSGRESULT:
    case DWL_DLGPROC:
    case DWL_USER:
        // The dialog slots exist only in dialogs; for other windows the index counts as invalid.
        if (!p->isDialog) return Fail(ERROR_INVALID_PARAMETER, LONG_PTR{0});
        if (index == DWL_MSGRESULT) {
            previous = p->messageResult;
            p->messageResult = value;
        } else if (index == DWL_DLGPROC) {
            previous = reinterpret_cast<LONG_PTR>(p->dialogProc);
            p->dialogProc = reinterpret_cast<DLGPROC>(value);
        } else {
            previous = p->dialogUser;
            p->dialogUser = value;
        }
        break;
    default:
        return Fail(ERROR_INVALID_PARAMETER, LONG_PTR{0});
    }
    // The old value may itself be 0, so the last error is cleared to let a caller tell that from a
    // failure.
    SetLastError(0);
    return previous;
}

LONG_PTR GetWindowLongW(HWND window, int index) {
    WindowPtr p = FindOrFail(window);
    if (!p) return 0;
    std::lock_guard lock(W().mutex);
    switch (index) {
    case GWL_WNDPROC:
        return reinterpret_cast<LONG_PTR>(p->proc);
    case GWL_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(p->instance);
    case GWL_STYLE:
        return static_cast<LONG_PTR>(p->style);
    case GWL_EXSTYLE:
        return static_cast<LONG_PTR>(p->exStyle);
    case GWL_USERDATA:
        return p->userData;
    case GWL_ID:
        return p->id;
    // For a window that is no dialog, the three dialog slots break out to the failure at the end,
    // like an unknown index.
    case DWL_MSGRESULT:
        if (p->isDialog) return p->messageResult;
        break;
    case DWL_DLGPROC:
        if (p->isDialog) return reinterpret_cast<LONG_PTR>(p->dialogProc);
        break;
    case DWL_USER:
        if (p->isDialog) return p->dialogUser;
        break;
    default:
        break;
    }
    return Fail(ERROR_INVALID_PARAMETER, LONG_PTR{0});
}

// ---- Text ----------------------------------------------------------------------------------------------

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    if (!FindOrFail(window)) return FALSE;
    // Goes through the window's own procedure, so a class or subclass can react to the text; null
    // becomes an empty text.
    return SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u"")) ? TRUE : FALSE;
}

int GetWindowTextW(HWND window, LPWSTR buffer, int max) {
    // Emptied before the lookup, so a caller that ignores the result finds an empty text when the
    // handle is wrong.
    if (buffer && max > 0) buffer[0] = 0;
    if (!FindOrFail(window)) return 0;
    return static_cast<int>(
        SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(max), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND window) {
    if (!FindOrFail(window)) return 0;
    return static_cast<int>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
}

// ---- Visibility, enabling, focus and foreground ---------------------------------------------------------

BOOL ShowWindow(HWND window, int command) {
    // Sets the visible bit, then sends WM_SHOWWINDOW if it changed, then settles the foreground.
    // Every command but SW_HIDE simply shows. The result is whether the window was visible before,
    // not whether the call worked.
    WindowPtr p = FindOrFail(window);
    if (!p) return FALSE;
    bool wasVisible, show = command != SW_HIDE;
    {
        std::lock_guard lock(W().mutex);
        wasVisible = (p->style & WS_VISIBLE) != 0;
        if (show)
            p->style |= WS_VISIBLE;
        else
            p->style &= ~WS_VISIBLE;
        if (show && !wasVisible) p->needsPaint = true;
    }
    if (show != wasVisible) SendMessageW(window, WM_SHOWWINDOW, show, 0);
    // Only a window without a parent affects the foreground. Showing one that was already visible
    // does not raise it; hiding the front one passes the foreground on.
    if (!p->parent) {
        bool isForeground;
        {
            std::lock_guard lock(W().mutex);
            isForeground = W().foreground == window;
        }
        if (show && !wasVisible)
            SetForeground(window);
        else if (!show && isForeground)
            SetForeground(NextForeground(window));
    }
    return wasVisible;
}

BOOL UpdateWindow(HWND window) {
    WindowPtr p = FindOrFail(window);
    if (!p) return FALSE;
    bool paint;
    {
        std::lock_guard lock(W().mutex);
        // Paints at once, inside the call, and only if a paint is due. Only the window's own
        // visible bit counts, not that of its parents.
        paint = p->needsPaint && (p->style & WS_VISIBLE);
    }
    if (paint) SendMessageW(window, WM_PAINT, 0, 0);
    return TRUE;
}

// The rectangle and the erase flag are ignored: the whole window is marked.
BOOL InvalidateRect(HWND window, LPCRECT, BOOL) {
    if (!FindOrFail(window)) return FALSE;
    Invalidate(window);
    return TRUE;
}

BOOL IsWindowVisible(HWND window) {
    std::lock_guard lock(W().mutex);
    // A window is visible only when it and every parent above it have the bit. If a parent cannot
    // be found, the answer is FALSE.
    for (WindowPtr p = Find(window); p; p = p->parent ? Find(p->parent) : nullptr) {
        if (!(p->style & WS_VISIBLE)) return FALSE;
        if (!p->parent) return TRUE;
    }
    return FALSE;
}

// Looks at the window's own bit alone: a control in a disabled dialog still counts as enabled.
// Callers that care, such as InputTarget and SetFocus, check the windows above it too.
BOOL IsWindowEnabled(HWND window) {
    WindowPtr p = Find(window);
    std::lock_guard lock(W().mutex);
    return p && !(p->style & WS_DISABLED);
}

namespace {
// Climbs parents only, so a window that is merely owned by ancestor does not count.
bool IsSelfOrDescendant(HWND window, HWND ancestor) {
    for (WindowPtr p = Find(window); p; p = p->parent ? Find(p->parent) : nullptr)
        if (p->handle == ancestor) return true;
    return false;
}
} // namespace

BOOL EnableWindow(HWND window, BOOL enable) {
    WindowPtr p = FindOrFail(window);
    if (!p) return FALSE;
    bool wasDisabled;
    {
        std::lock_guard lock(W().mutex);
        wasDisabled = (p->style & WS_DISABLED) != 0;
        if (enable)
            p->style &= ~WS_DISABLED;
        else
            p->style |= WS_DISABLED;
        // Equal values mean a change: was disabled and is being enabled, or was enabled and is
        // being disabled. Only then is a repaint due and WM_ENABLE sent.
        if (wasDisabled == static_cast<bool>(enable)) p->needsPaint = true;
    }
    if (!enable) {
        // A disabled window may not keep the focus, neither itself nor in a child, so it is taken
        // away before WM_ENABLE. GetFocus covers the calling thread's focus only.
        HWND focus = GetFocus();
        if (focus && IsSelfOrDescendant(focus, window)) SetFocus(nullptr);
    }
    if (wasDisabled == static_cast<bool>(enable)) SendMessageW(window, WM_ENABLE, enable, 0);
    // Reports the earlier state: TRUE when the window was disabled before.
    return wasDisabled;
}

// Each thread has its own focus; one that has not set any gets null.
HWND GetFocus() {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    auto it = w.focus.find(GetCurrentThreadId());
    return it == w.focus.end() ? nullptr : it->second;
}

// Moves the calling thread's focus and tells both windows; null only takes it away. A null result
// can mean a refusal or that nothing had the focus before.
HWND SetFocus(HWND window) {
    Windowing& w = W();
    HWND previous = GetFocus();
    if (window) {
        WindowPtr p = FindOrFail(window);
        if (!p) return nullptr;
        if (p->thread != GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED, static_cast<HWND>(nullptr));
        // A disabled window, or one inside a disabled one, cannot hold the focus.
        std::lock_guard lock(w.mutex);
        for (WindowPtr q = p; q; q = q->parent ? Find(q->parent) : nullptr)
            if (q->style & WS_DISABLED) return nullptr;
    }
    // Setting the focus where it already is sends no messages.
    if (previous == window) return previous;
    {
        std::lock_guard lock(w.mutex);
        w.focus[GetCurrentThreadId()] = window;
        // The dialog remembers its focused control. Taking the focus away with null leaves that
        // memory, so the dialog still knows the control.
        if (window)
            if (WindowPtr top = Find(TopLevelOf(window)); top && top->isDialog) top->focus = window;
    }
    // The loser hears first, and only if it still exists. Each message names the other window in
    // wParam.
    if (previous && IsWindow(previous))
        SendMessageW(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    if (window) SendMessageW(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

// The window of the calling thread that SetForeground last brought forward. It stays when a window
// of another thread comes to the front, unlike GetForegroundWindow.
HWND GetActiveWindow() {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    auto it = w.active.find(GetCurrentThreadId());
    return it == w.active.end() ? nullptr : it->second;
}

BOOL SetForegroundWindow(HWND window) {
    uintptr_t raw = reinterpret_cast<uintptr_t>(window);
    // The low bit of the handle is a flag: bring forward what the window owns instead of the
    // window itself. Handles are even, so clearing the bit gives back the real one: 0x00100005
    // means window 0x00100004.
    bool withOwned = raw & 1u;
    HWND top = TopLevelOf(reinterpret_cast<HWND>(raw & ~uintptr_t{1}));
    if (!top && RequestForegroundAcrossImage(window)) {
        // Another program's window: that program brings it forward itself, at its next idle.
        char line[48];
        std::snprintf(line, sizeof line, "0x%llX of another program", static_cast<unsigned long long>(raw));
        Journal("foreground requested", sim::FromUtf8(line));
        return TRUE;
    }
    if (!top) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    HWND target = top;
    if (withOwned) {
        // The frontmost visible window that the window owns, directly or through its dialogs.
        Windowing& w = W();
        std::lock_guard lock(w.mutex);
        // Each round steps to the frontmost visible window owned by the current target and stops
        // when there is none: a main window owning dialog A, which owns B, ends at B. An owner
        // exists before the window it owns, so the chain cannot run in a circle.
        for (bool found = true; found;) {
            found = false;
            for (auto it = w.topLevel.rbegin(); it != w.topLevel.rend(); ++it) {
                WindowPtr o = Find(*it);
                if (o && o->owner == target && (o->style & WS_VISIBLE) && !o->destroying) {
                    target = *it;
                    found = true;
                    break;
                }
            }
        }
    }
    SetForeground(target);
    return TRUE;
}

HWND GetForegroundWindow() {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    return w.foreground;
}

HWND GetParent(HWND window) {
    WindowPtr p = FindOrFail(window);
    if (!p) return nullptr;
    // A child answers its parent, other windows their owner, which may be null.
    return p->parent ? p->parent : p->owner;
}

// ---- Geometry ------------------------------------------------------------------------------------------

BOOL GetWindowRect(HWND window, LPRECT rect) {
    WindowPtr p = FindOrFail(window);
    if (!p || !rect) return FALSE;
    // A child's rectangle is relative to its parent and needs the parent's origin; a top-level one
    // is already in screen coordinates. A child at 10,20 under an origin of 0,26 is reported at
    // 10,46.
    POINT origin = p->parent ? ClientOrigin(p->parent) : POINT{0, 0};
    std::lock_guard lock(W().mutex);
    *rect = RECT{origin.x + p->rect.left, origin.y + p->rect.top, origin.x + p->rect.right,
                 origin.y + p->rect.bottom};
    return TRUE;
}

BOOL GetClientRect(HWND window, LPRECT rect) {
    WindowPtr p = FindOrFail(window);
    if (!p || !rect) return FALSE;
    // No frame or caption is taken off, so the client area is as large as the window, with its
    // corner at 0,0.
    std::lock_guard lock(W().mutex);
    *rect = RECT{0, 0, p->rect.right - p->rect.left, p->rect.bottom - p->rect.top};
    return TRUE;
}

BOOL ClientToScreen(HWND window, LPPOINT point) {
    if (!FindOrFail(window) || !point) return FALSE;
    POINT origin = ClientOrigin(window);
    point->x += origin.x;
    point->y += origin.y;
    return TRUE;
}

BOOL ScreenToClient(HWND window, LPPOINT point) {
    if (!FindOrFail(window) || !point) return FALSE;
    // The inverse of ClientToScreen: the same origin is subtracted.
    POINT origin = ClientOrigin(window);
    point->x -= origin.x;
    point->y -= origin.y;
    return TRUE;
}

// Applies the new place and size under the lock, then sends WM_MOVE before WM_SIZE, each only on a
// real change, and shows or hides last, so a window appears where it belongs.
BOOL SetWindowPos(HWND window, HWND after, int x, int y, int width, int height, UINT flags) {
    WindowPtr p = FindOrFail(window);
    if (!p) return FALSE;
    bool moved = false, sized = false;
    {
        std::lock_guard lock(W().mutex);
        RECT r = p->rect;
        if (!(flags & SWP_NOMOVE)) {
            moved = x != r.left || y != r.top;
            // Right and bottom shift by the distance while left and top still hold the old values,
            // which keeps the size: left 10 and right 60 moved to x 30 give right 80.
            r.right += x - r.left;
            r.bottom += y - r.top;
            r.left = x;
            r.top = y;
        }
        if (!(flags & SWP_NOSIZE)) {
            sized = width != r.right - r.left || height != r.bottom - r.top;
            r.right = r.left + width;
            r.bottom = r.top + height;
        }
        p->rect = r;
        if (!(flags & SWP_NOZORDER)) {
            // Only these two values of after have an effect, on the topmost bit; the order in
            // topLevel does not change here.
            if (after == HWND_TOPMOST) p->exStyle |= WS_EX_TOPMOST;
            if (after == HWND_NOTOPMOST) p->exStyle &= ~WS_EX_TOPMOST;
        }
        if (moved || sized) p->needsPaint = true;
    }
    if (moved) SendMessageW(window, WM_MOVE, 0, MAKELPARAM(x, y));
    if (sized) SendSize(window);
    if (flags & SWP_SHOWWINDOW) ShowWindow(window, SW_SHOW);
    if (flags & SWP_HIDEWINDOW) ShowWindow(window, SW_HIDE);
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
    return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

namespace {
// The batch behind an HDWP: DeferWindowPos collects moves, and EndDeferWindowPos applies them in
// the order they were added.
struct DeferredMoves : sim::Object {
    struct Move {
        HWND window;
        HWND after;
        int x, y, width, height;
        UINT flags;
    };
    std::vector<Move> moves;
    // Set when a move named an unknown window; the other moves are still made, but the batch then
    // ends in FALSE.
    bool failed = false;
};
} // namespace

HDWP BeginDeferWindowPos(int count) {
    if (count < 0) return Fail(ERROR_INVALID_PARAMETER, static_cast<HDWP>(nullptr));
    auto moves = std::make_shared<DeferredMoves>();
    // The count only reserves room; a batch may grow beyond it.
    moves->moves.reserve(static_cast<size_t>(count));
    return static_cast<HDWP>(sim::RegisterHandle(moves));
}

HDWP DeferWindowPos(HDWP positions, HWND window, HWND after, int x, int y, int width, int height,
                    UINT flags) {
    auto moves = sim::Lookup<DeferredMoves>(positions);
    if (!moves) return Fail(ERROR_INVALID_HANDLE, static_cast<HDWP>(nullptr));
    if (!Find(window)) {
        moves->failed = true;
        // The batch handle is returned even so, with the last error set, so the caller can go on
        // adding and still has to end the batch.
        return Fail(ERROR_INVALID_WINDOW_HANDLE, positions);
    }
    moves->moves.push_back({window, after, x, y, width, height, flags});
    return positions;
}

BOOL EndDeferWindowPos(HDWP positions) {
    auto moves = sim::Lookup<DeferredMoves>(positions);
    if (!moves) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // The handle is released before the moves run, so a handler they trigger cannot add to this
    // batch; the local pointer keeps the list alive.
    sim::ReleaseHandle(positions);
    bool ok = !moves->failed;
    // Every move is tried even after one has failed, for instance because an earlier handler
    // destroyed its window.
    for (const DeferredMoves::Move& m : moves->moves)
        ok &= SetWindowPos(m.window, m.after, m.x, m.y, m.width, m.height, m.flags) != FALSE;
    return ok ? TRUE : FALSE;
}

int GetSystemMetrics(int index) {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    switch (index) {
    case SM_CXSCREEN:
        return w.screenWidth;
    case SM_CYSCREEN:
        return w.screenHeight;
    // Other metrics answer 0 and set no error.
    default:
        return 0;
    }
}

// Walks from the back to the front, so among several matches the rearmost is returned. A null
// class or title matches anything; the class is compared folded, the title exactly.
HWND sim::win::FindTopLevel(LPCWSTR className, LPCWSTR title) {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    for (HWND top : w.topLevel) {
        WindowPtr p = Find(top);
        if (!p || p->destroying) continue;
        if (className && !IS_INTRESOURCE(className) && !sim::EqualFolded(p->className, className)) continue;
        if (title && p->text != title) continue;
        return top;
    }
    return nullptr;
}
