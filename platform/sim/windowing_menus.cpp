// Menus from classic menu resources, the popup-menu loop, soft-key bars from menu-bar resources or menus,
// and the tap-and-hold gesture.
#include "platform/shell.h"
#include "platform/sim/internal.h"
#include "platform/sim/templates.h"
#include "platform/sim/windowing_state.h"

using sim::internal::Fail;

namespace sim::win {

namespace {

// One level of a menu. A submenu is a Menu of its own with its own handle, so a whole menu is a
// tree linked through Item::popup.
struct Menu : sim::Object {
    struct Item {
        // Holds MF_GRAYED and MF_DISABLED bits and nothing else; Build and EnableMenuItem both
        // mask the rest away.
        UINT flags = 0;
        UINT command = 0;
        std::u16string text;
        // Set for an item that opens a submenu, null for a plain command. The submenu belongs to
        // this menu: DestroyMenu takes it down with its parent.
        HMENU popup = nullptr;
    };
    std::vector<Item> items;
};

std::shared_ptr<Menu> MenuOf(HMENU menu) {
    return sim::Lookup<Menu>(static_cast<HANDLE>(menu));
}

// Works depth first: a submenu has its registered handle before the item that points to it is
// stored. An empty list still gives a handle, to a menu with no items.
HMENU Build(const std::vector<sim::templates::MenuItem>& items) {
    auto menu = std::make_shared<Menu>();
    for (const sim::templates::MenuItem& item : items) {
        Menu::Item built{static_cast<UINT>(item.flags & (MF_GRAYED | MF_DISABLED)), item.id, item.text,
                         nullptr};
        if (item.IsPopup()) built.popup = Build(item.children);
        menu->items.push_back(std::move(built));
    }
    return static_cast<HMENU>(sim::RegisterHandle(menu));
}

// By position, looks only at this level; by command, searches submenus depth first and the first
// match wins. An item that opens a submenu is not matched by its own command. The pointer goes
// into the items vector, so it holds only while that vector is unchanged.
Menu::Item* FindItem(Menu& menu, UINT item, UINT flags) {
    // Positions count from 0: in a menu of two items, position 2 gives null.
    if (flags & MF_BYPOSITION) return item < menu.items.size() ? &menu.items[item] : nullptr;
    for (Menu::Item& i : menu.items) {
        if (!i.popup && i.command == item) return &i;
        if (i.popup)
            if (auto sub = MenuOf(i.popup))
                if (Menu::Item* found = FindItem(*sub, item, flags)) return found;
    }
    return nullptr;
}

// Copies one level: a submenu is marked as a popup but its items are not listed. A handle that
// MenuOf cannot resolve gives an empty list.
std::vector<ui::MenuItemInfo> DescribeMenu(HMENU handle) {
    std::vector<ui::MenuItemInfo> out;
    if (auto menu = MenuOf(handle))
        for (const Menu::Item& i : menu->items)
            out.push_back(
                {i.command, i.text, (i.flags & (MF_GRAYED | MF_DISABLED)) != 0, i.popup != nullptr});
    return out;
}

// The open popup of each thread, and what the user did with it.
struct OpenPopup {
    HMENU menu = nullptr;
    // The end condition of the loop in TrackPopupMenuEx, which sees it the next time it tests for
    // its end.
    bool closed = false;
    // 0 means nothing was chosen, which is how a dismissed menu is told from a used one.
    UINT chosen = 0;
    POINT at{0, 0};
};
// Points at a local of the TrackPopupMenuEx call running on this thread, null when there is none.
// The functions that choose or dismiss must therefore run on the thread that is inside that loop.
thread_local OpenPopup* openPopup = nullptr;

struct SoftKey {
    std::u16string label;
    UINT command = 0;
    // Borrowed from the tree under Bar::menu, not to be destroyed through the key. Null for a key
    // that only sends its command.
    HMENU popup = nullptr;
};

struct Bar {
    HWND parent = nullptr;
    HMENU menu = nullptr; // loaded by the bar, destroyed with it
    std::vector<SoftKey> keys;
};
// Keyed by the bar's window handle and used under the window mutex. The map is never freed, so it
// stays usable while static objects are being destroyed at exit.
std::map<uintptr_t, Bar>& Bars() {
    static auto* bars = new std::map<uintptr_t, Bar>;
    return *bars;
}

// The Find test passes over entries whose window is already gone. Should a parent have several
// bars, the one with the lowest handle value is returned, since the map is ordered by handle.
HWND BarOf(HWND parent) {
    std::lock_guard lock(W().mutex);
    for (auto& [bar, b] : Bars())
        if (b.parent == parent && Find(reinterpret_cast<HWND>(bar))) return reinterpret_cast<HWND>(bar);
    return nullptr;
}

LRESULT BarProc(HWND bar, UINT message, WPARAM wParam, LPARAM lParam) {
    // lParam carries the command of a soft key. A plain key or an unknown command answers 0.
    if (message == SHCMBM_GETSUBMENU) {
        std::lock_guard lock(W().mutex);
        auto it = Bars().find(reinterpret_cast<uintptr_t>(bar));
        if (it == Bars().end()) return 0;
        for (const SoftKey& key : it->second.keys)
            if (key.popup && key.command == static_cast<UINT>(lParam))
                return reinterpret_cast<LRESULT>(key.popup);
        return 0;
    }
    if (message == WM_DESTROY) {
        HMENU menu = nullptr;
        {
            std::lock_guard lock(W().mutex);
            auto it = Bars().find(reinterpret_cast<uintptr_t>(bar));
            if (it != Bars().end()) {
                // The entry goes first, under the lock, and the menu is destroyed after the lock
                // is released. Lookups of soft keys thus stop finding the popup handles before
                // those handles die.
                menu = it->second.menu;
                Bars().erase(it);
            }
        }
        if (menu) DestroyMenu(menu);
        return 0;
    }
    return DefWindowProcW(bar, message, wParam, lParam);
}

std::u16string LoadText(HINSTANCE instance, UINT id) {
    LPCWSTR text = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself and
    // returns its length. That text need not end in a null, so the string is built from the
    // length.
    int length = id ? LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0) : 0;
    return length > 0 ? std::u16string(text, static_cast<size_t>(length)) : std::u16string();
}

} // namespace

} // namespace sim::win

using namespace sim::win;

// The caller owns the handle and frees the whole tree with one DestroyMenu. Data that cannot be
// parsed fails with ERROR_INVALID_DATA.
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name) {
    HRSRC found = FindResourceW(instance, name, RT_MENU);
    if (!found) return nullptr;
    auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(instance, found)));
    auto items = sim::templates::ParseMenu(std::span<const uint8_t>(bytes, SizeofResource(instance, found)));
    if (!items) return Fail(ERROR_INVALID_DATA, HMENU(nullptr));
    return Build(*items);
}

// The handle still belongs to the parent menu. Null stands both for a bad position and for an item
// without a submenu.
HMENU GetSubMenu(HMENU menu, int position) {
    auto m = MenuOf(menu);
    if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) return nullptr;
    return m->items[static_cast<size_t>(position)].popup;
}

// Submenus go before their parent. The shared pointer `m` keeps the item list alive during the
// recursion.
BOOL DestroyMenu(HMENU menu) {
    auto m = MenuOf(menu);
    if (!m) return Fail(ERROR_INVALID_HANDLE, FALSE);
    for (const Menu::Item& i : m->items)
        if (i.popup) DestroyMenu(i.popup);
    sim::ReleaseHandle(static_cast<HANDLE>(menu));
    return TRUE;
}

DWORD EnableMenuItem(HMENU menu, UINT item, UINT flags) {
    auto m = MenuOf(menu);
    if (!m) return 0xFFFFFFFFu;
    std::lock_guard lock(W().mutex);
    Menu::Item* found = FindItem(*m, item, flags);
    if (!found) return 0xFFFFFFFFu;
    DWORD previous = found->flags & (MF_GRAYED | MF_DISABLED);
    // Only the two state bits are replaced, so MF_BYPOSITION in `flags` is not stored. Graying an
    // enabled item returns 0; enabling it again returns MF_GRAYED.
    found->flags = (found->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    return previous;
}

BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, LPVOID) {
    if (!MenuOf(menu)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (owner && !FindOrFail(owner)) return FALSE;
    OpenPopup popup{menu, false, 0, {x, y}};
    // A handler run by the loop below may open another popup. Saving the outer one here and
    // restoring it afterwards keeps the pointer from being left on a finished call's stack.
    OpenPopup* outer = openPopup;
    openPopup = &popup;
    Journal("menu shown", sim::FromUtf8(std::to_string(x) + "," + std::to_string(y)));
    // Also ends when the owner window is destroyed or WM_QUIT arrives; `chosen` is then still 0
    // unless an item was picked first.
    RunLoop([&] { return popup.closed || (owner && !IsWindow(owner)); }, nullptr);
    openPopup = outer;
    Journal("menu closed", sim::FromUtf8(std::to_string(popup.chosen)));
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(popup.chosen);
    // Posted, not sent: the owner handles the command from its message loop, after this call has
    // returned.
    if (popup.chosen && owner) PostMessageW(owner, WM_COMMAND, popup.chosen, 0);
    return TRUE;
}

BOOL SHCreateMenuBar(SHMENUBARINFO* info) {
    if (!info || info->cbSize != sizeof(SHMENUBARINFO)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    WindowPtr parent = FindOrFail(info->hwndParent);
    if (!parent) return FALSE;
    HINSTANCE instance = info->hInstRes;
    // Until the bar is entered in Bars(), this function owns the loaded menu and has to destroy it
    // on a failure.
    Bar bar{info->hwndParent, nullptr, {}};
    LPCWSTR id = MAKEINTRESOURCEW(info->nToolBarId);
    // With this flag nToolBarId names a menu resource and each top-level item becomes a key.
    // Without it, the id names an RT_RCDATA resource that lists the buttons and may name a menu
    // for their popups.
    if (info->dwFlags & SHCMBF_HMENU) {
        bar.menu = LoadMenuW(instance, id);
        if (!bar.menu) return FALSE;
        for (const Menu::Item& item : MenuOf(bar.menu)->items)
            bar.keys.push_back({item.text, item.command, item.popup});
    } else {
        HRSRC found = FindResourceW(instance, id, RT_RCDATA);
        if (!found) return FALSE;
        auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(instance, found)));
        auto resource =
            sim::templates::ParseMenuBar(std::span<const uint8_t>(bytes, SizeofResource(instance, found)));
        if (!resource) return Fail(ERROR_INVALID_DATA, FALSE);
        if (resource->menuId) {
            bar.menu = LoadMenuW(instance, MAKEINTRESOURCEW(resource->menuId));
            if (!bar.menu) return FALSE;
        }
        for (const sim::templates::MenuBarButton& button : resource->buttons) {
            // `subMenu` is a position in the bar's menu, not a command.
            HMENU popup = button.IsPlain() ? nullptr : GetSubMenu(bar.menu, button.subMenu);
            if (!button.IsPlain() && !popup) {
                DestroyMenu(bar.menu);
                return Fail(ERROR_INVALID_DATA, FALSE);
            }
            bar.keys.push_back({LoadText(instance, button.stringId), button.command, popup});
        }
    }
    RegisterBuiltInClasses();
    {
        std::lock_guard lock(W().mutex);
        if (!W().classes.count(u"menu_worker"))
            W().classes[u"menu_worker"] = WindowClass{u"menu_worker", BarProc, nullptr, nullptr, true};
    }
    RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    // A strip as wide as the screen along its lower edge: on a 480 by 640 screen it runs from 640
    // less kBarHeight down to 640.
    RECT rect{0, screen.bottom - sim::ui::kBarHeight, screen.right, screen.bottom};
    HWND window =
        MakeWindow(0, u"menu_worker", u"", WS_VISIBLE, rect, info->hwndParent, 0, instance, nullptr, false);
    if (!window) {
        if (bar.menu) DestroyMenu(bar.menu);
        return FALSE;
    }
    {
        std::lock_guard lock(W().mutex);
        // From here on the WM_DESTROY branch of BarProc is what frees the menu.
        Bars()[reinterpret_cast<uintptr_t>(window)] = std::move(bar);
    }
    info->hwndMB = window;
    // The parent stays in front: the bar belongs to it.
    SetForegroundWindow(info->hwndParent);
    return TRUE;
}

DWORD SHRecognizeGesture(SHRGINFO* info) {
    if (!info || info->cbSize != sizeof(SHRGINFO) || !Find(info->hwndClient)) return 0;
    bool hold = sim::CurrentUserAgent()->Holding();
    Journal("gesture", hold ? u"hold" : u"tap");
    // A hold is reported only if the caller asked for it with SHRG_RETURNCMD; otherwise the result
    // is 0, the same as for a tap.
    return hold && (info->dwFlags & SHRG_RETURNCMD) ? GN_CONTEXTMENU : 0;
}

namespace sim::ui {

// Returns copies, so the caller may keep them after the bar is gone. A parent without a bar gives
// an empty list.
std::vector<SoftKeyInfo> SoftKeys(HWND parent) {
    HWND bar = BarOf(parent);
    std::vector<SoftKeyInfo> out;
    if (!bar) return out;
    std::lock_guard lock(W().mutex);
    for (const SoftKey& key : Bars()[reinterpret_cast<uintptr_t>(bar)].keys)
        out.push_back({key.label, key.command, key.popup != nullptr, DescribeMenu(key.popup)});
    return out;
}

bool PressSoftKey(HWND parent, int index) {
    HWND bar = BarOf(parent);
    if (!bar || !IsWindowEnabled(parent) || index < 0) return false;
    // A copy, because the window mutex must be free before the parent's procedure runs below.
    SoftKey key;
    {
        std::lock_guard lock(W().mutex);
        const std::vector<SoftKey>& keys = Bars()[reinterpret_cast<uintptr_t>(bar)].keys;
        if (static_cast<size_t>(index) >= keys.size()) return false;
        key = keys[static_cast<size_t>(index)];
    }
    if (!key.popup) return PostMessageW(parent, WM_COMMAND, key.command, 0) != FALSE;
    // Sent before the popup opens, so that the parent can gray or enable items first. The call
    // after it returns only when the popup has closed, and the result is true even if nothing was
    // chosen.
    SendMessageW(parent, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(key.popup), index);
    TrackPopupMenuEx(key.popup, 0, 0, 0, parent, nullptr);
    return true;
}

std::vector<MenuItemInfo> OpenMenu() {
    return openPopup ? DescribeMenu(openPopup->menu) : std::vector<MenuItemInfo>{};
}

bool OpenMenuPoint(int* x, int* y) {
    if (!openPopup) return false;
    *x = openPopup->at.x;
    *y = openPopup->at.y;
    return true;
}

// Looks only at the open level. A grayed item gives false and leaves the popup open, as does a
// command that is not there.
bool ChooseMenuItem(UINT command) {
    if (!openPopup) return false;
    for (const MenuItemInfo& item : OpenMenu())
        if (!item.popup && item.command == command) {
            if (item.grayed) return false;
            openPopup->chosen = command;
            openPopup->closed = true;
            return true;
        }
    return false;
}

// Leaves `chosen` at 0, so TrackPopupMenuEx posts no command.
bool DismissMenu() {
    if (!openPopup) return false;
    openPopup->closed = true;
    return true;
}

} // namespace sim::ui
