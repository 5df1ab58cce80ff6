// Helpers of the database section tests: volumes mounted at boot on the test image, the section writer
// and restore step for the harness, payload bytes built by hand, and a reading of a backup's database
// sections from its host bytes that does not use the code under test.
#pragma once

#include "engine/job.h"
#include "platform/databases.h"
#include "platform/sim/databases_host.h"
#include "tests/support/section_harness.h"
#include "tests/support/testkit.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dbtest {

using sim::databases::Property;
using sim::databases::SortOrder;

inline const std::u16string kBackup = u"\\miniSDｶｰﾄﾞ\\CEBACKUP\\t.BK1";
inline const std::filesystem::path kBackupHost = std::filesystem::path("card") / "CEBACKUP" / "t.BK1";

// Section writers and the restore step for the harness.
vt::test::SectionWriter DatabaseSections();
// DatabaseTag to the classic restore, EdbDatabaseTag to the other form; any other tag fails.
int RestoreDatabases(BackupJob* job, const BYTE tag[16]);

// ---- Payload bytes -------------------------------------------------------------------------------------
using vt::test::Join;
using vt::test::Le16;
using vt::test::Le32;
// UTF-16LE units of the text, then zeros up to `bytes` bytes.
void Field(std::vector<uint8_t>& out, const std::u16string& text, size_t bytes);

struct SortKey {
    uint32_t propid = 0, flags = 0;
};
// A CedbDatabaseInfo blob (u32 length first) with n record identifiers (all 0: the restore does not read
// them).
std::vector<uint8_t> CedbInfoBlob(const std::u16string& name, const std::u16string& volume, uint32_t type,
                                  uint32_t records, const std::vector<SortKey>& sorts = {});
// An EdbDatabaseInfo blob of the shortest length the restore takes, plus `extra` bytes.
struct EdbSort {
    uint16_t keyFlags = 0;
    std::vector<SortKey> keys;
};
std::vector<uint8_t> EdbInfoBlob(const std::u16string& name, const std::u16string& volume, uint32_t type,
                                 uint32_t records, const std::vector<EdbSort>& sorts = {}, size_t extra = 0);
// One 16-byte property value.
std::vector<uint8_t> Value(uint32_t propid, uint32_t low, uint32_t high = 0, uint16_t length = 0,
                           uint16_t flags = 0);
// A RecordBlock pair: total, property count, 0, S, then the area (values and their data).
std::vector<uint8_t> RecordPair(uint16_t count, const std::vector<uint8_t>& area);
// The same with every field given, for damaged blocks.
std::vector<uint8_t> RecordPairRaw(uint32_t total, uint16_t count, uint32_t size,
                                   const std::vector<uint8_t>& area);
inline const std::vector<uint8_t> kEndMarker = {0, 0, 0, 0};

// ---- A backup read back without the code under test ------------------------------------------------------
struct ParsedRecord {
    uint16_t count = 0;
    std::vector<uint8_t> area;
};
struct ParsedSection {
    std::vector<uint8_t> tag;
    std::vector<uint8_t> info; // the info blob's bytes, without its length
    std::u16string name, volume;
    uint32_t records = 0;
    std::vector<uint32_t> identifiers;
    std::vector<ParsedRecord> parsed;
    bool complete = false; // ends with the end marker right at the section's end
};
// Every section of a container file, in file order; throws on a container the reading cannot follow.
std::vector<ParsedSection> ParseSections(const std::filesystem::path& hostFile);

// ---- The image ---------------------------------------------------------------------------------------
// The image's volumes as a program sees them: each volume's dump, identifiers and times left out.
std::string DumpVolume(const std::u16string& volume);
// The lines of one database in a volume dump (its header and records); "" when it is not there.
std::string DatabaseDump(const std::string& volumeDump, const std::u16string& name);
// The database names of a volume dump, in dump order.
std::vector<std::u16string> DatabaseNames(const std::string& volumeDump);

class DatabaseTest : public vt::test::ImageJobTest {
  protected:
    // Makes the volume files (folders must exist) and lists them and the memory volumes for the boot to
    // mount; boots again.
    void MountAtBoot(const std::vector<std::u16string>& files,
                     const std::vector<std::u16string>& memory = {});
    void MakeDatabase(const std::u16string& volume, const std::u16string& name, DWORD type = 0,
                      std::vector<SortOrder> sorts = {}, DWORD flags = 0);
    std::vector<CEOID> AddRecords(const std::u16string& volume, const std::u16string& name,
                                  const std::vector<std::vector<Property>>& records);
    // A backup of these sections alone into kBackup, with the mask and mode given.
    bool Backup(DWORD mask, DWORD mode = 0);
    vt::test::ReadResult Restore(DWORD mode);
    std::vector<ParsedSection> Sections() { return ParseSections(HostPath(kBackupHost)); }
};

} // namespace dbtest
