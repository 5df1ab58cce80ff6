/*
 * Builds registry content and payload bytes for the tests, runs the registry section code through
 * the harness's containers, and reads the results with a decoder of its own. Keys made on the
 * simulated phone go through WriteRegistryBackup into kBackupPath; ReadPlainBackup unscrambles
 * that file, SectionsOf cuts it up by its index, and DecodeSection turns a section into a tree for
 * FindKey and FindValue. WriteRawSection bypasses the section writer, so hand-made and even
 * malformed payloads can reach RestoreBackup. Writers and readers share the one backup path, so a
 * write has to come before a read.
 */
#include "tests/sections_registry/registry_kit.h"

#include "engine/format.h"
#include "engine/writer.h"
#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"
#include "sections/registry/registry_section.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

namespace regtest {

using vt::test::Le16;
using vt::test::Le16At;
using vt::test::Le32;
using vt::test::Le32At;

// The total is 12 because it leaves out its own four bytes. Level 0 marks the root, whose index
// stands where a key has its name length.
Bytes RootRecord(uint16_t rootIndex, uint32_t values, uint32_t subkeys) {
    return Join({Le32(12), Le16(0), Le16(rootIndex), Le32(values), Le32(subkeys)});
}

// Lengths count bytes, NUL included: "K" without a class gives 4 and 2, so the total is 18.
Bytes KeyRecord(uint16_t level, std::u16string_view name, uint32_t values, uint32_t subkeys,
                std::u16string_view keyClass) {
    const uint32_t nameBytes = uint32_t(name.size() + 1) * 2;
    const uint32_t classBytes = uint32_t(keyClass.size() + 1) * 2;
    return Join({Le32(12 + nameBytes + classBytes), Le16(level), Le16(uint16_t(nameBytes)), Le32(values),
                 Le32(subkeys), Sz(name), Sz(keyClass)});
}

// Level 0xFFFF marks a value; data size and type stand where a key has its two counts.
Bytes ValueRecord(std::u16string_view name, DWORD type, const Bytes& data) {
    const uint32_t nameBytes = uint32_t(name.size() + 1) * 2;
    return Join({Le32(12 + nameBytes + uint32_t(data.size())), Le16(0xFFFF), Le16(uint16_t(nameBytes)),
                 Le32(uint32_t(data.size())), Le32(type), Sz(name), data});
}

// Reads as a record total of 0, which no record can have, as the fixed fields alone take 12 bytes.
Bytes EndMarker() {
    return Bytes(4, 0);
}

// A fatal check in a helper ends the helper and not the test calling it, though the failure is
// recorded.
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
        job, kBackupPath, {vt::test::RawSection(vt::test::SectionKind::Registry, RegistryTag, payload)});
}

// Overwrites job->flags, so afterwards they hold the given mode as changed by the restore, which
// the tests compare.
vt::test::ReadResult RestoreBackup(BackupJob* job, DWORD flags) {
    job->flags = flags;
    return vt::test::ReadContainer(job, kBackupPath, [](BackupJob* j, const BYTE tag[16]) {
        EXPECT_EQ(memcmp(tag, RegistryTag, 16), 0);
        return DoRestoreRegistry(j);
    });
}

Bytes ReadPlainBackup(const std::u16string& path) {
    const std::string bytes = vt::test::ReadPhoneFile(path);
    if (bytes == "<missing>") {
        ADD_FAILURE() << "cannot open " << sim::ToUtf8(path);
        return {};
    }
    return vt::test::Unscramble(Bytes(bytes.begin(), bytes.end()));
}

// The file's last four bytes give the index's offset. The section count is at index + 8, and the
// entries, 8 bytes each with the section's offset first, begin at index + 16. A section ends where
// the next one starts, the last at the index itself.
std::vector<Bytes> SectionsOf(const Bytes& file) {
    std::vector<Bytes> sections;
    if (file.size() < 180) {
        ADD_FAILURE() << "not a backup: " << file.size() << " bytes";
        return sections;
    }
    const uint32_t index = Le32At(file, file.size() - 4);
    const uint16_t count = Le16At(file, index + 8);
    for (uint16_t i = 0; i < count; i++) {
        const uint32_t start = Le32At(file, index + 16 + 8 * i);
        const uint32_t end = i + 1 < count ? Le32At(file, index + 16 + 8 * (i + 1)) : index;
        sections.emplace_back(file.begin() + start, file.begin() + end);
    }
    return sections;
}

namespace {

// Reads forward from at. Once a fault has cleared ok it stays false, and Need returns it, so later
// reads fail too.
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
        uint32_t v = Le32At(in, at);
        at += 4;
        return v;
    }
    std::u16string Text(size_t bytes) {
        std::u16string s;
        for (size_t i = 0; i + 1 < bytes; i += 2)
            s += char16_t(Le16At(in, at + i));
        at += bytes;
        while (!s.empty() && s.back() == 0)
            s.pop_back();
        return s;
    }
    // The lengths must add up exactly: a REG_DWORD named "v" has 12 + 4 + 4 = 20.
    bool Value(KeyNode& key) {
        const uint32_t total = U32();
        if (!Need(total) || total < 12 || Le16At(in, at) != 0xFFFF) return ok = false;
        const size_t end = at + total;
        ValueNode v;
        const uint16_t nameBytes = Le16At(in, at + 2);
        const uint32_t dataSize = Le32At(in, at + 4);
        v.type = Le32At(in, at + 8);
        if (12u + nameBytes + dataSize != total) return ok = false;
        at += 12;
        v.name = Text(nameBytes);
        v.data.assign(in.begin() + at, in.begin() + at + dataSize);
        at = end;
        key.values.push_back(std::move(v));
        return true;
    }
    // The class has no length of its own; it is what the name leaves of the total, so 34 with 18
    // name bytes leaves 4 for "P". The subtree follows the record and is read by recursion.
    bool Key(KeyNode& parent) {
        const uint32_t total = U32();
        if (!Need(total) || total < 12) return ok = false;
        const size_t end = at + total;
        KeyNode k;
        k.level = Le16At(in, at);
        const uint16_t nameBytes = Le16At(in, at + 2);
        k.valueCount = Le32At(in, at + 4);
        k.subkeyCount = Le32At(in, at + 8);
        if (k.level == 0 || k.level == 0xFFFF || 12u + nameBytes > total) return ok = false;
        at += 12;
        k.name = Text(nameBytes);
        k.keyClass = Text(end - at);
        at = end;
        if (!Children(k)) return false;
        parent.subkeys.push_back(std::move(k));
        return true;
    }
    // Values come before subkeys. Stopping at the first fault keeps a huge announced count from
    // looping on.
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
    if (d.U32() != 12 || !d.Need(12) || Le16At(section, d.at) != 0) {
        ADD_FAILURE() << "no root record";
        return false;
    }
    tree.rootIndex = Le16At(section, d.at + 2);
    tree.root.valueCount = Le32At(section, d.at + 4);
    tree.root.subkeyCount = Le32At(section, d.at + 8);
    d.at += 12;
    d.Children(tree.root);
    // U32 also gives 0 when the bytes run out, but then clears ok, so a missing end marker is
    // still caught.
    if (d.ok && d.U32() != 0) d.ok = false;
    if (!d.ok || d.at != section.size()) {
        ADD_FAILURE() << "malformed registry payload near byte " << d.at << " of " << section.size();
        return false;
    }
    return true;
}

// Goes down one path part at a time, comparing names folded; an empty path gives the root itself.
// The pointer leads into the tree and lasts no longer than it.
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
