// Dovrik2's run in this process on a phone left as a restore leaves it: the command lines it ignores, the
// second instance, the notice, the idle resets while the clean-up runs, what is deleted and put back, the
// closing box, and the run with each platform call it makes failing.
#include "tests/helper_program/settings.h"
#include "tests/support/scripted_user.h"
#include "tests/support/testkit.h"

#include "helper/helper_main.h"
#include "platform/kernel.h"
#include "platform/sim/device.h"
#include "platform/sim/windowing_host.h"
#include "resources/resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using helper_test::kBacklight;
using helper_test::kLockLevel;
using helper_test::kTimeouts;
using vt::test::BoxMatch;
using vt::test::ScriptedUser;
using vt::test::ShownBox;

const std::u16string kParked[] = {u"\\Temp\\bk1", u"\\Temp\\bk2"};
const std::u16string kLibrary = u"\\Windows\\Stelvan.dll";
const std::u16string kInstalled[] = {kLibrary, u"\\Windows\\スタートアップ\\dovrik2.lnk",
                                     u"\\Windows\\dovrik2.exe"};

void SetDword(HKEY root, const std::u16string& key, const std::u16string& name, DWORD value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

// The resets of the idle timer since `from`: their sources and times.
std::vector<sim::device::IdleResetRecord> ResetsSince(size_t from) {
    auto all = sim::device::IdleResets();
    return {all.begin() + std::min(from, all.size()), all.end()};
}

class HelperMainTest : public vt::test::ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        sim::ui::Reset();
        instance = GetModuleHandleW(nullptr);
        ASSERT_NE(instance, nullptr);
        // What a restore of all data leaves: the parked PIM files, the program, its shortcut and the
        // library's copy, the suspend timeouts saved and switched off; the shell's saved backlight.
        ASSERT_TRUE(CreateDirectoryW(u"\\Windows\\スタートアップ", nullptr));
        for (const std::u16string& path : kParked)
            ASSERT_TRUE(
                vt::test::PutPhoneFile(path, "parked", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
        ASSERT_TRUE(vt::test::PutPhoneFile(kLibrary, vt::test::ReadHost(VT_STELVAN2_PATH)));
        ASSERT_TRUE(vt::test::PutPhoneFile(kInstalled[1], "23#\\Windows\\dovrik2.exe -O"));
        ASSERT_TRUE(vt::test::PutPhoneFile(kInstalled[2], "program"));
        SetDword(HKEY_LOCAL_MACHINE, kTimeouts, u"ACSuspendTimeout", 0);
        SetDword(HKEY_LOCAL_MACHINE, kTimeouts, u"ACSuspendTimeout_bak", 300);
        SetDword(HKEY_LOCAL_MACHINE, kTimeouts, u"BattSuspendTimeout", 0);
        SetDword(HKEY_LOCAL_MACHINE, kTimeouts, u"BattSuspendTimeout_bak", 180);
        SetDword(HKEY_CURRENT_USER, kBacklight, u"BatteryTimeout", 0);
        SetDword(HKEY_CURRENT_USER, kBacklight, u"TimeoutSaved", 30);
        SetDword(HKEY_CURRENT_USER, kLockLevel, u"Level", 1);
        // The window system makes a template's font once and keeps it for the program's run: made here,
        // it is not counted as the run's.
        DestroyWindow(CreateDialogParamW(
            instance, MAKEINTRESOURCEW(IDD_HELPER_RESTORING), nullptr,
            [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0));
        sim::ui::Reset();
        sim::ui::ClearJournal();
        resetsBefore = sim::device::IdleResets().size();
        handlesBefore = sim::OpenHandleCount();
    }
    void TearDown() override {
        sim::ui::Reset();
        ImageTest::TearDown();
    }

    // The closing box, expected once; what the phone looked like while it was open is kept.
    void ExpectClosingBox(ScriptedUser& user) {
        user.Expect(BoxMatch::String(instance, IDS_HELPER_DONE)
                        .Caption(u"Vantrell Ver.2")
                        .Type(MB_OK | MB_ICONINFORMATION),
                    [this](const ShownBox& box) {
                        boxOwner = box.owner;
                        noticeAtBox = sim::ui::FindDialog(IDD_HELPER_RESTORING);
                        return IDOK;
                    });
    }

    // The notice as it was when the backlight was being put back (the work's first step).
    void WatchNotice() {
        sim::faults::RunAtNth("RegistryGetDWORD", 1, [this] {
            if (HWND d = sim::ui::FindDialog(IDD_HELPER_RESTORING)) notice = sim::ui::Describe(d);
        });
    }

    void ExpectCommonStepsDone() {
        for (const std::u16string& path : kInstalled)
            EXPECT_FALSE(vt::test::Exists(path)) << sim::ToUtf8(path);
        helper_test::ExpectSettingsPutBack(300, 180, 30);
        EXPECT_EQ(boxOwner, nullptr);
        EXPECT_EQ(noticeAtBox, nullptr) << "the notice is gone before the box";
    }

    // Nothing of the run is left: no handle, no window, no box.
    void ExpectNothingLeft() {
        EXPECT_EQ(sim::OpenHandleCount(), handlesBefore);
        EXPECT_THAT(sim::ui::Tree(), testing::IsEmpty()) << sim::ui::DumpTree();
        EXPECT_THAT(sim::ui::Boxes(), testing::IsEmpty());
    }

    // The journal's entries of one kind, with their times.
    std::vector<uint64_t> JournalTimes(const std::string& kind) {
        std::vector<uint64_t> times;
        for (const sim::ui::JournalEntry& e : sim::ui::Journal())
            if (e.kind == kind) times.push_back(e.atMs);
        return times;
    }

    HINSTANCE instance = nullptr;
    size_t resetsBefore = 0;
    size_t handlesBefore = 0;
    HWND boxOwner = reinterpret_cast<HWND>(1);
    HWND noticeAtBox = nullptr;
    std::optional<sim::ui::WindowInfo> notice;
};

TEST_F(HelperMainTest, AnyOtherCommandLineTouchesNothing) {
    Reboot();
    const std::string before = vt::test::SnapshotImageLessClock(image);
    for (const char16_t* line : {u"", u"-o", u"-n", u"-O x", u"-N x", u" -O", u"-O ", u"-ON", u"O", u"/O"}) {
        ScriptedUser user;
        sim::faults::Record();
        EXPECT_EQ(HelperMain(instance, line), 0) << sim::ToUtf8(line);
        EXPECT_EQ(sim::faults::Calls(), 0) << sim::ToUtf8(line);
        EXPECT_THAT(user.Shown(), testing::IsEmpty()) << sim::ToUtf8(line);
        EXPECT_THAT(sim::ui::Tree(), testing::IsEmpty()) << sim::ToUtf8(line);
        sim::faults::Clear();
    }
    EXPECT_EQ(HelperMain(instance, nullptr), 0);
    Reboot();
    EXPECT_EQ(vt::test::SnapshotImageLessClock(image), before);
}

TEST_F(HelperMainTest, ASecondInstanceEndsAtOnceTouchingNothing) {
    HANDLE first = CreateMutexW(nullptr, FALSE, u"Check Outlook Mail(dovrik.exe)");
    ASSERT_NE(first, nullptr);
    handlesBefore = sim::OpenHandleCount();
    sim::faults::Record();
    ScriptedUser user;
    EXPECT_EQ(HelperMain(instance, u"-O"), -1);
    EXPECT_EQ(sim::faults::Calls("CreateMutexW"), 1);
    EXPECT_EQ(sim::faults::Calls(), sim::faults::Calls("CreateMutexW") + sim::faults::Calls("CloseHandle"))
        << "nothing but the mutex is touched";
    EXPECT_THAT(user.Shown(), testing::IsEmpty());
    EXPECT_THAT(sim::ui::Tree(), testing::IsEmpty());
    EXPECT_EQ(sim::OpenHandleCount(), handlesBefore);
    CloseHandle(first);
}

// The clean-up worker takes the given phone time; the main thread resets the idle timer through the
// library at once and then after each second's sleep while the worker still ran at the last look.
struct ResetCase {
    DWORD workerMs;
    std::vector<uint64_t> resetsAt; // relative to the first
};

void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << "worker " << c.workerMs << " ms";
}

class HelperRunTest : public HelperMainTest, public testing::WithParamInterface<ResetCase> {};

TEST_P(HelperRunTest, WithORestoresEverythingAndKeepsThePhoneAwakeUntilTheCleanUpEnds) {
    const ResetCase c = GetParam();
    std::optional<uint64_t> workerStart;
    sim::faults::RunAtNth("MAPIInitialize", 1, [&] {
        workerStart = sim::clock::NowMs();
        Sleep(c.workerMs);
    });
    // The third deletion is the first after the polls (the two parked files come before them).
    std::optional<uint64_t> afterPolls;
    bool noticeAfterPolls = false;
    sim::faults::RunAtNth("DeleteFileW", 3, [&] {
        afterPolls = sim::clock::NowMs();
        noticeAfterPolls = sim::ui::FindDialog(IDD_HELPER_RESTORING) != nullptr;
    });
    ScriptedUser user;
    ExpectClosingBox(user);
    EXPECT_EQ(HelperMain(instance, u"-O"), 0);
    EXPECT_TRUE(user.Done()) << user.Report();
    EXPECT_THAT(user.Failures(), testing::IsEmpty());

    ExpectCommonStepsDone();
    for (const std::u16string& path : kParked)
        EXPECT_FALSE(vt::test::Exists(path)) << sim::ToUtf8(path);
    const auto resets = ResetsSince(resetsBefore);
    ASSERT_FALSE(resets.empty());
    ASSERT_TRUE(workerStart);
    std::vector<uint64_t> at;
    for (const auto& r : resets) {
        EXPECT_EQ(r.source, "shell") << "through the library";
        EXPECT_EQ(r.reason, 9u);
        at.push_back(r.tickMs - resets.front().tickMs);
    }
    EXPECT_EQ(at, c.resetsAt);
    EXPECT_EQ(resets.front().tickMs, *workerStart);
    // The notice stays until the last poll's second has passed, and the box follows a second later.
    ASSERT_TRUE(afterPolls);
    EXPECT_EQ(*afterPolls, resets.back().tickMs + 1000);
    EXPECT_TRUE(noticeAfterPolls);
    const auto boxes = JournalTimes("box shown");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], *afterPolls + 1000);
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(WorkerTimes, HelperRunTest,
                         testing::Values(ResetCase{1500, {0, 1000, 2000}},
                                         ResetCase{3500, {0, 1000, 2000, 3000, 4000}}),
                         [](const testing::TestParamInfo<ResetCase>& info) {
                             return "Worker" + std::to_string(info.param.workerMs) + "ms";
                         });

TEST_F(HelperMainTest, TheNoticeIsCentredTopmostAndSaysTheRestoreRuns) {
    WatchNotice();
    ScriptedUser user;
    ExpectClosingBox(user);
    EXPECT_EQ(HelperMain(instance, u"-N"), 0);
    ASSERT_TRUE(notice) << "no notice while the work ran";
    EXPECT_TRUE(notice->visible);
    EXPECT_TRUE(notice->foreground);
    EXPECT_EQ(notice->owner, nullptr);
    EXPECT_TRUE(notice->exStyle & WS_EX_TOPMOST);
    EXPECT_NEAR(notice->left + notice->width / 2, 240, 1);
    EXPECT_NEAR(notice->top + notice->height / 2, 320, 1);
    ASSERT_EQ(notice->children.size(), 1u);
    EXPECT_EQ(notice->children[0].id, IDC_HELPER_TEXT);
    EXPECT_EQ(notice->children[0].text, u"復元中です。しばらくお待ちください。");
    EXPECT_TRUE(notice->children[0].visible);
}

TEST_F(HelperMainTest, WithNOnlyTheCommonStepsRun) {
    sim::faults::Record();
    ScriptedUser user;
    ExpectClosingBox(user);
    EXPECT_EQ(HelperMain(instance, u"-N"), 0);
    EXPECT_TRUE(user.Done()) << user.Report();
    EXPECT_EQ(sim::faults::Calls("LoadLibraryW"), 0);
    EXPECT_EQ(sim::faults::Calls("CreateThread"), 0);
    EXPECT_EQ(sim::faults::Calls("MAPIInitialize"), 0);
    EXPECT_TRUE(ResetsSince(resetsBefore).empty());
    for (const std::u16string& path : kParked)
        EXPECT_TRUE(vt::test::Exists(path)) << sim::ToUtf8(path);
    ExpectCommonStepsDone();
    ExpectNothingLeft();
}

// A platform call of the run failing: what the run does then, and that it leaves nothing behind.
struct FaultCase {
    const char* operation;
    DWORD error;
    int exitCode;
    bool notice;       // the notice was shown
    const char* reset; // source of the idle resets, nullptr: none
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.operation << " fails with " << c.error;
}

class HelperFaultTest : public HelperMainTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(HelperFaultTest, TheRunGoesOnAsFarAsItCan) {
    const FaultCase c = GetParam();
    sim::faults::RunAtNth("MAPIInitialize", 1, [] { Sleep(1500); });
    sim::faults::FailNth(c.operation, 1, c.error);
    ScriptedUser user;
    if (c.exitCode == 0) ExpectClosingBox(user);
    EXPECT_EQ(HelperMain(instance, u"-O"), c.exitCode);
    EXPECT_EQ(sim::faults::Fired(c.operation), 1);
    EXPECT_TRUE(user.Done()) << user.Report();
    EXPECT_THAT(user.Failures(), testing::IsEmpty());
    EXPECT_EQ(!JournalTimes("dialog shown").empty(), c.notice);
    const auto resets = ResetsSince(resetsBefore);
    if (c.reset == nullptr) {
        EXPECT_TRUE(resets.empty());
    }
    for (const auto& r : resets)
        EXPECT_EQ(r.source, c.reset);
    if (c.exitCode == 0) {
        EXPECT_EQ(resets.size(), c.reset ? 3u : 0u);
        ExpectCommonStepsDone();
    } else {
        for (const std::u16string& path : kInstalled)
            EXPECT_TRUE(vt::test::Exists(path)) << sim::ToUtf8(path);
    }
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Calls, HelperFaultTest,
                         testing::Values(
                             // The platform says another instance holds the mutex: nothing else happens.
                             FaultCase{"CreateMutexW", ERROR_ALREADY_EXISTS, -1, false, nullptr},
                             // No mutex at all: the run goes on; deleting the shortcut keeps it to one run.
                             FaultCase{"CreateMutexW", ERROR_NOT_ENOUGH_MEMORY, 0, true, "shell"},
                             FaultCase{"CreateDialogIndirectParamW", ERROR_NOT_ENOUGH_MEMORY, 0, false,
                                       "shell"},
                             FaultCase{"LoadLibraryW", ERROR_MOD_NOT_FOUND, 0, true, "system"},
                             // No worker: nothing to wait for, so no poll and no reset.
                             FaultCase{"CreateThread", ERROR_NOT_ENOUGH_MEMORY, 0, true, nullptr}),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.operation) + "_" +
                                    std::to_string(info.param.error);
                         });

} // namespace
