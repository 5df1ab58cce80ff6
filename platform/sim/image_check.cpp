// What an image must hold to be booted: device.json checked field by field against one table, and the
// clock's state file. A damaged image is refused with a line naming the field or file, so that no area of
// the layer meets a value of the wrong type or range later (where it would throw, or silently go by a
// default).
#include "platform/sim/internal.h"

#include <charconv>
#include <fstream>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace sim::internal {
namespace {

// Each kind picks a test in Valid and a phrase in Expected, so a new one needs a case in both;
// without its case, Valid falls through to false and every value of that row is refused.
enum class Kind { Object, Array, Bool, Text, Whole, Address, Hex, Letters };
// Need only decides whether the key may be absent. A key that is there is always checked, and a
// JSON null counts as being there: it fails its row even when the row is Optional.
enum class Need { Optional, Required, WithCard }; // WithCard: required when card.present is true

// One row of the table. The limits are read for Whole and Address only; the other kinds leave them
// at 0.
struct Field {
    const char* path; // keys separated by '.', "[]" for every element of an array
    Kind kind;
    Need need;
    // The lower limit is signed and the upper one unsigned so that one row type can hold both
    // -1440 and UINT64_MAX. InRange therefore never compares the two signs directly.
    int64_t min = 0;
    uint64_t max = 0;
};

constexpr uint64_t kU32 = 0xFFFFFFFFu;
// 1 TiB: room for any card a test may want (a backup past 4 GiB) while sums of file sizes cannot wrap.
constexpr uint64_t kCapacityMax = 1ull << 40;

// Every key the layer or a person reads (tools/devsim/IMAGE.md). Parents come before their children;
// keys not listed are ignored.
const Field kDeviceFields[] = {
    {"format", Kind::Whole, Need::Required, 1, 1},
    {"model", Kind::Text, Need::Optional},
    {"oemInfo", Kind::Text, Need::Optional},
    {"firmware", Kind::Whole, Need::Optional, 0, 999},
    {"ansiCodePage", Kind::Whole, Need::Optional, 0, 65535},
    {"rom", Kind::Array, Need::Optional},
    {"rom[]", Kind::Object, Need::Required},
    {"rom[].address", Kind::Address, Need::Required, 0, kU32},
    {"rom[].hex", Kind::Hex, Need::Required},
    {"memory", Kind::Object, Need::Optional},
    {"memory.totalPhys", Kind::Whole, Need::Optional, 0, kU32},
    {"memory.availPhys", Kind::Whole, Need::Optional, 0, kU32},
    {"store", Kind::Object, Need::Required},
    {"store.capacity", Kind::Whole, Need::Required, 0, kCapacityMax},
    {"card", Kind::Object, Need::Required},
    {"card.present", Kind::Bool, Need::Required},
    {"card.capacity", Kind::Whole, Need::WithCard, 0, kCapacityMax},
    {"card.folder", Kind::Text, Need::WithCard},
    {"card.slotActive", Kind::Bool, Need::Optional},
    {"card.socket", Kind::Bool, Need::Optional},
    {"power", Kind::Object, Need::Optional},
    {"power.acLineStatus", Kind::Whole, Need::Optional, 0, 255},
    {"power.batteryFlag", Kind::Whole, Need::Optional, 0, 255},
    {"power.batteryLifePercent", Kind::Whole, Need::Optional, 0, 255},
    {"power.backupBatteryFlag", Kind::Whole, Need::Optional, 0, 255},
    {"power.backupBatteryLifePercent", Kind::Whole, Need::Optional, 0, 255},
    {"wlan", Kind::Object, Need::Optional},
    {"wlan.present", Kind::Bool, Need::Optional},
    {"usb", Kind::Object, Need::Optional},
    {"usb.cablePlugged", Kind::Bool, Need::Optional},
    {"screen", Kind::Object, Need::Optional},
    {"screen.width", Kind::Whole, Need::Optional, 0, 65535},
    {"screen.height", Kind::Whole, Need::Optional, 0, 65535},
    {"screen.dpi", Kind::Whole, Need::Optional, 0, 65535},
    {"reboot", Kind::Object, Need::Optional},
    {"reboot.result", Kind::Whole, Need::Optional, 0, 0x7FFFFFFF},
    {"processes", Kind::Array, Need::Optional},
    {"processes[]", Kind::Object, Need::Required},
    {"processes[].name", Kind::Text, Need::Required},
    {"processes[].id", Kind::Whole, Need::Optional, 0, kU32},
    {"processes[].path", Kind::Text, Need::Optional},
    {"processes[].kind", Kind::Text, Need::Optional},
    {"processes[].openFiles", Kind::Array, Need::Optional},
    {"processes[].openFiles[]", Kind::Object, Need::Required},
    {"processes[].openFiles[].path", Kind::Text, Need::Required},
    {"processes[].openFiles[].access", Kind::Letters, Need::Optional},
    {"processes[].openFiles[].share", Kind::Letters, Need::Optional},
    {"windows", Kind::Array, Need::Optional},
    {"windows[]", Kind::Object, Need::Required},
    {"windows[].class", Kind::Text, Need::Optional},
    {"windows[].title", Kind::Text, Need::Optional},
    {"windows[].process", Kind::Text, Need::Optional},
    {"mountedVolumes", Kind::Array, Need::Optional},
    {"mountedVolumes[]", Kind::Text, Need::Required},
    {"memoryVolumes", Kind::Array, Need::Optional},
    {"memoryVolumes[]", Kind::Text, Need::Required},
    {"timeZoneMinutes", Kind::Whole, Need::Optional, -1440, 1440},
    {"created", Kind::Object, Need::Optional},
    {"created.by", Kind::Text, Need::Optional},
    {"created.seed", Kind::Whole, Need::Optional, 0, UINT64_MAX},
};

// The JSON parser stores a number without a minus sign as unsigned and a negative one as signed,
// hence two branches. With limits -1440 to 1440, 540 is decided in the first branch and -1500
// fails in the second.
bool InRange(const nlohmann::json& v, const Field& f) {
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        // A negative minimum must not reach the cast: -1440 would become a huge unsigned number
        // and refuse every value. Since n cannot be negative here, a minimum of 0 or less is
        // already met.
        return (f.min <= 0 || n >= static_cast<uint64_t>(f.min)) && n <= f.max;
    }
    // Numbers written with a point or an exponent are floats to the parser, as are integers too
    // large for 64 bits, so 1.0 is refused here although its value is whole.
    if (!v.is_number_integer()) return false;
    int64_t n = v.get<int64_t>();
    // A negative n is below any unsigned maximum; it skips the cast, which would turn it into a
    // huge number.
    return n >= f.min && (n < 0 || static_cast<uint64_t>(n) <= f.max);
}

// "0x9CAF4000" or a plain number, within 32 bits.
bool ValidAddress(const nlohmann::json& v, const Field& f) {
    if (v.is_number()) return InRange(v, f);
    if (!v.is_string()) return false;
    std::string_view text = v.get_ref<const std::string&>();
    int base = 10;
    // At least one character must follow the prefix. A bare "0x" stays in base 10, where parsing
    // stops at the x and the end test below refuses it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t address = 0;
    // from_chars accepts neither leading blanks nor a sign for an unsigned type, and reports
    // overflow through ec. The end test refuses trailing characters: "12z" stops at the z.
    // "0x100000000" parses in full but is over the row's maximum of 0xFFFFFFFF.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), address, base);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && address <= f.max;
}

// Pairs of hexadecimal digits, blanks between them allowed.
bool ValidHex(const nlohmann::json& v) {
    if (!v.is_string()) return false;
    // Blanks are not counted, so the final test sees digits alone: "12 34" has four and passes,
    // "12 345" has five and is refused. An empty text has none and passes.
    size_t digits = 0;
    for (char c : v.get_ref<const std::string&>()) {
        if (c == ' ' || c == '\t' || c == '\n') continue;
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
        ++digits;
    }
    return digits % 2 == 0;
}

// The type is tested before any get_ref on the value, since get_ref throws when the value is of
// another type.
bool Valid(const nlohmann::json& v, const Field& f) {
    switch (f.kind) {
    case Kind::Object:
        return v.is_object();
    case Kind::Array:
        return v.is_array();
    case Kind::Bool:
        return v.is_boolean();
    case Kind::Text:
        return v.is_string();
    case Kind::Whole:
        return InRange(v, f);
    case Kind::Address:
        return ValidAddress(v, f);
    case Kind::Hex:
        return ValidHex(v);
    case Kind::Letters:
        // Order and repetition do not matter, and an empty string passes too: it has no character
        // other than r or w.
        return v.is_string() && v.get_ref<const std::string&>().find_first_not_of("rw") == std::string::npos;
    }
    return false;
}

// The wording for both kinds of complaint, a wrong value and a missing key, so it has to read well
// after "expected" and inside brackets.
std::string Expected(const Field& f) {
    switch (f.kind) {
    case Kind::Object:
        return "an object";
    case Kind::Array:
        return "an array";
    case Kind::Bool:
        return "true or false";
    case Kind::Text:
        return "a string";
    case Kind::Whole:
        // Equal limits, as in the "format" row, read "the number 1". A maximum of UINT64_MAX
        // becomes -1 in this cast, which differs from that row's minimum of 0, so the range
        // wording is still chosen.
        return f.min == int64_t(f.max)
                   ? "the number " + std::to_string(f.min)
                   : "a whole number from " + std::to_string(f.min) + " to " + std::to_string(f.max);
    case Kind::Address:
        return "an address from 0 to 0xFFFFFFFF";
    case Kind::Hex:
        return "pairs of hexadecimal digits";
    case Kind::Letters:
        return "the letters r and w";
    }
    return "";
}

// Gives the offending value on one line of at most 60 bytes: a longer dump keeps 57 and gets three
// dots. The replace handler matters because dump would otherwise throw on text that is not valid
// UTF-8.
std::string Shown(const nlohmann::json& v) {
    std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return text.size() > 60 ? text.substr(0, 57) + "..." : text;
}

// Checks one row by recursion: each step of At takes one key or one "[]" off the path and adds the
// real key or index to the shown name. For "rom[].address" it goes through "rom" and then
// "rom[0]", "rom[1]" and so on, so a complaint names "rom[1].address". It refers to the row
// without copying it, so it must not outlive the table.
struct Walk {
    const Field& field;
    bool cardPresent;
    std::string* error;

    // Checks the values at `rest` of the path below `node` (named `shown` so far); false when one is wrong.
    bool At(const nlohmann::json& node, std::string_view rest, const std::string& shown) const {
        // The path is used up, so node is the value that the row describes.
        if (rest.empty()) {
            if (Valid(node, field)) return true;
            return Fail(shown + ": expected " + Expected(field) + ", got " + Shown(node));
        }
        if (rest.substr(0, 2) == "[]") {
            if (!node.is_array()) return true; // its own row says so
            std::string_view next = rest.substr(2);
            if (!next.empty() && next[0] == '.') next.remove_prefix(1);
            // An empty array has nothing to visit, so the Required rows below it ask for nothing:
            // "rom" may be [].
            for (size_t i = 0; i < node.size(); ++i)
                if (!At(node[i], next, shown + "[" + std::to_string(i) + "]")) return false;
            return true;
        }
        // The key ends at a dot or a bracket. The dot is dropped below, but the bracket stays in
        // next, so that the following step recognises the "[]".
        size_t end = rest.find_first_of(".[");
        std::string key(rest.substr(0, end));
        std::string_view next = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (!next.empty() && next[0] == '.') next.remove_prefix(1);
        if (!node.is_object()) return true; // its own row says so
        std::string name = shown.empty() ? key : shown + "." + key;
        auto it = node.find(key);
        if (it == node.end()) {
            // Only the last key can be missing: a missing parent is reported (or allowed) by its own row.
            bool required = field.need == Need::Required || (field.need == Need::WithCard && cardPresent);
            if (!next.empty() || !required) return true;
            return Fail(name + ": missing (" + Expected(field) + ")");
        }
        // A key that is found is checked whatever its Need: card.capacity has to be in range even
        // when card.present is false.
        return At(*it, next, name);
    }
    bool Fail(const std::string& why) const {
        if (error) *error = "device.json: " + why;
        return false;
    }
};

} // namespace

bool CheckDeviceConfig(const nlohmann::json& config, std::string* error) {
    // The root has no row in the table, and At passes over a node that is not an object, so
    // without this test a top-level array would be accepted.
    if (!config.is_object()) {
        if (error) *error = "device.json: not a JSON object";
        return false;
    }
    // This is read before the rows for card and card.present have been checked, so either may
    // still have a wrong type. Comparing JSON values does not throw: a text "true" gives false
    // here and is then refused by its own row, which comes before the WithCard rows.
    const nlohmann::json* present = nullptr;
    if (auto card = config.find("card"); card != config.end() && card->is_object())
        if (auto p = card->find("present"); p != card->end()) present = &*p;
    const bool cardPresent = present != nullptr && *present == true;
    // The first bad row ends the check, so error holds one complaint, for the earliest row in
    // table order.
    for (const Field& field : kDeviceFields)
        if (!Walk{field, cardPresent, error}.At(config, field.path, "")) return false;
    return true;
}

bool ReadDeviceConfig(const fs::path& root, nlohmann::json& config, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = "device.json: " + why;
        return false;
    };
    std::error_code ec;
    const fs::path file = root / "device.json";
    // The overloads with an error code do not throw; a path that cannot be examined counts as
    // missing.
    if (!fs::exists(file, ec)) return fail("missing (not a device image: " + root.string() + ")");
    if (!fs::is_regular_file(file, ec)) return fail("not a file");
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot be read");
    // With exceptions turned off, a syntax error gives a discarded value, tested next. config is
    // overwritten even when the function then returns false, so it is usable only after true.
    config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded()) return fail("not JSON");
    return CheckDeviceConfig(config, error);
}

bool ReadClockState(const fs::path& root, int64_t& deltaMs, std::string* error) {
    // Set first, so that a refused file leaves 0 as well.
    deltaMs = 0;
    std::error_code ec;
    const fs::path file = root / "state" / "clock.json";
    if (!fs::exists(file, ec)) return true; // the clock was never set
    // Stays null when the file cannot be opened or is not a regular file; that case then ends in
    // the same refusal as broken JSON.
    nlohmann::json j;
    if (std::ifstream in(file, std::ios::binary); in && fs::is_regular_file(file, ec))
        j = nlohmann::json::parse(in, nullptr, false);
    auto delta = j.is_object() ? j.find("deltaMs") : j.end();
    if (!j.is_object() || delta == j.end() || !delta->is_number_integer()) {
        if (error) *error = "state/clock.json: expected an object with a whole number \"deltaMs\"";
        return false;
    }
    // Only an unsigned value can exceed the signed range. Without this test 9223372036854775808
    // would wrap to a large negative shift of the clock.
    if (delta->is_number_unsigned() && delta->get<uint64_t>() > uint64_t(INT64_MAX)) {
        if (error) *error = "state/clock.json: \"deltaMs\" is out of range";
        return false;
    }
    deltaMs = delta->get<int64_t>();
    return true;
}

} // namespace sim::internal
