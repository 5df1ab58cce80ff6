// Database section backup: which volumes become sections in which order, the bytes of the info block and
// of a record, the records' order, and what fails a volume, a database or the backup.
#include "tests/sections_databases/db_kit.h"

#include "engine/format.h"
#include "platform/files.h"
#include "sections/databases/databases_section.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace dbtest;
using ::testing::ElementsAre;

namespace {

// Reduces the parsed sections to volume and name pairs, kept in file order, so that one
// ElementsAre checks at once which databases were written, which were left out, and in which
// order.
std::vector<std::pair<std::u16string, std::u16string>> Places(const std::vector<ParsedSection>& sections) {
    std::vector<std::pair<std::u16string, std::u16string>> out;
    for (const auto& s : sections)
        out.emplace_back(s.volume, s.name);
    return out;
}

using Place = std::pair<std::u16string, std::u16string>;

class DatabaseBackupTest : public DatabaseTest {};

TEST_F(DatabaseBackupTest, PimBackupWritesOneSectionPerMailDatabaseAndNothingForThePimVolume) {
    // The PIM selection must pick by volume: \pim.vol holds a database with a record and
    // \mxip_initdb.vol holds a database too, yet neither may show up among the sections. With both
    // mounted, a backup that took whatever is mounted would give five sections and not three.
    MountAtBoot({u"\\cemail.vol", u"\\pim.vol", u"\\mxip_initdb.vol"});
    for (auto name : {u"Folders", u"Messages", u"Outbox"})
        MakeDatabase(u"\\cemail.vol", name);
    MakeDatabase(u"\\pim.vol", u"Contacts");
    AddRecords(u"\\pim.vol", u"Contacts", {{Property::UI4(1, 1)}});
    MakeDatabase(u"\\mxip_initdb.vol", u"Init");

    ASSERT_TRUE(Backup(CATEGORY_PIM)) << std::hex << job->flags;
    // Databases are enumerated newest first and written from the last one found: oldest first.
    EXPECT_THAT(Places(Sections()),
                ElementsAre(Place{u"\\cemail.vol", u"Folders"}, Place{u"\\cemail.vol", u"Messages"},
                            Place{u"\\cemail.vol", u"Outbox"}));
    // The index kept in the job has to agree with the sections parsed back from the file: one per
    // database of \cemail.vol.
    EXPECT_EQ(job->index.databaseSections, 3);

    // Any other selection carries no database.
    ASSERT_TRUE(Backup(CATEGORY_MY_DOCUMENTS | CATEGORY_JAVA_APPS));
    EXPECT_TRUE(Sections().empty());
}

// Nine volumes are mounted and five sections come out. The system, PIM, default and card volumes
// each hold a database with a record, so they are left out because of their path and not because
// they are empty.
TEST_F(DatabaseBackupTest, FullBackupTakesSubfoldersFirstAndLeavesOutSystemDefaultAndCardVolumes) {
    ASSERT_TRUE(CreateDirectoryW(u"\\Application Data\\Sub", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"\\Documents and Settings", nullptr));
    // The mounting order differs on purpose from the expected section order: \cemail.vol is
    // mounted first but written third. A backup that followed the list of mounted volumes and not
    // the folder walk would fail here.
    const std::vector<std::u16string> volumes = {u"\\cemail.vol",
                                                 u"\\mxip_system.vol",
                                                 u"\\mxip_initdb.vol",
                                                 u"\\pim.vol",
                                                 u"\\Documents and Settings\\default.vol",
                                                 u"\\Application Data\\Sub\\deep.vol",
                                                 u"\\Application Data\\app.vol",
                                                 u"\\miniSDｶｰﾄﾞ\\card.vol"};
    MountAtBoot(volumes, {u"\\RamVol"});
    for (const auto& v : volumes) {
        MakeDatabase(v, u"Data");
        // The record matters most for \mxip_initdb.vol: a full backup fails with
        // JF_SYSTEM_VOLUME_EMPTY when a system volume has none.
        AddRecords(v, u"Data", {{Property::Text(1, u"記録")}});
    }
    // This database stays without records and is still expected as a section, because only system
    // volumes must hold records.
    MakeDatabase(u"\\RamVol", u"Data");

    ASSERT_TRUE(Backup(0)) << std::hex << job->flags;
    // The walk goes through folders in name order, each one's subfolders before its own volume files;
    // the volume without a file comes last.
    EXPECT_THAT(Places(Sections()),
                ElementsAre(Place{u"\\Application Data\\Sub\\deep.vol", u"Data"},
                            Place{u"\\Application Data\\app.vol", u"Data"}, Place{u"\\cemail.vol", u"Data"},
                            Place{u"\\mxip_initdb.vol", u"Data"}, Place{u"\\RamVol", u"Data"}));
    EXPECT_EQ(job->flags & JF_SYSTEM_VOLUME_EMPTY, 0u);
}

TEST_F(DatabaseBackupTest, InfoBlockAndRecordBlockHoldTheFormatsBytes) {
    MountAtBoot({u"\\cemail.vol"});
    MakeDatabase(u"\\cemail.vol", u"Mail", 0x00011234,
                 {SortOrder{{{PropIDFromType(1, CEVT_UI4), CEDB_SORT_DESCENDING}}, 0}});
    const auto records =
        AddRecords(u"\\cemail.vol", u"Mail",
                   {{Property::UI4(1, 7), Property::Text(2, u"ab"), Property::Blob(3, {1, 2, 3})}});
    // Read after the record has been added, so that the time stamp and object identifier compared
    // below describe the database as the backup finds it.
    const auto info = sim::databases::ListDatabases(u"\\cemail.vol");
    ASSERT_TRUE(info && info->size() == 1 && records.size() == 1);

    ASSERT_TRUE(Backup(CATEGORY_PIM)) << std::hex << job->flags;
    const auto sections = Sections();
    ASSERT_EQ(sections.size(), 1u);
    const ParsedSection& s = sections[0];
    EXPECT_EQ(s.tag, std::vector<uint8_t>(DatabaseTag, DatabaseTag + 16));

    // The expected block is built field by field, so a change in the order or width of any field
    // shows up. The name takes 64 bytes and the volume path 520, both fixed, which puts the type
    // at offset 584 and the time stamp at 596.
    std::vector<uint8_t> block;
    Field(block, u"Mail", 64);
    Field(block, u"\\cemail.vol", 520);
    Le32(block, 0x00011234); // type
    Le32(block, 1);          // records
    Le16(block, 1);          // sort orders
    Le16(block, 0);
    Le32(block, (*info)[0].modified.dwLowDateTime);
    Le32(block, (*info)[0].modified.dwHighDateTime);
    // The sort order is a pair of property and flags, 8 bytes. The property is identifier 1 in the
    // high half and the type CEVT_UI4, 0x13, in the low half.
    Le32(block, 0x00010013);
    Le32(block, CEDB_SORT_DESCENDING);
    // The fields so far end at 612. Three unused sort orders of 8 bytes bring that to 636, and the
    // 128 reserved bytes to 764.
    block.resize(764, 0); // three unused sort orders and 128 reserved bytes
    Le32(block, (*info)[0].oid);
    // After the database's own identifier comes one identifier for each record, so the block grows
    // with the database: 768 bytes without records, 772 with this one.
    Le32(block, records[0]);
    EXPECT_EQ(s.info, block);

    // Three values of 16 bytes; the string at 48 (its NUL included, then two bytes to the next 4-byte
    // boundary) and the blob at 56: offsets from the start of the area.
    std::vector<uint8_t> area = Join({Value(0x00010013, 7),
                                      Value(0x0002001F, 48),
                                      Value(0x00030041, 3, 56),
                                      {'a', 0, 'b', 0, 0, 0, 0, 0, 1, 2, 3}});
    ASSERT_EQ(s.parsed.size(), 1u);
    EXPECT_EQ(s.parsed[0].count, 3);
    EXPECT_EQ(s.parsed[0].area, area);
    EXPECT_TRUE(s.complete);
}

// The record buffer as the platform lays it out, at an address of the test's choosing.
struct PlatformRecord {
    std::vector<uint8_t> storage;
    // Points into storage, and the values in turn hold absolute pointers into this buffer. A copy
    // of the struct would still refer to the original's memory, so each record is built in place
    // and not copied.
    BYTE* buffer;
    DWORD size;
    // The skew moves the buffer within a larger allocation, so every pointer in the record changes
    // while its contents stay the same. The extra bytes keep 4096 usable ones behind the buffer
    // whatever the skew is.
    PlatformRecord(size_t skew) : storage(4096 + skew) {
        buffer = storage.data() + skew;
        auto* values = reinterpret_cast<CEPROPVAL*>(buffer);
        const DWORD array = 4 * sizeof(CEPROPVAL);
        // Clears the fields that are not set below and the three bytes between the blob and the
        // string, so that the comparison of the whole area does not depend on leftover contents.
        std::memset(buffer, 0, 512);
        values[0].propid = PropIDFromType(1, CEVT_BLOB);
        values[0].val.blob.dwCount = 5;
        values[0].val.blob.lpb = buffer + array;
        std::memcpy(buffer + array, "\x10\x20\x30\x40\x50", 5);
        values[1].propid = PropIDFromType(2, CEVT_LPWSTR);
        // The blob has 5 bytes, and the string starts at the next multiple of 4 after it, 8 bytes
        // into the data.
        values[1].val.lpwstr = reinterpret_cast<LPWSTR>(buffer + array + 8);
        std::memcpy(buffer + array + 8, u"日本", 6);
        values[2].propid = PropIDFromType(3, CEVT_I2);
        values[2].val.iVal = -2;
        values[3].propid = PropIDFromType(4, CEVT_R8);
        values[3].val.dblVal = 1.5;
        // 8 bytes for the padded blob and 6 for two characters with their NUL make the 14 bytes
        // after the array. The packer gets this as the end of the valid data, although the storage
        // goes on beyond it.
        size = array + 14;
    }
};

TEST_F(DatabaseBackupTest, PackingGivesTheSameBytesWhereverTheBufferLies) {
    // Four packed values of 16 bytes put the blob at 64 and the string at 72, for 78 bytes in all.
    // The 16-bit -2 appears as 0xFFFE with a zero upper half, not sign-extended. The double 1.5 is
    // stored low half first: 0, then 0x3FF80000.
    const std::vector<uint8_t> expected = Join({Value(0x00010041, 5, 64),
                                                Value(0x0002001F, 72),
                                                Value(0x00030002, 0xFFFE),
                                                Value(0x00040005, 0, 0x3FF80000),
                                                {0x10, 0x20, 0x30, 0x40, 0x50, 0, 0, 0},
                                                {0xE5, 0x65, 0x2C, 0x67, 0, 0}});
    // All skews are multiples of 8, so the buffer's address changes without spoiling the alignment
    // that the pointers and the double need.
    for (size_t skew : {0, 8, 200}) {
        // Packing overwrites the buffer with its result, turning pointers into offsets, so each
        // round needs a fresh record.
        PlatformRecord record(skew);
        DWORD area = 0;
        ASSERT_TRUE(PackRecordBuffer(job.get(), record.buffer, 4, record.size, &area));
        ASSERT_EQ(area, expected.size());
        EXPECT_EQ(std::vector<uint8_t>(record.buffer, record.buffer + area), expected) << "skew " << skew;
    }
    // A pointer outside the buffer's data is no record the platform gave.
    PlatformRecord stray(0);
    // Offset 1000 still lies inside the allocated storage but far past the size passed in. The
    // packer must therefore check pointers against that size; a check that merely avoids bad
    // memory would not notice this one.
    reinterpret_cast<CEPROPVAL*>(stray.buffer)[1].val.lpwstr = reinterpret_cast<LPWSTR>(stray.buffer + 1000);
    DWORD area = 0;
    EXPECT_FALSE(PackRecordBuffer(job.get(), stray.buffer, 4, stray.size, &area));
}

TEST_F(DatabaseBackupTest, RecordsGoLastFirstAndAnEmptyDatabaseIsItsInfoAndTheEndMarker) {
    MountAtBoot({u"\\cemail.vol"});
    MakeDatabase(u"\\cemail.vol", u"Sorted", 0, {SortOrder{{{PropIDFromType(1, CEVT_UI4), 0}}, 0}});
    MakeDatabase(u"\\cemail.vol", u"Empty");
    // Written 3, 1, 2: the sort order puts them at 1, 2, 3.
    const auto oids = AddRecords(u"\\cemail.vol", u"Sorted",
                                 {{Property::UI4(1, 3)}, {Property::UI4(1, 1)}, {Property::UI4(1, 2)}});
    ASSERT_EQ(oids.size(), 3u);
    ASSERT_TRUE(Backup(CATEGORY_PIM));
    const auto sections = Sections();
    ASSERT_EQ(sections.size(), 2u);
    // The values 3, 1, 2 belong to oids[0], oids[1] and oids[2]. Sorted upwards they are oids[1],
    // oids[2], oids[0], and taken from the last to the first they give the order expected here.
    EXPECT_THAT(sections[0].identifiers, ElementsAre(oids[0], oids[2], oids[1]));
    ASSERT_EQ(sections[0].parsed.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sections[0].parsed[i].area, Value(0x00010013, static_cast<uint32_t>(3 - i)));
    // 764 fixed bytes and the database's identifier, with no record identifiers after it.
    EXPECT_EQ(sections[1].info.size(), 768u);
    EXPECT_EQ(sections[1].records, 0u);
    EXPECT_TRUE(sections[1].complete);
}

TEST_F(DatabaseBackupTest, SizeOnlyPassReadsEveryRecordAndCountsWhatTheBackupWrites) {
    MountAtBoot({u"\\cemail.vol"});
    MakeDatabase(u"\\cemail.vol", u"Messages");
    std::vector<std::vector<Property>> records;
    // Each record has two 16-byte values and a text of i characters with its NUL, so the areas run
    // from 34 to 132 bytes. A count that assumed one size for all records would not match.
    for (int i = 0; i < 50; ++i)
        records.push_back(
            {Property::Text(1, std::u16string(static_cast<size_t>(i), u'あ')), Property::I4(2, i)});
    AddRecords(u"\\cemail.vol", u"Messages", records);
    ASSERT_TRUE(Backup(0));
    // Taken before the second call, so that the length compared is that of the real backup.
    const auto size = std::filesystem::file_size(HostPath(kBackupHost));
    sim::faults::Clear();
    // For this backup with its single section, the file is 8 bytes longer than the count the size
    // pass leaves in bytesDone.
    ASSERT_TRUE(Backup(0, JF_SIZE_ONLY | JF_HEADERS_ONLY));
    EXPECT_EQ(job->bytesDone + 8u * 1, size);
}

struct EmptySystemCase {
    const char* what;
    std::u16string volume;
    // A mask of 0 selects a full backup; mode holds the job flags the pass runs with.
    DWORD mask, mode;
    bool fails;
};

TEST_F(DatabaseBackupTest, SystemVolumeWithoutRecordsFailsOnlyAFullBackup) {
    MountAtBoot({u"\\cemail.vol", u"\\mxip_initdb.vol", u"\\MXIP_System.vol"});
    MakeDatabase(u"\\cemail.vol", u"Mail");
    AddRecords(u"\\cemail.vol", u"Mail", {{Property::UI4(1, 1)}});
    MakeDatabase(u"\\mxip_initdb.vol", u"Empty1");
    MakeDatabase(u"\\mxip_initdb.vol", u"Empty2");
    const EmptySystemCase cases[] = {
        {"full backup", u"\\mxip_initdb.vol", 0, 0, true},
        {"size-only pass", u"\\mxip_initdb.vol", 0, JF_SIZE_ONLY | JF_HEADERS_ONLY, false},
        {"one category", u"\\cemail.vol", CATEGORY_PIM, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Backup(c.mask, c.mode), !c.fails) << c.what;
        // The flag must be clear in the passing cases too, so a caller can use it to tell this
        // failure from others.
        EXPECT_EQ((job->flags & JF_SYSTEM_VOLUME_EMPTY) != 0, c.fails) << c.what;
    }
    // The volume's empty databases are still written before the volume fails.
    job->flags = 0;
    // The last case above ran with CATEGORY_PIM. BackupVolumeByName is called directly here,
    // without Backup to set the mask, so it is put back to 0, the full backup in which empty
    // system volumes fail.
    job->header.categoryMask = 0;
    EXPECT_FALSE(BackupVolumeByName(job.get(), u"\\mxip_initdb.vol"));
    // Under another letter case the system volume is backed up and must hold records as well.
    job->flags = 0;
    EXPECT_FALSE(BackupVolumeByName(job.get(), u"\\MXIP_System.vol"));
    EXPECT_TRUE(job->flags & JF_SYSTEM_VOLUME_EMPTY);
    // One record in any database of a system volume is enough.
    AddRecords(u"\\mxip_initdb.vol", u"Empty2", {{Property::UI4(1, 1)}});
    // Both system volumes now hold one record. Empty1 is still empty, which shows that the rule
    // counts records over the whole volume and not per database.
    MakeDatabase(u"\\MXIP_System.vol", u"State");
    AddRecords(u"\\MXIP_System.vol", u"State", {{Property::UI4(1, 1)}});
    EXPECT_TRUE(Backup(0)) << std::hex << job->flags;
}

TEST_F(DatabaseBackupTest, PropertyOfAnotherTypeEndsItsSectionEarlyButTheBackupGoesOn) {
    MountAtBoot({u"\\cemail.vol"});
    MakeDatabase(u"\\cemail.vol", u"First");
    MakeDatabase(u"\\cemail.vol", u"Second");
    // A property of a type the record format does not carry. It follows a valid property in its
    // record, so the record as a whole has to be given up, not just this value.
    Property stream;
    stream.propid = PropIDFromType(9, CEVT_STREAM);
    stream.bytes = {1, 2};
    // Positions (newest first): the good record, then the one with the stream, which goes first.
    AddRecords(u"\\cemail.vol", u"First", {{Property::UI4(1, 1), stream}, {Property::UI4(1, 2)}});
    AddRecords(u"\\cemail.vol", u"Second", {{Property::UI4(1, 3)}});

    // The backup reports success although a section was cut short; JF_UNKNOWN_PROPERTY is what
    // tells the caller.
    ASSERT_TRUE(Backup(CATEGORY_PIM)) << std::hex << job->flags;
    EXPECT_TRUE(job->flags & JF_UNKNOWN_PROPERTY);
    EXPECT_NE(DebugText().find(u"CEDB TypeFromPropID 1=100 \r\n"), std::u16string::npos);
    const auto sections = Sections();
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].name, u"First");
    // The bad record is the first one written, so the section stops before any record and the good
    // one behind it is lost as well. The next section must still be found and parsed after the
    // broken one.
    EXPECT_TRUE(sections[0].parsed.empty());
    EXPECT_FALSE(sections[0].complete);
    EXPECT_EQ(sections[1].name, u"Second");
    EXPECT_TRUE(sections[1].complete);
}

TEST_F(DatabaseBackupTest, VolumeFileThatIsNotMountedIsBackedUpOnItsOwn) {
    MountAtBoot({u"\\cemail.vol"});
    MakeDatabase(u"\\cemail.vol", u"Mail");
    AddRecords(u"\\cemail.vol", u"Mail", {{Property::UI4(1, 1)}});
    // Created as a file but not mounted, so the backup can find it only through the folder walk
    // and has to mount it itself.
    ASSERT_TRUE(sim::databases::CreateVolume(u"\\spare.vol"));
    MakeDatabase(u"\\spare.vol", u"Spare");
    AddRecords(u"\\spare.vol", u"Spare", {{Property::UI4(1, 2)}, {Property::UI4(1, 3)}});

    ASSERT_TRUE(Backup(0)) << std::hex << job->flags;
    EXPECT_THAT(Places(Sections()),
                ElementsAre(Place{u"\\cemail.vol", u"Mail"}, Place{u"\\spare.vol", u"Spare"}));
    EXPECT_EQ(Sections()[1].parsed.size(), 2u);
    // The reference taken for the backup is released again.
    for (const auto& v : sim::databases::MountedVolumes())
        EXPECT_EQ(v.references, 0) << sim::ToUtf8(v.name);
    // Only \cemail.vol is left: the volume mounted for the backup must be unmounted again, not
    // just have its reference count lowered.
    EXPECT_EQ(sim::databases::MountedVolumes().size(), 1u);
}

// Each case makes one operation fail on one path and checks whether the backup goes on.
// Undisturbed, it would write one section, Mail. \pim.vol and default.vol add no section but are
// still examined, so a fault on them can fail the backup.
TEST_F(DatabaseBackupTest, VolumeFaultsFailOrPassOverAsTheyShould) {
    ASSERT_TRUE(CreateDirectoryW(u"\\Documents and Settings", nullptr));
    MountAtBoot({u"\\cemail.vol", u"\\pim.vol", u"\\Documents and Settings\\default.vol"});
    MakeDatabase(u"\\cemail.vol", u"Mail");
    MakeDatabase(u"\\pim.vol", u"Contacts");
    MakeDatabase(u"\\Documents and Settings\\default.vol", u"Settings");
    struct Case {
        const char* what;
        const char* operation;
        std::u16string path;
        DWORD error;
        bool ok;
        // Compared only when the backup succeeds.
        size_t sections;
    };
    const Case cases[] = {
        {"a volume that cannot be mounted is passed over", "CeMountDBVol", u"\\cemail.vol",
         ERROR_ACCESS_DENIED, true, 0},
        {"a volume whose databases cannot be listed fails", "CeFindFirstDatabaseEx", u"\\cemail.vol",
         ERROR_INVALID_PARAMETER, false, 0},
        {"a database whose information cannot be read is passed over", "CeOidGetInfoEx", u"\\cemail.vol",
         ERROR_INVALID_PARAMETER, true, 0},
        {"a newer volume whose information cannot be read fails", "CeOidGetInfoEx2", u"\\pim.vol",
         ERROR_INVALID_PARAMETER, false, 1},
        {"a newer volume whose databases cannot be listed fails", "CeFindFirstDatabaseEx",
         u"\\Documents and Settings\\default.vol", ERROR_INVALID_PARAMETER, false, 1},
        {"a database that cannot be opened leaves a bare section", "CeOpenDatabaseEx", u"\\cemail.vol\\",
         ERROR_INVALID_PARAMETER, true, 1},
    };
    for (const auto& c : cases) {
        sim::faults::Clear();
        sim::faults::FailPath(c.operation, c.path, c.error);
        EXPECT_EQ(Backup(0), c.ok) << c.what << std::hex << " flags " << job->flags;
        // Lifted before the results are read, so that the fault touches the backup alone and not
        // the checks.
        sim::faults::Clear();
        if (c.ok) {
            EXPECT_EQ(Sections().size(), c.sections) << c.what;
        }
        // Checked after failed backups too: each way out of the backup has to release the volumes
        // it took.
        for (const auto& v : sim::databases::MountedVolumes())
            EXPECT_EQ(v.references, 0) << c.what << " " << sim::ToUtf8(v.name);
    }
}

} // namespace

namespace {

TEST_F(DatabaseBackupTest, BlocksThatCannotBeAllocatedSetNoMemory) {
    MountAtBoot({u"\\cemail.vol"});
    MakeDatabase(u"\\cemail.vol", u"Mail");
    AddRecords(u"\\cemail.vol", u"Mail", {{Property::UI4(1, 1)}, {Property::UI4(1, 2)}});
    CEGUID guid;
    CREATE_INVALIDGUID(&guid);
    // Mounting fills in the guid that the direct calls below need. It also takes a reference,
    // which the unmount at the end gives back.
    ASSERT_TRUE(CeMountDBVol(&guid, u"\\cemail.vol", OPEN_EXISTING));
    const auto info = sim::databases::ListDatabases(u"\\cemail.vol");
    ASSERT_TRUE(info && info->size() == 1);
    CEOIDINFO oidInfo{};
    ASSERT_TRUE(CeOidGetInfoEx(&guid, (*info)[0].oid, &oidInfo));

    // The info block, and the list of records to delete: the first allocation of each call.
    sim::faults::FailNth("LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    // Cleared before each call, because the comparison with JF_NO_MEMORY is exact and a flag left
    // from earlier would break it or hide a missing one.
    job->flags = 0;
    EXPECT_FALSE(BackupCedbDatabase(job.get(), &guid, (*info)[0].oid, &oidInfo.infDatabase, u"\\cemail.vol"));
    EXPECT_EQ(job->flags, JF_NO_MEMORY);
    sim::faults::FailNth("LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    job->flags = 0;
    EXPECT_FALSE(DeleteAllRecords(job.get(), &guid, (*info)[0].oid, &oidInfo.infDatabase));
    EXPECT_EQ(job->flags, JF_NO_MEMORY);
    // The list of records is allocated before anything is deleted, so a failed allocation leaves
    // both records in place.
    EXPECT_EQ(sim::databases::ListRecords(u"\\cemail.vol", u"Mail")->size(), 2u);

    sim::faults::Clear();
    // The same call with the same arguments succeeds once the fault is gone, so the failure above
    // came from the allocation and left the database usable.
    EXPECT_TRUE(DeleteAllRecords(job.get(), &guid, (*info)[0].oid, &oidInfo.infDatabase));
    EXPECT_TRUE(sim::databases::ListRecords(u"\\cemail.vol", u"Mail")->empty());
    EXPECT_TRUE(CeUnmountDBVol(&guid));
}

} // namespace
