// The registry of the attached image as JSON, the one form devsim reg --json and bk1 reg --json share:
// an array of keys, parents before children, each
//   {"path", "class" (when it has one), "values": [{"name", "type", "hex", "value"}]}
// with `hex` the value's bytes and `value` its plain reading where its type has one: the text of REG_SZ
// and REG_EXPAND_SZ, the number of REG_DWORD, the strings of REG_MULTI_SZ. Header only.
#pragma once

#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"
#include "tools/common/json_stream.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vt::tools {

// The UTF-16 text of `data` with exactly one terminating NUL; nullopt for anything else.
inline std::optional<std::u16string> TerminatedText(std::span<const uint8_t> data) {
    if (data.size() < 2 || data.size() % 2) return std::nullopt;
    std::u16string text(data.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
    if (text.back() != u'\0') return std::nullopt;
    text.pop_back();
    if (text.find(u'\0') != std::u16string::npos) return std::nullopt;
    return text;
}

// The strings of a REG_MULTI_SZ: NUL-terminated texts and an empty one at the end.
inline std::optional<std::vector<std::string>> MultiStrings(std::span<const uint8_t> data) {
    if (data.size() < 2 || data.size() % 2) return std::nullopt;
    std::u16string units(data.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); i++)
        units[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
    if (units.back() != u'\0') return std::nullopt;
    std::vector<std::string> out;
    size_t from = 0;
    while (from < units.size() - 1) {
        const size_t end = units.find(u'\0', from);
        out.push_back(sim::ToUtf8(std::u16string_view(units).substr(from, end - from)));
        from = end + 1;
    }
    return out;
}

inline nlohmann::ordered_json RegistryValueJson(const sim::registry::ValueView& v) {
    std::string hex;
    char two[3];
    for (uint8_t b : v.data) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = sim::ToUtf8(v.name);
    out["type"] = v.type;
    out["hex"] = hex;
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
        if (const auto text = TerminatedText(v.data)) out["value"] = sim::ToUtf8(*text);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        out["value"] = uint32_t(v.data[0] | v.data[1] << 8 | v.data[2] << 16 | uint32_t(v.data[3]) << 24);
    } else if (v.type == REG_MULTI_SZ) {
        if (const auto strings = MultiStrings(v.data)) out["value"] = *strings;
    }
    return out;
}

// Writes the keys at and below `keyPath` ("" for the whole registry) as the array above, one key at a
// time. False when the key does not exist (an empty array is written then).
inline bool WriteRegistryJson(JsonStream& out, std::u16string_view keyPath) {
    out.BeginArray();
    const bool found = sim::registry::Walk(keyPath, [&](const sim::registry::KeyView& key) {
        nlohmann::ordered_json k = nlohmann::ordered_json::object();
        k["path"] = sim::ToUtf8(key.path);
        if (!key.keyClass.empty()) k["class"] = sim::ToUtf8(key.keyClass);
        nlohmann::ordered_json values = nlohmann::ordered_json::array();
        for (const auto& v : key.values)
            values.push_back(RegistryValueJson(v));
        k["values"] = values;
        out.Value(k);
    });
    out.End();
    return found;
}

} // namespace vt::tools
