// Passes over a backup file on a devsim phone: damaged backups and backups of another model are refused
// before anything changes, the probe that describes a backup, the refusal to start, a section of unknown
// kind passed over, and the settings the restore changes for the post-restore program.
#include "tests/drivers/phone.h"

#include "platform/databases.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string_view>

using namespace drivertest;

namespace {

using vt::test::Le32At;

// Offset of the first occurrence of a phone file's contents in the plain bytes of a backup.
size_t Find(const std::vector<uint8_t>& plain, const std::string& bytes) {
    // A char of 0x80 or more may be negative and would then not equal the same byte as uint8_t, so
    // the needle is copied into the type of the haystack first.
    const std::vector<uint8_t> needle(bytes.begin(), bytes.end());
    auto at = std::search(plain.begin(), plain.end(), needle.begin(), needle.end());
    // 0 stands for "not found". Callers compare the result with an offset that a real match must
    // exceed, which catches a miss and a match in the wrong place alike.
    return at == plain.end() ? 0 : (size_t)(at - plain.begin());
}
// Searches for the text as the bytes Utf16 makes of it, the form in which the tests expect
// registry values and record texts to lie in the backup.
size_t FindText(const std::vector<uint8_t>& plain, const std::u16string& text) {
    const std::vector<uint8_t> bytes = vt::test::Utf16(text);
    return Find(plain, std::string(bytes.begin(), bytes.end()));
}

// Writes these bytes over the start of a file that a process of the phone holds open, sharing writing.
void WriteHeldFile(const std::u16string& path, std::string_view bytes) {
    // OPEN_EXISTING keeps the length and whatever lies behind the bytes written, and
    // FILE_SHARE_WRITE lets the open succeed beside a holder that has the file open for writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << sim::ToUtf8(path);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr));
    CloseHandle(file);
}

// A test starts on a booted MV220KA of seed 1, the defaults of UsePhone. A test that needs another
// phone, or a fresh one per table row, calls UsePhone again.
class RestoreTest : public PhoneTest {
  protected:
    void SetUp() override {
        PhoneTest::SetUp();
        UsePhone();
    }

    // Probe, as the main screen does after each refresh.
    int Probe(const std::u16string& name = kName) {
        // Cleared so that the flags afterwards are the probe's own. The return value tells whether
        // the backup could be opened: a damaged file still gives 1, with the verdict in
        // job->flags.
        job->flags = 0;
        return SelectBackup(job.get(), kCard.c_str(), name.c_str(), 1);
    }
};

// One row of the damage table. The container handed to apply describes the undamaged backup, so
// its offsets hold while the bytes are being changed or cut off.
struct Damage {
    const char* what;
    // Changes the plain bytes of the backup; gives the flags the verification ends with.
    std::function<DWORD(std::vector<uint8_t>& plain, const Container& c)> apply;
    bool probeFinds; // the probe, which reads tags only, still takes the backup for sound
};

// Each row damages its own copy of one sound backup and runs verification, restore and probe over
// it. Verification has to name the kind of damage in the flags, the restore has to refuse on those
// flags, and the probe has to miss what lies outside the parts it reads.
TEST_F(RestoreTest, DamagedBackupFailsVerificationAndTheRestoreTouchesNothing) {
    // Sections of all three kinds.
    MakeBackup(CATEGORY_MY_DOCUMENTS | CATEGORY_PIM | CATEGORY_ORVANE_MAIL);
    const fs::path file = HostPath(BackupFile(u".BK1"));
    const Container sound = ReadContainer(file);
    // The sections lie in the order files, databases, registry. With 4 file and 3 database
    // sections the first registry section has index 7, and starts[7] is its offset.
    const size_t firstRegistrySection = sound.fileSections + sound.databaseSections;
    ASSERT_LT(firstRegistrySection, sound.count);
    const DWORD unusable = JF_SIZE_ONLY | JF_UNUSABLE;
    const std::string document = ReadPhoneFile(u"\\My Documents\\マイ ミュージック\\さくら通り.mp3");
    // The contents row changes the byte 500 past the start of this document, so the document must
    // be long enough for that byte to be its own.
    ASSERT_GT(document.size(), 1000u);
    // A text of a record of the mail volume, long enough to be found only there.
    std::u16string recordText;
    const auto databases = sim::databases::ListDatabases(u"\\cemail.vol");
    ASSERT_TRUE(databases);
    for (const auto& database : *databases) {
        const auto records = sim::databases::ListRecords(u"\\cemail.vol", database.name);
        for (const auto& record : records.value_or(std::vector<sim::databases::Record>{}))
            for (const auto& property : record.properties)
                if (property.Type() == CEVT_LPWSTR && property.text.size() > recordText.size())
                    recordText = property.text;
    }
    ASSERT_GT(recordText.size(), 12u);

    const Damage table[] = {
        {"a byte of the file tag",
         [&](auto& p, auto&) {
             // A wrong tag counts as unknown data, whereas a damaged header, in the next row,
             // counts as corruption.
             p[3] ^= 1;
             return unusable | JF_UNKNOWN_DATA;
         },
         false},
        {"a byte of the header",
         [&](auto& p, auto&) {
             p[16 + 40] ^= 1;
             return unusable | JF_CORRUPT;
         },
         false},
        {"a byte of a file's contents",
         [&](auto& p, auto&) {
             const size_t at = Find(p, document.substr(0, 64));
             // Rejects the 0 of a failed search, which would otherwise put the damage near the
             // start of the backup.
             EXPECT_GT(at, 160u);
             // Lies beyond the 64 bytes searched for and still inside the document, which is over
             // 1000 bytes long.
             p[at + 500] ^= 1;
             return unusable | JF_IN_FILES;
         },
         true},
        {"a byte of a registry value",
         [&](auto& p, auto& c) {
             const size_t at = FindText(p, u"t.yamada@example.co.jp");
             // An address found before this offset would belong to a file or a database section,
             // and the flag expected below would be the wrong one.
             EXPECT_GT(at, c.starts[firstRegistrySection]) << "in the registry sections";
             p[at] ^= 1;
             return unusable | JF_IN_REGISTRY;
         },
         true},
        {"a byte of a database record's text",
         [&](auto& p, auto& c) {
             const size_t at = FindText(p, recordText);
             EXPECT_GT(at, c.starts[c.fileSections]) << "in the database sections";
             // The end of the last database section. starts carries the index offset after the
             // last section, so this element exists even when no registry section follows.
             EXPECT_LT(at, c.starts[c.fileSections + c.databaseSections]);
             p[at] ^= 1;
             return unusable | JF_IN_DATABASES;
         },
         true},
        {"the tag of a section",
         [&](auto& p, auto& c) {
             // The last section is chosen, so a check that stopped after the first tags would miss
             // the damage. Tags are what the probe reads, so it rejects this backup too.
             p[c.starts[c.count - 1] + 5] ^= 1;
             return unusable | JF_UNKNOWN_DATA;
         },
         false},
        {"a sum in the index, the index's own sum made right",
         [&](auto& p, auto& c) {
             // The index has 16 bytes of its own, then 8 bytes per section: the offset, and the
             // sum 4 bytes in. With 5 sections the last sum starts at 16 + 8 * 4 + 4 = 52 past the
             // index offset. The last section is a registry one, hence the flag below.
             p[c.indexOffset + 16 + 8 * (c.count - 1) + 4] ^= 1;
             // With the index consistent again, the one disagreement left is between the section
             // and its sum. Without this step the result would be JF_CORRUPT, as in the next row.
             FixIndexSum(p, c.indexOffset);
             return unusable | JF_IN_REGISTRY;
         },
         true},
        {"an entry of the index",
         [&](auto& p, auto& c) {
             // The offset of the fourth section, 16 + 24 = 40 past the start of the index. The
             // index's own sum is left as it was, so the index as a whole is rejected, by the
             // probe as well.
             p[c.indexOffset + 16 + 8 * 3] ^= 1;
             return unusable | JF_CORRUPT;
         },
         false},
        {"the index's count",
         [&](auto& p, auto& c) {
             p[c.indexOffset + 8] ^= 1;
             return unusable | JF_CORRUPT;
         },
         false},
        {"the last byte cut off",
         [&](auto& p, auto&) {
             // The last four bytes now start one byte earlier, so what is read as the trailer is
             // no longer the index offset.
             p.pop_back();
             return unusable | JF_CORRUPT;
         },
         false},
        {"the index and the trailer cut off",
         [&](auto& p, auto& c) {
             p.resize(c.indexOffset);
             // The trailer is now the last four bytes of the last section.
             const uint32_t trailer = Le32At(p, p.size() - 4);
             // Section bytes now pass for an index offset. If it points into the file with more
             // than 16 + 4000 * 8 = 32016 bytes up to the trailer, the index counts as too long to
             // load. In a file of 50004 bytes a trailer of 1000 leaves 49000, so JF_NO_MEMORY; a
             // trailer of 40000 leaves 10000, so JF_CORRUPT. The first comparison keeps the
             // unsigned subtraction from wrapping.
             const bool tooLong = trailer < p.size() - 4 && p.size() - 4 - trailer > 16 + 4000 * 8;
             return unusable | (tooLong ? JF_NO_MEMORY : JF_CORRUPT);
         },
         false},
    };
    for (const Damage& row : table) {
        SCOPED_TRACE(row.what);
        // A fresh copy, so that the damage of one row does not add to that of the next.
        std::vector<uint8_t> plain = sound.plain;
        const DWORD expected = row.apply(plain, sound);
        WriteHost(file, Scramble(plain));
        // Taken after the damaged backup is written, so the new file is not itself counted as a
        // change.
        const std::string before = Snapshot();

        // The refusal bits left by the row before would stop the verification before it looked at
        // this backup.
        job->flags = 0;
        EXPECT_FALSE(VerifyWorker(job.get()));
        EXPECT_EQ(job->flags, expected) << std::hex << job->flags;
        const DWORD refused = job->flags;
        EXPECT_FALSE(RestoreWorker(job.get()));
        // A refused restore adds neither its mode bits nor a reason of its own; the verdict of the
        // verification stays readable.
        EXPECT_EQ(job->flags, refused);
        EXPECT_EQ(SnapshotChanges(before, Snapshot()), "") << "the phone changed";

        EXPECT_EQ(Probe(), 1);
        EXPECT_EQ((job->flags & JF_UNUSABLE) == 0, row.probeFinds) << std::hex << job->flags;
    }
}

TEST_F(RestoreTest, BackupOfAnotherModelFailsVerificationButPassesTheProbe) {
    UsePhone("MV110KA", 3);
    MakeBackup(CATEGORY_PIM);
    // Carried over in memory, because HostPath leads into the image of the phone in use and the
    // next UsePhone changes that image.
    const std::vector<uint8_t> bytes = ReadHostBytes(HostPath(BackupFile(u".BK1")));
    UsePhone("MV220KA", 1);
    WriteHost(HostPath(BackupFile(u".BK1")), bytes);
    const std::string before = Snapshot();

    job->flags = 0;
    EXPECT_FALSE(VerifyWorker(job.get()));
    // The verification adds JF_UNUSABLE to the foreign model. The probe below reports
    // JF_OTHER_DEVICE without it and still fills in the header, so the backup can be described.
    EXPECT_EQ(job->flags, JF_SIZE_ONLY | JF_OTHER_DEVICE | JF_UNUSABLE) << std::hex << job->flags;

    EXPECT_EQ(Probe(), 1);
    EXPECT_EQ(job->flags, JF_SIZE_ONLY | JF_ANY_DEVICE | JF_HEADERS_ONLY | JF_OTHER_DEVICE)
        << std::hex << job->flags;
    EXPECT_EQ(job->header.categoryMask, CATEGORY_PIM);
    // The flags are deliberately not cleared here: JF_OTHER_DEVICE from the probe is enough to
    // refuse, without JF_UNUSABLE.
    EXPECT_FALSE(VerifyWorker(job.get())) << "the probe's verdict stops the verification";
    EXPECT_FALSE(RestoreWorker(job.get()));
    EXPECT_EQ(SnapshotChanges(before, Snapshot()), "");
}

TEST_F(RestoreTest, VerificationAndRestoreRefuseToStartOnAnyRefusalBit) {
    MakeBackup(CATEGORY_ATOK_DICTIONARY);
    const std::string before = Snapshot();
    for (DWORD bit : {JF_NO_CARD, JF_CANNOT_OPEN, JF_UNUSABLE, JF_UNKNOWN_DATA, JF_OTHER_DEVICE}) {
        SCOPED_TRACE(bit);
        // JF_SIZE_ONLY goes along as a bit that is no refusal. Finding the word unchanged after
        // each worker shows that both turned back before setting their own modes.
        job->flags = bit | JF_SIZE_ONLY;
        EXPECT_FALSE(VerifyWorker(job.get()));
        EXPECT_EQ(job->flags, bit | JF_SIZE_ONLY);
        EXPECT_FALSE(RestoreWorker(job.get()));
        EXPECT_EQ(job->flags, bit | JF_SIZE_ONLY);
    }
    EXPECT_EQ(DebugText(), u"");
    EXPECT_EQ(SnapshotChanges(before, Snapshot()), "");
}

TEST_F(RestoreTest, SelectBackupNamesTheBackupAndProbesIt) {
    // A mark that has to survive: with 0 as its last argument SelectBackup sets basePath and
    // leaves the flags alone.
    job->flags = JF_NO_CARD;
    EXPECT_EQ(SelectBackup(job.get(), kCard.c_str(), kName.c_str(), 0), 1);
    EXPECT_EQ(std::u16string(job->basePath), kBackupFolder + u"\\" + kName);
    EXPECT_EQ(job->flags, JF_NO_CARD) << "naming is not probing";
    // Without a name the path falls back to the fixed name BACKUP in the same folder.
    EXPECT_EQ(SelectBackup(job.get(), kCard.c_str(), nullptr, 0), 1);
    EXPECT_EQ(std::u16string(job->basePath), kBackupFolder + u"\\BACKUP");

    EXPECT_EQ(Probe(), 0) << "no such backup";
    EXPECT_EQ(job->flags, JF_MODE_PROBE | JF_CANNOT_OPEN);

    MakeBackup(CATEGORY_ORVANE_MAIL);
    const SYSTEMTIME created = job->header.createdAt;
    // Overwritten with a pattern, so that the mask and creation time checked below can only have
    // come from the file.
    memset(&job->header, 0xEE, sizeof job->header);
    const std::string before = Snapshot();
    EXPECT_EQ(Probe(), 1);
    EXPECT_EQ(job->flags, JF_MODE_PROBE);
    EXPECT_EQ(job->header.categoryMask, CATEGORY_ORVANE_MAIL);
    EXPECT_EQ(memcmp(&job->header.createdAt, &created, sizeof created), 0);
    EXPECT_EQ(SnapshotChanges(before, Snapshot()), "") << "a probe changes nothing";

    std::vector<uint8_t> bytes = ReadHostBytes(HostPath(BackupFile(u".BK1")));
    bytes[100] ^= 1;
    WriteHost(HostPath(BackupFile(u".BK1")), bytes);
    EXPECT_EQ(Probe(), 1) << "the file exists";
    EXPECT_EQ(job->flags, JF_MODE_PROBE | JF_CORRUPT | JF_UNUSABLE);
}

TEST_F(RestoreTest, SectionOfUnknownKindIsPassedOverAndTheOthersAreRestored) {
    MakeBackup(CATEGORY_ORVANE_MAIL);
    const fs::path file = HostPath(BackupFile(u".BK1"));
    Container c = ReadContainer(file);
    // The first file section is going to be passed over, so another must remain to show that the
    // files after it are still restored.
    ASSERT_GE(c.fileSections, 2);
    // The first file section gets a tag no backup has; its sum is made to match so that only the tag is
    // wrong.
    const size_t at = c.starts[0] + 3;
    const uint8_t old = c.plain[at];
    c.plain[at] = (uint8_t)(old + 1);
    // The tag byte went up by one, so the section's sum goes up by one as well, say from 5000 to
    // 5001. The first entry's sum lies at 16 + 4 = 20 past the index offset.
    const uint32_t sum = Le32At(c.plain, c.indexOffset + 16 + 4) + 1;
    vt::test::SetLe32At(c.plain, c.indexOffset + 16 + 4, sum);
    FixIndexSum(c.plain, c.indexOffset);
    WriteHost(file, Scramble(c.plain));

    // This value and the file deleted next make the phone differ from the backup; otherwise the
    // checks at the end would hold even if nothing had been restored.
    ASSERT_TRUE(sim::registry::SetDword(u"HKCU\\Software\\Talmo\\OmbrelMail", u"CheckInterval", 1));
    ASSERT_TRUE(DeleteFileW(u"\\Application Data\\OmbrelPost\\System\\sign.txt"));
    // VerifyWorker rejects a backup with an unknown tag, so the test calls DoRestore directly,
    // with the mode bits that RestoreWorker otherwise leaves in the flags.
    job->flags = JF_WIPE | JF_KEEP_GOING;
    EXPECT_TRUE(DoRestore(job.get()));
    EXPECT_EQ(job->flags, JF_WIPE | JF_KEEP_GOING | JF_UNKNOWN_DATA) << std::hex << job->flags;
    EXPECT_NE(DebugText().find(u" 未知のデータ ERR\n"), std::u16string::npos);
    // 0x1e in the lowest byte is 30, the interval at the time of the backup, in place of the 1 set
    // above.
    EXPECT_EQ(sim::registry::GetValue(u"HKCU\\Software\\Talmo\\OmbrelMail", u"CheckInterval")->data,
              (std::vector<uint8_t>{0x1e, 0, 0, 0}));
    EXPECT_TRUE(Exists(u"\\Application Data\\OmbrelPost\\System\\sign.txt"));
}

TEST_F(RestoreTest, RestoreInstallsOverWhatAnEarlierRestoreLeft) {
    MakeBackup(CATEGORY_PIM);
    // An earlier restore of one category whose post-restore program never ran.
    PutPhoneFile(u"\\Windows\\dovrik2.exe", "old program");
    PutPhoneFile(u"\\Windows\\Stelvan.dll", "old library");
    // The number before # is the length of the command in a Windows CE shortcut: 20 characters of
    // path, a space and two of option make 23. The new shortcut differs in the option alone, so
    // the check below shows that it was really rewritten.
    PutPhoneFile(u"\\Windows\\スタートアップ\\dovrik2.lnk", "23#\\Windows\\dovrik2.exe -N");
    // MoveFileW does not replace an existing file, so this stale one has to go before the live
    // volume can be set aside under the same name.
    PutPhoneFile(u"\\pim.vol3", "old volume");
    job->flags = 0;
    ASSERT_TRUE(RestoreWorker(job.get())) << std::hex << job->flags;
    const std::u16string program = kCard + u"\\Program Files\\Vantrell2\\";
    EXPECT_EQ(ReadPhoneFile(u"\\Windows\\dovrik2.exe"), ReadPhoneFile(program + u"dovrik2.exe"));
    EXPECT_EQ(ReadPhoneFile(u"\\Windows\\Stelvan.dll"), ReadPhoneFile(program + u"Stelvan2.dll"));
    EXPECT_EQ(ReadPhoneFile(u"\\Windows\\スタートアップ\\dovrik2.lnk"), "23#\\Windows\\dovrik2.exe -O");
    EXPECT_NE(ReadPhoneFile(u"\\Temp\\bk1"), "old volume") << "the displaced volume is the live one";
    EXPECT_FALSE(Exists(u"\\pim.vol3"));
}

TEST_F(RestoreTest, PimVolumeStaysWhenItsRestoredCopyCouldNotBeWritten) {
    MakeBackup(CATEGORY_PIM);
    const std::string live = ReadPhoneFile(u"\\pim.vol");
    // The restored volume is first written beside the live one as \pim.vol2. Without that copy the
    // swap must not begin, as nothing could take the place of the live volume.
    sim::faults::FailPath("CreateFileW", u"\\pim.vol2", ERROR_DISK_FULL);
    job->flags = 0;
    ASSERT_TRUE(RestoreWorker(job.get())) << std::hex << job->flags;
    sim::faults::Clear();
    // The restore carries on and succeeds as a whole; JF_WARNINGS is what tells that something was
    // not put back.
    EXPECT_EQ(job->flags, JF_WIPE | JF_KEEP_GOING | JF_WARNINGS) << std::hex << job->flags;
    EXPECT_EQ(ReadPhoneFile(u"\\pim.vol"), live);
    EXPECT_FALSE(Exists(u"\\Temp\\bk1")) << "the only PIM volume would be deleted at the next boot";
    EXPECT_FALSE(Exists(u"\\pim.vol3"));
}

TEST_F(RestoreTest, KindOfAFailedSectionStaysInTheStatusWordWhenALaterSectionOfItSucceeds) {
    MakeBackup(CATEGORY_PIM);
    // With a single database section no later one could succeed and wrongly clear the bit.
    ASSERT_GT(ReadContainer(HostPath(BackupFile(u".BK1"))).databaseSections, 1);
    // The first database section cannot mount its volume; the others restore theirs.
    sim::faults::FailNth("CeMountDBVol", 1, ERROR_ACCESS_DENIED);
    job->flags = 0;
    EXPECT_TRUE(RestoreWorker(job.get()));
    sim::faults::Clear();
    EXPECT_EQ(job->flags, JF_WIPE | JF_KEEP_GOING | JF_IN_DATABASES) << std::hex << job->flags;
}

// The restore swaps its copies in for the PIM volume and the synchronisation counter, which the system
// keeps open, each in two moves: the live file aside ("3"), the restored copy ("2") in its place. The
// power fails at each step; the clean-up at the next start must never delete the only copy. Where the
// live file is missing the restored copy goes back, which is complete by then; elsewhere the live file
// stays as it is. The power failure is every later move and deletion failing, then a power loss.
TEST_F(RestoreTest, PowerFailingAtAnyStepOfTheSwapsLosesNeitherVolumeNorCounter) {
    const std::u16string volume = u"\\pim.vol", counter = u"\\Windows\\ActiveSync\\GCounterFile.mmf";
    const std::u16string volumeCopy = volume + u"2", volumeOld = volume + u"3";
    const std::u16string counterCopy = counter + u"2", counterOld = counter + u"3";
    MakeBackup(CATEGORY_PIM);
    // Kept outside the phone, since each row below starts on a fresh one that lacks the backup.
    const std::vector<uint8_t> backup = ReadHostBytes(HostPath(BackupFile(u".BK1")));
    const std::string restoredVolume = sim::databases::Dump(volume);
    const std::string restoredCounter = ReadPhoneFile(counter);
    // Dump and ReadPhoneFile give these values for something missing; comparing with them later
    // would prove nothing.
    ASSERT_NE(restoredVolume, "");
    ASSERT_NE(restoredCounter, "<missing>");

    enum Kept { Old, Restored };
    // The fourth row, traced: \pim.vol moves to \pim.vol3, the move of \pim.vol2 fails, and so
    // does moving \pim.vol3 back. After the boot no live volume exists, the clean-up moves
    // \pim.vol2 into place, and the result is Restored. In the rows before it the volume's first
    // move fails, so the live volume stays and the result is Old.
    struct Row {
        const char* what;
        std::vector<std::u16string> failedMoves;   // sources of the moves that no longer happen
        std::vector<std::u16string> failedDeletes; // and the deletions
        Kept volume, counter;
    } table[] = {
        {"the counter set aside, its copy not yet in",
         {counterCopy, counterOld, volume, volumeCopy, volumeOld},
         {counterOld, counterCopy, volumeOld},
         Old,
         Restored},
        {"the counter swapped, its old file not yet deleted",
         {counterOld, volume, volumeCopy, volumeOld},
         {counterOld, volumeOld},
         Old,
         Restored},
        {"the volume's swap not begun",
         {volume, volumeCopy, volumeOld, counterOld},
         {volumeOld},
         Old,
         Restored},
        {"the live volume set aside, its copy not yet in",
         {volumeCopy, volumeOld, counterOld},
         {},
         Restored,
         Restored},
        {"the restored volume in, the old one not yet parked",
         {volumeOld, counterOld},
         {},
         Restored,
         Restored},
        {"the swap complete", {}, {}, Restored, Restored},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        UsePhone();
        WriteHost(HostPath(BackupFile(u".BK1")), backup);
        // What is live now differs from the backup.
        const auto databases = sim::databases::ListDatabases(volume);
        ASSERT_TRUE(databases && !databases->empty());
        ASSERT_TRUE(sim::databases::AddRecord(volume, databases->front().name,
                                              {sim::databases::Property::Text(0x4001, u"after the backup")}));
        // The system holds the counter open, so it is overwritten in place.
        WriteHeldFile(counter, "after");
        const std::string oldVolume = sim::databases::Dump(volume), oldCounter = ReadPhoneFile(counter);
        // If old and restored contents were equal, the final comparison could not tell which of
        // them was kept.
        ASSERT_NE(oldVolume, restoredVolume);
        ASSERT_NE(oldCounter, restoredCounter);

        NameBackup();
        for (const auto& source : row.failedMoves)
            sim::faults::FailPath("MoveFileW", source, ERROR_NOT_READY);
        for (const auto& path : row.failedDeletes)
            sim::faults::FailPath("DeleteFileW", path, ERROR_NOT_READY);
        job->flags = 0;
        ASSERT_TRUE(RestoreWorker(job.get())) << std::hex << job->flags;
        // The faults stand for the power failing, so they end with it: the clean-up after the boot
        // has to find working moves and deletions.
        sim::faults::Clear();
        sim::PowerLoss();
        Boot();

        DeleteLeftoverSideFiles();
        // Files parked in \Temp go at a boot, so the side files are looked for after one more.
        Reboot();
        EXPECT_EQ(sim::databases::Dump(volume), row.volume == Restored ? restoredVolume : oldVolume);
        EXPECT_EQ(ReadPhoneFile(counter), row.counter == Restored ? restoredCounter : oldCounter);
        for (const auto& side : {volumeCopy, volumeOld, std::u16string(u"\\Temp\\bk1"), counterCopy,
                                 counterOld, std::u16string(u"\\Temp\\bk2")})
            EXPECT_FALSE(Exists(side)) << sim::ToUtf8(side);
    }
}

// While the live file is missing and none of its copies can be put back, the copies stay.
TEST_F(RestoreTest, CleanUpKeepsTheCopiesOfAVolumeItCannotPutBack) {
    const std::string live = ReadPhoneFile(u"\\pim.vol");
    // The system keeps the volume open while the phone runs, so it is renamed from the host with
    // the phone shut down.
    sim::Shutdown();
    fs::rename(HostPath(u"\\pim.vol"), HostPath(u"\\pim.vol3"));
    Boot();
    PutPhoneFile(u"\\pim.vol2", "restored");
    sim::faults::FailPath("MoveFileW", u"\\pim.vol2", ERROR_SHARING_VIOLATION);
    sim::faults::FailPath("MoveFileW", u"\\pim.vol3", ERROR_SHARING_VIOLATION);
    DeleteLeftoverSideFiles();
    sim::faults::Clear();
    EXPECT_FALSE(Exists(u"\\pim.vol"));
    EXPECT_EQ(ReadPhoneFile(u"\\pim.vol2"), "restored");
    EXPECT_EQ(ReadPhoneFile(u"\\pim.vol3"), live);

    // Once a move succeeds, the newest copy is the one that goes back.
    DeleteLeftoverSideFiles();
    // Both copies could be moved by now. The restored "2" is preferred to the set-aside "3", which
    // is deleted once a live file is in place again.
    EXPECT_EQ(ReadPhoneFile(u"\\pim.vol"), "restored");
    EXPECT_FALSE(Exists(u"\\pim.vol2"));
    EXPECT_FALSE(Exists(u"\\pim.vol3"));
}

const std::u16string kPowerTimeouts = u"HKLM\\System\\CurrentControlSet\\Control\\Power\\Timeouts";
// Keeps a missing value (nullopt) apart from a timeout of 0, which means switched off; the tests
// below depend on the difference.
std::optional<uint32_t> PowerTimeout(const char16_t* name) {
    auto v = sim::registry::GetValue(kPowerTimeouts, name);
    if (!v) return std::nullopt;
    return Le32At(v->data, 0);
}

TEST_F(RestoreTest, PowerTimeoutsAreSavedAndSwitchedOff) {
    const std::u16string key = kPowerTimeouts;
    const auto dword = PowerTimeout;
    DisablePowerTimeouts();
    EXPECT_EQ(dword(u"ACSuspendTimeout"), 0u);
    EXPECT_EQ(dword(u"ACSuspendTimeout_bak"), 600u);
    EXPECT_EQ(dword(u"BattSuspendTimeout"), 0u);
    EXPECT_EQ(dword(u"BattSuspendTimeout_bak"), 180u);

    // With one timeout left in the key, the missing one must be neither created nor given a saved
    // value.
    ASSERT_TRUE(sim::registry::DeleteTree(key));
    ASSERT_TRUE(sim::registry::SetDword(key, u"ACSuspendTimeout", 300));
    DisablePowerTimeouts();
    EXPECT_EQ(dword(u"ACSuspendTimeout"), 0u);
    EXPECT_EQ(dword(u"ACSuspendTimeout_bak"), 300u);
    EXPECT_EQ(dword(u"BattSuspendTimeout"), std::nullopt);
    EXPECT_EQ(dword(u"BattSuspendTimeout_bak"), std::nullopt);

    ASSERT_TRUE(sim::registry::DeleteTree(key));
    DisablePowerTimeouts();
    // Switching off timeouts that do not exist must not leave an empty key behind.
    EXPECT_FALSE(sim::registry::KeyExists(key));
}

// A second restore before the post-restore program ran (the first was cut short) finds the timeouts
// switched off: the values saved by the first stay, and only a timeout the user set since is saved anew.
TEST_F(RestoreTest, PowerTimeoutsSavedByAnEarlierRestoreStay) {
    const std::u16string key = kPowerTimeouts;
    const auto dword = PowerTimeout;
    DisablePowerTimeouts();
    // This call finds 0 in both timeouts. Saving that would overwrite 600 and 180, and the user's
    // settings would be lost.
    DisablePowerTimeouts();
    EXPECT_EQ(dword(u"ACSuspendTimeout"), 0u);
    EXPECT_EQ(dword(u"ACSuspendTimeout_bak"), 600u);
    EXPECT_EQ(dword(u"BattSuspendTimeout"), 0u);
    EXPECT_EQ(dword(u"BattSuspendTimeout_bak"), 180u);

    // A value other than 0 can only have been set after the switch-off, so it replaces the saved
    // 600, while the battery timeout, still 0, keeps its saved 180.
    ASSERT_TRUE(sim::registry::SetDword(key, u"ACSuspendTimeout", 300));
    DisablePowerTimeouts();
    EXPECT_EQ(dword(u"ACSuspendTimeout_bak"), 300u);
    EXPECT_EQ(dword(u"BattSuspendTimeout_bak"), 180u);
}

TEST_F(RestoreTest, ClockIsSetForwardOnlyByARestoreOfAllData) {
    // A mask of 0 stands for all data; the backup made next, of one category, must leave the clock
    // alone.
    MakeBackup(0);
    MakeBackup(CATEGORY_ATOK_DICTIONARY, u"MV220KA_070420_153013");
    FILETIME created;
    SystemTimeToFileTime(&job->header.createdAt, &created);
    // A FILETIME counts units of 100 ns, so 10000 of them make a millisecond: 864000000000 units
    // are 86400000 ms, the day below.
    const int64_t createdMs = ((int64_t)created.dwHighDateTime << 32 | created.dwLowDateTime) / 10000;
    const int64_t day = 86400000;

    struct {
        const char* what;
        std::u16string name;
        int64_t clockMs;
        // The range includes earliest and excludes latest. Its width of one day leaves room for
        // the time that passes on the phone's clock during the restore, and is far less than the
        // 30 days the clock is moved by.
        int64_t earliest, latest; // where the clock must be after the restore
    } table[] = {
        {"all data, clock before the backup", kName, createdMs - 30 * day, createdMs, createdMs + day},
        {"all data, clock after the backup", kName, createdMs + 30 * day, createdMs + 30 * day,
         createdMs + 31 * day},
        {"one category, clock before the backup", u"MV220KA_070420_153013", createdMs - 30 * day,
         createdMs - 30 * day, createdMs - 29 * day},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        // Set anew for each row, since the restore before may have moved the clock.
        sim::clock::SetLocalNowMs(row.clockMs);
        NameBackup(row.name);
        job->flags = 0;
        ASSERT_TRUE(RestoreWorker(job.get())) << std::hex << job->flags;
        const int64_t now = sim::clock::LocalNowMs();
        EXPECT_GE(now, row.earliest);
        EXPECT_LT(now, row.latest);
    }
}

} // namespace
