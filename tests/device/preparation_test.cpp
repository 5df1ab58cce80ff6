// The device around a job: the USB probe and its questions, the radio and the wireless LAN before and
// after a job, the applications closed, the restart and its refusal, and the preparation under faults.
#include "device/device.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/sim/device.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/scripted_user.h"
#include "tests/support/testkit.h"

#include <gmock/gmock.h>

#include <cstring>
#include <optional>

namespace {

using vt::test::BoxMatch;
using vt::test::ScriptedUser;

// A registry value a case sets: absent, a DWORD or a string.
struct Setting {
    // A default-built Setting is Missing, so None() needs no arguments and a case has to name a
    // type to get a value written.
    enum Kind { Missing, Dword, Text } kind = Missing;
    DWORD number = 0;
    std::u16string text;
    static Setting None() { return {}; }
    // A plain integer picks this overload, even 0, because int to DWORD is a standard conversion
    // and ranks above the string's converting constructor. Setting::Of(0) is therefore a DWORD of
    // zero and not a string.
    static Setting Of(DWORD n) { return {Dword, n, {}}; }
    static Setting Of(std::u16string t) { return {Text, 0, std::move(t)}; }
};

// Leaves the value exactly as the setting says, whatever was there before. The key is created even
// for a Missing setting, so a case that needs the key itself to be absent must delete it
// afterwards.
void Put(HKEY root, const std::u16string& key, const std::u16string& name, const Setting& s) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr), ERROR_SUCCESS);
    // The old value goes first, so Missing, which matches neither branch below, ends with no
    // value. The result is ignored because the value may not exist yet.
    RegDeleteValueW(k, name.c_str());
    if (s.kind == Setting::Dword)
        RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&s.number), 4);
    // The size is in bytes and counts the terminating zero: u"1" is stored as (1 + 1) * 2 = 4
    // bytes. That is the size of a DWORD too, so a reader has to look at the type to tell the two
    // apart.
    if (s.kind == Setting::Text)
        RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(s.text.c_str()),
                       DWORD((s.text.size() + 1) * 2));
    RegCloseKey(k);
}

// Gives nullopt for a missing value, another type or a size other than 4, so a caller can compare
// with a number and fail on all of these alike.
std::optional<DWORD> ReadDword(HKEY root, const std::u16string& key, const std::u16string& name) {
    auto v = vt::test::ReadRegistryValue(root, key, name);
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    DWORD n;
    // Copied bytewise, since the data is a byte buffer with no promise of DWORD alignment.
    std::memcpy(&n, v->data.data(), 4);
    return n;
}

// Names in the order the signals were recorded. No test here clears that record, so a later call
// returns the earlier names as well.
std::vector<std::u16string> EventNames() {
    std::vector<std::u16string> names;
    for (const auto& e : sim::device::EventSets())
        names.push_back(e.name);
    return names;
}

// Common ground for the tests below: a zeroed job that the routines under test work on, and
// helpers that write the simulated device's configuration before a routine reads it.
class DevicePreparationTest : public vt::test::ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        // Flags, category mask and radioSuspended start at zero, so a test that doesn't set them
        // runs a job without errors and finds only what the routines wrote.
        std::memset(&job_, 0, sizeof job_);
        job_.instance = GetModuleHandleW(nullptr);
        job_.caption = u"Vantrell Ver.2";
        // The boxes of these routines are owned by the main screen.
        job_.messageOwner = reinterpret_cast<HWND>(uintptr_t(0x5C00));
    }
    // Replaces the whole process list. Ids count up from 0x100 in the order given, and a vector of
    // pairs keeps that order, which the tests of ended processes compare against.
    void SetProcesses(const std::vector<std::pair<std::string, std::string>>& nameAndKind) {
        nlohmann::json list = nlohmann::json::array();
        DWORD id = 0x100;
        for (const auto& [name, kind] : nameAndKind)
            list.push_back({{"name", name}, {"id", id++}, {"kind", kind}});
        sim::DeviceConfig()["processes"] = list;
    }
    void SetPower(int ac, int percent) {
        sim::DeviceConfig()["power"] = {{"acLineStatus", ac}, {"batteryLifePercent", percent}};
    }
    // Expected box texts come from the same string resources as the program's, so a reworded
    // message needs no change here. The buffer starts zeroed, so an id without a string gives an
    // empty text.
    std::u16string Text(UINT id) {
        WCHAR text[512] = {};
        LoadStringW(job_.instance, id, text, 512);
        return text;
    }
    // The same job goes through PrepareDeviceForJob and then RestoreDeviceAndReboot, so what the
    // first leaves in it is there for the second.
    BackupJob job_;
};

// ---- USB ---------------------------------------------------------------------------------------------

struct UsbCase {
    const char* name;
    Setting driver;
    Setting cradled;
    // Expected result of GetUsbState. With USB_SYNC_CONNECTED the test ends before boxes131 is
    // looked at.
    DWORD state;
    int boxes131; // ConfirmUsbDisconnected shows 131 this often and returns TRUE
};

class UsbStateTest : public DevicePreparationTest, public ::testing::WithParamInterface<UsbCase> {};

// Writes both registry values, checks the state derived from them, then checks that
// ConfirmUsbDisconnected shows the notice as often as the case says and still lets the job go on.
TEST_P(UsbStateTest, StateAndQuestionFollowDriverAndCradle) {
    const UsbCase& c = GetParam();
    Put(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\FunctionDrivers", u"DefaultClientDriver", c.driver);
    Put(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Cradled", c.cradled);
    EXPECT_EQ(GetUsbState(), c.state);
    if (c.state == USB_SYNC_CONNECTED) return; // the question is the next test's
    ScriptedUser user;
    // With boxes131 at 0 nothing is expected, and a box that appears all the same is reported
    // through Failures().
    for (int i = 0; i < c.boxes131; ++i)
        user.Expect(BoxMatch::Text(Text(IDS_MSG_CHECK_USB)).Type(MB_OK | MB_ICONINFORMATION), IDOK);
    EXPECT_TRUE(ConfirmUsbDisconnected(&job_));
    EXPECT_TRUE(user.Done()) << user.Report();
    EXPECT_THAT(user.Failures(), testing::IsEmpty());
}

// A serial or RNDIS driver gives 1 only with Cradled stored as a DWORD of 1; the text "1" or no
// value gives 0. Another readable driver name gives 2 whatever the cradle says: Mass_Storage_Class
// with Cradled 0 gives 2 and one box. A driver value that is missing, a DWORD or 120 characters
// long gives 0, even when cradled.
INSTANTIATE_TEST_SUITE_P(
    Drivers, UsbStateTest,
    ::testing::Values(UsbCase{"SerialNotCradled", Setting::Of(u"Serial_Class"), Setting::Of(0), 0, 0},
                      UsbCase{"SerialCradled", Setting::Of(u"Serial_Class"), Setting::Of(1), 1, 0},
                      UsbCase{"RndisLowerCaseCradled", Setting::Of(u"rndis"), Setting::Of(1), 1, 0},
                      UsbCase{"RndisCradledAsText", Setting::Of(u"RNDIS"), Setting::Of(u"1"), 0, 0},
                      UsbCase{"RndisNoCradleValue", Setting::Of(u"RNDIS"), Setting::None(), 0, 0},
                      UsbCase{"MassStorageNotCradled", Setting::Of(u"Mass_Storage_Class"), Setting::Of(0), 2,
                              1},
                      UsbCase{"EmptyDriverCradled", Setting::Of(u""), Setting::Of(1), 2, 1},
                      UsbCase{"DriverMissingCradled", Setting::None(), Setting::Of(1), 0, 0},
                      UsbCase{"DriverAsDword", Setting::Of(7), Setting::Of(1), 0, 0},
                      UsbCase{"DriverTooLong", Setting::Of(std::u16string(120, u'x')), Setting::Of(1), 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// OK alone does not end the question: the cradle value is read again after each OK, and only a
// changed value or Cancel gets out.
TEST_F(DevicePreparationTest, CableInAsksUntilPulledOrCancelled) {
    Put(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\FunctionDrivers", u"DefaultClientDriver", Setting::Of(u"RNDIS"));
    Put(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Cradled", Setting::Of(1));
    const auto unplug = BoxMatch::Text(Text(IDS_MSG_UNPLUG_USB)).Type(MB_OKCANCEL | MB_ICONWARNING);
    {
        ScriptedUser user;
        // The first OK leaves Cradled at 1, so the question must come a second time. The second
        // answer sets Cradled to 0 before it returns OK, as if the cable were pulled while the box
        // was up, and the call then returns TRUE.
        user.Expect(unplug, IDOK).Expect(unplug, [](const vt::test::ShownBox&) {
            Put(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Cradled", Setting::Of(0));
            return IDOK;
        });
        EXPECT_TRUE(ConfirmUsbDisconnected(&job_));
        EXPECT_TRUE(user.Done()) << user.Report();
        EXPECT_THAT(user.Failures(), testing::IsEmpty());
    }
    // The answer above left Cradled at 0. Without this line no question would come and the Cancel
    // would never be tried.
    Put(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Cradled", Setting::Of(1));
    ScriptedUser user;
    user.Expect(unplug, IDCANCEL);
    EXPECT_FALSE(ConfirmUsbDisconnected(&job_));
    EXPECT_THAT(user.Failures(), testing::IsEmpty());
}

// ---- Radio and wireless LAN around a job ----------------------------------------------------------------

struct JobCase {
    const char* name;
    Setting radio; // RsSuspendRadio before the job
    Setting wlan;  // WLanPower before the job
    int ac, percent;
    // Put into the job only after the preparation, so the waits and events before the job cannot
    // depend on them.
    DWORD mode, flags, mask;
    // Radio suspensions counted after the preparation and before the restore.
    int suspendCalls;
    // eventsAfter holds only what the second half adds; the test joins the two lists before
    // comparing.
    std::vector<std::u16string> eventsBefore, eventsAfter;
    // Exact differences in virtual milliseconds, so a missing wait and a doubled one both fail.
    uint64_t waitBefore, waitAfter;
    // Optional so that it compares directly with ReadDword, where a missing or mistyped value is a
    // mismatch.
    std::optional<DWORD> radioAfter; // RsSuspendRadio when the job is over
};

class AroundJobTest : public DevicePreparationTest, public ::testing::WithParamInterface<JobCase> {};

// Runs the two halves of a job with the settings of the case and measures each on its own: the
// waits, the events, the radio setting left at the end and the single restart request.
TEST_P(AroundJobTest, RadioAndWirelessLanGoOffAndComeBackAsTheSettingsSay) {
    const JobCase& c = GetParam();
    Put(HKEY_CURRENT_USER, u"Software\\TALMO\\RovPhoneLib", u"RsSuspendRadio", c.radio);
    // Put has just made the key, so the whole key is removed here. The case then also covers the
    // radio library having to create it before it can write.
    if (c.radio.kind == Setting::Missing) {
        HKEY root = nullptr;
        RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\TALMO", 0, 0, &root);
        RegDeleteKeyW(root, u"RovPhoneLib");
        RegCloseKey(root);
    }
    Put(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"WLanPower", c.wlan);
    SetPower(c.ac, c.percent);
    sim::device::ClearRebootRequests();
    ScriptedUser user; // no box expected

    uint64_t start = VirtualMs();
    PrepareDeviceForJob(&job_);
    EXPECT_EQ(VirtualMs() - start, c.waitBefore);
    EXPECT_EQ(sim::device::RadioSuspensions().size(), size_t(c.suspendCalls));
    // A case with suspendCalls at 0 gives this loop nothing to check; the size above covers it.
    for (const auto& call : sim::device::RadioSuspensions())
        EXPECT_EQ(call.mode, 0);
    EXPECT_EQ(EventNames(), c.eventsBefore);

    // The job itself: a whole-device restore puts back the settings the backup held.
    job_.flags = c.flags;
    job_.header.categoryMask = c.mask;
    // Gives the two whole-restore cases different ends from the same start. WholeRestoreClean must
    // keep this 0. WholeRestoreWithError has flags 0x100, so the radio is brought back and the
    // setting must read 1 again.
    if (c.mode == RESTORE_AFTER_RESTORE && c.mask == 0)
        Put(HKEY_CURRENT_USER, u"Software\\TALMO\\RovPhoneLib", u"RsSuspendRadio", Setting::Of(0));
    // Taken anew so that the wait of the preparation does not count towards waitAfter.
    start = VirtualMs();
    RestoreDeviceAndReboot(&job_, c.mode);
    EXPECT_EQ(VirtualMs() - start, c.waitAfter);
    // The event record still holds the signals of the preparation: BothOnAfterBackup must read
    // WLanPowOff, WLanPowOn.
    std::vector<std::u16string> all = c.eventsBefore;
    all.insert(all.end(), c.eventsAfter.begin(), c.eventsAfter.end());
    EXPECT_EQ(EventNames(), all);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, u"Software\\TALMO\\RovPhoneLib", u"RsSuspendRadio"), c.radioAfter);
    EXPECT_EQ(sim::device::RebootRequests().size(), 1u);
    EXPECT_THAT(user.Failures(), testing::IsEmpty());
}

const std::u16string kOff = u"WLanPowOff", kOn = u"WLanPowOn";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Settings, AroundJobTest, ::testing::Values(
    //       name                               radio            wlan             ac   %  mode flags  mask  suspend before  after   waits       radio after
    // Radio on, WLAN on, battery fine: both off, both back, one wait each side.
    JobCase{"BothOnAfterBackup",               Setting::Of(1),  Setting::Of(1),    0, 80, 0,    0,    0x02, 1, {kOff}, {kOn}, 1000, 1000, 1},
    // Battery at 9 % on battery: the WLAN stays off after the job; the wait still happens.
    JobCase{"LowBatteryKeepsWlanOff",          Setting::Of(0),  Setting::Of(1),    0,  9, 0,    0,    0,    0, {kOff}, {},    1000, 1000, 0},
    JobCase{"TenPercentBringsWlanBack",        Setting::Of(0),  Setting::Of(1),    0, 10, 0,    0,    0,    0, {kOff}, {kOn}, 1000, 1000, 0},
    JobCase{"LowBatteryOnMainsBringsWlanBack", Setting::Of(0),  Setting::Of(1),    1,  5, 0,    0,    0,    0, {kOff}, {kOn}, 1000, 1000, 0},
    JobCase{"UnknownLineBringsWlanBack",       Setting::Of(0),  Setting::Of(1),  255,  5, 0,    0,    0,    0, {kOff}, {kOn}, 1000, 1000, 0},
    // Nothing on: nothing to do, no wait.
    JobCase{"BothOff",                         Setting::Of(0),  Setting::Of(0),    0, 80, 0,    0,    0,    0, {},     {},       0,    0, 0},
    // An unreadable radio setting counts as on; the library makes the key, so 1 is written back.
    JobCase{"RadioSettingMissing",             Setting::None(), Setting::None(),   0, 80, 0,    0,    0,    1, {},     {},    1000, 1000, 1},
    JobCase{"RadioSettingNotDword",            Setting::Of(u"1"), Setting::Of(0),  0, 80, 0,    0,    0,    1, {},     {},    1000, 1000, 1},
    // A whole-device restore that ended clean leaves the restored settings: radio stays 0, no event.
    JobCase{"WholeRestoreClean",               Setting::Of(1),  Setting::Of(1),    0, 80, 1,    0,    0,    1, {kOff}, {},    1000,    0, 0},
    JobCase{"WholeRestoreWithError",           Setting::Of(1),  Setting::Of(1),    0, 80, 1, 0x100,   0,    1, {kOff}, {kOn}, 1000, 1000, 1},
    JobCase{"PartialRestore",                  Setting::Of(1),  Setting::Of(1),    0, 80, 1,    0,    0x02, 1, {kOff}, {kOn}, 1000, 1000, 1}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(DevicePreparationTest, WlanServiceHoldsItsEventsAndKeepsTheSetting) {
    // Opening the event by name and finding it there shows that something else already holds it,
    // which here is the service.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"WLanPowOff");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(EventModify(event, EVENT_SET));
    // The service took the signal: the auto-reset event is clear again, and the setting says off.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"WLanPower"), DWORD(0));
    CloseHandle(event);
    // The other direction goes through the program's own routine instead of a bare event, and the
    // setting must follow without this test writing it.
    SignalWlanPower(TRUE);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"WLanPower"), DWORD(1));
}

TEST_F(DevicePreparationTest, ShellDropsTheSavedCopyOfARestoredSetting) {
    Put(HKEY_CURRENT_USER, u"ControlPanel\\BackLight", u"TimeoutSaved", Setting::Of(30));
    EXPECT_EQ(ShellSettingRestored(HKEY_CURRENT_USER, u"ControlPanel\\BackLight", u"TimeoutSaved"), S_OK);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, u"ControlPanel\\BackLight", u"TimeoutSaved"), std::nullopt);
    // The value went with the first call, so the same call fails now. It is still recorded, which
    // makes the count below 2.
    EXPECT_TRUE(FAILED(ShellSettingRestored(HKEY_CURRENT_USER, u"ControlPanel\\BackLight", u"TimeoutSaved")));
    ASSERT_EQ(sim::device::SettingsRestored().size(), 2u);
    EXPECT_EQ(sim::device::SettingsRestored()[0].subKey, u"ControlPanel\\BackLight");
    EXPECT_EQ(sim::device::SettingsRestored()[0].valueName, u"TimeoutSaved");
}

// ---- Applications ------------------------------------------------------------------------------------

TEST_F(DevicePreparationTest, ListedApplicationsEndWhateverTheirCaseAndOthersStay) {
    // Two entries probe the matching: poutlook2.exe is close to a listed name and must stay, so a
    // common beginning is not enough, and denwa.exe is of kind "system" yet listed, so its kind
    // does not spare it.
    SetProcesses({{"nk.exe", "system"},
                  {"POUTLOOK.EXE", "app"},
                  {"poutlook2.exe", "app"},
                  {"tmail.exe", "app"},
                  {"denwa.exe", "system"},
                  {"ZimlaMail.exe", "app"},
                  {"vesmail.exe", "app"},
                  {"calc.exe", "app"}});
    CloseListedApplications();
    std::vector<std::u16string> ended;
    for (const auto& e : sim::device::ProcessEnds()) {
        ended.push_back(e.name);
        EXPECT_EQ(e.how, "terminated");
        // The program passes STILL_ACTIVE as the exit code, so the code alone would not tell an
        // ended process from a running one.
        EXPECT_EQ(e.exitCode, STILL_ACTIVE);
    }
    // The order counts too: processes end in the order of the process list.
    EXPECT_THAT(ended, testing::ElementsAre(u"POUTLOOK.EXE", u"tmail.exe", u"denwa.exe", u"ZimlaMail.exe",
                                            u"vesmail.exe"));
    // Reaching the end of the list is a normal end of the walk and must leave no error line; the
    // next test shows the line that a real failure leaves.
    EXPECT_EQ(DebugText().find(u"GetLastError()"), std::u16string::npos);

    // They have left the snapshot; the shell then closes the other applications, not the system's.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry{};
    std::vector<std::u16string> left;
    // Process32First fails unless dwSize holds the structure's size beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        left.push_back(entry.szExeFile);
    CloseToolhelp32Snapshot(snapshot);
    EXPECT_THAT(left, testing::ElementsAre(u"nk.exe", u"poutlook2.exe", u"calc.exe"));
    // The argument is an amount of memory in bytes, 100 * 1024 * 1024, the same that
    // PrepareDeviceForJob is expected to ask for in the next test.
    SHCloseApps(104857600);
    EXPECT_THAT(sim::device::ProcessEnds().back().name, u"calc.exe");
    EXPECT_EQ(sim::device::ProcessEnds().back().how, "closed by the shell");
    // Of eight processes five were terminated, and the shell closed poutlook2.exe and calc.exe,
    // which leaves nk.exe.
    EXPECT_EQ(sim::DeviceConfig()["processes"].size(), 1u);
}

TEST_F(DevicePreparationTest, BrokenWalkIsLoggedAndTheShellStillCloses) {
    SetProcesses({{"tmail.exe", "app"}, {"calc.exe", "app"}});
    // Process32First still delivers tmail.exe, so that one is terminated; the walk breaks on the
    // step to calc.exe, which is left to the shell. Error 6 is ERROR_INVALID_HANDLE, hence the
    // 0x00000006 in the log.
    sim::faults::FailNth("Process32Next", 1, ERROR_INVALID_HANDLE);
    PrepareDeviceForJob(&job_);
    EXPECT_NE(DebugText().find(u"GetLastError() = 0x00000006\r\n"), std::u16string::npos);
    ASSERT_EQ(sim::device::ProcessEnds().size(), 2u);
    EXPECT_EQ(sim::device::ProcessEnds()[0].how, "terminated");
    EXPECT_EQ(sim::device::ProcessEnds()[1].how, "closed by the shell");
    EXPECT_EQ(sim::device::CloseAppsRequests(), std::vector<DWORD>{104857600});
}

// ---- The restart ---------------------------------------------------------------------------------------

TEST_F(DevicePreparationTest, RestartOnlyCountsWhenTheControlAnswersOne) {
    // 1 is the only answer that counts as a restart; 0 and 2 show that neither zero nor another
    // nonzero value does.
    for (int answer : {1, 0, 2}) {
        sim::DeviceConfig()["reboot"] = {{"result", answer}};
        // Each round makes two requests, so without clearing the count would be 4 in the second
        // round.
        sim::device::ClearRebootRequests();
        ScriptedUser user;
        if (answer != 1)
            user.Expect(BoxMatch::Text(Text(IDS_MSG_REBOOT_FAILED)).Type(MB_OK | MB_ICONINFORMATION), IDOK);
        // A refused round makes two requests but expects one box, so the direct call and the one
        // through RestoreDeviceAndReboot must not both show it.
        EXPECT_EQ(RebootDevice(), answer == 1 ? TRUE : FALSE);
        RestoreDeviceAndReboot(&job_, RESTORE_AFTER_BACKUP);
        EXPECT_EQ(sim::device::RebootRequests().size(), 2u);
        EXPECT_TRUE(user.Done()) << user.Report();
        EXPECT_THAT(user.Failures(), testing::IsEmpty()) << answer;
    }
}

// ---- Faults ------------------------------------------------------------------------------------------

TEST_F(DevicePreparationTest, PreparationUnderFaultsEndsAndLeaksNothing) {
    const nlohmann::json processes = {{{"name", "tmail.exe"}, {"id", 7}, {"kind", "app"}},
                                      {{"name", "nk.exe"}, {"id", 8}, {"kind", "system"}}};
    // Taken before the first run as the baseline; each run has to come back to it, whichever call
    // was made to fail.
    const size_t handles = sim::OpenHandleCount();
    const auto report = vt::test::SweepFaults(
        {.reset =
             [&] {
                 // A run ends tmail.exe, which drops it from the list, so the list is written
                 // again for each run.
                 sim::DeviceConfig()["processes"] = processes;
                 Put(HKEY_CURRENT_USER, u"Software\\TALMO\\RovPhoneLib", u"RsSuspendRadio", Setting::Of(1));
                 Put(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"WLanPower", Setting::Of(1));
                 // Clears radioSuspended as well. Otherwise a 1 left by the run before could
                 // satisfy the check even if this run never set it.
                 std::memset(&job_, 0, sizeof job_);
             },
         .run =
             [&] {
                 PrepareDeviceForJob(&job_);
                 RestoreDeviceAndReboot(&job_, RESTORE_AFTER_BACKUP);
                 // The routines' own success is not judged here; a run only has to come to its
                 // end, and the check looks at what it left behind.
                 return true;
             },
         .check =
             [&](const vt::test::FaultRun&) {
                 EXPECT_EQ(sim::OpenHandleCount(), handles);
                 // Whatever failed, the radio counts as suspended (the setting is 1, or unreadable).
                 EXPECT_EQ(job_.radioSuspended, 1u);
             }},
        {.errors = {ERROR_ACCESS_DENIED}});
    EXPECT_THAT(report.NeverReached(), testing::IsEmpty()) << report.Table();
}

} // namespace
