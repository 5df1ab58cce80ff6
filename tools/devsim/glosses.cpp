/*
 * Looks up a short English meaning for a string-table id and appends it in brackets to the
 * Japanese text the caller already has. The table pairs resource ids with fixed English texts;
 * MessageGloss searches it, and Glossed builds on that search to produce a line for output. An id
 * missing from the table is no error: the lookup gives an empty view and the text passes through
 * without brackets. Nothing here changes after start-up, so the calls can come in any order.
 */
#include "tools/devsim/glosses.h"

#include "resources/resource.h"

#include <utility>

namespace devsim {

namespace {

// The view points at a string literal, which lives as long as the program. That is why
// MessageGloss can return it without copying.
struct Gloss {
    unsigned id;
    std::string_view text;
};

// Written from the Japanese texts of resources/vantrell2.rc: what each says, shortened.
constexpr Gloss kGlosses[] = {
    {IDS_MSG_UNKNOWN_DEVICE, "this phone cannot use the tool"},
    {IDS_NO_DESTINATION, "no place to save to was found"},
    {IDS_CAPACITY_UNKNOWN, "the destination's capacity is unknown"},
    {IDS_BACKUP_UNUSABLE, "the backup is in a format that cannot be used, or damaged"},
    {IDS_BACKUP_OTHER_DEVICE, "there is a backup made for another model"},
    {IDS_MSG_BACKUP_DONE, "the backup was created"},
    {IDS_MSG_BACKUP_FAILED, "creating the backup failed; check the destination's free space, reset the phone "
                            "and back up again"},
    {IDS_MSG_RESTORE_FAILED, "restoring the backup failed; do a full reset and restore it again"},
    {IDS_CANCELLING, "cancelling"},
    {IDS_TITLE_SIZE, "calculating the space a backup needs"},
    {IDS_TITLE_BACKUP, "creating the backup"},
    {IDS_TITLE_RESTORE, "restoring the backup"},
    {IDS_TITLE_VERIFY, "verifying the backup"},
    {IDS_MSG_LOW_MEMORY, "too little memory to start the tool; close every running application and start "
                         "it again"},
    {IDS_MSG_LOW_STORAGE, "the data storage memory is running low; a backup made now may not restore "
                          "properly; free some space first"},
    {IDS_MSG_RESTORE_SKIPPED, "some files could not be restored"},
    {IDS_MSG_FILES_IN_USE, "some files are in use; closing every application and resetting is recommended; "
                           "a backup is possible but leaves those files out"},
    {IDS_MSG_BACKUP_SKIPPED, "some files could not be backed up"},
    {IDS_MSG_BUILTIN_BACKUP, "this was made by the phone's built-in backup tool; restore it with that tool"},
    {IDS_MSG_REBOOTING, "the phone restarts"},
    {IDS_MSG_REBOOT_FAILED, "the phone could not restart; take off the back cover and reset it"},
    {IDS_MSG_CARD_FULL, "not enough free space at the destination; the backup was stopped"},
    {IDS_MSG_VERIFY_FAILED, "verifying the backup failed; resetting and backing up again is recommended"},
    {IDS_MSG_NAME_EXISTS, "a backup of the same name exists; delete the old one and create the new one?"},
    {IDS_MSG_NO_BACKUPS, "there is no backup"},
    {IDS_STATUS_UNUSABLE, "unusable"},
    {IDS_STATUS_OTHER_DEVICE, "for another model"},
    {IDS_CALCULATING, "calculating"},
    {IDS_NEWEST_MARK, "newest"},
    {IDS_ALL_DATA, "all data"},
    {IDS_SELECTION_MAIN, "selected categories"},
    {IDS_MSG_UNPLUG_USB, "unplug the USB cable"},
    {IDS_MSG_SOME_NOT_DELETED, "some backups could not be deleted"},
    {IDS_MSG_NOT_DELETED, "could not be deleted"},
    {IDS_MSG_DELETED, "deleted"},
    {IDS_MSG_NO_SELECTION, "no backup is selected; select one"},
    {IDS_MSG_NOTHING_ON_CARD, "no destination or no data to restore was found"},
    {IDS_CONFIRM_BACKUP, "the backup starts"},
    {IDS_CONFIRM_RESTORE, "the restore starts"},
    {IDS_NO_RESTORE_DATA, "no data to restore was found"},
    {IDS_MSG_BACKUP_CANCELLED, "creating the backup was stopped; the phone restarts"},
    {IDS_MSG_CHECK_USB, "make sure the USB cable is unplugged"},
    {IDS_MSG_BACKUP_RESET, "creating the backup failed; reset the phone"},
    {IDS_MSG_RESTORE_CANCELLED, "restoring the backup was stopped; the phone restarts"},
    {IDS_MSG_NOT_ON_CARD, "the tool installed in the phone cannot run; install it on the miniSD card"},
    {IDS_MSG_MODEL_UNSUPPORTED, "this model is not supported"},
    {IDS_MSG_FILES_MISSING, "files the tool needs are missing; install it on the miniSD card again"},
};

} // namespace

// A plain search from the top, enough for a table this short. The rows need no order, but if an id
// were entered twice, only the first row would ever be found.
std::string_view MessageGloss(unsigned id) {
    for (const Gloss& g : kGlosses)
        if (g.id == id) return g.text;
    // An empty view stands for "no gloss", so a row with an empty text would look the same as a
    // missing one.
    return {};
}

// Takes the text by value, because it is trimmed and extended in place.
std::string Glossed(unsigned id, std::string text) {
    // Otherwise the bracket would land on a line of its own: "abc\n\n" has to become "abc" before
    // the gloss follows. Line breaks inside the text stay.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const std::string_view gloss = MessageGloss(id);
    // Comes after the trimming, so a text without a gloss loses its trailing line breaks as well.
    if (gloss.empty()) return text;
    // The text is not used again, so its buffer can be moved and extended. The gloss is copied
    // into a string first, because + does not join a string and a view.
    return std::move(text) + " (" + std::string(gloss) + ")";
}

} // namespace devsim
