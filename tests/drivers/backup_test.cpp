// Whole backups on a devsim phone: what a backup leaves behind, the sizes the count-only passes give, and
// how a backup ends when a platform call fails or the user cancels.
#include "tests/drivers/phone.h"

#include "platform/files.h"
#include "platform/sim/files_host.h"
#include "platform/sim/sim.h"
#include "tests/support/fault_sweep.h"

#include <gtest/gtest.h>

#include <functional>

using namespace drivertest;

namespace {

const std::u16string kWorkingCopies[] = {u"\\pim.vol2", u"\\pim.vol3",
                                         u"\\Windows\\ActiveSync\\GCounterFile.mmf2",
                                         u"\\Windows\\ActiveSync\\GCounterFile.mmf3"};

// The names in the card's backup folder.
std::vector<std::u16string> BackupFolderNames() {
    std::vector<std::u16string> names;
    vt::test::WalkPhoneTree(kBackupFolder, [&](const std::u16string&, const WIN32_FIND_DATAW& data) {
        names.push_back(data.cFileName);
        return false;
    });
    return names;
}

class BackupTest : public PhoneTest {
  protected:
    void SetUp() override {
        PhoneTest::SetUp();
        UsePhone();
    }

    // No trace of a backup: an empty backup folder and no working copy in the object store.
    void ExpectNoTrace() {
        EXPECT_TRUE(BackupFolderNames().empty()) << sim::ToUtf8(BackupFolderNames().front());
        for (const auto& copy : kWorkingCopies)
            EXPECT_FALSE(Exists(copy)) << sim::ToUtf8(copy);
    }

    int RunBackup(DWORD mask) {
        NameBackup();
        job->header.categoryMask = mask;
        job->flags = 0;
        return BackupWorker(job.get());
    }
};

TEST_F(BackupTest, BackupOfAllDataLeavesOneBk1AndNoInProgressBit) {
    MakeBackup(0);
    // The phone's volume in a subfolder is held open and cannot be read: it is on the warning list.
    EXPECT_EQ(job->flags, JF_WARNINGS) << std::hex << job->flags;
    EXPECT_EQ(std::u16string(job->warningText),
              u"バックアップできないファイルがありました。\n\\Application Data\\zimlamail\\zimlamail.vol\n");
    EXPECT_EQ(BackupFolderNames(), std::vector<std::u16string>{kName + u".BK1"});
    for (const auto& copy : kWorkingCopies)
        EXPECT_FALSE(Exists(copy)) << sim::ToUtf8(copy);
    const Container c = ReadContainer(HostPath(BackupFile(u".BK1")));
    EXPECT_EQ(c.count, c.fileSections + c.databaseSections + c.registrySections);
    EXPECT_GT(c.fileSections, 10);
    EXPECT_EQ(c.registrySections, 4) << "one section per root";
}

TEST_F(BackupTest, CountOnlyPassCountsTheRealSizeLessEightBytesPerSection) {
    for (DWORD mask : {0u, 0x01u, 0x02u, 0x04u, 0x08u, 0x10u, 0x20u}) {
        SCOPED_TRACE(mask);
        const std::u16string name = u"size" + sim::FromUtf8(std::to_string(mask));
        NameBackup(name);
        job->header.categoryMask = mask;
        ASSERT_TRUE(SizePass(job.get())) << std::hex << job->flags;
        EXPECT_EQ(job->flags & ~JF_WARNINGS, 0x11u);
        EXPECT_FALSE(Exists(BackupFile(u".TMP", name)));
        EXPECT_FALSE(Exists(BackupFile(u".BK1", name)));
        const DWORD counted = job->selectedSize;

        MakeBackup(mask, name);
        const Container c = ReadContainer(HostPath(BackupFile(u".BK1", name)));
        EXPECT_EQ(counted, c.plain.size() - 8 * c.count);
    }
}

TEST_F(BackupTest, SizeWorkerGivesACategoryWithoutDataTheSizeOfAnEmptyBackup) {
    ASSERT_TRUE(DeleteFileW(u"\\Windows\\ATOKSTAT.DAT"));
    ASSERT_TRUE(SizeWorker(job.get())) << std::hex << job->flags;
    // Tag 16, header 144, an index without entries 16, trailer 4.
    EXPECT_EQ(job->categorySize[5], 180u);
    for (int k = 0; k < 5; k++)
        EXPECT_GT(job->categorySize[k], 180u) << k;
    EXPECT_GT(job->fullSize, job->categorySize[0] + job->categorySize[1]);
    EXPECT_EQ(job->header.categoryMask, 0u);
    ExpectNoTrace();
}

TEST_F(BackupTest, SizeWorkerStopsAtTheFirstFailingPass) {
    for (DWORD& size : job->categorySize)
        size = 0xDEAD;
    job->fullSize = 0xDEAD;
    // Only the passes that reach the Orvane mail key fail: its own and the one of all data.
    sim::faults::FailPath("RegQueryInfoKeyW", u"HKEY_CURRENT_USER\\Software\\Talmo\\OmbrelMail",
                          ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SizeWorker(job.get()));
    EXPECT_EQ(job->flags, 0x11u | JF_IN_REGISTRY) << std::hex << job->flags;
    EXPECT_NE(job->categorySize[0], 0xDEADu);
    EXPECT_NE(job->categorySize[1], 0xDEADu);
    for (int k = 2; k < 6; k++)
        EXPECT_EQ(job->categorySize[k], 0xDEADu) << k;
    EXPECT_EQ(job->fullSize, 0xDEADu);
}

// A backup file's offsets are 32-bit: it holds at most 0xFFFFFFFF bytes. A file just under 4 GiB makes a
// backup larger than that: the count-only pass says so with that very figure, where it used to wrap to a
// few megabytes, and the backup stops before the file's first byte and leaves nothing behind: at once
// with that figure, or at the file's record when the figure is out of date. A file of 4 GiB or more is
// passed over as before. The files are sparse; the card has room for a few megabytes only, so a backup
// that wrote the file's contents would fail with an I/O error instead.
TEST_F(BackupTest, FileTooLargeForTheContainerStopsTheBackupBeforeItsFirstByte) {
    const std::u16string big = u"\\My Documents\\big.bin";
    struct Row {
        const char* what;
        uintmax_t size;
        DWORD mask;
        DWORD counted; // selectedSize of the count-only pass; 0: anything below the largest size
        DWORD sizeFlags;
        bool staleSize; // the backup is given a selectedSize of 0 instead of the counted one
        bool backedUp;
        DWORD backupFlags;
    } table[] = {
        {"just under 4 GiB in My Documents", 4294901760u, CATEGORY_MY_DOCUMENTS, 0xFFFFFFFFu, 0x11, false,
         false, JF_NO_SPACE},
        {"just under 4 GiB, all data, its size out of date", 4294901760u, 0, 0xFFFFFFFFu, 0x11 | JF_WARNINGS,
         true, false, JF_NO_SPACE | JF_WRITE_FAILED | JF_IN_FILES},
        {"4 GiB, left out", 4294967296u, CATEGORY_MY_DOCUMENTS, 0, 0x11 | JF_WARNINGS, false, true,
         JF_WARNINGS},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        vt::test::WriteHost(HostPath(big), "");
        fs::resize_file(HostPath(big), row.size);
        sim::files::Refresh();
        ASSERT_TRUE(sim::files::SetFreeBytes(sim::files::Volume::Store, 64u << 20));
        ASSERT_TRUE(sim::files::SetFreeBytes(sim::files::Volume::Card, 8u << 20));

        NameBackup();
        job->header.categoryMask = row.mask;
        ASSERT_TRUE(SizePass(job.get())) << std::hex << job->flags;
        EXPECT_EQ(job->flags, row.sizeFlags) << std::hex << job->flags;
        if (row.counted) {
            EXPECT_EQ(job->selectedSize, row.counted);
        } else {
            EXPECT_LT(job->selectedSize, 8u << 20);
        }

        if (row.staleSize) job->selectedSize = 0;
        job->flags = 0;
        EXPECT_EQ(BackupWorker(job.get()) != 0, row.backedUp);
        EXPECT_EQ(job->flags, row.backupFlags) << std::hex << job->flags;
        if (row.backedUp) {
            EXPECT_FALSE(HoldsText(ReadContainer(HostPath(BackupFile(u".BK1"))).plain, u"big.bin"));
            ASSERT_TRUE(DeleteFileW(BackupFile(u".BK1").c_str()));
        }
        ExpectNoTrace();
        ASSERT_TRUE(DeleteFileW(big.c_str()));
    }
}

struct Fatal {
    const char* what;
    std::function<void(PhoneTest&)> inject;
    DWORD mask;
    DWORD flags; // the status word the failed backup ends with
};

TEST_F(BackupTest, FailedBackupEndsWithItsReasonAndLeavesNothingBehind) {
    const std::u16string tmp = BackupFile(u".TMP");
    // The number of the last write of a backup of the PIM category: the largest n for which failing the
    // n-th write fails the backup.
    sim::faults::Record();
    ASSERT_TRUE(RunBackup(CATEGORY_PIM)) << std::hex << job->flags;
    const int lastWrite = sim::faults::Calls("WriteFile");
    sim::faults::Clear();
    ASSERT_TRUE(DeleteFileW(BackupFile(u".BK1").c_str()));
    ASSERT_LT(lastWrite, 2047);

    // A backup of all data that gets past the file sections has the held volume file on its warning list.
    const DWORD held = JF_WARNINGS;
    const Fatal table[] = {
        {"the .TMP cannot be created",
         [&](PhoneTest&) { sim::faults::FailPath("CreateFileW", tmp, ERROR_ACCESS_DENIED); }, 0,
         JF_WRITE_FAILED},
        {"the first write to the .TMP fails",
         [&](PhoneTest&) { sim::faults::FailPath("WriteFile", tmp, ERROR_WRITE_FAULT); }, 0,
         JF_IN_FILES | JF_WRITE_FAILED | JF_IO_ERROR},
        {"the card is full", [&](PhoneTest&) { sim::faults::FailPath("WriteFile", tmp, ERROR_DISK_FULL); },
         CATEGORY_PIM, JF_IN_FILES | JF_WRITE_FAILED | JF_IO_ERROR},
        {"the last write, of the buffered end of the file, fails",
         [&](PhoneTest&) { sim::faults::FailNth("WriteFile", lastWrite, ERROR_WRITE_FAULT); }, CATEGORY_PIM,
         JF_IO_ERROR},
        {"closing the .TMP fails",
         [&](PhoneTest&) { sim::faults::FailPath("CloseHandle", tmp, ERROR_WRITE_FAULT); }, 0,
         held | JF_WRITE_FAILED},
        {"the rename to .BK1 fails",
         [&](PhoneTest&) { sim::faults::FailPath("MoveFileW", tmp, ERROR_ACCESS_DENIED); }, 0,
         held | JF_IO_ERROR},
        {"the PIM volume cannot be copied",
         [&](PhoneTest&) { sim::faults::FailPath("CopyFileW", u"\\pim.vol", ERROR_DISK_FULL); }, CATEGORY_PIM,
         JF_IN_FILES},
        {"a registry key cannot be queried",
         [&](PhoneTest&) {
             sim::faults::FailPath("RegQueryInfoKeyW", u"HKEY_LOCAL_MACHINE\\Comm", ERROR_ACCESS_DENIED);
         },
         0, held | JF_IN_REGISTRY},
        {"a root's subkeys cannot be enumerated",
         [&](PhoneTest&) {
             sim::faults::FailPath("RegEnumKeyExW", u"HKEY_CLASSES_ROOT", ERROR_ACCESS_DENIED);
         },
         0, held | JF_IN_REGISTRY},
        {"the databases of the mail volume cannot be enumerated",
         [&](PhoneTest&) {
             sim::faults::FailPath("CeFindFirstDatabaseEx", u"\\cemail.vol", ERROR_INVALID_PARAMETER);
         },
         CATEGORY_PIM, JF_IN_DATABASES},
    };
    for (const Fatal& row : table) {
        SCOPED_TRACE(row.what);
        const std::string before = Snapshot();
        row.inject(*this);
        EXPECT_FALSE(RunBackup(row.mask));
        sim::faults::Clear();
        EXPECT_EQ(job->flags, row.flags) << std::hex << job->flags;
        ExpectNoTrace();
        EXPECT_EQ(SnapshotChanges(before, Snapshot()), "") << "a failed backup changed the phone";
    }
}

TEST_F(BackupTest, CancelledBackupLeavesNothingBehind) {
    // Before the first byte: the header is not part of a section.
    job->cancelRequested = 1;
    EXPECT_FALSE(RunBackup(0));
    EXPECT_EQ(job->flags, JF_CANCELLED) << std::hex << job->flags;
    ExpectNoTrace();

    // In the middle of the file sections: the user cancels when the first skipped file is reported.
    job->cancelRequested = 0;
    sim::faults::FailPath("CreateFileW", u"\\My Documents\\Personal\\大切なメモ.txt", ERROR_ACCESS_DENIED);
    sim::SetDebugCapture([this](std::u16string_view text) {
        if (text.starts_with(u"PreAppendWarningMessage")) job->cancelRequested = 1;
    });
    EXPECT_FALSE(RunBackup(0));
    EXPECT_EQ(job->flags, JF_CANCELLED | JF_WRITE_FAILED | JF_IN_FILES | JF_WARNINGS)
        << std::hex << job->flags;
    ExpectNoTrace();
}

TEST_F(BackupTest, LeftoverWorkingCopiesFailTheBackupAndAreCleanedUp) {
    // A backup that ended with the power: its copies are still there, and the copy of the PIM volume is
    // refused rather than overwritten.
    for (const auto& copy : kWorkingCopies)
        PutPhoneFile(copy, "left over");
    EXPECT_FALSE(RunBackup(CATEGORY_PIM));
    EXPECT_EQ(job->flags, JF_IN_FILES) << std::hex << job->flags;
    ExpectNoTrace();
    MakeBackup(CATEGORY_PIM);
}

struct Tolerated {
    const char* what;
    std::function<void()> inject;
    DWORD mask;
    std::u16string missing; // text the backup then does not hold
    DWORD flags;
};

TEST_F(BackupTest, ToleratedFailureGivesASoundBackupWithoutThatItem) {
    const Tolerated table[] = {
        {"a document fails the readability probe",
         [] {
             sim::faults::FailPath("CreateFileW", u"\\My Documents\\Personal\\大切なメモ.txt",
                                   ERROR_SHARING_VIOLATION);
         },
         CATEGORY_MY_DOCUMENTS, u"大切なメモ.txt", JF_WARNINGS},
        {"the mail volume cannot be mounted",
         [] { sim::faults::FailPath("CeMountDBVol", u"\\cemail.vol", ERROR_SHARING_VIOLATION); },
         CATEGORY_PIM, u"\\cemail.vol", 0},
    };
    for (const Tolerated& row : table) {
        SCOPED_TRACE(row.what);
        row.inject();
        MakeBackup(row.mask);
        sim::faults::Clear();
        EXPECT_EQ(job->flags, row.flags) << std::hex << job->flags;
        const Container c = ReadContainer(HostPath(BackupFile(u".BK1")));
        EXPECT_FALSE(HoldsText(c.plain, row.missing));

        job->flags = 0;
        EXPECT_TRUE(VerifyWorker(job.get())) << std::hex << job->flags;
        ASSERT_TRUE(DeleteFileW(BackupFile(u".BK1").c_str()));
    }
}

TEST_F(BackupTest, DatabaseThatCannotBeOpenedDoesNotFailTheBackupButItsVerification) {
    // Its section keeps the database's description and ends there; the restore's reading of it fails.
    sim::faults::FailPath("CeOpenDatabaseEx", u"\\cemail.vol\\", ERROR_ACCESS_DENIED);
    MakeBackup(CATEGORY_PIM);
    sim::faults::Clear();
    EXPECT_EQ(job->flags, 0u) << std::hex << job->flags;
    job->flags = 0;
    EXPECT_FALSE(VerifyWorker(job.get()));
    EXPECT_EQ(job->flags, JF_SIZE_ONLY | JF_SECTION_READ | JF_IN_DATABASES | JF_UNUSABLE)
        << std::hex << job->flags;
}

// Every call of these operations that a backup makes, sampled: whatever fails, the backup either ends
// with one complete .BK1 or leaves nothing at all, and it closes every handle it opened. The PIM category
// has sections of all three kinds and the two files that are read through a copy.
TEST_F(BackupTest, BackupFailingAtAnyPlatformCallLeavesACompleteBackupOrNothing) {
    const char* operations[] = {
        "LocalAlloc",       "CreateFileW",      "ReadFile",       "WriteFile",
        "CloseHandle",      "GetFileSize",      "FindFirstFileW", "FindNextFileW",
        "CopyFileW",        "RegOpenKeyExW",    "RegEnumKeyExW",  "RegEnumValueW",
        "RegQueryInfoKeyW", "CeEnumDBVolumes",  "CeMountDBVol",   "CeFindFirstDatabaseEx",
        "CeOidGetInfoEx",   "CeOpenDatabaseEx", "CeSeekDatabase", "CeReadRecordPropsEx"};
    const size_t handles = sim::OpenHandleCount();
    int failed = 0;
    const auto report = vt::test::SweepFaults(
        {.reset = [&] { DeleteFileW(BackupFile(u".BK1").c_str()); },
         .run = [&] { return RunBackup(CATEGORY_PIM) != 0; },
         .check =
             [&](const vt::test::FaultRun& run) {
                 EXPECT_EQ(sim::OpenHandleCount(), handles) << "a handle was left open";
                 for (const auto& copy : kWorkingCopies)
                     EXPECT_FALSE(Exists(copy)) << sim::ToUtf8(copy);
                 EXPECT_FALSE(Exists(BackupFile(u".TMP")));
                 if (run.succeeded) {
                     EXPECT_EQ(job->flags & (JF_IN_FILES | JF_IN_DATABASES | JF_IN_REGISTRY), 0u);
                     // What was passed over is missing, and the rest reads back; only a database that
                     // fails part way leaves a section that the verification refuses. Besides the database
                     // calls, that is an allocation for the database or its records failing.
                     if (!run.fault.operation.starts_with("Ce")) {
                         job->flags = 0;
                         const bool verified = VerifyWorker(job.get());
                         if (run.fault.operation == "LocalAlloc" && !verified) {
                             EXPECT_EQ(job->flags,
                                       JF_SIZE_ONLY | JF_SECTION_READ | JF_IN_DATABASES | JF_UNUSABLE)
                                 << std::hex << job->flags;
                         } else {
                             EXPECT_TRUE(verified) << std::hex << job->flags;
                         }
                     }
                     ASSERT_TRUE(DeleteFileW(BackupFile(u".BK1").c_str()));
                 } else {
                     failed++;
                     EXPECT_NE(job->flags & ~JF_WARNINGS, 0u) << "a failure without a reason";
                     EXPECT_FALSE(Exists(BackupFile(u".BK1")));
                 }
             }},
        {.operations = {std::begin(operations), std::end(operations)}});
    EXPECT_EQ(report.NeverReached(), std::vector<std::string>{}) << report.Table();
    EXPECT_GT(failed, 20);
}

TEST_F(BackupTest, BackupWorkerMakesTheCardFolderOnceAndRefusesWhatIsNoFolder) {
    ASSERT_TRUE(RemoveDirectoryW(kBackupFolder.c_str()));
    MakeBackup(CATEGORY_ATOK_DICTIONARY);
    EXPECT_TRUE(Attributes(kBackupFolder) & FILE_ATTRIBUTE_DIRECTORY);

    struct Refused {
        const char* what;
        std::u16string basePath;
        std::function<void()> arrange;
        DWORD flagsBefore;
    } table[] = {
        {"the folder is a file", kCard + u"\\NOFOLDER\\x",
         [] { PutPhoneFile(kCard + u"\\NOFOLDER", "a file"); }, 0},
        {"the folder cannot be made", kCard + u"\\NEW\\x",
         [] { sim::faults::FailPath("CreateDirectoryW", kCard + u"\\NEW", ERROR_ACCESS_DENIED); }, 0},
        {"the path has no folder", u"\\x", [] {}, 0},
        {"no card", kBackupFolder + u"\\x", [] {}, JF_NO_CARD},
    };
    for (auto& row : table) {
        SCOPED_TRACE(row.what);
        row.arrange();
        memcpy(job->basePath, row.basePath.c_str(), (row.basePath.size() + 1) * sizeof(char16_t));
        job->flags = row.flagsBefore;
        EXPECT_FALSE(BackupWorker(job.get()));
        EXPECT_EQ(job->flags, row.flagsBefore) << "these failures set no bit";
        EXPECT_FALSE(Exists(row.basePath + u".TMP"));
        EXPECT_FALSE(Exists(row.basePath + u".BK1"));
        sim::faults::Clear();
    }
}

TEST_F(BackupTest, DeleteBackupFilesRemovesTheBackupAndItsLeftoverOnly) {
    NameBackup();
    EXPECT_EQ(DeleteBackupFiles(job.get()), 1) << "nothing to delete";

    PutPhoneFile(BackupFile(u".BK1"), "backup");
    PutPhoneFile(BackupFile(u".TMP"), "left over");
    PutPhoneFile(BackupFile(u".BK1", u"MV220KA_070420_153013"), "another backup");
    EXPECT_EQ(DeleteBackupFiles(job.get()), 1);
    EXPECT_EQ(BackupFolderNames(), std::vector<std::u16string>{u"MV220KA_070420_153013.BK1"});

    PutPhoneFile(BackupFile(u".BK1"), "backup");
    PutPhoneFile(BackupFile(u".TMP"), "left over");
    ASSERT_TRUE(SetFileAttributesW(BackupFile(u".BK1").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(DeleteBackupFiles(job.get()), 0);
    EXPECT_FALSE(Exists(BackupFile(u".TMP"))) << "the leftover goes even when the backup cannot";

    job->flags = JF_NO_CARD;
    ASSERT_TRUE(SetFileAttributesW(BackupFile(u".BK1").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(DeleteBackupFiles(job.get()), 0);
    EXPECT_TRUE(Exists(BackupFile(u".BK1")));
}

} // namespace
