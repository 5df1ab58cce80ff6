// Helpers of the registry section tests: registry builders on the booted image, backups through the
// section harness, the plain bytes of a backup file, and a decoder of registry payloads written for the
// tests alone (a second reading of what the writer produced).
#pragma once

#include "engine/job.h"
#include "platform/registry.h"
#include "tests/support/bytes.h"
#include "tests/support/section_harness.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace regtest {

using vt::test::Bytes;
using vt::test::Dword;
using vt::test::Join;
using vt::test::Sz;

inline const std::u16string kBackupPath = u"\\miniSDｶｰﾄﾞ\\CEBACKUP\\reg.BK1";

// ---- Building payload bytes by hand ------------------------------------------------------------------
// Records as the format has them, with every length derived from the pieces given.
Bytes RootRecord(uint16_t rootIndex, uint32_t values, uint32_t subkeys);
Bytes KeyRecord(uint16_t level, std::u16string_view name, uint32_t values, uint32_t subkeys,
                std::u16string_view keyClass = u"");
Bytes ValueRecord(std::u16string_view name, DWORD type, const Bytes& data);
Bytes EndMarker();

// ---- Registry on the booted image ----------------------------------------------------------------------
// Full paths with a root name ("HKCU\Software\X"), as sim::registry takes them.
void MakeKey(std::u16string_view path, std::u16string_view keyClass = u"");
void SetString(std::u16string_view path, std::u16string_view name, std::u16string_view text);
void SetDword(std::u16string_view path, std::u16string_view name, DWORD value);
void SetBinary(std::u16string_view path, std::u16string_view name, const Bytes& data);

// ---- Backups through the harness ----------------------------------------------------------------------
// BackupRegistry for job->header.categoryMask into kBackupPath (or, with JF_SIZE_ONLY in job->flags,
// only counted). job->flags keeps its mode.
bool WriteRegistryBackup(BackupJob* job);
// A container holding one registry section with exactly these payload bytes behind the tag.
bool WriteRawSection(BackupJob* job, const Bytes& payload);
// Reads kBackupPath back through DoRestoreRegistry under `flags` (header.categoryMask comes from the file).
vt::test::ReadResult RestoreBackup(BackupJob* job, DWORD flags);

// The plain bytes of a phone file (the backup unscrambled).
Bytes ReadPlainBackup(const std::u16string& path = kBackupPath);
// The sections of a plain backup, each from its tag to the next section, found through the index.
std::vector<Bytes> SectionsOf(const Bytes& file);

// ---- A second reading of registry payloads -------------------------------------------------------------
struct ValueNode {
    std::u16string name;
    DWORD type = 0;
    Bytes data;
};
struct KeyNode {
    uint16_t level = 0;
    std::u16string name;
    std::u16string keyClass;
    uint32_t valueCount = 0; // as announced
    uint32_t subkeyCount = 0;
    std::vector<ValueNode> values;
    std::vector<KeyNode> subkeys;
};
struct SectionTree {
    uint16_t rootIndex = 0;
    KeyNode root; // level 0; its name is empty
};
// Decodes one section (tag included); ADD_FAILUREs and returns false on anything malformed.
bool DecodeSection(const Bytes& section, SectionTree& tree);
// The key at a "\"-separated path below a decoded root, or null.
const KeyNode* FindKey(const KeyNode& root, std::u16string_view path);
const ValueNode* FindValue(const KeyNode& key, std::u16string_view name);

} // namespace regtest
