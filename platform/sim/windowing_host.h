// What tests and host tools read of the window system: the window tree, each control's state, the open
// message boxes and a journal stamped with the phone clock; and the screen's orientation.
#pragma once

#include "platform/base.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::ui {

struct FontInfo {
    std::u16string face;
    LONG height = 0;
    LONG weight = 0;
    BYTE pitch = 0;
    BYTE charSet = 0;
    BYTE quality = 0;
    bool system = false;
};

struct ListColumn {
    std::u16string text;
    int width = 0;
};

struct ListRowInfo {
    std::vector<std::u16string> texts;
    bool selected = false;
    bool focused = false;
};

// One window as tests see it; children in z-order (the first on top).
struct WindowInfo {
    HWND handle = nullptr;
    // "window", "dialog", "control", "soft-key bar"
    std::string kind;
    std::u16string className;
    int templateId = 0; // dialogs built from a numbered template
    int id = 0;         // controls
    std::u16string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    int left = 0, top = 0, width = 0, height = 0; // screen pixels
    bool visible = false;
    bool enabled = false;
    bool foreground = false;
    bool focus = false;
    HWND owner = nullptr;
    DWORD thread = 0;
    UINT check = 0;
    FontInfo font;
    // Progress bars.
    int rangeLow = 0, rangeHigh = 0, position = 0;
    // List views.
    std::vector<ListColumn> columns;
    std::vector<ListRowInfo> rows;
    DWORD listExStyle = 0;
    int headerHeight = 0, rowHeight = 0; // pixels: rows start below the header
    // Statics: the colours of the last paint, when the parent set any.
    std::optional<DWORD> textColor, backColor;
    // Full-screen shell dialogs, and whether the top bar shows OK for it.
    bool fullScreen = false, doneButton = false;
    std::vector<WindowInfo> children;
};

struct OpenBox {
    HWND owner = nullptr;
    std::u16string text;
    std::u16string caption;
    UINT type = 0;
    DWORD thread = 0;
};

struct JournalEntry {
    uint64_t atMs = 0; // the phone clock
    // "dialog created", "dialog shown", "dialog ended", "dialog destroyed", "box shown", "box answered",
    // "timer set", "timer killed", "timer fired", "beep", "foreground", "broadcast", "debug", "help"
    // (the shell's Help command), "process started" (CreateProcessW of a system program)
    std::string kind;
    std::u16string detail;
};

// Every top-level window of this program (creation order), with its children.
std::vector<WindowInfo> Tree();
// The window and its children; nullopt when it is gone.
std::optional<WindowInfo> Describe(HWND window);
// The tree as indented text, for failure messages.
std::string DumpTree();
std::vector<OpenBox> Boxes();
std::vector<JournalEntry> Journal();
void ClearJournal();
// The front dialog of the program (the last one shown that is still visible), or null.
HWND FrontDialog();
// The dialog made from template `templateId` that is visible, the front one first; null when none.
HWND FindDialog(int templateId);

// The screen: 480x640 portrait, 640x480 landscape. Rotate swaps them: the metrics change, every top-level
// window gets WM_SETTINGCHANGE, then every full-screen shell dialog is sized to the new work area and
// gets WM_SIZE. Runs on the calling thread, which must be the program's user-interface thread.
void Rotate();
bool Landscape();
// The work area: the screen less the 52-pixel top bar and soft-key bar.
inline constexpr int kBarHeight = 52;

// Queues hardware-like input for the thread that owns `window`: button down and up at a client point, or
// a key down (and its character) and up for the window with the focus.
void QueueTap(HWND window, int x, int y);
void QueueKey(HWND window, WORD virtualKey);
// The top bar's OK: WM_COMMAND IDOK posted to the foreground full-screen dialog that has the done button;
// false when there is none (or it is disabled). Help: WM_HELP posted to the foreground window.
bool PressTopBarOk();
bool Help();
// Sends WM_DEVICECHANGE to every top-level window of the program (posted).
void BroadcastDeviceChange(WPARAM kind);

// Menus and soft keys.
struct MenuItemInfo {
    UINT command = 0;
    std::u16string text;
    bool grayed = false;
    bool popup = false;
};
struct SoftKeyInfo {
    std::u16string label;
    UINT command = 0;
    bool menu = false; // opens a drop-down
    std::vector<MenuItemInfo> items;
};
// The soft keys of the bar that belongs to `parent` (its front full-screen dialog or window); empty when it
// has none.
std::vector<SoftKeyInfo> SoftKeys(HWND parent);
// Presses soft key 0 (left) or 1 (right) of the bar of `parent`: false (nothing happens) when there is no
// such key or the parent is disabled. Call on the parent's thread.
bool PressSoftKey(HWND parent, int key);
// The popup menu open on the calling thread (a drop-down or TrackPopupMenuEx): its items; empty when none.
std::vector<MenuItemInfo> OpenMenu();
// Chooses an item of the open menu by command: false when there is no open menu or the item is absent or
// grayed. Dismiss closes it without a choice.
bool ChooseMenuItem(UINT command);
// Where the open menu of the calling thread was asked to appear (screen pixels); false when none is open.
bool OpenMenuPoint(int* x, int* y);
bool DismissMenu();

// The shell's open-file dialog: the path the user picks at its next opening (once); nullopt, or none
// given, cancels it.
void SetFilePickerAnswer(std::optional<std::u16string> path);

// Drops every window, class, queue, timer, box and journal entry: a fresh program (tests).
void Reset();

} // namespace sim::ui
