// Putting file sections back: the wipe, the records of a block, files that cannot go, the full store, and
// damaged sections.
#include "tests/sections_files/util.h"

#include "engine/writer.h"
#include "platform/sim/files_host.h"
#include "sections/files/files_section.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace filetest;
using vt::test::Exists;
using vt::test::FindEntry;
using vt::test::Join;
using vt::test::Le32;
using vt::test::ReadContainer;
using vt::test::WriteContainer;

namespace {

// JF_WIPE by itself deletes nothing while sections are read; the deleting is done by
// WipeCategoryFiles. JF_KEEP_GOING turns a file that cannot be replaced into a warning instead of
// a failed section.
constexpr DWORD kRestore = JF_WIPE | JF_KEEP_GOING;

// Makes a container from the phone's files or from hand-made bytes, then puts it back in the two
// steps of a restore: the wipe, then the sections. Tests that must change something between the
// steps, such as the free space, call Wipe() and Sections() themselves; the others use Restore().
// Flags and warning text live in the shared job and build up until they are reset.
class FilesRestore : public FileSectionTest {
  protected:
    void Backup(DWORD mask) {
        job->flags = 0;
        job->header.categoryMask = mask;
        ASSERT_TRUE(WriteContainer(job.get(), kBackup, {FileSections()})) << std::hex << job->flags;
    }
    // Wraps the bytes in an intact container as a single file section, so whatever is wrong in a
    // test lies in the payload alone. It leaves the flags without the restore bits, so a test sets
    // them after this call.
    void WriteRaw(const std::vector<uint8_t>& payload) {
        job->flags = 0;
        ASSERT_TRUE(WriteContainer(job.get(), kBackup,
                                   {vt::test::RawSection(vt::test::SectionKind::Files, FilesTag, payload)}));
    }
    // The wipe, then every section, as the restore driver runs them.
    void Wipe(DWORD mask, DWORD flags) {
        // Flags and warnings start afresh because the tests compare the whole warning text. Both
        // steps of a restore then add to the same text.
        job->flags = flags;
        job->header.categoryMask = mask;
        job->warningText[0] = 0;
        WipeCategoryFiles(job.get());
    }
    // Uses the flags and mask already in the job and does not wipe, so files that the sections do
    // not name stay where they are.
    vt::test::ReadResult Sections() { return ReadContainer(job.get(), kBackup, RestoreFiles); }
    vt::test::ReadResult Restore(DWORD mask, DWORD flags = kRestore) {
        Wipe(mask, flags);
        return Sections();
    }
    std::u16string Warnings() const { return job->warningText; }
};

} // namespace

TEST_F(FilesRestore, RestoreOfMyDocumentsEmptiesFolderButKeepsIt) {
    PutFile(u"\\My Documents\\a.txt", "original a", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE,
            0x01C5000011112222);
    MakeDir(u"\\My Documents\\sub");
    PutFile(u"\\My Documents\\sub\\b.txt", std::string(100000, 'b'), FILE_ATTRIBUTE_HIDDEN,
            0x01C6000033334444);
    MakeDir(u"\\My Documents\\empty");
    PutFile(u"\\Temp\\outside.txt", "stays");
    const Tree before = ListTree(u"\\My Documents");
    // An object id belongs to one folder object, so an unchanged id shows that the folder was
    // emptied and not deleted and made again.
    const DWORD folderId = FindEntry(u"\\My Documents").dwOID;
    Backup(CATEGORY_MY_DOCUMENTS);

    PutFile(u"\\My Documents\\a.txt", "changed", FILE_ATTRIBUTE_ARCHIVE);
    ASSERT_TRUE(DeleteFileW(u"\\My Documents\\sub\\b.txt"));
    // A read-only file that the backup does not know: the wipe has to get past the attribute, or
    // the file would show up in the difference below.
    PutFile(u"\\My Documents\\new.txt", "new", FILE_ATTRIBUTE_READONLY);
    MakeDir(u"\\My Documents\\newdir");
    PutFile(u"\\My Documents\\newdir\\z.txt", "z");
    ASSERT_TRUE(RemoveDirectoryW(u"\\My Documents\\empty"));

    const auto read = Restore(CATEGORY_MY_DOCUMENTS);
    ASSERT_TRUE(read.ok) << read.why << " flags 0x" << std::hex << job->flags;
    // Covers attributes, size, last write time and contents, so the read-only and hidden bits and
    // both odd times must have come back too.
    EXPECT_EQ(Diff(before, ListTree(u"\\My Documents")), "");
    EXPECT_EQ(FindEntry(u"\\My Documents").dwOID, folderId) << "the folder itself is never removed";
    EXPECT_EQ(GetFile(u"\\Temp\\outside.txt"), "stays");
    EXPECT_FALSE(job->flags & JF_WARNINGS) << sim::ToUtf8(Warnings());
}

TEST_F(FilesRestore, RootBlockRestoresRootFilesFromHandMadeBytes) {
    // The directory record is 8 bytes long: 4 for the entry count and 4 for the backslash and its
    // terminator. The file's length is 0x24, or 36: 22 fixed bytes, 10 of name and 4 of contents.
    std::vector<uint8_t> payload = {
        0x08, 0,    0,    0,    1,    0,    0,    0,    '\\', 0, 0,   0, // "\" with one entry
        0x24, 0,    0,    0,                                             // 22 + 10 + 4
        0x21, 0,    0,    0,    4,    0,    0,    0,                     // read-only archive, 4 bytes
        0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0xC6, 0x01,                  // last write
        0x78, 0x56, 0x34, 0x12, 10,   0,                                 // object id, name bytes
        'r',  0,    '.',  0,    't',  0,    'x',  0,    't',  0, 'r', 'o', 'o', 't', 0, 0, 0, 0};
    WriteRaw(payload);
    const Tree before = ListTree(u"");

    // Set after WriteRaw, which clears the flags. There is no wipe here, so everything in the
    // earlier tree must survive next to the new file.
    job->flags = kRestore;
    const auto read = Sections();
    ASSERT_TRUE(read.ok) << read.why << " flags 0x" << std::hex << job->flags;
    Tree expected = before;
    // The eight time bytes are stored lowest first, so FF EE DD CC BB AA C6 01 reads as
    // 0x01C6AABBCCDDEEFF. The hash is copied from the actual tree and proves nothing; the contents
    // are checked separately below.
    expected[u"\\r.txt"] = Node{0x21, 4, 0x01C6AABBCCDDEEFFull, ListTree(u"")[u"\\r.txt"].hash};
    EXPECT_EQ(Diff(expected, ListTree(u"")), "");
    EXPECT_EQ(GetFile(u"\\r.txt"), "root");
}

TEST_F(FilesRestore, FileInUseIsComparedWithTheBackup) {
    struct Case {
        const char* what;
        const char* deviceBytes; // what the file holds when the restore runs
        DWORD flags;
        bool sectionOk;
        bool warned;
    };
    // The first two texts are both 12 bytes long, so only reading the contents can tell them
    // apart, while "device" already differs in size. Without JF_KEEP_GOING the mismatch fails the
    // section and puts nothing on the warning list.
    const Case cases[] = {
        {"equal bytes are as good as restored", "backup bytes", kRestore, true, false},
        {"other bytes are kept and reported", "device bytes", kRestore, true, true},
        {"other bytes fail the section without keep-going", "device bytes", JF_WIPE, false, false},
        {"another size is kept and reported", "device", kRestore, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutFile(u"\\My Documents\\busy.txt", "backup bytes");
        Backup(CATEGORY_MY_DOCUMENTS);
        PutFile(u"\\My Documents\\busy.txt", c.deviceBytes);
        // Sharing for reading only lets the restore compare the file but neither overwrite nor
        // delete it. The wipe cannot remove it either, yet the equal case ends without warnings,
        // so the wipe does not report such a file.
        auto hold = sim::files::HoldOpen(u"\\My Documents\\busy.txt", GENERIC_READ, FILE_SHARE_READ);
        ASSERT_TRUE(hold);

        const auto read = Restore(CATEGORY_MY_DOCUMENTS, c.flags);
        EXPECT_EQ(read.ok, c.sectionOk) << read.why;
        EXPECT_EQ(GetFile(u"\\My Documents\\busy.txt"), c.deviceBytes);
        EXPECT_EQ(Warnings(), c.warned ? u"\\My Documents\\busy.txt\n" : u"");
        EXPECT_EQ((job->flags & JF_WARNINGS) != 0, c.warned);
    }
}

TEST_F(FilesRestore, PimVolumeGoesToItsSideFileAndTheSyncCounterIsSwappedAtOnce) {
    PutFile(u"\\pim.vol", "pim backup");
    MakeDir(u"\\Windows\\ActiveSync");
    PutFile(u"\\Windows\\ActiveSync\\GCounterFile.mmf", "counter backup");
    Backup(CATEGORY_PIM);

    PutFile(u"\\pim.vol", "pim device");
    PutFile(u"\\Windows\\ActiveSync\\GCounterFile.mmf", "counter device");
    // The holders allow reading and writing but not deletion, so neither file can simply be
    // deleted and replaced. The two take different routes: the volume's backup waits beside it,
    // while the counter changes places with its copy during the restore.
    const DWORD shared = FILE_SHARE_READ | FILE_SHARE_WRITE;
    auto pim = sim::files::HoldOpen(u"\\pim.vol", GENERIC_READ | GENERIC_WRITE, shared);
    auto counter = sim::files::HoldOpen(u"\\Windows\\ActiveSync\\GCounterFile.mmf",
                                        GENERIC_READ | GENERIC_WRITE, shared);
    ASSERT_TRUE(pim && counter);

    const auto read = Restore(CATEGORY_PIM);
    ASSERT_TRUE(read.ok) << read.why << " flags 0x" << std::hex << job->flags;
    EXPECT_EQ(GetFile(u"\\pim.vol"), "pim device") << "the driver swaps the volume in later";
    EXPECT_EQ(GetFile(u"\\pim.vol2"), "pim backup");
    EXPECT_EQ(GetFile(u"\\Windows\\ActiveSync\\GCounterFile.mmf"), "counter backup");
    // The copy with the 2 was renamed to the live name, so nothing is left under its own. The old
    // counter had to give up that name first, because MoveFileW does not replace an existing file.
    EXPECT_FALSE(Exists(u"\\Windows\\ActiveSync\\GCounterFile.mmf2"));
    // The displaced counter is still held open, so it cannot be deleted yet; the driver moves it away.
    EXPECT_EQ(GetFile(u"\\Windows\\ActiveSync\\GCounterFile.mmf3"), "counter device");
    EXPECT_EQ(Warnings(), u"");
}

TEST_F(FilesRestore, SyncCounterStaysWhenItsRestoredCopyCannotTakeItsPlace) {
    const std::u16string live = u"\\Windows\\ActiveSync\\GCounterFile.mmf", copy = live + u"2";
    MakeDir(u"\\Windows\\ActiveSync");
    PutFile(live, "counter backup");
    Backup(CATEGORY_PIM);
    PutFile(live, "counter device");
    auto held = sim::files::HoldOpen(live, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(held);
    struct Case {
        const char* what;
        const char* operation;
    } cases[] = {{"the copy cannot be written", "CreateFileW"}, {"the copy cannot be moved in", "MoveFileW"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fault is bound to the copy's path, so operations that name only the live counter
        // still work. In the first case no copy comes into being. In the second the copy is
        // complete, and it has to be deleted and the device's counter left under its own name.
        sim::faults::FailPath(c.operation, copy, ERROR_ACCESS_DENIED);
        const auto read = Restore(CATEGORY_PIM);
        // Cleared before the checks, which look at the same paths and must not run into the fault.
        sim::faults::Clear();
        EXPECT_TRUE(read.ok) << read.why;
        EXPECT_EQ(GetFile(live), "counter device");
        EXPECT_FALSE(Exists(copy));
        // The warning names the copy, not the live counter. The counter keeps its device contents
        // and its holder, so the second case starts from the same state as the first.
        EXPECT_EQ(Warnings(), copy + u"\n");
    }
}

TEST_F(FilesRestore, VerificationReadsEverySectionAndChangesNothing) {
    PutFile(u"\\My Documents\\a.txt", std::string(150000, 'a'), FILE_ATTRIBUTE_READONLY);
    MakeDir(u"\\My Documents\\sub");
    PutFile(u"\\My Documents\\sub\\b.txt", "b");
    PutFile(u"\\pim.vol", "pim");
    MakeDir(u"\\Windows\\ActiveSync");
    PutFile(u"\\Windows\\ActiveSync\\GCounterFile.mmf", "counter");
    Backup(0);
    // Taken while the job still describes the backup, to show below that the verification did not
    // skip a section.
    const int sections = job->index.count;
    // Both snapshots follow a reboot, so the image is compared in the same state each time.
    Reboot();
    const std::string before = vt::test::SnapshotImageLessClock(image);

    // Goes through the wipe as well: with JF_SIZE_ONLY in place of JF_WIPE, WipeCategoryFiles must
    // not delete anything.
    const auto read = Restore(0, JF_SIZE_ONLY);
    ASSERT_TRUE(read.ok) << read.why << " flags 0x" << std::hex << job->flags;
    EXPECT_EQ(read.sectionsRead, sections);
    Reboot();
    EXPECT_EQ(vt::test::SnapshotImageLessClock(image), before);
}

TEST_F(FilesRestore, FullStoreIsWaitedOutWhileSpaceFrees) {
    const std::string contents(100000, 'c');
    PutFile(u"\\My Documents\\big.bin", contents);
    Backup(CATEGORY_MY_DOCUMENTS);
    // The wipe runs by itself so that the free space can be set after it; the deleted file would
    // otherwise change the amount.
    Wipe(CATEGORY_MY_DOCUMENTS, kRestore);
    ASSERT_TRUE(sim::files::SetFreeBytes(sim::files::Volume::Store, 10000));
    const uint64_t start = VirtualMs();
    // The space grows to 1 MiB halfway through the first one-second wait. The restore notices when
    // that second is over, so the elapsed time must be at least 1000 ms and less than 2000.
    sim::clock::At(start + 500, [] { sim::files::SetFreeBytes(sim::files::Volume::Store, 1 << 20); });

    const auto read = Sections();
    ASSERT_TRUE(read.ok) << read.why;
    EXPECT_EQ(GetFile(u"\\My Documents\\big.bin"), contents);
    EXPECT_EQ(Warnings(), u"");
    EXPECT_GE(VirtualMs() - start, 1000u);
    EXPECT_LT(VirtualMs() - start, 2000u);
}

TEST_F(FilesRestore, FullStoreThatStaysFullDropsThePartFile) {
    PutFile(u"\\My Documents\\big.bin", std::string(100000, 'c'));
    Backup(CATEGORY_MY_DOCUMENTS);
    Wipe(CATEGORY_MY_DOCUMENTS, kRestore);
    ASSERT_TRUE(sim::files::SetFreeBytes(sim::files::Volume::Store, 10000));
    const uint64_t start = VirtualMs();

    const auto read = Sections();
    // A file that does not fit costs a warning and not the section. Its contents still have to be
    // read to the end, or the reader would stand in the middle of a record.
    ASSERT_TRUE(read.ok) << read.why << ": the section itself was read completely";
    EXPECT_FALSE(Exists(u"\\My Documents\\big.bin"));
    EXPECT_EQ(Warnings(), u"\\My Documents\\big.bin\n");
    // The 10000 bytes are still free after the first second, far below 131072, so the wait ends
    // after one round instead of using them all.
    EXPECT_EQ(VirtualMs() - start, 1000u) << "less than 128 KiB free is not waited for";
}

TEST_F(FilesRestore, WaitForSpaceGivesUpAfterItsLastRound) {
    PutFile(u"\\My Documents\\big.bin", std::string(100000, 'c'));
    Backup(CATEGORY_MY_DOCUMENTS);
    Wipe(CATEGORY_MY_DOCUMENTS, kRestore);
    // Enough space is reported, yet every write still finds the store full.
    sim::faults::FailPath("WriteFile", u"\\My Documents\\big.bin", ERROR_DISK_FULL);
    const uint64_t start = VirtualMs();

    const auto read = Sections();
    ASSERT_TRUE(read.ok) << read.why;
    EXPECT_FALSE(Exists(u"\\My Documents\\big.bin"));
    EXPECT_EQ(Warnings(), u"\\My Documents\\big.bin\n");
    // Each round waits one second and tries again. Because the free space looks sufficient, the
    // early exit of the previous test does not apply and only the round limit ends the wait.
    EXPECT_EQ(VirtualMs() - start, SPACE_WAIT_ROUNDS * 1000ull);
}

TEST_F(FilesRestore, FullWipeSparesRomFilesTheCardAndFilesInUse) {
    PutFile(u"\\Windows\\rom.dll", "rom");
    ASSERT_TRUE(
        sim::files::SetRawAttributes(u"\\Windows\\rom.dll", FILE_ATTRIBUTE_INROM | FILE_ATTRIBUTE_READONLY));
    MakeDir(u"\\Windows\\sub");
    PutFile(u"\\Windows\\sub\\x.txt", "x", FILE_ATTRIBUTE_READONLY);
    PutFile(u"\\Temp\\t.txt", "t");
    PutFile(u"\\busy.txt", "busy");
    PutFile(u"\\miniSDｶｰﾄﾞ\\keep.txt", "card");
    // Without delete sharing the file cannot be deleted, and the full wipe must leave it and carry
    // on with the rest.
    auto hold =
        sim::files::HoldOpen(u"\\busy.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    const Tree card = ListTree(u"\\miniSDｶｰﾄﾞ");

    Wipe(0, kRestore);
    Tree left = ListTree(u"");
    // ListTree descends into the card, so its contents are taken out here and compared by
    // themselves at the end. The prefix ends in a backslash, which keeps the card's own folder in
    // the list.
    for (auto it = left.begin(); it != left.end();)
        it = it->first.starts_with(u"\\miniSDｶｰﾄﾞ\\") ? left.erase(it) : std::next(it);
    std::vector<std::u16string> paths;
    for (auto& [path, node] : left)
        paths.push_back(path);
    // Windows stays because it still holds the ROM file, while its subfolder goes together with
    // the read-only file inside. Temp, My Documents and Application Data are removed as folders
    // too. The order is that of the map's keys, where "W" sorts before "b".
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"\\Windows", u"\\Windows\\rom.dll", u"\\busy.txt",
                                                  u"\\miniSDｶｰﾄﾞ"}));
    EXPECT_EQ(Diff(card, ListTree(u"\\miniSDｶｰﾄﾞ")), "");
}

TEST_F(FilesRestore, DeleteTreeStopsAtTheFirstFailureUnlessKeepGoing) {
    for (DWORD flags : {0u, (DWORD)JF_KEEP_GOING}) {
        SCOPED_TRACE(flags);
        // Recreates all three files, since the second round may not depend on what the first one
        // left.
        for (auto name : {u"\\My Documents\\a.txt", u"\\My Documents\\b.txt", u"\\My Documents\\c.txt"})
            PutFile(name, "x");
        auto hold = sim::files::HoldOpen(u"\\My Documents\\a.txt", GENERIC_READ, FILE_SHARE_READ);
        job->flags = flags;
        // The file that cannot be deleted is met first. Without JF_KEEP_GOING the call returns 0
        // and the other two survive. With it the call returns 1 although a.txt is still there, so
        // the result does not mean that the folder is empty.
        EXPECT_EQ(DeleteTree(job.get(), u"\\My Documents", 0), flags ? 1 : 0);
        EXPECT_TRUE(Exists(u"\\My Documents\\a.txt"));
        EXPECT_EQ(Exists(u"\\My Documents\\b.txt"), flags == 0);
        EXPECT_EQ(Exists(u"\\My Documents\\c.txt"), flags == 0);
    }
}

TEST_F(FilesRestore, DamagedSectionFailsWithoutWritingAnything) {
    auto record = [](uint32_t attributes, const std::u16string& name, const std::string& contents) {
        std::vector<uint8_t> out;
        FileRecordBytes(out, attributes, name, contents);
        return out;
    };
    auto dir = [](const std::u16string& path, uint32_t count) {
        std::vector<uint8_t> out;
        DirectoryBlob(out, path, count);
        return out;
    };
    const std::u16string docs = u"\\My Documents\\";
    // The honest length is 35: 22 fixed bytes, 10 of name and 3 of contents. One less contradicts
    // the name length and file size in the same record.
    std::vector<uint8_t> lyingTotal = record(0x20, u"t.txt", "abc");
    lyingTotal[0]--; // the total no longer counts the whole name and contents
    std::vector<uint8_t> oddName = record(0x20, u"odd", "abc");
    // The name length stands at byte 24, after the length, attributes, size, time and object id.
    // Lowering the total from 31 to 30 keeps the sums right, 22 + 5 + 3, so the odd number of name
    // bytes is the one thing wrong.
    oddName[24] = 5; // name bytes
    oddName[0] -= 1;
    // The name takes 260 units, which leaves no room for a terminator in a buffer of MAX_PATH.
    std::vector<uint8_t> longName = record(0x20, std::u16string(260, u'n'), "");
    std::vector<uint8_t> hugeFile = record(0x20, u"huge.bin", "");
    // The length goes from 38 to 102 and the size from 0 to 64. The record agrees with itself, so
    // the fault shows only when the section ends too early.
    hugeFile[8] = 0x40; // claims 64 bytes more than the section holds, total and size agreeing
    hugeFile[0] += 0x40;
    std::vector<uint8_t> unterminated = {8, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b', 0};

    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        DWORD bits; // bits the failure must set (beyond whatever else)
    };
    // Zero bits ask for nothing beyond the failure itself. JF_SECTION_READ is expected where
    // following the lengths leads past the end of the section, not where the bytes are present but
    // contradict each other.
    const Case cases[] = {
        {"empty directory record", Le32(0), 0},
        {"directory record longer than the section", Le32(0x7FFFFFF0), JF_SECTION_READ},
        {"directory record too short for its count", Join({Le32(2), {1, 0}, Le32(0)}), 0},
        {"directory path without terminator", Join({unterminated, Le32(0)}), 0},
        {"directory path longer than a path", Join({dir(u"\\" + std::u16string(300, u'd'), 0), Le32(0)}), 0},
        {"directory path that names a file",
         Join({dir(u"\\My Documents\\x.txt\\", 1), record(0x20, u"in", "i"), Le32(0)}), 0},
        {"more entries than records", Join({dir(docs, 1), Le32(0)}), 0},
        {"fewer entries than records", Join({dir(docs, 0), record(0x20, u"extra.txt", "e"), Le32(0)}), 0},
        {"total that lies about name and contents", Join({dir(docs, 1), lyingTotal, Le32(0)}), 0},
        {"odd name length", Join({dir(docs, 1), oddName, Le32(0)}), 0},
        {"name of 520 bytes", Join({dir(docs, 1), longName, Le32(0)}), 0},
        {"contents beyond the section", Join({dir(docs, 1), hugeFile}), JF_SECTION_READ},
        {"name with a backslash", Join({dir(docs, 1), record(0x20, u"sub\\evil.txt", "e"), Le32(0)}), 0},
        {"name that climbs", Join({dir(docs, 1), record(0x10, u"..", ""), Le32(0)}), 0},
        {"name with a NUL inside",
         Join({dir(docs, 1), record(0x20, std::u16string(u"a\0b", 3), "e"), Le32(0)}), 0},
        {"folder entry with contents", Join({dir(docs, 1), record(0x10, u"folder", "xy"), Le32(0)}), 0},
        {"end marker that is not zero", Join({dir(docs, 0), Le32(5)}), 0},
        {"end marker missing", dir(docs, 0), JF_SECTION_READ},
    };
    // Used by the case whose directory path names a file. The folder made next serves the name
    // with a backslash: its target exists, so only a check of the name can stop that file from
    // being written.
    PutFile(u"\\My Documents\\x.txt", "a file, not a folder");
    MakeDir(u"\\My Documents\\sub");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteRaw(c.payload);
        // Taken after WriteRaw, so the container just written does not count as a change made by
        // the restore.
        const std::string before = vt::test::SnapshotImage(image);
        // JF_KEEP_GOING is set on purpose: it excuses files that cannot be written, but never a
        // damaged section.
        job->flags = kRestore;
        const auto read = Sections();
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.failedSection, 0);
        EXPECT_EQ(job->flags & c.bits, c.bits) << std::hex << job->flags;
        EXPECT_EQ(vt::test::SnapshotImage(image), before);
    }
}

// A backup never enters a mounted volume and its paths climb nowhere, so blocks and folder entries that
// would are refused: each goes on the warning list and the sections after it are still restored.
TEST_F(FilesRestore, BlocksOnAMountedVolumeOrThatClimbAreRefusedWithAWarning) {
    // Takes the entry count from the records and adds the end marker, so each block is well formed
    // and is refused for its path or an entry's name, not for its structure.
    auto block = [](const std::u16string& path, std::vector<std::vector<uint8_t>> records) {
        std::vector<uint8_t> out;
        DirectoryBlob(out, path, uint32_t(records.size()));
        for (const auto& r : records)
            out.insert(out.end(), r.begin(), r.end());
        Le32(out, 0);
        return out;
    };
    auto file = [](const std::u16string& name) {
        std::vector<uint8_t> out;
        FileRecordBytes(out, 0x20, name, "planted");
        return out;
    };
    auto folder = [](const std::u16string& name) {
        std::vector<uint8_t> out;
        FileRecordBytes(out, 0x10, name, "");
        return out;
    };
    const std::u16string card = u"\\miniSDｶｰﾄﾞ";
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> refused; // sections, each a block
        std::u16string warnings;
        std::u16string restoredToo = {}; // a file of the block that is restored all the same
    };
    // The expected warning is the block's path as spelled there, without its last backslash. A
    // refused block gives one line however many entries it has, so the new folder with its
    // subfolder's block gives two. In the root block only the entry naming the card is refused,
    // and kept.txt beside it is restored.
    const Case cases[] = {
        {"block among the card's backups",
         {block(card + u"\\CEBACKUP\\", {file(u"planted.BK1")})},
         card + u"\\CEBACKUP\n"},
        {"block of the card itself", {block(card + u"\\", {file(u"in.txt")})}, card + u"\n"},
        {"block of a new folder on the card and its subfolder's block",
         {block(card + u"\\New\\", {folder(u"Sub"), file(u"a.txt")}),
          block(card + u"\\New\\Sub\\", {file(u"b.txt")})},
         card + u"\\New\n" + card + u"\\New\\Sub\n"},
        {"block naming the card in other case",
         {block(u"\\MINISDｶｰﾄﾞ\\CEBACKUP\\", {file(u"x.BK1")})},
         u"\\MINISDｶｰﾄﾞ\\CEBACKUP\n"},
        {"folder entry naming the card",
         {block(u"\\", {folder(u"miniSDｶｰﾄﾞ"), file(u"kept.txt")})},
         card + u"\n",
         u"\\kept.txt"},
        {"block that climbs out of the card",
         {block(card + u"\\..\\..\\x\\", {file(u"x.txt")})},
         card + u"\\..\\..\\x\n"},
        {"block that climbs out of My Documents",
         {block(u"\\My Documents\\..\\Windows\\", {file(u"w.txt")})},
         u"\\My Documents\\..\\Windows\n"},
        {"block with a \".\" component",
         {block(u"\\My Documents\\.\\", {file(u"d.txt")})},
         u"\\My Documents\\.\n"},
        {"block with an empty component",
         {block(u"\\My Documents\\\\x\\", {file(u"e.txt")})},
         u"\\My Documents\\\\x\n"},
    };
    PutFile(card + u"\\CEBACKUP\\kept.BK1", "a backup");
    // Comes last in each container and proves that the sections after a refused block are still
    // reached.
    const std::vector<uint8_t> after = block(u"\\", {file(u"after.txt")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<vt::test::SectionWriter> sections;
        for (const auto& payload : c.refused)
            sections.push_back(vt::test::RawSection(vt::test::SectionKind::Files, FilesTag, payload));
        sections.push_back(vt::test::RawSection(vt::test::SectionKind::Files, FilesTag, after));
        job->flags = 0;
        ASSERT_TRUE(WriteContainer(job.get(), kBackup, sections));
        // Listed after the container is written, because that file lies on the card itself.
        const Tree store = ListTree(u""), cardTree = ListTree(card);

        // A verification, and a restore that stops at what it cannot write, change nothing.
        for (DWORD flags : {(DWORD)JF_SIZE_ONLY, (DWORD)JF_WIPE}) {
            SCOPED_TRACE(flags);
            job->flags = flags;
            job->warningText[0] = 0;
            const auto read = Sections();
            // The verification accepts a container with refused blocks and does not mention them.
            // Without JF_KEEP_GOING the same block ends the restore, before the last section is
            // written.
            EXPECT_EQ(read.ok, flags == JF_SIZE_ONLY) << read.why;
            EXPECT_EQ(Warnings(), u"");
            EXPECT_EQ(Diff(store, ListTree(u"")), "");
            EXPECT_EQ(Diff(cardTree, ListTree(card)), "");
        }

        job->flags = kRestore;
        job->warningText[0] = 0;
        const auto read = Sections();
        EXPECT_TRUE(read.ok) << read.why << " flags 0x" << std::hex << job->flags;
        EXPECT_EQ(Warnings(), c.warnings);
        EXPECT_TRUE(job->flags & JF_WARNINGS);
        EXPECT_EQ(GetFile(u"\\after.txt"), "planted") << "the restore goes on";
        Tree expected = store;
        const Tree now = ListTree(u"");
        // Only files that this case may create are copied into the expected tree; anything else
        // that is new shows up as a difference. A file that failed to appear is not caught here
        // but by the contents check above or the deletions below.
        for (const std::u16string& restored : {std::u16string(u"\\after.txt"), c.restoredToo})
            if (!restored.empty() && now.contains(restored)) expected[restored] = now.at(restored);
        EXPECT_EQ(Diff(expected, now), "");
        EXPECT_EQ(Diff(cardTree, ListTree(card)), "");
        // Removes what the case restored, so that the next one starts from the same store. For
        // kept.txt the asserted deletion is also the proof that it was there.
        ASSERT_TRUE(DeleteFileW(u"\\after.txt"));
        if (!c.restoredToo.empty()) {
            ASSERT_TRUE(DeleteFileW(c.restoredToo.c_str()));
        }
    }
}

TEST_F(FilesRestore, BlockWhoseFolderIsAFileReadsNoFurtherThanItsRecord) {
    PutFile(u"\\My Documents\\x.txt", "file");
    std::vector<uint8_t> payload;
    DirectoryBlob(payload, u"\\My Documents\\x.txt\\", 1);
    // The directory record alone: 4 bytes of length, 4 of count and 21 units of path with its
    // terminator make 50.
    const size_t recordBytes = payload.size();
    FileRecordBytes(payload, 0x20, u"in.txt", "data");
    Le32(payload, 0);
    WriteRaw(payload);

    job->flags = kRestore;
    const auto read = Sections();
    EXPECT_FALSE(read.ok);
    // The section's 16-byte tag and the directory record have been read, and nothing of the entry
    // that follows. The path has to be found unusable before any record is touched.
    EXPECT_EQ(job->sectionBytes, 16 + recordBytes);
    EXPECT_EQ(GetFile(u"\\My Documents\\x.txt"), "file");
}

TEST_F(FilesRestore, EveryFailedAllocationFailsTheRestoreCleanly) {
    PutFile(u"\\My Documents\\a.txt", std::string(70000, 'a'));
    MakeDir(u"\\My Documents\\Sub");
    PutFile(u"\\My Documents\\Sub\\b.txt", "b");
    Backup(CATEGORY_MY_DOCUMENTS);
    const size_t handles = sim::OpenHandleCount();
    // Each run needs the folder emptied again, because an earlier one may have restored part of
    // it. Wipe() also resets the flags, so the bit checked after a failure comes from that run.
    const auto report = vt::test::SweepFaults(
        {.reset = [&] { Wipe(CATEGORY_MY_DOCUMENTS, kRestore); },
         .run = [&] { return Sections().ok; },
         .check =
             [&](const vt::test::FaultRun& run) {
                 EXPECT_EQ(sim::OpenHandleCount(), handles);
                 if (!run.succeeded) {
                     // Stricter than the backup's sweep, which also accepts JF_IO_ERROR: here a
                     // failed allocation has to be reported as one.
                     EXPECT_TRUE(job->flags & JF_NO_MEMORY) << std::hex << job->flags;
                 }
             }},
        {.operations = {"LocalAlloc"}, .errors = {ERROR_NOT_ENOUGH_MEMORY}, .callsPerOperation = 100});
    ASSERT_LT(report.calls.at("LocalAlloc"), 100);
    // Every run must fail although JF_KEEP_GOING is set: running out of memory is not reduced to a
    // warning about one file.
    EXPECT_EQ(report.Count(vt::test::FaultOutcome::Failed), static_cast<int>(report.runs.size()))
        << report.Table();
    // Without a fault the restore brings everything back.
    Wipe(CATEGORY_MY_DOCUMENTS, kRestore);
    ASSERT_TRUE(Sections().ok) << std::hex << job->flags;
    EXPECT_EQ(GetFile(u"\\My Documents\\Sub\\b.txt"), "b");
}
