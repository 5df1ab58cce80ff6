// Host-side access to the database volumes: builders, listings and the canonical dump.
#include "platform/sim/databases_host.h"
#include "platform/sim/databases_volumes.h"
#include "platform/sim/sim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace sim::databases {

using namespace sim::databases_impl;

namespace {

// Shared by the fixed-width builders below. Callers cast signed values to the unsigned type of the
// same width first, so `number` holds just the low bytes and compares equal to a value kept in
// that form.
Property Fixed(WORD id, WORD type, uint64_t bits) {
    Property p;
    p.propid = PropIDFromType(id, type);
    p.number = bits;
    return p;
}

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::string ErrorText(const char* what, std::u16string_view name, DWORD code) {
    return std::string(what) + " " + sim::ToUtf8(name) + ": error " + std::to_string(code);
}

// The property as the store keeps it; false for a type the store does not know.
bool ToView(const Property& p, PropView& v) {
    // The view borrows: `data` points into `p`, so the Property has to stay alive and unchanged
    // until the view has been encoded. On an unknown type the function returns before touching
    // `v`.
    WORD type = p.Type();
    if (!KnownType(type)) return false;
    v = PropView{};
    v.id = p.propid;
    if (size_t w = FixedWidth(type); w != 0) {
        // Keeps only the bytes the type has: with a width of 2, 0x12345 becomes 0x2345. Width 8 is
        // taken apart because shifting a 64-bit one by 64 bits is undefined.
        v.bits = w == 8 ? p.number : p.number & ((uint64_t{1} << (8 * w)) - 1);
    } else if (IsText(type)) {
        v.data = reinterpret_cast<const uint8_t*>(p.text.data());
        // `length` counts UTF-16 units for text but bytes for the other variable-length types.
        // FromView and ValueText rely on the same split when they compute copy sizes.
        v.length = static_cast<uint32_t>(p.text.size());
    } else {
        v.data = p.bytes.data();
        v.length = static_cast<uint32_t>(p.bytes.size());
    }
    return true;
}

// The reverse of ToView, except that it copies. The Property owns its text and bytes and stays
// valid after the buffer behind the view is gone.
Property FromView(const PropView& v) {
    Property p;
    p.propid = v.id;
    WORD type = TypeFromPropID(v.id);
    if (FixedWidth(type) != 0) {
        p.number = v.bits;
    } else if (IsText(type)) {
        p.text.resize(v.length);
        // Copied as raw bytes, so `data` need not be aligned for char16_t. The length test keeps a
        // null `data` of an empty string away from memcpy.
        if (v.length != 0) std::memcpy(p.text.data(), v.data, v.length * sizeof(char16_t));
    } else {
        p.bytes.assign(v.data, v.data + v.length);
    }
    return p;
}

// Order number for ForEachRecord: 1 is the first sort order, 0 stands for no sort order, which
// gives newest first.
int DefaultOrder(const Database& d) {
    return d.sorts.empty() ? 0 : 1;
}

DatabaseInfo InfoOf(const Database& d) {
    DatabaseInfo info;
    info.oid = d.oid;
    info.name = d.name;
    info.type = d.type;
    info.flags = d.flags;
    info.sortOrders = d.sorts;
    info.records = d.count;
    info.bytes = d.bytes;
    // The 64-bit time is split into FILETIME halves: the cast drops the upper 32 bits here, and
    // the shift on the next line fetches them.
    info.modified.dwLowDateTime = static_cast<DWORD>(d.modified);
    info.modified.dwHighDateTime = static_cast<DWORD>(d.modified >> 32);
    return info;
}

// ---- Dump text ------------------------------------------------------------------------------------------

std::string Hex(uint64_t v, int digits) {
    // `digits` is a minimum width, not a limit: Hex(0x2A, 4) gives "0x002A", and a larger value
    // simply prints longer. The longest 64-bit value takes 18 characters, which fits the buffer.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

std::string Quoted(std::u16string_view text) {
    std::string out = "\"";
    for (char c : sim::ToUtf8(text)) {
        // char may be signed, and then the bytes of multi-byte UTF-8 characters would be negative
        // and pass the `< 0x20` test. As unsigned they are 0x80 or more and are copied through
        // unchanged.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            // Control characters become two hexadecimal digits, so a line feed is written as \x0A
            // and cannot break the one-line-per-record layout.
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    // Units that are not text (unpaired surrogates) would not survive UTF-8: show them as numbers too.
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
        // A high surrogate directly followed by a low one is proper text that the UTF-8 above
        // already shows, so both units are skipped.
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            ++i;
        } else if (high || low) {
            out += "\\u" + Hex(c, 4).substr(2);
        }
    }
    return out + "\"";
}

std::string ValueText(const PropView& v) {
    WORD type = TypeFromPropID(v.id);
    switch (type) {
    case CEVT_I2:
        // The bits are stored without sign extension, so the cast to the signed type of the same
        // width restores the sign: 0xFFFF prints as -1. The 32-bit and 64-bit cases below work the
        // same way.
        return std::to_string(static_cast<int16_t>(v.bits));
    case CEVT_I4:
    case CEVT_BOOL:
    case CEVT_AUTO_I4:
        return std::to_string(static_cast<int32_t>(v.bits));
    case CEVT_AUTO_I8:
        return std::to_string(static_cast<int64_t>(v.bits));
    case CEVT_UI2:
    case CEVT_UI4:
    case CEVT_RECID:
        return std::to_string(v.bits);
    case CEVT_R8: {
        double d;
        uint64_t bits = v.bits;
        std::memcpy(&d, &bits, sizeof d);
        char buf[40];
        // 17 significant digits are enough to tell any two different finite doubles apart, so a
        // changed value shows up when dumps are compared.
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
    }
    case CEVT_FILETIME:
        return Hex(v.bits, 16);
    case CEVT_LPWSTR: {
        std::u16string s(v.length, u'\0');
        if (v.length != 0) std::memcpy(s.data(), v.data, v.length * sizeof(char16_t));
        return Quoted(s);
    }
    default: {
        // Length in brackets, then two hexadecimal digits per byte, high half first: the bytes 0A
        // FF give "[2]0AFF", and an empty value gives "[0]". Types without a case of their own end
        // up here too.
        std::string out = "[" + std::to_string(v.length) + "]";
        static const char digits[] = "0123456789ABCDEF";
        for (uint32_t i = 0; i < v.length; ++i) {
            out += digits[v.data[i] >> 4];
            out += digits[v.data[i] & 15];
        }
        return out;
    }
    }
}

// Shared by Dump and DumpVolumeFile. It takes no lock itself; Dump holds the volumes' mutex around
// it, while DumpVolumeFile passes a store that it opened for itself.
std::string DumpStore(Store& store, DumpOptions options) {
    std::string out;
    for (CEOID oid : store.DatabasesNewestFirst(0)) {
        Database* d = store.Find(oid);
        out += "database " + Quoted(d->name) + " type " + Hex(d->type, 8) + " flags " + Hex(d->flags, 8) +
               " records " + std::to_string(d->count);
        // Identifiers and times differ between two volumes with equal contents, so they are
        // printed on request only; otherwise such volumes would not compare equal.
        if (options.identifiers) out += " oid " + Hex(d->oid, 8);
        if (options.times) out += " modified " + Hex(d->modified, 16);
        for (const SortOrder& s : d->sorts) {
            out += " sort(" + Hex(s.keyFlags, 4);
            for (const SortOrder::Key& k : s.keys)
                out += " " + Hex(k.propid, 8) + "/" + Hex(k.flags, 8);
            out += ")";
        }
        out += "\n";
        std::vector<PropView> views;
        DWORD e =
            store.ForEachRecord(*d, DefaultOrder(*d), [&](CEOID record, const uint8_t* data, size_t size) {
                out += "  record";
                if (options.identifiers) out += " " + Hex(record, 8);
                out += ":";
                // A record that does not decode still gets its line, and the walk goes on with the
                // next one. ListRecords is stricter and gives no list at all in that case.
                if (!DecodeRecord(data, size, views)) {
                    out += " (damaged)\n";
                    return;
                }
                for (const PropView& v : views)
                    out += " " + Hex(v.id, 8) + "=" + ValueText(v);
                out += "\n";
            });
        // Lines of records read before the error stay in the output. This line marks the listing
        // as incomplete, and the loop goes on to the next database.
        if (e != 0) out += "  (records cannot be read: error " + std::to_string(e) + ")\n";
    }
    return out;
}

// A volume file by its content: SQLite with this simulation's application id.
// Host calls hold no lock on a mounted volume past their return either.
struct Settle {
    // Works from the destructor so that it also runs on early returns. Declare it after the lock
    // and before the volume pointer: locals are destroyed in reverse, so the pointer is released
    // first, then this runs, still under the mutex.
    ~Settle() { SettleIdleVolumes(); }
};

bool IsVolumeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Covers the part of the SQLite header that is needed: the 16-byte signature at the start and
    // the application id in bytes 68 to 71. A file shorter than 72 bytes is not taken for a
    // volume.
    char head[72];
    if (!in.read(head, sizeof head)) return false;
    static const char magic[] = "SQLite format 3";
    // sizeof counts the terminating zero, which is the 16th byte of SQLite's signature, so it is
    // compared as well.
    if (std::memcmp(head, magic, sizeof magic) != 0) return false;
    auto* u = reinterpret_cast<const unsigned char*>(head + 68);
    // SQLite stores the id with the most significant byte first, so it is put together byte by
    // byte, whatever the host's byte order.
    uint32_t app = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
    return app == 0x56544442u;
}

// An existing volume for the host interface, its store read again from the file (a program may have
// changed it), or null with the reason in `error` when one is asked for.
std::shared_ptr<Vol> OpenHostVolume(std::u16string_view volume, std::string* error = nullptr) {
    DWORD e = 0;
    // `false` asks for an existing volume; CreateVolume passes true here. Callers in this file
    // hold the volumes' mutex when they get here.
    auto v = HostVolume(volume, false, &e);
    if (!v) {
        SetError(error, ErrorText("cannot open the volume", volume, e));
        return nullptr;
    }
    v->store->Refresh();
    return v;
}

} // namespace

Property Property::I2(WORD id, int16_t v) {
    // Without the cast to uint16_t, -1 would widen to 64 one bits; with it, `number` is 0xFFFF.
    return Fixed(id, CEVT_I2, static_cast<uint16_t>(v));
}
Property Property::UI2(WORD id, uint16_t v) {
    return Fixed(id, CEVT_UI2, v);
}
Property Property::I4(WORD id, int32_t v) {
    return Fixed(id, CEVT_I4, static_cast<uint32_t>(v));
}
Property Property::UI4(WORD id, uint32_t v) {
    return Fixed(id, CEVT_UI4, v);
}
Property Property::Bool(WORD id, BOOL v) {
    return Fixed(id, CEVT_BOOL, static_cast<uint32_t>(v));
}
Property Property::R8(WORD id, double v) {
    uint64_t bits;
    // Takes over the bit pattern, not the numeric value: 1.0 becomes 0x3FF0000000000000. ValueText
    // turns it back the same way.
    std::memcpy(&bits, &v, sizeof bits);
    return Fixed(id, CEVT_R8, bits);
}
Property Property::Time(WORD id, FILETIME v) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 bits is
    // undefined.
    return Fixed(id, CEVT_FILETIME, (static_cast<uint64_t>(v.dwHighDateTime) << 32) | v.dwLowDateTime);
}
Property Property::Text(WORD id, std::u16string v) {
    Property p;
    p.propid = PropIDFromType(id, CEVT_LPWSTR);
    p.text = std::move(v);
    return p;
}
Property Property::Blob(WORD id, std::vector<uint8_t> v) {
    Property p;
    p.propid = PropIDFromType(id, CEVT_BLOB);
    p.bytes = std::move(v);
    return p;
}

std::vector<VolumeInfo> MountedVolumes() {
    // The entries are copied under the mutex, so the result is a snapshot that later mounts and
    // unmounts do not change.
    std::lock_guard lock(Volumes().mu);
    std::vector<VolumeInfo> out;
    for (auto& v : Volumes().mounted)
        out.push_back({v->guid, v->name, v->memory, v->system, v->refs});
    return out;
}

bool CreateVolume(std::u16string_view volume, std::string* error) {
    std::lock_guard lock(Volumes().mu);
    DWORD e = 0;
    if (!HostVolume(volume, true, &e)) {
        SetError(error, ErrorText("cannot make the volume", volume, e));
        return false;
    }
    return true;
}

std::optional<CEOID> CreateDatabase(std::u16string_view volume, const DatabaseDefinition& definition,
                                    std::string* error) {
    std::lock_guard lock(Volumes().mu);
    auto v = OpenHostVolume(volume, error);
    if (!v) return std::nullopt;
    // The definition is checked before the store is asked to change anything. The name must be
    // strictly shorter than the constant, and an empty one is refused.
    if (definition.name.empty() || definition.name.size() >= CEDB_MAXDBASENAMELENEX ||
        definition.sortOrders.size() > CEDB_MAXSORTORDER) {
        SetError(error, "bad database name or too many sort orders: " + sim::ToUtf8(definition.name));
        return std::nullopt;
    }
    for (const SortOrder& o : definition.sortOrders) {
        if (o.keys.empty() || o.keys.size() > kMaxSortKeys) {
            SetError(error, "a sort order needs 1 to 3 keys");
            return std::nullopt;
        }
    }
    CEOID oid = 0;
    DWORD e = v->store->CreateDatabase(definition.name, definition.type, definition.flags,
                                       definition.sortOrders, oid);
    // The identifier is handed out only after the commit has succeeded, so a caller that gets one
    // can count on the database having been written.
    if (e == 0) e = v->store->Commit();
    if (e != 0) {
        SetError(error, ErrorText("cannot make the database", definition.name, e));
        return std::nullopt;
    }
    return oid;
}

std::optional<std::vector<CEOID>> AddRecords(std::u16string_view volume, std::u16string_view database,
                                             const std::vector<std::vector<Property>>& records,
                                             std::string* error) {
    std::lock_guard lock(Volumes().mu);
    auto v = OpenHostVolume(volume, error);
    if (!v) return std::nullopt;
    Store& store = *v->store;
    Database* d = store.FindByName(database);
    if (d == nullptr) {
        SetError(error, "no database " + sim::ToUtf8(database) + " in " + sim::ToUtf8(volume));
        return std::nullopt;
    }
    // The identifier is kept rather than the pointer, and the loop looks the database up again for
    // each record, so it does not depend on `d` staying valid across inserts.
    const CEOID db = d->oid;
    std::vector<CEOID> oids;
    std::vector<PropView> views;
    std::vector<uint8_t> blob;
    for (const auto& record : records) {
        views.clear();
        for (const Property& p : record) {
            PropView view;
            if (!ToView(p, view)) {
                SetError(error, "property " + Hex(p.propid, 8) + " has a type the databases do not hold");
                // Rolls back the records this call has already inserted as well: one bad record
                // means that none of the batch is added.
                store.Rollback();
                return std::nullopt;
            }
            views.push_back(view);
        }
        d = store.Find(db);
        // The limit is 65535 records: with a count of 65534 one more is accepted, with 65535 it is
        // refused. A record without properties is refused too.
        if (d == nullptr || record.empty() || d->count >= 0xFFFF) {
            SetError(error,
                     "cannot add a record to " + sim::ToUtf8(database) + " (empty, or the database is full)");
            store.Rollback();
            return std::nullopt;
        }
        // The views point into `records`, which the caller owns and which stays unchanged here, so
        // they are still valid while the blob is built.
        EncodeRecord(views, blob);
        CEOID oid = 0;
        if (const DWORD e = store.InsertRecord(*d, blob, oid); e != 0) {
            SetError(error, ErrorText("cannot add a record to", database, e));
            store.Rollback();
            return std::nullopt;
        }
        oids.push_back(oid);
    }
    // One commit for the whole batch. An empty batch also gets here and returns an empty list, not
    // nullopt.
    if (const DWORD e = store.Commit(); e != 0) {
        SetError(error, ErrorText("cannot write", volume, e));
        return std::nullopt;
    }
    return oids;
}

std::optional<CEOID> AddRecord(std::u16string_view volume, std::u16string_view database,
                               const std::vector<Property>& properties, std::string* error) {
    // Takes no lock here because AddRecords does. A successful call with one record returns
    // exactly one identifier, so front() below is valid.
    auto oids = AddRecords(volume, database, {properties}, error);
    if (!oids) return std::nullopt;
    return oids->front();
}

// ---- Changes of existing records ----------------------------------------------------------------------

bool ChangeRecords(std::u16string_view volume, std::u16string_view database,
                   const std::vector<RecordChange>& changes, std::string* error) {
    std::lock_guard lock(Volumes().mu);
    auto v = OpenHostVolume(volume, error);
    if (!v) return false;
    Store& store = *v->store;
    Database* d = store.FindByName(database);
    if (d == nullptr) {
        SetError(error, "no database " + sim::ToUtf8(database) + " in " + sim::ToUtf8(volume));
        return false;
    }
    const CEOID db = d->oid;
    std::vector<PropView> views;
    std::vector<uint8_t> blob;
    for (const RecordChange& change : changes) {
        size_t oldSize = 0;
        CEOID owner = 0;
        // Fetches the owning database and the present encoded size, which the update and the
        // delete both take. It is read anew for each change, since an earlier change in the list
        // may have altered the same record.
        DWORD e = store.WithRecord(change.oid, owner, [&](const uint8_t*, size_t n) { oldSize = n; });
        d = store.Find(db);
        // A record that exists but belongs to another database is refused. The null test also
        // protects the uses of `*d` further down.
        if (e == 0 && (owner != db || d == nullptr)) e = ERROR_INVALID_PARAMETER;
        if (e == 0 && !change.remove) {
            views.clear();
            for (const Property& p : change.properties) {
                PropView view;
                // The loop goes on after a property that cannot be held, but `e` is then set, so
                // the views are not encoded and nothing is written for this change.
                if (!ToView(p, view)) e = ERROR_INVALID_PARAMETER;
                views.push_back(view);
            }
            // Replacing all properties with none is an error, in line with AddRecords; deleting a
            // record takes `remove`.
            if (e == 0 && views.empty()) e = ERROR_INVALID_PARAMETER;
            if (e == 0) {
                EncodeRecord(views, blob);
                e = store.UpdateRecord(*d, change.oid, blob, oldSize);
            }
        } else if (e == 0) {
            e = store.DeleteRecord(*d, change.oid, oldSize);
        }
        if (e != 0) {
            SetError(error, ErrorText("cannot change a record of", database, e));
            // Drops the changes applied earlier in this call too, so the list takes effect as a
            // whole or not at all.
            store.Rollback();
            return false;
        }
    }
    if (const DWORD e = store.Commit(); e != 0) {
        SetError(error, ErrorText("cannot write", volume, e));
        return false;
    }
    return true;
}

std::optional<std::vector<DatabaseInfo>> ListDatabases(std::u16string_view volume) {
    std::lock_guard lock(Volumes().mu);
    // Stands between the lock and the volume pointer on purpose; the order of destruction matters,
    // see Settle.
    Settle settle;
    auto v = OpenHostVolume(volume);
    if (!v) return std::nullopt;
    std::vector<DatabaseInfo> out;
    for (CEOID oid : v->store->DatabasesNewestFirst(0))
        out.push_back(InfoOf(*v->store->Find(oid)));
    return out;
}

std::optional<std::vector<Record>> ListRecords(std::u16string_view volume, std::u16string_view database) {
    std::lock_guard lock(Volumes().mu);
    Settle settle;
    auto v = OpenHostVolume(volume);
    if (!v) return std::nullopt;
    Database* d = v->store->FindByName(database);
    if (d == nullptr) return std::nullopt;
    std::vector<Record> out;
    std::vector<PropView> views;
    bool damaged = false;
    const DWORD e =
        v->store->ForEachRecord(*d, DefaultOrder(*d), [&](CEOID oid, const uint8_t* data, size_t size) {
            Record r;
            r.oid = oid;
            // The callback cannot stop the walk, so damage is only noted here. The list, including
            // what was decoded in part, is discarded after the loop.
            if (!DecodeRecord(data, size, views)) damaged = true;
            for (const PropView& view : views)
                r.properties.push_back(FromView(view));
            out.push_back(std::move(r));
        });
    if (e != 0 || damaged) return std::nullopt;
    return out;
}

std::string Dump(std::u16string_view volume, DumpOptions options) {
    std::lock_guard lock(Volumes().mu);
    Settle settle;
    auto v = OpenHostVolume(volume);
    // An empty result is not proof of failure: a volume without databases also dumps as "".
    if (!v) return "";
    return DumpStore(*v->store, options);
}

std::string DumpVolumeFile(const std::filesystem::path& hostFile, DumpOptions options) {
    std::unique_ptr<Store> store;
    // Opens a store of its own and bypasses the mounted volumes, so changes that a mounted volume
    // has not committed yet are not seen. That is why FlushAll has to come first for an attached
    // image.
    if (Store::OpenReadOnly(hostFile, store) != 0) return "";
    return DumpStore(*store, options);
}

std::string DumpImage(const std::filesystem::path& image, DumpOptions options) {
    std::vector<std::pair<std::u16string, std::filesystem::path>> volumes;
    nlohmann::json device;
    // With exceptions turned off, malformed JSON gives a discarded value. That, like an absent
    // file, fails the is_object tests below, so the default card folder is used and no memory
    // volumes are listed.
    if (std::ifstream in(image / "device.json"); in) device = nlohmann::json::parse(in, nullptr, false);
    std::string cardFolder = "miniSDｶｰﾄﾞ";
    if (device.is_object()) {
        // Each level is tested before use, because get<std::string> throws on a value of another
        // type. Anything unexpected keeps the default folder name.
        if (auto f = device.find("card");
            f != device.end() && f->is_object() && f->contains("folder") && (*f)["folder"].is_string())
            cardFolder = (*f)["folder"].get<std::string>();
    }
    // Pairs each host folder with its phone path prefix: store/mail/a.vol is listed as
    // \mail\a.vol, while card/a.vol gets a backslash and the card folder's name in front.
    for (auto [folder, prefix] :
         {std::pair<const char*, std::string>{"store", ""}, {"card", "\\" + cardFolder}}) {
        std::error_code ec;
        std::filesystem::path root = image / folder;
        // An image without a store or card folder is fine; that part is just skipped.
        if (!std::filesystem::is_directory(root, ec)) continue;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // Symbolic links are skipped, so a linked file is not listed as a further volume.
            if (!it->is_regular_file(ec) || it->is_symlink(ec) || !IsVolumeFile(it->path())) continue;
            std::string rel = prefix;
            for (const auto& part : std::filesystem::relative(it->path(), root, ec))
                rel += "\\" + part.string();
            volumes.emplace_back(sim::FromUtf8(rel), it->path());
        }
    }
    if (device.is_object()) {
        if (auto m = device.find("memoryVolumes"); m != device.end() && m->is_array()) {
            for (auto& name : *m) {
                if (!name.is_string()) continue;
                std::u16string n = Normalize(sim::FromUtf8(name.get<std::string>()));
                std::filesystem::path file = MemoryVolumeFile(image, n);
                // A name listed in device.json whose file does not exist yet is left out, without
                // an error.
                if (std::filesystem::exists(file)) volumes.emplace_back(n, file);
            }
        }
    }
    // Directory iteration has no defined order, so without the sort two equal images could give
    // different text. Pairs compare by phone path first, then by host path.
    std::sort(volumes.begin(), volumes.end());
    std::string out;
    for (auto& [name, file] : volumes)
        out += "volume " + sim::ToUtf8(name) + "\n" + DumpVolumeFile(file, options);
    return out;
}

void FlushAll() {
    std::lock_guard lock(Volumes().mu);
    // The list holds weak pointers. lock() gives null for a volume that is already gone, and
    // otherwise keeps it alive until its commit has returned.
    for (auto& w : Volumes().open) {
        if (auto v = w.lock(); v && v->store) v->store->Commit();
    }
}

} // namespace sim::databases
