// The phone's screen drawn from the window system's state: a snapshot of what is on it, the frame drawn
// from a snapshot (pixels, the places a tap lands on, the code points the font lacks), PNG files, and the
// user agents that show it (an SDL window) or record it (numbered screenshots, the published snapshot
// `devsim shot` reads).
#pragma once

#include "platform/sim/windowing_host.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim::screen {

struct Snapshot {
    int width = 480, height = 640;
    std::vector<ui::WindowInfo> windows; // top-level windows, creation order
    std::vector<ui::OpenBox> boxes;      // open message boxes, oldest first
    // The soft keys of the front full-screen window that has a bar.
    HWND softKeyOwner = nullptr;
    std::vector<ui::SoftKeyInfo> softKeys;
    // The popup menu open on the capturing thread, and where it was asked to appear.
    std::vector<ui::MenuItemInfo> menu;
    int menuX = 0, menuY = 0;
};

// What is on the screen now. The open menu is the calling thread's (a program's user-interface thread).
Snapshot Capture();
std::string ToJson(const Snapshot& snapshot);
std::optional<Snapshot> FromJson(std::string_view json);

using Color = uint32_t; // 0xRRGGBB
inline constexpr Color kBackground = 0xFFFFFF;
inline constexpr Color kText = 0x000000;
inline constexpr Color kDisabledText = 0xA0A0A0;

struct Image {
    int width = 0, height = 0;
    std::vector<Color> pixels;
    Color At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// What a tap on a part of the screen does.
struct HotSpot {
    enum class Kind { Window, BoxButton, SoftKey, TopBarOk, MenuItem, MenuOutside };
    Kind kind = Kind::Window;
    int left = 0, top = 0, right = 0, bottom = 0; // screen pixels
    HWND window = nullptr;                        // Window: the window tapped; SoftKey: the bar's owner
    DWORD thread = 0;                             // BoxButton: the box's thread
    int value = 0; // BoxButton: the button id; SoftKey: its index; MenuItem: the command
    // BoxButton: the box's text (a thread may open a box while another of its boxes is open).
    std::u16string box;
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

struct Frame {
    Image image;
    std::vector<HotSpot> spots; // the topmost first
    std::set<char32_t> missingGlyphs;
    // What a tap at a screen point does; null when it lands on nothing.
    const HotSpot* At(int x, int y) const;
};

// Draws the screen; false (with a reason) only when the fonts cannot be loaded.
bool Render(const Snapshot& snapshot, Frame* frame, std::string* why);
// One line of text on a strip `width` wide (the help line under the interactive screen).
bool RenderLine(std::u16string_view text, int width, Image* strip, std::string* why);
bool WritePng(const Image& image, const std::filesystem::path& path, std::string* why);

// The agents, installed by the programs' host entry from the environment: `screen` opens the SDL window,
// `shotsDir` (non-empty) receives a numbered PNG each time the program waits for input after a change, and
// every started program publishes its snapshot under the image's state/screen/ for `devsim shot`.
bool InstallAgents(bool screen, const std::filesystem::path& shotsDir, std::string* why);
// Whether SDL can open a display here; false with the reason.
bool DisplayAvailable(std::string* why);
// Where a program publishes its snapshot.
std::filesystem::path PublishedSnapshot(const std::filesystem::path& image, int hostPid);

} // namespace sim::screen
