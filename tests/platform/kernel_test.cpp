/*
 * Checks the platform's kernel calls against a simulated phone: sleeping, threads and waits,
 * scheduled changes, setting and converting times, debug output and rebooting. Sleep and timed
 * waits move a virtual clock instead of taking real time, so the tests can demand exact tick
 * counts. Threads share that clock, and their sleeps overlap on it. State kept in the image
 * outlasts Reboot, which the local time test and the unchanged image test depend on.
 */
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "tests/support/testkit.h"

#include <vector>

namespace {

using KernelTest = vt::test::ImageTest;

// Shared between a test and its thread. It lives on the test's stack, so the test must wait for
// the thread to end before returning.
struct Sleeper {
    DWORD ms;
    DWORD wokeAt = 0;
};

DWORD SleepThenNote(LPVOID p) {
    auto* s = static_cast<Sleeper*>(p);
    Sleep(s->ms);
    s->wokeAt = GetTickCount();
    // The exit code depends on the input, 2000 giving 2001, so a test can tell that it came from
    // this return.
    return s->ms + 1;
}

TEST_F(KernelTest, SleepAdvancesVirtualTimeWithoutWaiting) {
    DWORD start = GetTickCount();
    for (int i = 0; i < 3; ++i)
        Sleep(1000);
    // Unsigned subtraction stays correct even if the tick count wraps past zero between the two
    // readings.
    EXPECT_EQ(GetTickCount() - start, 3000u);
}

TEST_F(KernelTest, TwoThreadsSleepingAtOnceOverlap) {
    Sleeper a{500}, b{2000};
    DWORD start = GetTickCount();
    HANDLE ta = CreateThread(nullptr, 0, SleepThenNote, &a, 0, nullptr);
    HANDLE tb = CreateThread(nullptr, 0, SleepThenNote, &b, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(ta, INFINITE), WAIT_OBJECT_0);
    // The first wait ends at 500, so this one lasts the remaining 1500. The total is 2000, not the
    // 2500 that sleeps run one after the other would take.
    ASSERT_EQ(WaitForSingleObject(tb, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(a.wokeAt - start, 500u);
    EXPECT_EQ(b.wokeAt - start, 2000u);
    EXPECT_EQ(GetTickCount() - start, 2000u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(tb, &code));
    EXPECT_EQ(code, 2001u);
    EXPECT_TRUE(CloseHandle(ta));
    EXPECT_TRUE(CloseHandle(tb));
    // The handle was closed just above, so a second close must fail and set the error code read
    // next.
    EXPECT_FALSE(CloseHandle(ta));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(KernelTest, WaitForThreadTimesOutAtVirtualDeadline) {
    Sleeper s{10000};
    DWORD start = GetTickCount();
    HANDLE t = CreateThread(nullptr, 0, SleepThenNote, &s, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 250), WAIT_TIMEOUT);
    EXPECT_EQ(GetTickCount() - start, 250u);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, STILL_ACTIVE);
    // Lets the remaining 9750 ms pass, so the thread has finished with `s` before the test leaves.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(s.wokeAt - start, 10000u);
    CloseHandle(t);
}

TEST_F(KernelTest, ScheduledChangeHappensWhileCodeWaits) {
    bool freed = false;
    // The change falls due at the very moment the seventh one-second sleep ends. It has to take
    // effect before the loop looks at `freed`, or the count would be 8.
    sim::clock::At(VirtualMs() + 7000, [&] { sim::clock::Signal([&] { freed = true; }); });
    int rounds = 0;
    // The cap of 100 rounds ends the loop if the change never comes.
    while (!freed && rounds < 100) {
        Sleep(1000);
        ++rounds;
    }
    EXPECT_TRUE(freed);
    EXPECT_EQ(rounds, 7);
}

TEST_F(KernelTest, LocalTimeCanBeSetAndSurvivesReboot) {
    // The third field is the day of the week, passed as 0 here. The value 3 read back below shows
    // that it is worked out from the date.
    SYSTEMTIME t{2030, 1, 0, 2, 3, 4, 5, 0};
    ASSERT_TRUE(SetLocalTime(&t));
    SYSTEMTIME now{};
    GetLocalTime(&now);
    EXPECT_EQ(now.wYear, 2030);
    EXPECT_EQ(now.wMonth, 1);
    EXPECT_EQ(now.wDay, 2);
    EXPECT_EQ(now.wDayOfWeek, 3); // 2030-01-02 is a Wednesday
    EXPECT_EQ(now.wHour, 3);
    Reboot();
    GetLocalTime(&now);
    EXPECT_EQ(now.wYear, 2030);
    // 30 February does not exist, so the call must refuse it.
    SYSTEMTIME bad{2030, 2, 0, 30, 0, 0, 0, 0};
    EXPECT_FALSE(SetLocalTime(&bad));
}

TEST_F(KernelTest, FileTimeRoundTripsAndLocalTimeIsNineHoursAhead) {
    SYSTEMTIME t{2007, 4, 5, 20, 9, 5, 30, 250};
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&t, &ft));
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, 2007);
    EXPECT_EQ(back.wDayOfWeek, 5);
    EXPECT_EQ(back.wMilliseconds, 250);
    FILETIME local{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &local));
    FileTimeToSystemTime(&local, &back);
    // 09:05 plus nine hours is 18:05 on the same day.
    EXPECT_EQ(back.wHour, 18);
    EXPECT_EQ(CompareFileTime(&ft, &local), -1);
}

// FILETIME counts 100 ns units from 1601-01-01: the epoch itself, a non-leap first year, the century
// rules (1700, 1900 and 2100 have no 29 February, 2000 has one) and the last second the platform accepts.
TEST_F(KernelTest, SystemTimeToFileTimeCountsFromThe1601Epoch) {
    struct Case {
        SYSTEMTIME time;
        uint64_t fileTime;
    };
    // For example, 1 March 1601 is 31 + 28 = 59 days after the epoch, and 59 times 864000000000
    // units a day gives 50976000000000.
    const Case cases[] = {
        {{1601, 1, 0, 1, 0, 0, 0, 0}, 0ull},
        {{1601, 3, 0, 1, 0, 0, 0, 0}, 50976000000000ull},
        {{1700, 3, 0, 1, 0, 0, 0, 0}, 31292352000000000ull},
        {{1900, 2, 0, 28, 23, 59, 59, 999}, 94405823999990000ull},
        {{1970, 1, 0, 1, 0, 0, 0, 0}, 116444736000000000ull},
        {{2000, 2, 0, 29, 12, 0, 0, 0}, 125962992000000000ull},
        {{2100, 3, 0, 1, 0, 0, 0, 0}, 157520160000000000ull},
        {{30827, 12, 0, 31, 23, 59, 59, 999}, 9223149887999990000ull},
    };
    for (const Case& c : cases) {
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft)) << c.time.wYear << "-" << c.time.wMonth;
        // The high half is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined.
        EXPECT_EQ((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, c.fileTime)
            << c.time.wYear << "-" << c.time.wMonth << "-" << c.time.wDay;
    }
}

TEST_F(KernelTest, DebugOutputIsCaptured) {
    NKDbgPrintfW(u"DoRestoreFile ERR %s %d\n", u"\\My Documents\\a.txt", 5);
    EXPECT_NE(DebugText().find(u"DoRestoreFile ERR \\My Documents\\a.txt 5\n"), std::u16string::npos);
}

} // namespace

namespace {

TEST_F(KernelTest, BootingAndStoppingAnUntouchedPhoneChangesNothingInItsImage) {
    Reboot(); // the template's first boot may settle its state files
    std::string before = vt::test::SnapshotImage(image);
    Reboot();
    // Lets virtual time pass, so state that merely follows the clock would show up as a
    // difference.
    Sleep(5000);
    Reboot();
    EXPECT_EQ(vt::test::SnapshotImage(image), before);
}

} // namespace
