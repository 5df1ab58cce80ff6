// Device settings that a restore must not take from the backup: the touch-screen calibration belongs to
// this device's screen, and the network adapters' display names to its system files.
#include "sections/registry/registry_section.h"

// Copies the touch calibration out to a buffer the caller owns and later writes it back, and
// overwrites the display names of a fixed list of adapters. Nothing is held here between calls:
// the caller carries the bytes and their count from the save to the write-back, so the save has to
// run before the registry is changed and the write-back after. Both writing paths open their key
// through OpenOrCreate and close it themselves.
static const WCHAR kTouchKey[] = u"HARDWARE\\DEVICEMAP\\TOUCH";
static const WCHAR kCalibrationValue[] = u"CalibrationData";

// Opens HKEY_LOCAL_MACHINE\path, or creates it (no class, non-volatile) when it cannot be opened.
static HKEY OpenOrCreate(LPCWSTR path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key) == ERROR_SUCCESS) return key;
    WCHAR noClass[1] = {0};
    DWORD disposition = 0;
    key = nullptr;
    // Creates missing parent keys of the path as well.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, noClass, REG_OPTION_NON_VOLATILE, 0, nullptr, &key,
                        &disposition) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

BOOL SaveTouchCalibration(BYTE buffer[TOUCH_CALIBRATION_BYTES], DWORD* count) {
    *count = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTouchKey, 0, 0, &key) != ERROR_SUCCESS) return FALSE;
    DWORD type = 0;
    // In: the buffer's room; out: the bytes stored. A value over 200 bytes fails the query, so it
    // counts as unavailable rather than being cut short.
    DWORD size = TOUCH_CALIBRATION_BYTES;
    const LONG result = RegQueryValueExW(key, kCalibrationValue, nullptr, &type, buffer, &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) return FALSE;
    *count = size;
    return TRUE;
}

void RestoreTouchCalibration(const BYTE* bytes, DWORD count) {
    if (!bytes) return;
    HKEY key = OpenOrCreate(kTouchKey);
    if (!key) return;
    RegSetValueExW(key, kCalibrationValue, 0, REG_SZ, bytes, count);
    RegCloseKey(key);
}

static void WriteDisplayName(LPCWSTR path, DWORD type, LPCWSTR text) {
    HKEY key = OpenOrCreate(path);
    if (!key) return;
    // The size is in bytes and includes the NUL: the 25 characters of the NE2000 resource form
    // give 26 * 2 = 52.
    RegSetValueExW(key, u"DisplayName", 0, type, (const BYTE*)text,
                   (DWORD)(wcslen(text) + 1) * sizeof(WCHAR));
    RegCloseKey(key);
}

void SetDisplayName(LPCWSTR path, LPCWSTR muiText, LPCWSTR plainText) {
    // Both calls set the same value, so the plain text replaces the resource form; if only the
    // second write fails, the resource form stays.
    WriteDisplayName(path, REG_MUI_SZ, muiText);
    WriteDisplayName(path, REG_SZ, plainText);
}

void FixAdapterDisplayNames() {
    static const struct {
        LPCWSTR path;
        LPCWSTR muiText;
        LPCWSTR plainText;
    } adapters[] = {
        {u"Comm\\NE20001", u"mui_sz:\"netmui.dll,#9001\"", u"NE2000 互換イーサネット ドライバ"},
        {u"Comm\\NE2000", u"mui_sz:\"netmui.dll,#9001\"", u"NE2000 互換イーサネット ドライバ"},
        {u"Comm\\PPTP1", u"mui_sz:\"netmui.dll,#9009\"", u"PPTP NDISWAN ミニポート"},
        {u"Comm\\PPTP", u"mui_sz:\"netmui.dll,#9009\"", u"PPTP NDISWAN ミニポート"},
        {u"Comm\\L2TP1", u"mui_sz:\"netmui.dll,#9010\"", u"L2TP NDISWAN ミニポート"},
        {u"Comm\\L2TP", u"mui_sz:\"netmui.dll,#9010\"", u"L2TP NDISWAN ミニポート"},
        {u"Comm\\AsyncMac1", u"mui_sz:\"netmui.dll,#9008\"", u"AsyncMac NDISWAN ミニポート"},
        {u"Comm\\AsyncMac", u"mui_sz:\"netmui.dll,#9008\"", u"AsyncMac NDISWAN ミニポート"},
    };
    // An adapter whose key is absent gets one, and a failed write does not stop the remaining
    // adapters.
    for (const auto& adapter : adapters)
        SetDisplayName(adapter.path, adapter.muiText, adapter.plainText);
}
