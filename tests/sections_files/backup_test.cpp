// Writing file sections: the bytes of a block, the shape of the walk, what is left out, and the count-only
// pass.
#include "tests/sections_files/util.h"

#include "engine/writer.h"
#include "platform/registry.h"
#include "platform/sim/files_host.h"
#include "sections/files/files_section.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace filetest;
using vt::test::Exists;
using vt::test::FindEntry;
using vt::test::WriteContainer;

namespace {

// Backs up a simulated phone's files into a container, undoes the scrambling on the host and
// parses the bytes back into blocks of records. A test lays out files first, then calls Backup()
// or BackupAndParse(), and then compares paths, names and contents. All of them share the
// fixture's job: it carries the mask and flags in, and the index, flags and warning text out.
class FilesBackup : public FileSectionTest {
  protected:
    // FileSections() takes no arguments, so the mask and flags have to be in the job before the
    // container is written. The flags are assigned, not added, so error or warning bits from an
    // earlier call in the same test cannot show up in the next one.
    bool Backup(DWORD mask, DWORD flags = 0) {
        job->flags = flags;
        job->header.categoryMask = mask;
        return WriteContainer(job.get(), kBackup, {FileSections()});
    }
    std::vector<uint8_t> Plain() { return vt::test::ReadUnscrambled(HostPath("card/CEBACKUP/t.BK1")); }
    // Returns a value, so it can only use EXPECT; a fatal assertion needs a void function. After a
    // failure the caller still gets a result, perhaps without blocks, and must therefore assert
    // the block count before indexing.
    Parsed BackupAndParse(DWORD mask) {
        EXPECT_TRUE(Backup(mask)) << "flags 0x" << std::hex << job->flags;
        Parsed parsed = ParseContainer(Plain());
        EXPECT_TRUE(parsed.ok) << parsed.why;
        return parsed;
    }
};

// Keeps the order of the sections in the container, so comparing the result with a list checks the
// order of the walk as well as its extent.
std::vector<std::u16string> Paths(const Parsed& parsed) {
    std::vector<std::u16string> out;
    for (auto& b : parsed.blocks)
        out.push_back(b.path);
    return out;
}

std::vector<std::u16string> Names(const Block& block) {
    std::vector<std::u16string> out;
    for (auto& r : block.records)
        out.push_back(r.name);
    return out;
}

} // namespace

TEST_F(FilesBackup, FolderWithAFileAndAnEmptySubfolderGivesExactSectionBytes) {
    PutFile(u"\\My Documents\\a.txt", "hi", FILE_ATTRIBUTE_ARCHIVE, 0x01C7123456789ABCull);
    MakeDir(u"\\My Documents\\Sub");
    // The simulator assigns the subfolder's time and both object ids, so they are looked up
    // instead of written as constants. The file's own time is fixed by PutFile and appears
    // literally in the expected bytes.
    const WIN32_FIND_DATAW sub = FindEntry(u"\\My Documents\\Sub");
    const WIN32_FIND_DATAW file = FindEntry(u"\\My Documents\\a.txt");
    ASSERT_TRUE(Backup(CATEGORY_MY_DOCUMENTS)) << std::hex << job->flags;

    // The section tag is 13 letters and the bytes 0, 1, 0, which makes 16. Each record then starts
    // with a length that does not count its own four bytes: 0x22 is 34, the 4-byte entry count
    // plus 15 UTF-16 units, terminator included. For "Sub" it is 0x1C, or 28: 22 fixed bytes, 6 of
    // name and no contents.
    std::vector<uint8_t> expected = {'W', 'c', 'e', ' ', 'F', 'i', 'l', 'e', 's', 'D', 'a', 't', 'a', 0, 1, 0,
                                     // directory record: 4 + 2 * 15 bytes, two entries, "\My Documents\"
                                     0x22, 0, 0, 0, 2, 0, 0, 0, '\\', 0, 'M', 0, 'y', 0, ' ', 0, 'D', 0, 'o',
                                     0, 'c', 0, 'u', 0, 'm', 0, 'e', 0, 'n', 0, 't', 0, 's', 0, '\\', 0, 0, 0,
                                     // the subfolder comes first: entries run against the enumeration
                                     0x1C, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
    vt::test::Le32(expected, sub.ftLastWriteTime.dwLowDateTime);
    vt::test::Le32(expected, sub.ftLastWriteTime.dwHighDateTime);
    vt::test::Le32(expected, sub.dwOID);
    // The name length is in bytes and the name has no terminator, unlike the directory path above:
    // three letters give 6.
    expected.insert(expected.end(), {6, 0, 'S', 0, 'u', 0, 'b', 0});
    // the file: 22 + 10 + 2 bytes, archive, 2 bytes long, its time, its object id, "a.txt", "hi"
    expected.insert(expected.end(), {0x22, 0, 0,    0,    0x20, 0,    0,    0,    2,    0,
                                     0,    0, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0xC7, 0x01});
    vt::test::Le32(expected, file.dwOID);
    // The last four zeros are a record length of zero, which ends the block.
    expected.insert(expected.end(), {10, 0, 'a', 0, '.', 0, 't', 0, 'x', 0, 't', 0, 'h', 'i', 0, 0, 0, 0});

    const std::vector<uint8_t> plain = Plain();
    // Asserted before the comparison below, whose iterators would run past the end of a shorter
    // file. The section starts at byte 160 and is 128 bytes long here: 16 of tag, 38, 32 and 38
    // for the three records with their lengths, and 4 for the end marker.
    ASSERT_EQ(plain.size(), 160 + expected.size() + 16 + 8 + 4)
        << "one section: the empty subfolder has none";
    EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 160, plain.begin() + 160 + expected.size()), expected);
    EXPECT_EQ(job->index.fileSections, 1);
}

TEST_F(FilesBackup, FullBackupStartsAtTheRootAndSkipsTheCardAndRomFiles) {
    PutFile(u"\\Windows\\user.txt", "user");
    PutFile(u"\\Windows\\rom.dll", "rom");
    ASSERT_TRUE(
        sim::files::SetRawAttributes(u"\\Windows\\rom.dll", FILE_ATTRIBUTE_INROM | FILE_ATTRIBUTE_READONLY));
    PutFile(u"\\Temp\\t.txt", "temp");
    PutFile(u"\\miniSDｶｰﾄﾞ\\card.txt", "card");

    const Parsed parsed = BackupAndParse(0);
    // My Documents and Application Data are empty, so they appear only as entries of the root and
    // get no block. The card is neither an entry nor a block.
    EXPECT_EQ(Paths(parsed), (std::vector<std::u16string>{u"\\", u"\\Windows\\", u"\\Temp\\"}));
    ASSERT_FALSE(parsed.blocks.empty());
    EXPECT_EQ(Names(parsed.blocks[0]),
              (std::vector<std::u16string>{u"Windows", u"Temp", u"My Documents", u"Application Data"}));
    for (auto& r : parsed.blocks[0].records)
        EXPECT_EQ(r.attributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    // The expectation on the paths does not stop the test, so the count is asserted before the
    // second block is indexed.
    ASSERT_EQ(parsed.blocks.size(), 3u);
    EXPECT_EQ(Names(parsed.blocks[1]), std::vector<std::u16string>{u"user.txt"});
    EXPECT_EQ(parsed.blocks[1].records[0].contents, "user");
}

TEST_F(FilesBackup, TreeIsWrittenDepthFirstInReverseEnumerationOrder) {
    for (auto dir :
         {u"\\My Documents\\A", u"\\My Documents\\B", u"\\My Documents\\B\\C", u"\\My Documents\\E"})
        MakeDir(dir);
    PutFile(u"\\My Documents\\A\\x.txt", "x");
    PutFile(u"\\My Documents\\B\\C\\y.txt", "y");
    PutFile(u"\\My Documents\\f.txt", "f");

    const Parsed parsed = BackupAndParse(CATEGORY_MY_DOCUMENTS);
    // C comes before A because a subfolder is followed to its end before its next sibling is
    // taken. Siblings run backwards, so B precedes A.
    EXPECT_EQ(Paths(parsed),
              (std::vector<std::u16string>{u"\\My Documents\\", u"\\My Documents\\B\\",
                                           u"\\My Documents\\B\\C\\", u"\\My Documents\\A\\"}));
    ASSERT_EQ(parsed.blocks.size(), 4u);
    // The empty folder E has no block of its own but is an entry of its parent.
    EXPECT_EQ(Names(parsed.blocks[0]), (std::vector<std::u16string>{u"f.txt", u"E", u"B", u"A"}));
    EXPECT_EQ(parsed.blocks[0].records[1].size, 0u);
    // B holds only a folder.
    EXPECT_EQ(Names(parsed.blocks[1]), std::vector<std::u16string>{u"C"});
}

// A row that names one file still produces a block for the folder, but with that file as its sole
// entry: other.dat lies beside it and must not appear. The missing file has to be tried first,
// before PutFile creates it.
TEST_F(FilesBackup, SingleFileRowWritesItsParentFolderOrNothing) {
    ASSERT_TRUE(Backup(CATEGORY_ATOK_DICTIONARY)) << std::hex << job->flags;
    EXPECT_EQ(job->index.count, 0) << "a missing dictionary is no error and writes nothing";

    PutFile(u"\\Windows\\ATOKSTAT.DAT", "dictionary");
    PutFile(u"\\Windows\\other.dat", "not part of it");
    const Parsed parsed = BackupAndParse(CATEGORY_ATOK_DICTIONARY);
    ASSERT_EQ(Paths(parsed), std::vector<std::u16string>{u"\\Windows\\"});
    EXPECT_EQ(Names(parsed.blocks[0]), std::vector<std::u16string>{u"ATOKSTAT.DAT"});
    EXPECT_EQ(parsed.blocks[0].records[0].contents, "dictionary");
}

TEST_F(FilesBackup, MailFoldersComeFromTheRegistry) {
    MakeDir(u"\\Application Data\\OmbrelPost");
    MakeDir(u"\\Application Data\\OmbrelPost\\System");
    PutFile(u"\\Application Data\\OmbrelPost\\System\\s.dat", "system");
    MakeDir(u"\\Application Data\\Mail2");
    PutFile(u"\\Application Data\\Mail2\\m.dat", "mail");

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Talmo\\OmbrelMail", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size handed to the registry is in bytes and counts the terminator: "\Application
    // Data\Mail2" has 23 units and is stored as 48 bytes.
    auto setPath = [&](LPCWSTR name, const std::u16string& value) {
        ASSERT_EQ(
            RegSetValueExW(key, name, 0, REG_SZ, (const BYTE*)value.c_str(), DWORD(2 * (value.size() + 1))),
            ERROR_SUCCESS);
    };

    // An empty data path ends the group at its first row: the system folder is not written either.
    setPath(u"DataPath", u"");
    setPath(u"SystemInfoPath", u"\\Application Data\\OmbrelPost\\System");
    ASSERT_TRUE(Backup(CATEGORY_ORVANE_MAIL)) << std::hex << job->flags;
    EXPECT_EQ(job->index.count, 0);

    setPath(u"DataPath", u"\\Application Data\\Mail2");
    // A path that fills the whole value without a terminator would be cut; the row keeps what it had.
    const std::u16string tooLong(FILE_PATH_UNITS, u'x');
    // Stores exactly FILE_PATH_UNITS units and no terminator. The system folder expected below is
    // the path set before this value replaced it, so the long value must be ignored without ending
    // the group.
    ASSERT_EQ(
        RegSetValueExW(key, u"SystemInfoPath", 0, REG_SZ, (const BYTE*)tooLong.data(), 2 * FILE_PATH_UNITS),
        ERROR_SUCCESS);
    RegCloseKey(key);
    const Parsed parsed = BackupAndParse(CATEGORY_ORVANE_MAIL);
    EXPECT_EQ(Paths(parsed), (std::vector<std::u16string>{u"\\Application Data\\Mail2\\",
                                                          u"\\Application Data\\OmbrelPost\\System\\"}));
}

TEST_F(FilesBackup, FilesInUseAreLeftOutOrReadThroughACopy) {
    PutFile(u"\\My Documents\\busy.txt", "busy");
    PutFile(u"\\My Documents\\free.txt", "free");
    PutFile(u"\\cemail.vol", "mail volume");
    PutFile(u"\\pim.vol", "pim volume");
    // An application that shares nothing, and the system's hold on its volumes (read and write shared).
    auto busy = sim::files::HoldOpen(u"\\My Documents\\busy.txt", GENERIC_READ | GENERIC_WRITE, 0);
    // Both volumes are held with the same access and sharing, so the different outcome, cemail.vol
    // left out and pim.vol copied, comes from the path and not from the way the file is open.
    auto mail = sim::files::HoldOpen(u"\\cemail.vol", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE);
    auto pim =
        sim::files::HoldOpen(u"\\pim.vol", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(busy && mail && pim);

    const Parsed parsed = BackupAndParse(0);
    ASSERT_FALSE(parsed.blocks.empty());
    const Block& root = parsed.blocks[0];
    EXPECT_EQ(Names(root), (std::vector<std::u16string>{u"Windows", u"Temp", u"pim.vol", u"My Documents",
                                                        u"Application Data"}));
    for (auto& r : root.records) {
        if (r.name == u"pim.vol") {
            EXPECT_EQ(r.contents, "pim volume");
        }
    }
    EXPECT_FALSE(Exists(u"\\pim.vol2")) << "the copy lives only while it is read";

    // The block is looked up by path because its place in the walk does not matter here. If it
    // were missing, the list would stay empty and the comparison would fail.
    std::vector<std::u16string> documents;
    for (auto& b : parsed.blocks)
        if (b.path == u"\\My Documents\\") documents = Names(b);
    EXPECT_EQ(documents, std::vector<std::u16string>{u"free.txt"});
    // Only the application's file is worth a line; the volume is on the silent list.
    EXPECT_TRUE(job->flags & JF_WARNINGS);
    // Each warning is a path and a newline. Comparing the whole text also proves that cemail.vol
    // was not reported.
    EXPECT_EQ(std::u16string(job->warningText), u"\\My Documents\\busy.txt\n");
}

// A record's length and file size stand ahead of the contents, so contents of another length would
// shift everything after them. The caller passes the size it listed: 5 matches the file, 3 does
// not, and a file that is gone fails too.
TEST_F(FilesBackup, FileThatChangedSinceItWasListedFailsItsContents) {
    PutFile(u"\\My Documents\\grows.txt", "12345");
    job->flags = JF_SIZE_ONLY;
    EXPECT_FALSE(WriteFileContents(job.get(), u"\\My Documents\\grows.txt", 3));
    EXPECT_TRUE(WriteFileContents(job.get(), u"\\My Documents\\grows.txt", 5));
    EXPECT_FALSE(WriteFileContents(job.get(), u"\\My Documents\\gone.txt", 5));
}

TEST_F(FilesBackup, PathTooLongForItsRecordFailsWithInconsistent) {
    // Folders nested on the host until folder and name no longer fit a phone path.
    std::filesystem::path host = HostPath("store/My Documents");
    std::u16string phone = u"\\My Documents";
    // Starts at 13 units and adds 11 a round, so it stops after 21 rounds at 244. The last folder
    // adds a backslash and 25 letters, which makes 270, more than the 260 of MAX_PATH.
    while (phone.size() < 240) {
        host /= "abcdefghij";
        phone += u"\\abcdefghij";
    }
    // A file there would only fail its probe and be left out; a folder has to fit its parent's record.
    std::filesystem::create_directories(host / "a-rather-long-folder-name");
    // The folders were made directly on the host, so the simulator has to look at its image again.
    sim::files::Refresh();

    EXPECT_FALSE(Backup(CATEGORY_MY_DOCUMENTS));
    EXPECT_TRUE(job->flags & JF_INCONSISTENT) << std::hex << job->flags;
}

TEST_F(FilesBackup, CountOnlyPassCountsWhatTheBackupWrites) {
    PutFile(u"\\My Documents\\big.bin", std::string(200000, 'b'));
    PutFile(u"\\My Documents\\empty.txt", "");
    MakeDir(u"\\My Documents\\Sub");
    PutFile(u"\\My Documents\\Sub\\s.txt", "sub");
    PutFile(u"\\pim.vol", std::string(70000, 'p'));
    PutFile(u"\\Windows\\ATOKSTAT.DAT", "atok");
    // With the volume held open, the full pass has to count a file that is read through its copy.
    auto pim =
        sim::files::HoldOpen(u"\\pim.vol", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);

    for (DWORD mask : {0u, 0x01u, 0x02u, 0x21u, 0x3Fu}) {
        SCOPED_TRACE(mask);
        ASSERT_TRUE(Backup(mask)) << std::hex << job->flags;
        // Size and section count are taken before the second pass reuses the job. That pass leaves
        // out 8 bytes for each section, so a container with three sections is 24 bytes larger than
        // bytesDone.
        const auto size = vt::test::ReadHostBytes(HostPath("card/CEBACKUP/t.BK1")).size();
        const auto sections = job->index.count;
        ASSERT_TRUE(Backup(mask, JF_SIZE_ONLY | JF_HEADERS_ONLY)) << std::hex << job->flags;
        EXPECT_EQ(job->bytesDone, size - 8 * sections);
    }
}

TEST_F(FilesBackup, EveryFailedAllocationFailsTheBackupCleanly) {
    PutFile(u"\\My Documents\\a.txt", std::string(70000, 'a'));
    MakeDir(u"\\My Documents\\Sub");
    PutFile(u"\\My Documents\\Sub\\b.txt", "b");
    PutFile(u"\\Windows\\ATOKSTAT.DAT", "atok");
    const size_t handles = sim::OpenHandleCount();
    // Repeats the backup with one LocalAlloc call failing at a time. Nothing needs resetting
    // between runs because a backup leaves the phone's files as they were. The handle count must
    // return to its starting value after each run, whether it failed or not.
    const auto report = vt::test::SweepFaults(
        {.reset = [] {},
         .run = [&] { return Backup(0x21); },
         .check =
             [&](const vt::test::FaultRun& run) {
                 EXPECT_EQ(sim::OpenHandleCount(), handles);
                 if (!run.succeeded) {
                     EXPECT_TRUE(job->flags & (JF_NO_MEMORY | JF_IO_ERROR)) << std::hex << job->flags;
                 }
             }},
        {.operations = {"LocalAlloc"}, .errors = {ERROR_NOT_ENOUGH_MEMORY}, .callsPerOperation = 200});
    // The sweep covers at most 200 calls, so reaching that number would mean later allocations
    // went untested.
    ASSERT_LT(report.calls.at("LocalAlloc"), 200);
    // A run that reports success although an allocation failed would make this count smaller than
    // the number of runs.
    EXPECT_EQ(report.Count(vt::test::FaultOutcome::Failed), static_cast<int>(report.runs.size()))
        << report.Table();
}
