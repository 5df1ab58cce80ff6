// The device around a job: radio and wireless LAN off and the listed applications closed before it, both
// put back and the device restarted after it.
#include "device/device.h"
#include "platform/kernel.h"
#include "platform/rovphone.h"
#include "platform/shell.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "ui/messages/messages.h"

#include <cstring>

#define PREPARATION_WAIT_MS 1000u
#define CLOSE_APPS_BYTES 104857600u // 100 MiB: the shell closes every application it can
#define LOW_BATTERY_PERCENT 10u

namespace {

const LPCWSTR kRadioKey = u"Software\\TALMO\\RovPhoneLib";
const LPCWSTR kRadioValue = u"RsSuspendRadio";

// The applications closed before a job, in the order they are compared.
const LPCWSTR kListedApplications[] = {u"poutlook.exe", u"tmail.exe", u"Denwa.exe", u"zimlamail.exe",
                                       u"vesmail.exe"};

bool IsListedApplication(LPCWSTR exeFile) {
    for (LPCWSTR name : kListedApplications)
        if (lstrcmpiW(exeFile, name) == 0) return true;
    return false;
}

} // namespace

void ReadRadioSetting(BackupJob* job) {
    DWORD value = 0;
    // A setting that cannot be read counts as a radio to suspend.
    HRESULT hr = RegistryGetDWORD(HKEY_CURRENT_USER, kRadioKey, kRadioValue, &value);
    job->radioSuspended = FAILED(hr) || value != 0 ? 1 : 0;
}

void ReadWlanSetting(BackupJob* job) {
    DWORD value = 0;
    HRESULT hr = RegistryGetDWORD(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"WLanPower", &value);
    job->wlanPoweredOff = SUCCEEDED(hr) && value != 0 ? 1 : 0;
}

void SignalWlanPower(BOOL on) {
    LPCWSTR eventName = u"WLanPowOff";
    if (on) {
        SYSTEM_POWER_STATUS_EX2 power;
        std::memset(&power, 0, sizeof power);
        // An unreadable status does not count as a low battery: the wireless LAN comes back.
        if (GetSystemPowerStatusEx2(&power, sizeof power, TRUE) != 0 &&
            power.ACLineStatus == AC_LINE_OFFLINE && power.BatteryLifePercent < LOW_BATTERY_PERCENT)
            return;
        eventName = u"WLanPowOn";
    }
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, eventName);
    if (event == nullptr) return;
    EventModify(event, EVENT_SET);
    CloseHandle(event);
}

void CloseListedApplications() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32 entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.dwSize == sizeof entry) {
            HANDLE process = OpenProcess(0, FALSE, entry.th32ProcessID);
            if (process != nullptr) {
                DWORD exitCode = 0;
                if (!GetExitCodeProcess(process, &exitCode)) exitCode = 0;
                if (IsListedApplication(entry.szExeFile)) TerminateProcess(process, exitCode);
                CloseHandle(process);
            }
        }
        entry.dwSize = sizeof entry;
    }
    DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) NKDbgPrintfW(u"GetLastError() = 0x%.8X\r\n", error);
    CloseToolhelp32Snapshot(snapshot);
}

void PrepareDeviceForJob(BackupJob* job) {
    ReadRadioSetting(job);
    if (job->radioSuspended == 1) CrovphoneClientlib::SuspendRadio(0);
    ReadWlanSetting(job);
    if (job->wlanPoweredOff == 1) SignalWlanPower(FALSE);
    if (job->radioSuspended == 1 || job->wlanPoweredOff == 1) Sleep(PREPARATION_WAIT_MS);
    CloseListedApplications();
    SHCloseApps(CLOSE_APPS_BYTES);
}

void RestoreDeviceAndReboot(BackupJob* job, DWORD mode) {
    // A whole-device restore that ended without error brought the settings of the backup back: leave them.
    const bool wholeRestoreDone =
        mode == RESTORE_AFTER_RESTORE && job->flags == 0 && job->header.categoryMask == 0;
    if (!wholeRestoreDone) {
        if (job->radioSuspended == 1) RegistrySetDWORD(HKEY_CURRENT_USER, kRadioKey, kRadioValue, 1);
        if (job->wlanPoweredOff == 1) SignalWlanPower(TRUE);
        if (job->radioSuspended == 1 || job->wlanPoweredOff == 1) Sleep(PREPARATION_WAIT_MS);
    }
    if (!RebootDevice()) ShowMessage(job, MB_OK | MB_ICONINFORMATION, IDS_MSG_REBOOT_FAILED);
}

BOOL RebootDevice() {
    return KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr) == 1 ? TRUE : FALSE;
}
