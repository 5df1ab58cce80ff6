// Vantrell2 run in-process on the test image, from its entry: the start gate, the main screen's start and
// size calculation, its resulting states and interactions, and the failures of the start-up. The scripted
// user drives it; the expected texts are the string table's.
#include "device/device.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/sim/device.h"
#include "platform/sim/windowing_host.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "tests/support/scripted_user.h"
#include "tests/support/section_harness.h"
#include "tests/support/testkit.h"
#include "ui/mainscreen/mainscreen.h"
#include "ui/shell/shell.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using vt::test::BoxMatch;
using vt::test::ScriptedUser;

// The folder ends in a backslash so that file names can be appended directly, as PutCompanions
// does.
const std::u16string kProgramFolder = u"\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\";
const std::u16string kOnCard = kProgramFolder + u"vantrell2.exe";
const std::u16string kBackups = u"\\miniSDｶｰﾄﾞ\\CEBACKUP\\";
const std::u16string kCaption = u"Vantrell Ver.2";
const std::u16string kCalculating = u"計算中";
// File times count units of 100 ns, so 600000000 of them make 60 seconds.
const uint64_t kMinute = 600000000ull;
// PutBackup adds whole minutes to this write time. The tests rely just on the resulting order, not
// on the date it stands for.
const uint64_t kBase = 0x01D0000000000000ull;
const int kCategoryBoxes[] = {IDC_CATEGORY_MY_DOCUMENTS, IDC_CATEGORY_PIM,  IDC_CATEGORY_DEVICE_MAIL,
                              IDC_CATEGORY_SHORT_MAIL,   IDC_CATEGORY_JAVA, IDC_CATEGORY_DICTIONARY};

// Selects which of the two files the start gate looks for are put beside the program. The two "No"
// values leave out one file and keep the other, so a refusal can be traced to a single missing
// file.
enum class Companions { Both, NoHelper, NoLibrary };

// Builds the ROM bytes that carry the firmware version. The six zero bytes come from the count
// constructor because a literal would be cut at its first zero; "1.08" gives 6 + 4 + 6 = 16 bytes.
std::string RomTag(const char* firmware) {
    return std::string("TALMO!") + firmware + std::string(6, '\0');
}

// Runs the program through WinMain inside the test process. A test queues the user's steps first
// and then calls Run, which returns once the program has ended. The screen and its job exist only
// during that call, so tests copy what they need from inside a scripted step and check it
// afterwards. shellState is a global that outlives a run, which is why it can still be read, and
// must be reset, between runs.
class MainScreenTest : public vt::test::ImageTest {
  protected:
    // The base class comes first because the companion files are written to the image it prepares.
    // The module path is set to the card so that a test passes the gate unless it chooses
    // otherwise.
    void SetUp() override {
        ImageTest::SetUp();
        sim::ui::Reset();
        shellState = ShellState{}; // as in a fresh process
        instance = GetModuleHandleW(nullptr);
        SetModel("TALMO MV220KA", "1.08");
        PutCompanions(Companions::Both);
        sim::programs::SetModulePath(kOnCard);
    }
    // Undoes the fixture's own settings before the base class takes its part down, the reverse of
    // the order in SetUp.
    void TearDown() override {
        sim::programs::SetModulePath(u"");
        sim::ui::Reset();
        ImageTest::TearDown();
    }

    // A fresh copy of the template image, booted, with the fixture's model and companion files.
    void CloneTemplate() {
        // The simulator is shut down before its image folder is deleted and copied anew. Model and
        // companions follow the reboot because the old ones went with the old image. The module
        // path is left to the caller.
        sim::Shutdown();
        std::filesystem::remove_all(image);
        vt::test::CloneTemplate(image);
        Reboot();
        SetModel("TALMO MV220KA", "1.08");
        PutCompanions(Companions::Both);
    }

    // Sets the OEM string and the firmware tag together, since the gate's verdict depends on both:
    // MV110KA passes with 1.99 and is refused with 2.00. The change is made to the configuration
    // in memory; a test that reboots afterwards calls SaveDeviceConfig first.
    void SetModel(const char* oem, const char* firmware) {
        sim::DeviceConfig()["oemInfo"] = oem;
        char hex[128] = {};
        std::string tag = RomTag(firmware), text;
        // The bytes are taken as unsigned char so that a value above 0x7F would not be
        // sign-extended and print as eight digits. "TALMO!" becomes "54 41 4C 4D 4F 21 ", and each
        // closing zero becomes "00 ".
        for (unsigned char c : tag) {
            std::snprintf(hex, sizeof hex, "%02X ", c);
            text += hex;
        }
        // The whole array is replaced, so the tag of a model set earlier does not remain beside
        // the new one.
        sim::DeviceConfig()["rom"] = nlohmann::json::array({{{"address", "0x9CAF4000"}, {"hex", text}}});
    }
    // Both files are deleted before the wanted ones are written; otherwise a case that needs one
    // missing would still find the copy left by the case before it. Creating folders that already
    // exist fails, and that result is ignored on purpose.
    void PutCompanions(Companions which) {
        CreateDirectoryW(u"\\miniSDｶｰﾄﾞ\\Program Files", nullptr);
        CreateDirectoryW(kProgramFolder.c_str(), nullptr);
        DeleteFileW((kProgramFolder + u"dovrik2.exe").c_str());
        DeleteFileW((kProgramFolder + u"Stelvan2.dll").c_str());
        if (which != Companions::NoHelper) vt::test::PutPhoneFile(kProgramFolder + u"dovrik2.exe", "helper");
        if (which != Companions::NoLibrary)
            vt::test::PutPhoneFile(kProgramFolder + u"Stelvan2.dll", "library");
    }

    // WinMain takes a writable, zero-terminated string, so the command line is copied into a
    // buffer of its own; an empty one becomes just the terminator. Nothing is reset here: a test
    // that runs the program several times resets the simulated windows itself.
    int Run(std::u16string commandLine = u"") {
        std::vector<WCHAR> line(commandLine.begin(), commandLine.end());
        line.push_back(0);
        return WinMain(instance, nullptr, line.data(), SW_SHOW);
    }
    // The buffer starts zeroed, so an id that cannot be loaded gives an empty string.
    std::u16string String(UINT id) const {
        WCHAR text[1024] = {};
        LoadStringW(instance, id, text, 1024);
        return text;
    }
    // Matches a message box by its string table text and the program's caption; the callers add
    // the expected buttons and icon with Type.
    BoxMatch Box(UINT id) const { return BoxMatch::String(instance, id).Caption(kCaption); }

    // The main screen as the user sees it.
    static HWND Screen() { return MainScreenWindow(); }
    // Returns an empty string when the control has no text, and cuts longer text at 511
    // characters.
    static std::u16string Text(int id) {
        WCHAR text[512] = {};
        GetDlgItemTextW(Screen(), id, text, 512);
        return text;
    }
    static bool Enabled(int id) { return IsWindowEnabled(GetDlgItem(Screen(), id)) != FALSE; }
    static bool Checked(int id) { return IsDlgButtonChecked(Screen(), id) == BST_CHECKED; }
    // Lists the ids of the enabled controls in a fixed order, each followed by a space, so that
    // one string comparison covers the whole screen. For example, "1018 1019 1000 " means that
    // both choice buttons and the backup start are enabled while the categories and the restore
    // start are not.
    static std::string EnabledControls() {
        std::string out;
        for (int id : {IDC_ALL_DATA, IDC_SELECTED_DATA, IDC_CATEGORY_MY_DOCUMENTS, IDC_CATEGORY_PIM,
                       IDC_CATEGORY_DEVICE_MAIL, IDC_CATEGORY_SHORT_MAIL, IDC_CATEGORY_JAVA,
                       IDC_CATEGORY_DICTIONARY, IDC_START_BACKUP, IDC_START_RESTORE})
            if (Enabled(id)) out += std::to_string(id) + " ";
        return out;
    }
    // Rounds up as the screen is expected to: 1025 bytes give 2048 / 1024 = 2 KB. The parameter is
    // 64 bits wide so that adding 1023 to a size near the DWORD limit does not wrap.
    static std::u16string Kilobytes(unsigned long long bytes) {
        return sim::FromUtf8(std::to_string((bytes + 1023) / 1024) + " KB");
    }
    // Returns copies in journal order. Tests that expect exact counts call sim::ui::Reset before
    // the run, so that entries of an earlier run are not counted.
    static std::vector<sim::ui::JournalEntry> JournalOf(const std::string& kind) {
        std::vector<sim::ui::JournalEntry> out;
        for (const auto& e : sim::ui::Journal())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    static bool MainWindowExists() { return FindWindowW(u"VANTRELL2", u"Vantrell Ver.2") != nullptr; }

    // A backup on the card, written for this device (or another model), with its last-write time.
    void PutBackup(const std::u16string& name, DWORD mask, bool otherModel, int minute) {
        auto job = vt::test::NewJob();
        // An ASSERT in this helper leaves just the helper: the test is marked as failed but goes
        // on running without the backup.
        ASSERT_TRUE(ReadDeviceIdentity(&job->device));
        // Copies 13 characters and the terminator over the front of the name, so the rest of the
        // old name is cut off. The other identity fields stay those of this device.
        if (otherModel) std::memcpy(job->device.oemInfo, u"TALMO MV110KA", sizeof u"TALMO MV110KA");
        job->header.categoryMask = mask;
        // The third field of SYSTEMTIME is the weekday, so this is Friday, 20 April 2007, 9:05.
        // The screen shows this date and not the one in the file name, which is why a backup named
        // 070101 is also expected to read 2007/04/20.
        job->header.createdAt = SYSTEMTIME{2007, 4, 5, 20, 9, 5, 0, 0};
        job->flags = 0;
        // The container is written to a scratch file first and its bytes are then stored under the
        // final name, because that second write is where the last-write time can be chosen.
        const std::u16string scratch = u"\\scratch.BK1";
        ASSERT_TRUE(vt::test::WriteContainer(job.get(), scratch, {})) << std::hex << job->flags;
        const std::string bytes = vt::test::ReadPhoneFile(scratch);
        DeleteFileW(scratch.c_str());
        // The minute decides which backup counts as the newest: minute 2 lies 600000000 time units
        // after minute 1.
        vt::test::PutPhoneFile(kBackups + name, bytes, 0, kBase + uint64_t(minute) * kMinute);
    }

    // Lets the start-up size calculation end before the script goes on: a timer of the test's own on the
    // main window, which ignores it, fires well after the worker's end.
    static ScriptedUser& AfterCalculation(ScriptedUser& user) {
        // The steps are added to the caller's script, and the same user is returned so that the
        // chain can go on. The window is looked up when the step runs, since it does not exist yet
        // while the script is being built. A window timer repeats until it is killed, hence the
        // last step.
        return user.Do([] { SetTimer(shellState.mainWindow, kTestTimer, 5000, nullptr); })
            .WaitForTimer(kTestTimer)
            .Do([] { KillTimer(shellState.mainWindow, kTestTimer); });
    }
    // The id must differ from the program's own timers, among them 3, 5 and 6.
    static constexpr UINT_PTR kTestTimer = 99;

    // One whole run, so that what the phone opens once for good (its volumes and hives, at their first
    // use) is open before a test counts the handles a run leaves.
    void WarmUp() {
        ScriptedUser user;
        AfterCalculation(user).TopBarOk();
        EXPECT_EQ(Run(), 0);
        // Clears the journal and the shell state the warm-up run left, so that the test starts as
        // if it had not happened.
        sim::ui::Reset();
        shellState = ShellState{};
    }

    HINSTANCE instance = nullptr;
};

// ---- The start gate ------------------------------------------------------------------------------------

TEST_F(MainScreenTest, StartGateRefusesOrRunsInItsOrder) {
    // Each refused row but the last breaks a single check. The last one has both a wrong model and
    // a missing helper, so the message shown tells which check comes first. The folder
    // "miniSDｶｰﾄﾞ2" begins with the card's name, so comparing the name without the following
    // backslash would wrongly accept it.
    const struct {
        const char* name;
        std::u16string module;
        const char* oem;
        const char* firmware;
        Companions companions;
        UINT refusal; // 0: the main screen opens
    } cases[] = {
        {"device memory", u"\\Program Files\\Vantrell2\\vantrell2.exe", "TALMO MV220KA", "1.08",
         Companions::Both, IDS_MSG_NOT_ON_CARD},
        {"card folder in another case", u"\\MINISDｶｰﾄﾞ\\Program Files\\Vantrell2\\vantrell2.exe",
         "TALMO MV220KA", "1.08", Companions::Both, IDS_MSG_NOT_ON_CARD},
        {"a second card folder", u"\\miniSDｶｰﾄﾞ2\\Program Files\\Vantrell2\\vantrell2.exe", "TALMO MV220KA",
         "1.08", Companions::Both, IDS_MSG_NOT_ON_CARD},
        {"path unknown: the check passes", u"", "TALMO MV220KA", "1.08", Companions::Both, 0},
        {"MV110KA firmware 199", kOnCard, "TALMO MV110KA", "1.99", Companions::Both, 0},
        {"MV110KA firmware 200", kOnCard, "TALMO MV110KA", "2.00", Companions::Both,
         IDS_MSG_MODEL_UNSUPPORTED},
        {"MV220KA", kOnCard, "TALMO MV220KA", "1.08", Companions::Both, 0},
        {"MV310KA", kOnCard, "TALMO MV310KA", "1.01", Companions::Both, IDS_MSG_MODEL_UNSUPPORTED},
        {"unknown device", kOnCard, "ACME PHONE", "1.00", Companions::Both, IDS_MSG_MODEL_UNSUPPORTED},
        {"helper missing", kOnCard, "TALMO MV220KA", "1.08", Companions::NoHelper, IDS_MSG_FILES_MISSING},
        {"library missing", kOnCard, "TALMO MV220KA", "1.08", Companions::NoLibrary, IDS_MSG_FILES_MISSING},
        {"model checked before files", kOnCard, "TALMO MV310KA", "1.01", Companions::NoHelper,
         IDS_MSG_MODEL_UNSUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ui::Reset();
        sim::programs::SetModulePath(c.module);
        SetModel(c.oem, c.firmware);
        PutCompanions(c.companions);
        ScriptedUser user;
        // A refused start has no screen to leave, so its script consists of the box alone. An
        // accepted start needs the OK of the top bar, or Run would not return.
        if (c.refusal != 0)
            user.Expect(Box(c.refusal).Type(MB_OK | MB_ICONERROR), IDOK);
        else
            user.TopBarOk();
        // The exit code is 0 for a refusal as well as for a normal run, so the boxes and the
        // journal have to tell the two apart.
        EXPECT_EQ(Run(), 0);
        EXPECT_TRUE(user.Done()) << user.Report();
        EXPECT_THAT(user.Failures(), testing::IsEmpty());
        if (c.refusal != 0) {
            ASSERT_EQ(user.Shown().size(), 1u);
            // The box has no owner and no dialog is ever created, so the gate has to give its
            // answer before the main screen comes into being.
            EXPECT_EQ(user.Shown()[0].owner, nullptr);
            EXPECT_THAT(JournalOf("dialog created"), testing::IsEmpty());
        } else {
            EXPECT_THAT(user.Shown(), testing::IsEmpty());
            ASSERT_FALSE(JournalOf("dialog created").empty());
            // The journal names a created dialog by its number; 131 is the main screen, and it
            // must be the first one.
            EXPECT_EQ(JournalOf("dialog created")[0].detail, u"131");
        }
        EXPECT_FALSE(MainWindowExists());
    }
}

// The second start is simulated by calling StartGate again from a scripted step, while the first
// run is still inside its message loop.
TEST_F(MainScreenTest, SecondStartBringsTheFirstForwardWithItsDialogs) {
    ScriptedUser user;
    BOOL second = TRUE;
    size_t mainWindows = 0;
    HWND foreground = nullptr;
    user.Do([&] {
            // Puts the main window itself in front first. If the second start then did nothing,
            // the foreground window would still be the main window and the last comparison would
            // fail.
            SetForegroundWindow(shellState.mainWindow);
            second = StartGate(instance, SW_SHOW);
            // The windows are counted right after the second start, while the first is still
            // running; a count of 2 would mean that the second start had built its own main
            // window.
            for (const auto& w : sim::ui::Tree())
                if (w.className == u"VANTRELL2") mainWindows++;
            foreground = GetForegroundWindow();
        })
        .TopBarOk();
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(user.Done()) << user.Report();
    EXPECT_THAT(user.Failures(), testing::IsEmpty());
    EXPECT_FALSE(second);
    EXPECT_EQ(mainWindows, 1u);
    // With the low bit the main window's own dialog, the main screen, came to the front.
    EXPECT_NE(foreground, nullptr);
    EXPECT_NE(foreground, shellState.mainWindow);
    EXPECT_THAT(user.Shown(), testing::IsEmpty());
}

// ---- The main screen's start ---------------------------------------------------------------------------

TEST_F(MainScreenTest, StartShowsEverythingDisabledButTheCheckedAllDataBox) {
    // The version box appears for exactly "-?"; with a trailing space the argument is not
    // recognised. Answering the box with Cancel does not stop the start, so the same checks of the
    // screen apply to all three lines.
    for (const std::u16string& line : {std::u16string(u"-?"), std::u16string(u"-? "), std::u16string(u"")}) {
        SCOPED_TRACE(sim::ToUtf8(line));
        sim::ui::Reset();
        ScriptedUser user;
        if (line == u"-?")
            user.Expect(BoxMatch::Prefix(u"Vantrell Ver.2 Version 4.00 [Apr 20 2007]\n")
                            .Caption(kCaption)
                            .Type(MB_ICONINFORMATION | MB_OKCANCEL),
                        IDCANCEL);
        // The starting value differs from the expected empty string, so a step that was never run
        // cannot pass as a screen with everything disabled.
        std::string enabled = "?";
        bool allData = false;
        std::u16string fields;
        user.Do([&] {
                enabled = EnabledControls();
                allData = Checked(IDC_ALL_DATA);
                fields = Text(IDC_RESTORE_INFO) + Text(IDC_CARD_SPACE);
            })
            .TopBarOk();
        EXPECT_EQ(Run(line), 0);
        EXPECT_TRUE(user.Done()) << user.Report();
        EXPECT_THAT(user.Failures(), testing::IsEmpty());
        EXPECT_EQ(enabled, "");
        EXPECT_TRUE(allData);
        EXPECT_EQ(fields, u"");
        EXPECT_EQ(user.Shown().size(), line == u"-?" ? 1u : 0u);
    }
}

// Covers the checks the screen makes after the gate has passed. Each failure must show one message
// and then end the program without leaving a window or a handle.
TEST_F(MainScreenTest, ScreenEndsAfterItsMessageWhenItCannotStart) {
    WarmUp();
    // The identity read keeps failing from its first call on, the allocation fails once, and
    // 0xFFFFF bytes are one byte less than 1 MB.
    const struct {
        const char* name;
        std::function<void()> arm; // while the version message is open, just before the screen's checks
        UINT message;
    } cases[] = {
        {"device not identified", [] { sim::faults::FailFrom("KernelIoControl", 1, ERROR_NOT_SUPPORTED); },
         IDS_MSG_UNKNOWN_DEVICE},
        {"little program memory", [] { sim::DeviceConfig()["memory"]["availPhys"] = 0xFFFFF; },
         IDS_MSG_LOW_MEMORY},
        {"work area not allocated", [] { sim::faults::FailNth("LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY); },
         IDS_MSG_LOW_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ui::Reset();
        const size_t handles = sim::OpenHandleCount();
        ScriptedUser user;
        // "-?" is passed just to get a box that opens between the gate and the screen's checks.
        // The moment matters for LocalAlloc: when the first allocation of the whole run fails, the
        // program ends with no message at all, as StartUpFailuresLeaveNothingBehind shows.
        user.Expect(BoxMatch::Prefix(u"Vantrell Ver.2 Version"),
                    [&](const vt::test::ShownBox&) {
                        c.arm();
                        return IDOK;
                    })
            .Expect(Box(c.message).Type(MB_OK | MB_ICONERROR), IDOK);
        EXPECT_EQ(Run(u"-?"), 0);
        // Armed faults outlive the run, so they are cleared before the checks and the next case
        // call the same functions.
        sim::faults::Clear();
        EXPECT_TRUE(user.Done()) << user.Report();
        EXPECT_THAT(user.Failures(), testing::IsEmpty());
        // No size calculation was started: no timer, no thread.
        EXPECT_THAT(JournalOf("timer set"), testing::IsEmpty());
        EXPECT_THAT(JournalOf("dialog shown"), testing::IsEmpty());
        // The detail holds the dialog and its result. The result is 16 here and after a device
        // change, but 1 when the user leaves with OK.
        EXPECT_EQ(JournalOf("dialog ended").at(0).detail, u"131 16");
        EXPECT_EQ(sim::OpenHandleCount(), handles);
        EXPECT_FALSE(MainWindowExists());
    }
}

// While the size worker runs (held for 3 s of phone time), 1013 blinks every 750 ms with one idle reset
// per tick; a rotation keeps the blinking text and the empty fields; the data-list key does nothing.
// Leaving then waits for the worker before the job goes.
TEST_F(MainScreenTest, CalculationBlinksAndLeavingWaitsForTheWorker) {
    WarmUp();
    ScriptedUser user;
    uint64_t heldUntil = 0;
    struct Tick {
        uint64_t atMs;
        std::u16string text;
    };
    std::vector<Tick> ticks;
    std::u16string groupAfterRotation, fieldsAfterRotation, blinkAfterRotation;
    user.Do([&] {
        // The fault hook is used here to delay a call, not to fail it: the first file search of
        // the calculation sleeps on the phone's clock. It is armed from a scripted step so that
        // searches made earlier in the start do not count as the first.
        sim::faults::RunAtNth("FindFirstFileW", 1, [&] {
            // Noted before the sleep begins, so that the end of the run can be compared with the
            // earliest moment the worker can go on.
            heldUntil = sim::clock::NowMs() + 3000;
            Sleep(3000);
        });
    });
    // The loop merely queues steps; the texts are read later, each one right after its tick has
    // been handled.
    for (int i = 0; i < 3; i++)
        user.WaitForTimer(TIMER_CALC_BLINK).Do([&] {
            ticks.push_back({sim::clock::NowMs(), Text(IDC_NEEDED_SIZE)});
        });
    // The rotation falls between the third tick, which shows the text, and the fourth, which
    // blanks it. The text must therefore still be there after the layout switch, and the next tick
    // must carry on the same rhythm.
    user.SoftKey(1).Rotate().Do([&] {
        groupAfterRotation = Text(IDC_GROUP_BACKUP);
        fieldsAfterRotation = Text(IDC_RESTORE_INFO) + Text(IDC_CARD_SPACE);
        blinkAfterRotation = Text(IDC_NEEDED_SIZE);
    });
    user.WaitForTimer(TIMER_CALC_BLINK).Do([&] {
        ticks.push_back({sim::clock::NowMs(), Text(IDC_NEEDED_SIZE)});
    });
    user.TopBarOk();
    const size_t handles = sim::OpenHandleCount();
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(user.Done()) << user.Report();
    EXPECT_THAT(user.Failures(), testing::IsEmpty());
    EXPECT_THAT(user.Shown(), testing::IsEmpty());

    const auto set = JournalOf("timer set");
    ASSERT_FALSE(set.empty());
    // Timer id and period: timer 3, every 750 ms.
    EXPECT_EQ(set[0].detail, u"3 750");
    ASSERT_EQ(ticks.size(), 4u);
    const std::u16string expected[] = {kCalculating, u"", kCalculating, u""};
    const auto resets = sim::device::IdleResets();
    for (size_t i = 0; i < ticks.size(); i++) {
        SCOPED_TRACE(i);
        // The four ticks are due 750, 1500, 2250 and 3000 ms after the timer was set, so neither
        // the key nor the rotation may restart the timer.
        EXPECT_EQ(ticks[i].atMs - set[0].atMs, 750 * (i + 1));
        EXPECT_EQ(ticks[i].text, expected[i]);
        size_t atTick = 0;
        // Idle resets are matched to a tick by their millisecond. Two would mean a doubled reset,
        // none that the phone could fall asleep during a long calculation.
        for (const auto& r : resets)
            if (r.tickMs == ticks[i].atMs) atTick++;
        EXPECT_EQ(atTick, 1u);
    }
    EXPECT_EQ(groupAfterRotation, u"バックアップツール");
    EXPECT_EQ(fieldsAfterRotation, u"");
    EXPECT_EQ(blinkAfterRotation, kCalculating);
    // The user left before the result reached the screen, so the ready flag must not be set.
    EXPECT_EQ(shellState.sizeReady, 0u);
    // The program ended only once the worker had ended, and nothing it held is left open.
    EXPECT_GE(sim::clock::NowMs(), heldUntil);
    EXPECT_EQ(sim::OpenHandleCount(), handles);
}

// ---- The screen once the size calculation has ended ----------------------------------------------------

// The calculation's warnings come at its end, and the blinking goes on behind each until it is answered.
TEST_F(MainScreenTest, WarningsComeWithTheEndOfTheCalculation) {
    const struct {
        const char* name;
        std::function<void()> setUp;
        UINT message;
    } cases[] = {
        {"little free storage memory", [] { sim::DeviceConfig()["store"]["capacity"] = 1000000; },
         IDS_MSG_LOW_STORAGE},
        {"a document in use",
         [] {
             vt::test::PutPhoneFile(u"\\My Documents\\open.txt", "kept open");
             sim::DeviceConfig()["processes"] = nlohmann::json::array(
                 {{{"name", "editor.exe"},
                   {"id", 4242},
                   {"openFiles", {{{"path", "\\My Documents\\open.txt"}, {"share", ""}}}}}});
         },
         IDS_MSG_FILES_IN_USE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases change the phone's configuration, and one adds a file, so each starts from a
        // fresh copy of the template.
        CloneTemplate();
        c.setUp();
        // The configuration is saved before the reboot so that the change made by the case is in
        // place when the phone starts again.
        sim::SaveDeviceConfig();
        Reboot();
        sim::programs::SetModulePath(kOnCard);
        sim::ui::Reset();
        ScriptedUser user;
        // The box is already open when this tick arrives: the journal is expected to show the box,
        // then the tick, then the answer. Waiting for the tick before answering is what proves
        // that the blinking goes on behind the box.
        user.WaitForTimer(TIMER_CALC_BLINK)
            .Expect(Box(c.message).Type(MB_ICONWARNING | MB_OKCANCEL), IDCANCEL)
            .Do([] {})
            .TopBarOk();
        EXPECT_EQ(Run(), 0);
        EXPECT_TRUE(user.Done()) << user.Report();
        EXPECT_THAT(user.Failures(), testing::IsEmpty());
        std::vector<std::string> order;
        // Keeps just the box events and those of timer 3, so that other timers and windows cannot
        // disturb the expected order.
        for (const auto& e : sim::ui::Journal())
            if (e.kind == "box shown" || e.kind == "box answered" ||
                (e.kind == "timer fired" && e.detail == u"3") ||
                (e.kind == "timer killed" && e.detail == u"3"))
                order.push_back(e.kind);
        EXPECT_THAT(order, testing::ElementsAre("box shown", "timer fired", "box answered", "timer killed"));
        // Cancelling the warning does not discard the result: the calculation still counts as
        // finished.
        EXPECT_EQ(shellState.sizeReady, 1u);
    }
}

TEST_F(MainScreenTest, EndOfCalculationShowsTheCardAndTheNewestBackup) {
    // Builds the expected text from the same system call the screen depends on, since free space
    // changes with the files of each case. The shift rounds down, so 2047 bytes show as 1 KB,
    // unlike the needed size, which is rounded up.
    auto cardText = [] {
        ULARGE_INTEGER free{}, total{}, totalFree{};
        GetDiskFreeSpaceExW(u"\\miniSDｶｰﾄﾞ", &free, &total, &totalFree);
        return sim::FromUtf8("空き容量:    \n" + std::to_string(free.QuadPart >> 10) +
                             " KB\n全容量:      \n" + std::to_string(total.QuadPart >> 10) + " KB\n");
    };
    // The "102 " that some rows add is the restore start. It is expected just where the newest
    // backup is readable and was made on this model.
    const std::string selectable = "1018 1019 1000 ";
    const struct {
        const char* name;
        std::function<void()> setUp;
        bool cardReadable;
        std::u16string cardSpace; // when the card's space cannot be read or there is no card
        std::u16string restoreInfo;
        std::string enabled;
    } cases[] = {
        {"slot not active",
         [&] {
             sim::DeviceConfig()["card"]["slotActive"] = false;
             sim::SaveDeviceConfig();
             Reboot(); // the slot's driver entry follows device.json at boot
             sim::programs::SetModulePath(kOnCard);
         },
         false, u"", String(IDS_NO_DESTINATION), ""},
        {"no backup folder", [] { RemoveDirectoryW(u"\\miniSDｶｰﾄﾞ\\CEBACKUP"); }, true, u"",
         String(IDS_NO_RESTORE_DATA), selectable},
        {"newest of two, all data",
         [&] {
             // Both backups carry the same creation date, so the contents have to tell them apart:
             // mask 0x05 has bits 0 and 2 set and shows as ① and ③, while mask 0 shows as all
             // data.
             PutBackup(u"MV220KA_070101_000000.BK1", 0x05, false, 1);
             PutBackup(u"MV220KA_070420_090500.BK1", 0, false, 2);
         },
         true, u"", u"2007/04/20 9:05(最新)\n全てのデータ", selectable + "102 "},
        {"a selection", [&] { PutBackup(u"MV220KA_070420_090500.BK1", 0x05, false, 1); }, true, u"",
         u"2007/04/20 9:05(最新)\n選択:①  ③      ", selectable + "102 "},
        {"damaged", [] { vt::test::PutPhoneFile(kBackups + u"X.BK1", std::string(600, 'x')); }, true, u"",
         String(IDS_BACKUP_UNUSABLE), selectable},
        {"another model's", [&] { PutBackup(u"MV110KA_070420_090500.BK1", 0, true, 1); }, true, u"",
         String(IDS_BACKUP_OTHER_DEVICE), selectable},
        {"card space unreadable", [] {}, false, String(IDS_CAPACITY_UNKNOWN), String(IDS_NO_RESTORE_DATA),
         selectable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ui::Reset();
        // Empties the backup folder of the previous case's files. This must come before setUp,
        // because RemoveDirectoryW in the "no backup folder" row works on an empty folder only;
        // the call after the loop brings that folder back for the rows that follow.
        vt::test::WalkPhoneTree(u"\\miniSDｶｰﾄﾞ\\CEBACKUP",
                                [](const std::u16string& path, const WIN32_FIND_DATAW&) {
                                    DeleteFileW(path.c_str());
                                    return false;
                                });
        CreateDirectoryW(u"\\miniSDｶｰﾄﾞ\\CEBACKUP", nullptr);
        // Undoes the change of the "slot not active" row. The flag alone is not enough: it must be
        // saved and the phone rebooted, as when it was switched off.
        if (sim::DeviceConfig()["card"]["slotActive"] == false) {
            sim::DeviceConfig()["card"]["slotActive"] = true;
            sim::SaveDeviceConfig();
            Reboot();
            sim::programs::SetModulePath(kOnCard);
        }
        c.setUp();
        // The row is recognised by its name, so a change of the name in the table has to be made
        // here too.
        const bool spaceFault = std::string(c.name) == "card space unreadable";
        ScriptedUser user;
        // Armed once the screen has read the device's figures.
        if (spaceFault) user.Do([] { sim::faults::FailFrom("GetDiskFreeSpaceExW", 1, ERROR_NOT_READY); });
        // The box carries the caption "Error" and not the program's own, so Box cannot be used;
        // its text is left open.
        if (spaceFault) user.Expect(BoxMatch::Any().Caption(u"Error").Type(MB_OK | MB_ICONINFORMATION), IDOK);
        std::u16string needed, card, info, expectedCard;
        std::string enabled;
        DWORD fullSize = 0, flags = 0;
        LONG_PTR alignment = 0;
        AfterCalculation(user).Do([&] {
            needed = Text(IDC_NEEDED_SIZE);
            card = Text(IDC_CARD_SPACE);
            info = Text(IDC_RESTORE_INFO);
            enabled = EnabledControls();
            fullSize = shellState.app->job->fullSize;
            flags = shellState.app->job->flags;
            // Reduces the window style to the static control's type, which includes its alignment.
            // The finished size must be right-aligned.
            alignment = GetWindowLongW(GetDlgItem(Screen(), IDC_NEEDED_SIZE), GWL_STYLE) & SS_TYPEMASK;
            expectedCard = c.cardReadable ? cardText() : c.cardSpace;
        });
        user.TopBarOk();
        EXPECT_EQ(Run(), 0);
        sim::faults::Clear();
        EXPECT_TRUE(user.Done()) << user.Report();
        EXPECT_THAT(user.Failures(), testing::IsEmpty());
        EXPECT_EQ(needed, Kilobytes(fullSize));
        EXPECT_EQ(alignment, LONG_PTR(SS_RIGHT));
        EXPECT_EQ(card, expectedCard);
        EXPECT_EQ(info, c.restoreInfo);
        EXPECT_EQ(enabled, c.enabled);
        // This row also has cardReadable set to false, so it must be tested first. Without a card,
        // the comparison is for equality: no other flag may be set beside JF_NO_CARD.
        if (spaceFault) {
            EXPECT_TRUE(flags & JF_NO_SPACE);
        } else if (!c.cardReadable) {
            EXPECT_EQ(flags, JF_NO_CARD);
        }
    }
}

// ---- Interactions of the ready screen -------------------------------------------------------------------

TEST_F(MainScreenTest, SelectionRulesSumsAndRotation) {
    ScriptedUser user;
    struct Seen {
        std::string step;
        std::u16string needed;
        std::string enabled;
        DWORD mask = 0xFFFFFFFF, applied = 0;
    };
    std::vector<Seen> seen;
    DWORD sizes[7] = {};
    // Returns a scripted step that records the screen under the given name. The name is captured
    // by value because the step runs long after this call; the vectors and sizes outlive the run
    // and are captured by reference.
    auto look = [&](const char* step) {
        return [&seen, &sizes, step] {
            BackupJob* job = shellState.app->job;
            // Six category sizes fill places 0 to 5, and the full size goes to place 6. They are
            // copied because the job is gone once Run returns.
            std::memcpy(sizes, job->categorySize, sizeof job->categorySize);
            sizes[6] = job->fullSize;
            // Transfers the current choice into the job, so that the mask and the selected size
            // recorded next belong to what is on the screen.
            ApplySelection(shellState.app);
            seen.push_back({step, Text(IDC_NEEDED_SIZE), EnabledControls(), job->header.categoryMask,
                            job->selectedSize});
        };
    };
    std::u16string portraitTexts, landscapeTexts, landscapeGroup;
    bool checksKept = false;
    AfterCalculation(user)
        .Tap(0, IDC_SELECTED_DATA)
        .Do(look("selected, none checked"))
        .Tap(0, IDC_CATEGORY_MY_DOCUMENTS)
        .Do(look("①"))
        .Tap(0, IDC_CATEGORY_SHORT_MAIL)
        .Do(look("① ④"))
        .Tap(0, IDC_ALL_DATA)
        .Do(look("all data"))
        .Do([&] {
            // Choosing all data disables the category boxes but must not clear them, although the
            // mask becomes 0.
            checksKept = Checked(IDC_CATEGORY_MY_DOCUMENTS) && Checked(IDC_CATEGORY_SHORT_MAIL);
            // The separator keeps the fields apart, so that text moving from one field to the next
            // would be noticed.
            for (int id : {IDC_CARD_SPACE, IDC_RESTORE_INFO, IDC_NEEDED_LABEL, IDC_NEEDED_SIZE})
                portraitTexts += Text(id) + u"|";
        })
        .Rotate()
        .Do([&] {
            for (int id : {IDC_CARD_SPACE, IDC_RESTORE_INFO, IDC_NEEDED_LABEL, IDC_NEEDED_SIZE})
                landscapeTexts += Text(id) + u"|";
            landscapeGroup = Text(IDC_GROUP_BACKUP);
        })
        .Do(look("rotated"))
        .TopBarOk();
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(user.Done()) << user.Report();
    EXPECT_THAT(user.Failures(), testing::IsEmpty());
    const std::string boxes = "1003 1004 1006 1007 "; // ③ and ⑥ stay disabled on an MV220KA
    // ① is place 0 and ④ is place 3, which gives the mask 0x01 + 0x08 = 0x09. The sum is formed in
    // 64 bits so that two large categories cannot wrap before the conversion to kilobytes.
    const unsigned long long oneAndFour = (unsigned long long)sizes[0] + sizes[3];
    // Mask 0 occurs both for all data and for a selection with nothing checked. The difference
    // lies in the size, 0 against the full size, and in the backup start, which is disabled when
    // nothing is checked.
    const std::vector<std::tuple<std::string, std::u16string, std::string, DWORD, DWORD>> expected = {
        {"selected, none checked", u"0 KB", "1018 1019 " + boxes, 0, 0},
        {"①", Kilobytes(sizes[0]), "1018 1019 " + boxes + "1000 ", 0x01, sizes[0]},
        {"① ④", Kilobytes(oneAndFour), "1018 1019 " + boxes + "1000 ", 0x09, DWORD(oneAndFour)},
        {"all data", Kilobytes(sizes[6]), "1018 1019 1000 ", 0, sizes[6]},
        {"rotated", Kilobytes(sizes[6]), "1018 1019 1000 ", 0, sizes[6]},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE(seen[i].step);
        EXPECT_EQ(seen[i].step, std::get<0>(expected[i]));
        EXPECT_EQ(seen[i].needed, std::get<1>(expected[i]));
        EXPECT_EQ(seen[i].enabled, std::get<2>(expected[i]));
        EXPECT_EQ(seen[i].mask, std::get<3>(expected[i]));
        EXPECT_EQ(seen[i].applied, std::get<4>(expected[i]));
    }
    EXPECT_TRUE(checksKept);
    EXPECT_EQ(landscapeTexts, portraitTexts);
    EXPECT_EQ(landscapeGroup, u"バックアップツール");
}

TEST_F(MainScreenTest, LayoutSwitchPlacesControlsAsTheTemplateDoes) {
    // The order of the rows matters: the two failing calls come after the portrait layout and must
    // leave the control exactly where that layout put it.
    const struct {
        const char* name;
        int templateId;
        BOOL result;
        RECT allData; // 1018's place in dialog units, when the template has it
    } cases[] = {
        {"landscape", IDD_MAIN_LANDSCAPE, TRUE, {54, 14, 104, 24}},
        {"portrait", IDD_MAIN_PORTRAIT, TRUE, {7, 18, 57, 28}},
        {"no such template", 999, FALSE, {7, 18, 57, 28}},
        {"another dialog's controls", IDD_LIST_PORTRAIT, FALSE, {7, 18, 57, 28}},
    };
    ScriptedUser user;
    std::vector<std::pair<BOOL, RECT>> seen;
    std::vector<RECT> expected;
    AfterCalculation(user)
        .Do([&] {
            for (const auto& c : cases) {
                const BOOL result = ApplyDialogLayout(instance, Screen(), c.templateId);
                // The expected place is converted from dialog units to pixels and then moved by
                // the client area's origin, because GetWindowRect reports screen coordinates. The
                // origin is read after the layout call, so a dialog moved by it is still compared
                // correctly.
                RECT place{}, want = c.allData;
                GetWindowRect(GetDlgItem(Screen(), IDC_ALL_DATA), &place);
                POINT origin{0, 0};
                ClientToScreen(Screen(), &origin);
                MapDialogRect(Screen(), &want);
                want.left += origin.x;
                want.right += origin.x;
                want.top += origin.y;
                want.bottom += origin.y;
                seen.push_back({result, place});
                expected.push_back(want);
            }
        })
        .TopBarOk();
    EXPECT_EQ(Run(), 0);
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(seen[i].first, cases[i].result);
        EXPECT_EQ(seen[i].second.left, expected[i].left);
        EXPECT_EQ(seen[i].second.top, expected[i].top);
        EXPECT_EQ(seen[i].second.right, expected[i].right);
        EXPECT_EQ(seen[i].second.bottom, expected[i].bottom);
    }
}

// Timers 5 and 6, which the commands set after a job, restart the phone even while nobody answers.
TEST_F(MainScreenTest, RebootTimersRestartThePhone) {
    for (UINT_PTR timer : {UINT_PTR(TIMER_REBOOT_AFTER_BACKUP), UINT_PTR(TIMER_REBOOT_AFTER_RESTORE)}) {
        SCOPED_TRACE(timer);
        sim::ui::Reset();
        // Requests are cleared for each timer, so the single one found afterwards belongs to the
        // timer under test.
        sim::device::ClearRebootRequests();
        ScriptedUser user;
        uint64_t setAt = 0;
        AfterCalculation(user)
            .Do([&] {
                setAt = sim::clock::NowMs();
                // The timer goes to the main screen's dialog and not to the main window, since the
                // dialog is what handles it.
                SetTimer(Screen(), timer, 5000, nullptr);
            })
            .WaitForTimer(timer)
            .TopBarOk();
        EXPECT_EQ(Run(), 0);
        EXPECT_TRUE(user.Done()) << user.Report();
        ASSERT_EQ(sim::device::RebootRequests().size(), 1u);
        const auto killed = JournalOf("timer killed");
        // The timer must be killed in the same millisecond it falls due, 5000 ms after it was set;
        // left running, it would ask for another restart at each period.
        EXPECT_TRUE(std::any_of(killed.begin(), killed.end(), [&](const sim::ui::JournalEntry& e) {
            return e.detail == sim::FromUtf8(std::to_string(timer)) && e.atMs == setAt + 5000;
        }));
    }
}

// The last row guards against overflow: in 32 bits, 0xFFFFFFFF + 1023 wraps to 1022 and would show
// 0 KB instead of 4194304 KB.
TEST_F(MainScreenTest, NeededSizeRoundsUpToKilobytes) {
    const struct {
        DWORD bytes;
        std::u16string shown;
    } cases[] = {{0, u"0 KB"}, {1, u"1 KB"}, {1024, u"1 KB"}, {1025, u"2 KB"}, {0xFFFFFFFFu, u"4194304 KB"}};
    ScriptedUser user;
    std::vector<std::u16string> shown;
    AfterCalculation(user)
        .Do([&] {
            for (const auto& c : cases) {
                // The all-data choice is active after the start, so the full size is the value
                // displayed and can be replaced directly in the job.
                shellState.app->job->fullSize = c.bytes;
                ShowNeededSize(shellState.app);
                shown.push_back(Text(IDC_NEEDED_SIZE));
            }
        })
        .TopBarOk();
    EXPECT_EQ(Run(), 0);
    ASSERT_EQ(shown.size(), std::size(cases));
    for (size_t i = 0; i < shown.size(); i++)
        EXPECT_EQ(shown[i], cases[i].shown) << cases[i].bytes;
}

// The data-list key answers now that the calculation has ended, while
// CalculationBlinksAndLeavingWaitsForTheWorker expects the same key to be ignored before that.
TEST_F(MainScreenTest, DataListWithoutBackupsSaysSoAndHelpStartsTheViewer) {
    ScriptedUser user;
    AfterCalculation(user)
        .SoftKey(1)
        .Expect(Box(IDS_MSG_NOTHING_ON_CARD).Type(MB_OK | MB_ICONINFORMATION), IDOK)
        .SoftKey(0) // the blank left key: nothing
        .Help()
        .TopBarOk();
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(user.Done()) << user.Report();
    EXPECT_THAT(user.Failures(), testing::IsEmpty());
    // Just the data-list message may appear; a second box would come from the left key or from the
    // help.
    EXPECT_EQ(user.Shown().size(), 1u);
    const auto started = JournalOf("process started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].detail, u"peghelp.exe Vantrell.htm#Main_Contents");
    EXPECT_EQ(JournalOf("dialog ended").back().detail, u"131 1");
}

// The restore file picker, which the screen's own bar does not offer: the command sent to the screen.
TEST_F(MainScreenTest, PickedRestoreFileFillsTheRestoreField) {
    PutBackup(u"MV220KA_070101_000000.BK1", 0x05, false, 1);
    PutBackup(u"MV220KA_070420_090500.BK1", 0, false, 2);
    const std::u16string newest = u"2007/04/20 9:05(最新)\n全てのデータ";
    // Both backups have the same creation date, so the older one is recognised by its selection
    // and by the missing mark for the newest. A vanished file must also disable the restore start,
    // whereas cancelling leaves the previous choice in place.
    const struct {
        const char* name;
        std::optional<std::u16string> picked;
        std::u16string shown;
        bool restorable;
    } cases[] = {
        {"an older backup", kBackups + u"MV220KA_070101_000000.BK1", u"2007/04/20 9:05\n選択:①  ③      ",
         true},
        {"a file that is gone", kBackups + u"MV220KA_000000_000000.BK1", String(IDS_NO_RESTORE_DATA), false},
        {"cancelled", std::nullopt, newest, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ui::Reset();
        ScriptedUser user;
        std::u16string shown;
        bool restorable = false;
        AfterCalculation(user)
            .Do([&] {
                // The answer has to be set before the command is sent: SendMessageW returns after
                // the command has been handled, picker included, so the field can be read in the
                // same step.
                sim::ui::SetFilePickerAnswer(c.picked);
                SendMessageW(Screen(), WM_COMMAND, IDM_CHANGE_RESTORE_DATA, 0);
                shown = Text(IDC_RESTORE_INFO);
                restorable = Enabled(IDC_START_RESTORE);
            })
            .TopBarOk();
        EXPECT_EQ(Run(), 0);
        EXPECT_TRUE(user.Done()) << user.Report();
        EXPECT_THAT(user.Failures(), testing::IsEmpty());
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(restorable, c.restorable);
        const auto picker = JournalOf("file picker");
        ASSERT_EQ(picker.size(), 1u);
        // The picker must open in the backup folder, given here without a leading backslash.
        EXPECT_EQ(picker[0].detail, u"miniSDｶｰﾄﾞ\\CEBACKUP\\");
    }
}

// The script has no OK step: the device change itself has to end the program, or Run would not
// return. The three kinds are expected to have the same effect.
TEST_F(MainScreenTest, DeviceChangeEndsTheProgram) {
    for (WPARAM kind : {WPARAM(0x8000), WPARAM(0x8004), WPARAM(0x0007)}) {
        SCOPED_TRACE(kind);
        sim::ui::Reset();
        ScriptedUser user;
        AfterCalculation(user).DeviceChange(kind);
        EXPECT_EQ(Run(), 0);
        EXPECT_TRUE(user.Done()) << user.Report();
        EXPECT_THAT(user.Shown(), testing::IsEmpty());
        EXPECT_EQ(JournalOf("dialog ended").back().detail, u"131 16");
        EXPECT_FALSE(MainWindowExists());
    }
}

// ---- Failures of the start-up ---------------------------------------------------------------------------

TEST_F(MainScreenTest, StartUpFailuresLeaveNothingBehind) {
    WarmUp();
    // A failed thread is the one failure here that still opens the screen. The others end the
    // start before any dialog is created.
    const struct {
        const char* operation;
        bool screenOpens;
    } cases[] = {
        {"RegisterClassW", false}, {"CreateWindowExW", false}, {"LocalAlloc", false}, {"CreateThread", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        sim::ui::Reset();
        // The program's state is cleared for each case, so that nothing kept from the previous run
        // can influence the next start.
        shellState = ShellState{};
        const size_t handles = sim::OpenHandleCount();
        ScriptedUser user;
        // Two ticks show that the screen keeps blinking and stays usable without a worker. In the
        // other cases the script is empty, so an unexpected box would show up in the list of shown
        // boxes.
        if (c.screenOpens) user.WaitForTimer(TIMER_CALC_BLINK).WaitForTimer(TIMER_CALC_BLINK).TopBarOk();
        sim::faults::FailNth(c.operation, 1, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(Run(), 0);
        // Proves that the start really reached the failing call; without this check, a start that
        // no longer used the function would pass unnoticed.
        EXPECT_EQ(sim::faults::Fired(c.operation), 1);
        sim::faults::Clear();
        EXPECT_TRUE(user.Done()) << user.Report();
        EXPECT_THAT(user.Shown(), testing::IsEmpty());
        EXPECT_EQ(JournalOf("dialog created").size(), c.screenOpens ? 1u : 0u);
        EXPECT_EQ(shellState.sizeReady, 0u);
        EXPECT_FALSE(MainWindowExists());
        // Looks at the whole window tree and not just the main window, so a forgotten child or
        // helper window is found as well.
        EXPECT_THAT(sim::ui::Tree(), testing::IsEmpty()) << sim::ui::DumpTree();
        EXPECT_EQ(sim::OpenHandleCount(), handles);
    }
}

} // namespace
