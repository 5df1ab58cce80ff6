// The file trees and files of each backup category, and where the Orvane mail application keeps its
// folders.
#include "sections/files/files_section.h"

#include "engine/side_files.h"
#include "platform/registry.h"

#include <cstring>

CategoryPath CategoryPaths[CATEGORY_COUNT][CATEGORY_ROWS] = {
    // 0x01 My Documents
    {{u"\\My Documents", 1, 0}},
    // 0x02 PIM: the PIM volume, the message store and the synchronisation settings
    {{PIM_VOLUME_LIVE, 1, 1},
     {u"\\Windows\\Messaging", 1, 0},
     {u"\\Windows\\ActiveSync", 1, 0},
     {u"\\Windows\\System\\default.mky", 1, 1},
     {u"\\Windows\\System\\System.mky", 1, 1}},
    // 0x04 Orvane mail; both rows are replaced by the registry's paths at run time
    {{u"\\Application Data\\OmbrelPost\\Accounts", 1, 0}, {u"\\Application Data\\OmbrelPost\\System", 1, 0}},
    // 0x08 Jimura mail
    {{u"\\Application Data\\zimlamail", 1, 0}},
    // 0x10 Java applications
    {{u"\\Storage", 1, 0}},
    // 0x20 ATOK dictionary
    {{u"\\Windows\\ATOKSTAT.DAT", 1, 1}},
};

// A string value into a row. A value that is missing, or too long for a row with its terminator, leaves
// the row alone: a cut path would name another folder.
static void ReadFolderValue(HKEY key, LPCWSTR name, CategoryPath* row) {
    WCHAR value[FILE_PATH_UNITS];
    memset(value, 0, sizeof value);
    DWORD length = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, nullptr, (LPBYTE)value, &length) != ERROR_SUCCESS) return;
    const DWORD units = length / sizeof(WCHAR);
    DWORD end = 0;
    while (end < units && value[end])
        end++;
    if (end >= FILE_PATH_UNITS) return;
    memset(row->path, 0, sizeof row->path);
    memcpy(row->path, value, end * sizeof(WCHAR));
}

void ReadMailFolders(CategoryPath* dataRow, CategoryPath* systemRow) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Talmo\\OmbrelMail", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    ReadFolderValue(key, u"DataPath", dataRow);
    ReadFolderValue(key, u"SystemInfoPath", systemRow);
    RegCloseKey(key);
}
