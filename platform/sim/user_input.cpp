// The user's input actions, shared by the scripted user of the tests and the script agent.
#include "platform/sim/user_input.h"

#include "platform/sim/sim.h"
#include "platform/sim/windowing_host.h"
#include "platform/windowing.h"

#include <optional>

namespace sim::input {

namespace {

// The control `control` of dialog `dialog` (0: the front one) when input can reach it; else why not.
HWND InputTarget(int dialog, int control, std::string& why) {
    HWND window = dialog ? sim::ui::FindDialog(dialog) : sim::ui::FrontDialog();
    std::string name = "control " + std::to_string(control) + " of dialog " +
                       (dialog ? std::to_string(dialog) : std::string("in front"));
    if (!window) {
        why = "no dialog for " + name;
        return nullptr;
    }
    HWND target = GetDlgItem(window, control);
    if (!target)
        why = "no " + name;
    else if (!IsWindowVisible(target))
        why = name + " is hidden";
    else if (!IsWindowEnabled(target) || !IsWindowEnabled(window))
        why = name + " is disabled";
    // The result depends on why being empty, so a caller has to pass in an empty string; a text
    // left in it would turn a reachable control into null.
    return why.empty() ? target : nullptr;
}

// Drops the ampersand that marks a mnemonic and keeps the character after it: "E&xit" gives "Exit"
// and "Save && Close" gives "Save & Close". An ampersand at the very end marks nothing and stays.
std::u16string WithoutMnemonic(std::u16string_view text) {
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

} // namespace

std::string Tap(int dialog, int control, int row) {
    std::string why;
    HWND target = InputTarget(dialog, control, why);
    if (!target) return "tap: " + why;
    std::optional<sim::ui::WindowInfo> info = sim::ui::Describe(target);
    if (!info) return "tap: the control is gone";
    if (row < 0) {
        sim::ui::QueueTap(target, info->width / 2, info->height / 2);
        return {};
    }
    // A control without rows fails here for row 0 and up, so the point below is worked out only
    // for a row that exists.
    if (row >= static_cast<int>(info->rows.size())) return "tap: no row " + std::to_string(row);
    int column = info->columns.empty() ? info->width : info->columns[0].width;
    // The point is the middle of the row, below the header: with a header of 20, rows of 16 and
    // row 2 it is 20 + 32 + 8 = 60 down.
    sim::ui::QueueTap(target, column / 2, info->headerHeight + row * info->rowHeight + info->rowHeight / 2);
    return {};
}

std::string SoftKey(int key) {
    HWND front = sim::ui::FrontDialog();
    if (front && sim::ui::PressSoftKey(front, key)) return {};
    return "soft key " + std::to_string(key) + ": no such key of the front dialog, or it takes no input";
}

std::string ChooseMenuItem(UINT command) {
    if (sim::ui::ChooseMenuItem(command)) return {};
    std::string items;
    for (const sim::ui::MenuItemInfo& item : sim::ui::OpenMenu())
        items += " " + std::to_string(item.command) + (item.grayed ? " (grayed)" : "");
    return "menu item " + std::to_string(command) + " cannot be chosen; the open menu has:" +
           (items.empty() ? std::string(" no menu is open") : items);
}

std::string ChooseMenuItemByText(std::u16string_view text) {
    std::string items;
    for (const sim::ui::MenuItemInfo& item : sim::ui::OpenMenu()) {
        // An entry that opens a submenu cannot match, though its text still appears in the list.
        // The first match goes on by its command, so a refusal is reported in the words of
        // ChooseMenuItem.
        if (!item.popup && (item.text == text || WithoutMnemonic(item.text) == text))
            return ChooseMenuItem(item.command);
        items += " \"" + sim::ToUtf8(item.text) + "\"";
    }
    return "menu item \"" + sim::ToUtf8(text) + "\" cannot be chosen; the open menu has:" +
           (items.empty() ? std::string(" no menu is open") : items);
}

std::string DismissMenu() {
    return sim::ui::DismissMenu() ? std::string() : "no menu is open";
}

std::string Key(WORD virtualKey) {
    HWND target = GetFocus();
    // GetFocus knows only the calling thread's focus, so a call from another thread ends up at the
    // front dialog instead of its focused control.
    if (!target) target = sim::ui::FrontDialog();
    if (!target) return "key: no window has the focus";
    sim::ui::QueueKey(target, virtualKey);
    return {};
}

std::string TopBarOk() {
    return sim::ui::PressTopBarOk() ? std::string()
                                    : "top-bar OK: the front window is no full-screen dialog with it";
}

std::string Help() {
    return sim::ui::Help() ? std::string() : "help: no window in front";
}

bool HasButton(UINT type, int button) {
    // The low four bits hold the button set as one value, not as flags; icon and default-button
    // bits lie above them. MB_YESNO | MB_ICONQUESTION is 0x24, and the mask leaves 4, MB_YESNO. An
    // unknown set has no buttons.
    switch (type & 0xF) {
    case MB_OK:
        return button == IDOK;
    case MB_OKCANCEL:
        return button == IDOK || button == IDCANCEL;
    case MB_ABORTRETRYIGNORE:
        return button == IDABORT || button == IDRETRY || button == IDIGNORE;
    case MB_YESNOCANCEL:
        return button == IDYES || button == IDNO || button == IDCANCEL;
    case MB_YESNO:
        return button == IDYES || button == IDNO;
    case MB_RETRYCANCEL:
        return button == IDRETRY || button == IDCANCEL;
    default:
        return false;
    }
}

} // namespace sim::input
