/*
 * Runs a command of the program inside a modal owner dialog, with a job, a work area and a
 * scripted user prepared around it, and offers helpers to arrange the device and read back what
 * happened. RunFromOwner stores the command and opens the dialog; OwnerProc then runs it from a
 * posted message and ends the dialog, which hands the result back. Callbacks find the running
 * fixture through one file-level pointer, valid from SetUp to TearDown. SetUp also creates
 * one-time window objects early, so that handle counts taken by tests stay comparable.
 */
#include "tests/ui_commands/commands_kit.h"

#include "device/device.h"
#include "engine/drivers/drivers.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/sim/device.h"
#include "resources/resource.h"
#include "ui/mainscreen/commands.h"

#include <cstdio>
#include <cstring>

namespace cmdtest {

namespace {

// A dialog procedure and the job's idle callback get no fixture argument, so they find it here.
// Two fixtures alive at once would overwrite each other's pointer.
CommandsTest* current = nullptr;

// Handles no message; it serves the dialogs that SetUp creates and destroys at once.
INT_PTR IdleDialogProc(HWND, UINT, WPARAM, LPARAM) {
    return FALSE;
}

int CountIdleReset() {
    if (current) current->idleResets++;
    return 1;
}

// A non-null `text` selects REG_SZ and `number` is then ignored. The size is in bytes and includes
// the terminator: "Serial_Class" has 12 characters, so 26 bytes are written.
void PutValue(HKEY root, const char16_t* key, const char16_t* name, const std::u16string* text,
              DWORD number) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, 0, nullptr, &k, nullptr), ERROR_SUCCESS);
    if (text)
        RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()),
                       DWORD((text->size() + 1) * 2));
    else
        RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
    RegCloseKey(k);
}

} // namespace

INT_PTR OwnerProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    CommandsTest* t = current;
    switch (message) {
    case WM_INITDIALOG:
        t->owner = dialog;
        t->job->ownerWindow = dialog;
        t->job->messageOwner = dialog;
        // The command is posted, not called here, so that WM_INITDIALOG has returned before the
        // command opens boxes and dialogs over this one.
        PostMessageW(dialog, WM_APP, 0, 0);
        return TRUE;
    case WM_APP:
        t->result_ = t->command_();
        EndDialog(dialog, 1);
        return TRUE;
    case WM_TIMER:
        // The main screen's handling of the restart timers.
        if (wParam != 5 && wParam != 6) return FALSE;
        // A window timer repeats until it is killed, and a refused restart shows a box whose
        // message loop would deliver it again.
        KillTimer(dialog, wParam);
        // Recorded before the restart call, so the count of open boxes leaves out a refusal box
        // which that call may show.
        t->timerReboots.push_back({UINT(wParam), sim::clock::NowMs(), sim::ui::Boxes().size()});
        RestoreDeviceAndReboot(t->job.get(), wParam == 5 ? RESTORE_AFTER_BACKUP : RESTORE_AFTER_RESTORE);
        return TRUE;
    default:
        return FALSE;
    }
}

void CommandsTest::SetUp() {
    ImageJobTest::SetUp();
    sim::ui::Reset();
    current = this;
    instance = GetModuleHandleW(nullptr);
    ASSERT_NE(instance, nullptr);
    job->instance = instance;
    job->idleTimerReset = CountIdleReset;
    app.job = job.get();
    // The work area holds the card's name without the leading "\"; the copy takes the terminator
    // along.
    std::u16string card = kCard.substr(1);
    std::memcpy(app.cardRoot, card.c_str(), (card.size() + 1) * sizeof(WCHAR));
    app.cardSpaceKnown = 0;
    // The post-restore program that a restore installs from the card.
    CreateDirectoryW((kCard + u"\\Program Files").c_str(), nullptr);
    CreateDirectoryW(PROGRAM_FOLDER, nullptr);
    ASSERT_TRUE(vt::test::PutPhoneFile(HELPER_ON_CARD, "post-restore program"));
    // The window system makes its stock objects and each template's font at their first use, once: they
    // are not a command's handles.
    for (int stock : {WHITE_BRUSH, LTGRAY_BRUSH, BLACK_BRUSH, NULL_BRUSH, SYSTEM_FONT})
        GetStockObject(stock);
    for (int dialog : {IDD_MAIN_PORTRAIT, IDD_PROGRESS, IDD_CONFIRM})
        DestroyWindow(CreateDialogParamW(instance, MAKEINTRESOURCEW(dialog), nullptr, IdleDialogProc, 0));
    sim::ui::Reset();
    sim::device::ClearRebootRequests();
    sim::ui::ClearJournal();
}

void CommandsTest::TearDown() {
    EXPECT_TRUE(user.Failures().empty()) << user.Report();
    EXPECT_TRUE(user.Done()) << user.Report();
    // The script is checked before this reset, and `current` is cleared before the base class
    // tears down what the callbacks reach through it.
    sim::ui::Reset();
    current = nullptr;
    ImageJobTest::TearDown();
}

int CommandsTest::RunFromOwner(const std::function<int()>& command) {
    command_ = command;
    // Stays -1 when the command never ran, which no command's normal 0 or 1 can be mistaken for.
    result_ = -1;
    const INT_PTR ended =
        DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_MAIN_PORTRAIT), nullptr, OwnerProc, 0);
    EXPECT_EQ(ended, 1) << "the owner dialog did not end after the command";
    job->ownerWindow = nullptr;
    job->messageOwner = nullptr;
    return result_;
}

std::u16string CommandsTest::String(UINT id) const {
    WCHAR text[1024] = {};
    LoadStringW(instance, id, text, 1024);
    return text;
}

BoxMatch CommandsTest::Box(UINT id, UINT type) const {
    return BoxMatch::String(instance, id).Caption(u"Vantrell Ver.2").Type(type);
}

// Replaces the first "%lu" alone; a string without one comes back unchanged. With code 5, "(%lu)"
// becomes "(5)".
std::u16string CommandsTest::WithCode(UINT id, DWORD code) const {
    std::u16string text = String(id);
    const size_t at = text.find(u"%lu");
    std::string number = std::to_string(code);
    if (at != std::u16string::npos) text.replace(at, 3, std::u16string(number.begin(), number.end()));
    return text;
}

// `state` indexes the driver names, so it must be 0 to 2. State 0 deletes the driver value and
// leaves "Cradled" as it was.
void CommandsTest::SetUsb(int state) {
    const std::u16string drivers[] = {u"", u"Serial_Class", u"Mass_Storage_Class"};
    if (state == 0) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\FunctionDrivers", 0, 0, &k) == ERROR_SUCCESS) {
            RegDeleteValueW(k, u"DefaultClientDriver");
            RegCloseKey(k);
        }
        return;
    }
    PutValue(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\FunctionDrivers", u"DefaultClientDriver", &drivers[state],
             0);
    PutValue(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Cradled", nullptr, state == 1 ? 1 : 0);
}

// The probe comes last because it makes the job describe the finished file. A failed assertion
// leaves this helper only, and the calling test runs on.
void CommandsTest::MakeBackup(DWORD mask, const std::u16string& name) {
    job->flags = 0;
    ApplySelection(job.get(), mask);
    GetLocalTime(&job->header.createdAt);
    SelectBackup(job.get(), app.cardRoot, name.c_str(), 0);
    ASSERT_TRUE(BackupWorker(job.get())) << std::hex << job->flags;
    ASSERT_NE(ProbeRestoreFile(&app, app.cardRoot, name.c_str()), 0);
    ASSERT_EQ(job->flags & JF_REFUSE_START_MASK, 0u) << std::hex << job->flags;
}

// Takes whatever entries the folder has, in enumeration order, so a caller comparing whole lists
// sorts first. A missing folder gives an empty list.
std::vector<std::u16string> CommandsTest::BackupFolder() const {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((kBackups + u"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

void CommandsTest::EmptyBackupFolder() {
    for (const auto& name : BackupFolder()) {
        // DeleteFileW refuses a read-only file, so the attribute goes first.
        SetFileAttributesW((kBackups + name).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW((kBackups + name).c_str());
    }
}

std::u16string CommandsTest::NameNow(int plusSeconds) const {
    FILETIME now{}, later{};
    SYSTEMTIME local;
    GetLocalTime(&local);
    SystemTimeToFileTime(&local, &now);
    // FILETIME counts 100 ns ticks, 10,000,000 to the second. Adding there carries over minutes
    // and days: 23:59:59 plus 1 gives 000000 of the next date. 2007-04-20 15:30:12 becomes
    // "MV310KA_070420_153012".
    const uint64_t ticks =
        (uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime) + uint64_t(plusSeconds) * 10000000u;
    later.dwLowDateTime = DWORD(ticks);
    later.dwHighDateTime = DWORD(ticks >> 32);
    FileTimeToSystemTime(&later, &local);
    char name[64];
    std::snprintf(name, sizeof name, "MV310KA_%02d%02d%02d_%02d%02d%02d", local.wYear - 2000, local.wMonth,
                  local.wDay, local.wHour, local.wMinute, local.wSecond);
    return std::u16string(name, name + std::strlen(name));
}

std::vector<sim::ui::JournalEntry> CommandsTest::JournalOf(const std::string& kind) const {
    std::vector<sim::ui::JournalEntry> out;
    for (const auto& e : sim::ui::Journal())
        if (e.kind == kind) out.push_back(e);
    return out;
}

std::vector<uint64_t> CommandsTest::TimerSetTimes(UINT id) const {
    std::vector<uint64_t> out;
    // The space after the number keeps timer 5 from matching an entry of timer 50.
    const std::string prefix = std::to_string(id) + " ";
    for (const auto& e : JournalOf("timer set"))
        if (sim::ToUtf8(e.detail).rfind(prefix, 0) == 0) out.push_back(e.atMs);
    return out;
}

} // namespace cmdtest
