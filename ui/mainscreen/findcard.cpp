// Card discovery: the storage card is the first mounted card folder, and only while the slot is live.
#include "device/device.h"
#include "platform/shell.h"
#include "ui/mainscreen/mainscreen.h"

BOOL FindCard(AppContext* app, LPWSTR folderName) {
    app->cardRoot[0] = 0;
    if (!IsCardSlotActive()) return FALSE;
    WIN32_FIND_DATAW card;
    HANDLE find = FindFirstFlashCard(&card);
    if (find == INVALID_HANDLE_VALUE) return FALSE;
    const DWORD kCardFolder = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY;
    BOOL found = FALSE;
    do {
        if ((card.dwFileAttributes & kCardFolder) == kCardFolder) {
            lstrcpynW(app->cardRoot, card.cFileName, MAX_PATH);
            if (folderName != nullptr) lstrcpynW(folderName, card.cFileName, MAX_PATH);
            found = TRUE;
        }
    } while (!found && FindNextFlashCard(find, &card));
    FindClose(find);
    return found;
}
