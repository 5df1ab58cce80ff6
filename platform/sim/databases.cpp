// The simulated database volumes behind the platform's database calls: mounting with references, the
// volumes the system mounts at boot, database and record handles, positions and the record buffer.
//
// Volume identifiers are handed out per mount and carry a value that changes with every boot, so that an
// identifier kept from an earlier boot names nothing. A volume is found again by its file (host device
// and inode), so a mounted file that was renamed is still that volume, and a new file at the old name
// is another one.
//
// device.json: "mountedVolumes" lists the phone paths of the volume files the system mounts at boot
// (held open by the system like the phone's own: they count as files in use); "memoryVolumes" lists the
// names of volumes without a file, kept in state/volumes/ of the image. A listed file that is missing or
// damaged is left unmounted with a line in the debug output.
#include "platform/sim/databases_volumes.h"
#include "platform/sim/internal.h"

#include <bit>
#include <cstring>
#include <unistd.h>

// Serves the platform's database calls from stores that mounted volumes share. A call takes the
// one lock on the volume table, asks the fault kit, finds its volume by identifier or its handle
// in the handle table, and leaves the data work to that volume's store. Handles hold a reference
// to their volume and are counted on it; changes may stay in an open transaction while a handle
// counts, and are written on close, flush, unmount or by SettleOnExit. A handle's position is
// checked against the database's generation before it is used. Boot has to run before volumes can
// be mounted, and shutdown closes the stores even under handles that are still open.
static_assert(std::endian::native == std::endian::little, "values are copied as little-endian bytes");
// FillInfoEx clears and fills these records by their compiled size, so a layout that drifts from
// the platform's stops the build here.
static_assert(sizeof(CEDBASEINFOEX) == 2460, "the longer database record has the platform's size");
static_assert(sizeof(SORTORDERSPECEX) == 136, "a sort order of the longer record has the platform's size");

namespace sim::databases_impl {

namespace {

using sim::internal::Fail;

// The insert in CeWriteRecordProps refuses a record once a database holds 65535, which is also the
// largest count the WORD in CEDBASEINFO can carry.
constexpr DWORD kMaxRecords = 0xFFFF;

// Space accounting of a volume file through the file system.
struct FileAccount final : SpaceAccount {
    // Host device and inode, not a path, so the accounting still reaches the file after a rename.
    uint64_t dev, ino;
    FileAccount(uint64_t d, uint64_t i) : dev(d), ino(i) {}
    // The first size is ignored; the file layer is told just the new size.
    bool Resize(uint64_t, uint64_t newSize) override { return sim::files::ResizeHeldFile(dev, ino, newSize); }
    uint64_t FreeBytes() override { return sim::files::FreeBytesForHeldFile(dev, ino); }
    void Written() override { sim::files::StampHeldFile(dev, ino); }
};

// Often called with the volume lock held, so a debug capture function runs under that lock as
// well.
void Debug(std::u16string text) {
    sim::DebugOutput(u"[databases] " + text + u"\n");
}

std::u16string Num(uint64_t v) {
    return sim::FromUtf8(std::to_string(v));
}

// Ends the transactions of volumes that no handle uses any more, at the end of a call: a call that
// leaves no handle open holds no lock past its return.
struct SettleOnExit {
    // Declare it after the lock guard: locals are destroyed in reverse order, so the commit then
    // runs while the lock is still held.
    ~SettleOnExit() { SettleIdleVolumes(); }
};

bool SameGuid(const CEGUID& a, const CEGUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && a.Data4 == b.Data4;
}

// Data1 counts the mounts of this boot from 1 and Data2 is the boot's salt, so two mounts of one
// boot differ in Data1. Data4 is derived from both. The volume lock must be held, since the
// counter is advanced without any other protection.
CEGUID NewGuid() {
    VolumeTable& table = Volumes();
    CEGUID g;
    g.Data1 = table.nextGuid++;
    g.Data2 = table.salt;
    g.Data3 = 0x564F4C55u; // "VOLU"
    g.Data4 = table.salt ^ (g.Data1 * 2654435761u);
    return g;
}

// Looks through the mounted volumes alone: a volume that was unmounted but is kept open by a
// handle is not found. The plain pointer is good while the lock is held and the volume stays in
// the list.
Vol* ByGuid(const CEGUID* guid) {
    if (guid == nullptr) return nullptr;
    for (auto& v : Volumes().mounted) {
        if (SameGuid(v->guid, *guid)) return v.get();
    }
    return nullptr;
}

// A null or invalid identifier means "look in all volumes" for opens, finds and object queries,
// while create, flush and unmount need one definite volume and turn it down.
bool Searches(const CEGUID* guid) {
    return guid == nullptr || CHECK_INVALIDGUID(guid);
}

// The volumes a call works on: all mounted ones for a null or invalid identifier.
std::vector<Vol*> Targets(const CEGUID* guid) {
    // An empty result has two meanings: an identifier that names nothing, or a search while
    // nothing is mounted. Callers tell them apart with Searches. The order is the mount order,
    // which decides who wins when several volumes match.
    std::vector<Vol*> out;
    if (Searches(guid)) {
        for (auto& v : Volumes().mounted)
            out.push_back(v.get());
    } else if (Vol* v = ByGuid(guid)) {
        out.push_back(v);
    }
    return out;
}

// Goes through the open volumes, not the mounted ones, so it also finds a volume that was
// unmounted while handles still use it. Volumes whose store was closed by a shutdown are passed
// over, as are memory volumes, which have no file identity.
std::shared_ptr<Vol> FindOpenFile(uint64_t dev, uint64_t ino) {
    for (auto& w : Volumes().open) {
        auto v = w.lock();
        if (v && v->store && !v->memory && v->dev == dev && v->ino == ino) return v;
    }
    return nullptr;
}

// The list holds weak references, so it does not keep a volume alive; entries of volumes that are
// gone are dropped here, whenever a new one is added.
void Remember(const std::shared_ptr<Vol>& v) {
    auto& open = Volumes().open;
    open.erase(std::remove_if(open.begin(), open.end(), [](auto& w) { return w.expired(); }), open.end());
    open.push_back(v);
}

// A volume that is already mounted keeps its identifier, so mounting it twice gives the same one.
// A volume that was unmounted and comes back gets a new one, and the old identifier stays dead.
void List(const std::shared_ptr<Vol>& v) {
    if (v->listed) return;
    v->guid = NewGuid();
    v->listed = true;
    Volumes().mounted.push_back(v);
}

// Opens the volume file at `path` (Volumes().mu held): the open one when there is one, else a new Vol that is
// not yet listed.
std::shared_ptr<Vol> OpenFileVolume(std::u16string_view path, DWORD creation, DWORD* error) {
    auto fail = [&](DWORD e) -> std::shared_ptr<Vol> {
        *error = e;
        return nullptr;
    };
    std::u16string p = Normalize(path);
    DWORD e = 0;
    auto facts = sim::files::Inspect(p, &e);
    if (!facts) {
        // A missing file is created for OPEN_ALWAYS and CREATE_NEW; any other failure to inspect
        // the path is passed on as it is.
        if (e != ERROR_FILE_NOT_FOUND || creation == OPEN_EXISTING) return fail(e);
        if (DWORD c = sim::files::CreateEmptyFile(p); c != 0) return fail(c);
        facts = sim::files::Inspect(p, &e);
        if (!facts) return fail(e);
    } else if (creation == CREATE_NEW) {
        return fail(ERROR_ALREADY_EXISTS);
    }
    if (facts->attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(ERROR_ACCESS_DENIED);
    // One file must have one Vol and one store, or two stores would write over each other. This
    // comes before the attribute check, so a volume that is already open is shared even if its
    // file has become read-only since.
    if (auto v = FindOpenFile(facts->dev, facts->ino)) return v;
    if (facts->attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_INROM))
        return fail(ERROR_ACCESS_DENIED);
    auto v = std::make_shared<Vol>();
    v->name = facts->path;
    v->dev = facts->dev;
    v->ino = facts->ino;
    // Holding the file open makes it count as in use and is what the space accounting by device
    // and inode relies on; Vol::Close releases it.
    v->hold = sim::files::HoldOpen(p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!v->hold) return fail(ERROR_SHARING_VIOLATION);
    if (DWORD o = Store::Open(facts->host, std::make_unique<FileAccount>(v->dev, v->ino), false, v->store);
        o != 0)
        return fail(o);
    // Remembered after the store has opened, so that FindOpenFile cannot hand out a volume whose
    // opening failed. On the failing path the local Vol is destroyed and gives up its hold.
    Remember(v);
    return v;
}

// Both names are normalized and compared without regard to case, so "vol", "\vol" and "\VOL" name
// the same volume.
std::shared_ptr<Vol> MountedMemoryVolume(std::u16string_view path) {
    for (auto& v : Volumes().mounted) {
        if (v->memory && sim::EqualFolded(v->name, Normalize(path))) return v;
    }
    return nullptr;
}

// Mounts for a program or the system (Volumes().mu held). Null with *error.
std::shared_ptr<Vol> Mount(std::u16string_view path, DWORD creation, DWORD* error) {
    // The creation value follows the file calls, but just these three are accepted; one that would
    // truncate is an invalid parameter.
    if (creation != OPEN_EXISTING && creation != OPEN_ALWAYS && creation != CREATE_NEW) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // Memory volumes are looked up before the file system, so a mounted one hides a volume file of
    // the same path.
    if (auto v = MountedMemoryVolume(path)) {
        if (creation == CREATE_NEW) {
            *error = ERROR_ALREADY_EXISTS;
            return nullptr;
        }
        return v;
    }
    // The file may already be mounted; List then changes nothing. References are not counted here,
    // because the boot mounts without one and MountCall adds its own.
    auto v = OpenFileVolume(path, creation, error);
    if (v) List(v);
    return v;
}

// False when the volume's state file (state/volumes/) is there but damaged: its contents are the phone's,
// kept nowhere else, so the image is not booted without them.
bool MountMemoryVolume(std::u16string_view name, std::string* error) {
    // The system flag together with a reference count of zero keeps the volume mounted until
    // shutdown, whatever programs mount and unmount in between.
    auto v = std::make_shared<Vol>();
    v->name = Normalize(name);
    v->memory = true;
    v->system = true;
    std::filesystem::path file = MemoryVolumeFile(sim::ImageRoot(), v->name);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (DWORD e = Store::Open(file, nullptr, true, v->store); e != 0) {
        if (error)
            *error = "state/volumes/" + file.filename().string() + " (" + sim::ToUtf8(v->name) +
                     "): damaged, error " + std::to_string(e);
        return false;
    }
    Remember(v);
    List(v);
    return true;
}

// ---- Handles --------------------------------------------------------------------------------------------

struct FindHandle final : sim::Object {
    // These references own the volumes; the plain pointers in items point into them, so vols must
    // live at least as long as items.
    std::vector<std::shared_ptr<Vol>> vols;
    // A snapshot taken when the search starts. Databases created later do not appear, and ones
    // deleted later are noticed by CeFindNextDatabaseEx when it reaches them.
    std::vector<std::pair<Vol*, CEOID>> items;
    size_t next = 0;
    ~FindHandle() override {
        // The destructor takes the volume lock, so the last reference to a handle should be let go
        // outside it. Counts go down first, then the references, and SettleOnExit commits the
        // volumes that became idle, all before the lock is released.
        std::lock_guard lock(Volumes().mu);
        for (auto& v : vols)
            --v->handles;
        SettleOnExit settle;
        items.clear();
        vols.clear();
    }
};

// One open database with its own sort order and position. It keeps the database's number rather
// than a pointer, since the database can be deleted through another handle; Resolve looks it up
// anew for each call.
struct DbHandle final : sim::Object {
    std::shared_ptr<Vol> vol;
    CEOID db = 0;
    int order = 0; // 0: creation order; 1 + k: sort order k
    DWORD flags = 0;
    CEOID current = 0;  // 0: none
    uint32_t pos = 0;   // position of the current record, or where the next one will be found
    bool atEnd = false; // past the last record
    // The database generation for which pos and current were last worked out. When the database's
    // own number differs, Positions has to work them out again.
    uint64_t generation = 0;

    ~DbHandle() override {
        // Takes the volume lock, as FindHandle's destructor does. The volume is null just for a
        // handle that was never completed.
        std::lock_guard lock(Volumes().mu);
        if (vol) --vol->handles;
        // Closing a database writes what it changed: the restore closes, flushes and unmounts.
        if (vol && vol->store) {
            // Commits even when other handles are still open on the volume. A destructor cannot
            // return an error, so a failed write shows up in the debug output. After a shutdown
            // the store is gone and nothing is written.
            if (DWORD e = vol->store->Commit(); e != 0)
                Debug(u"cannot write " + vol->name + u": error " + Num(e));
        }
        // Done by hand while the lock is held: this may be the last reference to an unmounted
        // volume, and its destructor then closes the store and the file.
        vol.reset();
    }

    std::u16string path; // volume + "\" + database: what fault injection matches
};

// The handle's store and database, or null with the error set.
Database* Resolve(DbHandle& h, DWORD* error) {
    // A handle can outlive a shutdown; its volume is still there but has no store any more, which
    // makes the handle invalid.
    if (!h.vol || !h.vol->store) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    // The store has to be in a transaction before its data is used. It is left open when the call
    // returns, and ends with a flush, a close, an unmount, or once no handle is left.
    if (DWORD e = h.vol->store->Begin(); e != 0) {
        *error = e;
        return nullptr;
    }
    Database* d = h.vol->store->Find(h.db);
    if (d == nullptr) *error = ERROR_INVALID_HANDLE; // the database is gone
    return d;
}

// Brings the handle's position up to date with its database's changes and gives the order's index.
PositionIndex* Positions(DbHandle& h, Database& d, DWORD* error) {
    // The index belongs to the store and covers the handle's chosen order; error is set by the
    // store when it cannot be had.
    PositionIndex* index = h.vol->store->Index(d, h.order, error);
    if (index == nullptr) return nullptr;
    if (h.generation != d.generation) {
        // With a current record the record is followed, not the place: if it was third and an
        // insert before it makes it fourth, pos goes from 2 to 3.
        if (h.current != 0) {
            if (auto p = index->PositionOf(h.current)) {
                h.pos = *p;
            } else {
                h.current = 0; // deleted meanwhile: the record after it moves up to its place
            }
        }
        // A handle past the end stays past the end when records are added, and a relative seek
        // counts from the new end.
        if (h.atEnd) h.pos = index->Size();
        // Fills in the record at the kept place. If the record at position 2 of 5 was deleted, pos
        // is still 2 and the former position 3 becomes current; if the last one was deleted, pos
        // equals the size and current stays 0.
        if (h.current == 0 && !h.atEnd && h.pos < index->Size()) h.current = index->At(h.pos);
        h.generation = d.generation;
    }
    return index;
}

// The shared reference keeps the object alive for the length of a call, even if another thread
// closes the handle meanwhile.
std::shared_ptr<DbHandle> DbHandleOf(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    return sim::Lookup<DbHandle>(handle);
}

// Which order a sort order names, or -1.
int OrderOfProp(const Database& d, CEPROPID propid) {
    // Property 0 asks for the default: the first sort order, or creation order when the database
    // has none.
    if (propid == 0) return d.sorts.empty() ? 0 : 1;
    for (size_t k = 0; k < d.sorts.size(); ++k) {
        // Compares the first key alone, and the first sort order that starts with the property
        // wins. A sort order has at least one key, which CreateDatabase insists on.
        if (d.sorts[k].keys[0].propid == propid) return static_cast<int>(k + 1);
    }
    return -1;
}

// Which order has exactly the keys of a sort order of the longer form, or -1 (the default for none).
int OrderMatching(const Database& d, const SORTORDERSPECEX* wanted) {
    if (wanted == nullptr) return OrderOfProp(d, 0);
    for (size_t k = 0; k < d.sorts.size(); ++k) {
        const SortOrder& s = d.sorts[k];
        // The equal count is needed before the keys are compared, since it bounds the index into
        // both lists. The key order and the flags of each key must match too; the flags of the
        // sort order as a whole are not compared.
        if (s.keys.size() != wanted->wNumProps) continue;
        bool same = true;
        for (size_t i = 0; i < s.keys.size() && same; ++i)
            same = s.keys[i].propid == wanted->rgPropID[i] && s.keys[i].flags == wanted->rgdwFlags[i];
        if (same) return static_cast<int>(k + 1);
    }
    return -1;
}

HANDLE OpenDatabase(sim::faults::Operation operation, PCEGUID guid, PCEOID poid, LPCWSTR name, bool edb,
                    CEPROPID propid, const SORTORDERSPECEX* sortOrder, DWORD flags) {
    // Volume, fault rule, database and sort order are checked in that order, and the handle is
    // counted after the last of them, so a failing open leaves no count behind.
    std::lock_guard lock(Volumes().mu);
    SettleOnExit settle;
    if (!Volumes().attached) return Fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
    if (poid == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    std::vector<Vol*> vols = Targets(guid);
    // The path for the fault rules names a volume just when the identifier did. An open that
    // searches is matched as "\" plus the name, without a volume.
    bool search = Searches(guid);
    std::u16string given = name != nullptr ? std::u16string(name) : std::u16string();
    std::u16string faultPath =
        (vols.size() == 1 && !search ? vols[0]->name : std::u16string()) + u"\\" + given;
    if (DWORD f = sim::faults::Check(operation, faultPath); f != 0) return Fail(f, INVALID_HANDLE_VALUE);
    if (!search && vols.empty())
        return Fail(edb ? ERROR_NOT_FOUND : ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

    Vol* found = nullptr;
    Database* d = nullptr;
    // An object number counts just together with a definite volume. In a search, a number left in
    // *poid is ignored and the name decides.
    if (!search && *poid != 0) {
        found = vols[0];
        found->store->Refresh();
        d = found->store->Find(*poid);
        if (d == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    } else {
        if (name == nullptr || name[0] == 0) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
        // Volumes are tried in mount order and the first with the name wins. Each store is
        // refreshed before it is asked.
        for (Vol* v : vols) {
            v->store->Refresh();
            if ((d = v->store->FindByName(given)) != nullptr) {
                found = v;
                break;
            }
        }
        if (d == nullptr) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    // A sort order that the database does not have fails the open; no other order is put in its
    // place.
    int order = sortOrder != nullptr ? OrderMatching(*d, sortOrder) : OrderOfProp(*d, propid);
    if (order < 0) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    auto h = std::make_shared<DbHandle>();
    // The search worked with plain pointers; the handle needs the owning reference, so that an
    // unmount cannot take the volume away from under it.
    for (auto& v : Volumes().mounted) {
        if (v.get() == found) h->vol = v;
    }
    // Matched by the decrement in ~DbHandle. While the count is above zero, SettleIdleVolumes
    // leaves the volume's transaction alone.
    ++found->handles;
    // Built from the stored names, so path rules match in the same way whether the database was
    // opened by name or by number.
    h->path = found->name + u"\\" + d->name;
    h->db = d->oid;
    h->order = order;
    h->flags = flags;
    *poid = d->oid;
    return sim::RegisterHandle(std::move(h));
}

// Name of at most `units` units (terminator included) from a record; empty when it is not terminated.
std::u16string NameFrom(const WCHAR* name, size_t units) {
    // A name that fills the field without a terminator becomes empty, which CreateDatabase
    // refuses. With 4 units, "abc" plus terminator gives "abc", while "abcd" gives the empty name.
    size_t n = 0;
    while (n < units && name[n] != 0)
        ++n;
    return n == units ? std::u16string() : std::u16string(name, n);
}

// A sort key is usable when the type held in its property identifier is one the store knows.
bool ValidSortKey(CEPROPID propid) {
    return KnownType(TypeFromPropID(propid));
}

// Shared by both create calls. What the caller found wrong with its record arrives as validRecord,
// so that the fault check and the volume's own error still come first.
CEOID CreateDatabase(sim::faults::Operation operation, PCEGUID guid, const std::u16string& name,
                     size_t maxName, DWORD type, DWORD flags, std::vector<SortOrder> sorts, bool edb,
                     bool validRecord) {
    std::lock_guard lock(Volumes().mu);
    SettleOnExit settle;
    if (!Volumes().attached) return Fail(ERROR_NOT_SUPPORTED, CEOID{0});
    // A new database needs one definite volume, so an identifier that would mean a search is
    // treated like an unknown one.
    Vol* v = Searches(guid) ? nullptr : ByGuid(guid);
    if (DWORD f = sim::faults::Check(operation, (v ? v->name : std::u16string()) + u"\\" + name); f != 0)
        return Fail(f, CEOID{0});
    if (v == nullptr) return Fail(edb ? ERROR_NOT_FOUND : ERROR_INVALID_PARAMETER, CEOID{0});
    // The limit includes the terminator: with maxName 32 the longest name has 31 characters.
    if (!validRecord || name.empty() || name.size() >= maxName)
        return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
    // FillInfo, FillInfoEx and OrderOfProp read the first key without looking, and the longer
    // record has fixed arrays for the keys, so both bounds matter beyond this call.
    for (const SortOrder& s : sorts) {
        if (s.keys.empty() || s.keys.size() > kMaxSortKeys) return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
        for (const SortOrder::Key& k : s.keys) {
            if (!ValidSortKey(k.propid)) return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
        }
    }
    v->store->Refresh();
    CEOID oid = 0;
    if (DWORD e = v->store->CreateDatabase(name, type, flags, std::move(sorts), oid); e != 0)
        return Fail(e, CEOID{0});
    // Without an open handle the change would be committed by SettleOnExit anyway, but a failure
    // there goes to the debug output. Committing here makes it this call's error. With handles
    // open the new database waits in the transaction.
    if (v->handles == 0) {
        if (DWORD e = v->store->Commit(); e != 0) return Fail(e, CEOID{0});
    }
    return oid;
}

// The short record clips what does not fit: counts stop at 65535, the size at 0xFFFFFFFF. The
// cleared record supplies the name's terminator, since at most one unit less than the field is
// copied.
void FillInfo(const Database& d, CEDBASEINFO& info) {
    std::memset(&info, 0, sizeof info);
    info.dwFlags = d.flags;
    size_t n = std::min<size_t>(d.name.size(), CEDB_MAXDBASENAMELEN - 1);
    std::memcpy(info.szDbaseName, d.name.data(), n * sizeof(WCHAR));
    info.dwDbaseType = d.type;
    info.wNumRecords = static_cast<WORD>(std::min<uint32_t>(d.count, kMaxRecords));
    info.wNumSortOrder = static_cast<WORD>(std::min<size_t>(d.sorts.size(), CEDB_MAXSORTORDER));
    info.dwSize = static_cast<DWORD>(std::min<uint64_t>(d.bytes, 0xFFFFFFFFu));
    info.ftLastModified.dwLowDateTime = static_cast<DWORD>(d.modified);
    info.ftLastModified.dwHighDateTime = static_cast<DWORD>(d.modified >> 32);
    // This form has room for one key per sort order, so the further keys of a longer one are left
    // out.
    for (size_t k = 0; k < info.wNumSortOrder; ++k)
        info.rgSortSpecs[k] = {d.sorts[k].keys[0].propid, d.sorts[k].keys[0].flags};
}

// The longer record gives the full record count and all keys of a sort order. The key loop relies
// on the limit of kMaxSortKeys that CreateDatabase enforces.
void FillInfoEx(const Database& d, CEDBASEINFOEX& info, WORD version) {
    std::memset(&info, 0, sizeof info);
    info.wVersion = version;
    info.wNumSortOrder = static_cast<WORD>(std::min<size_t>(d.sorts.size(), CEDB_MAXSORTORDER));
    info.dwFlags = d.flags;
    size_t n = std::min<size_t>(d.name.size(), CEDB_MAXDBASENAMELENEX - 1);
    std::memcpy(info.szDbaseName, d.name.data(), n * sizeof(WCHAR));
    info.dwDbaseType = d.type;
    info.dwNumRecords = d.count;
    info.dwSize = static_cast<DWORD>(std::min<uint64_t>(d.bytes, 0xFFFFFFFFu));
    info.ftLastModified.dwLowDateTime = static_cast<DWORD>(d.modified);
    info.ftLastModified.dwHighDateTime = static_cast<DWORD>(d.modified >> 32);
    for (size_t k = 0; k < info.wNumSortOrder; ++k) {
        SORTORDERSPECEX& s = info.rgSortSpecs[k];
        s.wVersion = SORTORDERSPECEX_VERSION;
        s.wNumProps = static_cast<WORD>(d.sorts[k].keys.size());
        s.wKeyFlags = d.sorts[k].keyFlags;
        for (size_t i = 0; i < d.sorts[k].keys.size(); ++i) {
            s.rgPropID[i] = d.sorts[k].keys[i].propid;
            s.rgdwFlags[i] = d.sorts[k].keys[i].flags;
        }
    }
}

// Finds an object in the volumes a call names: a database or a record. False when none has it.
template <class OnDatabase, class OnRecord>
bool FindObject(const std::vector<Vol*>& vols, CEOID oid, OnDatabase onDatabase, OnRecord onRecord) {
    // Zero is the "none" value for object numbers, so it is turned away before any store is asked.
    if (oid == 0) return false;
    // The first volume in mount order that knows the number answers. Within a volume databases are
    // asked before records, and exactly one of the two callbacks runs when the result is true.
    for (Vol* v : vols) {
        v->store->Refresh();
        if (Database* d = v->store->Find(oid)) {
            onDatabase(*d);
            return true;
        }
        if (CEOID parent = v->store->RecordDatabase(oid); parent != 0) {
            onRecord(parent);
            return true;
        }
    }
    return false;
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t Align4(size_t n) {
    return (n + 3) & ~size_t{3};
}

} // namespace

// ---- Shared with the host interface -----------------------------------------------------------------------

VolumeTable& Volumes() {
    // Never destroyed: handles may close during static destruction.
    static VolumeTable* table = new VolumeTable;
    return *table;
}

// The file name is the folded volume name in hexadecimal, so no character of the name can act as a
// separator in the host path. Spellings that differ in case or in the leading backslash share a
// file. The name "1" becomes "\1", bytes 5c 31, and so 5c31.vol.
std::filesystem::path MemoryVolumeFile(const std::filesystem::path& image, std::u16string_view name) {
    std::string folded = sim::ToUtf8(sim::Fold(Normalize(name))), hex;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : folded) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return image / "state" / "volumes" / (hex + ".vol");
}

// Gives the form in which volume names are stored and compared: "x" and "\x" both become "\x". One
// leading backslash is taken off at most, and an empty path becomes a single backslash.
std::u16string Normalize(std::u16string_view path) {
    if (!path.empty() && path[0] == u'\\') path.remove_prefix(1);
    return u"\\" + std::u16string(path);
}

Vol::~Vol() {
    // After a power loss this commits nothing, because DatabasesShutdown has already closed the
    // store without committing.
    Close(true);
}

// Needs the volume lock. A failed commit is logged and the loop goes on with the other volumes. It
// sees mounted volumes alone; an unmounted one that handles still use is committed as those close.
void SettleIdleVolumes() {
    for (auto& v : Volumes().mounted) {
        if (v->handles != 0 || !v->store || !v->store->InTransaction()) continue;
        if (DWORD e = v->store->Commit(); e != 0) Debug(u"cannot write " + v->name + u": error " + Num(e));
    }
}

// Can be called again: a closed store is skipped. The store goes before the hold, because its
// space accounting works on the held file.
void Vol::Close(bool commit) {
    if (store) {
        if (commit) {
            if (DWORD e = store->Commit(); e != 0) Debug(u"cannot write " + name + u": error " + Num(e));
        }
        store.reset();
    }
    hold.Release();
}

// For the host side, with the volume lock held by the caller. It may return a volume that is not
// mounted and has no identifier, and it does not count a reference, so the volume lives as long as
// someone keeps the pointer. The create flag has no effect on a memory volume.
std::shared_ptr<Vol> HostVolume(std::u16string_view path, bool create, DWORD* error) {
    if (!Volumes().attached) {
        *error = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    if (auto v = MountedMemoryVolume(path)) return v;
    return OpenFileVolume(path, create ? OPEN_ALWAYS : OPEN_EXISTING, error);
}

} // namespace sim::databases_impl

// ---- Boot and shutdown ----------------------------------------------------------------------------------

namespace sim::internal {

bool DatabasesBoot(std::string* error) {
    using namespace sim::databases_impl;
    VolumeTable& table = Volumes();
    std::lock_guard lock(table.mu);
    static uint32_t boots = 0;
    // Set before anything can fail: when the boot is broken off, DatabasesShutdown returns at once
    // unless this is set, and the volumes mounted so far would stay open.
    table.attached = true;
    // The process id and a count of the boots in this process both go in, so identifiers change
    // between boots within one process as well as between processes.
    table.salt = (static_cast<uint32_t>(getpid()) * 2654435761u) ^ (++boots * 40503u) ^ 0x5A5A0000u;
    table.nextGuid = 1;
    auto& config = sim::DeviceConfig();
    // The order of the keys and of their entries is the mount order, and so the order in which
    // volumes are enumerated and searched.
    for (const char* key : {"mountedVolumes", "memoryVolumes"}) {
        auto it = config.find(key);
        if (it == config.end() || it->is_null()) continue;
        if (!it->is_array()) {
            if (error) *error = std::string("device.json: \"") + key + "\" is not an array";
            return false; // the detach that follows closes what was mounted
        }
        for (auto& item : *it) {
            if (!item.is_string()) {
                if (error)
                    *error = std::string("device.json: \"") + key + "\" holds a value that is not a path";
                return false;
            }
            std::u16string path = sim::FromUtf8(item.get<std::string>());
            // The two lists differ in how they fail: a damaged memory volume stops the boot, while
            // a volume file that cannot be mounted is logged and skipped.
            if (std::string(key) == "memoryVolumes") {
                if (!MountMemoryVolume(path, error)) return false;
                continue;
            }
            DWORD why = 0;
            auto v = Mount(path, OPEN_EXISTING, &why);
            if (v) {
                // Mounted without a program's reference. The flag keeps the volume listed when a
                // program that mounted it as well gives up its last reference.
                v->system = true;
            } else {
                Debug(u"cannot mount " + Normalize(path) + u" at boot: error " + Num(why));
            }
        }
    }
    return true;
}

void DatabasesShutdown(bool persist) {
    using namespace sim::databases_impl;
    VolumeTable& table = Volumes();
    std::lock_guard lock(table.mu);
    if (!table.attached) return;
    // Walks the open list, not the mounted one, to reach unmounted volumes that handles still use.
    // It must come before the lists are cleared: dropping the last reference runs ~Vol, which
    // commits, and that would save changes even when persist is false.
    for (auto& w : table.open) {
        if (auto v = w.lock()) v->Close(persist);
    }
    table.mounted.clear();
    table.open.clear();
    table.attached = false;
}

} // namespace sim::internal

// ---- Platform calls -------------------------------------------------------------------------------------

using namespace sim::databases_impl;
using sim::internal::Fail;

// The caller's identifier is the cursor: an invalid one starts the list, and the one given back
// leads to the next volume. No state is kept between calls.
BOOL CeEnumDBVolumes(PCEGUID guid, LPWSTR name, DWORD chars) {
    if (DWORD f = sim::faults::Check("CeEnumDBVolumes"); f != 0) return Fail(f, FALSE);
    std::lock_guard lock(Volumes().mu);
    SettleOnExit settle;
    if (!Volumes().attached) return Fail(ERROR_NOT_SUPPORTED, FALSE);
    if (guid == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto& list = Volumes().mounted;
    size_t next = 0;
    if (!CHECK_INVALIDGUID(guid)) {
        size_t i = 0;
        while (i < list.size() && !SameGuid(list[i]->guid, *guid))
            ++i;
        // The volume the cursor named has been unmounted, so there is no place to go on from and
        // the enumeration has to start again.
        if (i == list.size()) return Fail(ERROR_INVALID_PARAMETER, FALSE);
        next = i + 1;
    }
    if (next >= list.size()) return Fail(ERROR_NO_MORE_ITEMS, FALSE);
    const std::u16string& n = list[next]->name;
    // The identifier is written after this check, so a caller with too small a buffer can repeat
    // the same step. The length is in characters with the terminator: a name of 5 needs 6.
    if (name == nullptr || n.size() + 1 > chars) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(name, n.c_str(), (n.size() + 1) * sizeof(WCHAR));
    *guid = list[next]->guid;
    return TRUE;
}

namespace {
// The flags argument is the creation value handed to Mount. Of the options just the version is
// looked at.
BOOL MountCall(sim::faults::Operation operation, PCEGUID guid, LPCWSTR path, CEVOLUMEOPTIONS* options,
               DWORD flags) {
    if (DWORD f = sim::faults::Check(operation, path != nullptr ? std::u16string_view(path) : u""); f != 0)
        return Fail(f, FALSE);
    std::lock_guard lock(Volumes().mu);
    SettleOnExit settle;
    if (!Volumes().attached) return Fail(ERROR_NOT_SUPPORTED, FALSE);
    if (guid == nullptr || path == nullptr || path[0] == 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (options != nullptr && options->wVersion != CEVOLUMEOPTIONS_VERSION)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD error = 0;
    auto v = Mount(path, flags, &error);
    if (!v) return Fail(error, FALSE);
    // One reference per successful mount call, also when the volume was mounted already; each
    // needs its own CeUnmountDBVol.
    ++v->refs;
    *guid = v->guid;
    return TRUE;
}
} // namespace

BOOL CeMountDBVol(PCEGUID guid, LPCWSTR path, DWORD flags) {
    return MountCall("CeMountDBVol", guid, path, nullptr, flags);
}

BOOL CeMountDBVolEx(PCEGUID guid, LPCWSTR path, CEVOLUMEOPTIONS* options, DWORD flags) {
    return MountCall("CeMountDBVolEx", guid, path, options, flags);
}

BOOL CeUnmountDBVol(PCEGUID guid) {
    std::unique_lock lock(Volumes().mu);
    SettleOnExit settle;
    if (!Volumes().attached) return Fail(ERROR_NOT_SUPPORTED, FALSE);
    Vol* v = Searches(guid) ? nullptr : ByGuid(guid);
    if (DWORD f = sim::faults::Check("CeUnmountDBVol", v ? std::u16string_view(v->name) : u""); f != 0)
        return Fail(f, FALSE);
    // A count of zero means that no program has mounted the volume, as with one the system alone
    // holds, so there is nothing to give back.
    if (v == nullptr || v->refs == 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    --v->refs;
    // Changes are written on each unmount, not just the last. The reference is gone even if the
    // write fails; the error is returned at the end.
    DWORD error = v->store->Commit();
    std::shared_ptr<Vol> last; // let go after the list is changed
    if (v->refs == 0 && !v->system) {
        auto& list = Volumes().mounted;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->get() == v) {
                // Moved out before the erase, because v is a plain pointer and is still used
                // below. If the list held the last reference, erasing the entry first would
                // destroy the volume.
                last = std::move(*it);
                list.erase(it);
                break;
            }
        }
        // Lets List mount the volume again under a new identifier if handles kept it open in the
        // meantime.
        v->listed = false;
    }
    // Without handles this destroys the volume and closes its file, still under the lock and
    // before the call returns.
    last.reset();
    return error != 0 ? Fail(error, FALSE) : TRUE;
}

// Commits the open transaction at once, also while handles are in use, and returns a write failure
// to the caller.
BOOL CeFlushDBVol(PCEGUID guid) {
    std::lock_guard lock(Volumes().mu);
    SettleOnExit settle;
    if (!Volumes().attached) return Fail(ERROR_NOT_SUPPORTED, FALSE);
    Vol* v = Searches(guid) ? nullptr : ByGuid(guid);
    if (DWORD f = sim::faults::Check("CeFlushDBVol", v ? std::u16string_view(v->name) : u""); f != 0)
        return Fail(f, FALSE);
    if (v == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (DWORD e = v->store->Commit(); e != 0) return Fail(e, FALSE);
    return TRUE;
}

HANDLE CeFindFirstDatabaseEx(PCEGUID guid, DWORD type) {
    std::lock_guard lock(Volumes().mu);
    SettleOnExit settle;
    if (!Volumes().attached) return Fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
    std::vector<Vol*> vols = Targets(guid);
    bool search = Searches(guid);
    if (DWORD f = sim::faults::Check("CeFindFirstDatabaseEx",
                                     !search && !vols.empty() ? std::u16string_view(vols[0]->name) : u"");
        f != 0)
        return Fail(f, INVALID_HANDLE_VALUE);
    // A search while nothing is mounted is not an error here; it gives a handle to an empty list.
    if (!search && vols.empty()) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    auto h = std::make_shared<FindHandle>();
    // Goes over the mounted list again to get owning references for the handle. Each volume is
    // counted as in use until the find handle closes.
    for (auto& m : Volumes().mounted) {
        if (std::find(vols.begin(), vols.end(), m.get()) == vols.end()) continue;
        m->store->Refresh();
        ++m->handles;
        h->vols.push_back(m);
        for (CEOID oid : m->store->DatabasesNewestFirst(type))
            h->items.emplace_back(m.get(), oid);
    }
    // A handle is returned even when no database has the type asked for; the first
    // CeFindNextDatabaseEx then reports ERROR_NO_MORE_ITEMS.
    return sim::RegisterHandle(std::move(h));
}

CEOID CeFindNextDatabaseEx(HANDLE find, PCEGUID guid) {
    // Declared before the lock, so it is released after it. If another thread closed the handle
    // meanwhile, this is the last reference, and its destructor takes the same lock.
    auto h = find == nullptr || find == INVALID_HANDLE_VALUE ? nullptr : sim::Lookup<FindHandle>(find);
    if (!h) return Fail(ERROR_INVALID_HANDLE, CEOID{0});
    if (DWORD f = sim::faults::Check("CeFindNextDatabaseEx"); f != 0) return Fail(f, CEOID{0});
    std::lock_guard lock(Volumes().mu);
    SettleOnExit settle;
    if (h->next >= h->items.size()) return Fail(ERROR_NO_MORE_ITEMS, CEOID{0});
    // The cursor advances before the database is checked, so one that was deleted gives
    // ERROR_KEY_DELETED once and the next call goes on behind it.
    auto [vol, oid] = h->items[h->next++];
    if (!vol->store || vol->store->Find(oid) == nullptr) return Fail(ERROR_KEY_DELETED, CEOID{0});
    // In a search over several volumes this tells the caller which one the returned number belongs
    // to.
    if (guid != nullptr) *guid = vol->guid;
    return oid;
}

BOOL CeOidGetInfoEx(PCEGUID guid, CEOID oid, CEOIDINFO* info) {
    std::lock_guard lock(Volumes().mu);
    SettleOnExit settle;
    if (!Volumes().attached) return Fail(ERROR_NOT_SUPPORTED, FALSE);
    std::vector<Vol*> vols = Targets(guid);
    if (DWORD f = sim::faults::Check(
            "CeOidGetInfoEx", !Searches(guid) && !vols.empty() ? std::u16string_view(vols[0]->name) : u"");
        f != 0)
        return Fail(f, FALSE);
    if (info == nullptr || vols.empty()) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // The caller's record is cleared and filled just when the object is found. For a record the
    // answer is its database's number and nothing more.
    bool found = FindObject(
        vols, oid,
        [&](const Database& d) {
            std::memset(info, 0, sizeof *info);
            info->wObjType = OBJTYPE_DATABASE;
            FillInfo(d, info->infDatabase);
        },
        [&](CEOID parent) {
            std::memset(info, 0, sizeof *info);
            info->wObjType = OBJTYPE_RECORD;
            info->infRecord.oidParent = parent;
        });
    return found ? TRUE : Fail(ERROR_INVALID_PARAMETER, FALSE);
}

BOOL CeOidGetInfoEx2(PCEGUID guid, CEOID oid, CEOIDINFOEX* info) {
    std::lock_guard lock(Volumes().mu);
    SettleOnExit settle;
    if (!Volumes().attached) return Fail(ERROR_NOT_SUPPORTED, FALSE);
    std::vector<Vol*> vols = Targets(guid);
    bool search = Searches(guid);
    if (DWORD f = sim::faults::Check("CeOidGetInfoEx2",
                                     !search && !vols.empty() ? std::u16string_view(vols[0]->name) : u"");
        f != 0)
        return Fail(f, FALSE);
    // The version is read from the caller's record, so the caller has to set it before the call; 1
    // is accepted beside the current one.
    if (info == nullptr || (info->wVersion != 1 && info->wVersion != CEOIDINFOEX_VERSION))
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // An identifier that names nothing gives ERROR_NOT_FOUND here, where the shorter call gives
    // ERROR_INVALID_PARAMETER.
    if (vols.empty()) return Fail(search ? ERROR_INVALID_PARAMETER : ERROR_NOT_FOUND, FALSE);
    // Saved because the callbacks clear the whole record; the caller gets back the version it
    // passed in. The database part inside has its own version, which does not depend on it.
    WORD version = info->wVersion;
    bool found = FindObject(
        vols, oid,
        [&](const Database& d) {
            std::memset(info, 0, sizeof *info);
            info->wVersion = version;
            info->wObjType = OBJTYPE_DATABASE;
            FillInfoEx(d, info->infDatabase, CEDBASEINFOEX_VERSION);
        },
        [&](CEOID parent) {
            std::memset(info, 0, sizeof *info);
            info->wVersion = version;
            info->wObjType = OBJTYPE_RECORD;
            info->infRecord.oidParent = parent;
        });
    return found ? TRUE : Fail(ERROR_INVALID_PARAMETER, FALSE);
}

CEOID CeCreateDatabaseEx(PCEGUID guid, CEDBASEINFO* info) {
    if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
    std::u16string name = NameFrom(info->szDbaseName, CEDB_MAXDBASENAMELEN);
    std::vector<SortOrder> sorts;
    // Kept as a flag instead of failing at once, so that CreateDatabase can report faults and an
    // unknown volume first.
    bool valid = (info->dwFlags & CEDB_VALIDNAME) != 0;
    // Without this flag the sort fields are not read at all. The count is checked before the loop,
    // which would otherwise run past the fixed array.
    if (info->dwFlags & CEDB_VALIDSORTSPEC) {
        if (info->wNumSortOrder > CEDB_MAXSORTORDER) valid = false;
        for (WORD k = 0; valid && k < info->wNumSortOrder; ++k)
            sorts.push_back({{{info->rgSortSpecs[k].propid, info->rgSortSpecs[k].dwFlags}}, 0});
    }
    DWORD type = (info->dwFlags & CEDB_VALIDTYPE) ? info->dwDbaseType : 0;
    // The upper half holds the database's own flags; the lower half, with the bits that tell which
    // fields are valid, is not stored.
    DWORD flags = (info->dwFlags & CEDB_VALIDDBFLAGS) ? (info->dwFlags & 0xFFFF0000u) : 0;
    return CreateDatabase("CeCreateDatabaseEx", guid, name, CEDB_MAXDBASENAMELEN, type, flags,
                          std::move(sorts), false, valid);
}

CEOID CeCreateDatabaseEx2(PCEGUID guid, CEDBASEINFOEX* info) {
    if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
    std::u16string name = NameFrom(info->szDbaseName, CEDB_MAXDBASENAMELENEX);
    // Unlike the shorter form, this one takes wNumSortOrder as it stands, without asking for a
    // flag that marks the sort orders as valid.
    bool valid = (info->dwFlags & CEDB_VALIDNAME) != 0 &&
                 (info->wVersion == 1 || info->wVersion == CEDBASEINFOEX_VERSION) &&
                 info->wNumSortOrder <= CEDB_MAXSORTORDER;
    std::vector<SortOrder> sorts;
    for (WORD k = 0; valid && k < info->wNumSortOrder; ++k) {
        const SORTORDERSPECEX& s = info->rgSortSpecs[k];
        // Tested before the keys are copied, since wNumProps bounds the reads from the fixed
        // arrays.
        if (s.wNumProps == 0 || s.wNumProps > kMaxSortKeys) {
            valid = false;
            break;
        }
        SortOrder order{{}, s.wKeyFlags};
        for (WORD i = 0; i < s.wNumProps; ++i)
            order.keys.push_back({s.rgPropID[i], s.rgdwFlags[i]});
        sorts.push_back(std::move(order));
    }
    DWORD type = (info->dwFlags & CEDB_VALIDTYPE) ? info->dwDbaseType : 0;
    DWORD flags = (info->dwFlags & CEDB_VALIDDBFLAGS) ? (info->dwFlags & 0xFFFF0000u) : 0;
    return CreateDatabase("CeCreateDatabaseEx2", guid, name, CEDB_MAXDBASENAMELENEX, type, flags,
                          std::move(sorts), true, valid);
}

HANDLE CeOpenDatabaseEx(PCEGUID guid, PCEOID oid, LPCWSTR name, CEPROPID propid, DWORD flags,
                        CENOTIFYREQUEST*) {
    // The short form names its order by one property and reports an unknown volume as an invalid
    // parameter. The notification request is not used.
    return OpenDatabase("CeOpenDatabaseEx", guid, oid, name, false, propid, nullptr, flags);
}

HANDLE CeOpenDatabaseInSession(HANDLE, PCEGUID guid, PCEOID oid, LPCWSTR name, SORTORDERSPECEX* sort,
                               DWORD flags, CENOTIFYREQUEST*) {
    // The order comes from a full sort specification; with none, property 0 selects the default
    // order. The session handle and the notification request are ignored.
    return OpenDatabase("CeOpenDatabaseInSession", guid, oid, name, true, 0, sort, flags);
}

CEOID CeSeekDatabase(HANDLE database, DWORD seekType, DWORD value, LPDWORD index) {
    // Taken before the lock so that it is let go after it: the last reference runs ~DbHandle,
    // which locks the same table. It also keeps the volume counted, which is why the calls on an
    // open database need no SettleOnExit.
    auto h = DbHandleOf(database);
    if (!h) return Fail(ERROR_INVALID_HANDLE, CEOID{0});
    std::lock_guard lock(Volumes().mu);
    DWORD error = 0;
    Database* d = Resolve(*h, &error);
    // Resolve's error waits until the fault check has run, so rules and call counts also see a
    // call on a database that is gone.
    if (DWORD f = sim::faults::Check("CeSeekDatabase", h->path); f != 0) return Fail(f, CEOID{0});
    if (d == nullptr) return Fail(error, CEOID{0});
    PositionIndex* positions = Positions(*h, *d, &error);
    if (positions == nullptr) return Fail(error, CEOID{0});
    // In 64 bits the sums below cannot wrap, so a target out of range is recognized as such.
    const int64_t n = positions->Size();
    int64_t target;
    switch (seekType) {
    case CEDB_SEEK_BEGINNING:
        // The value counts as unsigned here, from 0 for the first record.
        target = value;
        break;
    case CEDB_SEEK_CURRENT:
        // The value is signed: 0xFFFFFFFF is one step back. From past the end pos equals the
        // count, so one step back reaches the last record.
        target = static_cast<int64_t>(h->pos) + static_cast<int32_t>(value);
        break;
    case CEDB_SEEK_END:
        // Counted backwards from the last record: with 10 records, 0 gives position 9 and 2 gives
        // position 7.
        target = n - 1 - static_cast<int32_t>(value);
        break;
    case CEDB_SEEK_CEOID: {
        auto p = positions->PositionOf(value);
        // A record that is not in this order takes the out-of-range path below with its own error,
        // so the handle ends up past the end.
        target = p ? static_cast<int64_t>(*p) : -1;
        if (!p) error = ERROR_INVALID_PARAMETER;
        break;
    }
    default:
        return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
    }
    // A seek before the first record also leaves the handle past the end, not at its old place; a
    // relative seek after it counts from the end.
    if (target < 0 || target >= n) {
        h->pos = static_cast<uint32_t>(n);
        h->current = 0;
        h->atEnd = true;
        return Fail(error != 0 ? error : ERROR_NO_MORE_ITEMS, CEOID{0});
    }
    h->pos = static_cast<uint32_t>(target);
    h->current = positions->At(h->pos);
    h->atEnd = false;
    if (index != nullptr) *index = h->pos;
    return h->current;
}

namespace {

// The properties a read gives, in order: all of the record's, or those asked for, with null for one the
// record does not have.
void ChooseProperties(const std::vector<PropView>& record, const CEPROPID* wanted, WORD count,
                      std::vector<const PropView*>& chosen) {
    // The pointers lead into the decoded record, so they are good until that vector changes. When
    // all properties are asked for, count is not read. An identifier asked for twice gets two
    // entries.
    chosen.clear();
    if (wanted == nullptr) {
        for (const PropView& v : record)
            chosen.push_back(&v);
        return;
    }
    for (WORD i = 0; i < count; ++i) {
        const PropView* hit = nullptr;
        for (const PropView& v : record) {
            if (v.id == wanted[i]) {
                hit = &v;
                break;
            }
        }
        chosen.push_back(hit);
    }
}

// Layout of the record buffer: the value array, then each string and blob at a 4-byte boundary. Gives the
// buffer's size and, for each string and blob, where its bytes go.
size_t LayOutRecord(const std::vector<const PropView*>& chosen, std::vector<size_t>& offsets) {
    // If the value array ends at byte 48, a text of 2 characters goes to 48 and takes 6 with its
    // terminator, and a blob of 5 after it starts at 56, for a total of 61. Fixed-width and
    // missing values take no room beyond the array.
    offsets.assign(chosen.size(), 0);
    size_t total = chosen.size() * sizeof(CEPROPVAL);
    for (size_t i = 0; i < chosen.size(); ++i) {
        if (chosen[i] == nullptr) continue;
        WORD type = TypeFromPropID(chosen[i]->id);
        if (IsText(type)) {
            total = Align4(total);
            offsets[i] = total;
            total += (chosen[i]->length + size_t{1}) * sizeof(WCHAR);
        } else if (IsBytes(type)) {
            total = Align4(total);
            offsets[i] = total;
            total += chosen[i]->length;
        }
    }
    return total;
}

// The caller's buffer when it holds `total` bytes, else with CEDB_ALLOWREALLOC a new one from LocalAlloc
// in its place. 0 or the error; ERROR_INSUFFICIENT_BUFFER gives the size needed in *size.
DWORD RecordBuffer(size_t total, DWORD flags, LPBYTE* buffer, LPDWORD size, BYTE*& target) {
    target = *buffer;
    if (target != nullptr && *size >= total) return 0;
    // Nothing is written to the buffer in this case, and the handle stays on the record, so the
    // caller can repeat the read with the size it was told.
    if (!(flags & CEDB_ALLOWREALLOC)) {
        *size = static_cast<DWORD>(total);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // A record without properties needs 0 bytes; asking for 1 still gives the caller a real block
    // to free.
    target = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, total == 0 ? 1 : total));
    if (target == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    // The old block is freed after the new one exists, so a failed allocation leaves the caller's
    // buffer as it was. It has to come from LocalAlloc for this to work.
    if (*buffer != nullptr) LocalFree(*buffer);
    *buffer = target;
    return 0;
}

// Writes the value array and the strings and blobs it points to into a zeroed buffer.
void WriteRecord(BYTE* target, const std::vector<const PropView*>& chosen, const std::vector<size_t>& offsets,
                 const CEPROPID* wanted) {
    // Relies on the cleared buffer for the text terminators and the untouched fields. The pointers
    // stored in the values are absolute, so they hold as long as the block stays where it is.
    auto* values = reinterpret_cast<CEPROPVAL*>(target);
    for (size_t i = 0; i < chosen.size(); ++i) {
        CEPROPVAL& pv = values[i];
        // Null entries arise just from a list of wanted properties, so wanted is not null here.
        if (chosen[i] == nullptr) {
            pv.propid = wanted[i];
            pv.wFlags = CEDB_PROPNOTFOUND;
            continue;
        }
        const PropView& v = *chosen[i];
        WORD type = TypeFromPropID(v.id);
        pv.propid = v.id;
        if (size_t w = FixedWidth(type); w != 0) {
            std::memcpy(&pv.val, &v.bits, w);
        } else if (IsText(type)) {
            pv.val.lpwstr = reinterpret_cast<LPWSTR>(target + offsets[i]);
            if (v.length != 0) std::memcpy(target + offsets[i], v.data, v.length * sizeof(WCHAR));
        } else {
            pv.val.blob.dwCount = v.length;
            pv.val.blob.lpb = target + offsets[i];
            if (v.length != 0) std::memcpy(target + offsets[i], v.data, v.length);
        }
    }
}

// Gives a stored record to the caller of CeReadRecordPropsEx: 0 or the error.
DWORD GiveRecord(const uint8_t* data, size_t bytes, DWORD flags, WORD* count, const CEPROPID* wanted,
                 LPBYTE* buffer, LPDWORD size) {
    // Scratch kept per thread: reading a record allocates nothing but the caller's buffer.
    static thread_local std::vector<PropView> views;
    static thread_local std::vector<const PropView*> chosen;
    static thread_local std::vector<size_t> offsets;
    if (!DecodeRecord(data, bytes, views)) return ERROR_BAD_FORMAT;
    ChooseProperties(views, wanted, *count, chosen);
    // The number of values goes back to the caller as a WORD, and the buffer's size below as a
    // DWORD; what does not fit is refused before anything is written.
    if (chosen.size() > 0xFFFF) return ERROR_BAD_FORMAT;
    size_t total = LayOutRecord(chosen, offsets);
    if (total > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
    BYTE* target = nullptr;
    if (DWORD e = RecordBuffer(total, flags, buffer, size, target); e != 0) return e;
    std::memset(target, 0, total);
    WriteRecord(target, chosen, offsets, wanted);
    *count = static_cast<WORD>(chosen.size());
    *size = static_cast<DWORD>(total);
    return 0;
}

// After a read with CEDB_AUTOINCREMENT: the handle moves on to the next record.
void StepPastCurrent(DbHandle& h, const PositionIndex& positions) {
    // With 3 records, stepping on from position 2 gives pos 3, past the end and no current record,
    // so the next read reports ERROR_NO_MORE_ITEMS.
    ++h.pos;
    h.atEnd = h.pos >= positions.Size();
    h.current = h.atEnd ? 0 : positions.At(h.pos);
}

} // namespace

CEOID CeReadRecordPropsEx(HANDLE database, DWORD flags, WORD* count, CEPROPID* props, LPBYTE* buffer,
                          LPDWORD size, HANDLE heap) {
    auto h = DbHandleOf(database);
    if (!h) return Fail(ERROR_INVALID_HANDLE, CEOID{0});
    std::lock_guard lock(Volumes().mu);
    DWORD error = 0;
    Database* d = Resolve(*h, &error);
    if (DWORD f = sim::faults::Check("CeReadRecordPropsEx", h->path); f != 0) return Fail(f, CEOID{0});
    // A heap of the caller's own is not supported, and a list of properties must not be empty; a
    // null list asks for all of them.
    if (count == nullptr || buffer == nullptr || size == nullptr || heap != nullptr ||
        (props != nullptr && *count == 0))
        return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
    if (d == nullptr) return Fail(error, CEOID{0});
    PositionIndex* positions = Positions(*h, *d, &error);
    if (positions == nullptr) return Fail(error, CEOID{0});
    if (h->current == 0) return Fail(ERROR_NO_MORE_ITEMS, CEOID{0});

    // Kept apart because the step below changes h->current, while the caller is to get the number
    // of the record it has read.
    const CEOID record = h->current;
    DWORD result = 0;
    CEOID owner = 0;
    DWORD e = h->vol->store->WithRecord(record, owner, [&](const uint8_t* data, size_t bytes) {
        result = GiveRecord(data, bytes, flags, count, props, buffer, size);
    });
    if (e == ERROR_INVALID_PARAMETER) e = ERROR_KEY_DELETED; // gone behind this handle's back
    // Two errors can come out: the store's when it cannot give the record, and GiveRecord's, which
    // reaches here through the captured variable.
    if (e == 0) e = result;
    if (e != 0) return Fail(e, CEOID{0});
    // Just after a successful read, so one that failed for want of room is repeated on the same
    // record.
    if (h->flags & CEDB_AUTOINCREMENT) StepPastCurrent(*h, *positions);
    return record;
}

// Record 0 inserts a new record; any other number changes that one. The call does not itself move
// the handle's position.
CEOID CeWriteRecordProps(HANDLE database, CEOID record, WORD count, CEPROPVAL* values) {
    auto h = DbHandleOf(database);
    if (!h) return Fail(ERROR_INVALID_HANDLE, CEOID{0});
    std::lock_guard lock(Volumes().mu);
    DWORD error = 0;
    Database* d = Resolve(*h, &error);
    if (DWORD f = sim::faults::Check("CeWriteRecordProps", h->path); f != 0) return Fail(f, CEOID{0});
    if (d == nullptr) return Fail(error, CEOID{0});
    if (count != 0 && values == nullptr) return Fail(ERROR_INVALID_PARAMETER, CEOID{0});

    // The given values as stored properties; a later value of one property replaces an earlier one.
    std::vector<PropView> given;
    // Deletions are collected apart and applied before the given values. A property that is both
    // deleted and given therefore ends up with the given value, placed at the end.
    std::vector<CEPROPID> removed;
    for (WORD i = 0; i < count; ++i) {
        const CEPROPVAL& pv = values[i];
        if (pv.wFlags & CEDB_PROPDELETE) {
            removed.push_back(pv.propid);
            continue;
        }
        WORD type = TypeFromPropID(pv.propid);
        PropView v;
        v.id = pv.propid;
        // Values of the automatic types cannot be written by a program.
        if (type == CEVT_AUTO_I4 || type == CEVT_AUTO_I8 || !KnownType(type)) {
            return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
        } else if (size_t w = FixedWidth(type); w != 0) {
            std::memcpy(&v.bits, &pv.val, w);
        } else if (IsText(type)) {
            if (pv.val.lpwstr == nullptr) return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
            size_t n = std::char_traits<char16_t>::length(pv.val.lpwstr);
            if (n > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
            // Points into the caller's memory without a copy; the bytes are taken over when the
            // record is encoded. The length counts characters, without the terminator.
            v.data = reinterpret_cast<const uint8_t*>(pv.val.lpwstr);
            v.length = static_cast<uint32_t>(n);
        } else {
            // An empty blob may come with a null pointer; one with a length may not.
            if (pv.val.blob.lpb == nullptr && pv.val.blob.dwCount != 0)
                return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
            v.data = pv.val.blob.lpb;
            v.length = pv.val.blob.dwCount;
        }
        auto same = std::find_if(given.begin(), given.end(), [&](const PropView& g) { return g.id == v.id; });
        if (same != given.end()) {
            *same = v;
        } else {
            given.push_back(v);
        }
    }
    Store& store = *h->vol->store;
    std::vector<uint8_t> blob;
    if (record == 0) {
        // A new record needs at least one value, so a list of nothing but deletions is refused.
        if (given.empty()) return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
        if (d->count >= kMaxRecords) return Fail(ERROR_DISK_FULL, CEOID{0});
        EncodeRecord(given, blob);
        CEOID oid = 0;
        if (DWORD e = store.InsertRecord(*d, blob, oid); e != 0) return Fail(e, CEOID{0});
        return oid;
    }
    // Change an existing record: its properties keep their places, new ones go at the end.
    std::vector<uint8_t> old;
    CEOID owner = 0;
    DWORD e =
        store.WithRecord(record, owner, [&](const uint8_t* data, size_t n) { old.assign(data, data + n); });
    if (e != 0) return Fail(e, CEOID{0});
    // The store finds records by number across the whole volume, so one that belongs to another
    // database has to be turned away here.
    if (owner != h->db) return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
    std::vector<PropView> merged;
    // The decoded properties refer to bytes in old, which therefore must stay unchanged until the
    // merged record is encoded.
    if (!DecodeRecord(old.data(), old.size(), merged)) return Fail(ERROR_BAD_FORMAT, CEOID{0});
    for (CEPROPID id : removed)
        merged.erase(
            std::remove_if(merged.begin(), merged.end(), [&](const PropView& m) { return m.id == id; }),
            merged.end());
    // From a record with A, B and C, deleting B and giving C and D leaves A, the new C, then D.
    for (const PropView& g : given) {
        auto same =
            std::find_if(merged.begin(), merged.end(), [&](const PropView& m) { return m.id == g.id; });
        if (same != merged.end()) {
            *same = g;
        } else {
            merged.push_back(g);
        }
    }
    // A read returns its count as a WORD, so a record with more properties could not be read back
    // whole.
    if (merged.size() > 0xFFFF) return Fail(ERROR_INVALID_PARAMETER, CEOID{0});
    EncodeRecord(merged, blob);
    if (DWORD u = store.UpdateRecord(*d, record, blob, old.size()); u != 0) return Fail(u, CEOID{0});
    return record;
}

BOOL CeDeleteRecord(HANDLE database, CEOID record) {
    auto h = DbHandleOf(database);
    if (!h) return Fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard lock(Volumes().mu);
    DWORD error = 0;
    Database* d = Resolve(*h, &error);
    if (DWORD f = sim::faults::Check("CeDeleteRecord", h->path); f != 0) return Fail(f, FALSE);
    if (d == nullptr) return Fail(error, FALSE);
    // The position is brought up to date before the deletion: once the record is gone, the index
    // can no longer say where it was.
    if (Positions(*h, *d, &error) == nullptr) return Fail(error, FALSE);
    Store& store = *h->vol->store;
    size_t bytes = 0;
    CEOID owner = 0;
    // Reading the record first gives its size for the store and its owner for the check below;
    // number 0 names no record.
    DWORD e = record == 0 ? ERROR_INVALID_PARAMETER
                          : store.WithRecord(record, owner, [&](const uint8_t*, size_t n) { bytes = n; });
    if (e != 0) return Fail(e, FALSE);
    if (owner != h->db) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (DWORD x = store.DeleteRecord(*d, record, bytes); x != 0) return Fail(x, FALSE);
    // pos keeps the place, so that Positions can make the record that moves up into it the current
    // one.
    if (record == h->current) h->current = 0;
    return TRUE;
}
