// The simulated registry's shared state, private to platform/sim/registry*.cpp: four roots of keys with
// classes and typed values, held in memory while an image is attached. One mutex (Registry::mutex) guards
// all of it.
//
// Order: a key's subkeys and values are kept in creation order in a vector (oldest first), found by
// folded name (a scan of a short list, a map beside a long one), so enumeration index i is the (size - 1 -
// i)-th element: O(1) per index, newest first, and setting an existing value keeps its place. A deletion
// leaves a hole that is squeezed out before the next enumeration; deleting the newest entry (what a walk that
// always deletes index 0 does) just drops it from the end.
#pragma once

#include "platform/registry.h"
#include "platform/sim/sim.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sim::registry_impl {

// Levels below a root, the platform's own limit; it also bounds every recursion over the tree.
inline constexpr size_t kMaxDepth = 512;
inline constexpr const char16_t* kRootNames[4] = {u"HKEY_CLASSES_ROOT", u"HKEY_CURRENT_USER",
                                                  u"HKEY_LOCAL_MACHINE", u"HKEY_USERS"};
inline constexpr const char16_t* kRootShortNames[4] = {u"HKCR", u"HKCU", u"HKLM", u"HKU"};

// Whether `name` folds to `folded`, without building the folded text for the common ASCII name.
inline bool FoldsTo(std::u16string_view name, std::u16string_view folded) {
    if (name.size() != folded.size()) {
        for (char16_t c : name)
            if (c >= 0x80) return sim::Fold(name) == folded;
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c >= 0x80) return sim::Fold(name) == folded;
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
        if (c != folded[i]) return false;
    }
    return true;
}

// Entries in creation order with a folded-name index; see "Order" above. Most keys hold a few entries:
// up to kIndexFrom of them are found by a scan of their names, and only a longer list gets its index
// (hash map), so that a registry of many small keys is loaded and freed without a map for each key.
template <class P> class Ordered {
  public:
    using T = typename P::element_type;
    static constexpr size_t kIndexFrom = 8;

    size_t Size() const { return items_.size() - holes_; }
    void Reserve(size_t n) {
        items_.reserve(n);
        if (n > kIndexFrom) Index().reserve(n);
    }
    T* Find(const std::u16string& folded) const {
        if (byName_) {
            auto it = byName_->find(folded);
            return it == byName_->end() ? nullptr : it->second;
        }
        for (const P& item : items_)
            if (item && FoldsTo(item->name, folded)) return item.get();
        return nullptr;
    }
    // Enumeration index: 0 is the newest.
    T* At(size_t index) {
        if (holes_ != 0) Squeeze();
        return index < items_.size() ? items_[items_.size() - 1 - index].get() : nullptr;
    }
    T* Add(std::u16string folded, P item) {
        T* raw = item.get();
        raw->pos = items_.size();
        items_.push_back(std::move(item));
        if (byName_)
            byName_->emplace(std::move(folded), raw);
        else if (Size() > kIndexFrom)
            Index();
        return raw;
    }
    P Remove(const std::u16string& folded) {
        T* found = nullptr;
        if (byName_) {
            auto it = byName_->find(folded);
            if (it == byName_->end()) return nullptr;
            found = it->second;
            byName_->erase(it);
        } else {
            found = Find(folded);
            if (found == nullptr) return nullptr;
        }
        P item = std::move(items_[found->pos]);
        ++holes_;
        while (!items_.empty() && !items_.back()) {
            items_.pop_back();
            --holes_;
        }
        return item;
    }
    // Oldest first, skipping holes.
    template <class F> void ForEach(F&& f) const {
        for (const P& item : items_)
            if (item) f(*item);
    }
    std::vector<P> TakeAll() {
        std::vector<P> all;
        for (P& item : items_)
            if (item) all.push_back(std::move(item));
        items_.clear();
        byName_.reset();
        holes_ = 0;
        return all;
    }

  private:
    using Map = std::unordered_map<std::u16string, T*>;

    // The index, made from the entries there are when a list first grows beyond kIndexFrom.
    Map& Index() {
        if (!byName_) {
            byName_ = std::make_unique<Map>();
            byName_->reserve(items_.size());
            for (const P& item : items_)
                if (item) byName_->emplace(sim::Fold(item->name), item.get());
        }
        return *byName_;
    }
    void Squeeze() {
        size_t out = 0;
        for (size_t i = 0; i < items_.size(); ++i) {
            if (!items_[i]) continue;
            items_[i]->pos = out;
            items_[out++] = std::move(items_[i]);
        }
        items_.resize(out);
        holes_ = 0;
    }

    std::vector<P> items_;
    std::unique_ptr<Map> byName_; // null while the list is short
    size_t holes_ = 0;
};

struct Value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
    size_t pos = 0;
};

struct Key : std::enable_shared_from_this<Key> {
    std::u16string name;
    std::u16string keyClass;
    FILETIME lastWrite{};
    Key* parent = nullptr; // null for a root and for a deleted key
    bool deleted = false;
    size_t pos = 0;
    size_t depth = 0; // levels below its root
    Ordered<std::shared_ptr<Key>> subkeys;
    Ordered<std::unique_ptr<Value>> values;

    // Longest names, class and data, kept while entries only grow and recounted after a shrink.
    bool maximaStale = false;
    DWORD maxSubkeyName = 0, maxSubkeyClass = 0, maxValueName = 0, maxValueData = 0;
};

struct Registry {
    std::mutex mutex;
    bool loaded = false;
    uint64_t boot = 0;
    bool dirty = false;
    std::shared_ptr<Key> roots[4];
    std::filesystem::path file;
};
Registry& R();

inline DWORD Chars(const std::u16string& s) {
    return static_cast<DWORD>(s.size());
}

// ---- The tree (registry.cpp) ----------------------------------------------------------------------------
// Every function here runs under Registry::mutex.

// Counts the longest subkey name and class, value name and data again.
void RecountMaxima(Key& k);
std::shared_ptr<Key> NewRoot(int index);
// The root's full name and the key names as stored, "\"-separated.
std::u16string FullPath(const Key* k);
// Marks a key taken out of the tree, and everything below it, deleted (handles still holding them answer
// ERROR_KEY_DELETED) and lets go of their entries.
void MarkDeleted(Key& k);
// A subkey path: one leading backslash is ignored, empty components are refused. Null or "" names the
// key itself.
LONG SplitPath(std::u16string_view path, std::vector<std::u16string_view>& parts);
// base\parts, or null.
Key* FindPath(Key* base, const std::vector<std::u16string_view>& parts);
// A new subkey (the caller checked that there is none of that name).
Key* AddSubkey(Registry& r, Key& parent, std::u16string_view name, std::u16string_view keyClass,
               FILETIME now);
// Opens or creates base\parts; the class goes to the last key when this call creates it.
LONG CreatePath(Registry& r, Key* base, const std::vector<std::u16string_view>& parts,
                std::u16string_view keyClass, FILETIME now, Key*& out, bool& created);
// Sets a value, adding it when the key has none of that name.
void SetValueIn(Registry& r, Key& k, std::u16string_view name, DWORD type, const uint8_t* data, size_t size,
                FILETIME now);

// ---- The file (registry_persistence.cpp) ---------------------------------------------------------------

// A key and everything below it in the file's form; withTimes false: the form used to compare two
// subtrees' contents.
void PutKey(std::string& out, const Key& k, bool withTimes);
// Reads the registry from r.file into new roots (empty ones when there is no file). False with *error,
// and empty roots, when the file is damaged.
bool Load(Registry& r, std::string* error);
// Under the lock. True when the registry is on disk as it is in memory.
bool Persist(Registry& r);

// ---- HKEY_LOCAL_MACHINE\Drivers\Active (registry_active.cpp) ------------------------------------------

// Rebuilds the key from device.json; leaves it untouched (times included) when it already holds exactly
// that, so that booting an unchanged phone changes nothing on disk.
void RebuildActive(Registry& r, FILETIME now);

} // namespace sim::registry_impl
