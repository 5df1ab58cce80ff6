// The simulated registry's tree of keys and the platform calls on it, with boot and shutdown.
//
// Handles: a key handle is a sim::Object holding the key and the boot it belongs to. Deleted keys keep
// living while a handle holds them and answer ERROR_KEY_DELETED; so do keys of an earlier boot.
#include "platform/sim/internal.h"
#include "platform/sim/registry_state.h"

#include <cstring>

using namespace sim::registry_impl;

// ---- The tree ---------------------------------------------------------------------------------------------

namespace sim::registry_impl {

// Made on first use, and the language makes that happen once even when several threads arrive
// together. It hands out the bare state: callers lock r.mutex and check r.loaded before they touch
// the roots.
Registry& R() {
    static Registry* registry = new Registry; // never destroyed: Shutdown may run from static destructors
    return *registry;
}

// Recomputes the four maxima from nothing, because a maximum cannot be lowered step by step: once
// the longest name goes, only a full pass finds the next longest. Clearing maximaStale lets
// AddSubkey and SetValueIn go back to raising the values in place.
void RecountMaxima(Key& k) {
    k.maxSubkeyName = k.maxSubkeyClass = k.maxValueName = k.maxValueData = 0;
    k.subkeys.ForEach([&](const Key& c) {
        k.maxSubkeyName = std::max(k.maxSubkeyName, Chars(c.name));
        k.maxSubkeyClass = std::max(k.maxSubkeyClass, Chars(c.keyClass));
    });
    k.values.ForEach([&](const Value& v) {
        k.maxValueName = std::max(k.maxValueName, Chars(v.name));
        k.maxValueData = std::max(k.maxValueData, static_cast<DWORD>(v.data.size()));
    });
    k.maximaStale = false;
}

// A root has no parent, which is how FullPath knows where to stop and DeleteTree tells a root from
// other keys. It comes from make_shared because NewHandle calls shared_from_this on it.
std::shared_ptr<Key> NewRoot(int index) {
    auto root = std::make_shared<Key>();
    root->name = kRootNames[index];
    return root;
}

// Collects the keys from k up to its root, then joins them in reverse. For key X under Software
// the chain is X, Software, root, and the result is root\Software\X. A null k gives an empty path.
std::u16string FullPath(const Key* k) {
    std::vector<const Key*> chain;
    for (; k != nullptr; k = k->parent)
        chain.push_back(k);
    std::u16string path;
    // The test compares before it decrements, so the last pass runs with i at 0; that is the key
    // itself, which gets no backslash after it.
    for (size_t i = chain.size(); i-- > 0;) {
        path += chain[i]->name;
        if (i != 0) path += u'\\';
    }
    return path;
}

// Detaches a whole subtree. A handle may keep one of these keys alive after its parent is freed,
// so the raw parent pointer is cleared and the deleted flag is what Resolve goes by from then on.
void MarkDeleted(Key& k) {
    k.deleted = true;
    k.parent = nullptr;
    for (auto& child : k.subkeys.TakeAll())
        MarkDeleted(*child);
    k.values.TakeAll();
}

// Cuts a path into views of the caller's text, which must outlive parts. One leading backslash is
// dropped, so "\A\B" gives A and B, and an empty path gives no parts, meaning the base key itself.
// An empty part is an error: "A\\B" fails, and so does "A\" because nothing follows its last
// backslash.
LONG SplitPath(std::u16string_view path, std::vector<std::u16string_view>& parts) {
    parts.clear();
    if (!path.empty() && path[0] == u'\\') path.remove_prefix(1);
    if (path.empty()) return ERROR_SUCCESS;
    for (;;) {
        size_t cut = path.find(u'\\');
        std::u16string_view part = path.substr(0, cut);
        if (part.empty()) return ERROR_INVALID_PARAMETER;
        parts.push_back(part);
        if (cut == std::u16string_view::npos) return ERROR_SUCCESS;
        path.remove_prefix(cut + 1);
    }
}

// Subkeys are looked up by folded name, so the case of the path does not matter. With no parts the
// base comes back; the first missing part ends the search with null.
Key* FindPath(Key* base, const std::vector<std::u16string_view>& parts) {
    thread_local std::u16string folded; // reused from call to call
    Key* k = base;
    for (auto part : parts) {
        sim::FoldInto(part, folded);
        k = k->subkeys.Find(folded);
        if (k == nullptr) return nullptr;
    }
    return k;
}

// Does not look for an existing subkey of that name: the caller must know there is none, as
// CreatePath does from its own Find.
Key* AddSubkey(Registry& r, Key& parent, std::u16string_view name, std::u16string_view keyClass,
               FILETIME now) {
    auto child = std::make_shared<Key>();
    child->name = name;
    child->keyClass = keyClass;
    child->lastWrite = now;
    child->parent = &parent;
    child->depth = parent.depth + 1;
    // Raised only while the stored maxima are exact. If they are stale, the coming recount will
    // see this child anyway.
    if (!parent.maximaStale) {
        parent.maxSubkeyName = std::max(parent.maxSubkeyName, Chars(child->name));
        parent.maxSubkeyClass = std::max(parent.maxSubkeyClass, Chars(child->keyClass));
    }
    parent.lastWrite = now;
    r.dirty = true;
    return parent.subkeys.Add(sim::Fold(name), std::move(child));
}

// Opens the path, adding whatever is missing on the way, and returns the last key in out. With no
// parts that is the base, with created left false.
LONG CreatePath(Registry& r, Key* base, const std::vector<std::u16string_view>& parts,
                std::u16string_view keyClass, FILETIME now, Key*& out, bool& created) {
    created = false;
    // Depth and name lengths are checked for the whole path before the first key is added, so a
    // refused path leaves no half-built branch. A base at depth 2 with 3 parts would end at depth
    // 5.
    if (base->depth + parts.size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
    for (auto part : parts)
        if (part.size() > MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
    Key* k = base;
    for (size_t i = 0; i < parts.size(); ++i) {
        Key* next = k->subkeys.Find(sim::Fold(parts[i]));
        if (next == nullptr) {
            // Only the last key gets the class: creating A\B\C gives A and B an empty one. A key
            // that already exists keeps its class.
            next = AddSubkey(r, *k, parts[i], i + 1 == parts.size() ? keyClass : std::u16string_view(), now);
            // Below a new key nothing can exist yet, so if any part was added the last one was
            // too, and created speaks for the key returned in out.
            created = true;
        }
        k = next;
    }
    out = k;
    return ERROR_SUCCESS;
}

// Adds the value or overwrites its type and data. An existing value keeps the spelling of the name
// it was first stored with, since only the folded form is compared. Size 0 stores an empty value.
void SetValueIn(Registry& r, Key& k, std::u16string_view name, DWORD type, const uint8_t* data, size_t size,
                FILETIME now) {
    std::u16string folded = sim::Fold(name);
    Value* v = k.values.Find(folded);
    if (v == nullptr) {
        auto fresh = std::make_unique<Value>();
        fresh->name = name;
        v = k.values.Add(std::move(folded), std::move(fresh));
        if (!k.maximaStale) k.maxValueName = std::max(k.maxValueName, Chars(v->name));
    } else if (size < v->data.size() && v->data.size() == k.maxValueData) {
        // The value that shrinks may have been the only one of the largest size. If maxValueData
        // is 8 and an 8-byte value becomes 4 bytes, the new maximum depends on the other values,
        // so the count is put off to RecountMaxima.
        k.maximaStale = true;
    }
    v->type = type;
    v->data.assign(data, data + size);
    if (!k.maximaStale) k.maxValueData = std::max(k.maxValueData, static_cast<DWORD>(size));
    k.lastWrite = now;
    r.dirty = true;
}

} // namespace sim::registry_impl

// ---- Handles ----------------------------------------------------------------------------------------------

namespace {

// The platform's predefined root handles are the four numbers from here on, and the offset is the
// index into r.roots: 0x80000002, HKEY_LOCAL_MACHINE, is root 2.
constexpr uintptr_t kRootBase = 0x80000000u;

struct KeyObject : sim::Object {
    std::shared_ptr<Key> key;
    uint64_t boot = 0;
};

// Null and empty text count as the same: a null subkey path names the key itself, and a null value
// name looks up the value with the empty name.
std::u16string_view View(LPCWSTR s) {
    return s ? std::u16string_view(s) : std::u16string_view();
}

// The path a call works on, for fault injection: the key's full path and the subkey text below it.
std::u16string CallPath(const Key* base, std::u16string_view subKey) {
    // base is null when the handle did not resolve; the path is then only the subkey text with its
    // leading backslash, such as "\Software".
    std::u16string path = base ? FullPath(base) : std::u16string();
    if (!subKey.empty() && subKey[0] == u'\\') subKey.remove_prefix(1);
    if (!subKey.empty()) {
        path += u'\\';
        path += subKey;
    }
    return path;
}

// Root handles are plain numbers with no object behind them, so they are told apart before any
// handle lookup, and closing one releases nothing.
bool IsRoot(HKEY handle) {
    uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    return v >= kRootBase && v < kRootBase + 4;
}

// Under the lock: the key a handle names, with the handle's object already looked up (null for a root
// handle or one that is not open).
LONG ResolveObject(Registry& r, HKEY handle, const KeyObject* object, Key*& out) {
    out = nullptr;
    if (!r.loaded) return ERROR_INVALID_HANDLE;
    if (IsRoot(handle)) {
        out = r.roots[reinterpret_cast<uintptr_t>(handle) - kRootBase].get();
        return ERROR_SUCCESS;
    }
    if (!object) return ERROR_INVALID_HANDLE;
    // The boot number is compared as well because shutdown drops the old tree without marking its
    // keys deleted.
    if (object->boot != r.boot || object->key->deleted) return ERROR_KEY_DELETED;
    out = object->key.get();
    return ERROR_SUCCESS;
}

// Under the lock: the key a handle names.
LONG Resolve(Registry& r, HKEY handle, Key*& out) {
    out = nullptr;
    if (!r.loaded) return ERROR_INVALID_HANDLE;
    std::shared_ptr<KeyObject> object =
        IsRoot(handle) ? nullptr : sim::Lookup<KeyObject>(reinterpret_cast<HANDLE>(handle));
    // The object is let go on return, yet out stays good: a key that is not deleted is owned by
    // its parent's list or the roots, and the caller's lock keeps it there. The pointer must not
    // be used after the lock is released.
    return ResolveObject(r, handle, object.get(), out);
}

// Under the lock: resolves the handle and asks fault injection about the call. Every call goes through
// here first, so an injected fault counts every call, valid or not.
LONG Begin(Registry& r, sim::faults::Operation operation, HKEY handle, std::u16string_view subKey,
           Key*& out) {
    // The result is held back until the fault check has run. An injected fault wins over it, and
    // out may then be set although the call fails.
    LONG error = Resolve(r, handle, out);
    // The path only matters to a rule; with none set, Check passes the call without it.
    const std::u16string path = sim::faults::Armed() ? CallPath(out, subKey) : std::u16string();
    if (DWORD fault = sim::faults::Check(operation, path)) return static_cast<LONG>(fault);
    return error;
}

// The handle shares ownership of the key, so the key outlives its removal from the tree for as
// long as the handle is open.
HKEY NewHandle(Registry& r, Key* k) {
    auto object = std::make_shared<KeyObject>();
    object->key = k->shared_from_this();
    object->boot = r.boot;
    return reinterpret_cast<HKEY>(sim::RegisterHandle(std::move(object)));
}

// ---- Data out -----------------------------------------------------------------------------------------

// Copies `data` to the caller's buffer by the platform's rules: null buffer asks the size; too small
// reports the size needed with ERROR_MORE_DATA.
LONG GiveData(const std::vector<uint8_t>& data, LPBYTE out, LPDWORD outLength) {
    DWORD size = static_cast<DWORD>(data.size());
    if (out == nullptr) {
        if (outLength) *outLength = size;
        return ERROR_SUCCESS;
    }
    // A caller that passes a buffer must pass its length too; the calls that use this check that
    // pair beforehand.
    if (*outLength < size) {
        *outLength = size;
        return ERROR_MORE_DATA;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (size) std::memcpy(out, data.data(), size);
    *outLength = size;
    return ERROR_SUCCESS;
}

// Strictly greater, to leave room for the terminating zero: "Run" has 3 characters and needs a
// length of at least 4.
bool Fits(const std::u16string& s, LPDWORD length) {
    return *length > s.size();
}

// Writes without checking, so Fits must have said yes for the same string and length.
void GiveText(const std::u16string& s, LPWSTR out, LPDWORD length) {
    std::memcpy(out, s.data(), s.size() * sizeof(char16_t));
    out[s.size()] = 0;
    *length = Chars(s);
}

} // namespace

// ---- Boot and shutdown --------------------------------------------------------------------------------

namespace sim::internal {

// The new boot number makes handles of earlier boots answer ERROR_KEY_DELETED. If loading fails
// the registry stays unloaded, and calls answer ERROR_INVALID_HANDLE until a later boot succeeds.
bool RegistryBoot(std::string* error) {
    FILETIME now = sim::clock::NowFileTime();
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    ++r.boot;
    r.file = sim::ImageRoot() / "state" / "registry.bin";
    r.dirty = false;
    r.loaded = Load(r, error);
    if (!r.loaded) return false;
    // Must follow Load, since it works on the loaded roots.
    RebuildActive(r, now);
    return true;
}

// Without persist, the changes in memory are dropped unsaved. A second call finds nothing loaded
// and does nothing.
void RegistryShutdown(bool persist) {
    Registry& r = R();
    std::shared_ptr<Key> dropped[4]; // freed outside the lock
    // Declared after dropped because locals are destroyed in reverse order: the lock goes first,
    // then the trees.
    std::lock_guard lock(r.mutex);
    if (!r.loaded) return;
    if (persist) Persist(r);
    ++r.boot;
    r.loaded = false;
    r.dirty = false;
    for (int i = 0; i < 4; ++i)
        dropped[i] = std::move(r.roots[i]);
}

} // namespace sim::internal

// ---- Platform calls -----------------------------------------------------------------------------------

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    // Cleared before anything can fail, so a failed call never leaves an old handle in the
    // caller's variable.
    if (result) *result = nullptr;
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* base = nullptr;
    if (LONG e = Begin(r, "RegOpenKeyExW", key, View(subKey), base)) return e;
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    thread_local std::vector<std::u16string_view> parts; // reused from call to call
    if (LONG e = SplitPath(View(subKey), parts)) return e;
    // An empty subkey path finds the base itself, so the caller gets a second, independent handle
    // to the same key.
    Key* k = FindPath(base, parts);
    if (k == nullptr) return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(r, k);
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR keyClass, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
    if (result) *result = nullptr;
    FILETIME now = sim::clock::NowFileTime();
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* base = nullptr;
    if (LONG e = Begin(r, "RegCreateKeyExW", key, View(subKey), base)) return e;
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string_view> parts;
    if (LONG e = SplitPath(View(subKey), parts)) return e;
    Key* k = nullptr;
    bool created = false;
    // On failure neither a handle nor a disposition is given out.
    if (LONG e = CreatePath(r, base, parts, View(keyClass), now, k, created)) return e;
    *result = NewHandle(r, k);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD, LPDWORD subKeys,
                      LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
                      LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD securityDescriptor,
                      LPFILETIME lastWriteTime) {
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* k = nullptr;
    if (LONG e = Begin(r, "RegQueryInfoKeyW", key, {}, k)) return e;
    if (keyClass != nullptr) {
        if (classLength == nullptr) return ERROR_INVALID_PARAMETER;
        // A class buffer that is too small ends the call here: the needed length is reported, but
        // none of the counts below are written.
        if (!Fits(k->keyClass, classLength)) {
            *classLength = Chars(k->keyClass);
            return ERROR_MORE_DATA;
        }
        GiveText(k->keyClass, keyClass, classLength);
    } else if (classLength != nullptr) {
        *classLength = Chars(k->keyClass);
    }
    // Deletions and shrinking values only mark the maxima stale; the recount is paid for here,
    // when somebody asks.
    if (k->maximaStale) RecountMaxima(*k);
    if (subKeys) *subKeys = static_cast<DWORD>(k->subkeys.Size());
    if (maxSubKeyLength) *maxSubKeyLength = k->maxSubkeyName;
    if (maxClassLength) *maxClassLength = k->maxSubkeyClass;
    if (values) *values = static_cast<DWORD>(k->values.Size());
    if (maxValueNameLength) *maxValueNameLength = k->maxValueName;
    if (maxValueLength) *maxValueLength = k->maxValueData;
    if (securityDescriptor) *securityDescriptor = 0;
    if (lastWriteTime) *lastWriteTime = k->lastWrite;
    return ERROR_SUCCESS;
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD, LPWSTR keyClass,
                   LPDWORD classLength, LPFILETIME lastWriteTime) {
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* k = nullptr;
    if (LONG e = Begin(r, "RegEnumKeyExW", key, {}, k)) return e;
    if (name == nullptr || nameLength == nullptr || (keyClass != nullptr && classLength == nullptr))
        return ERROR_INVALID_PARAMETER;
    if (index >= k->subkeys.Size()) return ERROR_NO_MORE_ITEMS;
    Key* c = k->subkeys.At(index);
    bool nameFits = Fits(c->name, nameLength);
    bool classFits = keyClass == nullptr || Fits(c->keyClass, classLength);
    // Both lengths are checked before anything is copied, so one failed call can report the needed
    // size of the name and of the class together.
    if (!nameFits || !classFits) {
        if (!nameFits) *nameLength = Chars(c->name);
        if (!classFits) *classLength = Chars(c->keyClass);
        return ERROR_MORE_DATA;
    }
    GiveText(c->name, name, nameLength);
    if (keyClass != nullptr) {
        GiveText(c->keyClass, keyClass, classLength);
    } else if (classLength != nullptr) {
        *classLength = Chars(c->keyClass);
    }
    if (lastWriteTime) *lastWriteTime = c->lastWrite;
    return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD, LPDWORD type, LPBYTE data,
                   LPDWORD dataLength) {
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* k = nullptr;
    if (LONG e = Begin(r, "RegEnumValueW", key, {}, k)) return e;
    if (name == nullptr || nameLength == nullptr || (data != nullptr && dataLength == nullptr))
        return ERROR_INVALID_PARAMETER;
    if (index >= k->values.Size()) return ERROR_NO_MORE_ITEMS;
    Value* v = k->values.At(index);
    if (!Fits(v->name, nameLength)) {
        *nameLength = Chars(v->name);
        return ERROR_MORE_DATA;
    }
    // Name and type are delivered before the data is tried. If the data then does not fit, the
    // call returns ERROR_MORE_DATA with nameLength already changed to the name's length, so a
    // retry must set it to the buffer size again.
    GiveText(v->name, name, nameLength);
    if (type) *type = v->type;
    return GiveData(v->data, data, dataLength);
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataLength) {
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* k = nullptr;
    if (LONG e = Begin(r, "RegQueryValueExW", key, {}, k)) return e;
    if (data != nullptr && dataLength == nullptr) return ERROR_INVALID_PARAMETER;
    Value* v = k->values.Find(sim::Fold(View(name)));
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    // Set before the data is copied, so the caller learns the type even when it only asks for the
    // size or its buffer is too small.
    if (type) *type = v->type;
    return GiveData(v->data, data, dataLength);
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD dataLength) {
    FILETIME now = sim::clock::NowFileTime();
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* k = nullptr;
    if (LONG e = Begin(r, "RegSetValueExW", key, {}, k)) return e;
    // Null data is accepted with length 0, which stores an empty value.
    if ((data == nullptr && dataLength != 0) || View(name).size() > MAX_VALUE_NAME)
        return ERROR_INVALID_PARAMETER;
    SetValueIn(r, *k, View(name), type, data, dataLength, now);
    return ERROR_SUCCESS;
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
    FILETIME now = sim::clock::NowFileTime();
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* k = nullptr;
    if (LONG e = Begin(r, "RegDeleteValueW", key, {}, k)) return e;
    if (!k->values.Remove(sim::Fold(View(name)))) return ERROR_FILE_NOT_FOUND;
    // The removed value may have held either maximum, and finding out would need a full pass, so
    // it is left to the next query.
    k->maximaStale = true;
    k->lastWrite = now;
    r.dirty = true;
    return ERROR_SUCCESS;
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    FILETIME now = sim::clock::NowFileTime();
    Registry& r = R();
    std::shared_ptr<Key> gone; // freed after the lock is let go
    std::lock_guard lock(r.mutex);
    Key* base = nullptr;
    if (LONG e = Begin(r, "RegDeleteKeyW", key, View(subKey), base)) return e;
    std::vector<std::u16string_view> parts;
    if (LONG e = SplitPath(View(subKey), parts)) return e;
    // An empty path would mean the handle's own key, which may be a root. Past this check the key
    // found lies below base and so has a parent.
    if (parts.empty()) return ERROR_INVALID_PARAMETER;
    Key* k = FindPath(base, parts);
    if (k == nullptr) return ERROR_FILE_NOT_FOUND;
    // Not recursive: a key with subkeys is refused, so a tree has to be deleted from its leaves
    // upwards. Values do not stand in the way.
    if (k->subkeys.Size() != 0) return ERROR_ACCESS_DENIED;
    Key* parent = k->parent;
    // gone takes over the list's ownership, which keeps k valid for MarkDeleted. The parent was
    // read first because MarkDeleted clears that pointer.
    gone = parent->subkeys.Remove(sim::Fold(k->name));
    MarkDeleted(*k);
    parent->maximaStale = true;
    parent->lastWrite = now;
    r.dirty = true;
    return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY key) {
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* k = nullptr;
    if (LONG e = Begin(r, "RegFlushKey", key, {}, k)) return e;
    // The handle is only checked for validity; what is written is the registry as a whole, not
    // just this key.
    return Persist(r) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

// An injected failure is reported, but the handle is let go all the same: callers cannot retry a close.
LONG RegCloseKey(HKEY key) {
    Registry& r = R();
    std::shared_ptr<KeyObject> object =
        IsRoot(key) ? nullptr : sim::Lookup<KeyObject>(reinterpret_cast<HANDLE>(key));
    std::u16string path;
    bool known = false;
    {
        // The lock covers only the look at the key. The fault check and the release of the handle
        // come after it is let go.
        std::lock_guard lock(r.mutex);
        Key* k = nullptr;
        known = ResolveObject(r, key, object.get(), k) == ERROR_SUCCESS;
        if (k != nullptr && sim::faults::Armed()) path = FullPath(k);
    }
    LONG fault = static_cast<LONG>(sim::faults::Check("RegCloseKey", path));
    if (object) sim::ReleaseHandle(reinterpret_cast<HANDLE>(key));
    if (fault) return fault;
    // A handle to a deleted key or from an earlier boot does not resolve but still has its object,
    // so closing it succeeds. Only a handle with neither is invalid.
    return known || object ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
