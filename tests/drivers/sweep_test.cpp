// Fault sweeps over a whole restore and a whole verification of a backup of the PIM category (files, the
// mail volume's databases and registry keys) on a devsim phone: every platform operation they call fails
// in turn, at its first calls, the middle one and the last, once and from there on. After every run the
// phone must be sound: every handle, find handle, key and database closed, a failure given a reason, and
// nothing lost without a word.
#include "tests/drivers/phone.h"

#include "platform/files.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"
#include "tests/support/fault_sweep.h"

#include <gtest/gtest.h>

#include <set>

using namespace drivertest;
using vt::test::FaultMode;
using vt::test::FaultOutcome;
using vt::test::FaultRun;

namespace {

constexpr DWORD kRestoreMode = JF_WIPE | JF_KEEP_GOING;
const std::u16string kSyncCounter = u"\\Windows\\ActiveSync\\GCounterFile.mmf";

// How a restore lives with each operation failing, from what the code does with its result.
enum class Expect {
    // Every fault that fires fails the restore or leaves a reason in the status word.
    Reported,
    // A fault of one call is met by trying again (a key is created three times, a database is emptied
    // again); a fault from there on is reported.
    Retried,
    // Some or all of its calls are steps whose results the restore does not test: the wipe before the
    // sections, the touch calibration kept aside, the shell's notification, the flushes, the PIM volume
    // and the synchronisation counter swapped into place, and the post-restore installation (a shortcut
    // is written through CreateFileW, WriteFile and CloseHandle). A fault there may pass without a word.
    Unchecked,
};

const std::map<std::string, Expect> kRestoreExpectations = {
    {"CeDeleteRecord", Expect::Retried},
    {"CeFlushDBVol", Expect::Unchecked},
    {"CeMountDBVol", Expect::Reported},
    {"CeOidGetInfoEx", Expect::Reported},
    {"CeOpenDatabaseEx", Expect::Retried}, // the emptying round opens the database again
    {"CeSeekDatabase", Expect::Retried},
    {"CeUnmountDBVol", Expect::Reported},
    {"CeWriteRecordProps", Expect::Reported},
    {"CloseHandle", Expect::Unchecked}, // the backup file, only read; a restored file's close is reported
    {"CopyFileW", Expect::Unchecked},
    {"CreateDirectoryW", Expect::Reported},
    {"CreateFileW", Expect::Unchecked}, // the shortcut; the backup and a restored file are reported
    {"DeleteFileW", Expect::Unchecked},
    {"FindClose", Expect::Unchecked},
    {"FindFirstFileW", Expect::Unchecked},
    {"FindNextFileW", Expect::Unchecked},
    {"FindWindowW", Expect::Unchecked},
    {"GetFileAttributesW", Expect::Unchecked}, // the swap's test for the restored volume
    {"GetFileSize", Expect::Reported},
    {"LocalAlloc", Expect::Reported},
    {"MoveFileW", Expect::Unchecked},
    {"PostMessageW", Expect::Unchecked},
    {"ReadFile", Expect::Reported},
    {"RegCloseKey", Expect::Unchecked}, // the wipe's and the settings'; a restored key's close is reported
    {"RegCreateKeyExW", Expect::Retried},
    {"RegDeleteKeyW", Expect::Unchecked},
    {"RegDeleteValueW", Expect::Unchecked},
    {"RegEnumKeyExW", Expect::Unchecked},
    {"RegFlushKey", Expect::Unchecked},
    {"RegOpenKeyExW", Expect::Unchecked},
    {"RegQueryValueExW", Expect::Unchecked},
    {"RegSetValueExW",
     Expect::Unchecked}, // the power timeouts and adapter names; a restored value's is reported
    {"RemoveDirectoryW", Expect::Unchecked},
    {"SHCreateShortcut", Expect::Unchecked},
    {"SetFileAttributesW", Expect::Unchecked}, // the wipe's and the swap's; a restored file's is reported
    {"SetFilePointer", Expect::Reported},
    {"SetFileTime", Expect::Reported},
    {"WriteFile", Expect::Unchecked}, // the shortcut; a restored file's write is reported
};

// What a restore of the PIM category puts back, read without the code under test: its files (the PIM
// volume and the synchronisation counter left out: steps whose results are not tested swap them into
// place), its registry keys and the mail volume's databases.
std::string RestoredData() {
    std::map<std::u16string, std::string> files;
    ListFiles(u"\\Windows\\Messaging", files);
    ListFiles(u"\\Windows\\ActiveSync", files);
    ListFiles(u"\\Windows\\System", files);
    std::string out;
    for (const auto& [path, line] : files) {
        const bool mky = path.ends_with(u".mky") && path.starts_with(u"\\windows\\system\\");
        const bool data = !path.starts_with(u"\\windows\\system\\") || mky;
        if (data && path.find(u"gcounterfile.mmf") == std::u16string::npos)
            out += sim::ToUtf8(path) + ": " + line + "\n";
    }
    for (const char16_t* key :
         {u"HKCU\\Software\\Microsoft\\ActiveSync", u"HKCU\\Software\\Microsoft\\Inbox",
          u"HKCU\\System\\State\\Appointments", u"HKCU\\System\\State\\Messages",
          u"HKCU\\System\\State\\Tasks", u"HKLM\\SOFTWARE\\Microsoft\\AddrBook",
          u"HKLM\\SOFTWARE\\Microsoft\\Calendar", u"HKLM\\SOFTWARE\\Microsoft\\Inbox",
          u"HKLM\\SOFTWARE\\Microsoft\\Notes", u"HKLM\\SOFTWARE\\Microsoft\\Pim", u"HKLM\\System\\Inbox"})
        out += sim::registry::Dump(key);
    sim::databases::FlushAll();
    return out + sim::databases::Dump(u"\\cemail.vol");
}

// The references programs hold on the mounted volumes, in all.
int MountReferences() {
    int references = 0;
    for (const auto& volume : sim::databases::MountedVolumes())
        references += volume.references;
    return references;
}

std::string Describe(const FaultRun& run, DWORD flags) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08x", flags);
    return vt::test::Describe(run.fault) + " (" + vt::test::Name(run.outcome) + ", flags " + text + ")";
}

class FaultSweepTest : public PhoneTest {
  protected:
    void SetUp() override {
        PhoneTest::SetUp();
        UsePhone();
        MakeBackup(CATEGORY_PIM);
    }
};

TEST_F(FaultSweepTest, RestoreFailingAtAnyPlatformCallEndsSoundAndNamesWhatItLost) {
    vt::test::ImageCheckpoint checkpoint(image);
    // What a restore without faults gives, to compare a faulted restore that reports nothing with.
    job->flags = 0;
    ASSERT_TRUE(RestoreWorker(job.get())) << std::hex << job->flags;
    ASSERT_EQ(job->flags, kRestoreMode) << std::hex << job->flags;
    const std::string restored = RestoredData();
    checkpoint.Restore();
    const size_t handles = sim::OpenHandleCount();
    const int mounts = MountReferences();

    std::set<std::string> silent; // operations with a fault that passed without a word
    vt::test::Sweep sweep;
    sweep.reset = [&] { checkpoint.Restore(); };
    sweep.run = [&] {
        job->flags = 0;
        return RestoreWorker(job.get()) != 0;
    };
    sweep.check = [&](const FaultRun& run) {
        SCOPED_TRACE(Describe(run, job->flags));
        EXPECT_EQ(sim::OpenHandleCount(), handles) << "a handle, find handle, key or database stays open";
        // An unmount that fails keeps its reference, as on the phone; every other one is released.
        const int keptByFault = run.fault.operation == "CeUnmountDBVol" ? run.fired : 0;
        EXPECT_EQ(MountReferences(), mounts + keptByFault) << "a volume stays mounted";
        EXPECT_TRUE(Exists(u"\\pim.vol")) << "the PIM volume is gone";
        const DWORD reasons = job->flags & ~kRestoreMode;
        // Both are held open, so the wipe leaves them, and each is replaced only by its restored copy. When
        // the counter's copy cannot be moved in and the counter cannot be moved back either, it waits
        // beside its place.
        EXPECT_TRUE(Exists(kSyncCounter) || Exists(kSyncCounter + u"3"))
            << "the synchronisation counter is gone";
        if (!run.succeeded) {
            EXPECT_TRUE(job->flags & JF_UNUSABLE);
            EXPECT_NE(reasons & ~JF_UNUSABLE, 0u) << "a failure without a reason";
            return;
        }
        if (run.outcome != FaultOutcome::Tolerated || reasons != 0) return;
        silent.insert(run.fault.operation);
        // Nothing that the restore puts back may be missing when it reports nothing.
        EXPECT_EQ(RestoredData(), restored) << "a fault lost restored data without a word";
        const auto expect = kRestoreExpectations.find(run.fault.operation);
        ASSERT_NE(expect, kRestoreExpectations.end()) << "no expectation for this operation";
        if (expect->second == Expect::Reported ||
            (expect->second == Expect::Retried && run.fault.mode == FaultMode::From))
            ADD_FAILURE() << "a fault of an operation whose failures are reported passed without a word";
    };
    const auto report = vt::test::SweepFaults(sweep, {.callsPerOperation = 4});

    // The table knows every operation the restore calls, and each of them was reached.
    for (const auto& [operation, calls] : report.calls)
        EXPECT_TRUE(kRestoreExpectations.count(operation)) << operation << " has no expectation";
    for (const auto& [operation, expect] : kRestoreExpectations)
        EXPECT_TRUE(report.calls.count(operation)) << "the restore no longer calls " << operation;
    EXPECT_EQ(report.NeverReached(), std::vector<std::string>{}) << report.Table();
    // An operation marked unchecked of which every fault was reported belongs in a stricter row.
    for (const auto& [operation, expect] : kRestoreExpectations) {
        if (expect == Expect::Unchecked && report.calls.count(operation)) {
            EXPECT_TRUE(silent.count(operation)) << operation << ": every fault was reported";
        }
    }
}

TEST_F(FaultSweepTest, VerificationFailingAtAnyPlatformCallFailsAndChangesNothing) {
    const std::string before = Snapshot();
    const size_t handles = sim::OpenHandleCount();
    const int mounts = MountReferences();
    // The backup file is only read, and a verification changes nothing the flush could lose: neither
    // fault stops the work.
    const std::set<std::string> harmless = {"CloseHandle", "RegFlushKey"};
    vt::test::Sweep sweep;
    // Nothing to put back: a verification changes nothing, as every run checks.
    sweep.reset = [] {};
    sweep.run = [&] {
        job->flags = 0;
        return VerifyWorker(job.get()) != 0;
    };
    sweep.check = [&](const FaultRun& run) {
        SCOPED_TRACE(Describe(run, job->flags));
        EXPECT_EQ(sim::OpenHandleCount(), handles) << "a handle stays open";
        EXPECT_EQ(MountReferences(), mounts) << "a volume stays mounted";
        if (run.succeeded) {
            EXPECT_TRUE(harmless.count(run.fault.operation)) << "a verification that a fault stopped passed";
            EXPECT_EQ(job->flags, JF_SIZE_ONLY) << std::hex << job->flags;
        } else {
            EXPECT_TRUE(job->flags & JF_UNUSABLE);
            EXPECT_NE(job->flags & ~(JF_SIZE_ONLY | JF_UNUSABLE), 0u) << "a failure without a reason";
        }
        EXPECT_EQ(SnapshotChanges(before, Snapshot()), "") << "the verification changed the phone";
    };
    const auto report = vt::test::SweepFaults(sweep, {.callsPerOperation = 4});
    EXPECT_EQ(report.NeverReached(), std::vector<std::string>{}) << report.Table();
    for (const std::string& operation : harmless)
        EXPECT_TRUE(report.calls.count(operation)) << "the verification no longer calls " << operation;
}

} // namespace
