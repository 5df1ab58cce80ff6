// The simulated message stores as records: the model the interfaces read, their changes, and the host
// listing and builders.
#include "platform/sim/messaging_model.h"
#include "platform/sim/sim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim::messaging_impl {

using sim::databases::Record;
using namespace sim::messaging;

namespace {

// Spelled as single characters so the array holds exactly the four bytes that are copied and
// compared, with no terminating zero.
constexpr uint8_t kTag[4] = {'V', 'T', 'M', 'S'};

// Shifts the bytes out lowest first, so the layout does not depend on the host's byte order:
// 0x01020304 becomes 04 03 02 01. The caller provides room for four bytes.
void PutU32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Inverse of PutU32. Each byte is widened to an unsigned 32-bit number before its shift, so a top
// byte of 0x80 or more never passes through a signed int.
uint32_t GetU32(const uint8_t* in) {
    return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// Matches the identifier in the high word of propid and ignores the type in the low word, so
// callers check the type themselves. With duplicates the first one wins. The pointer is into the
// given vector and lasts only while that vector is unchanged.
const Property* Find(const std::vector<Property>& properties, WORD id) {
    for (const Property& p : properties)
        if (HIWORD(p.propid) == id) return &p;
    return nullptr;
}
// A property stored as text or as a blob counts as absent, the same as a missing one. The result
// is 64 bits wide so that it can carry a delivery time; callers narrow it for keys and kinds.
std::optional<uint64_t> Number(const std::vector<Property>& properties, WORD id) {
    const Property* p = Find(properties, id);
    if (p == nullptr || p->Type() == CEVT_LPWSTR || p->Type() == CEVT_BLOB) return std::nullopt;
    return p->number;
}
std::u16string Text(const std::vector<Property>& properties, WORD id) {
    const Property* p = Find(properties, id);
    return p != nullptr && p->Type() == CEVT_LPWSTR ? p->text : std::u16string();
}

// A database that cannot be listed gives the same empty result as one without records, which is
// how LoadModel ends up with an empty model instead of an error.
std::vector<Record> Records(std::u16string_view database) {
    auto records = sim::databases::ListRecords(kVolume, database);
    return records ? std::move(*records) : std::vector<Record>{};
}

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

} // namespace

// Folder 5 of store 2 becomes 56 54 4D 53, 02 00 00 00, 02 00 00 00, 05 00 00 00. DecodeEntryId
// reads the same offsets, so the two must change together.
std::array<uint8_t, kEntryIdBytes> EncodeEntryId(const EntryId& id) {
    std::array<uint8_t, kEntryIdBytes> out{};
    std::memcpy(out.data(), kTag, 4);
    PutU32(out.data() + 4, static_cast<uint32_t>(id.kind));
    PutU32(out.data() + 8, id.store);
    PutU32(out.data() + 12, id.key);
    return out;
}

// The null and size tests come first, so the tag comparison and the reads below stay inside the
// given bytes. Success only means the bytes are well formed: the store and key are not looked up,
// and the object may no longer exist.
std::optional<EntryId> DecodeEntryId(const uint8_t* bytes, size_t size) {
    if (bytes == nullptr || size != kEntryIdBytes || std::memcmp(bytes, kTag, 4) != 0) return std::nullopt;
    const uint32_t kind = GetU32(bytes + 4);
    // Checked before the cast, so a decoded Kind is one of its three enumerators.
    if (kind < 1 || kind > 3) return std::nullopt;
    return EntryId{static_cast<Kind>(kind), GetU32(bytes + 8), GetU32(bytes + 12)};
}

// Searches linearly because stores are ordered by name. A store without a key matches no number,
// not even 0, since an empty optional is unequal to every value. The pointer is into this model
// and must not outlive it.
const StoreRecord* Model::Store(uint32_t key) const {
    for (const StoreRecord& s : stores)
        if (s.key == key) return &s;
    return nullptr;
}
// Binary search, valid only once folders are sorted by key; LoadModel sorts them before its first
// call here. If damaged data repeats a key, the first record with it is returned.
const FolderRecord* Model::Folder(uint32_t key) const {
    auto it = std::lower_bound(folders.begin(), folders.end(), key,
                               [](const FolderRecord& f, uint32_t k) { return f.key < k; });
    return it != folders.end() && it->key == key ? &*it : nullptr;
}
const MessageRecord* Model::Message(uint32_t key) const {
    for (const MessageRecord& m : messages)
        if (m.key == key) return &m;
    return nullptr;
}
uint32_t Model::StoreOf(uint32_t folder) const {
    const FolderRecord* f = Folder(folder);
    return f ? f->store : 0;
}
// Leaves out unreachable folders and keeps the key order of the model. Asking for 0 gives the root
// folders of all stores.
std::vector<const FolderRecord*> Model::Children(uint32_t folder) const {
    std::vector<const FolderRecord*> out;
    for (const FolderRecord& f : folders)
        if (f.parent == folder && f.reachable) out.push_back(&f);
    return out;
}
std::vector<const MessageRecord*> Model::MessagesIn(uint32_t folder) const {
    std::vector<const MessageRecord*> out;
    for (const MessageRecord& m : messages)
        if (m.folder == folder) out.push_back(&m);
    return out;
}
// The last folder has the highest key because of the sort, and keys are shared by all stores, so
// one past it is free everywhere. Gaps are not filled: keys 1, 2 and 7 give 8.
uint32_t Model::NextFolderKey() const {
    return folders.empty() ? 1 : folders.back().key + 1;
}

Model LoadModel() {
    Model model;
    if (!sim::Attached()) return model;
    for (Record& r : Records(kStores)) {
        StoreRecord s;
        s.oid = r.oid;
        // A store without a key is kept, unlike folders and messages, so that it can still be
        // listed by name.
        if (auto key = Number(r.properties, kStoreKey)) s.key = static_cast<uint32_t>(*key);
        s.name = Text(r.properties, kStoreName);
        s.root = static_cast<uint32_t>(Number(r.properties, kStoreRoot).value_or(0));
        s.ipmSubtree = static_cast<uint32_t>(Number(r.properties, kStoreIpmSubtree).value_or(0));
        model.stores.push_back(std::move(s));
    }
    // Names are compared by folding first; stores with equal names go by key, and one without a
    // key comes before those that have one.
    std::stable_sort(model.stores.begin(), model.stores.end(),
                     [](const StoreRecord& a, const StoreRecord& b) {
                         if (int c = sim::CompareFolded(a.name, b.name); c != 0) return c < 0;
                         return a.key < b.key;
                     });
    for (Record& r : Records(kFolders)) {
        auto key = Number(r.properties, kFolderKey);
        if (!key) continue; // unreachable without a key
        FolderRecord f;
        f.oid = r.oid;
        f.key = static_cast<uint32_t>(*key);
        f.store = static_cast<uint32_t>(Number(r.properties, kFolderStore).value_or(0));
        f.parent = static_cast<uint32_t>(Number(r.properties, kFolderParent).value_or(0));
        f.name = Text(r.properties, kFolderName);
        // Stays empty when the property is missing, because 0 is a kind of its own.
        if (auto kind = Number(r.properties, kFolderKind)) f.kind = static_cast<uint16_t>(*kind);
        model.folders.push_back(std::move(f));
    }
    // Must come before the loop below, whose Folder() calls rely on this order.
    std::stable_sort(model.folders.begin(), model.folders.end(),
                     [](const FolderRecord& a, const FolderRecord& b) { return a.key < b.key; });
    // Follows the parent links upward from each folder. With 5 under 3 and 3 under 0, the walk
    // visits 5, then 3, and marks 5 reachable. A missing parent ends the walk with a null pointer,
    // and a circle such as 4 and 6 under each other runs out of steps; both leave the flag false.
    for (FolderRecord& f : model.folders) {
        const FolderRecord* up = &f;
        for (int depth = 0; up != nullptr && depth <= kMaxFolderDepth; ++depth) {
            if (up->parent == 0) {
                f.reachable = true;
                break;
            }
            up = model.Folder(up->parent);
        }
    }
    for (Record& r : Records(kMessages)) {
        auto key = Number(r.properties, kMessageKey);
        if (!key) continue;
        MessageRecord m;
        m.oid = r.oid;
        m.key = static_cast<uint32_t>(*key);
        m.folder = static_cast<uint32_t>(Number(r.properties, kMessageFolder).value_or(0));
        m.subject = Text(r.properties, kMessageSubject);
        m.from = Text(r.properties, kMessageFrom);
        m.received = Number(r.properties, kMessageReceived).value_or(0);
        // The whole list is kept because MoveMessages builds its changes from it. The move empties
        // the record, so it has to follow the reads above.
        m.properties = std::move(r.properties);
        model.messages.push_back(std::move(m));
    }
    std::stable_sort(model.messages.begin(), model.messages.end(),
                     [](const MessageRecord& a, const MessageRecord& b) {
                         return a.received != b.received ? a.received < b.received : a.key < b.key;
                     });
    return model;
}

// Collects the changes for all keys and hands them over in one call. Keys that the model does not
// hold are skipped without failing the move, and the model itself is not updated, so callers need
// a fresh LoadModel to see the result.
bool MoveMessages(const Model& model, const std::vector<uint32_t>& messages, uint32_t destination) {
    std::vector<sim::databases::RecordChange> changes;
    for (uint32_t key : messages) {
        const MessageRecord* m = model.Message(key);
        if (m == nullptr) continue;
        sim::databases::RecordChange change{m->oid, false, m->properties};
        bool set = false;
        for (Property& p : change.properties)
            if (HIWORD(p.propid) == kMessageFolder) {
                // Replaces the whole property, not just its number, so the link ends up as UI4
                // whatever type it had before.
                p = Property::UI4(kMessageFolder, destination);
                set = true;
            }
        // A message stored without a folder link gets one here.
        if (!set) change.properties.push_back(Property::UI4(kMessageFolder, destination));
        changes.push_back(std::move(change));
    }
    // With nothing to change the move succeeds without touching the volume.
    return changes.empty() || sim::databases::ChangeRecords(kVolume, kMessages, changes);
}

// Removes just the records listed, so the caller must gather subfolders and their messages itself.
// The identifiers must come from a current model, since a restore gives every record a new one.
bool DeleteRecords(const std::vector<CEOID>& folders, const std::vector<CEOID>& messages) {
    auto removals = [](const std::vector<CEOID>& oids) {
        std::vector<sim::databases::RecordChange> out;
        for (CEOID oid : oids)
            out.push_back({oid, true, {}});
        return out;
    };
    // Messages go first: if this fails, the folders are still there and no message is left
    // pointing at a deleted folder.
    if (!messages.empty() && !sim::databases::ChangeRecords(kVolume, kMessages, removals(messages)))
        return false;
    return folders.empty() || sim::databases::ChangeRecords(kVolume, kFolders, removals(folders));
}

} // namespace sim::messaging_impl

// ---- Host interface -------------------------------------------------------------------------------------

namespace sim::messaging {

using namespace sim::messaging_impl;

namespace {

FolderListing ListFolder(const Model& model, const FolderRecord& folder, int depth) {
    FolderListing out{folder.key, folder.name, folder.kind, {}, {}};
    for (const MessageRecord* m : model.MessagesIn(folder.key)) {
        FILETIME received{static_cast<DWORD>(m->received), static_cast<DWORD>(m->received >> 32)};
        out.messages.push_back({m->key, m->subject, m->from, received});
    }
    // Reachability alone does not rule out endless recursion when keys repeat. Given folder 1
    // under 0, a second folder 1 under 2, and folder 2 under 1, all three count as reachable, yet
    // listing 1 leads to 2 and back to 1. The depth limit ends that.
    if (depth <= kMaxFolderDepth)
        for (const FolderRecord* child : model.Children(folder.key))
            out.folders.push_back(ListFolder(model, *child, depth + 1));
    return out;
}

// Messages are indented one level deeper than their folder, level with its subfolders, and are
// written before them.
void DumpFolder(const FolderListing& folder, int depth, std::string& out) {
    out += std::string(2 * depth, ' ') + "folder " + std::to_string(folder.key) + " \"" +
           sim::ToUtf8(folder.name) + "\" messages " + std::to_string(folder.messages.size()) + "\n";
    for (const MessageListing& m : folder.messages)
        out += std::string(2 * depth + 2, ' ') + "message " + std::to_string(m.key) + " \"" +
               sim::ToUtf8(m.subject) + "\"\n";
    for (const FolderListing& child : folder.folders)
        DumpFolder(child, depth + 1, out);
}

} // namespace

std::vector<StoreListing> ListStores() {
    // One model serves the whole listing, so all stores and folders come from the same reading of
    // the volume.
    const Model model = LoadModel();
    std::vector<StoreListing> out;
    for (const StoreRecord& s : model.stores) {
        StoreListing listing{s.key, s.name, std::nullopt, std::nullopt};
        if (s.ipmSubtree != 0) listing.ipmSubtree = s.ipmSubtree;
        // The root folder must name this store as its own. A link to another store's folder, or a
        // store without a key, leaves the root empty instead of showing a foreign tree.
        if (const FolderRecord* root = model.Folder(s.root);
            root != nullptr && s.key && root->store == *s.key)
            listing.root = ListFolder(model, *root, 0);
        out.push_back(std::move(listing));
    }
    return out;
}

// Stores are at depth 0 and their root folders at depth 1. A store without a key shows "-", and
// the "ipm" part appears only when a subtree key is recorded, even if that folder is missing.
std::string Dump() {
    std::string out;
    for (const StoreListing& s : ListStores()) {
        out += "store " + (s.key ? std::to_string(*s.key) : std::string("-")) + " \"" + sim::ToUtf8(s.name) +
               "\"" + (s.ipmSubtree ? " ipm " + std::to_string(*s.ipmSubtree) : std::string()) + "\n";
        if (s.root) DumpFolder(*s.root, 1, out);
    }
    return out;
}

bool CreateDatabases(std::string* error) {
    using sim::databases::SortOrder;
    // Builds a sort order over a single property; the type is part of the property identifier, so
    // it has to match the type the builders below write.
    auto by = [](WORD id, WORD type, DWORD flags = 0) {
        return SortOrder{{{PropIDFromType(id, type), flags}}, 0};
    };
    const std::vector<sim::databases::DatabaseDefinition> definitions = {
        {std::u16string(kStores), 0x00010001u, {by(kStoreKey, CEVT_UI4)}, 0},
        {std::u16string(kFolders), 0x00010002u, {by(kFolderKey, CEVT_UI4), by(kFolderStore, CEVT_UI4)}, 0},
        {std::u16string(kMessages),
         0x00010003u,
         {by(kMessageReceived, CEVT_FILETIME, CEDB_SORT_DESCENDING), by(kMessageFolder, CEVT_UI4),
          by(kMessageKey, CEVT_UI4), by(kMessageSubject, CEVT_LPWSTR, CEDB_SORT_CASEINSENSITIVE)},
         0}};
    if (!sim::databases::CreateVolume(kVolume, error)) return false;
    auto existing = sim::databases::ListDatabases(kVolume);
    if (!existing) {
        SetError(error, "cannot open the volume " + sim::ToUtf8(kVolume));
        return false;
    }
    // Databases already present are left as they are, so calling this again is harmless. Those
    // made before a failure stay.
    for (const auto& d : definitions) {
        bool there =
            std::any_of(existing->begin(), existing->end(), [&](const sim::databases::DatabaseInfo& i) {
                return sim::EqualFolded(i.name, d.name);
            });
        if (!there && !sim::databases::CreateDatabase(kVolume, d, error)) return false;
    }
    return true;
}

// Writes the store record first, then the root, then the IPM subtree under that root. A failure
// part way leaves the earlier records in place. Nothing here checks that the keys are unused.
bool AddStore(const NewStore& store, std::string* error) {
    std::vector<Property> properties;
    if (store.key) properties.push_back(Property::UI4(kStoreKey, *store.key));
    properties.push_back(Property::Text(kStoreName, store.name));
    if (store.rootKey != 0) properties.push_back(Property::UI4(kStoreRoot, store.rootKey));
    if (store.ipmKey != 0) properties.push_back(Property::UI4(kStoreIpmSubtree, store.ipmKey));
    if (!sim::databases::AddRecord(kVolume, kStores, properties, error)) return false;
    // For a store without a key, its folders are written with store 0; ListStores then shows the
    // store without a root.
    const uint32_t key = store.key.value_or(0);
    if (store.rootKey != 0 && !AddFolder({store.rootKey, key, 0, u"", kKindRoot}, error)) return false;
    if (store.ipmKey != 0 &&
        !AddFolder({store.ipmKey, key, store.rootKey, u"IPM_SUBTREE", kKindIpmSubtree}, error))
        return false;
    return true;
}

bool AddFolder(const NewFolder& folder, std::string* error) {
    std::vector<Property> properties = {Property::UI4(kFolderKey, folder.key),
                                        Property::UI4(kFolderStore, folder.store),
                                        Property::Text(kFolderName, folder.name)};
    // Left out altogether when there is no kind, so that LoadModel reads it back as empty.
    if (folder.kind) properties.push_back(Property::UI2(kFolderKind, *folder.kind));
    properties.push_back(Property::I4(kFolderUnread, 0));
    properties.push_back(Property::UI4(kFolderParent, folder.parent));
    return sim::databases::AddRecord(kVolume, kFolders, properties, error).has_value();
}

// With first key 100, count 3 and prefix "Test", this makes keys 100 to 102 with subjects "Test 1"
// to "Test 3". Every call starts from the same time, so two batches in one folder interleave in
// the listing, with equal times ordered by key.
bool AddMessages(uint32_t folder, uint32_t firstKey, unsigned count, std::u16string_view prefix,
                 std::string* error) {
    std::vector<std::vector<Property>> records;
    const uint64_t start = 128200000000000000ull; // 2007-04-05
    for (unsigned i = 0; i < count; ++i) {
        // File times count units of 100 nanoseconds, so 600000000 is one minute. The index is
        // widened first because the product would no longer fit in 32 bits from the ninth message
        // on.
        const uint64_t t = start + uint64_t{i} * 600000000ull;
        records.push_back(
            {Property::UI4(kMessageKey, firstKey + i), Property::UI4(kMessageFolder, folder),
             Property::Text(kMessageSubject,
                            std::u16string(prefix) + u" " + sim::FromUtf8(std::to_string(i + 1))),
             Property::Text(kMessageFrom, u"山田 太郎 <taro.yamada@example.jp>"),
             Property::Time(kMessageReceived, {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)})});
    }
    // A count of 0 succeeds without writing anything.
    return records.empty() || sim::databases::AddRecords(kVolume, kMessages, records, error).has_value();
}

} // namespace sim::messaging
