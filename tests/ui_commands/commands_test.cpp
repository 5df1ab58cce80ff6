// The backup, restore and delete-all commands from a stand-in main screen: their checks and questions,
// the jobs behind the progress dialog on a real image, the closing messages with their restart timers,
// and the restart that follows every way out once the device was prepared.
#include "device/device.h"
#include "engine/drivers/drivers.h"
#include "platform/databases.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/device.h"
#include "platform/sim/sim.h"
#include "resources/resource.h"
#include "tests/ui_commands/commands_kit.h"
#include "ui/jobhost/jobhost.h"
#include "ui/mainscreen/commands_screen.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace cmdtest {
namespace {

using vt::test::Exists;
using vt::test::PutPhoneFile;
using vt::test::ReadPhoneFile;

constexpr UINT kInfo = MB_ICONINFORMATION | MB_OK;
constexpr UINT kError = MB_ICONERROR | MB_OK;
const std::u16string kDocument = u"\\My Documents\\note.txt";
// The "%s" in the name has to reach the lists of skipped files literally; a message that used the
// path as a format string would not match the expected text.
const std::u16string kBusyDocument = u"\\My Documents\\100%s busy.txt";

// Adds two documents to the command fixture, one of which tests make unreadable or unwritable by
// path. The selection is My Documents alone, so a whole backup or restore can run in each case.
class CommandFlowTest : public CommandsTest {
  public:
    void SetUp() override {
        CommandsTest::SetUp();
        CreateDirectoryW(u"\\My Documents", nullptr);
        // The phone's Startup folder, where a restore leaves the post-restore program's shortcut.
        CreateDirectoryW(u"\\Windows\\スタートアップ", nullptr);
        ASSERT_TRUE(PutPhoneFile(kDocument, "the user's note"));
        ASSERT_TRUE(PutPhoneFile(kBusyDocument, "held open"));
        job->header.categoryMask = CATEGORY_MY_DOCUMENTS;
        job->fullSize = 0;
        SetUsb(0);
    }
    size_t Reboots() const { return sim::device::RebootRequests().size(); }
    // Before the preparation: no restart, the device not prepared, no handle left open.
    void ExpectDeviceUntouched(size_t handles) const {
        // `handles` is the count taken just before the command. A recorded radio suspension serves
        // as the sign that the preparation had begun.
        EXPECT_EQ(Reboots(), 0u);
        EXPECT_TRUE(sim::device::RadioSuspensions().empty()) << "the device was prepared";
        EXPECT_EQ(sim::OpenHandleCount(), handles);
    }
    bool Holds(const std::vector<std::u16string>& folder, const std::u16string& name) const {
        return std::find(folder.begin(), folder.end(), name) != folder.end();
    }
    // The progress dialog that is being made for the n-th job of the command, before its worker starts.
    void AtJob(int n, std::function<void(HWND dialog)> action) {
        // Counts SetTimer calls, of which a progress dialog makes one as it opens. In the backup
        // command 1 is the backup and 2 its verification; in the restore command 1 is the
        // verification and 2 the restore. The window is read from the job when the action runs,
        // because it does not exist when the action is armed.
        sim::faults::RunAtNth("SetTimer", n, [this, action] { action(job->notifyWindow); });
    }
    // "Old" backups under the names a backup made now or within the next second gets. Returns the names.
    std::vector<std::u16string> PutSameNameBackups() {
        // Names have a resolution of one second and the clock may move on before the command picks
        // its own. With files for both 153012 and 153013, a name taken at either second collides.
        std::vector<std::u16string> names;
        for (int plus : {0, 1}) {
            names.push_back(NameNow(plus) + u".BK1");
            PutPhoneFile(kBackups + names.back(), "old backup");
        }
        return names;
    }
    // Queues a tap at the middle of the button, in the button's own coordinates: an 80 by 24
    // button is hit at 40, 12. Being queued, it is handled once the dialog processes its messages.
    void TapCancelOf(HWND dialog) {
        RECT r{};
        GetClientRect(GetDlgItem(dialog, IDCANCEL), &r);
        sim::ui::QueueTap(GetDlgItem(dialog, IDCANCEL), r.right / 2, r.bottom / 2);
    }
};

// ---- Before the device is prepared: nothing changes ---------------------------------------------------

TEST_F(CommandFlowTest, BackupChecksEndWithoutAnyChange) {
    // A result of 1 does not mean that a backup was made: cancelling the USB question and keeping
    // the old backup give 1 as well, while a cancelled confirmation and too little space give 0.
    const struct {
        const char* name;
        std::function<void(CommandFlowTest&)> arrange;
        int result;
        JobFlags flags;
    } cases[] = {
        {"USB in, question cancelled",
         [](CommandFlowTest& t) {
             t.SetUsb(1);
             t.user.Expect(t.Box(IDS_MSG_UNPLUG_USB, MB_ICONWARNING | MB_OKCANCEL), IDCANCEL);
         },
         1, 0},
        {"USB asked again until it is out, then the confirmation cancelled",
         [](CommandFlowTest& t) {
             // The connection is probed again after each OK. The first OK finds the cable still in
             // and asks again; the second answer pulls it before returning, so the next probe
             // passes and the confirmation appears.
             t.SetUsb(1);
             t.user.Expect(t.Box(IDS_MSG_UNPLUG_USB, MB_ICONWARNING | MB_OKCANCEL), IDOK)
                 .Expect(t.Box(IDS_MSG_UNPLUG_USB, MB_ICONWARNING | MB_OKCANCEL),
                         [&t](const ShownBox&) {
                             t.SetUsb(0);
                             return IDOK;
                         })
                 .Tap(IDD_CONFIRM, IDCANCEL);
         },
         0, 0},
        {"USB state unknown: told once",
         [](CommandFlowTest& t) {
             // State 2 brings a plain notice, not a question, and the command goes on to the
             // confirmation.
             t.SetUsb(2);
             t.user.Expect(t.Box(IDS_MSG_CHECK_USB, kInfo), IDOK).Tap(IDD_CONFIRM, IDCANCEL);
         },
         0, 0},
        {"object store short of a new PIM volume",
         [](CommandFlowTest& t) {
             // The filler leaves at most 0x80000 bytes (512 KiB) free in the object store. No
             // confirmation is scripted, since this check ends the command before it.
             ULARGE_INTEGER caller{}, total{}, free{};
             ASSERT_TRUE(GetDiskFreeSpaceExW(nullptr, &caller, &total, &free));
             ASSERT_TRUE(PutPhoneFile(u"\\filler", std::string(free.QuadPart - 0x80000, 'f')));
             t.user.Expect(t.Box(IDS_MSG_LOW_STORAGE, MB_ICONWARNING | MB_OK), IDOK);
         },
         0, 0},
        {"store space unreadable: the check is left out",
         [](CommandFlowTest& t) {
             ULARGE_INTEGER caller{}, total{}, free{};
             ASSERT_TRUE(GetDiskFreeSpaceExW(nullptr, &caller, &total, &free));
             ASSERT_TRUE(PutPhoneFile(u"\\filler", std::string(free.QuadPart - 0x80000, 'f')));
             // Armed after the arrangement's own query, so the command's query is the one that
             // fails. The store is just as full as in the case before, yet the confirmation is
             // reached.
             sim::faults::FailNth("GetDiskFreeSpaceExW", 1, ERROR_NOT_READY);
             t.user.Tap(IDD_CONFIRM, IDCANCEL);
         },
         0, 0},
        {"card 1 byte short of selection + 32 KiB",
         [](CommandFlowTest& t) {
             // 10 MiB plus 32 KiB is 10,518,528 bytes and the card has 10,518,527. The
             // confirmation is answered first, because the card is checked after it.
             t.job->header.categoryMask = 0;
             t.job->fullSize = 10u << 20;
             t.app.cardSpaceKnown = 1;
             t.job->cardFreeBytes = (10u << 20) + 0x8000 - 1;
             t.user.Tap(IDD_CONFIRM, IDOK).Expect(t.Box(IDS_MSG_CARD_FULL, kError), IDOK);
         },
         0, JF_NO_SPACE},
        {"card exactly large enough; same name kept",
         [](CommandFlowTest& t) {
             // With 10,518,528 bytes free the size check passes. Reaching the question about the
             // existing name proves it, and answering No ends the command before the device is
             // prepared.
             t.job->header.categoryMask = 0;
             t.job->fullSize = 10u << 20;
             t.app.cardSpaceKnown = 1;
             t.job->cardFreeBytes = (10u << 20) + 0x8000;
             // Run as a script step just before the confirmation, so that the two seconds covered
             // by the names still fit when the command picks its own.
             t.user.Do([&t] { t.PutSameNameBackups(); })
                 .Tap(IDD_CONFIRM, IDOK)
                 .Expect(t.Box(IDS_MSG_NAME_EXISTS, MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2), IDNO);
         },
         1, 0},
        {"card space unknown: no card check; same name kept",
         [](CommandFlowTest& t) {
             t.job->header.categoryMask = 0;
             t.job->fullSize = 10u << 20;
             t.app.cardSpaceKnown = 0;
             // A single free byte would fail the check if the command looked at it while the space
             // is marked unknown.
             t.job->cardFreeBytes = 1;
             t.user.Do([&t] { t.PutSameNameBackups(); })
                 .Tap(IDD_CONFIRM, IDOK)
                 .Expect(t.Box(IDS_MSG_NAME_EXISTS, MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2), IDNO);
         },
         1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job->flags = 0;
        c.arrange(*this);
        // Counted after the arrangement, so that handles it may have opened are not charged to the
        // command.
        const size_t handles = sim::OpenHandleCount();
        EXPECT_EQ(RunFromOwner([this] { return RunBackupCommand(&app); }), c.result);
        EXPECT_EQ(job->flags & JF_NO_SPACE, c.flags);
        // Any new file would fail here, as its bytes differ from "old backup"; in cases that put
        // no old backups the folder is expected to be empty.
        for (const auto& name : BackupFolder())
            EXPECT_EQ(ReadPhoneFile(kBackups + name), "old backup") << "only the old backups are on the card";
        ExpectDeviceUntouched(handles);
        EXPECT_TRUE(user.Done()) << user.Report();
        // The next case needs its calls to succeed, the store free again, the cable out and no old
        // names on the card. Deleting the filler simply fails in cases that made none.
        sim::faults::Clear();
        DeleteFileW(u"\\filler");
        SetUsb(0);
        EmptyBackupFolder();
    }
}

// ---- The backup's jobs ------------------------------------------------------------------------------------

TEST_F(CommandFlowTest, BackupOutcomesEndInTheirMessageAndARestart) {
    // The restart timer goes with the messages for success and cancellation. After an error
    // message there is no timer, so the device restarts only once the user has answered.
    const struct {
        const char* name;
        std::function<void(CommandFlowTest&)> arrange; // before the confirmation's OK
        std::function<BoxMatch(CommandFlowTest&)> closing;
        int result;
        bool timer;      // timer 5 started before the closing message
        bool backupLeft; // the new .BK1 is on the card afterwards
    } cases[] = {
        {"done", [](CommandFlowTest&) {},
         [](CommandFlowTest& t) { return t.Box(IDS_MSG_BACKUP_DONE, kInfo); }, 1, true, true},
        {"backup cancelled", [](CommandFlowTest& t) { t.AtJob(1, [&t](HWND d) { t.TapCancelOf(d); }); },
         [](CommandFlowTest& t) { return t.Box(IDS_MSG_BACKUP_CANCELLED, kInfo); }, 0, true, false},
        {"backup failed: code shown",
         [](CommandFlowTest& t) {
             // Armed when the job's dialog opens, so that writes made earlier by the arrangement
             // and the command are not hit.
             t.AtJob(1, [](HWND) { sim::faults::FailFrom("WriteFile", 1, ERROR_DISK_FULL); });
         },
         [](CommandFlowTest& t) { return BoxMatch::Format(t.String(IDS_MSG_BACKUP_FAILED)).Type(kError); }, 0,
         false, false},
        {"worker cannot start",
         [](CommandFlowTest&) { sim::faults::FailNth("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY); },
         [](CommandFlowTest& t) { return BoxMatch::Format(t.String(IDS_MSG_BACKUP_FAILED)).Type(kError); }, 0,
         false, false},
        {"system volume without records",
         [](CommandFlowTest& t) {
             t.job->header.categoryMask = 0; // only a backup of all data needs the system volumes' records
             CEGUID volume;
             CREATE_INVALIDGUID(&volume);
             // CREATE_NEW makes a volume without any records and fails if the file exists already,
             // so this row can run only once per image.
             ASSERT_TRUE(CeMountDBVol(&volume, u"\\mxip_initdb.vol", CREATE_NEW));
             CeUnmountDBVol(&volume);
         },
         [](CommandFlowTest& t) { return t.Box(IDS_MSG_BACKUP_RESET, kError); }, 0, false, false},
        {"verification cancelled: the new files go",
         [](CommandFlowTest& t) { t.AtJob(2, [&t](HWND d) { t.TapCancelOf(d); }); },
         [](CommandFlowTest& t) { return t.Box(IDS_MSG_BACKUP_CANCELLED, kInfo); }, 0, true, false},
        {"verification failed: the new file stays",
         [](CommandFlowTest& t) {
             // The new backup's name is settled by the time the second job starts, so its path is
             // built then. Both opening and reading are made to fail, so the verification cannot
             // get at the bytes either way.
             t.AtJob(2, [&t](HWND) {
                 std::u16string file = std::u16string(t.job->basePath) + u".BK1";
                 sim::faults::FailPath("ReadFile", file, ERROR_READ_FAULT);
                 sim::faults::FailPath("CreateFileW", file, ERROR_SHARING_VIOLATION);
             });
         },
         [](CommandFlowTest& t) { return BoxMatch::Format(t.String(IDS_MSG_VERIFY_FAILED)).Type(kError); }, 0,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job->flags = 0;
        // One row changes the selection to all data; the rows after it need My Documents again.
        job->header.categoryMask = CATEGORY_MY_DOCUMENTS;
        sim::device::ClearRebootRequests();
        sim::ui::ClearJournal();
        const size_t handles = sim::OpenHandleCount();
        // The closing box is described before the command runs, when the status word is not known
        // yet. Messages with a code are therefore matched by their format here and compared
        // exactly further down.
        user.Do([&] { c.arrange(*this); }).Tap(IDD_CONFIRM, IDOK).Expect(c.closing(*this), IDOK);
        EXPECT_EQ(RunFromOwner([this] { return RunBackupCommand(&app); }), c.result);
        // The checks below use the same platform calls, which must work again before the folder is
        // read.
        sim::faults::Clear();
        const std::u16string made = vt::test::LeafName(job->basePath) + u".BK1";
        EXPECT_EQ(Holds(BackupFolder(), made), c.backupLeft) << sim::ToUtf8(made);
        EXPECT_EQ(TimerSetTimes(5).size(), c.timer ? 1u : 0u);
        EXPECT_EQ(Reboots(), 1u) << "every way out after the preparation restarts the device";
        EXPECT_FALSE(sim::device::RadioSuspensions().empty()) << "the device was prepared";
        EXPECT_EQ(job->workerThread, nullptr);
        EXPECT_EQ(sim::OpenHandleCount(), handles);
        const std::vector<ShownBox> shown = user.Shown();
        // The box about missing system volume records is an error too but shows no code, so the
        // text decides. Among the rows that show one, only the failed verification leaves the
        // backup, which tells the two strings apart.
        if (!shown.empty() && shown.back().type == kError &&
            shown.back().text.find(u"(エラーコード") != std::u16string::npos) {
            const UINT id = c.backupLeft ? IDS_MSG_VERIFY_FAILED : IDS_MSG_BACKUP_FAILED;
            EXPECT_EQ(shown.back().text, WithCode(id, job->flags)) << "the code is the status word";
        }
        EXPECT_TRUE(user.Done()) << user.Report();
        EmptyBackupFolder();
    }
}

TEST_F(CommandFlowTest, BackupVerificationCancelRemovesTheNewBackupAndItsTemporaryFile) {
    // The leftover is put there at the second job, after the backup job has finished with its own
    // files. An empty folder at the end therefore shows that the cancellation removed both the
    // ".BK1" and the ".TMP".
    AtJob(2, [this](HWND d) {
        // What an interrupted earlier attempt of the same name left.
        PutPhoneFile(std::u16string(job->basePath) + u".TMP", "left over");
        TapCancelOf(d);
    });
    user.Tap(IDD_CONFIRM, IDOK).Expect(Box(IDS_MSG_BACKUP_CANCELLED, kInfo), IDOK);
    EXPECT_EQ(RunFromOwner([this] { return RunBackupCommand(&app); }), 0);
    EXPECT_THAT(BackupFolder(), testing::IsEmpty());
}

TEST_F(CommandFlowTest, SkippedFilesAreListedBeforeTheClosingMessage) {
    sim::faults::FailPath("CreateFileW", kBusyDocument, ERROR_SHARING_VIOLATION);
    const std::u16string list = String(IDS_MSG_BACKUP_SKIPPED) + kBusyDocument + u"\n";
    // Cancel on the list only closes it: the backup still counts as done, with result 1 and its
    // file kept.
    user.Tap(IDD_CONFIRM, IDOK)
        .Expect(BoxMatch::Text(list).Type(MB_ICONWARNING | MB_OKCANCEL), IDCANCEL)
        .Expect(Box(IDS_MSG_BACKUP_DONE, kInfo), IDOK);
    EXPECT_EQ(RunFromOwner([this] { return RunBackupCommand(&app); }), 1);
    EXPECT_EQ(BackupFolder().size(), 1u);
}

TEST_F(CommandFlowTest, SameNameReplacedOnYes) {
    std::vector<std::u16string> old;
    // `old` is filled while the script runs, so it can be read only after RunFromOwner has
    // returned.
    user.Do([&] { old = PutSameNameBackups(); })
        .Tap(IDD_CONFIRM, IDOK)
        .Expect(Box(IDS_MSG_NAME_EXISTS, MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2), IDYES)
        .Expect(Box(IDS_MSG_BACKUP_DONE, kInfo), IDOK);
    EXPECT_EQ(RunFromOwner([this] { return RunBackupCommand(&app); }), 1);
    const std::u16string made = vt::test::LeafName(job->basePath) + u".BK1";
    // Either of the two prepared names may be the one taken, depending on the second in which the
    // command picked it.
    EXPECT_NE(std::find(old.begin(), old.end(), made), old.end()) << "the new backup took the old name";
    EXPECT_NE(ReadPhoneFile(kBackups + made), "old backup");
}

// ---- The restart timers --------------------------------------------------------------------------------

TEST_F(CommandFlowTest, ClosingMessageRestartsAfterFiveSecondsOrOnTheAnswer) {
    // `rebootResult` is 1 for an accepted restart, 0 for a refused one and -1 for a call that
    // fails. A refused request is still recorded, a failed call is not: refusal by timer and
    // command gives 2 requests, the failing call 0.
    const struct {
        const char* name;
        bool waitForTimer;
        int rebootResult;
        size_t reboots;
        size_t refusals; // message 42
    } cases[] = {
        {"timer first, the box still open", true, 1, 2, 0},
        {"answered first", false, 1, 1, 0},
        {"refused by the timer and by the command", true, 0, 2, 2},
        {"refused after the answer", false, 0, 1, 1},
        {"the restart call fails after the answer", false, -1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DeviceConfig()["reboot"] = {{"result", c.rebootResult < 0 ? 1 : c.rebootResult}};
        sim::device::ClearRebootRequests();
        sim::ui::ClearJournal();
        timerReboots.clear();
        user.Tap(IDD_CONFIRM, IDOK);
        if (c.waitForTimer) {
            // The steps follow the order on the screen. The timer fires while the closing message
            // is open, so a refusal box lies on top of it and has to be answered first.
            user.WaitForTimer(5);
            if (c.refusals) user.Expect(Box(IDS_MSG_REBOOT_FAILED, kInfo), IDOK);
        }
        user.Expect(Box(IDS_MSG_BACKUP_DONE, kInfo), [&c](const ShownBox&) {
            // Armed at the moment of the answer, so that earlier KernelIoControl calls of the
            // command still work.
            if (c.rebootResult < 0) sim::faults::FailFrom("KernelIoControl", 1, ERROR_NOT_SUPPORTED);
            return IDOK;
        });
        // The command asks for a restart itself after the answer, even if the timer has already
        // asked, so a refusal is reported a second time.
        if (c.refusals) user.Expect(Box(IDS_MSG_REBOOT_FAILED, kInfo), IDOK);
        EXPECT_EQ(RunFromOwner([this] { return RunBackupCommand(&app); }), 1);
        sim::faults::Clear();
        const auto requests = sim::device::RebootRequests();
        EXPECT_EQ(requests.size(), c.reboots);
        const auto set = TimerSetTimes(5);
        ASSERT_EQ(set.size(), 1u);
        if (c.waitForTimer) {
            ASSERT_EQ(timerReboots.size(), 1u);
            // The virtual clock makes an exact comparison possible: a timer set at 12,000 ms must
            // fire at 17,000 ms.
            EXPECT_EQ(timerReboots[0].atMs, set[0] + 5000);
            EXPECT_EQ(timerReboots[0].boxesOpen, 1u) << "message 12 is still open";
            ASSERT_FALSE(requests.empty());
            EXPECT_GE(requests[0].tickMs, set[0] + 5000);
        } else {
            EXPECT_TRUE(timerReboots.empty());
            // When the restart call failed there is no request whose time could be compared.
            if (!requests.empty()) {
                EXPECT_LT(requests[0].tickMs, set[0] + 5000);
            }
        }
        EXPECT_TRUE(user.Done()) << user.Report();
        EmptyBackupFolder();
    }
}

// ---- The restore ---------------------------------------------------------------------------------------

TEST_F(CommandFlowTest, RestoreChecksEndWithoutAnyChange) {
    // "BACKUP" is turned away while "backup" passes, so the name is compared with regard to case.
    // The cancelled USB question gives 1 here too, the other two ways out 0.
    const struct {
        const char* name;
        std::u16string backup;
        std::function<void(CommandFlowTest&)> arrange;
        int result;
    } cases[] = {
        {"USB question cancelled", u"MV310KA_070420_153012",
         [](CommandFlowTest& t) {
             t.SetUsb(1);
             t.user.Expect(t.Box(IDS_MSG_UNPLUG_USB, MB_ICONWARNING | MB_OKCANCEL), IDCANCEL);
         },
         1},
        {"the built-in tool's backup", u"BACKUP",
         [](CommandFlowTest& t) { t.user.Expect(t.Box(IDS_MSG_BUILTIN_BACKUP, kError), IDOK); }, 0},
        {"a name differing in case passes; confirmation cancelled", u"backup",
         [](CommandFlowTest& t) { t.user.Tap(IDD_CONFIRM, IDCANCEL); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeBackup(CATEGORY_MY_DOCUMENTS, c.backup);
        // Changed after the backup was made, so a restore that ran would show by bringing the old
        // text back.
        ASSERT_TRUE(PutPhoneFile(kDocument, "changed since the backup"));
        // The cable goes in only now, after MakeBackup has produced the file and left the job
        // describing it.
        c.arrange(*this);
        const size_t handles = sim::OpenHandleCount();
        EXPECT_EQ(RunFromOwner([this] { return RunRestoreCommand(&app); }), c.result);
        EXPECT_EQ(ReadPhoneFile(kDocument), "changed since the backup");
        ExpectDeviceUntouched(handles);
        EXPECT_TRUE(user.Done()) << user.Report();
        SetUsb(0);
        EmptyBackupFolder();
    }
}

TEST_F(CommandFlowTest, RestoreOutcomesEndInTheirMessageAndARestart) {
    // The status word is cleared once the verification ends, whether it passed, failed or was
    // cancelled. Only a failure of the restore itself leaves it set, so `codeKept` is true for
    // that row alone.
    const struct {
        const char* name;
        std::function<void(CommandFlowTest&)> arrange;
        std::function<BoxMatch(CommandFlowTest&)> closing;
        int result;
        bool timer;
        bool restored;
        bool codeKept; // the status word is still the one the message showed
    } cases[] = {
        {"done", [](CommandFlowTest&) {}, [](CommandFlowTest& t) { return t.Box(IDS_MSG_REBOOTING, kInfo); },
         1, true, true, false},
        {"verification cancelled", [](CommandFlowTest& t) { t.AtJob(1, [&t](HWND d) { t.TapCancelOf(d); }); },
         [](CommandFlowTest& t) { return t.Box(IDS_MSG_RESTORE_CANCELLED, kInfo); }, 0, true, false, false},
        {"verification failed",
         [](CommandFlowTest& t) {
             // Barred from the first job on, because MakeBackup and its probe had to open the same
             // file before.
             t.AtJob(1, [&t](HWND) {
                 sim::faults::FailPath("CreateFileW", std::u16string(t.job->basePath) + u".BK1",
                                       ERROR_SHARING_VIOLATION);
             });
         },
         [](CommandFlowTest& t) { return BoxMatch::Format(t.String(IDS_MSG_RESTORE_FAILED)).Type(kError); },
         0, false, false, false},
        {"restore failed",
         [](CommandFlowTest& t) {
             // By the second job the verification has read the file and passed, so it is the
             // restore's own opening that fails.
             t.AtJob(2, [&t](HWND) {
                 sim::faults::FailPath("CreateFileW", std::u16string(t.job->basePath) + u".BK1",
                                       ERROR_SHARING_VIOLATION);
             });
         },
         [](CommandFlowTest& t) { return BoxMatch::Format(t.String(IDS_MSG_RESTORE_FAILED)).Type(kError); },
         0, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The backup takes the document as it stands. Rows that restore nothing leave the changed
        // text behind, so a row expecting "the user's note" has to come before them.
        MakeBackup(CATEGORY_MY_DOCUMENTS, u"MV310KA_070420_153012");
        ASSERT_TRUE(PutPhoneFile(kDocument, "changed since the backup"));
        // A successful row installs this program; without the deletion, the later rows' check that
        // it is absent would find the earlier copy.
        DeleteFileW(u"\\Windows\\dovrik2.exe");
        sim::device::ClearRebootRequests();
        sim::ui::ClearJournal();
        // Starts as true, so that the check below fails if the action never runs.
        bool cancelEnabled = true;
        // Job 2 of the successful row is the restore itself. The other rows never get as far as a
        // 99th timer, so nothing is looked at there.
        AtJob(c.name == std::string("done") ? 2 : 99,
              [&](HWND d) { cancelEnabled = IsWindowEnabled(GetDlgItem(d, IDCANCEL)) != FALSE; });
        const size_t handles = sim::OpenHandleCount();
        user.Do([&] { c.arrange(*this); }).Tap(IDD_CONFIRM, IDOK).Expect(c.closing(*this), IDOK);
        EXPECT_EQ(RunFromOwner([this] { return RunRestoreCommand(&app); }), c.result);
        sim::faults::Clear();
        EXPECT_EQ(ReadPhoneFile(kDocument), c.restored ? "the user's note" : "changed since the backup");
        EXPECT_EQ(TimerSetTimes(6).size(), c.timer ? 1u : 0u);
        EXPECT_EQ(Reboots(), 1u);
        EXPECT_EQ(sim::OpenHandleCount(), handles);
        if (c.restored) {
            EXPECT_FALSE(cancelEnabled) << "the restore cannot be cancelled";
            EXPECT_EQ(job->flags, 0u);
            EXPECT_EQ(ReadPhoneFile(u"\\Windows\\dovrik2.exe"), "post-restore program");
            // In a shortcut file the number before "#" is the length of the command line after it:
            // "\Windows\dovrik2.exe" has 20 characters and " -N" adds 3, which makes 23.
            EXPECT_EQ(ReadPhoneFile(u"\\Windows\\スタートアップ\\dovrik2.lnk"),
                      "23#\\Windows\\dovrik2.exe -N");
        } else {
            EXPECT_FALSE(Exists(u"\\Windows\\dovrik2.exe"));
        }
        if (!c.codeKept) {
            EXPECT_EQ(job->flags, 0u) << "flags are cleared after the verification's end";
        }
        const std::vector<ShownBox> shown = user.Shown();
        if (c.codeKept) {
            ASSERT_FALSE(shown.empty());
            // The status word survives in this row, so the number in the message can be compared
            // with it exactly.
            EXPECT_EQ(shown.back().text, WithCode(IDS_MSG_RESTORE_FAILED, job->flags));
        }
        EXPECT_TRUE(user.Done()) << user.Report();
        sim::faults::Clear();
        EmptyBackupFolder();
    }
}

TEST_F(CommandFlowTest, RestoreListsFilesItCouldNotWrite) {
    MakeBackup(CATEGORY_MY_DOCUMENTS, u"MV310KA_070420_153012");
    // The phone file is barred only when the restore starts, because MakeBackup had to read it
    // first.
    AtJob(2, [](HWND) { sim::faults::FailPath("CreateFileW", kBusyDocument, ERROR_SHARING_VIOLATION); });
    const std::u16string list = String(IDS_MSG_RESTORE_SKIPPED) + kBusyDocument + u"\n";
    user.Tap(IDD_CONFIRM, IDOK)
        .Expect(BoxMatch::Text(list).Type(MB_ICONWARNING | MB_OKCANCEL), IDOK)
        .Expect(Box(IDS_MSG_REBOOTING, kInfo), IDOK);
    // A file that could not be written does not make the restore fail: the result is 1, the usual
    // closing message follows and the status word ends at 0.
    EXPECT_EQ(RunFromOwner([this] { return RunRestoreCommand(&app); }), 1);
    EXPECT_EQ(job->flags, 0u);
}

// ---- Delete all ----------------------------------------------------------------------------------------

TEST_F(CommandsTest, DeleteAllAsksThenDeletesEveryFinishedBackup) {
    // The result is FALSE when there was nothing to delete or the user refused. It is TRUE once
    // deleting was agreed to, even if a read-only backup stayed.
    const struct {
        const char* name;
        std::vector<std::u16string> files;
        std::u16string readOnly;
        std::vector<std::pair<UINT, int>> boxes; // string id and answer
        BOOL result;
        std::vector<std::u16string> left;
    } cases[] = {
        {"no backups", {u"X.TMP"}, u"", {{IDS_MSG_NO_BACKUPS, IDOK}}, FALSE, {u"X.TMP"}},
        {"refused", {u"A.BK1", u"B.BK1"}, u"", {{IDS_MSG_ASK_DELETE_ALL, IDNO}}, FALSE, {u"A.BK1", u"B.BK1"}},
        {"all deleted, the temporary file stays",
         {u"A.BK1", u"B.BK1", u"C.TMP"},
         u"",
         {{IDS_MSG_ASK_DELETE_ALL, IDYES}, {IDS_MSG_DELETED, IDOK}},
         TRUE,
         {u"C.TMP"}},
        {"a read-only backup stays",
         {u"A.BK1", u"B.BK1"},
         u"B.BK1",
         {{IDS_MSG_ASK_DELETE_ALL, IDYES}, {IDS_MSG_SOME_NOT_DELETED, IDOK}},
         TRUE,
         {u"B.BK1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty `readOnly` equals none of the names, so all files are then made without
        // attributes.
        for (const auto& f : c.files)
            ASSERT_TRUE(PutPhoneFile(kBackups + f, "backup", f == c.readOnly ? FILE_ATTRIBUTE_READONLY : 0));
        for (const auto& [id, answer] : c.boxes) {
            // The question has No as its default button; the other boxes are plain notices with
            // OK.
            const UINT type =
                id == IDS_MSG_ASK_DELETE_ALL ? MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2 : kInfo;
            user.Expect(Box(id, type), answer);
        }
        EXPECT_EQ(RunFromOwner([this] { return DeleteAllBackups(&app) ? 1 : 0; }), c.result);
        std::vector<std::u16string> left = BackupFolder();
        // Enumeration order is not relied on, so `left` in the table has to be written in sorted
        // order.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        EXPECT_TRUE(user.Done()) << user.Report();
        // Also removes the read-only backup, which would otherwise turn up in a following row.
        EmptyBackupFolder();
    }
}

} // namespace
} // namespace cmdtest
