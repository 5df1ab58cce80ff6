// The platform pieces the restore and the reboot rely on: shortcut files, the desktop window and posts to
// it, the reboot request, ROM reads, the shell's registry helpers.
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/sim/device.h"
#include "platform/sim/files_host.h"
#include "platform/windowing.h"
#include "tests/device/device_kit.h"
#include "tests/support/testkit.h"

#include <cstring>

namespace {

using ShellTest = vt::test::ImageTest;

// Gives the host file's raw bytes, or a bracketed marker when the phone path has no host path or
// the file is absent. The expected shortcuts start with a digit, so a marker cannot match one by
// accident and a failed comparison shows which case it was.
std::string HostBytes(std::u16string_view phonePath) {
    auto host = sim::files::HostPath(phonePath);
    if (!host) return "<no path>";
    if (!std::filesystem::exists(*host)) return "<missing>";
    return vt::test::ReadHost(*host);
}

TEST_F(ShellTest, ShortcutHoldsCharacterCountHashAndCommandInAnsi) {
    // The first shortcut goes into this folder, so it has to exist before the loop runs.
    ASSERT_TRUE(CreateDirectoryW(u"\\Windows\\スタートアップ", nullptr));
    struct Case {
        std::u16string path, target;
        std::string bytes;
    } cases[] = {
        {u"\\Windows\\スタートアップ\\dovrik2.lnk", u"\\Windows\\dovrik2.exe -O",
         "23#\\Windows\\dovrik2.exe -O"},
        // 22 characters, but 29 bytes in Shift_JIS: the count is of characters.
        {u"\\Windows\\a.lnk", u"\\Windows\\スタートアップ\\a.exe",
         "22#\\Windows\\\x83\x58\x83\x5E\x81\x5B\x83\x67\x83\x41\x83\x62\x83\x76\\a.exe"},
    };
    // Taken by non-const reference, so that data() gives the writable pointers handed to
    // SHCreateShortcut.
    for (Case& c : cases) {
        SCOPED_TRACE(sim::ToUtf8(c.path));
        EXPECT_TRUE(SHCreateShortcut(c.path.data(), c.target.data()));
        EXPECT_EQ(HostBytes(c.path), c.bytes);
    }
}

// Covers both ways a creation can fail: on a name already taken, where the old file must survive,
// and on a full store, where no file may remain.
TEST_F(ShellTest, ShortcutIsNotReplacedAndNotLeftHalfWritten) {
    std::u16string path = u"\\Windows\\dovrik2.lnk";
    std::u16string first = u"\\Windows\\dovrik2.exe -N", second = u"\\Windows\\dovrik2.exe -O";
    ASSERT_TRUE(SHCreateShortcut(path.data(), first.data()));
    EXPECT_FALSE(SHCreateShortcut(path.data(), second.data()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // Still the -N command: the refused call did not touch the first shortcut's contents.
    EXPECT_EQ(HostBytes(path), "23#\\Windows\\dovrik2.exe -N");

    // A store too full for the bytes leaves no empty shortcut behind.
    ASSERT_TRUE(DeleteFileW(path.data()));
    // The shortcut needs 26 bytes, three for "23#" and 23 for the command, so 10 free bytes are
    // too few. The earlier file was deleted first; otherwise the call would fail on the existing
    // name instead.
    ASSERT_TRUE(sim::files::SetFreeBytes(sim::files::Volume::Store, 10));
    EXPECT_FALSE(SHCreateShortcut(path.data(), second.data()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Follows the desktop window from lookup to post, then checks that refused posts leave no record
// and that the window depends on the device configuration.
TEST_F(ShellTest, DesktopWindowIsFoundAndPostsToItAreRecorded) {
    // Posts are kept outside the test body, so they are emptied here for the counts of 1 below to
    // hold.
    sim::device::ClearPosts();
    HWND desktop = FindWindowW(u"DesktopExplorerWindow", nullptr);
    ASSERT_NE(desktop, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(desktop) & 1, 0u);
    // The class name matches whatever its case, and an empty title finds the window just as a null
    // one does. The next line shows that a title which does not match rules the window out.
    EXPECT_EQ(FindWindowW(u"desktopexplorerwindow", u""), desktop);
    EXPECT_EQ(FindWindowW(u"DesktopExplorerWindow", u"Desktop"), nullptr);
    EXPECT_EQ(FindWindowW(u"Vantrell2", nullptr), nullptr);

    EXPECT_TRUE(PostMessageW(desktop, WM_WININICHANGE, 0, 0));
    // The debug line gives the class, the message in four hex digits and the two parameters.
    // WM_WININICHANGE is 0x001A, the same number the recorded post holds.
    EXPECT_NE(DebugText().find(u"[post] DesktopExplorerWindow 0x001A 0x0 0x0\n"), std::u16string::npos);
    auto posts = sim::device::Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].windowClass, u"DesktopExplorerWindow");
    EXPECT_EQ(posts[0].message, 0x001Au);

    // A handle 4 above the real one belongs to no window, so the post must fail with an error
    // rather than reach the desktop.
    EXPECT_FALSE(
        PostMessageW(reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(desktop) + 4), WM_USER, 1, 2));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PostMessageW(nullptr, WM_USER, 1, 2));
    // Still the one post made above: neither the wrong handle nor the null one was recorded.
    EXPECT_EQ(sim::device::Posts().size(), 1u);

    // An image that lists no windows has none.
    sim::DeviceConfig()["windows"] = nlohmann::json::array();
    // The configuration is consulted at the time of the call, so a handle found before the list
    // was emptied stops working too.
    EXPECT_EQ(FindWindowW(u"DesktopExplorerWindow", nullptr), nullptr);
    EXPECT_FALSE(PostMessageW(desktop, WM_WININICHANGE, 0, 0));
}

// The return value of KernelIoControl stands for the hardware's answer: 1 with the image as the
// fixture gives it, then whatever the configuration sets. Each request is recorded together with
// its answer.
TEST_F(ShellTest, RebootRequestIsRecordedWithTheHardwaresAnswer) {
    sim::device::ClearRebootRequests();
    EXPECT_EQ(KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(sim::device::RebootRequested());
    EXPECT_NE(DebugText().find(u"[reboot] requested"), std::u16string::npos);
    sim::DeviceConfig()["reboot"] = {{"result", 2}};
    EXPECT_EQ(KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr), 2);
    auto requests = sim::device::RebootRequests();
    // The second request is added after the first instead of replacing it, so index 1 holds the
    // answer 2. Clearing the list also resets RebootRequested.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].result, 2);
    sim::device::ClearRebootRequests();
    EXPECT_FALSE(sim::device::RebootRequested());
}

// A read must pass two checks: the caller is in kernel mode, and the whole range lies in mapped
// blocks. The blocks here cover 0x9CAF4000 to 0x9CAF4005.
TEST_F(ShellTest, RomReadsNeedKernelModeAndAWhollyMappedRange) {
    devicetest::SetRom({{0x9CAF4000u, "ABCD"}, {0x9CAF4004u, "EF"}});
    BYTE buffer[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // The range is mapped, so the missing kernel mode is the sole reason for refusal. The attempt
    // is also counted in UserModeRomReads.
    EXPECT_FALSE(ReadKernelBytes(0x9CAF4000u, buffer, 4));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(sim::device::UserModeRomReads(), 1u);
    // The former mode is kept and put back at the end of the test.
    BOOL previous = SetKMode(TRUE);
    // Two adjacent blocks read as one.
    EXPECT_TRUE(ReadKernelBytes(0x9CAF4001u, buffer, 5));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "BCDEF");
    BYTE untouched[4] = {7, 7, 7, 7};
    // Three bytes from 0x9CAF4004 end at 0x9CAF4006, one past the last mapped byte. A partly
    // mapped range fails as a whole, and the two bytes that could be read are not delivered.
    EXPECT_FALSE(ReadKernelBytes(0x9CAF4004u, untouched, 3));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
    // Four bytes from 0xFFFFFFFE run past the end of the 32-bit address space, so the range check
    // must not be fooled by an end address that wraps to 2.
    EXPECT_FALSE(ReadKernelBytes(0xFFFFFFFEu, untouched, 4));
    EXPECT_EQ(untouched[0], 7);
    SetKMode(previous);
}

// Exercises the helpers against a DWORD, a string, a missing value and a missing key, checking
// that a failed call changes neither the output variable nor the registry.
TEST_F(ShellTest, RegistryHelpersCheckTypesAndNeverCreateKeys) {
    HKEY key = nullptr;
    // The key is made with the plain registry call because the helpers under test do not create
    // one.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\Utility", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char16_t text[] = u"Serial_Class";
    // sizeof counts bytes and includes the terminator: 13 characters of 2 bytes make 26.
    RegSetValueExW(key, u"Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    RegCloseKey(key);

    DWORD value = 42;
    EXPECT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"WLanPower", 1), S_OK);
    EXPECT_EQ(RegistryGetDWORD(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"WLanPower", &value), S_OK);
    EXPECT_EQ(value, 1u);

    // 42 marks the variable, so the check further down shows that neither the missing value nor
    // the string type wrote to it.
    value = 42;
    EXPECT_TRUE(FAILED(RegistryGetDWORD(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"Missing", &value)));
    EXPECT_EQ(RegistryGetDWORD(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"Driver", &value),
              E_DATATYPE_MISMATCH);
    EXPECT_EQ(value, 42u);
    // Writing a DWORD over a string is refused, and the string read back below is still whole.
    EXPECT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"Driver", 1),
              E_DATATYPE_MISMATCH);
    EXPECT_TRUE(FAILED(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\Nowhere", u"X", 1)));
    // Opening the key must fail, which shows that the refused write did not create it along the
    // way.
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Nowhere", 0, KEY_READ, &key), ERROR_SUCCESS);

    // Exactly enough for the 12 characters of Serial_Class and the terminator. Announcing 12
    // instead of 13 is one short and gives the insufficient buffer error.
    WCHAR buffer[13] = {};
    EXPECT_EQ(RegistryGetString(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"Driver", buffer, 13), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"Serial_Class");
    EXPECT_EQ(RegistryGetString(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"Driver", buffer, 12),
              HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(RegistryGetString(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"WLanPower", buffer, 13),
              E_DATATYPE_MISMATCH);
}

} // namespace

namespace {

TEST_F(ShellTest, PowerStatusAndProcessListComeFromTheDevice) {
    sim::DeviceConfig()["power"] = {{"acLineStatus", 0}, {"batteryFlag", 2}, {"batteryLifePercent", 9}};
    SYSTEM_POWER_STATUS_EX2 power;
    // Filled with 0xEE so that the values checked below can only come from the call, not from
    // leftover zeros.
    std::memset(&power, 0xEE, sizeof power);
    EXPECT_EQ(GetSystemPowerStatusEx2(&power, 56, TRUE), 56u);
    EXPECT_EQ(power.ACLineStatus, 0);
    EXPECT_EQ(power.BatteryFlag, 2);
    EXPECT_EQ(power.BatteryLifePercent, 9);
    // Makes the next call fail. A failed call returns 0, where a successful one returns the size.
    sim::faults::FailNth("GetSystemPowerStatusEx2", 1, ERROR_GEN_FAILURE);
    EXPECT_EQ(GetSystemPowerStatusEx2(&power, 56, TRUE), 0u);

    sim::DeviceConfig()["processes"] = {{{"name", "nk.exe"}, {"id", 0x0FFFF002u}},
                                        {{"name", "poutlook.exe"}, {"id", 0x0F5A9E32u}}};
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32 entry;
    std::vector<std::pair<std::u16string, DWORD>> seen;
    // The caller states the structure's size before each call, so it is set again inside the loop.
    // The size of 100 at the end shows what a wrong one brings: a refusal with
    // ERROR_INVALID_PARAMETER.
    entry.dwSize = 564;
    for (BOOL ok = Process32First(snapshot, &entry); ok; ok = Process32Next(snapshot, &entry)) {
        EXPECT_EQ(entry.dwSize, 564u);
        seen.emplace_back(entry.szExeFile, entry.th32ProcessID);
        entry.dwSize = 564;
    }
    // The loop ends on a FALSE from either call, so the error code is what tells the end of the
    // list from a real failure.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, DWORD>>{{u"nk.exe", 0x0FFFF002u},
                                                                   {u"poutlook.exe", 0x0F5A9E32u}}));
    entry.dwSize = 100;
    EXPECT_FALSE(Process32First(snapshot, &entry));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(CloseToolhelp32Snapshot(snapshot));
}

} // namespace
