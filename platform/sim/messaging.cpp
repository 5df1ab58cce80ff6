// The messaging interfaces over the message stores of "\cemail.vol".
//
// Every object given out is counted until its last Release. Its memory is then kept (its state dropped)
// so that a later call on it is caught and counted as a misuse instead of touching freed memory; the
// tables of live objects and blocks hold their addresses scrambled, so that LeakSanitizer still sees an
// object or block nobody gave back as a leak.
#include "platform/messaging.h"
#include "platform/sim/messaging_model.h"
#include "platform/sim/sim.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

using namespace sim::messaging_impl;
using namespace sim::messaging;

namespace {

// XOR with one fixed pattern undoes itself and gives each address its own scrambled value, so
// inserting, finding and erasing all work on the scrambled form. A plain address in the tables
// would count as a live reference for LeakSanitizer, and the leak would stay hidden.
constexpr uintptr_t kScramble = static_cast<uintptr_t>(0xA5C3F00F5A3C0FF0ull);
uintptr_t Scrambled(const void* p) {
    return reinterpret_cast<uintptr_t>(p) ^ kScramble;
}

class ObjectBase;

// One instance serves the whole process, and every member is read and written with mu held. The
// mutex is not recursive, so code holding it must not call AllocateBlock, FreeBlock, Register,
// Alive or anything else that takes it again.
struct State {
    std::mutex mu;
    int initialized = 0;
    std::unordered_set<uintptr_t> objects; // live objects, scrambled
    std::unordered_set<uintptr_t> buffers; // live blocks, scrambled
    std::vector<ObjectBase*> released;     // kept so that calls on them are caught
    // Holds the IUnknown addresses callers know, while the list above holds ObjectBase addresses.
    // The two differ for one object, because ObjectBase is its second base class. Entries never go
    // stale: released memory is not freed, so no new object can turn up at such an address.
    std::unordered_set<const void*> releasedSet;
    size_t misuses = 0;
    std::vector<MoveRequest> moves;
};
State& Global() {
    // Being on the heap and never deleted, the state also outlasts the destructors of other
    // statics, which may still release objects or blocks at exit. The static pointer keeps the
    // released objects reachable, so they are not reported as leaks.
    static State* state = new State; // lives until the process ends: released objects may still be called
    return *state;
}

// The caller must already hold s.mu; taking it here would deadlock, since each call site reports
// from inside its own locked section.
void Misuse(State& s, const char* what) {
    ++s.misuses;
    sim::DebugOutput(u"messaging: " + sim::FromUtf8(what) + u"\n");
}

// ---- Blocks ---------------------------------------------------------------------------------------------

void* AllocateBlock(size_t size) {
    // malloc(0) may return null, which would look like running out of memory, so an empty request
    // gets one byte and a unique address that can be given back.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    State& s = Global();
    std::lock_guard lock(s.mu);
    s.buffers.insert(Scrambled(p));
    return p;
}

// A property value as an object or row holds it; the tag's type says which field counts.
struct Value {
    // Pack reads just the field that matches the tag's type, so a value whose tag and filled field
    // disagree comes out as zero or empty.
    ULONG tag = 0;
    LONG number = 0;            // PT_LONG, and the error of PT_ERROR
    std::u16string text;        // PT_UNICODE
    std::vector<uint8_t> bytes; // PT_BINARY
    FILETIME time{};            // PT_SYSTIME
};
Value Long(ULONG tag, LONG v) {
    Value out;
    out.tag = tag;
    out.number = v;
    return out;
}
Value Text(ULONG tag, std::u16string v) {
    Value out;
    out.tag = tag;
    out.text = std::move(v);
    return out;
}
Value Time(ULONG tag, FILETIME v) {
    Value out;
    out.tag = tag;
    out.time = v;
    return out;
}
Value Missing(ULONG tag) {
    // Keeps the property's id but turns its type into PT_ERROR, so the caller can still tell which
    // property is absent. The reason travels in number, which Pack writes to the err field.
    return Long(CHANGE_PROP_TYPE(tag, PT_ERROR), MAPI_E_NOT_FOUND);
}
Value Binary(ULONG tag, const std::array<uint8_t, kEntryIdBytes>& bytes) {
    Value out;
    out.tag = tag;
    out.bytes.assign(bytes.begin(), bytes.end());
    return out;
}

size_t Align(size_t n) {
    // Rounds up to a multiple of 8: 6 becomes 13 & ~7 = 8, 8 stays 8, and 0 stays 0. Each piece of
    // a block thus starts at an offset that suits pointers and 64-bit values.
    return (n + 7) & ~size_t{7};
}

// The values in one block: the array, then the strings and byte strings it points at.
LPSPropValue Pack(const std::vector<Value>& values) {
    // First pass: the total size. It must add up exactly the same aligned pieces as the filling
    // pass below, or the copies would run past the block. The text "Hi" needs 3 characters with
    // its terminator, 6 bytes, and takes 8.
    size_t size = Align(values.size() * sizeof(SPropValue));
    for (const Value& v : values) {
        if (PROP_TYPE(v.tag) == PT_UNICODE) size += Align((v.text.size() + 1) * sizeof(WCHAR));
        if (PROP_TYPE(v.tag) == PT_BINARY) size += Align(v.bytes.size());
    }
    auto* block = static_cast<uint8_t*>(AllocateBlock(size));
    if (block == nullptr) return nullptr;
    // Clears padding and the parts of each value that the switch leaves alone, so the caller never
    // sees leftover heap contents.
    std::memset(block, 0, size);
    auto* props = reinterpret_cast<SPropValue*>(block);
    // Strings and bytes are laid out from here in the order of the values. The pointers in the
    // array point into the same block, so giving back the array frees everything, and a single
    // string must not be freed by itself.
    uint8_t* extra = block + Align(values.size() * sizeof(SPropValue));
    for (size_t i = 0; i < values.size(); ++i) {
        const Value& v = values[i];
        props[i].ulPropTag = v.tag;
        switch (PROP_TYPE(v.tag)) {
        case PT_UNICODE:
            std::memcpy(extra, v.text.c_str(), (v.text.size() + 1) * sizeof(WCHAR));
            props[i].Value.lpszW = reinterpret_cast<LPWSTR>(extra);
            extra += Align((v.text.size() + 1) * sizeof(WCHAR));
            break;
        case PT_BINARY:
            if (!v.bytes.empty()) std::memcpy(extra, v.bytes.data(), v.bytes.size());
            // An empty byte string still gets a non-null pointer, with a count of 0; it takes no
            // room, so that pointer must not be read.
            props[i].Value.bin = {static_cast<ULONG>(v.bytes.size()), extra};
            extra += Align(v.bytes.size());
            break;
        case PT_SYSTIME:
            props[i].Value.ft = v.time;
            break;
        case PT_ERROR:
            props[i].Value.err = v.number;
            break;
        default:
            props[i].Value.l = v.number;
        }
    }
    return props;
}

bool FreeBlock(void* p) {
    if (p == nullptr) return true;
    State& s = Global();
    {
        std::lock_guard lock(s.mu);
        // The entry goes before the memory does. If free came first, another thread could be
        // handed the same address and register it, and this erase would then remove the entry of
        // that new block. A second return of the same block finds no entry, is counted, and never
        // reaches free.
        if (s.buffers.erase(Scrambled(p)) == 0) {
            Misuse(s, "a block that is not live was given back");
            return false;
        }
    }
    std::free(p);
    return true;
}

// ---- Faults -------------------------------------------------------------------------------------------

// 0 to go ahead; else what the call returns (a success code: the call gives no output).
HRESULT Fault(sim::faults::Operation operation) {
    // The cast makes codes with the top bit set negative, which is how callers tell the two cases
    // apart. Calls with an output pointer mostly turn a positive code into S_OK with a null
    // output; SetColumns, CopyMessages, DeleteFolder and Logoff do their work and return the code
    // at the end.
    return static_cast<HRESULT>(sim::faults::Check(operation));
}

// ---- Objects --------------------------------------------------------------------------------------------

class ObjectBase {
  public:
    virtual ~ObjectBase() = default;
    // The interface pointer every caller holds (all interfaces of an object share it).
    virtual IUnknown* Unknown() = 0;
    virtual bool Supports(REFIID iid) const = 0;
    // Drops what the object holds at its last release.
    virtual void Drop() {}

    // Must run after construction, as Make does it: Unknown is pure virtual here and gets its body
    // from the final class, so the base constructor could not call it.
    void Register() {
        State& s = Global();
        std::lock_guard lock(s.mu);
        s.objects.insert(Scrambled(Unknown()));
    }
    // False (and a misuse counted) when the object was released for the last time.
    bool Alive(const char* call) {
        State& s = Global();
        std::lock_guard lock(s.mu);
        if (!released_) return true;
        Misuse(s, call);
        return false;
    }
    // Returns 0 for an object already released, which leaves its count untouched and does not
    // bring it back to life.
    ULONG AddRefImpl() {
        if (!Alive("AddRef after the last Release")) return 0;
        return ++refs_;
    }
    ULONG ReleaseImpl() {
        if (!Alive("Release after the last Release")) return 0;
        if (--refs_ != 0) return refs_;
        // Drop runs before the lock is taken, so an override may use functions that lock the state
        // themselves. The object is still marked alive at this point.
        Drop();
        State& s = Global();
        std::lock_guard lock(s.mu);
        // Marking the object, taking it out of the live table and adding it to the released ones
        // happen under one lock, so LiveFolder never finds it in neither table. There is no
        // delete: later calls must still find a valid object to read released_ from.
        released_ = true;
        s.objects.erase(Scrambled(Unknown()));
        s.released.push_back(this);
        s.releasedSet.insert(Unknown());
        return 0;
    }
    HRESULT QueryInterfaceImpl(REFIID iid, LPVOID* object) {
        if (!Alive("IUnknown::QueryInterface after the last Release")) return E_UNEXPECTED;
        if (object == nullptr) return E_INVALIDARG;
        *object = nullptr;
        // Unlike most calls with an output, a positive fault code is returned as it is, with the
        // output left null.
        if (HRESULT f = Fault("IUnknown::QueryInterface"); f != 0) return f;
        if (!Supports(iid)) return E_NOINTERFACE;
        // The pointer handed out is a new reference with its own Release, even when it equals the
        // pointer the caller already has.
        ++refs_;
        *object = Unknown();
        return S_OK;
    }

  private:
    // Starts at 1 for the caller who receives the new object, so code that hands out a fresh
    // object must not add a reference.
    ULONG refs_ = 1;
    bool released_ = false;
};

// Goes into each final class because ObjectBase does not derive from IUnknown: only there can the
// interface's three methods be overridden and this be converted to the interface pointer. Every
// class using it must derive from one interface and from ObjectBase.
#define VT_MESSAGING_UNKNOWN                                                                                 \
    HRESULT QueryInterface(REFIID iid, LPVOID* object) override {                                            \
        return QueryInterfaceImpl(iid, object);                                                              \
    }                                                                                                        \
    ULONG AddRef() override {                                                                                \
        return AddRefImpl();                                                                                 \
    }                                                                                                        \
    ULONG Release() override {                                                                               \
        return ReleaseImpl();                                                                                \
    }                                                                                                        \
    IUnknown* Unknown() override {                                                                           \
        return this;                                                                                         \
    }

// Compares the ids by value, so a caller's own copy of an interface id matches as well.
bool OneOf(REFIID iid, std::initializer_list<const IID*> ids) {
    return std::any_of(ids.begin(), ids.end(), [&](const IID* id) { return *id == iid; });
}

// The one way objects are created here. An object built with plain new would be missing from the
// live table, so LiveObjects would not count it and LiveFolder would refuse it.
template <class T, class... A> T* Make(A&&... args) {
    T* object = new T(std::forward<A>(args)...);
    object->Register();
    return object;
}

// A GetProps that a fault stops: a failure, or a success without values.
HRESULT StoppedProps(HRESULT fault, ULONG* count, LPSPropValue* values) {
    // Runs before GiveProps has checked the pointers, so either may still be null.
    if (count) *count = 0;
    if (values) *values = nullptr;
    return fault < 0 ? fault : S_OK;
}

// Values of the listed tags from what the object has; MAPI_W_ERRORS_RETURNED when one is missing.
HRESULT GiveProps(const std::vector<Value>& have, LPSPropTagArray tags, ULONG* count, LPSPropValue* values) {
    // The answer keeps the order and number of the tags asked for. Asking a message for PR_SUBJECT
    // and PR_DISPLAY_NAME gives two values, the subject and a PT_ERROR entry, with
    // MAPI_W_ERRORS_RETURNED. That is a success code, so callers must look at each value's type.
    if (count == nullptr || values == nullptr) return E_INVALIDARG;
    *count = 0;
    *values = nullptr;
    std::vector<Value> out;
    bool missing = false;
    // Without a tag list the caller gets everything the object has; nothing can be missing then,
    // so the result is S_OK.
    if (tags == nullptr) {
        out = have;
    } else {
        for (ULONG i = 0; i < tags->cValues; ++i) {
            // The whole tag must match, type included: the right property asked for under another
            // type counts as missing.
            auto it = std::find_if(have.begin(), have.end(),
                                   [&](const Value& v) { return v.tag == tags->aulPropTag[i]; });
            if (it != have.end()) {
                out.push_back(*it);
            } else {
                out.push_back(Missing(tags->aulPropTag[i]));
                missing = true;
            }
        }
    }
    LPSPropValue block = Pack(out);
    if (block == nullptr) return E_OUTOFMEMORY;
    *count = static_cast<ULONG>(out.size());
    *values = block;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// ---- Tables ---------------------------------------------------------------------------------------------

class Table final : public IMAPITable, public ObjectBase {
  public:
    // The rows are a copy taken when the table was opened, so later changes in the stores do not
    // show. They carry all values of an entry, while columns only selects what QueryRows gives
    // out.
    Table(std::vector<std::vector<Value>> rows, std::vector<ULONG> columns)
        : rows_(std::move(rows)), columns_(std::move(columns)) {}
    VT_MESSAGING_UNKNOWN
    bool Supports(REFIID iid) const override { return OneOf(iid, {&IID_IUnknown, &IID_IMAPITable}); }
    // The object itself is never destroyed, so its rows would stay in memory until the process
    // ends; clear alone keeps the vector's capacity.
    void Drop() override {
        rows_.clear();
        rows_.shrink_to_fit();
    }

    HRESULT SetColumns(LPSPropTagArray columns, ULONG) override {
        if (!Alive("IMAPITable::SetColumns after the last Release")) return E_UNEXPECTED;
        const HRESULT f = Fault("IMAPITable::SetColumns");
        if (f < 0) return f;
        if (columns == nullptr || columns->cValues == 0) return E_INVALIDARG;
        // Takes effect from the next QueryRows and does not move the cursor. Any property held in
        // the rows can be chosen: PR_SENDER_NAME is not among the starting columns of a contents
        // table, yet its rows have it. Unknown tags are accepted and come back as errors in each
        // row.
        columns_.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
        return f;
    }

    HRESULT QueryRows(LONG count, ULONG, LPSRowSet* rows) override {
        if (!Alive("IMAPITable::QueryRows after the last Release")) return E_UNEXPECTED;
        if (rows == nullptr) return E_INVALIDARG;
        *rows = nullptr;
        if (HRESULT f = Fault("IMAPITable::QueryRows"); f != 0) return f < 0 ? f : S_OK;
        // Reading backwards is not supported, so a negative count is refused as well as zero.
        if (count <= 0) return E_INVALIDARG;
        // The cursor never passes the number of rows, so the subtraction cannot wrap. With 5 rows
        // and a count of 3, successive calls give 3, 2 and then 0 rows; the end is an empty set
        // with S_OK, which the caller must still free.
        const size_t n = std::min(static_cast<size_t>(count), rows_.size() - cursor_);
        auto* set = static_cast<SRowSet*>(AllocateBlock(sizeof(SRowSet) + n * sizeof(SRow)));
        if (set == nullptr) return E_OUTOFMEMORY;
        set->cRows = 0;
        for (size_t i = 0; i < n; ++i) {
            const std::vector<Value>& row = rows_[cursor_ + i];
            std::vector<Value> values;
            for (ULONG column : columns_) {
                auto it =
                    std::find_if(row.begin(), row.end(), [&](const Value& v) { return v.tag == column; });
                // A missing column keeps its place as an error value, so positions in the row
                // always match the columns. The call still returns S_OK.
                values.push_back(it != row.end() ? *it : Missing(column));
            }
            LPSPropValue props = Pack(values);
            if (props == nullptr) {
                // cRows counts just the rows already filled, so this frees those and the set
                // without touching the uninitialised entries behind them. The cursor has not
                // moved, and the same rows can be asked for again.
                FreeProws(set);
                return E_OUTOFMEMORY;
            }
            set->aRow[i] = {0, static_cast<ULONG>(values.size()), props};
            set->cRows = static_cast<ULONG>(i + 1);
        }
        cursor_ += n;
        *rows = set;
        return S_OK;
    }

  private:
    std::vector<std::vector<Value>> rows_;
    std::vector<ULONG> columns_;
    size_t cursor_ = 0;
};

// ---- Stores, folders, messages --------------------------------------------------------------------------

Value EntryValue(ULONG tag, Kind kind, uint32_t store, uint32_t key) {
    // The id names the entry's kind, store and key. For a store itself, callers pass the store's
    // key in both places.
    return Binary(tag, EncodeEntryId({kind, store, key}));
}

std::vector<Value> FolderValues(const Model& model, const FolderRecord& f) {
    std::vector<Value> v = {EntryValue(PR_ENTRYID, Kind::Folder, f.store, f.key),
                            Text(PR_DISPLAY_NAME, f.name), Long(PR_OBJECT_TYPE, MAPI_FOLDER),
                            Long(PR_CONTENT_COUNT, static_cast<LONG>(model.MessagesIn(f.key).size()))};
    // A folder without a recorded kind has no PR_FOLDER_TYPE, and a hierarchy table then shows an
    // error in that column. A kind that is neither root nor search is reported as generic.
    if (f.kind) {
        const LONG type = *f.kind == kKindRoot     ? FOLDER_ROOT
                          : *f.kind == kKindSearch ? FOLDER_SEARCH
                                                   : FOLDER_GENERIC;
        v.push_back(Long(PR_FOLDER_TYPE, type));
    }
    // Parent 0 means the folder has none, so the property is left out.
    if (f.parent != 0) v.push_back(EntryValue(PR_PARENT_ENTRYID, Kind::Folder, f.store, f.parent));
    return v;
}

std::vector<Value> MessageValues(const Model& model, const MessageRecord& m) {
    // FILETIME takes the low half first: 0x0000000212345678 becomes low 0x12345678 and high 2.
    const FILETIME received{static_cast<DWORD>(m.received), static_cast<DWORD>(m.received >> 32)};
    // A message record names only its folder; the store is worked out from that folder.
    const uint32_t store = model.StoreOf(m.folder);
    return {EntryValue(PR_ENTRYID, Kind::Message, store, m.key),
            Text(PR_SUBJECT, m.subject),
            Text(PR_SENDER_NAME, m.from),
            Time(PR_MESSAGE_DELIVERY_TIME, received),
            Long(PR_OBJECT_TYPE, MAPI_MESSAGE),
            EntryValue(PR_PARENT_ENTRYID, Kind::Folder, store, m.folder)};
}

// Holds two keys and no data. Every GetProps loads the model afresh, so the object shows the
// current state and may outlive its message.
class Message final : public IMessage, public ObjectBase {
  public:
    Message(uint32_t store, uint32_t key) : store_(store), key_(key) {}
    VT_MESSAGING_UNKNOWN
    bool Supports(REFIID iid) const override {
        return OneOf(iid, {&IID_IUnknown, &IID_IMAPIProp, &IID_IMessage});
    }

    HRESULT GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* values) override {
        if (!Alive("IMessage::GetProps after the last Release")) return E_UNEXPECTED;
        if (HRESULT f = Fault("IMessage::GetProps"); f != 0) return StoppedProps(f, count, values);
        const Model model = LoadModel();
        const MessageRecord* m = model.Message(key_);
        // A message moved within its store is still found by its key. Once its folder belongs to
        // another store, this object treats it as deleted.
        if (m == nullptr || model.StoreOf(m->folder) != store_) return MAPI_E_OBJECT_DELETED;
        return GiveProps(MessageValues(model, *m), tags, count, values);
    }

  private:
    uint32_t store_, key_;
};

// Opens an entry of `store` for a store or folder's OpenEntry.
HRESULT OpenEntryOf(uint32_t store, ULONG cb, LPENTRYID id, ULONG* type, LPUNKNOWN* object);

// Like Message it keeps only keys and looks itself up through Me in a freshly loaded model before
// acting, so a folder deleted in the meantime gives MAPI_E_OBJECT_DELETED. OpenEntry is the
// exception: it needs only the store key and works without the folder.
class Folder final : public IMAPIFolder, public ObjectBase {
  public:
    Folder(uint32_t store, uint32_t key) : store_(store), key_(key) {}
    VT_MESSAGING_UNKNOWN
    bool Supports(REFIID iid) const override {
        return OneOf(iid, {&IID_IUnknown, &IID_IMAPIProp, &IID_IMAPIContainer, &IID_IMAPIFolder});
    }
    uint32_t Key() const { return key_; }
    uint32_t StoreKey() const { return store_; }

    HRESULT GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* values) override {
        if (!Alive("IMAPIFolder::GetProps after the last Release")) return E_UNEXPECTED;
        if (HRESULT f = Fault("IMAPIFolder::GetProps"); f != 0) return StoppedProps(f, count, values);
        const Model model = LoadModel();
        const FolderRecord* me = Me(model);
        if (me == nullptr) return MAPI_E_OBJECT_DELETED;
        return GiveProps(FolderValues(model, *me), tags, count, values);
    }

    HRESULT GetContentsTable(ULONG, LPMAPITABLE* table) override {
        if (!Alive("IMAPIFolder::GetContentsTable after the last Release")) return E_UNEXPECTED;
        if (table == nullptr) return E_INVALIDARG;
        *table = nullptr;
        if (HRESULT f = Fault("IMAPIFolder::GetContentsTable"); f != 0) return f < 0 ? f : S_OK;
        const Model model = LoadModel();
        if (Me(model) == nullptr) return MAPI_E_OBJECT_DELETED;
        std::vector<std::vector<Value>> rows;
        for (const MessageRecord* m : model.MessagesIn(key_))
            rows.push_back(MessageValues(model, *m));
        *table = Make<Table>(std::move(rows),
                             std::vector<ULONG>{PR_ENTRYID, PR_SUBJECT, PR_MESSAGE_DELIVERY_TIME});
        return S_OK;
    }

    HRESULT GetHierarchyTable(ULONG, LPMAPITABLE* table) override {
        if (!Alive("IMAPIFolder::GetHierarchyTable after the last Release")) return E_UNEXPECTED;
        if (table == nullptr) return E_INVALIDARG;
        *table = nullptr;
        if (HRESULT f = Fault("IMAPIFolder::GetHierarchyTable"); f != 0) return f < 0 ? f : S_OK;
        const Model model = LoadModel();
        if (Me(model) == nullptr) return MAPI_E_OBJECT_DELETED;
        std::vector<std::vector<Value>> rows;
        for (const FolderRecord* child : model.Children(key_))
            rows.push_back(FolderValues(model, *child));
        *table = Make<Table>(std::move(rows), std::vector<ULONG>{PR_ENTRYID, PR_DISPLAY_NAME, PR_FOLDER_TYPE,
                                                                 PR_CONTENT_COUNT});
        return S_OK;
    }

    HRESULT OpenEntry(ULONG cb, LPENTRYID id, LPCIID, ULONG, ULONG* type, LPUNKNOWN* object) override {
        if (!Alive("IMAPIFolder::OpenEntry after the last Release")) return E_UNEXPECTED;
        if (object == nullptr) return E_INVALIDARG;
        *object = nullptr;
        if (HRESULT f = Fault("IMAPIFolder::OpenEntry"); f != 0) return f < 0 ? f : S_OK;
        // An empty id is an error here, while the same call on a store opens the root folder.
        if (cb == 0 || id == nullptr) return MAPI_E_INVALID_ENTRYID;
        return OpenEntryOf(store_, cb, id, type, object);
    }

    HRESULT CreateFolder(ULONG folderType, LPCWSTR name, LPCWSTR, LPCIID, ULONG flags,
                         IMAPIFolder** folder) override {
        if (!Alive("IMAPIFolder::CreateFolder after the last Release")) return E_UNEXPECTED;
        if (folder == nullptr) return E_INVALIDARG;
        *folder = nullptr;
        if (HRESULT f = Fault("IMAPIFolder::CreateFolder"); f != 0) return f < 0 ? f : S_OK;
        if (name == nullptr || *name == 0) return E_INVALIDARG;
        if ((flags & ~(MAPI_UNICODE | OPEN_IF_EXISTS)) != 0) return MAPI_E_UNKNOWN_FLAGS;
        // Type 0 is taken as generic; root and search folders cannot be created.
        if (folderType != 0 && folderType != FOLDER_GENERIC) return MAPI_E_NO_SUPPORT;
        const Model model = LoadModel();
        if (Me(model) == nullptr) return MAPI_E_OBJECT_DELETED;
        const std::u16string wanted(name);
        for (const FolderRecord* child : model.Children(key_)) {
            // Names are compared folded, so "Inbox" and "INBOX" collide. The existing folder keeps
            // its own spelling when OPEN_IF_EXISTS opens it.
            if (!sim::EqualFolded(child->name, wanted)) continue;
            if ((flags & OPEN_IF_EXISTS) == 0) return MAPI_E_COLLISION;
            *folder = Make<Folder>(store_, child->key);
            return S_OK;
        }
        // The key comes from the model loaded above, the same one the name check used.
        const uint32_t key = model.NextFolderKey();
        if (!AddFolder({key, store_, key_, wanted, kKindGeneric})) return E_FAIL;
        *folder = Make<Folder>(store_, key);
        return S_OK;
    }

    HRESULT CopyMessages(LPENTRYLIST messages, LPCIID, LPVOID destination, ULONG, LPMAPIPROGRESS,
                         ULONG flags) override;

    HRESULT DeleteFolder(ULONG cb, LPENTRYID id, ULONG, LPMAPIPROGRESS, ULONG flags) override {
        if (!Alive("IMAPIFolder::DeleteFolder after the last Release")) return E_UNEXPECTED;
        const HRESULT f = Fault("IMAPIFolder::DeleteFolder");
        if (f < 0) return f;
        const Model model = LoadModel();
        if (Me(model) == nullptr) return MAPI_E_OBJECT_DELETED;
        auto entry = DecodeEntryId(reinterpret_cast<const uint8_t*>(id), cb);
        if (!entry || entry->kind != Kind::Folder || entry->store != store_) return MAPI_E_INVALID_ENTRYID;
        const FolderRecord* target = model.Folder(entry->key);
        // Only a direct child can be deleted through this folder; the last test also rules out a
        // folder recorded as its own parent.
        if (target == nullptr || target->parent != key_ || target->key == key_) return MAPI_E_NOT_FOUND;
        std::vector<CEOID> folders, messages;
        std::vector<uint32_t> pending = {target->key};
        // Walks the whole subtree and only collects, so a refusal below leaves everything in
        // place. The size limit ends the walk if parent links form a ring: with 3 folders in the
        // model it stops after at most 4 steps.
        while (!pending.empty() && folders.size() <= model.folders.size()) {
            const FolderRecord* f = model.Folder(pending.back());
            pending.pop_back();
            folders.push_back(f->oid);
            for (const MessageRecord* m : model.MessagesIn(f->key))
                messages.push_back(m->oid);
            for (const FolderRecord* child : model.Children(f->key))
                pending.push_back(child->key);
        }
        // The target itself is always the first entry, so more than one means it has subfolders.
        // Either flag missing stops the deletion as a whole.
        if (folders.size() > 1 && (flags & DEL_FOLDERS) == 0) return MAPI_E_HAS_FOLDERS;
        if (!messages.empty() && (flags & DEL_MESSAGES) == 0) return MAPI_E_HAS_MESSAGES;
        if (!DeleteRecords(folders, messages)) return E_FAIL;
        return f;
    }

  private:
    // Checks the store as well as the key, so a key that now belongs to a folder of another store
    // is not taken for this one.
    const FolderRecord* Me(const Model& model) const {
        const FolderRecord* f = model.Folder(key_);
        return f != nullptr && f->store == store_ ? f : nullptr;
    }
    uint32_t store_, key_;
};

// The live folder object a caller passed as a destination; null when it is none.
Folder* LiveFolder(LPVOID pointer) {
    if (pointer == nullptr) return nullptr;
    State& s = Global();
    {
        std::lock_guard lock(s.mu);
        // Tested before the live table so that a released folder is counted as a misuse; a pointer
        // never given out is merely refused.
        if (s.releasedSet.count(pointer)) {
            Misuse(s, "a released folder was passed to IMAPIFolder::CopyMessages");
            return nullptr;
        }
        // The pointer must be known before it is used, since dynamic_cast reads the object's type
        // information and would fault on a foreign address.
        if (!s.objects.count(Scrambled(pointer))) return nullptr;
    }
    // The tables hold IUnknown addresses, so the cast from void must go through that type. Another
    // live object, such as a table or message, gives null here.
    return dynamic_cast<Folder*>(static_cast<IUnknown*>(pointer));
}

HRESULT Folder::CopyMessages(LPENTRYLIST messages, LPCIID, LPVOID destination, ULONG, LPMAPIPROGRESS,
                             ULONG flags) {
    if (!Alive("IMAPIFolder::CopyMessages after the last Release")) return E_UNEXPECTED;
    const HRESULT f = Fault("IMAPIFolder::CopyMessages");
    if (f < 0) return f;
    if (messages == nullptr || (messages->cValues != 0 && messages->lpbin == nullptr)) return E_INVALIDARG;
    // Copying is not offered: without MESSAGE_MOVE nothing is recorded or changed.
    if ((flags & MESSAGE_MOVE) == 0) return MAPI_E_NO_SUPPORT;
    Folder* to = LiveFolder(destination);
    if (to == nullptr) return E_INVALIDARG;
    const Model model = LoadModel();
    if (Me(model) == nullptr || to->Me(model) == nullptr) return MAPI_E_OBJECT_DELETED;
    {
        State& s = Global();
        std::lock_guard lock(s.mu);
        // Recorded before the entries are examined, so the count is what the caller asked for. A
        // request for 3 messages of which 1 is found still appears as 3.
        s.moves.push_back({key_, to->Key(), messages->cValues});
    }
    std::vector<uint32_t> keys;
    bool skipped = false;
    for (ULONG i = 0; i < messages->cValues; ++i) {
        auto entry = DecodeEntryId(messages->lpbin[i].lpb, messages->lpbin[i].cb);
        const MessageRecord* m = entry && entry->kind == Kind::Message ? model.Message(entry->key) : nullptr;
        // Entries that cannot be decoded, are not messages, or lie in another folder are passed
        // over, and the rest are still moved.
        if (m == nullptr || m->folder != key_) {
            skipped = true;
            continue;
        }
        keys.push_back(m->key);
    }
    // A move into the same folder writes nothing and still succeeds.
    if (to->Key() != key_ && !MoveMessages(model, keys, to->Key())) return E_FAIL;
    return skipped ? MAPI_W_PARTIAL_COMPLETION : f;
}

class Store final : public IMsgStore, public ObjectBase {
  public:
    explicit Store(uint32_t key) : key_(key) {}
    VT_MESSAGING_UNKNOWN
    bool Supports(REFIID iid) const override {
        return OneOf(iid, {&IID_IUnknown, &IID_IMAPIProp, &IID_IMsgStore});
    }

    HRESULT GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* values) override {
        if (!Alive("IMsgStore::GetProps after the last Release")) return E_UNEXPECTED;
        if (HRESULT f = Fault("IMsgStore::GetProps"); f != 0) return StoppedProps(f, count, values);
        const Model model = LoadModel();
        const StoreRecord* s = model.Store(key_);
        if (s == nullptr) return MAPI_E_OBJECT_DELETED;
        std::vector<Value> have = {EntryValue(PR_ENTRYID, Kind::Store, key_, key_),
                                   Text(PR_DISPLAY_NAME, s->name), Long(PR_OBJECT_TYPE, MAPI_STORE)};
        // A store without such a folder lacks the property, so asking for it gives an error value.
        if (s->ipmSubtree != 0)
            have.push_back(EntryValue(PR_IPM_SUBTREE_ENTRYID, Kind::Folder, key_, s->ipmSubtree));
        return GiveProps(have, tags, count, values);
    }

    HRESULT OpenEntry(ULONG cb, LPENTRYID id, LPCIID, ULONG, ULONG* type, LPUNKNOWN* object) override {
        if (!Alive("IMsgStore::OpenEntry after the last Release")) return E_UNEXPECTED;
        if (object == nullptr) return E_INVALIDARG;
        *object = nullptr;
        if (HRESULT f = Fault("IMsgStore::OpenEntry"); f != 0) return f < 0 ? f : S_OK;
        // An empty id stands for the store's root folder. It is looked up on each call, and must
        // belong to this store.
        if (cb == 0 || id == nullptr) {
            const Model model = LoadModel();
            const StoreRecord* s = model.Store(key_);
            if (s == nullptr) return MAPI_E_OBJECT_DELETED;
            const FolderRecord* root = model.Folder(s->root);
            if (root == nullptr || root->store != key_) return MAPI_E_NOT_FOUND;
            if (type) *type = MAPI_FOLDER;
            *object = Make<Folder>(key_, root->key)->Unknown();
            return S_OK;
        }
        return OpenEntryOf(key_, cb, id, type, object);
    }

  private:
    uint32_t key_;
};

HRESULT OpenEntryOf(uint32_t store, ULONG cb, LPENTRYID id, ULONG* type, LPUNKNOWN* object) {
    auto entry = DecodeEntryId(reinterpret_cast<const uint8_t*>(id), cb);
    // Ids carry their store, so an entry of another store is refused even if its key exists here.
    // A store id is refused too; stores are opened through the session.
    if (!entry || entry->store != store || entry->kind == Kind::Store) return MAPI_E_INVALID_ENTRYID;
    const Model model = LoadModel();
    if (entry->kind == Kind::Folder) {
        const FolderRecord* f = model.Folder(entry->key);
        if (f == nullptr || f->store != store) return MAPI_E_NOT_FOUND;
        // The type pointer is optional and is written only on success.
        if (type) *type = MAPI_FOLDER;
        *object = Make<Folder>(store, f->key)->Unknown();
        return S_OK;
    }
    const MessageRecord* m = model.Message(entry->key);
    if (m == nullptr || model.StoreOf(m->folder) != store) return MAPI_E_NOT_FOUND;
    if (type) *type = MAPI_MESSAGE;
    *object = Make<Message>(store, m->key)->Unknown();
    return S_OK;
}

class Session final : public IMAPISession, public ObjectBase {
  public:
    VT_MESSAGING_UNKNOWN
    bool Supports(REFIID iid) const override { return OneOf(iid, {&IID_IUnknown, &IID_IMAPISession}); }

    HRESULT GetMsgStoresTable(ULONG, LPMAPITABLE* table) override {
        if (!Alive("IMAPISession::GetMsgStoresTable after the last Release")) return E_UNEXPECTED;
        if (table == nullptr) return E_INVALIDARG;
        *table = nullptr;
        // Tested before the fault check, so a logged-off session does not reach it.
        if (loggedOff_) return MAPI_E_END_OF_SESSION;
        if (HRESULT f = Fault("IMAPISession::GetMsgStoresTable"); f != 0) return f < 0 ? f : S_OK;
        const Model model = LoadModel();
        std::vector<std::vector<Value>> rows;
        for (const StoreRecord& s : model.stores) {
            std::vector<Value> row;
            // A store without a key is still listed by name. Its PR_ENTRYID column comes out as an
            // error, and there is no id to open it with.
            if (s.key) row.push_back(EntryValue(PR_ENTRYID, Kind::Store, *s.key, *s.key));
            row.push_back(Text(PR_DISPLAY_NAME, s.name));
            rows.push_back(std::move(row));
        }
        *table = Make<Table>(std::move(rows), std::vector<ULONG>{PR_ENTRYID, PR_DISPLAY_NAME});
        return S_OK;
    }

    HRESULT OpenMsgStore(ULONG, ULONG cb, LPENTRYID id, LPCIID, ULONG, LPMDB* store) override {
        if (!Alive("IMAPISession::OpenMsgStore after the last Release")) return E_UNEXPECTED;
        if (store == nullptr) return E_INVALIDARG;
        *store = nullptr;
        if (loggedOff_) return MAPI_E_END_OF_SESSION;
        if (HRESULT f = Fault("IMAPISession::OpenMsgStore"); f != 0) return f < 0 ? f : S_OK;
        auto entry = DecodeEntryId(reinterpret_cast<const uint8_t*>(id), cb);
        if (!entry || entry->kind != Kind::Store) return MAPI_E_INVALID_ENTRYID;
        // The id may come from an older table, so the store is looked up again before an object is
        // made.
        if (LoadModel().Store(entry->key) == nullptr) return MAPI_E_NOT_FOUND;
        *store = Make<Store>(entry->key);
        return S_OK;
    }

    HRESULT Logoff(ULONG, ULONG, ULONG) override {
        if (!Alive("IMAPISession::Logoff after the last Release")) return E_UNEXPECTED;
        const HRESULT f = Fault("IMAPISession::Logoff");
        if (f < 0) return f;
        // Affects this session's own calls only. Stores, folders and tables already opened hold no
        // link to it and go on working, and a second Logoff succeeds as well.
        loggedOff_ = true;
        return f;
    }

  private:
    bool loggedOff_ = false;
};

} // namespace

// ---- Functions ------------------------------------------------------------------------------------------

HRESULT MAPIInitialize(LPVOID init) {
    const HRESULT f = Fault("MAPIInitialize");
    if (f < 0) return f;
    // No initialisation options are supported, so anything but null is refused and not counted.
    if (init != nullptr) return E_INVALIDARG;
    State& s = Global();
    std::lock_guard lock(s.mu);
    // Calls nest: after two initialisations, logging on works until the second MAPIUninitialize.
    ++s.initialized;
    return f;
}

void MAPIUninitialize() {
    State& s = Global();
    std::lock_guard lock(s.mu);
    if (s.initialized == 0) {
        Misuse(s, "MAPIUninitialize without MAPIInitialize");
        return;
    }
    // Lowers the count and nothing else; objects and blocks still held stay valid and keep
    // counting as live.
    --s.initialized;
}

HRESULT MAPILogonEx(ULONG, LPWSTR, LPWSTR, ULONG, LPMAPISESSION* session) {
    if (session == nullptr) return E_INVALIDARG;
    *session = nullptr;
    if (HRESULT f = Fault("MAPILogonEx"); f != 0) return f < 0 ? f : S_OK;
    {
        State& s = Global();
        std::lock_guard lock(s.mu);
        // The lock covers this test alone. Make registers the new session under the same mutex and
        // would deadlock if it were still held.
        if (s.initialized == 0) return MAPI_E_NOT_INITIALIZED;
    }
    if (!sim::Attached()) return MAPI_E_LOGON_FAILED;
    *session = Make<Session>();
    return S_OK;
}

HRESULT MAPIAllocateBuffer(ULONG size, LPVOID* buffer) {
    if (buffer == nullptr) return E_INVALIDARG;
    *buffer = nullptr;
    if (HRESULT f = Fault("MAPIAllocateBuffer"); f != 0) return f < 0 ? f : S_OK;
    *buffer = AllocateBlock(size);
    return *buffer != nullptr ? S_OK : E_OUTOFMEMORY;
}

ULONG MAPIFreeBuffer(LPVOID buffer) {
    // The result is 0 even for a block that is not live; such a call shows only in the misuse
    // count and the debug output.
    FreeBlock(buffer);
    return 0;
}

void FreeProws(LPSRowSet rows) {
    if (rows == nullptr) return;
    {
        State& s = Global();
        std::lock_guard lock(s.mu);
        // Checked before cRows is read, because a set already given back is freed memory. The lock
        // must end with this scope, since FreeBlock takes it again.
        if (!s.buffers.count(Scrambled(rows))) {
            Misuse(s, "FreeProws of a row set that is not live");
            return;
        }
    }
    for (ULONG i = 0; i < rows->cRows; ++i)
        FreeBlock(rows->aRow[i].lpProps);
    // The set goes last because it holds the pointers to the rows' blocks. Rows with null
    // properties are fine; a row the caller has already freed is counted as a misuse.
    FreeBlock(rows);
}

// ---- Host interface -------------------------------------------------------------------------------------

namespace sim::messaging {

// Counts objects, not references: one with three references outstanding counts once, until its
// last Release.
size_t LiveObjects() {
    State& s = Global();
    std::lock_guard lock(s.mu);
    return s.objects.size();
}

// Counts separate blocks: a row set of 2 rows is 3, the set and one for each row.
size_t LiveBuffers() {
    State& s = Global();
    std::lock_guard lock(s.mu);
    return s.buffers.size();
}

size_t Misuses() {
    State& s = Global();
    std::lock_guard lock(s.mu);
    return s.misuses;
}

std::vector<MoveRequest> MoveRequests() {
    State& s = Global();
    std::lock_guard lock(s.mu);
    // A copy made under the lock, so the caller can go through it while further moves are
    // recorded.
    return s.moves;
}

void ClearMoveRequests() {
    State& s = Global();
    std::lock_guard lock(s.mu);
    // Empties the list of moves only; the misuse count and the live tables are kept.
    s.moves.clear();
}

} // namespace sim::messaging
