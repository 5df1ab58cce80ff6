// The backup catalogue on the test image: which backups the backup list shows, in which order and with
// which status, and what the list's deletions leave; and the main screen's texts and checks that the list
// and the restore field share. Backups are containers written here, put on the card
// with the last-write times a case gives; the expected rows are the Parts' own texts.
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/windowing.h"
#include "platform/sim/sim.h"
#include "tests/support/section_harness.h"
#include "tests/support/testkit.h"
#include "ui/catalogue/catalogue.h"
#include "ui/mainscreen/backupname.h"
#include "ui/mainscreen/commands.h"
#include "ui/mainscreen/mainscreen.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Ends in a backslash so that a file name can be appended directly; the calls that take the folder
// itself spell the path without it.
const std::u16string kFolder = u"\\miniSDｶｰﾄﾞ\\CEBACKUP\\";
// One minute in the 100-nanosecond units of a FILETIME: 60 × 10,000,000.
const uint64_t kMinute = 600000000ull;
const uint64_t kBase = 0x01D0000000000000ull;

enum class Kind { AllData, Categories13, OtherModel, BadChecksum, Garbage };

struct File {
    std::u16string name;
    Kind kind;
    int minute; // last-write time, minutes after a fixed base
};

// Holds strings of its own, so a row stays valid after the BackupRow array it was read from is
// gone.
struct Row {
    std::u16string baseName;
    std::u16string status;
};

// Fixture that ties an AppContext to the image's job. The tests share one pattern: Put fills the
// backup folder, the catalogue's functions run on `app`, and Rows or LeftOnCard reads back the
// outcome.
class CatalogueTest : public vt::test::ImageJobTest {
  protected:
    void SetUp() override {
        ImageJobTest::SetUp();
        job->instance = GetModuleHandleW(nullptr);
        // Has to come before the assignments to `app` below, which it would wipe.
        std::memset(&app, 0, sizeof app);
        app.job = job.get();
        WCHAR folder[MAX_PATH];
        // Rows later reads app.cardRoot, which nothing else in this fixture fills after the
        // memset. The `folder` result itself is not used.
        ASSERT_TRUE(FindCard(&app, folder));
    }

    // A whole backup container of this kind, made for the job's device (or another model's).
    std::string Bytes(Kind kind) {
        // Returns before the job is touched, as these bytes are no container at all.
        if (kind == Kind::Garbage) return std::string(600, 'x');
        // Kept because the OtherModel case overwrites part of the job's identity; it is put back
        // after the write, so the next container and the catalogue's own comparison see the real
        // device.
        const DeviceIdentity own = job->device;
        if (kind == Kind::OtherModel) {
            const char16_t other[] = u"TALMO MV110KA";
            // `sizeof other` counts the terminating zero, so 14 characters or 28 bytes are copied
            // and the longer remainder of an old name cannot show through.
            std::memcpy(job->device.oemInfo, other, sizeof other);
        }
        // Bit n stands for category n + 1: 0x05 is bits 0 and 2, listed as ① and ③. A mask of 0
        // means all data, not none.
        job->header.categoryMask = kind == Kind::Categories13 ? 0x05u : 0u;
        // Lies outside the backup folder, so the half-made file cannot turn up as a row.
        const std::u16string scratch = u"\\scratch.BK1";
        job->flags = 0;
        // EXPECT, as ASSERT needs a function that returns void. The flags were cleared just
        // before, so those printed belong to this write.
        EXPECT_TRUE(vt::test::WriteContainer(job.get(), scratch, {})) << std::hex << job->flags;
        job->device = own;
        std::string bytes = vt::test::ReadPhoneFile(scratch);
        DeleteFileW(scratch.c_str());
        // The header's checksum no longer matches its bytes: one byte of the OEM string changed.
        if (kind == Kind::BadChecksum) bytes[40] ^= 0x5A;
        return bytes;
    }

    // A larger `minute` makes a newer file, and equal values make a tie. Each file goes through
    // Bytes, which leaves the job's header and flags changed.
    void Put(const std::vector<File>& files) {
        for (const File& f : files)
            vt::test::PutPhoneFile(kFolder + f.name, Bytes(f.kind), 0, kBase + uint64_t(f.minute) * kMinute);
    }

    std::vector<Row> Rows() {
        BackupRow rows[CATALOGUE_ROWS];
        const int count = CollectBackupRows(&app, app.cardRoot, rows);
        std::vector<Row> out;
        for (int i = 0; i < count; i++)
            out.push_back({rows[i].baseName, rows[i].status});
        return out;
    }

    // Lists files of every extension, so a test also sees what a deletion must spare. The tests
    // compare the names in the order the walk gives them.
    std::vector<std::u16string> LeftOnCard() {
        std::vector<std::u16string> names;
        vt::test::WalkPhoneTree(u"\\miniSDｶｰﾄﾞ\\CEBACKUP",
                                [&](const std::u16string& path, const WIN32_FIND_DATAW&) {
                                    names.push_back(vt::test::LeafName(path));
                                    return false;
                                });
        return names;
    }

    AppContext app;
};

// File i is named after i and written at minute i, so the highest number is the newest: 12 gives
// "B12.BK1" at minute 12. The two digits hold up to a count of 99.
std::vector<File> Numbered(int count, Kind kind = Kind::AllData) {
    std::vector<File> files;
    for (int i = 1; i <= count; i++) {
        char16_t name[16];
        name[0] = u'B';
        name[1] = char16_t(u'0' + i / 10);
        name[2] = char16_t(u'0' + i % 10);
        name[3] = 0;
        files.push_back({std::u16string(name) + u".BK1", kind, i});
    }
    return files;
}

const std::u16string kAll = u"全てのデータ";
// A category that is left out still takes two spaces: ①, two for ②, ③, then six for ④ to ⑥.
const std::u16string kOneAndThree = u"①  ③      ";

struct Case {
    const char* what;
    std::vector<File> files;
    std::vector<Row> rows;
};

TEST_F(CatalogueTest, RowsAreTheNewestTenNewestFirstWithTheirStatus) {
    std::vector<Row> twelve;
    // Runs from B12 down to B03, ten rows in all; B01 and B02 are the oldest and drop out. substr
    // cuts ".BK1" off the name.
    for (int i = 12; i >= 3; i--)
        twelve.push_back({Numbered(12)[size_t(i - 1)].name.substr(0, 3), kAll});
    // In the tie, Tb is written before ta, yet ta is expected first: neither the order of creation
    // nor a case-sensitive comparison, which puts "T" before "t", would give that.
    const std::vector<Case> cases = {
        {"later time first, whatever the names",
         {{u"A.BK1", Kind::AllData, 3}, {u"C.BK1", Kind::Categories13, 1}, {u"B.BK1", Kind::AllData, 2}},
         {{u"A", kAll}, {u"B", kAll}, {u"C", kOneAndThree}}},
        {"equal times in the search's name order",
         {{u"Tb.BK1", Kind::AllData, 5}, {u"ta.BK1", Kind::AllData, 5}, {u"Tc.BK1", Kind::AllData, 4}},
         {{u"ta", kAll}, {u"Tb", kAll}, {u"Tc", kAll}}},
        {"twelve backups: the ten newest", Numbered(12), twelve},
        {"damaged and other models listed with their reason, other files left out",
         {{u"good.BK1", Kind::AllData, 1},
          {u"sum.BK1", Kind::BadChecksum, 2},
          {u"other.BK1", Kind::OtherModel, 3},
          {u"junk.bk1", Kind::Garbage, 4},
          {u"BACKUP.BK1", Kind::AllData, 5},
          {u"notes.txt", Kind::AllData, 6},
          {u"cut.TMP", Kind::AllData, 7},
          {u"MV.BK1.old", Kind::AllData, 8}},
         {{u"BACKUP", kAll},
          {u"junk", u"扱えません"},
          {u"other", u"違う機種用"},
          {u"sum", u"扱えません"},
          {u"good", kAll}}},
        {"an empty backup folder", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one image, so the files of the case before must go or they would add
        // rows to this one.
        for (const auto& name : LeftOnCard())
            ASSERT_TRUE(DeleteFileW((kFolder + name).c_str()));
        Put(c.files);
        const std::vector<Row> rows = Rows();
        // Must stop the test on a mismatch, as the loop below indexes both lists by the same i.
        ASSERT_EQ(rows.size(), c.rows.size());
        for (size_t i = 0; i < rows.size(); i++) {
            EXPECT_EQ(sim::ToUtf8(rows[i].baseName), sim::ToUtf8(c.rows[i].baseName)) << "row " << i;
            EXPECT_EQ(sim::ToUtf8(rows[i].status), sim::ToUtf8(c.rows[i].status)) << "row " << i;
        }
        // The main screen's newest backup is the list's first row.
        WCHAR newest[MAX_PATH];
        if (rows.empty()) {
            EXPECT_FALSE(FindNewestBackup(&app, app.cardRoot, newest));
        } else {
            ASSERT_TRUE(FindNewestBackup(&app, app.cardRoot, newest));
            EXPECT_EQ(sim::ToUtf8(newest), sim::ToUtf8(rows[0].baseName));
            // Every probe leaves the job on the file just probed: the last row's.
            EXPECT_EQ(sim::ToUtf8(vt::test::LeafName(job->basePath)), sim::ToUtf8(rows.back().baseName));
        }
    }
}

TEST_F(CatalogueTest, NoBackupFolderOrNoCardGivesNoRows) {
    // RemoveDirectoryW succeeds only on an empty folder; the second half accepts an image that has
    // no such folder.
    ASSERT_TRUE(RemoveDirectoryW(u"\\miniSDｶｰﾄﾞ\\CEBACKUP") || !vt::test::Exists(kFolder));
    EXPECT_TRUE(Rows().empty());
    BOOL allDeleted = TRUE;
    EXPECT_FALSE(DeleteEveryBackup(&app, &allDeleted));

    // Saved before Reboot so that the phone comes up again without its card.
    sim::DeviceConfig()["card"].update({{"present", false}});
    sim::SaveDeviceConfig();
    Reboot();
    WCHAR folder[MAX_PATH];
    EXPECT_FALSE(FindCard(&app, folder));
    EXPECT_TRUE(Rows().empty());
}

TEST_F(CatalogueTest, AFileThatCannotBeOpenedKeepsItsRowWithAnEmptyStatus) {
    Put({{u"held.BK1", Kind::AllData, 2}, {u"free.BK1", Kind::AllData, 1}});
    // Share mode 0 makes every other open of this file fail until the handle is closed, while the
    // folder search still finds its name.
    HANDLE held = CreateFileW((kFolder + u"held.BK1").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::vector<Row> rows = Rows();
    // Closed before the assertions, so a failing ASSERT cannot leave the file held.
    CloseHandle(held);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(sim::ToUtf8(rows[0].baseName), "held");
    EXPECT_TRUE(rows[0].status.empty());
    EXPECT_EQ(sim::ToUtf8(rows[1].status), sim::ToUtf8(kAll));
}

// Of fifteen files the list shows B15 to B06. Deleting those ten leaves B01 to B05, and a fresh
// listing starts with B05.
TEST_F(CatalogueTest, DeletingTheListedRowsLeavesTheOlderOnesAndTheirRowsComeUp) {
    Put(Numbered(15));
    BackupRow rows[CATALOGUE_ROWS];
    const int count = CollectBackupRows(&app, app.cardRoot, rows);
    ASSERT_EQ(count, 10);
    EXPECT_TRUE(DeleteBackupRows(&app, rows, count));
    EXPECT_EQ(LeftOnCard(),
              (std::vector<std::u16string>{u"B01.BK1", u"B02.BK1", u"B03.BK1", u"B04.BK1", u"B05.BK1"}));
    const std::vector<Row> left = Rows();
    ASSERT_EQ(left.size(), 5u);
    EXPECT_EQ(sim::ToUtf8(left[0].baseName), "B05");
}

// The two results differ: the return value tells whether there was a backup to delete,
// `allDeleted` whether each of them went. With the read-only file in place the first is true and
// the second false.
TEST_F(CatalogueTest, DeleteAllTakesEveryBackupButAReadOnlyOneAndLeavesOtherFiles) {
    Put({{u"a.BK1", Kind::AllData, 1}, {u"b.BK1", Kind::Garbage, 2}, {u"c.TMP", Kind::AllData, 3}});
    // Put always writes attribute 0, so the read-only file is placed directly.
    vt::test::PutPhoneFile(kFolder + u"kept.BK1", Bytes(Kind::AllData), FILE_ATTRIBUTE_READONLY, kBase);
    BOOL allDeleted = TRUE;
    EXPECT_TRUE(DeleteEveryBackup(&app, &allDeleted));
    EXPECT_FALSE(allDeleted);
    EXPECT_EQ(LeftOnCard(), (std::vector<std::u16string>{u"c.TMP", u"kept.BK1"}));

    ASSERT_TRUE(SetFileAttributesW((kFolder + u"kept.BK1").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteEveryBackup(&app, &allDeleted));
    EXPECT_TRUE(allDeleted);
    // Nothing left to delete: the caller shows that there is no backup.
    EXPECT_FALSE(DeleteEveryBackup(&app, &allDeleted));
    EXPECT_EQ(LeftOnCard(), (std::vector<std::u16string>{u"c.TMP"}));
}

// ---- The main screen's texts and checks ------------------------------------------------------------------

TEST_F(CatalogueTest, ContentTextKeepsEachCategoryInItsColumnAndAppends) {
    struct Case {
        DWORD mask;
        BOOL listForm;
        const char16_t* expected;
    };
    // The leading "前:" stands for text already in the buffer and must survive, as the function
    // appends. `listForm` drops "選択:" but keeps the columns: 0x20 alone gives ten spaces, then ⑥.
    const Case cases[] = {
        {0x00, FALSE, u"前:全てのデータ"},    {0x00, TRUE, u"前:全てのデータ"},
        {0x05, FALSE, u"前:選択:①  ③      "}, {0x05, TRUE, u"前:①  ③      "},
        {0x3F, FALSE, u"前:選択:①②③④⑤⑥"},     {0x20, TRUE, u"前:          ⑥"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        job->header.categoryMask = c.mask;
        WCHAR text[64] = u"前:";
        FormatSelection(&app, text, 64, c.listForm);
        EXPECT_EQ(sim::ToUtf8(text), sim::ToUtf8(c.expected));
    }
    // A text that does not fit is cut, never overrun.
    job->header.categoryMask = 0x3F;
    // Room for five characters and the terminating zero: "選択:" takes three, which leaves two for ①
    // and ②. It starts as an empty string because the text is appended.
    WCHAR small[6] = u"";
    FormatSelection(&app, small, 6, FALSE);
    EXPECT_EQ(sim::ToUtf8(small), "選択:①②");
}

TEST_F(CatalogueTest, OnlyTheBuiltInToolsExactFileNameIsRefused) {
    struct Case {
        const char16_t* path;
        BOOL refused;
    };
    // The match is case-sensitive and needs a folder separator before the name: "XBACKUP.BK1"
    // shows that a matching ending is not enough, and the bare "BACKUP.BK1" is not refused either.
    const Case cases[] = {
        {u"miniSDｶｰﾄﾞ\\CEBACKUP\\BACKUP.BK1", TRUE},
        {u"miniSDｶｰﾄﾞ\\CEBACKUP\\backup.BK1", FALSE},
        {u"miniSDｶｰﾄﾞ\\CEBACKUP\\XBACKUP.BK1", FALSE},
        {u"BACKUP.BK1", FALSE},
        {u"", FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::ToUtf8(c.path));
        lstrcpynW(job->filePath, c.path, MAX_PATH);
        EXPECT_EQ(IsBuiltinBackupFile(job.get()), c.refused);
    }
}

TEST_F(CatalogueTest, MailAndDictionaryHaveNoBoxOfTheirOwnOnTheFirstThreeModels) {
    // Models 0 and 4 lie just outside the range 1 to 3, so both of its edges are tested.
    for (DWORD model = 0; model <= 4; model++)
        for (int k = 0; k < CATEGORY_COUNT; k++) {
            // k counts from 0, so 2 and 5 are the categories shown as ③ and ⑥.
            const bool boxless = (k == 2 || k == 5) && model >= 1 && model <= 3;
            EXPECT_EQ(CategoryBoxEnabled(model, k), boxless ? FALSE : TRUE) << model << " " << k;
        }
}

} // namespace
