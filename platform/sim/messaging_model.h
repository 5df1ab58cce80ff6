// The simulated message stores as records of "\cemail.vol", private to platform/sim/messaging*.cpp: a
// model read afresh for each call (so a restore of the volume is seen at once), the entry identifiers,
// and the changes the interfaces make.
#pragma once

#include "platform/sim/databases_host.h"
#include "platform/sim/messaging_host.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::messaging_impl {

using sim::databases::Property;

enum class Kind : uint32_t { Store = 1, Folder = 2, Message = 3 };

struct EntryId {
    Kind kind = Kind::Store;
    uint32_t store = 0, key = 0;
};
constexpr size_t kEntryIdBytes = 16;
std::array<uint8_t, kEntryIdBytes> EncodeEntryId(const EntryId& id);
// Nullopt for bytes that are no entry identifier of this layer.
std::optional<EntryId> DecodeEntryId(const uint8_t* bytes, size_t size);

struct StoreRecord {
    CEOID oid = 0;
    std::optional<uint32_t> key;
    std::u16string name;
    uint32_t root = 0, ipmSubtree = 0;
};
struct FolderRecord {
    CEOID oid = 0;
    uint32_t key = 0, store = 0, parent = 0;
    std::u16string name;
    std::optional<uint16_t> kind;
    // Its parent chain ends at a store's root within kMaxFolderDepth steps: a folder that is not (a
    // damaged volume can link folders in a circle) is listed nowhere.
    bool reachable = false;
};
constexpr int kMaxFolderDepth = 100;
struct MessageRecord {
    CEOID oid = 0;
    uint32_t key = 0, folder = 0;
    std::u16string subject, from;
    uint64_t received = 0;
    std::vector<Property> properties;
};

struct Model {
    std::vector<StoreRecord> stores;     // by name, then key
    std::vector<FolderRecord> folders;   // by key
    std::vector<MessageRecord> messages; // by delivery time, then key

    const StoreRecord* Store(uint32_t key) const;
    const FolderRecord* Folder(uint32_t key) const;
    const MessageRecord* Message(uint32_t key) const;
    // The folder's store (through the folder record); 0 when the folder is missing.
    uint32_t StoreOf(uint32_t folder) const;
    std::vector<const FolderRecord*> Children(uint32_t folder) const;
    std::vector<const MessageRecord*> MessagesIn(uint32_t folder) const;
    uint32_t NextFolderKey() const;
};
// The stores of the attached image; empty when the volume or its databases cannot be read.
Model LoadModel();

// Writes: false when the volume cannot be written.
bool MoveMessages(const Model& model, const std::vector<uint32_t>& messages, uint32_t destination);
bool DeleteRecords(const std::vector<CEOID>& folders, const std::vector<CEOID>& messages);

} // namespace sim::messaging_impl
