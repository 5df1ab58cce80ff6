// Readers of the compiled resource forms the window system builds from: classic dialog templates, classic
// menus, accelerator tables and the shell's menu-bar resources, as the resource compiler lays them out in
// a .res image (little-endian, UTF-16 text).
//
// Every reader takes the resource's bytes as untrusted input: it checks each field against what is left
// before reading it, sizes nothing by a count it has not checked against the remaining bytes, bounds the
// nesting of menus, and answers nullopt for anything malformed (cut short, unterminated text, a count the
// bytes cannot hold, a form it does not read). Bytes after a complete resource are ignored, since a
// resource may carry padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::templates {

// The dialog style bit that puts a point size and a face name after the caption.
inline constexpr uint32_t kSetFontStyle = 0x40;

// Predefined window classes of dialog items, named by ordinal in a template.
inline constexpr uint16_t kButtonClass = 0x80;
inline constexpr uint16_t kEditClass = 0x81;
inline constexpr uint16_t kStaticClass = 0x82;
inline constexpr uint16_t kListBoxClass = 0x83;
inline constexpr uint16_t kScrollBarClass = 0x84;
inline constexpr uint16_t kComboBoxClass = 0x85;

struct DialogItem {
    uint32_t style = 0;
    uint32_t exStyle = 0;
    int16_t x = 0;
    int16_t y = 0;
    int16_t cx = 0;
    int16_t cy = 0;
    uint16_t id = 0;           // a control without an id of its own has 0xFFFF
    uint16_t classOrdinal = 0; // 0 when the class is named: then className holds it
    std::u16string className;
    uint16_t textOrdinal = 0; // nonzero when the text names a resource (an icon, a bitmap) by number
    std::u16string text;
    std::vector<uint8_t> creation; // the creation data after its size word, handed to the control when made
};

struct DialogTemplate {
    uint32_t style = 0;
    uint32_t exStyle = 0;
    int16_t x = 0;
    int16_t y = 0;
    int16_t cx = 0;
    int16_t cy = 0;
    // Each of menu, class and caption is a string or an ordinal; both empty/0 when the template has none.
    uint16_t menuOrdinal = 0;
    std::u16string menu;
    uint16_t classOrdinal = 0;
    std::u16string className;
    uint16_t captionOrdinal = 0;
    std::u16string caption;
    // Only with kSetFontStyle.
    uint16_t pointSize = 0;
    std::u16string faceName;
    std::vector<DialogItem> items;
};

// A classic DIALOG template. An extended template (DIALOGEX) is not read.
std::optional<DialogTemplate> ParseDialog(std::span<const uint8_t> bytes);

// Menu item flags as a classic menu stores them.
inline constexpr uint16_t kMenuGrayed = 0x0001;
inline constexpr uint16_t kMenuChecked = 0x0008;
inline constexpr uint16_t kMenuPopup = 0x0010;
inline constexpr uint16_t kMenuEnd = 0x0080; // the last item of its level; the reader consumes it

// How deeply popups may nest; a deeper menu is refused rather than read by unbounded recursion.
inline constexpr int kMaxMenuDepth = 8;

struct MenuItem {
    uint16_t flags = 0; // as stored, kMenuEnd removed
    uint16_t id = 0;    // the command; 0 for a popup and for a separator
    std::u16string text;
    std::vector<MenuItem> children; // the items of a popup
    bool IsPopup() const { return (flags & kMenuPopup) != 0; }
    bool IsSeparator() const { return !IsPopup() && id == 0 && text.empty(); }
};

// A classic MENU: its top-level items, popups holding their items.
std::optional<std::vector<MenuItem>> ParseMenu(std::span<const uint8_t> bytes);

// Accelerator flags as an accelerator table stores them.
inline constexpr uint16_t kAccelVirtualKey = 0x01;
inline constexpr uint16_t kAccelShift = 0x04;
inline constexpr uint16_t kAccelControl = 0x08;
inline constexpr uint16_t kAccelAlt = 0x10;
inline constexpr uint16_t kAccelEnd = 0x80; // the last entry; the reader consumes it

struct Accelerator {
    uint16_t flags = 0; // as stored, kAccelEnd removed
    uint16_t key = 0;   // a character code, or a virtual-key code with kAccelVirtualKey
    uint16_t id = 0;    // the command
    bool operator==(const Accelerator&) const = default;
};

// An accelerator table: eight bytes an entry, the last marked with kAccelEnd. Empty bytes are an empty
// table.
std::optional<std::vector<Accelerator>> ParseAccelerators(std::span<const uint8_t> bytes);

// The shell's menu-bar resource (type RCDATA, read by SHCreateMenuBar without the menu flag), 16-bit
// little-endian words throughout:
//   menu id        the menu whose popups the drop-down buttons open (0: none)
//   button count
//   per button:    command, string id of its text (0: none), index of its popup in that menu
//                  (kPlainButton: a plain button), flags (0)
inline constexpr uint16_t kPlainButton = 0xFFFF;

struct MenuBarButton {
    uint16_t command = 0;
    uint16_t stringId = 0;
    uint16_t subMenu = kPlainButton;
    uint16_t flags = 0;
    bool IsPlain() const { return subMenu == kPlainButton; }
    bool operator==(const MenuBarButton&) const = default;
};

struct MenuBar {
    uint16_t menuId = 0;
    std::vector<MenuBarButton> buttons;
    bool operator==(const MenuBar&) const = default;
};

// A menu-bar resource; nullopt also when a button opens a popup but the bar names no menu.
std::optional<MenuBar> ParseMenuBar(std::span<const uint8_t> bytes);

} // namespace sim::templates
