// The window system's state, shared by its files: windows, classes, per-thread queues and timers, the
// screen, focus and foreground, and the journal.
//
// Locking: `Windowing::mutex` (recursive) guards windows, classes and the journal; it is never held while
// a window procedure runs. A thread's queue and timers change only inside sim::clock::Signal, so a thread
// waiting for its queue (a platform wait) sees every post at once; the window mutex may be held when
// Signal is called, never the other way round.
#pragma once

#include "platform/sim/windowing_host.h"
#include "platform/sim/sim.h"
#include "platform/kernel.h"
#include "platform/windowing.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim::win {
using ui::FontInfo;
using ui::JournalEntry;
using ui::ListColumn;
using ui::OpenBox;

struct ListRow {
    std::vector<std::u16string> texts; // one per column; column 0 is the item
    UINT state = 0;
    LPARAM param = 0;
};

struct Window {
    HWND handle = nullptr;
    std::u16string className;
    WNDPROC proc = nullptr;
    DLGPROC dialogProc = nullptr; // dialogs only
    std::u16string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0;
    HWND parent = nullptr; // children
    HWND owner = nullptr;  // top-level windows
    DWORD thread = 0;
    HINSTANCE instance = nullptr;
    RECT rect{};                // screen coordinates for top-level windows, parent-client for children
    std::vector<HWND> children; // z-order and tab order: creation order
    LONG_PTR userData = 0;
    LONG_PTR dialogUser = 0;
    LONG_PTR messageResult = 0;
    bool destroying = false;
    bool needsPaint = false;
    bool fullScreen = false; // a full-screen shell dialog: sized to the work area, again on rotation
    bool doneButton = false; // the top bar shows OK for it
    bool listed = false;     // in the image's table of windows (a top-level window of the program's class)

    // Dialogs.
    bool isDialog = false;
    bool modal = false;
    bool ended = false;
    INT_PTR result = 0;
    int templateId = 0;
    int baseX = 0, baseY = 0; // pixels per 4 horizontal and 8 vertical dialog units
    HWND focus = nullptr;     // the control that had the focus when the dialog was last active

    // Controls.
    HFONT font = nullptr;
    UINT check = BST_UNCHECKED;
    bool pushed = false;
    int rangeLow = 0, rangeHigh = 100, position = 0, step = 10;
    std::vector<ListColumn> columns;
    std::vector<ListRow> rows;
    DWORD listExStyle = 0;
    HWND header = nullptr;
    std::optional<COLORREF> textColor, backColor;
    bool colored = false;
};
using WindowPtr = std::shared_ptr<Window>;

struct WindowClass {
    std::u16string name;
    WNDPROC proc = nullptr;
    HBRUSH background = nullptr;
    HINSTANCE instance = nullptr;
    bool builtIn = false;
};

struct Timer {
    HWND window = nullptr;
    UINT_PTR id = 0;
    UINT periodMs = 0;
    uint64_t dueMs = 0;
    TIMERPROC procedure = nullptr;
};

// A thread's queue. Changed and read only under the kernel lock (sim::clock::Signal / WaitUntil).
struct Queue {
    std::deque<MSG> posted;
    bool quit = false;
    int quitCode = 0;
    std::vector<Timer> timers;
};

struct Windowing {
    std::recursive_mutex mutex;
    std::unordered_map<uintptr_t, WindowPtr> windows;
    std::vector<HWND> topLevel;                    // creation order
    std::map<std::u16string, WindowClass> classes; // by folded name
    std::unordered_map<DWORD, std::shared_ptr<Queue>> queues;
    std::unordered_map<DWORD, HWND> focus;  // per thread
    std::unordered_map<DWORD, HWND> active; // per thread
    HWND foreground = nullptr;
    bool inUse = false; // a window was made since the last reset
    int screenWidth = 480, screenHeight = 640;
    std::vector<JournalEntry> journal;
    std::vector<OpenBox> boxes;
    // Handles: taken in blocks from the image, so that programs on one image never share one.
    uintptr_t nextHandle = 0, handleBlockEnd = 0;
};

Windowing& W();
WindowPtr Find(HWND window);       // null for a dead or unknown handle
WindowPtr FindOrFail(HWND window); // also sets ERROR_INVALID_WINDOW_HANDLE
std::shared_ptr<Queue> QueueOf(DWORD thread);
HWND NewHandle();
void Journal(std::string kind, std::u16string detail);
// A debug line goes into the journal once the program has made a window (core.cpp's DebugOutput).
void JournalDebugLine(std::u16string_view text);
HWND TopLevelOf(HWND window);
RECT WorkArea();
// The window of the calling thread's front dialog or box chain; used by the user agent.
std::vector<HWND> ChildrenOf(HWND window);

// The image's table of top-level windows of the programs' own classes (windowing_image.cpp).
void ListAcrossImage(HWND window, std::u16string_view className, std::u16string_view title);
void UnlistAcrossImage(HWND window);
// A window of another program on the image; null when none.
HWND FindAcrossImage(LPCWSTR className, LPCWSTR title);
bool IsListedAcrossImage(HWND window);
// Another program's window: leaves it the request to come forward (the low bit: with its front owned
// window); false when no other program of the image lists it.
bool RequestForegroundAcrossImage(HWND window);
// Leaves every other running program of the image a request line (windowing_image.cpp).
void BroadcastAcrossImage(const std::string& request);
// Takes this program's requests at an idle point of its user-interface thread; true when there were any.
bool ApplyImageRequests();
// The screen turns in this program alone (Rotate also tells the image's other programs).
void RotateHere();
// A top-level window of this program by class (compared without regard to case) and title (exactly);
// either null: any. Hidden windows count.
HWND FindTopLevel(LPCWSTR className, LPCWSTR title);
// The predefined class a template or CreateWindowExW names by ordinal ("BUTTON" for 0x80, ...); empty for
// an ordinal that names none.
std::u16string ClassOfOrdinal(uintptr_t ordinal);
// Makes a window of a registered class (className is resolved case-insensitively); WM_CREATE only with
// sendCreate. Null with the last error set.
HWND MakeWindow(DWORD exStyle, std::u16string className, LPCWSTR windowName, DWORD style, RECT rect,
                HWND parent, int id, HINSTANCE instance, LPVOID param, bool sendCreate);
// A list view's row height (from its font) and where its rows begin (below the header).
int RowHeight(const Window& list);
int HeaderBottom(const Window& list);
// Registers the built-in control classes once.
void RegisterBuiltInClasses();
// Control procedures.
LRESULT ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ProgressProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ListViewProc(HWND, UINT, WPARAM, LPARAM);
LRESULT HeaderProc(HWND, UINT, WPARAM, LPARAM);
LRESULT DialogProc(HWND, UINT, WPARAM, LPARAM);

// Queues a message for the window's thread (any thread).
bool Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Takes the calling thread's next message. Without `wait`: Got or None. With it, when there is nothing
// to do the user agent is asked first; Interrupted when it acted (the caller re-checks its loop's end).
enum class Next { Got, Quit, None, Interrupted };
Next NextMessage(MSG* message, HWND filter, UINT first, UINT last, bool remove, bool wait);
// Runs a loop until `done()`; false when WM_QUIT came (it is posted again for the outer loop).
bool RunLoop(const std::function<bool()>& done, HWND dialog);
// The screen position of a window's client origin.
POINT ClientOrigin(HWND window);
void Invalidate(HWND window);
// Resolves a font handle: a deleted or unknown one is the system font.
FontInfo FontOf(HFONT font);
HFONT SystemFont();
// Sends WM_SIZE with the window's client size.
void SendSize(HWND window);
} // namespace sim::win

namespace sim::win {
// Where a pointer into a loaded resource lies (resources.cpp): bytes left and the resource's number.
bool ResourceExtent(const void* data, size_t* left, int* id);
} // namespace sim::win
