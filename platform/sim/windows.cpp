// Top-level windows of the other programs on the phone: the table "windows" of device.json ({ "class",
// "title", "process" }), or, when the image has no such table, the shell's desktop window alone. Posts to
// them are recorded (the image's log and sim::device::Posts()).
#include "platform/sim/device.h"
#include "platform/sim/internal.h"
#include "platform/sim/windowing_state.h"
#include "platform/windowing.h"

#include <cstdio>

using sim::internal::Fail;

namespace sim::device {
void RecordPost(PostRecord post);
}

namespace {

struct TopWindow {
    std::u16string windowClass;
    std::u16string title;
};

std::vector<TopWindow> Windows() {
    std::vector<TopWindow> windows;
    if (!sim::Attached()) return windows;
    const nlohmann::json& config = sim::DeviceConfig();
    if (!config.is_object() || !config.contains("windows")) {
        windows.push_back({u"DesktopExplorerWindow", u""});
        return windows;
    }
    const nlohmann::json& table = config["windows"];
    if (!table.is_array()) return windows;
    for (const nlohmann::json& w : table) {
        TopWindow window;
        if (w.is_object() && w.contains("class") && w["class"].is_string())
            window.windowClass = sim::FromUtf8(w["class"].get<std::string>());
        if (w.is_object() && w.contains("title") && w["title"].is_string())
            window.title = sim::FromUtf8(w["title"].get<std::string>());
        windows.push_back(std::move(window));
    }
    return windows;
}

// Handles follow from the row, so every program on the image sees the same ones. They are even (the low
// bit of a window handle is a flag on this platform) and lie far above the layer's other handles.
constexpr uintptr_t kFirstHandle = 0x7E000000u;
constexpr uintptr_t kHandleStep = 4;

HWND HandleOf(size_t row) {
    return reinterpret_cast<HWND>(kFirstHandle + kHandleStep * (row + 1));
}

bool RowOf(HWND window, size_t count, size_t& row) {
    uintptr_t h = reinterpret_cast<uintptr_t>(window);
    if (h <= kFirstHandle || (h - kFirstHandle) % kHandleStep != 0) return false;
    row = (h - kFirstHandle) / kHandleStep - 1;
    return row < count;
}

} // namespace

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    if (DWORD e = sim::faults::Check("FindWindowW")) return Fail(e, static_cast<HWND>(nullptr));
    if (HWND own = sim::win::FindTopLevel(className, windowName)) return own;
    if (HWND other = sim::win::FindAcrossImage(className, windowName)) return other;
    std::vector<TopWindow> windows = Windows();
    for (size_t i = 0; i < windows.size(); ++i) {
        if (className != nullptr && !sim::EqualFolded(windows[i].windowClass, className)) continue;
        if (windowName != nullptr && !sim::EqualFolded(windows[i].title, windowName)) continue;
        return HandleOf(i);
    }
    return nullptr;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (DWORD e = sim::faults::Check("PostMessageW")) return Fail(e, FALSE);
    if (sim::win::Post(window, message, wParam, lParam)) return TRUE;
    std::vector<TopWindow> windows = Windows();
    size_t row = 0;
    if (!RowOf(window, windows.size(), row)) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    char line[96];
    std::snprintf(line, sizeof line, " 0x%04X 0x%llX 0x%llX\n", message,
                  static_cast<unsigned long long>(wParam), static_cast<unsigned long long>(lParam));
    sim::DebugOutput(u"[post] " + windows[row].windowClass + sim::FromUtf8(line));
    sim::device::RecordPost({windows[row].windowClass, message, wParam, lParam});
    return TRUE;
}
