// The shell's shortcuts, its storage-card enumeration and its registry helpers, built on the file and
// registry calls of the layer so that every rule of those (names, attributes, space, faults) holds.
#include "platform/shell.h"
#include "platform/sim/internal.h"

#include <string>
#include <vector>

using sim::internal::Fail;

BOOL SHCreateShortcut(LPWSTR shortcutPath, LPWSTR target) {
    if (DWORD e = sim::faults::Check("SHCreateShortcut", shortcutPath ? shortcutPath : u""))
        return Fail(e, FALSE);
    if (shortcutPath == nullptr || target == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::u16string text = sim::FromUtf8(std::to_string(lstrlenW(target))) + u"#" + target;
    int bytes = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
    std::string ansi(static_cast<size_t>(bytes), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), ansi.data(), bytes,
                            nullptr, nullptr);
    HANDLE file =
        CreateFileW(shortcutPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return Fail(e == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : e, FALSE);
    }
    DWORD written = 0;
    BOOL ok = WriteFile(file, ansi.data(), static_cast<DWORD>(ansi.size()), &written, nullptr);
    DWORD e = ok ? 0 : GetLastError();
    CloseHandle(file);
    if (!ok) {
        // No half-made shortcut: an empty file would block the next attempt and start nothing.
        DeleteFileW(shortcutPath);
        return Fail(e, FALSE);
    }
    return TRUE;
}

namespace {

bool IsCard(const WIN32_FIND_DATAW& data) {
    constexpr DWORD kCard = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY;
    return (data.dwFileAttributes & kCard) == kCard;
}

// Moves an enumeration of the root on to the next card; false at its end.
bool NextCard(HANDLE find, LPWIN32_FIND_DATAW data) {
    while (FindNextFileW(find, data))
        if (IsCard(*data)) return true;
    return false;
}

} // namespace

// The cards are the mounted volumes among the entries of the root, so the handle is an enumeration of the
// root that skips everything else, and FindClose ends it like any other.
HANDLE FindFirstFlashCard(LPWIN32_FIND_DATAW data) {
    if (DWORD e = sim::faults::Check("FindFirstFlashCard")) return Fail(e, INVALID_HANDLE_VALUE);
    if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    HANDLE find = FindFirstFileW(u"\\*", data);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return Fail(e == ERROR_FILE_NOT_FOUND ? ERROR_NO_MORE_FILES : e, INVALID_HANDLE_VALUE);
    }
    if (IsCard(*data) || NextCard(find, data)) return find;
    DWORD e = GetLastError();
    FindClose(find);
    return Fail(e, INVALID_HANDLE_VALUE);
}

BOOL FindNextFlashCard(HANDLE find, LPWIN32_FIND_DATAW data) {
    if (DWORD e = sim::faults::Check("FindNextFlashCard")) return Fail(e, FALSE);
    if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    return NextCard(find, data) ? TRUE : FALSE;
}

namespace {

// Opens root\subKey (the key itself for a null or empty path).
LONG OpenKey(HKEY root, LPCWSTR subKey, REGSAM access, HKEY& key) {
    return RegOpenKeyExW(root, subKey != nullptr ? subKey : u"", 0, access, &key);
}

} // namespace

HRESULT RegistryGetDWORD(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD* value) {
    if (DWORD e = sim::faults::Check("RegistryGetDWORD", subKey ? subKey : u"")) return HRESULT_FROM_WIN32(e);
    if (value == nullptr) return E_INVALIDARG;
    HKEY key = nullptr;
    if (LONG e = OpenKey(root, subKey, KEY_QUERY_VALUE, key)) return HRESULT_FROM_WIN32(e);
    DWORD type = REG_NONE, size = 4;
    BYTE data[4] = {};
    LONG e = RegQueryValueExW(key, valueName, nullptr, &type, data, &size);
    RegCloseKey(key);
    if (e == ERROR_MORE_DATA || (e == ERROR_SUCCESS && (type != REG_DWORD || size != 4)))
        return E_DATATYPE_MISMATCH;
    if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    *value = DWORD(data[0]) | DWORD(data[1]) << 8 | DWORD(data[2]) << 16 | DWORD(data[3]) << 24;
    return S_OK;
}

HRESULT RegistryGetString(HKEY root, LPCWSTR subKey, LPCWSTR valueName, LPWSTR buffer, UINT chars) {
    if (DWORD e = sim::faults::Check("RegistryGetString", subKey ? subKey : u""))
        return HRESULT_FROM_WIN32(e);
    if (buffer == nullptr || chars == 0) return E_INVALIDARG;
    HKEY key = nullptr;
    if (LONG e = OpenKey(root, subKey, KEY_QUERY_VALUE, key)) return HRESULT_FROM_WIN32(e);
    DWORD type = REG_NONE, size = 0;
    LONG e = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size);
    std::vector<BYTE> data(size + sizeof(WCHAR));
    if (e == ERROR_SUCCESS && type == REG_SZ)
        e = RegQueryValueExW(key, valueName, nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    if (type != REG_SZ) return E_DATATYPE_MISMATCH;
    // The stored string may or may not carry its terminator; it ends at the first NUL either way.
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == 0) break;
        text.push_back(c);
    }
    if (text.size() + 1 > chars) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    lstrcpynW(buffer, text.c_str(), static_cast<int>(text.size() + 1));
    return S_OK;
}

HRESULT RegistrySetDWORD(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD value) {
    if (DWORD e = sim::faults::Check("RegistrySetDWORD", subKey ? subKey : u"")) return HRESULT_FROM_WIN32(e);
    HKEY key = nullptr;
    if (LONG e = OpenKey(root, subKey, KEY_QUERY_VALUE | KEY_SET_VALUE, key)) return HRESULT_FROM_WIN32(e);
    DWORD type = REG_NONE;
    LONG e = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, nullptr);
    if (e == ERROR_SUCCESS && type != REG_DWORD) {
        RegCloseKey(key);
        return E_DATATYPE_MISMATCH;
    }
    const BYTE bytes[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
    e = RegSetValueExW(key, valueName, 0, REG_DWORD, bytes, sizeof bytes);
    RegCloseKey(key);
    return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(e);
}
