// The progress dialog around a worker routine (its counters, bar, cancel paths and start failures), the
// start confirmation and the warning list, on the real resources with the scripted user.
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "resources/resource.h"
#include "tests/ui_commands/commands_kit.h"
#include "engine/warnings.h"
#include "ui/jobhost/job_dialog.h"
#include "ui/jobhost/jobhost.h"
#include "ui/messages/messages.h"

#include <gmock/gmock.h>

#include <atomic>
#include <stdexcept>

namespace cmdtest {
namespace {

// What the test routine does: it publishes its counters, then runs for `runMs` of phone time, seeing a
// cancel request when `noticesCancel`, and returns `result`.
struct RoutinePlan {
    // The defaults give a plain successful run: no expected size, a run longer than one tick, and
    // a cancel request that is obeyed. A test changes just the fields it is about.
    DWORD expected = 0;
    DWORD done = 0;
    DWORD runMs = 1500;
    bool noticesCancel = true;
    int result = 1;
    bool throws = false;
};
// Global because the worker calls the routine through a plain function pointer whose one argument
// is the job. The test fills it in before the dialog starts the worker and leaves it alone while
// the worker runs.
RoutinePlan plan;
// This and sawCancel are written on the worker's thread and read on the test's, hence atomic.
std::atomic<int> routineRuns{0};
std::atomic<bool> sawCancel{false};

// Runs on the worker thread. It publishes the counters once and then polls the cancel request, so
// a tick shows fixed numbers that a test can compare exactly.
int PlannedRoutine(BackupJob* job) {
    routineRuns++;
    if (plan.throws) throw std::runtime_error("fault in the routine");
    StoreShared(job->expectedBytes, plan.expected);
    StoreShared(job->bytesDone, plan.done);
    // The unsigned difference below stays right even if the tick count wraps during the run.
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < plan.runMs) {
        if (LoadShared(job->cancelRequested)) {
            sawCancel = true;
            if (plan.noticesCancel) {
                // The flag is what makes the outcome JOB_CANCELLED; a return of 0 without it
                // counts as JOB_FAILED.
                job->flags |= JF_CANCELLED;
                return 0;
            }
        }
        // Short sleeps bound how late a cancel request is seen: about 100 ms of phone time.
        Sleep(100);
    }
    return plan.result;
}

class ProgressDialogTest : public CommandsTest {
  protected:
    void SetUp() override {
        CommandsTest::SetUp();
        // The plan and the two atomics are globals and outlive a test, so each test starts by
        // putting them back.
        plan = RoutinePlan{};
        routineRuns = 0;
        sawCancel = false;
        job->flags = 0;
        job->progressShift = 0;
        job->progressTitleId = IDS_TITLE_BACKUP;
        job->progressTextId = IDS_TEXT_BACKUP;
    }
    // Takes the start time just before the dialog opens, so the seconds shown count from zero. A
    // test that needs an earlier start calls RunJobDialog itself.
    int Run(DWORD noCancel = 0) {
        job->startTick = GetTickCount();
        return RunJobDialog(job.get(), PlannedRoutine, noCancel);
    }
    HWND Front() const { return sim::ui::FindDialog(IDD_PROGRESS); }
    // A control that does not exist gives an empty WindowInfo, so the test fails on a comparison
    // and not on reading an empty optional.
    sim::ui::WindowInfo Item(int id) const {
        auto info = sim::ui::Describe(GetDlgItem(Front(), id));
        return info ? *info : sim::ui::WindowInfo{};
    }
    // After the dialog: nothing of the run is left on the job.
    void ExpectRunCleared() {
        EXPECT_EQ(job->workerThread, nullptr);
        EXPECT_EQ(job->workerRoutine, nullptr);
        EXPECT_EQ(job->notifyWindow, nullptr);
        EXPECT_EQ(job->progressStatsWindow, nullptr);
        // The title goes with the run: a second Run in the same test has none unless the test sets
        // it again. The flags and progressShift are not checked here, since they stay for the
        // caller to read.
        EXPECT_EQ(job->progressTitleId, 0u);
        EXPECT_EQ(job->noCancel, 0u);
        EXPECT_EQ(job->cancelRequested, 0u);
    }
};

TEST_F(ProgressDialogTest, ShowsTitleTextAndFocusedCancel) {
    sim::ui::WindowInfo dialog, cancel, text, counters;
    // Do just queues the step. It runs while Run below is inside the modal dialog, so the values
    // are copied out and compared after the dialog has closed.
    user.Do([&] {
        dialog = *sim::ui::Describe(Front());
        cancel = Item(IDCANCEL);
        text = Item(IDC_PROGRESS_TEXT);
        counters = Item(IDC_PROGRESS_COUNTERS);
    });
    EXPECT_EQ(Run(), JOB_DONE);
    EXPECT_EQ(dialog.text, String(IDS_TITLE_BACKUP));
    EXPECT_EQ(text.text, String(IDS_TEXT_BACKUP));
    EXPECT_EQ(counters.text, u"Working...");
    EXPECT_EQ(cancel.text, u"キャンセル (&C)");
    EXPECT_TRUE(cancel.enabled);
    EXPECT_TRUE(cancel.focus);
    EXPECT_NE(dialog.left, 82) << "portrait keeps the template's centring";
    ExpectRunCleared();
}

TEST_F(ProgressDialogTest, WithoutTitleTheCaptionIsTheProgramsAndTheTextStaysEmpty) {
    job->progressTitleId = 0;
    // Set although the title is 0: the missing title alone must be enough to leave the text empty.
    job->progressTextId = IDS_TEXT_BACKUP;
    sim::ui::WindowInfo dialog, text;
    user.Do([&] {
        dialog = *sim::ui::Describe(Front());
        text = Item(IDC_PROGRESS_TEXT);
    });
    EXPECT_EQ(Run(), JOB_DONE);
    EXPECT_EQ(dialog.text, u"Vantrell Ver.2");
    EXPECT_EQ(text.text, u"");
}

TEST_F(ProgressDialogTest, LandscapePlacesTheDialog) {
    sim::ui::Rotate();
    sim::ui::WindowInfo dialog;
    user.Do([&] { dialog = *sim::ui::Describe(Front()); });
    EXPECT_EQ(Run(), JOB_DONE);
    // Turned back as soon as the dialog is gone, so that the tests that follow find the screen in
    // portrait.
    sim::ui::Rotate();
    EXPECT_EQ(dialog.left, 82);
    EXPECT_EQ(dialog.top, 55);
    EXPECT_EQ(dialog.width, 476);
    EXPECT_EQ(dialog.height, 336);
}

TEST_F(ProgressDialogTest, EachTickShowsCountersBarAndResetsTheIdleTimer) {
    // The bar takes bytes shifted right by the smallest count that brings the expected size to 255
    // or less. For 734003200 bytes, 21 places still give 350 and 22 give 175; the 367001600 done
    // become 87. For 2048 bytes, 3 places give 256, so it takes 4. The text shows done before
    // expected, in whole KB: 5000 bytes are 4 KB.
    const struct {
        const char* name;
        DWORD expected, done;
        DWORD earlierMs; // startTick this much before the dialog: a second job of one command
        std::u16string counters;
        int rangeHigh, position;
        DWORD shift;
    } cases[] = {
        {"no expected size: two lines, bar untouched", 0, 5000, 0, u"4 KB\r\n1 sec\r\n", 100, 0, 0},
        {"255 bytes: no shift", 255, 100, 0, u"0 KB\r\n0 KB\r\n1 sec\r\n", 255, 100, 0},
        {"256 bytes: shift 1", 256, 256, 0, u"0 KB\r\n0 KB\r\n1 sec\r\n", 128, 128, 1},
        {"700 MiB: shift 22", 734003200, 367001600, 0, u"358400 KB\r\n716800 KB\r\n1 sec\r\n", 175, 87, 22},
        {"seconds go on from the first job", 2048, 1024, 7000, u"1 KB\r\n2 KB\r\n8 sec\r\n", 128, 64, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plan.expected = c.expected;
        plan.done = c.done;
        plan.runMs = 800; // one tick (at 1000 ms) before the worker ends, so each case's wait is its own
        // The shift stays on the job after the dialog, so the one from the case before is removed
        // first.
        job->progressShift = 0;
        idleResets = 0;
        sim::ui::WindowInfo counters, bar;
        int resetsAtTick = 0;
        // The look waits for timer 4, the progress tick: before it the counters still read
        // "Working...".
        user.WaitForTimer(4).Do([&] {
            counters = Item(IDC_PROGRESS_COUNTERS);
            bar = Item(IDC_PROGRESS_BAR);
            // Copied at the tick, so resets that come later in the run do not count.
            resetsAtTick = idleResets;
        });
        // Not through Run, which would set the start to now. With 7000 ms taken off, the tick at
        // 1000 ms shows 8 sec.
        job->startTick = GetTickCount() - c.earlierMs;
        EXPECT_EQ(RunJobDialog(job.get(), PlannedRoutine, 0), JOB_DONE);
        EXPECT_EQ(counters.text, c.counters);
        EXPECT_EQ(bar.rangeLow, 0);
        EXPECT_EQ(bar.rangeHigh, c.rangeHigh);
        EXPECT_EQ(bar.position, c.position);
        EXPECT_EQ(job->progressShift, c.shift);
        EXPECT_EQ(resetsAtTick, 2) << "one reset when the worker starts, one per tick";
    }
}

TEST_F(ProgressDialogTest, CancelPathsRequestAndTheWorkerDecides) {
    const struct {
        const char* name;
        std::function<void(ScriptedUser&)> input;
        bool noticesCancel;
        int result;
    } cases[] = {
        {"Cancel tapped twice",
         [](ScriptedUser& u) { u.Tap(IDD_PROGRESS, IDCANCEL).Tap(IDD_PROGRESS, IDCANCEL); }, true,
         JOB_CANCELLED},
        {"Back key on the button", [](ScriptedUser& u) { u.Key(VK_BACK); }, true, JOB_CANCELLED},
        {"Enter acts as Cancel", [](ScriptedUser& u) { u.Key(VK_RETURN); }, true, JOB_CANCELLED},
        {"Escape", [](ScriptedUser& u) { u.Key(VK_ESCAPE); }, true, JOB_CANCELLED},
        {"routine ends without looking", [](ScriptedUser& u) { u.Tap(IDD_PROGRESS, IDCANCEL); }, false,
         JOB_DONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plan.noticesCancel = c.noticesCancel;
        sawCancel = false;
        // JF_CANCELLED from the case before would still be on the job and is part of how the
        // outcome is chosen.
        job->flags = 0;
        std::u16string button;
        bool open = false;
        // Queued before the look, so the button's text and the open dialog are seen after the
        // cancel request and before the worker has ended.
        c.input(user);
        user.Do([&] {
            button = Item(IDCANCEL).text;
            open = Front() != nullptr;
        });
        EXPECT_EQ(Run(), c.result);
        // Holds in the last case too: the request reaches the routine, which ignores it, and the
        // job still ends as done.
        EXPECT_TRUE(sawCancel);
        EXPECT_TRUE(open) << "the dialog waits for the worker";
        EXPECT_EQ(button, String(IDS_CANCELLING));
        ExpectRunCleared();
    }
}

TEST_F(ProgressDialogTest, WithoutCancelNoInputStopsTheJob) {
    // Starts as true so that the check below fails if the step never ran.
    bool enabled = true;
    user.Do([&] { enabled = Item(IDCANCEL).enabled; }).Key(VK_ESCAPE).Key(VK_BACK).Key(VK_RETURN).Do([&] {
        PostMessageW(Front(), WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(Run(1), JOB_DONE);
    EXPECT_FALSE(enabled);
    // The routine polls the request throughout its run, so a request made by one of these inputs
    // would have been seen.
    EXPECT_FALSE(sawCancel);
    ExpectRunCleared();
}

TEST_F(ProgressDialogTest, FaultsEndTheJobAsFailed) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        bool routineRuns;
        JobFlags flags;
    } cases[] = {
        {"the routine throws", [] { plan.throws = true; }, true, JF_WORKER_FAULT},
        {"the thread cannot be made",
         [] { sim::faults::FailNth("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY); }, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plan = RoutinePlan{};
        routineRuns = 0;
        job->flags = 0;
        // The timer check below must not find ticks set by the case before.
        sim::ui::ClearJournal();
        // Counted before the run and compared after it, so a thread handle left open shows as a
        // difference.
        const size_t handles = sim::OpenHandleCount();
        // After the plan is reset, which would otherwise wipe out the throw this sets up.
        c.arrange();
        EXPECT_EQ(Run(), JOB_FAILED);
        Sleep(10); // the worker's own end, after its post
        EXPECT_EQ(routineRuns, c.routineRuns ? 1 : 0);
        // Compares the whole value: a thread that could not be made leaves no flag at all, not
        // even the fault bit.
        EXPECT_EQ(job->flags, c.flags);
        EXPECT_EQ(sim::OpenHandleCount(), handles);
        if (!c.routineRuns) {
            EXPECT_TRUE(TimerSetTimes(4).empty()) << "no tick without a worker";
        }
        ExpectRunCleared();
        sim::faults::Clear();
    }
}

TEST_F(ProgressDialogTest, ASecondWorkerIsRefused) {
    // An event that is never signalled takes the place of a running worker's handle. It is enough
    // for the dialog to see that workerThread is taken.
    HANDLE running = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    job->workerThread = running;
    EXPECT_EQ(Run(), JOB_FAILED);
    EXPECT_EQ(routineRuns, 0);
    EXPECT_EQ(job->workerThread, running) << "the running worker's handle is not the dialog's";
    // Taken off the job before it is closed, so the job does not keep a dead handle.
    job->workerThread = nullptr;
    CloseHandle(running);
}

// ---- The start confirmation ------------------------------------------------------------------------------

class ConfirmStartTest : public CommandsTest {
  protected:
    HWND Front() const { return sim::ui::FindDialog(IDD_CONFIRM); }
    sim::ui::WindowInfo Item(int id) const {
        auto info = sim::ui::Describe(GetDlgItem(Front(), id));
        return info ? *info : sim::ui::WindowInfo{};
    }
};

TEST_F(ConfirmStartTest, ShowsTextRedNoticeBeepsAndMovesOnRotation) {
    sim::ui::WindowInfo dialog, text, notice;
    std::vector<std::pair<int, int>> places;
    // True until the step has looked, so a step that never ran fails the check.
    bool anyFocus = true;
    auto place = [&] {
        auto d = sim::ui::Describe(Front());
        places.emplace_back(d->left, d->top);
    };
    // Places are noted in portrait, landscape and portrait again. The third must equal the first,
    // which shows that the move is worked out per orientation and does not add up.
    user.Do([&] {
            dialog = *sim::ui::Describe(Front());
            text = Item(IDC_CONFIRM_TEXT);
            notice = Item(IDC_CONFIRM_NOTICE);
            anyFocus = Item(IDOK).focus || Item(IDCANCEL).focus;
            place();
            sim::ui::Rotate();
            place();
            sim::ui::Rotate();
            place();
        })
        .Tap(IDD_CONFIRM, IDOK);
    EXPECT_EQ(ConfirmStart(job.get(), IDS_CONFIRM_BACKUP, IDS_NOTICE_BACKUP), IDOK);
    EXPECT_EQ(dialog.text, u"Vantrell Ver.2");
    EXPECT_EQ(text.text, String(IDS_CONFIRM_BACKUP));
    EXPECT_EQ(notice.text, String(IDS_NOTICE_BACKUP));
    EXPECT_EQ(notice.textColor, std::optional<DWORD>(RGB(255, 0, 0)));
    EXPECT_EQ(notice.backColor, std::optional<DWORD>(RGB(255, 255, 255)));
    EXPECT_FALSE(text.textColor.has_value()) << "the other statics are drawn the default way";
    EXPECT_FALSE(anyFocus);
    EXPECT_EQ(places, (std::vector<std::pair<int, int>>{{2, 112}, {87, 57}, {2, 112}}));
    const auto beeps = JournalOf("beep");
    ASSERT_EQ(beeps.size(), 1u);
    EXPECT_EQ(beeps[0].detail, u"0x20");
}

TEST_F(ConfirmStartTest, AnswersFollowTheButtons) {
    // No case puts the focus on a button first, so Enter has to find the default button by itself.
    const struct {
        const char* name;
        std::function<void(ScriptedUser&)> input;
        int answer;
    } cases[] = {
        {"OK", [](ScriptedUser& u) { u.Tap(IDD_CONFIRM, IDOK); }, IDOK},
        {"Cancel", [](ScriptedUser& u) { u.Tap(IDD_CONFIRM, IDCANCEL); }, IDCANCEL},
        {"Enter takes the default button", [](ScriptedUser& u) { u.Key(VK_RETURN); }, IDOK},
        {"Escape", [](ScriptedUser& u) { u.Key(VK_ESCAPE); }, IDCANCEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.input(user);
        EXPECT_EQ(ConfirmStart(job.get(), IDS_CONFIRM_RESTORE, IDS_NOTICE_RESTORE), c.answer);
    }
}

// ---- The warning list ----------------------------------------------------------------------------------

TEST_F(CommandsTest, WarningListShowsTheCollectedPathsOrTheHeadingAlone) {
    LoadWarningHeading(job.get(), IDS_MSG_BACKUP_SKIPPED);
    EXPECT_EQ(std::u16string(job->warningText), String(IDS_MSG_BACKUP_SKIPPED));
    // The path contains %s on purpose: it must reach the box as it is and not be taken as a
    // format.
    AppendWarning(job.get(), u"\\My Documents\\100%s.txt");
    // Each appended path ends with a line feed, the last one included.
    const std::u16string list = String(IDS_MSG_BACKUP_SKIPPED) + u"\\My Documents\\100%s.txt\n";
    user.Expect(BoxMatch::Text(list).Caption(u"Vantrell Ver.2").Type(MB_ICONWARNING | MB_OKCANCEL), IDCANCEL)
        .Expect(Box(IDS_MSG_RESTORE_SKIPPED, MB_ICONWARNING | MB_OKCANCEL), IDOK);
    RunFromOwner([this] {
        ShowWarningList(job.get(), IDS_MSG_BACKUP_SKIPPED);
        // Together with the new heading this starts the text over, so the second box must show its
        // heading with none of the first list's paths.
        FreeWorkArea(job.get());
        LoadWarningHeading(job.get(), IDS_MSG_RESTORE_SKIPPED);
        ShowWarningList(job.get(), IDS_MSG_RESTORE_SKIPPED);
        return 0;
    });
}

} // namespace
} // namespace cmdtest
