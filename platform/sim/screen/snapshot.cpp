// A snapshot of the screen and its JSON form (what a running program publishes for `devsim shot`).
#include "platform/sim/screen/screen.h"
#include "platform/sim/sim.h"
#include "platform/windowing.h"

#include <nlohmann/json.hpp>

namespace sim::screen {

using nlohmann::json;

namespace {

// Walks the list from its end, so the last visible window with soft keys wins. With A (keys), B
// (no keys) and C (keys, but hidden) the owner is A; null when no window qualifies.
HWND SoftKeyOwner(const std::vector<ui::WindowInfo>& windows) {
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
        if (it->visible && !ui::SoftKeys(it->handle).empty()) return it->handle;
    return nullptr;
}

// Writes the handle as a plain number. Equal handles stay equal after a round trip, which is how
// softKeyOwner can still be matched with a window in the list; a null owner comes back as null.
json Handle(HWND h) {
    return reinterpret_cast<uintptr_t>(h);
}
// The reverse of the overload above; a value that is not a number throws json::exception, which
// FromJson turns into an empty result.
HWND Handle(const json& j) {
    return reinterpret_cast<HWND>(j.get<uintptr_t>());
}
// Window texts are UTF-16 while JSON strings are UTF-8, so texts go through this function on the
// way out and through TextOf on the way in.
std::string Text(std::u16string_view t) {
    return sim::ToUtf8(t);
}
std::u16string TextOf(const json& j) {
    return sim::FromUtf8(j.get<std::string>());
}

// The key names and the order inside the arrays are a contract with WindowFrom: `rect` is left,
// top, width, height (not right and bottom), and `range` is low, high, position. A change here
// needs the same change there.
json WindowJson(const ui::WindowInfo& w) {
    json j = {{"handle", Handle(w.handle)},
              {"kind", w.kind},
              {"class", Text(w.className)},
              {"template", w.templateId},
              {"id", w.id},
              {"text", Text(w.text)},
              {"style", w.style},
              {"exStyle", w.exStyle},
              {"rect", {w.left, w.top, w.width, w.height}},
              {"visible", w.visible},
              {"enabled", w.enabled},
              {"foreground", w.foreground},
              {"focus", w.focus},
              {"check", w.check},
              {"font",
               {{"face", Text(w.font.face)},
                {"height", w.font.height},
                {"weight", w.font.weight},
                {"pitch", w.font.pitch}}},
              {"range", {w.rangeLow, w.rangeHigh, w.position}},
              {"listExStyle", w.listExStyle},
              {"headerHeight", w.headerHeight},
              {"rowHeight", w.rowHeight},
              {"fullScreen", w.fullScreen},
              {"doneButton", w.doneButton}};
    // The colours are written only when the window has them. A missing key is the mark for "not
    // set", so black (0) stays distinct from no colour.
    if (w.textColor) j["textColor"] = *w.textColor;
    if (w.backColor) j["backColor"] = *w.backColor;
    // Starts as an array, not as a default json value, so a window without columns is written as
    // [] and not as null.
    json columns = json::array();
    for (const ui::ListColumn& c : w.columns)
        columns.push_back({{"text", Text(c.text)}, {"width", c.width}});
    j["columns"] = columns;
    json rows = json::array();
    for (const ui::ListRowInfo& r : w.rows) {
        json texts = json::array();
        for (const std::u16string& t : r.texts)
            texts.push_back(Text(t));
        rows.push_back({{"texts", texts}, {"selected", r.selected}, {"focused", r.focused}});
    }
    j["rows"] = rows;
    // Children are written by the same function, so the JSON nests as the windows do and keeps
    // their order.
    json children = json::array();
    for (const ui::WindowInfo& c : w.children)
        children.push_back(WindowJson(c));
    j["children"] = children;
    return j;
}

// Rebuilds a window from what WindowJson wrote. Apart from the two colours the keys are required:
// at() throws on a missing one and get() on an unsuitable type, so a half-filled window is not
// returned.
ui::WindowInfo WindowFrom(const json& j) {
    ui::WindowInfo w;
    w.handle = Handle(j.at("handle"));
    w.kind = j.at("kind").get<std::string>();
    w.className = TextOf(j.at("class"));
    w.templateId = j.at("template").get<int>();
    w.id = j.at("id").get<int>();
    w.text = TextOf(j.at("text"));
    w.style = j.at("style").get<DWORD>();
    w.exStyle = j.at("exStyle").get<DWORD>();
    const json& r = j.at("rect");
    w.left = r.at(0).get<int>();
    w.top = r.at(1).get<int>();
    w.width = r.at(2).get<int>();
    w.height = r.at(3).get<int>();
    w.visible = j.at("visible").get<bool>();
    w.enabled = j.at("enabled").get<bool>();
    w.foreground = j.at("foreground").get<bool>();
    w.focus = j.at("focus").get<bool>();
    w.check = j.at("check").get<UINT>();
    const json& f = j.at("font");
    w.font.face = TextOf(f.at("face"));
    w.font.height = f.at("height").get<LONG>();
    w.font.weight = f.at("weight").get<LONG>();
    w.font.pitch = f.at("pitch").get<BYTE>();
    const json& range = j.at("range");
    w.rangeLow = range.at(0).get<int>();
    w.rangeHigh = range.at(1).get<int>();
    w.position = range.at(2).get<int>();
    w.listExStyle = j.at("listExStyle").get<DWORD>();
    w.headerHeight = j.at("headerHeight").get<int>();
    w.rowHeight = j.at("rowHeight").get<int>();
    w.fullScreen = j.at("fullScreen").get<bool>();
    w.doneButton = j.at("doneButton").get<bool>();
    // The test has to come first: on a const json, operator[] may not be used with a key that is
    // absent.
    if (j.contains("textColor")) w.textColor = j["textColor"].get<DWORD>();
    if (j.contains("backColor")) w.backColor = j["backColor"].get<DWORD>();
    for (const json& c : j.at("columns"))
        w.columns.push_back({TextOf(c.at("text")), c.at("width").get<int>()});
    for (const json& row : j.at("rows")) {
        ui::ListRowInfo info;
        for (const json& t : row.at("texts"))
            info.texts.push_back(TextOf(t));
        info.selected = row.at("selected").get<bool>();
        info.focused = row.at("focused").get<bool>();
        w.rows.push_back(std::move(info));
    }
    for (const json& c : j.at("children"))
        w.children.push_back(WindowFrom(c));
    return w;
}

// Serves both the open menu and the items behind a soft key. The list is flat: an item that opens
// a submenu carries only its `popup` flag.
json MenuJson(const std::vector<ui::MenuItemInfo>& items) {
    json out = json::array();
    for (const ui::MenuItemInfo& i : items)
        out.push_back(
            {{"command", i.command}, {"text", Text(i.text)}, {"grayed", i.grayed}, {"popup", i.popup}});
    return out;
}

// The braces fill ui::MenuItemInfo by position (command, text, grayed, popup), so reordering the
// fields of that struct would break this.
std::vector<ui::MenuItemInfo> MenuFrom(const json& j) {
    std::vector<ui::MenuItemInfo> out;
    for (const json& i : j)
        out.push_back({i.at("command").get<UINT>(), TextOf(i.at("text")), i.at("grayed").get<bool>(),
                       i.at("popup").get<bool>()});
    return out;
}

} // namespace

Snapshot Capture() {
    Snapshot s;
    s.width = GetSystemMetrics(SM_CXSCREEN);
    s.height = GetSystemMetrics(SM_CYSCREEN);
    s.windows = ui::Tree();
    s.boxes = ui::Boxes();
    // Needs the window list read above, since the owner is picked from it. Without an owner the
    // soft keys stay empty.
    s.softKeyOwner = SoftKeyOwner(s.windows);
    if (s.softKeyOwner) s.softKeys = ui::SoftKeys(s.softKeyOwner);
    s.menu = ui::OpenMenu();
    ui::OpenMenuPoint(&s.menuX, &s.menuY);
    return s;
}

std::string ToJson(const Snapshot& s) {
    json windows = json::array();
    for (const ui::WindowInfo& w : s.windows)
        windows.push_back(WindowJson(w));
    json boxes = json::array();
    for (const ui::OpenBox& b : s.boxes)
        boxes.push_back({{"owner", Handle(b.owner)},
                         {"text", Text(b.text)},
                         {"caption", Text(b.caption)},
                         {"type", b.type},
                         {"thread", b.thread}});
    json keys = json::array();
    for (const ui::SoftKeyInfo& k : s.softKeys)
        keys.push_back({{"label", Text(k.label)},
                        {"command", k.command},
                        {"menu", k.menu},
                        {"items", MenuJson(k.items)}});
    // A braced pair of numbers becomes a JSON array, so a 480 by 640 screen is written as
    // [480,640], while the outer pairs that start with a string become the members of an object.
    json doc = {{"screen", {s.width, s.height}},          {"windows", windows}, {"boxes", boxes},
                {"softKeyOwner", Handle(s.softKeyOwner)}, {"softKeys", keys},   {"menu", MenuJson(s.menu)},
                {"menuPoint", {s.menuX, s.menuY}}};
    return doc.dump();
}

// Reads what ToJson wrote. Parsing runs with exceptions off, so broken or cut-off text yields a
// discarded value, which is no object and gives nullopt.
std::optional<Snapshot> FromJson(std::string_view text) {
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    try {
        Snapshot s;
        s.width = doc.at("screen").at(0).get<int>();
        s.height = doc.at("screen").at(1).get<int>();
        // Both sides must lie in 1..4096, which bounds the image made from a snapshot: at most
        // 4096 * 4096, about 16.8 million pixels. A side of 0 or 4097 rejects the whole snapshot.
        if (s.width <= 0 || s.height <= 0 || s.width > 4096 || s.height > 4096) return std::nullopt;
        for (const json& w : doc.at("windows"))
            s.windows.push_back(WindowFrom(w));
        for (const json& b : doc.at("boxes"))
            s.boxes.push_back({Handle(b.at("owner")), TextOf(b.at("text")), TextOf(b.at("caption")),
                               b.at("type").get<UINT>(), b.at("thread").get<DWORD>()});
        s.softKeyOwner = Handle(doc.at("softKeyOwner"));
        for (const json& k : doc.at("softKeys"))
            s.softKeys.push_back({TextOf(k.at("label")), k.at("command").get<UINT>(),
                                  k.at("menu").get<bool>(), MenuFrom(k.at("items"))});
        s.menu = MenuFrom(doc.at("menu"));
        s.menuX = doc.at("menuPoint").at(0).get<int>();
        s.menuY = doc.at("menuPoint").at(1).get<int>();
        return s;
    } catch (const json::exception&) {
        // One missing key or wrong type, however deep in the window tree, drops the whole
        // snapshot; the caller gets a complete one or none.
        return std::nullopt;
    }
}

} // namespace sim::screen
