// Database section restore: emptying an existing database and its wait, creating a missing one, new
// records in section order, a verification that touches nothing, damaged sections and records, and the
// second section form with its message boxes.
#include "tests/sections_databases/db_kit.h"

#include "engine/format.h"
#include "platform/kernel.h"
#include "sections/databases/databases_section.h"
#include "tests/support/scripted_user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace dbtest;
using ::testing::ElementsAre;
using vt::test::BoxMatch;
using vt::test::ScriptedUser;

namespace {

// JF_WIPE is the part that empties an existing database of the first form; the first test below
// leaves it out and sees records added instead.
constexpr DWORD kRestore = JF_WIPE | JF_KEEP_GOING;
// The tests of the first section form work on this volume, those of the second form on kPim.
const std::u16string kMail = u"\\cemail.vol";
const std::u16string kPim = u"\\pim.vol";

std::vector<uint32_t> NumbersOf(const std::vector<sim::databases::Record>& records) {
    std::vector<uint32_t> out;
    for (const auto& r : records)
        out.push_back(static_cast<uint32_t>(r.properties.at(0).number));
    return out;
}

// Identifiers are compared separately because the volume dumps leave them out.
std::vector<CEOID> OidsOf(const std::vector<sim::databases::Record>& records) {
    std::vector<CEOID> out;
    for (const auto& r : records)
        out.push_back(r.oid);
    return out;
}

class DatabaseRestoreTest : public DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // Runs after the base SetUp, as it changes the device configuration and boots again. Both
        // volumes start without databases.
        MountAtBoot({kMail, kPim});
    }
    std::vector<sim::databases::Record> Records(const std::u16string& volume, const std::u16string& name) {
        auto r = sim::databases::ListRecords(volume, name);
        // A missing database is recorded as a failure, and the caller goes on with an empty list.
        EXPECT_TRUE(r) << sim::ToUtf8(name);
        return r ? *r : std::vector<sim::databases::Record>{};
    }
    // A container of one section with this tag and exactly these payload bytes, written by the harness.
    void WriteSection(const BYTE* tag, const std::vector<uint8_t>& payload) {
        // In the loops below the job still carries the mode and result bits of the last restore,
        // JF_SIZE_ONLY for example, and the writer would run with them.
        job->flags = 0;
        ASSERT_TRUE(vt::test::WriteContainer(
            job.get(), kBackup, {vt::test::RawSection(vt::test::SectionKind::Databases, tag, payload)}))
            << std::hex << job->flags;
    }
    // A restore that leaves early must still unmount what it mounted; a reference left over on any
    // mounted volume shows here.
    void ExpectVolumesReleased() {
        for (const auto& v : sim::databases::MountedVolumes())
            EXPECT_EQ(v.references, 0) << sim::ToUtf8(v.name);
    }
};

TEST_F(DatabaseRestoreTest, ExistingDatabaseIsEmptiedAndMustStayEmptyFiveSecondsBeforeItsRecordsReturn) {
    // The sort order on property 1 fixes the listing order, so the numbers can be compared as
    // plain lists: 2 and 1 go in, 1 and 2 are listed.
    MakeDatabase(kMail, u"Messages", 0, {SortOrder{{{PropIDFromType(1, CEVT_UI4), 0}}, 0}});
    MakeDatabase(kMail, u"Empty");
    const auto original = AddRecords(kMail, u"Messages", {{Property::UI4(1, 2)}, {Property::UI4(1, 1)}});
    ASSERT_TRUE(Backup(CATEGORY_PIM));
    const std::string before = DumpVolume(kMail);

    // Other records in both databases by the time of the restore.
    AddRecords(kMail, u"Messages", {{Property::UI4(1, 9)}, {Property::UI4(1, 0)}, {Property::UI4(1, 5)}});
    AddRecords(kMail, u"Empty", {{Property::Text(1, u"いらない")}});
    // The clock is the simulated one, so waits can be checked to the exact millisecond.
    const uint64_t start = VirtualMs();
    const auto read = Restore(kRestore);
    ASSERT_TRUE(read.ok) << read.why << std::hex << " flags " << job->flags;
    // Each database held records: deleted once, then 50 looks 100 ms apart, after the first pause.
    EXPECT_EQ(VirtualMs() - start, 2u * 5100);
    // Equal although the records are new ones, since the dump holds neither identifiers nor times.
    EXPECT_EQ(DumpVolume(kMail), before);
    const auto restored = OidsOf(Records(kMail, u"Messages"));
    EXPECT_EQ(NumbersOf(Records(kMail, u"Messages")), (std::vector<uint32_t>{1, 2}));
    for (CEOID oid : restored)
        EXPECT_EQ(std::count(original.begin(), original.end(), oid), 0) << "records are made new";
    ExpectVolumesReleased();

    // Databases that are empty already cost one pause each.
    const uint64_t again = VirtualMs();
    ASSERT_TRUE(Restore(kRestore).ok);
    // Messages holds its two restored records and costs the full 100 + 50 * 100 ms; Empty was
    // restored without records and costs only the first 100 ms.
    EXPECT_EQ(VirtualMs() - again, 5100u + 100u);
    // Without JF_WIPE nothing is emptied: the records are added to what is there.
    ASSERT_TRUE(Restore(JF_KEEP_GOING).ok);
    // The second copy sorts in among the first, giving 1, 1, 2, 2 and not 1, 2, 1, 2.
    EXPECT_EQ(NumbersOf(Records(kMail, u"Messages")), (std::vector<uint32_t>{1, 1, 2, 2}));
}

TEST_F(DatabaseRestoreTest, MissingDatabaseIsMadeWithTheBackupsNameTypeAndSortOrders) {
    // Each of these keys becomes a sort order of its own with a single key, as the checks below
    // show. The second section form can put several keys into one order.
    const std::vector<SortKey> sorts = {{PropIDFromType(2, CEVT_LPWSTR), CEDB_SORT_CASEINSENSITIVE},
                                        {PropIDFromType(1, CEVT_UI4), CEDB_SORT_DESCENDING}};
    const auto text = [](const char16_t* s) {
        std::vector<uint8_t> out;
        for (; *s; ++s)
            Le16(out, *s);
        // Adds the zero unit that ends the string; the restore looks for it inside the record's
        // area.
        out.resize(out.size() + 2, 0);
        return out;
    };
    // Two records; the second one first in the section, as the backup writes them.
    std::vector<uint8_t> payload =
        Join({CedbInfoBlob(u"新しい", kMail, 0x00ABCDEF, 2, sorts),
              RecordPair(2, Join({Value(0x00010013, 20), Value(0x0002001F, 32), text(u"b")})),
              RecordPair(2, Join({Value(0x00010013, 10), Value(0x0002001F, 32), text(u"a")})), kEndMarker});
    WriteSection(DatabaseTag, payload);
    const uint64_t start = VirtualMs();
    const auto read = Restore(kRestore);
    ASSERT_TRUE(read.ok) << read.why << std::hex << " flags " << job->flags;
    EXPECT_EQ(VirtualMs(), start) << "a new database is not waited for";

    const auto info = sim::databases::ListDatabases(kMail);
    ASSERT_TRUE(info && info->size() == 1);
    EXPECT_EQ((*info)[0].name, u"新しい");
    EXPECT_EQ((*info)[0].type, 0x00ABCDEFu);
    ASSERT_EQ((*info)[0].sortOrders.size(), 2u);
    EXPECT_EQ((*info)[0].sortOrders[0].keys,
              (std::vector<SortOrder::Key>{{sorts[0].propid, sorts[0].flags}}));
    EXPECT_EQ((*info)[0].sortOrders[1].keys,
              (std::vector<SortOrder::Key>{{sorts[1].propid, sorts[1].flags}}));
    const auto records = Records(kMail, u"新しい");
    ASSERT_EQ(records.size(), 2u);
    // The section has "b" first, the listing "a" first.
    EXPECT_EQ(records[0].properties.at(1).text, u"a");
    EXPECT_EQ(records[1].properties.at(1).text, u"b");
    ExpectVolumesReleased();
}

TEST_F(DatabaseRestoreTest, VerificationReadsEverySectionAndTouchesNoVolume) {
    MakeDatabase(kMail, u"Messages");
    std::vector<std::vector<Property>> records;
    for (int i = 0; i < 20; ++i)
        records.push_back({Property::UI4(1, static_cast<uint32_t>(i)), Property::Blob(2, {1, 2, 3})});
    AddRecords(kMail, u"Messages", records);
    ASSERT_TRUE(Backup(CATEGORY_PIM));
    // The target differs: a database with other records, and one missing.
    AddRecords(kMail, u"Messages", {{Property::UI4(1, 99)}});
    MakeDatabase(kMail, u"Other");
    // Pending writes must reach the image before the snapshot, or writing them later would look
    // like a change made by the verification.
    sim::databases::FlushAll();
    const std::string snapshot = vt::test::SnapshotImage(image);
    const uint64_t start = VirtualMs();

    const auto read = Restore(JF_SIZE_ONLY);
    ASSERT_TRUE(read.ok) << read.why;
    EXPECT_EQ(read.sectionsRead, 1);
    // No time passes, so the verification does not enter the emptying wait although Messages
    // exists and holds records.
    EXPECT_EQ(VirtualMs(), start);
    // Brings out anything the verification might have left unwritten, so that the comparison would
    // catch it.
    sim::databases::FlushAll();
    EXPECT_EQ(vt::test::SnapshotImage(image), snapshot);
    ExpectVolumesReleased();
}

// A good record that follows each damaged one: the restore must pass over the damaged one and go on.
std::vector<uint8_t> GoodRecord() {
    // The value 77 appears in none of the damaged records, so finding it alone proves which record
    // was written.
    return RecordPair(1, Value(0x00010013, 77));
}

// `record` is a whole pair including its total, since some cases damage the total or the size
// itself.
struct DamagedCase {
    const char* what;
    std::vector<uint8_t> record;
};

TEST_F(DatabaseRestoreTest, DamagedRecordIsPassedOverWithoutReadingOutsideItAndTheRestoreGoesOn) {
    // Six bytes: two units and the terminator. Behind one 16-byte value they make an area of 22
    // bytes, the limit the offsets below are chosen against. For a string the low word is the
    // offset; for a blob the low word is the length and the high word the offset. The blob of 7
    // bytes at 16 would end at 23, one byte too far. The length 0xFFFFFFF0 plus offset 16 gives 0
    // in 32 bits, so a check on the plain sum would let it through.
    const std::vector<uint8_t> ab = {'a', 0, 'b', 0, 0, 0};
    const DamagedCase cases[] = {
        {"string offset past the area", RecordPair(1, Join({Value(0x0001001F, 40), ab}))},
        {"string not terminated in the area", RecordPair(1, Join({Value(0x0001001F, 16), {'a', 0, 'b', 0}}))},
        {"string at an odd offset", RecordPair(1, Join({Value(0x0001001F, 17), ab, {0}}))},
        {"blob longer than the area", RecordPair(1, Join({Value(0x00010041, 7, 16), ab}))},
        {"blob length that wraps", RecordPair(1, Join({Value(0x00010041, 0xFFFFFFF0u, 16), ab}))},
        {"blob offset past the area", RecordPair(1, Join({Value(0x00010041, 0, 23), ab}))},
        {"more values than the area holds", RecordPair(3, Value(0x00010013, 1))},
        {"size that is not the pair's", RecordPairRaw(8 + 16, 1, 32, Value(0x00010013, 1))},
        {"pair shorter than its head", Join({{4, 0, 0, 0}, {1, 0, 0, 0}})},
        {"type outside the table", RecordPair(1, Value(0x00010064, 2, 16))},
    };
    // Target stays on the volume from one case to the next. JF_WIPE empties it each time,
    // otherwise the 77s would add up and the comparison below would fail.
    for (const auto& c : cases) {
        for (DWORD mode : {DWORD{JF_SIZE_ONLY}, kRestore}) {
            SCOPED_TRACE(std::string(c.what) + (mode == kRestore ? " (restore)" : " (verification)"));
            std::vector<uint8_t> payload =
                Join({CedbInfoBlob(u"Target", kMail, 0, 2), c.record, GoodRecord(), kEndMarker});
            WriteSection(DatabaseTag, payload);
            const auto read = Restore(mode);
            EXPECT_TRUE(read.ok) << read.why;
            // Damage within a record does not fail the section; this flag is the only trace the
            // job keeps of it, in verification as well as in restore.
            EXPECT_TRUE(job->flags & JF_UNKNOWN_PROPERTY);
            if (mode == kRestore) {
                const auto records = Records(kMail, u"Target");
                EXPECT_EQ(NumbersOf(records), std::vector<uint32_t>{77});
            }
        }
    }
    // 100 is 0x64, the type of the last case. The second section form takes that same type as a
    // stream.
    EXPECT_NE(DebugText().find(u"CEDB TypeFromPropID 0=100 \r\n"), std::u16string::npos);
    ExpectVolumesReleased();
}

// `payload` is everything behind the tag, so a case can damage the info block, the records or the
// end marker.
struct ShortCase {
    const char* what;
    std::vector<uint8_t> payload;
};

TEST_F(DatabaseRestoreTest, ShortOrDamagedSectionFailsAndReleasesTheVolume) {
    // With three records announced and one present, the end marker stands where the second record
    // should begin. A payload of just the end marker reads as an info block of length 0.
    const ShortCase cases[] = {
        {"no end marker", Join({CedbInfoBlob(u"T", kMail, 0, 1), GoodRecord()})},
        {"end marker not zero", Join({CedbInfoBlob(u"T", kMail, 0, 1), GoodRecord(), {1, 0, 0, 0}})},
        {"fewer records than announced", Join({CedbInfoBlob(u"T", kMail, 0, 3), GoodRecord(), kEndMarker})},
        {"info block shorter than its fixed part", Join({{4, 0, 0, 0}, {'T', 0, 0, 0}, kEndMarker})},
        {"empty info block", kEndMarker},
        {"volume not on the device", Join({CedbInfoBlob(u"T", u"\\gone.vol", 0, 0), kEndMarker})},
    };
    for (const auto& c : cases) {
        for (DWORD mode : {DWORD{JF_SIZE_ONLY}, kRestore}) {
            // Verification mounts nothing, so it cannot notice that the volume is missing.
            if (mode == JF_SIZE_ONLY && std::string(c.what) == "volume not on the device") continue;
            SCOPED_TRACE(std::string(c.what) + (mode == kRestore ? " (restore)" : " (verification)"));
            WriteSection(DatabaseTag, c.payload);
            // Counted after the container is written, so only handles left open by the restore
            // make a difference.
            const size_t handles = sim::OpenHandleCount();
            EXPECT_FALSE(Restore(mode).ok);
            EXPECT_EQ(sim::OpenHandleCount(), handles);
            ExpectVolumesReleased();
        }
    }
}

TEST_F(DatabaseRestoreTest, CancelWhileEmptyingStopsTheSection) {
    MakeDatabase(kMail, u"Messages");
    AddRecords(kMail, u"Messages", {{Property::UI4(1, 1)}});
    ASSERT_TRUE(Backup(CATEGORY_PIM));
    AddRecords(kMail, u"Messages", {{Property::UI4(1, 2)}});
    // The emptying takes 5100 ms, so a cancel after 1000 ms falls in the middle of its wait, when
    // the records are already deleted. The callback runs while Restore is still in progress.
    sim::clock::At(VirtualMs() + 1000, [this] { StoreShared(job->cancelRequested, 1); });
    const auto read = Restore(kRestore);
    // The request is not cleared by the restore's end, so it is taken back before the job is used
    // again.
    StoreShared(job->cancelRequested, 0);
    EXPECT_FALSE(read.ok);
    EXPECT_TRUE(job->flags & JF_CANCELLED);
    EXPECT_TRUE(Records(kMail, u"Messages").empty()) << "emptied, and nothing written back";
    ExpectVolumesReleased();
}

TEST_F(DatabaseRestoreTest, RecordsThatCannotBeDeletedFailTheSectionInsteadOfAnEndlessWait) {
    MakeDatabase(kMail, u"Messages");
    AddRecords(kMail, u"Messages", {{Property::UI4(1, 1)}});
    ASSERT_TRUE(Backup(CATEGORY_PIM));
    // `waitedMs` is exact. With one failure there are two rounds with a pause each and then 50
    // looks: 100 + 100 + 5000 = 5200. With lasting failure only the pause between the two rounds
    // passes.
    struct Case {
        const char* what;
        bool persistent;
        bool restored;
        uint64_t waitedMs;
    } cases[] = {
        // The first record's deletion fails, the other one goes: the next round deletes it, and the
        // database must then read as empty 50 times.
        {"one deletion fails", false, true, 52 * 100},
        // Nothing goes in two rounds: the database cannot be emptied.
        {"every deletion fails", true, false, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Makes two records at the start of both cases, as the first case's restore brings back
        // only the one from the backup. Two are needed for a round in which one deletion fails and
        // the other succeeds.
        AddRecords(kMail, u"Messages", {{Property::UI4(1, 2)}});
        if (c.persistent)
            sim::faults::FailFrom("CeDeleteRecord", 1, ERROR_ACCESS_DENIED);
        else
            sim::faults::FailNth("CeDeleteRecord", 1, ERROR_ACCESS_DENIED);
        // Were the restore to wait for ever, a cancel after an hour of the phone's time would end it.
        BackupJob* waiting = job.get();
        sim::clock::At(VirtualMs() + 3600 * 1000, [waiting] { StoreShared(waiting->cancelRequested, 1); });
        const uint64_t start = VirtualMs();
        const auto read = Restore(kRestore);
        sim::faults::Clear();
        // A cancelled restore fails as well, so without this check an endless wait could pass for
        // the expected failure of the second case.
        EXPECT_FALSE(job->flags & JF_CANCELLED) << "the restore waited for the records to go";
        StoreShared(job->cancelRequested, 0);
        EXPECT_EQ(read.ok, c.restored) << read.why << std::hex << " flags " << job->flags;
        EXPECT_EQ(VirtualMs() - start, c.waitedMs);
        ExpectVolumesReleased();
    }
}

// ---- The second section form -------------------------------------------------------------------------

std::vector<uint8_t> EdbContactsSection(uint32_t records, std::vector<uint8_t> body) {
    const std::vector<EdbSort> sorts = {
        {0x0001, {{PropIDFromType(1, CEVT_LPWSTR), 0}, {PropIDFromType(2, CEVT_UI4), CEDB_SORT_DESCENDING}}}};
    return Join({EdbInfoBlob(u"連絡先", kPim, 0x00070001, records, sorts), body, kEndMarker});
}

TEST_F(DatabaseRestoreTest, EdbSectionMakesTheDatabaseFromTheLongerRecordAndKeepsOnlyWhatCanBeWritten) {
    const std::vector<uint8_t> name = {0xE5, 0x65, 0x2C, 0x67, 0, 0}; // "日本"
    // In the first record four values take 64 bytes, so the string starts at 64. Its 6 bytes end
    // at 70, two zero bytes follow, and the stream of 2 bytes lies at 72.
    std::vector<uint8_t> body = Join({
        // A string, a number, a stream and a record identifier; the stream's offset like a blob's.
        RecordPair(4, Join({Value(0x0001001F, 64),
                            Value(0x00020013, 5),
                            Value(0x00030064, 2, 72),
                            Value(0x00040065, 0x1234),
                            name,
                            {0, 0},
                            {0xAB, 0xCD}})),
        // Only the automatic counters: nothing to write, yet a record of the section.
        RecordPair(2, Join({Value(0x00050066, 1), Value(0x00060067, 1, 0)})),
        // A type outside the table is left out of the record.
        RecordPair(2, Join({Value(0x00070050, 1), Value(0x00020013, 9)})),
    });
    WriteSection(EdbDatabaseTag, EdbContactsSection(3, body));
    const auto read = Restore(kRestore);
    ASSERT_TRUE(read.ok) << read.why << std::hex << " flags " << job->flags;
    EXPECT_NE(DebugText().find(u"\nEDB szDbaseName=(連絡先), szVolName=(\\pim.vol)\r\n"),
              std::u16string::npos);
    // 80 is 0x50, the type in the third record; only that value is dropped, and the number beside
    // it is stored.
    EXPECT_NE(DebugText().find(u"EDB TypeFromPropID 0=80 \r\n"), std::u16string::npos);

    const auto info = sim::databases::ListDatabases(kPim);
    ASSERT_TRUE(info && info->size() == 1);
    EXPECT_EQ((*info)[0].type, 0x00070001u);
    ASSERT_EQ((*info)[0].sortOrders.size(), 1u);
    EXPECT_EQ((*info)[0].sortOrders[0].keyFlags, 0x0001);
    EXPECT_EQ((*info)[0].sortOrders[0].keys,
              (std::vector<SortOrder::Key>{{PropIDFromType(1, CEVT_LPWSTR), 0},
                                           {PropIDFromType(2, CEVT_UI4), CEDB_SORT_DESCENDING}}));
    auto records = Records(kPim, u"連絡先");
    // Three records were announced, but the one with only counters leaves nothing behind, not even
    // an empty record.
    ASSERT_EQ(records.size(), 2u);
    // Puts the one-property record first, so the checks do not depend on the order of the listing.
    if (records[0].properties.size() > records[1].properties.size()) std::swap(records[0], records[1]);
    const std::vector<Property> expected = {Property::Text(1, u"日本"), Property::UI4(2, 5),
                                            [] {
                                                Property p;
                                                p.propid = PropIDFromType(3, CEVT_STREAM);
                                                p.bytes = {0xAB, 0xCD};
                                                return p;
                                            }(),
                                            [] {
                                                Property p;
                                                p.propid = PropIDFromType(4, CEVT_RECID);
                                                p.number = 0x1234;
                                                return p;
                                            }()};
    EXPECT_EQ(records[0].properties, std::vector<Property>{Property::UI4(2, 9)});
    EXPECT_EQ(records[1].properties, expected);

    // An existing database of this form is not emptied: the records are added.
    ASSERT_TRUE(Restore(kRestore).ok);
    // The two stored records come in a second time even though kRestore contains JF_WIPE, which
    // empties only databases of the first form.
    EXPECT_EQ(Records(kPim, u"連絡先").size(), 4u);
    ExpectVolumesReleased();
}

TEST_F(DatabaseRestoreTest, EdbInfoBlockShorterThanItsFixedPartFails) {
    std::vector<uint8_t> info = EdbInfoBlob(u"DB", kPim, 1, 0);
    // Cuts the last byte of the block, behind the length prefix: 3104 bytes become 3103, and the
    // block 3099 instead of 3100.
    std::vector<uint8_t> shorter(info.begin(), info.end() - 1);
    // The length is corrected to match, so the section stays well formed and fails for the short
    // block alone. 3099 is 0x0C1B, so the bytes become 0x1B and 0x0C; the upper two are zero
    // already.
    shorter[0] = static_cast<uint8_t>(shorter.size() - 4);
    shorter[1] = static_cast<uint8_t>((shorter.size() - 4) >> 8);
    WriteSection(EdbDatabaseTag, Join({shorter, kEndMarker}));
    EXPECT_FALSE(Restore(JF_SIZE_ONLY).ok);
    WriteSection(EdbDatabaseTag, Join({info, kEndMarker}));
    // The counterpart: at exactly 3100 bytes the block is accepted, which pins the limit to the
    // byte.
    EXPECT_TRUE(Restore(JF_SIZE_ONLY).ok);
}

// `path` is what the fault is tied to: the volume for mounting, volume and database name for
// opening or creating. The caption names the same object without the volume in front.
struct BoxCase {
    const char* operation;
    std::u16string path;
    DWORD error;
    const char16_t* text; // null: no box
    std::u16string caption;
};

TEST_F(DatabaseRestoreTest, EdbPlatformErrorsAreShownInMessageBoxesAndFailTheSection) {
    const std::u16string db = u"\\pim.vol\\連絡先";
    const BoxCase cases[] = {
        {"CeMountDBVolEx", kPim, ERROR_FILE_NOT_FOUND, u"指定されたVOLが存在しない、かつ作成に失敗した。",
         kPim},
        {"CeMountDBVolEx", kPim, ERROR_ACCESS_DENIED, u"指定されたVOLにアクセスできません。ROと思われます。",
         kPim},
        {"CeMountDBVolEx", kPim, ERROR_BAD_FORMAT, u"その他のエラー", kPim},
        {"CeOpenDatabaseInSession", db, ERROR_INVALID_PARAMETER, u"パラメータエラー", u"連絡先"},
        {"CeOpenDatabaseInSession", db, ERROR_INVALID_HANDLE, u"VOLへのHandleが異常です。", u"連絡先"},
        {"CeOpenDatabaseInSession", db, ERROR_NOT_FOUND, u"pGuidで指定されたVOLが存在しません。", u"連絡先"},
        {"CeOpenDatabaseInSession", db, ERROR_NOT_ENOUGH_MEMORY, u"メモリエラー", u"連絡先"},
        {"CeOpenDatabaseInSession", db, ERROR_GEN_FAILURE, u"その他のエラー", u"連絡先"},
        {"CeCreateDatabaseEx2", db, ERROR_DISK_FULL,
         u"CeCreateDatabaseEx2：データベースを作成するメモリが不足しています。", u"連絡先"},
        {"CeCreateDatabaseEx2", db, ERROR_INVALID_PARAMETER, u"CeCreateDatabaseEx2：引数が無効です。",
         u"連絡先"},
        {"CeCreateDatabaseEx2", db, ERROR_DUP_NAME,
         u"CeCreateDatabaseEx2：データベースが既に存在しています。", u"連絡先"},
        {"CeCreateDatabaseEx2", db, ERROR_GEN_FAILURE, nullptr, u""},
    };
    // Written once for all cases, as no case gets as far as changing the container or creating the
    // database.
    WriteSection(EdbDatabaseTag, EdbContactsSection(1, RecordPair(1, Value(0x00020013, 1))));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " error " + std::to_string(c.error));
        // A new user for each case, in place before the restore starts, so boxes and failures are
        // not carried over.
        ScriptedUser user;
        if (c.text) user.Expect(BoxMatch::Text(c.text).Caption(c.caption).Type(MB_OK), IDOK);
        sim::faults::FailPath(c.operation, c.path, c.error);
        const auto read = Restore(kRestore);
        sim::faults::Clear();
        // A volume that cannot be mounted leaves the section unread, so its sum fails it.
        EXPECT_FALSE(read.ok);
        EXPECT_TRUE(user.Done()) << user.Report();
        EXPECT_THAT(user.Failures(), ::testing::IsEmpty());
        // A creation case shows one box, not two: finding the database missing on opening is no
        // error to report, it only leads on to creating it. The last case fails without any box.
        EXPECT_EQ(user.Shown().size(), c.text ? 1u : 0u);
        if (c.text) {
            EXPECT_EQ(user.Shown()[0].owner, nullptr);
        }
        ExpectVolumesReleased();
    }
    // No failed case may leave a database behind. The creation cases also depend on this, since an
    // existing database would be opened and never created.
    EXPECT_TRUE(sim::databases::ListDatabases(kPim)->empty());
}

} // namespace
