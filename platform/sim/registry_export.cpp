// The registry's text forms: the registry export text that devsim and bk1 write, and the canonical dump
// that tests compare.
#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"

#include <cstdio>

namespace sim::registry {

namespace {

std::string Quoted(std::u16string_view text) {
    std::string out = "\"";
    for (char c : ToUtf8(text)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// UTF-16LE text with exactly one terminating NUL: what "text" stands for when read back.
bool IsPlainString(std::span<const uint8_t> data, std::u16string& text) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    text.clear();
    for (size_t i = 0; i + 2 < data.size(); i += 2) {
        char16_t c = char16_t(data[i] | data[i + 1] << 8);
        if (c == 0) return false;
        text += c;
    }
    return data[data.size() - 2] == 0 && data[data.size() - 1] == 0;
}

// hex bytes after `line` (the text of the line so far), wrapped as the registry editor wraps them:
// at most 80 columns, continuation lines indented by two blanks.
void AppendHex(std::string& out, size_t column, std::span<const uint8_t> data) {
    char byte[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
        column += 2;
        if (i + 1 == data.size()) break;
        out += ',';
        ++column;
        if (column >= 76) {
            out += "\\\n  ";
            column = 2;
        }
    }
}

std::string ValueLine(const ValueView& v) {
    std::string line = v.name.empty() ? "@" : Quoted(v.name);
    line += '=';
    std::u16string text;
    if (v.type == REG_SZ && IsPlainString(v.data, text)) return line + Quoted(text) + "\n";
    if (v.type == REG_DWORD && v.data.size() == 4) {
        char word[16];
        std::snprintf(word, sizeof word, "dword:%08x",
                      unsigned(v.data[0] | v.data[1] << 8 | v.data[2] << 16 | unsigned(v.data[3]) << 24));
        return line + word + "\n";
    }
    if (v.type == REG_BINARY) {
        line += "hex:";
    } else {
        char kind[24];
        std::snprintf(kind, sizeof kind, "hex(%x):", unsigned(v.type));
        line += kind;
    }
    size_t column = line.size();
    AppendHex(line, column, v.data);
    return line + "\n";
}

} // namespace

std::string ExportText(std::u16string_view keyPath) {
    std::string out = "Windows Registry Editor Version 5.00\n\n";
    bool found = Walk(keyPath, [&](const KeyView& k) {
        out += "[" + ToUtf8(k.path) + "]\n";
        for (const ValueView& v : k.values)
            out += ValueLine(v);
        out += "\n";
    });
    return found ? out : std::string();
}

std::string Dump(std::u16string_view keyPath) {
    std::string out;
    bool found = Walk(keyPath, [&](const KeyView& k) {
        out += "[" + ToUtf8(k.path) + "] class=" + Quoted(k.keyClass) + "\n";
        for (const ValueView& v : k.values) {
            out += "  " + (v.name.empty() ? std::string("@") : Quoted(v.name)) +
                   " type=" + std::to_string(v.type) + " data=";
            char byte[4];
            for (uint8_t b : v.data) {
                std::snprintf(byte, sizeof byte, "%02x", b);
                out += byte;
            }
            out += "\n";
        }
    });
    return found ? out : std::string();
}

} // namespace sim::registry
