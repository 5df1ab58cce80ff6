// The simulated registry: four roots of keys with classes and typed values, held in memory while an image
// is attached and persisted in the image's state/registry.bin.
//
// Order: a key's subkeys and values are kept in creation order in a vector (oldest first) beside a map
// from folded name to entry, so enumeration index i is the (size - 1 - i)-th element: O(1) per index,
// newest first, and setting an existing value keeps its place. A deletion leaves a hole that is
// squeezed out before the next enumeration; deleting the newest entry (what a walk that always deletes
// index 0 does) just drops it from the end.
//
// Handles: a key handle is a sim::Object holding the key and the boot it belongs to. Deleted keys keep
// living while a handle holds them and answer ERROR_KEY_DELETED; so do keys of an earlier boot.
//
// Persistence: the phone stays on between programs, so the whole registry is written at RegFlushKey and
// when a program ends (RegistryShutdown(true)), and only when something changed; a power loss drops what
// was not written. Each process holds its own copy from its boot, and one that changed nothing writes
// nothing, so a program that only reads never puts back an older registry over another's.
// The file, all integers little-endian, strings UTF-16LE without terminator:
//   "VTREG001"                                   8 bytes
//   u32 root count (4), then each root as a key record, in handle order
//   key record:   u32 name chars, name; u32 class chars, class; u32 last-write low, u32 high;
//                 u32 value count, value records oldest first;
//                 u32 subkey count, key records oldest first
//   value record: u32 name chars, name; u32 type; u32 data bytes, data
// The file must end right after the last root. Keys nest at most kMaxDepth levels.
#include "platform/sim/internal.h"
#include "platform/sim/registry_host.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Levels below a root, the platform's own limit; it also bounds every recursion over the tree.
constexpr size_t kMaxDepth = 512;
constexpr uintptr_t kRootBase = 0x80000000u;
constexpr const char16_t* kRootNames[4] = {u"HKEY_CLASSES_ROOT", u"HKEY_CURRENT_USER", u"HKEY_LOCAL_MACHINE",
                                           u"HKEY_USERS"};
constexpr const char16_t* kRootShortNames[4] = {u"HKCR", u"HKCU", u"HKLM", u"HKU"};

// Entries in creation order with a folded-name index; see the file comment.
template <class P> class Ordered {
  public:
    using T = typename P::element_type;

    size_t Size() const { return items_.size() - holes_; }
    void Reserve(size_t n) {
        items_.reserve(n);
        byName_.reserve(n);
    }
    T* Find(const std::u16string& folded) const {
        auto it = byName_.find(folded);
        return it == byName_.end() ? nullptr : it->second;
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
        byName_.emplace(std::move(folded), raw);
        return raw;
    }
    P Remove(const std::u16string& folded) {
        auto it = byName_.find(folded);
        if (it == byName_.end()) return nullptr;
        P item = std::move(items_[it->second->pos]);
        byName_.erase(it);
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
        byName_.clear();
        holes_ = 0;
        return all;
    }

  private:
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
    std::unordered_map<std::u16string, T*> byName_;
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

struct KeyObject : sim::Object {
    std::shared_ptr<Key> key;
    uint64_t boot = 0;
};

struct Registry {
    std::mutex mutex;
    bool loaded = false;
    uint64_t boot = 0;
    bool dirty = false;
    std::shared_ptr<Key> roots[4];
    fs::path file;
};

Registry& R() {
    static Registry* registry = new Registry; // never destroyed: Shutdown may run from static destructors
    return *registry;
}

DWORD Chars(const std::u16string& s) {
    return static_cast<DWORD>(s.size());
}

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

std::shared_ptr<Key> NewRoot(int index) {
    auto root = std::make_shared<Key>();
    root->name = kRootNames[index];
    return root;
}

std::u16string FullPath(const Key* k) {
    std::vector<const Key*> chain;
    for (; k != nullptr; k = k->parent)
        chain.push_back(k);
    std::u16string path;
    for (size_t i = chain.size(); i-- > 0;) {
        path += chain[i]->name;
        if (i != 0) path += u'\\';
    }
    return path;
}

void MarkDeleted(Key& k) {
    k.deleted = true;
    k.parent = nullptr;
    for (auto& child : k.subkeys.TakeAll())
        MarkDeleted(*child);
    k.values.TakeAll();
}

// A subkey path: one leading backslash is ignored, empty components are refused. Null or "" names the
// key itself.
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

std::u16string_view View(LPCWSTR s) {
    return s ? std::u16string_view(s) : std::u16string_view();
}

// The path a call works on, for fault injection: the key's full path and the subkey text below it.
std::u16string CallPath(const Key* base, std::u16string_view subKey) {
    std::u16string path = base ? FullPath(base) : std::u16string();
    if (!subKey.empty() && subKey[0] == u'\\') subKey.remove_prefix(1);
    if (!subKey.empty()) {
        path += u'\\';
        path += subKey;
    }
    return path;
}

// Under the lock: the key a handle names.
LONG Resolve(Registry& r, HKEY handle, Key*& out) {
    out = nullptr;
    if (!r.loaded) return ERROR_INVALID_HANDLE;
    uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    if (v >= kRootBase && v < kRootBase + 4) {
        out = r.roots[v - kRootBase].get();
        return ERROR_SUCCESS;
    }
    auto object = sim::Lookup<KeyObject>(reinterpret_cast<HANDLE>(handle));
    if (!object) return ERROR_INVALID_HANDLE;
    if (object->boot != r.boot || object->key->deleted) return ERROR_KEY_DELETED;
    out = object->key.get();
    return ERROR_SUCCESS;
}

// Under the lock: resolves the handle and asks fault injection about the call. Every call goes through
// here first, so an injected fault counts every call, valid or not.
LONG Begin(Registry& r, const char* operation, HKEY handle, std::u16string_view subKey, Key*& out) {
    LONG error = Resolve(r, handle, out);
    if (DWORD fault = sim::faults::Check(operation, CallPath(out, subKey))) return static_cast<LONG>(fault);
    return error;
}

Key* FindPath(Key* base, const std::vector<std::u16string_view>& parts) {
    Key* k = base;
    for (auto part : parts) {
        k = k->subkeys.Find(sim::Fold(part));
        if (k == nullptr) return nullptr;
    }
    return k;
}

Key* AddSubkey(Registry& r, Key& parent, std::u16string_view name, std::u16string_view keyClass,
               FILETIME now) {
    auto child = std::make_shared<Key>();
    child->name = name;
    child->keyClass = keyClass;
    child->lastWrite = now;
    child->parent = &parent;
    child->depth = parent.depth + 1;
    if (!parent.maximaStale) {
        parent.maxSubkeyName = std::max(parent.maxSubkeyName, Chars(child->name));
        parent.maxSubkeyClass = std::max(parent.maxSubkeyClass, Chars(child->keyClass));
    }
    parent.lastWrite = now;
    r.dirty = true;
    return parent.subkeys.Add(sim::Fold(name), std::move(child));
}

// Opens or creates base\parts; the class goes to the last key when this call creates it.
LONG CreatePath(Registry& r, Key* base, const std::vector<std::u16string_view>& parts,
                std::u16string_view keyClass, FILETIME now, Key*& out, bool& created) {
    created = false;
    if (base->depth + parts.size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
    for (auto part : parts)
        if (part.size() > MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
    Key* k = base;
    for (size_t i = 0; i < parts.size(); ++i) {
        Key* next = k->subkeys.Find(sim::Fold(parts[i]));
        if (next == nullptr) {
            next = AddSubkey(r, *k, parts[i], i + 1 == parts.size() ? keyClass : std::u16string_view(), now);
            created = true;
        }
        k = next;
    }
    out = k;
    return ERROR_SUCCESS;
}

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
        k.maximaStale = true;
    }
    v->type = type;
    v->data.assign(data, data + size);
    if (!k.maximaStale) k.maxValueData = std::max(k.maxValueData, static_cast<DWORD>(size));
    k.lastWrite = now;
    r.dirty = true;
}

HKEY NewHandle(Registry& r, Key* k) {
    auto object = std::make_shared<KeyObject>();
    object->key = k->shared_from_this();
    object->boot = r.boot;
    return reinterpret_cast<HKEY>(sim::RegisterHandle(std::move(object)));
}

// ---- Persistence ------------------------------------------------------------------------------------

constexpr char kMagic[8] = {'V', 'T', 'R', 'E', 'G', '0', '0', '1'};

void PutU32(std::string& out, uint32_t v) {
    char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.append(b, 4);
}

void PutText(std::string& out, const std::u16string& s) {
    PutU32(out, static_cast<uint32_t>(s.size()));
    size_t at = out.size();
    out.resize(at + s.size() * 2);
    for (char16_t c : s) {
        out[at++] = char(c & 0xFF);
        out[at++] = char(c >> 8);
    }
}

// withTimes false: the form used to compare two subtrees' contents.
void PutKey(std::string& out, const Key& k, bool withTimes) {
    PutText(out, k.name);
    PutText(out, k.keyClass);
    PutU32(out, withTimes ? k.lastWrite.dwLowDateTime : 0);
    PutU32(out, withTimes ? k.lastWrite.dwHighDateTime : 0);
    PutU32(out, static_cast<uint32_t>(k.values.Size()));
    k.values.ForEach([&](const Value& v) {
        PutText(out, v.name);
        PutU32(out, v.type);
        PutU32(out, static_cast<uint32_t>(v.data.size()));
        out.append(reinterpret_cast<const char*>(v.data.data()), v.data.size());
    });
    PutU32(out, static_cast<uint32_t>(k.subkeys.Size()));
    k.subkeys.ForEach([&](const Key& c) { PutKey(out, c, withTimes); });
}

struct Reader {
    std::string_view in;
    size_t at = 0;
    bool ok = true;

    uint32_t U32() {
        if (in.size() - at < 4) {
            ok = false;
            return 0;
        }
        auto b = reinterpret_cast<const unsigned char*>(in.data() + at);
        at += 4;
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    std::u16string Text() {
        uint32_t n = U32();
        if (!ok || (in.size() - at) / 2 < n) {
            ok = false;
            return {};
        }
        std::u16string s(n, u'\0');
        for (uint32_t i = 0; i < n; ++i, at += 2)
            s[i] = char16_t(uint8_t(in[at]) | uint8_t(in[at + 1]) << 8);
        return s;
    }
    bool ReadKey(Key& k) {
        k.keyClass = Text();
        k.lastWrite.dwLowDateTime = U32();
        k.lastWrite.dwHighDateTime = U32();
        uint32_t values = U32();
        if (ok && values <= (in.size() - at) / 12)
            k.values.Reserve(values); // each record takes 12 bytes at least
        for (uint32_t i = 0; ok && i < values; ++i) {
            auto v = std::make_unique<Value>();
            v->name = Text();
            v->type = U32();
            uint32_t size = U32();
            if (!ok || in.size() - at < size) return ok = false;
            v->data.assign(in.data() + at, in.data() + at + size);
            at += size;
            std::u16string folded = sim::Fold(v->name);
            if (k.values.Find(folded)) return ok = false;
            k.values.Add(std::move(folded), std::move(v));
        }
        uint32_t subkeys = U32();
        if (ok && subkeys <= (in.size() - at) / 24) k.subkeys.Reserve(subkeys);
        if (ok && subkeys != 0 && k.depth >= kMaxDepth) return ok = false;
        for (uint32_t i = 0; ok && i < subkeys; ++i) {
            auto c = std::make_shared<Key>();
            c->name = Text();
            c->parent = &k;
            c->depth = k.depth + 1;
            std::u16string folded = sim::Fold(c->name);
            if (!ok || c->name.empty() || c->name.find(u'\\') != std::u16string::npos ||
                k.subkeys.Find(folded))
                return ok = false;
            Key* raw = k.subkeys.Add(std::move(folded), std::move(c));
            if (!ReadKey(*raw)) return false;
        }
        RecountMaxima(k);
        return ok;
    }
};

bool Load(Registry& r, std::string* error) {
    for (int i = 0; i < 4; ++i)
        r.roots[i] = NewRoot(i);
    std::ifstream in(r.file, std::ios::binary);
    if (!in) return true; // a new image: an empty registry
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Reader reader{bytes};
    bool ok = bytes.size() >= 8 && std::memcmp(bytes.data(), kMagic, 8) == 0;
    reader.at = 8;
    if (ok) ok = reader.U32() == 4 && reader.ok;
    for (int i = 0; ok && i < 4; ++i) {
        ok = reader.Text() == kRootNames[i] && reader.ok && reader.ReadKey(*r.roots[i]);
    }
    if (ok && reader.at != bytes.size()) ok = false;
    if (!ok) {
        if (error) *error = "registry file " + r.file.string() + " is damaged";
        for (int i = 0; i < 4; ++i)
            r.roots[i] = NewRoot(i);
        return false;
    }
    return true;
}

// Under the lock. True when the registry is on disk as it is in memory.
bool Persist(Registry& r) {
    if (!r.dirty) return true;
    std::string out;
    out.append(kMagic, 8);
    PutU32(out, 4);
    for (auto& root : r.roots)
        PutKey(out, *root, true);
    if (!sim::WriteFileAtomically(r.file, out)) return false;
    r.dirty = false;
    return true;
}

// ---- HKEY_LOCAL_MACHINE\Drivers\Active --------------------------------------------------------------

bool ConfigBool(const nlohmann::json& object, const char* name, bool fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(name);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

struct ActiveEntry {
    const char16_t* subkey;
    const char16_t* name;
    const char16_t* driverKey;
    DWORD handle;
};

// The loaded stream drivers, in their enumeration order. The card-slot probe walks them looking for the
// SD host's "SDH1:" with a socket ("sckt"), so that entry is not the first; the card's disk comes last.
void BuildActive(Key& active, FILETIME now) {
    const nlohmann::json& config = sim::DeviceConfig();
    const nlohmann::json card =
        config.is_object() && config.contains("card") ? config["card"] : nlohmann::json();
    bool present = ConfigBool(card, "present", false);
    bool slotActive = ConfigBool(card, "slotActive", present);
    bool socket = ConfigBool(card, "socket", true);

    std::vector<ActiveEntry> entries = {
        {u"01", u"COM1:", u"Drivers\\BuiltIn\\Serial", 0x00042A10},
        {u"02", u"BAT1:", u"Drivers\\BuiltIn\\Battery", 0x00042B30},
        {u"03", u"WAV1:", u"Drivers\\BuiltIn\\Audio", 0x00042C50},
        {u"04", u"UFN1:", u"Drivers\\BuiltIn\\UsbFn", 0x00042D70},
        {u"05", u"BKL1:", u"Drivers\\BuiltIn\\Backlight", 0x00042E90},
    };
    if (slotActive) {
        entries.push_back({u"11", u"SDH1:", u"Drivers\\BuiltIn\\SDHC", 0x00043110});
        if (present)
            entries.push_back(
                {u"12", u"DSK1:", u"Drivers\\SDCARD\\ClientDrivers\\Class\\SDMemory_Class", 0x00043230});
    }
    Registry scratch; // AddSubkey and SetValueIn mark it dirty; the caller decides about the real one
    for (size_t i = entries.size(); i-- > 0;) {
        const ActiveEntry& e = entries[i];
        Key* k = AddSubkey(scratch, active, e.subkey, u"", now);
        auto setString = [&](const char16_t* name, std::u16string_view text) {
            std::vector<uint8_t> bytes;
            for (char16_t c : text) {
                bytes.push_back(uint8_t(c & 0xFF));
                bytes.push_back(uint8_t(c >> 8));
            }
            bytes.push_back(0);
            bytes.push_back(0);
            SetValueIn(scratch, *k, name, REG_SZ, bytes.data(), bytes.size(), now);
        };
        auto setDword = [&](const char16_t* name, DWORD v) {
            uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
            SetValueIn(scratch, *k, name, REG_DWORD, bytes, 4, now);
        };
        setString(u"Key", e.driverKey);
        setString(u"Name", e.name);
        setDword(u"Hnd", e.handle);
        if (std::u16string_view(e.name) == u"SDH1:" && socket) setDword(u"sckt", 1);
    }
}

// Rebuilds the key from device.json; leaves it untouched (times included) when it already holds exactly
// that, so that booting an unchanged phone changes nothing on disk.
void RebuildActive(Registry& r, FILETIME now) {
    Key& hklm = *r.roots[2];
    std::vector<std::u16string_view> parts = {u"Drivers", u"Active"};
    Key* active = nullptr;
    bool created = false;
    CreatePath(r, &hklm, parts, u"", now, active, created);

    Key wanted;
    wanted.name = active->name;
    wanted.keyClass = active->keyClass;
    BuildActive(wanted, now);
    std::string have, want;
    PutKey(have, *active, false);
    PutKey(want, wanted, false);
    if (have == want) return;

    for (auto& child : active->subkeys.TakeAll())
        MarkDeleted(*child);
    active->values.TakeAll();
    for (auto& child : wanted.subkeys.TakeAll()) {
        child->parent = active;
        child->depth = active->depth + 1;
        std::u16string folded = sim::Fold(child->name);
        active->subkeys.Add(std::move(folded), std::move(child));
    }
    RecountMaxima(*active);
    active->lastWrite = now;
    r.dirty = true;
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
    if (*outLength < size) {
        *outLength = size;
        return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(out, data.data(), size);
    *outLength = size;
    return ERROR_SUCCESS;
}

bool Fits(const std::u16string& s, LPDWORD length) {
    return *length > s.size();
}

void GiveText(const std::u16string& s, LPWSTR out, LPDWORD length) {
    std::memcpy(out, s.data(), s.size() * sizeof(char16_t));
    out[s.size()] = 0;
    *length = Chars(s);
}

} // namespace

// ---- Boot and shutdown --------------------------------------------------------------------------------

namespace sim::internal {

bool RegistryBoot(std::string* error) {
    FILETIME now = sim::clock::NowFileTime();
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    ++r.boot;
    r.file = sim::ImageRoot() / "state" / "registry.bin";
    r.dirty = false;
    r.loaded = Load(r, error);
    if (!r.loaded) return false;
    RebuildActive(r, now);
    return true;
}

void RegistryShutdown(bool persist) {
    Registry& r = R();
    std::shared_ptr<Key> dropped[4]; // freed outside the lock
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
    if (result) *result = nullptr;
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* base = nullptr;
    if (LONG e = Begin(r, "RegOpenKeyExW", key, View(subKey), base)) return e;
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string_view> parts;
    if (LONG e = SplitPath(View(subKey), parts)) return e;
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
        if (!Fits(k->keyClass, classLength)) {
            *classLength = Chars(k->keyClass);
            return ERROR_MORE_DATA;
        }
        GiveText(k->keyClass, keyClass, classLength);
    } else if (classLength != nullptr) {
        *classLength = Chars(k->keyClass);
    }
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
    if (type) *type = v->type;
    return GiveData(v->data, data, dataLength);
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD dataLength) {
    FILETIME now = sim::clock::NowFileTime();
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* k = nullptr;
    if (LONG e = Begin(r, "RegSetValueExW", key, {}, k)) return e;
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
    if (parts.empty()) return ERROR_INVALID_PARAMETER;
    Key* k = FindPath(base, parts);
    if (k == nullptr) return ERROR_FILE_NOT_FOUND;
    if (k->subkeys.Size() != 0) return ERROR_ACCESS_DENIED;
    Key* parent = k->parent;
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
    return Persist(r) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

// An injected failure is reported, but the handle is let go all the same: callers cannot retry a close.
LONG RegCloseKey(HKEY key) {
    Registry& r = R();
    uintptr_t v = reinterpret_cast<uintptr_t>(key);
    bool root = v >= kRootBase && v < kRootBase + 4;
    std::shared_ptr<KeyObject> object =
        root ? nullptr : sim::Lookup<KeyObject>(reinterpret_cast<HANDLE>(key));
    std::u16string path;
    bool known = false;
    {
        std::lock_guard lock(r.mutex);
        Key* k = nullptr;
        known = Resolve(r, key, k) == ERROR_SUCCESS;
        if (k != nullptr) path = FullPath(k);
    }
    LONG fault = static_cast<LONG>(sim::faults::Check("RegCloseKey", path));
    if (object) sim::ReleaseHandle(reinterpret_cast<HANDLE>(key));
    if (fault) return fault;
    return known || object ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// ---- Host access ----------------------------------------------------------------------------------------

namespace sim::registry {

namespace {

// "HKLM\Software\X": root index (-1 for "", the whole registry) and the path below it.
bool ParseHostPath(std::u16string_view path, int& root, std::vector<std::u16string_view>& parts) {
    root = -1;
    parts.clear();
    if (path.empty()) return true;
    size_t cut = path.find(u'\\');
    std::u16string_view head = path.substr(0, cut);
    for (int i = 0; i < 4; ++i)
        if (sim::EqualFolded(head, kRootNames[i]) || sim::EqualFolded(head, kRootShortNames[i])) root = i;
    if (root < 0) return false;
    if (cut == std::u16string_view::npos) return true;
    std::u16string_view rest = path.substr(cut + 1);
    return !rest.empty() && SplitPath(rest, parts) == ERROR_SUCCESS;
}

// Under the lock: the key a host path names, or null.
Key* FindHost(Registry& r, std::u16string_view path) {
    int root = -1;
    std::vector<std::u16string_view> parts;
    if (!r.loaded || !ParseHostPath(path, root, parts) || root < 0) return nullptr;
    return FindPath(r.roots[root].get(), parts);
}

Key* CreateHost(Registry& r, std::u16string_view path, std::u16string_view keyClass, FILETIME now) {
    int root = -1;
    std::vector<std::u16string_view> parts;
    if (!r.loaded || !ParseHostPath(path, root, parts) || root < 0) return nullptr;
    Key* k = nullptr;
    bool created = false;
    return CreatePath(r, r.roots[root].get(), parts, keyClass, now, k, created) == ERROR_SUCCESS ? k
                                                                                                 : nullptr;
}

void WalkKey(const Key& k, std::u16string& path, int depth,
             const std::function<void(const KeyView&)>& visit) {
    KeyView view{path, k.name, k.keyClass, k.lastWrite, depth, {}};
    view.values.reserve(k.values.Size());
    std::vector<const ::Value*> values;
    k.values.ForEach([&](const ::Value& v) { values.push_back(&v); });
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
        path.resize(at);
    }
}

} // namespace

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
    const ::Value* v = k ? k->values.Find(sim::Fold(name)) : nullptr;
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

bool CreateKey(std::u16string_view keyPath, std::u16string_view keyClass) {
    FILETIME now = sim::clock::NowFileTime();
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    return CreateHost(r, keyPath, keyClass, now) != nullptr;
}

bool SetValue(std::u16string_view keyPath, std::u16string_view name, DWORD type,
              std::span<const uint8_t> data) {
    if (name.size() > MAX_VALUE_NAME) return false;
    FILETIME now = sim::clock::NowFileTime();
    Registry& r = R();
    std::lock_guard lock(r.mutex);
    Key* k = CreateHost(r, keyPath, u"", now);
    if (k == nullptr) return false;
    SetValueIn(r, *k, name, type, data.data(), data.size(), now);
    return true;
}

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

bool SetDword(std::u16string_view keyPath, std::u16string_view name, DWORD value) {
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                              uint8_t(value >> 24)};
    return SetValue(keyPath, name, REG_DWORD, bytes);
}

bool DeleteTree(std::u16string_view keyPath) {
    FILETIME now = sim::clock::NowFileTime();
    Registry& r = R();
    std::shared_ptr<Key> gone;
    std::lock_guard lock(r.mutex);
    Key* k = FindHost(r, keyPath);
    if (k == nullptr) return false;
    r.dirty = true;
    if (k->parent == nullptr) { // a root: emptied
        for (auto& child : k->subkeys.TakeAll())
            MarkDeleted(*child);
        k->values.TakeAll();
        RecountMaxima(*k);
        k->lastWrite = now;
        return true;
    }
    Key* parent = k->parent;
    gone = parent->subkeys.Remove(sim::Fold(k->name));
    MarkDeleted(*k);
    parent->maximaStale = true;
    parent->lastWrite = now;
    return true;
}

} // namespace sim::registry
