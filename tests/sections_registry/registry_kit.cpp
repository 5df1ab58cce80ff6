#include "tests/sections_registry/registry_kit.h"

#include "engine/format.h"
#include "engine/writer.h"
#include "platform/files.h"
#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"
#include "sections/registry/registry_section.h"

#include <gtest/gtest.h>

namespace regtest {

void U16(Bytes& out, uint16_t v) {
    out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
}
void U32(Bytes& out, uint32_t v) {
    out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
void Text(Bytes& out, std::u16string_view text) {
    for (char16_t c : text)
        U16(out, c);
    U16(out, 0);
}
Bytes Sz(std::u16string_view text) {
    Bytes out;
    Text(out, text);
    return out;
}
Bytes Dword(DWORD v) {
    Bytes out;
    U32(out, v);
    return out;
}

Bytes RootRecord(uint16_t rootIndex, uint32_t values, uint32_t subkeys) {
    Bytes out;
    U32(out, 12);
    U16(out, 0);
    U16(out, rootIndex);
    U32(out, values);
    U32(out, subkeys);
    return out;
}

Bytes KeyRecord(uint16_t level, std::u16string_view name, uint32_t values, uint32_t subkeys,
                std::u16string_view keyClass) {
    const uint32_t nameBytes = uint32_t(name.size() + 1) * 2;
    const uint32_t classBytes = uint32_t(keyClass.size() + 1) * 2;
    Bytes out;
    U32(out, 12 + nameBytes + classBytes);
    U16(out, level);
    U16(out, uint16_t(nameBytes));
    U32(out, values);
    U32(out, subkeys);
    Text(out, name);
    Text(out, keyClass);
    return out;
}

Bytes ValueRecord(std::u16string_view name, DWORD type, const Bytes& data) {
    const uint32_t nameBytes = uint32_t(name.size() + 1) * 2;
    Bytes out;
    U32(out, 12 + nameBytes + uint32_t(data.size()));
    U16(out, 0xFFFF);
    U16(out, uint16_t(nameBytes));
    U32(out, uint32_t(data.size()));
    U32(out, type);
    Text(out, name);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes EndMarker() {
    return Bytes(4, 0);
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

void MakeKey(std::u16string_view path, std::u16string_view keyClass) {
    ASSERT_TRUE(sim::registry::CreateKey(path, keyClass)) << sim::ToUtf8(path);
}
void SetString(std::u16string_view path, std::u16string_view name, std::u16string_view text) {
    ASSERT_TRUE(sim::registry::SetString(path, name, text)) << sim::ToUtf8(path);
}
void SetDword(std::u16string_view path, std::u16string_view name, DWORD value) {
    ASSERT_TRUE(sim::registry::SetDword(path, name, value)) << sim::ToUtf8(path);
}
void SetBinary(std::u16string_view path, std::u16string_view name, const Bytes& data) {
    ASSERT_TRUE(sim::registry::SetValue(path, name, REG_BINARY, data)) << sim::ToUtf8(path);
}

bool WriteRegistryBackup(BackupJob* job) {
    return vt::test::WriteContainer(job, kBackupPath, {{vt::test::SectionKind::Registry, BackupRegistry}});
}

bool WriteRawSection(BackupJob* job, const Bytes& payload) {
    return vt::test::WriteContainer(
        job, kBackupPath, {{vt::test::SectionKind::Registry, [&payload](BackupJob* j) {
                                if (!BeginSection(j, RegistryTag)) return 0;
                                return EndSection(j, PutBytes(j, DWORD(payload.size()), payload.data()));
                            }}});
}

vt::test::ReadResult RestoreBackup(BackupJob* job, DWORD flags) {
    job->flags = flags;
    return vt::test::ReadContainer(job, kBackupPath, [](BackupJob* j, const BYTE tag[16]) {
        EXPECT_EQ(memcmp(tag, RegistryTag, 16), 0);
        return DoRestoreRegistry(j);
    });
}

Bytes ReadPlainBackup(const std::u16string& path) {
    Bytes bytes;
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot open " << sim::ToUtf8(path);
        return bytes;
    }
    uint8_t chunk[65536];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0)
        bytes.insert(bytes.end(), chunk, chunk + read);
    CloseHandle(file);
    for (uint8_t& b : bytes)
        b ^= SCRAMBLE_BYTE;
    return bytes;
}

static uint32_t Le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
static uint16_t Le16(const Bytes& b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

std::vector<Bytes> SectionsOf(const Bytes& file) {
    std::vector<Bytes> sections;
    if (file.size() < 180) {
        ADD_FAILURE() << "not a backup: " << file.size() << " bytes";
        return sections;
    }
    const uint32_t index = Le32(file, file.size() - 4);
    const uint16_t count = Le16(file, index + 8);
    for (uint16_t i = 0; i < count; i++) {
        const uint32_t start = Le32(file, index + 16 + 8 * i);
        const uint32_t end = i + 1 < count ? Le32(file, index + 16 + 8 * (i + 1)) : index;
        sections.emplace_back(file.begin() + start, file.begin() + end);
    }
    return sections;
}

namespace {

struct Decoder {
    const Bytes& in;
    size_t at = 16; // behind the tag
    bool ok = true;

    bool Need(size_t n) {
        if (in.size() - at < n) ok = false;
        return ok;
    }
    uint32_t U32() {
        if (!Need(4)) return 0;
        uint32_t v = Le32(in, at);
        at += 4;
        return v;
    }
    std::u16string Text(size_t bytes) {
        std::u16string s;
        for (size_t i = 0; i + 1 < bytes; i += 2)
            s += char16_t(Le16(in, at + i));
        at += bytes;
        while (!s.empty() && s.back() == 0)
            s.pop_back();
        return s;
    }
    bool Value(KeyNode& key) {
        const uint32_t total = U32();
        if (!Need(total) || total < 12 || Le16(in, at) != 0xFFFF) return ok = false;
        const size_t end = at + total;
        ValueNode v;
        const uint16_t nameBytes = Le16(in, at + 2);
        const uint32_t dataSize = Le32(in, at + 4);
        v.type = Le32(in, at + 8);
        if (12u + nameBytes + dataSize != total) return ok = false;
        at += 12;
        v.name = Text(nameBytes);
        v.data.assign(in.begin() + at, in.begin() + at + dataSize);
        at = end;
        key.values.push_back(std::move(v));
        return true;
    }
    bool Key(KeyNode& parent) {
        const uint32_t total = U32();
        if (!Need(total) || total < 12) return ok = false;
        const size_t end = at + total;
        KeyNode k;
        k.level = Le16(in, at);
        const uint16_t nameBytes = Le16(in, at + 2);
        k.valueCount = Le32(in, at + 4);
        k.subkeyCount = Le32(in, at + 8);
        if (k.level == 0 || k.level == 0xFFFF || 12u + nameBytes > total) return ok = false;
        at += 12;
        k.name = Text(nameBytes);
        k.keyClass = Text(end - at);
        at = end;
        if (!Children(k)) return false;
        parent.subkeys.push_back(std::move(k));
        return true;
    }
    bool Children(KeyNode& k) {
        for (uint32_t i = 0; ok && i < k.valueCount; i++)
            Value(k);
        for (uint32_t i = 0; ok && i < k.subkeyCount; i++)
            Key(k);
        return ok;
    }
};

} // namespace

bool DecodeSection(const Bytes& section, SectionTree& tree) {
    if (section.size() < 16 || memcmp(section.data(), RegistryTag, 16) != 0) {
        ADD_FAILURE() << "not a registry section";
        return false;
    }
    Decoder d{section};
    if (d.U32() != 12 || !d.Need(12) || Le16(section, d.at) != 0) {
        ADD_FAILURE() << "no root record";
        return false;
    }
    tree.rootIndex = Le16(section, d.at + 2);
    tree.root.valueCount = Le32(section, d.at + 4);
    tree.root.subkeyCount = Le32(section, d.at + 8);
    d.at += 12;
    d.Children(tree.root);
    if (d.ok && d.U32() != 0) d.ok = false;
    if (!d.ok || d.at != section.size()) {
        ADD_FAILURE() << "malformed registry payload near byte " << d.at << " of " << section.size();
        return false;
    }
    return true;
}

const KeyNode* FindKey(const KeyNode& root, std::u16string_view path) {
    const KeyNode* k = &root;
    while (!path.empty()) {
        const size_t cut = path.find(u'\\');
        const std::u16string_view part = path.substr(0, cut);
        const KeyNode* next = nullptr;
        for (const KeyNode& child : k->subkeys)
            if (sim::EqualFolded(child.name, part)) next = &child;
        if (!next) return nullptr;
        k = next;
        path = cut == std::u16string_view::npos ? std::u16string_view() : path.substr(cut + 1);
    }
    return k;
}

const ValueNode* FindValue(const KeyNode& key, std::u16string_view name) {
    for (const ValueNode& v : key.values)
        if (sim::EqualFolded(v.name, name)) return &v;
    return nullptr;
}

} // namespace regtest
