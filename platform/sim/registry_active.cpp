// HKEY_LOCAL_MACHINE\Drivers\Active, the loaded stream drivers: rebuilt from device.json at every boot.
#include "platform/sim/registry_state.h"
#include "platform/sim/sim.h"

namespace sim::registry_impl {

namespace {

// The type must match exactly: a missing entry, the number 1 or the text "true" all give the
// fallback.
bool ConfigBool(const nlohmann::json& object, const char* name, bool fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(name);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

struct ActiveEntry {
    const char16_t* subkey;
    const char16_t* name;
    const char16_t* driverKey;
    DWORD handle;
};

// The loaded stream drivers, in their enumeration order. The card-slot probe walks them looking for the
// SD host's "SDH1:" with a socket ("sckt"), so that entry is not the first; the card's disk comes last.
void BuildActive(Key& active, FILETIME now) {
    const nlohmann::json& config = sim::DeviceConfig();
    const nlohmann::json card =
        config.is_object() && config.contains("card") ? config["card"] : nlohmann::json();
    bool present = ConfigBool(card, "present", false);
    // The slot follows the card unless it is set on its own. With only present true, both SDH1:
    // and DSK1: are listed; with only slotActive true, SDH1: stands alone, an empty slot.
    bool slotActive = ConfigBool(card, "slotActive", present);
    bool socket = ConfigBool(card, "socket", true);

    std::vector<ActiveEntry> entries = {
        {u"01", u"COM1:", u"Drivers\\BuiltIn\\Serial", 0x00042A10},
        {u"02", u"BAT1:", u"Drivers\\BuiltIn\\Battery", 0x00042B30},
        {u"03", u"WAV1:", u"Drivers\\BuiltIn\\Audio", 0x00042C50},
        {u"04", u"UFN1:", u"Drivers\\BuiltIn\\UsbFn", 0x00042D70},
        {u"05", u"BKL1:", u"Drivers\\BuiltIn\\Backlight", 0x00042E90},
    };
    if (slotActive) {
        entries.push_back({u"11", u"SDH1:", u"Drivers\\BuiltIn\\SDHC", 0x00043110});
        // The disk depends on the slot too, so a present card in an inactive slot adds neither
        // entry.
        if (present)
            entries.push_back(
                {u"12", u"DSK1:", u"Drivers\\SDCARD\\ClientDrivers\\Class\\SDMemory_Class", 0x00043230});
    }
    Registry scratch; // AddSubkey and SetValueIn mark it dirty; the caller decides about the real one
    // Goes from last to first, so subkey 01 is added last; the order of adding decides the
    // enumeration order described above.
    for (size_t i = entries.size(); i-- > 0;) {
        const ActiveEntry& e = entries[i];
        Key* k = AddSubkey(scratch, active, e.subkey, u"", now);
        // Stores UTF-16LE with its terminating zero, so "COM1:" takes 12 bytes.
        auto setString = [&](const char16_t* name, std::u16string_view text) {
            std::vector<uint8_t> bytes;
            for (char16_t c : text) {
                bytes.push_back(uint8_t(c & 0xFF));
                bytes.push_back(uint8_t(c >> 8));
            }
            bytes.push_back(0);
            bytes.push_back(0);
            SetValueIn(scratch, *k, name, REG_SZ, bytes.data(), bytes.size(), now);
        };
        auto setDword = [&](const char16_t* name, DWORD v) {
            uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
            SetValueIn(scratch, *k, name, REG_DWORD, bytes, 4, now);
        };
        setString(u"Key", e.driverKey);
        setString(u"Name", e.name);
        setDword(u"Hnd", e.handle);
        // With socket false the value is left out rather than stored as 0.
        if (std::u16string_view(e.name) == u"SDH1:" && socket) setDword(u"sckt", 1);
    }
}

} // namespace

void RebuildActive(Registry& r, FILETIME now) {
    Key& hklm = *r.roots[2];
    std::vector<std::u16string_view> parts = {u"Drivers", u"Active"};
    Key* active = nullptr;
    bool created = false;
    CreatePath(r, &hklm, parts, u"", now, active, created);

    // A stand-alone key to build the wanted state in. Name and class are copied from the real key
    // so that these cannot make the comparison below fail.
    Key wanted;
    wanted.name = active->name;
    wanted.keyClass = active->keyClass;
    BuildActive(wanted, now);
    std::string have, want;
    PutKey(have, *active, false);
    PutKey(want, wanted, false);
    // Equal content leaves the existing keys and their write times alone and adds no reason to
    // save the registry.
    if (have == want) return;

    for (auto& child : active->subkeys.TakeAll())
        MarkDeleted(*child);
    active->values.TakeAll();
    for (auto& child : wanted.subkeys.TakeAll()) {
        // The children still point to wanted, a local that is about to go, and their depth was
        // counted from it. They have no subkeys of their own, so fixing this one level is enough.
        child->parent = active;
        child->depth = active->depth + 1;
        std::u16string folded = sim::Fold(child->name);
        active->subkeys.Add(std::move(folded), std::move(child));
    }
    // The children were moved in without AddSubkey, so nothing has updated the parent's maxima.
    RecountMaxima(*active);
    active->lastWrite = now;
    r.dirty = true;
}

} // namespace sim::registry_impl
