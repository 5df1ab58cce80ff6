// The storage-card slot: live when the SD host driver is loaded with a socket.
#include "device/device.h"
#include "platform/registry.h"

#include <cstring>

namespace {

#define DRIVER_NAME_CHARS 120u
#define DRIVER_VALUE_BYTES 240u

// Reads a value into the 240-byte buffer; true when it was read. The buffer holds one unit more than
// the value may take, so that text read from it always ends.
bool ReadDriverValue(HKEY driver, LPCWSTR name, WCHAR (&buffer)[DRIVER_VALUE_BYTES / sizeof(WCHAR) + 1]) {
    std::memset(buffer, 0, sizeof buffer);
    DWORD type = REG_NONE, size = DRIVER_VALUE_BYTES;
    return RegQueryValueExW(driver, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) ==
           ERROR_SUCCESS;
}

} // namespace

BOOL IsCardSlotActive() {
    HKEY active = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\Drivers\\Active", 0, KEY_READ, &active) != ERROR_SUCCESS)
        return FALSE;
    DWORD drivers = 0;
    if (RegQueryInfoKeyW(active, nullptr, nullptr, nullptr, &drivers, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        RegCloseKey(active);
        return FALSE;
    }
    BOOL found = FALSE;
    for (DWORD i = 0; i < drivers && !found; ++i) {
        WCHAR name[DRIVER_NAME_CHARS];
        DWORD length = DRIVER_NAME_CHARS;
        if (RegEnumKeyExW(active, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY driver = nullptr;
        if (RegOpenKeyExW(active, name, 0, KEY_READ, &driver) != ERROR_SUCCESS) continue;
        WCHAR value[DRIVER_VALUE_BYTES / sizeof(WCHAR) + 1];
        if (ReadDriverValue(driver, u"Name", value) && _wcsicmp(value, u"SDH1:") == 0 &&
            ReadDriverValue(driver, u"sckt", value))
            found = TRUE;
        RegCloseKey(driver);
    }
    RegCloseKey(active);
    return found;
}
