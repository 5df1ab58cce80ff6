/*
 * Drives backup and restore of database sections for the tests, builds section payloads byte by
 * byte and reads a finished container back. The blob and record builders return byte runs that a
 * test joins and closes with the end marker. ParseSections walks the same layout with its own
 * offsets, so a change to a builder's field widths has to be made there too. The fixture prepares
 * volumes and databases on the simulated image, then runs writer and restore through one shared
 * job, whose flags Backup and Restore overwrite. DatabaseDump and DatabaseNames depend on the
 * header line format of the dump text.
 */
#include "tests/sections_databases/db_kit.h"

#include "engine/format.h"
#include "engine/writer.h"
#include "sections/databases/databases_section.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace dbtest {

namespace fs = std::filesystem;

vt::test::SectionWriter DatabaseSections() {
    return {vt::test::SectionKind::Databases, [](BackupJob* job) { return BackupDatabaseSections(job); }};
}

int RestoreDatabases(BackupJob* job, const BYTE tag[16]) {
    // The tag alone picks the restore; nothing of the payload is looked at before the choice.
    if (std::memcmp(tag, DatabaseTag, TAG_SIZE) == 0) return DoRestoreCedbDatabase(job);
    if (std::memcmp(tag, EdbDatabaseTag, TAG_SIZE) == 0) return DoRestoreDatabase(job);
    return 0;
}

void Field(std::vector<uint8_t>& out, const std::u16string& text, size_t bytes) {
    const size_t start = out.size();
    vt::test::Utf16(out, text);
    // Checked before the resize, which would otherwise cut a long text silently and leave the
    // later fields at their right offsets. Text of exactly `bytes` bytes is accepted.
    if (out.size() - start > bytes) throw std::logic_error("text does not fit its field");
    out.resize(start + bytes, 0);
}

std::vector<uint8_t> CedbInfoBlob(const std::u16string& name, const std::u16string& volume, uint32_t type,
                                  uint32_t records, const std::vector<SortKey>& sorts) {
    std::vector<uint8_t> block;
    Field(block, name, 64);
    Field(block, volume, 520);
    Le32(block, type);
    Le32(block, records);
    // Pass at most four sort keys: the count comes from the list, but the block has only four
    // slots.
    Le16(block, static_cast<uint16_t>(sorts.size()));
    Le16(block, 0);
    Le32(block, 0x12345678);
    Le32(block, 0x01C80000);
    // Unused slots are written as zeros so that what follows keeps its offset. The slots start at
    // 604 (64 + 520 + 20) and end at 636.
    for (size_t k = 0; k < 4; ++k) {
        Le32(block, k < sorts.size() ? sorts[k].propid : 0);
        Le32(block, k < sorts.size() ? sorts[k].flags : 0);
    }
    block.resize(764, 0);
    Le32(block, 0xDB000001);
    // The identifiers start at 768 and take 4 bytes per record, so two records make a block of 776
    // bytes.
    block.resize(768 + 4 * static_cast<size_t>(records), 0);
    std::vector<uint8_t> out;
    Le32(out, static_cast<uint32_t>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

std::vector<uint8_t> EdbInfoBlob(const std::u16string& name, const std::u16string& volume, uint32_t type,
                                 uint32_t records, const std::vector<EdbSort>& sorts, size_t extra) {
    std::vector<uint8_t> block;
    Field(block, name, 256);
    Field(block, volume, 520);
    Le32(block, type);
    Le32(block, records);
    Le16(block, static_cast<uint16_t>(sorts.size()));
    // The sort orders start at the fixed offset 924, while the fields written so far end at 786.
    block.resize(924, 0);
    for (size_t k = 0; k < 16; ++k) {
        const EdbSort none;
        // Binds to an existing object in both cases, so nothing is copied; `none` supplies the
        // zeros for an unused slot.
        const EdbSort& s = k < sorts.size() ? sorts[k] : none;
        Le16(block, k < sorts.size() ? 1 : 0);
        Le16(block, static_cast<uint16_t>(s.keys.size()));
        Le16(block, s.keyFlags);
        Le16(block, 0);
        // Property ids and flags lie in two separate runs of 16, not in pairs as in CedbInfoBlob.
        // One sort order is 8 + 64 + 64 = 136 bytes, and 16 of them bring the block to 924 + 2176
        // = 3100 bytes.
        for (size_t i = 0; i < 16; ++i)
            Le32(block, i < s.keys.size() ? s.keys[i].propid : 0);
        for (size_t i = 0; i < 16; ++i)
            Le32(block, i < s.keys.size() ? s.keys[i].flags : 0);
    }
    block.resize(block.size() + extra, 0);
    std::vector<uint8_t> out;
    Le32(out, static_cast<uint32_t>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

std::vector<uint8_t> Value(uint32_t propid, uint32_t low, uint32_t high, uint16_t length, uint16_t flags) {
    std::vector<uint8_t> out;
    Le32(out, propid);
    // Length and flags come before the two value words in the bytes, although they are the last
    // parameters.
    Le16(out, length);
    Le16(out, flags);
    Le32(out, low);
    Le32(out, high);
    return out;
}

std::vector<uint8_t> RecordPairRaw(uint32_t total, uint16_t count, uint32_t size,
                                   const std::vector<uint8_t>& area) {
    std::vector<uint8_t> out;
    Le32(out, total);
    Le16(out, count);
    Le16(out, 0);
    Le32(out, size);
    out.insert(out.end(), area.begin(), area.end());
    return out;
}

std::vector<uint8_t> RecordPair(uint16_t count, const std::vector<uint8_t>& area) {
    // The total covers the 8 bytes of count, zero and size plus the area, but not itself: one
    // 16-byte value gives total 24 and size 16.
    return RecordPairRaw(static_cast<uint32_t>(8 + area.size()), count, static_cast<uint32_t>(area.size()),
                         area);
}

// ---- Reading a backup ------------------------------------------------------------------------------------

namespace {

std::u16string Text(const std::vector<uint8_t>& b, size_t at, size_t bytes) {
    std::u16string out;
    // Stops at the first zero unit, at the field's width or at the end of the buffer, so a field
    // filled to its last unit needs no terminator.
    for (size_t i = 0; i + 1 < bytes && at + i + 1 < b.size(); i += 2) {
        char16_t c = vt::test::Le16At(b, at + i);
        if (c == 0) break;
        out += c;
    }
    return out;
}

} // namespace

std::vector<ParsedSection> ParseSections(const fs::path& hostFile) {
    const std::vector<uint8_t> b = vt::test::ReadUnscrambled(hostFile);
    if (b.size() < 180) throw std::runtime_error("no container");
    // The file's last four bytes hold the index offset. The index has its entry count at 8 and
    // 8-byte entries from 16, each beginning with a section's start.
    const uint32_t index = vt::test::Le32At(b, b.size() - 4);
    const uint16_t count = vt::test::Le16At(b, index + 8);
    std::vector<uint32_t> starts;
    for (uint16_t k = 0; k < count; ++k)
        starts.push_back(vt::test::Le32At(b, index + 16 + 8 * k));
    // The index follows the last section, so its offset serves as that section's end and starts[k
    // + 1] is valid for every k.
    starts.push_back(index);
    std::vector<ParsedSection> out;
    for (uint16_t k = 0; k < count; ++k) {
        ParsedSection s;
        size_t at = starts[k];
        const size_t end = starts[k + 1];
        s.tag.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 16));
        at += 16;
        // The last tag byte tells the two forms apart and decides the offsets of name, volume and
        // record count below.
        const bool edb = s.tag[15] == 1;
        if (at + 4 <= end) {
            const uint32_t length = vt::test::Le32At(b, at);
            at += 4;
            if (at + length > end) throw std::runtime_error("info blob past its section");
            s.info.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + length));
            at += length;
            s.name = Text(s.info, 0, edb ? 256 : 64);
            s.volume = Text(s.info, edb ? 256 : 64, 520);
            // The count follows name, volume and type: 64 + 520 + 4 = 588, or 256 + 520 + 4 = 780
            // in the second form.
            s.records = vt::test::Le32At(s.info, edb ? 780 : 588);
            for (uint32_t i = 0; !edb && i < s.records && 768 + 4 * i + 4 <= s.info.size(); ++i)
                s.identifiers.push_back(vt::test::Le32At(s.info, 768 + 4 * i));
        }
        // The strict comparison keeps the last four bytes of the section for the end marker, so
        // they are not taken for a record's total.
        for (uint32_t i = 0; i < s.records && at + 4 < end; ++i) {
            const uint32_t total = vt::test::Le32At(b, at);
            if (total < 8 || at + 4 + total > end) break;
            ParsedRecord r;
            r.count = vt::test::Le16At(b, at + 4);
            const uint32_t size = vt::test::Le32At(b, at + 8);
            if (size != total - 8) throw std::runtime_error("record size does not match its pair");
            r.area.assign(b.begin() + static_cast<long>(at + 12),
                          b.begin() + static_cast<long>(at + 12 + size));
            s.parsed.push_back(std::move(r));
            at += 4 + total;
        }
        // Says nothing about the number of records: a section announcing three and holding one can
        // still be complete. Compare parsed.size() with records for that.
        s.complete = at + 4 == end && vt::test::Le32At(b, at) == 0;
        out.push_back(std::move(s));
    }
    return out;
}

// ---- The image ---------------------------------------------------------------------------------------

std::string DumpVolume(const std::u16string& volume) {
    return sim::databases::Dump(volume);
}

std::string DatabaseDump(const std::string& volumeDump, const std::u16string& name) {
    // The closing quote and space belong to the match, so asking for "Mail" does not also pick up
    // "Mail2".
    const std::string head = "database \"" + sim::ToUtf8(name) + "\" ";
    std::istringstream in(volumeDump);
    std::string out;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // Only header lines switch the state; the record lines below one keep what it decided.
        if (line.starts_with("database ")) inside = line.starts_with(head);
        if (inside) out += line + "\n";
    }
    return out;
}

std::vector<std::u16string> DatabaseNames(const std::string& volumeDump) {
    std::istringstream in(volumeDump);
    std::vector<std::u16string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("database \"")) continue;
        const size_t close = line.find("\" type ");
        // The text before the name, `database "`, is 10 characters long, hence the start at 10 and
        // the length close - 10.
        out.push_back(sim::FromUtf8(line.substr(10, close - 10)));
    }
    return out;
}

void DatabaseTest::MountAtBoot(const std::vector<std::u16string>& files,
                               const std::vector<std::u16string>& memory) {
    nlohmann::json f = nlohmann::json::array(), m = nlohmann::json::array();
    for (const auto& path : files) {
        std::string error;
        ASSERT_TRUE(sim::databases::CreateVolume(path, &error)) << error;
        f.push_back(sim::ToUtf8(path));
    }
    for (const auto& name : memory)
        m.push_back(sim::ToUtf8(name));
    // Both lists are replaced, not extended, so a second call has to name every volume the test
    // still needs. They must be saved before the reboot, which mounts from them.
    sim::DeviceConfig()["mountedVolumes"] = f;
    sim::DeviceConfig()["memoryVolumes"] = m;
    sim::SaveDeviceConfig();
    Reboot();
}

void DatabaseTest::MakeDatabase(const std::u16string& volume, const std::u16string& name, DWORD type,
                                std::vector<SortOrder> sorts, DWORD flags) {
    std::string error;
    ASSERT_TRUE(sim::databases::CreateDatabase(volume, {name, type, std::move(sorts), flags}, &error))
        << error;
}

std::vector<CEOID> DatabaseTest::AddRecords(const std::u16string& volume, const std::u16string& name,
                                            const std::vector<std::vector<Property>>& records) {
    std::string error;
    auto oids = sim::databases::AddRecords(volume, name, records, &error);
    // EXPECT, because ASSERT returns without a value and cannot be used in this function. On
    // failure the test goes on with an empty list.
    EXPECT_TRUE(oids) << error;
    return oids ? *oids : std::vector<CEOID>{};
}

bool DatabaseTest::Backup(DWORD mask, DWORD mode) {
    // Assigning drops the result bits of an earlier run, so what a test reads from job->flags
    // afterwards belongs to the latest run.
    job->flags = mode;
    job->header.categoryMask = mask;
    return vt::test::WriteContainer(job.get(), kBackup, {DatabaseSections()});
}

vt::test::ReadResult DatabaseTest::Restore(DWORD mode) {
    job->flags = mode;
    return vt::test::ReadContainer(job.get(), kBackup, RestoreDatabases);
}

} // namespace dbtest
