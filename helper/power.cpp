// The two settings a restore leaves for Dovrik2 to put back.
#include "helper/power.h"

#include "platform/registry.h"
#include "platform/shell.h"

namespace {

const LPCWSTR kPowerTimeoutsKey = u"System\\CurrentControlSet\\Control\\Power\\Timeouts";
const LPCWSTR kBacklightKey = u"ControlPanel\\BackLight";
const LPCWSTR kLockLevelKey = u"ControlPanel\\BackLight\\LockLevel";
const LPCWSTR kSavedBacklight = u"TimeoutSaved";

// The live timeout and the copy the restore saved before switching it off.
struct SavedTimeout {
    LPCWSTR live;
    LPCWSTR saved;
};
const SavedTimeout kSavedTimeouts[] = {{u"ACSuspendTimeout", u"ACSuspendTimeout_bak"},
                                       {u"BattSuspendTimeout", u"BattSuspendTimeout_bak"}};

} // namespace

void RestorePowerTimeouts() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPowerTimeoutsKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS)
        return;
    for (const SavedTimeout& timeout : kSavedTimeouts) {
        BYTE value[4] = {0, 0, 0, 0};
        DWORD size = sizeof value;
        if (RegQueryValueExW(key, timeout.saved, nullptr, nullptr, value, &size) == ERROR_SUCCESS &&
            RegSetValueExW(key, timeout.live, 0, REG_DWORD, value, size) != ERROR_SUCCESS)
            continue; // the saved copy is the user's setting until it is back in place
        // A saved value that cannot be read is of no use to a later run either.
        RegDeleteValueW(key, timeout.saved);
    }
    RegCloseKey(key);
}

void RestoreBacklightTimeout() {
    DWORD timeout = 0;
    if (SUCCEEDED(RegistryGetDWORD(HKEY_CURRENT_USER, kBacklightKey, kSavedBacklight, &timeout))) {
        // The shell drops its saved copy when told it is back: only tell it when the copy was written,
        // or the user's timeout would be lost.
        if (SUCCEEDED(RegistrySetDWORD(HKEY_CURRENT_USER, kBacklightKey, u"BatteryTimeout", timeout)))
            ShellSettingRestored(HKEY_CURRENT_USER, kBacklightKey, kSavedBacklight);
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, kLockLevelKey);
}
