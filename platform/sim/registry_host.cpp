// Host-side access to the simulated registry: walks, lookups and builders of registry_host.h.
#include "platform/sim/registry_host.h"
#include "platform/sim/registry_state.h"
#include "platform/sim/sim.h"

namespace sim::registry {

using namespace sim::registry_impl;

namespace {

// "HKLM\Software\X": root index (-1 for "", the whole registry) and the path below it.
bool ParseHostPath(std::u16string_view path, int& root, std::vector<std::u16string_view>& parts) {
    // Returning true with root -1 means the whole registry; FindHost and CreateHost, which need a
    // single key, turn that into null.
    root = -1;
    parts.clear();
    if (path.empty()) return true;
    size_t cut = path.find(u'\\');
    std::u16string_view head = path.substr(0, cut);
    // The root may be given by its long or short name, in any case.
    for (int i = 0; i < 4; ++i)
        if (sim::EqualFolded(head, kRootNames[i]) || sim::EqualFolded(head, kRootShortNames[i])) root = i;
    if (root < 0) return false;
    if (cut == std::u16string_view::npos) return true;
    std::u16string_view rest = path.substr(cut + 1);
    // A root name alone is fine and leaves parts empty, but "HKLM\" with nothing after the
    // backslash is refused.
    return !rest.empty() && SplitPath(rest, parts) == ERROR_SUCCESS;
}

// Under the lock: the key a host path names, or null.
Key* FindHost(Registry& r, std::u16string_view path) {
    int root = -1;
    std::vector<std::u16string_view> parts;
    if (!r.loaded || !ParseHostPath(path, root, parts) || root < 0) return nullptr;
    return FindPath(r.roots[root].get(), parts);
}

// Like FindHost, but adds the missing keys. The class goes only to a last key that is new; a bare
// root path returns the root. Null means not loaded, a bad path, or one that CreatePath refuses.
Key* CreateHost(Registry& r, std::u16string_view path, std::u16string_view keyClass, FILETIME now) {
    int root = -1;
    std::vector<std::u16string_view> parts;
    if (!r.loaded || !ParseHostPath(path, root, parts) || root < 0) return nullptr;
    Key* k = nullptr;
    bool created = false;
    return CreatePath(r, r.roots[root].get(), parts, keyClass, now, k, created) == ERROR_SUCCESS ? k
                                                                                                 : nullptr;
}

// Visits a key before its subkeys. Depth counts from the key the walk began at, not from the root.
void WalkKey(const Key& k, std::u16string& path, int depth,
             const std::function<void(const KeyView&)>& visit) {
    KeyView view{path, k.name, k.keyClass, k.lastWrite, depth, {}};
    view.values.reserve(k.values.Size());
    std::vector<const registry_impl::Value*> values;
    k.values.ForEach([&](const registry_impl::Value& v) { values.push_back(&v); });
    // Values, and subkeys below, are collected first and then taken backwards, which turns the
    // lists' own order around.
    for (size_t i = values.size(); i-- > 0;)
        view.values.push_back({values[i]->name, values[i]->type, values[i]->data});
    visit(view);
    std::vector<const Key*> subkeys;
    k.subkeys.ForEach([&](const Key& c) { subkeys.push_back(&c); });
    for (size_t i = subkeys.size(); i-- > 0;) {
        size_t at = path.size();
        path += u'\\';
        path += subkeys[i]->name;
        WalkKey(*subkeys[i], path, depth + 1, visit);
        // One path buffer serves the whole walk: at "A\B" child C makes it "A\B\C", and cutting it
        // back to 3 characters readies it for the next child.
        path.resize(at);
    }
}

} // namespace

// The lock is held for the entire walk, visits included, so the visitor sees one consistent state
// and holds up other threads' registry calls while it runs.
bool Walk(std::u16string_view keyPath, const std::function<void(const KeyView&)>& visit) {
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    if (!r.loaded) return false;
    if (keyPath.empty()) {
        for (auto& root : r.roots) {
            std::u16string path = root->name;
            WalkKey(*root, path, 0, visit);
        }
        return true;
    }
    Key* k = FindHost(r, keyPath);
    if (k == nullptr) return false;
    // Built from the stored names, so the visitor gets the full root name and original spelling
    // however keyPath was written.
    std::u16string path = FullPath(k);
    WalkKey(*k, path, 0, visit);
    return true;
}

bool KeyExists(std::u16string_view keyPath) {
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    return FindHost(r, keyPath) != nullptr;
}

std::optional<Value> GetValue(std::u16string_view keyPath, std::u16string_view name) {
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* k = FindHost(r, keyPath);
    // Qualified because plain Value here is the host-side type of this namespace. A missing key
    // and a missing value both end as nullopt.
    const registry_impl::Value* v = k ? k->values.Find(sim::Fold(name)) : nullptr;
    if (v == nullptr) return std::nullopt;
    return Value{v->type, v->data};
}

std::optional<std::u16string> GetClass(std::u16string_view keyPath) {
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* k = FindHost(r, keyPath);
    if (k == nullptr) return std::nullopt;
    return k->keyClass;
}

// Also true when the key already existed, whose class then stays as it was.
bool CreateKey(std::u16string_view keyPath, std::u16string_view keyClass) {
    FILETIME now = sim::clock::NowFileTime();
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    return CreateHost(r, keyPath, keyClass, now) != nullptr;
}

bool SetValue(std::u16string_view keyPath, std::u16string_view name, DWORD type,
              std::span<const uint8_t> data) {
    // Checked before the path is created, so a name that is too long leaves no new keys behind.
    if (name.size() > MAX_VALUE_NAME) return false;
    FILETIME now = sim::clock::NowFileTime();
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* k = CreateHost(r, keyPath, u"", now);
    if (k == nullptr) return false;
    SetValueIn(r, *k, name, type, data.data(), data.size(), now);
    return true;
}

// Stores the low byte of each character first and adds one terminating zero: "ab" becomes 61 00 62
// 00 00 00.
bool SetString(std::u16string_view keyPath, std::u16string_view name, std::u16string_view text) {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 2 + 2);
    for (char16_t c : text) {
        bytes.push_back(uint8_t(c & 0xFF));
        bytes.push_back(uint8_t(c >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    return SetValue(keyPath, name, REG_SZ, bytes);
}

// Lowest byte first whatever the host's own order: 0x12345678 is stored as 78 56 34 12.
bool SetDword(std::u16string_view keyPath, std::u16string_view name, DWORD value) {
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                              uint8_t(value >> 24)};
    return SetValue(keyPath, name, REG_DWORD, bytes);
}

// Unlike RegDeleteKeyW this takes all subkeys along. It is false only when the path names no key.
bool DeleteTree(std::u16string_view keyPath) {
    FILETIME now = sim::clock::NowFileTime();
    Registry& r = R();
    // Declared before the lock, so the removed tree is freed after the lock is released.
    std::shared_ptr<Key> gone;
    std::lock_guard lock(r.mutex);
    Key* k = FindHost(r, keyPath);
    if (k == nullptr) return false;
    r.dirty = true;
    // A root has no parent list to be removed from and must remain for its predefined handle, so
    // only its content goes.
    if (k->parent == nullptr) { // a root: emptied
        for (auto& child : k->subkeys.TakeAll())
            MarkDeleted(*child);
        k->values.TakeAll();
        RecountMaxima(*k);
        k->lastWrite = now;
        return true;
    }
    Key* parent = k->parent;
    // Holding the key in gone keeps k valid for the line below; the parent was saved first because
    // MarkDeleted resets it.
    gone = parent->subkeys.Remove(sim::Fold(k->name));
    MarkDeleted(*k);
    parent->maximaStale = true;
    parent->lastWrite = now;
    return true;
}

} // namespace sim::registry
