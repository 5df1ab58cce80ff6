// Host-side access to the simulated message stores (platform/messaging.h): where they live, builders for
// images and tests, a listing for `devsim mail` and tests, and the counts that show what a program left
// behind. None of these go through fault injection.
//
// The stores live in the database volume "\cemail.vol", one record per object, so a backup of that
// volume carries them and a restore (which makes every record anew) brings them back: every object has
// a key of its own as a property, and links use keys, never record identifiers.
//   MailStores   kStoreKey, kStoreName, kStoreAddress, kStoreDefault, kStoreCreated, kStoreRoot (the key
//                of its root folder), kStoreIpmSubtree (the key of its IPM subtree folder)
//   MailFolders  kFolderKey, kFolderStore, kFolderName, kFolderKind, kFolderUnread, kFolderParent (0 for
//                a store's root)
//   MailMessages kMessageKey, kMessageFolder, kMessageSubject, kMessageFrom, kMessageTo,
//                kMessageReceived, ... (the message's own properties)
// Keys of folders and of messages are unique over all stores. An entry identifier is 16 bytes: "VTMS",
// then the object's kind (1 store, 2 folder, 3 message), its store's key and its own key, as u32
// little-endian numbers (a store's own key twice).
//
// Fault injection names the messaging calls by their interface and method ("IMAPIFolder::CopyMessages",
// "IMAPITable::QueryRows") or function ("MAPILogonEx"). A fault whose error is a failure HRESULT fails the
// call with it; one whose error is a success code (kNullOutput) makes a call that gives an object or a
// block succeed without it (a null output), and any other call do its work and return that code.
#pragma once

#include "platform/databases.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::messaging {

inline constexpr std::u16string_view kVolume = u"\\cemail.vol";
inline constexpr std::u16string_view kStores = u"MailStores";
inline constexpr std::u16string_view kFolders = u"MailFolders";
inline constexpr std::u16string_view kMessages = u"MailMessages";

enum StoreProperty : WORD {
    kStoreKey = 1,
    kStoreName,
    kStoreAddress,
    kStoreDefault,
    kStoreCreated,
    kStoreRoot,
    kStoreIpmSubtree,
};
enum FolderProperty : WORD {
    kFolderKey = 1,
    kFolderStore,
    kFolderName,
    kFolderKind,
    kFolderUnread,
    kFolderParent,
};
enum MessageProperty : WORD {
    kMessageKey = 1,
    kMessageFolder,
    kMessageSubject,
    kMessageFrom,
    kMessageTo,
    kMessageReceived,
};

// kFolderKind: the standard folders of a mail account count from 0 (inbox, sent items, drafts,
// outbox, deleted items); these mark the rest. PR_FOLDER_TYPE is FOLDER_ROOT for a root, FOLDER_SEARCH
// for a search folder and FOLDER_GENERIC for every other kind; a folder without a kind has none.
inline constexpr uint16_t kKindGeneric = 0x0100;
inline constexpr uint16_t kKindIpmSubtree = 0x0101;
inline constexpr uint16_t kKindSearch = 0x0102;
inline constexpr uint16_t kKindRoot = 0x01FF;

// A fault error that makes a call succeed with a null output.
inline constexpr DWORD kNullOutput = 1;

// ---- Listing -------------------------------------------------------------------------------------------

struct MessageListing {
    uint32_t key = 0;
    std::u16string subject, from;
    FILETIME received{};
};
struct FolderListing {
    uint32_t key = 0;
    std::u16string name;
    std::optional<uint16_t> kind;
    std::vector<MessageListing> messages; // oldest first
    std::vector<FolderListing> folders;   // in key order
};
struct StoreListing {
    std::optional<uint32_t> key; // none: the store has no entry identifier
    std::u16string name;
    std::optional<FolderListing> root; // none: the store's root folder is missing
    std::optional<uint32_t> ipmSubtree;
};
// The stores of the attached image by name, each with its folder tree; empty when "\cemail.vol" or its
// databases are missing. Messages whose folder is missing are left out.
std::vector<StoreListing> ListStores();
// The same as text: one line per store, folder (indented by depth, with its message count) and message
// (key and subject). Two images hold the same stores exactly when their texts are equal.
std::string Dump();

// ---- Builders ------------------------------------------------------------------------------------------

// Makes "\cemail.vol" when there is none and its three databases where they are missing.
bool CreateDatabases(std::string* error = nullptr);
struct NewStore {
    std::optional<uint32_t> key;
    std::u16string name;
    uint32_t rootKey = 0, ipmKey = 0; // made as folders unless 0
};
bool AddStore(const NewStore& store, std::string* error = nullptr);
struct NewFolder {
    uint32_t key = 0, store = 0, parent = 0;
    std::u16string name;
    std::optional<uint16_t> kind = kKindGeneric;
};
bool AddFolder(const NewFolder& folder, std::string* error = nullptr);
// `count` messages in a folder, keys from `firstKey` on, subjects "<prefix> 1" ... and delivery times
// one minute apart.
bool AddMessages(uint32_t folder, uint32_t firstKey, unsigned count, std::u16string_view prefix,
                 std::string* error = nullptr);

// ---- What programs left behind -------------------------------------------------------------------------

// Interface objects not yet released, and blocks (MAPIAllocateBuffer, outputs) not yet given back.
size_t LiveObjects();
size_t LiveBuffers();
// Calls on an object after its last Release, and frees of a block that is not a live one, since start.
// Each is also written to the debug output.
size_t Misuses();

// Every CopyMessages request that reached the store (fault-free), in order: its folders' keys and how
// many entries it listed.
struct MoveRequest {
    uint32_t from = 0, to = 0;
    size_t entries = 0;
    bool operator==(const MoveRequest&) const = default;
};
std::vector<MoveRequest> MoveRequests();
void ClearMoveRequests();

} // namespace sim::messaging
